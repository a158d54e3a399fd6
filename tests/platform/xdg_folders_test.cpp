#include "platform/xdg_folders.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace {

namespace Xdg = KOVA::Platform::Xdg;
namespace fs = std::filesystem;

TEST(UserDirText, OnlyUsableLinesCount)
{
    struct Case {
        const char* name;
        const char* text;
        std::optional<fs::path> folder;
    };
    const fs::path home = "/home/u";
    const Case cases[] = {
        {"under home", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n", home / "Papers"},
        {"home itself", "XDG_DOCUMENTS_DIR=\"$HOME\"", home},
        {"home with a slash", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", home},
        {"doubled slash stays under home", "XDG_DOCUMENTS_DIR=\"$HOME//docs\"\n", home / "docs"},
        {"absolute", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", fs::path("/srv/docs")},
        {"leading blanks", " \tXDG_DOCUMENTS_DIR=\"/srv/docs\"\n", fs::path("/srv/docs")},
        {"text after the quote", "XDG_DOCUMENTS_DIR=\"/srv/docs\" # mine\n", fs::path("/srv/docs")},
        {"last usable line wins", "XDG_DOCUMENTS_DIR=\"/a\"\nXDG_DOCUMENTS_DIR=\"/b\"\nXDG_DOCUMENTS_DIR=\"rel\"\n",
         fs::path("/b")},
        {"relative", "XDG_DOCUMENTS_DIR=\"docs\"\n", std::nullopt},
        {"not quoted", "XDG_DOCUMENTS_DIR=/srv/docs\n", std::nullopt},
        {"quote never closed", "XDG_DOCUMENTS_DIR=\"/srv/docs\n", std::nullopt},
        {"other variable after $HOME", "XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"\n", std::nullopt},
        {"empty", "XDG_DOCUMENTS_DIR=\"\"\n", std::nullopt},
        {"comment", "# XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", std::nullopt},
        {"longer key", "XDG_DOCUMENTS_DIR_OLD=\"/srv/docs\"\n", std::nullopt},
        {"other key", "XDG_MUSIC_DIR=\"/srv/music\"\n", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Xdg::userDirFromText(c.text, "XDG_DOCUMENTS_DIR", home), c.folder) << c.name;
}

TEST(XdgVariables, RelativeOrEmptyValuesCountAsUnset)
{
    struct Case {
        const char* value;  // nullptr: unset
        bool used;
    };
    const Case cases[] = {{"/abs/folder", true}, {"rel/folder", false}, {"", false}, {nullptr, false}};
    for (const Case& c : cases) {
        const std::optional<std::string> value = c.value ? std::optional<std::string>(c.value) : std::nullopt;
        SCOPED_TRACE(c.value ? c.value : "unset");
        {
            kova_test::ScopedEnv config("XDG_CONFIG_HOME", value);
            EXPECT_EQ(Xdg::configHome("/home/u"), c.used ? fs::path(c.value) : fs::path("/home/u/.config"));
        }
        {
            kova_test::ScopedEnv runtime("XDG_RUNTIME_DIR", value);
            EXPECT_EQ(Xdg::runtimeFolder(), c.used ? std::optional<fs::path>(c.value) : std::nullopt);
        }
        {
            kova_test::ScopedEnv data("XDG_DATA_HOME", value);
            kova_test::ScopedEnv home("HOME", "/home/u");
            EXPECT_EQ(Xdg::dataHome(), c.used ? fs::path(c.value) : fs::path("/home/u/.local/share"));
        }
    }
}

TEST(XdgVariables, HomeFallsBackToTheUserDatabase)
{
    {
        kova_test::ScopedEnv home("HOME", "/home/elsewhere");
        EXPECT_EQ(Xdg::homeFolder(), "/home/elsewhere");
    }
    kova_test::ScopedEnv home("HOME", "");
    EXPECT_EQ(Xdg::homeFolder(), fs::path(Xdg::userDatabaseHome()));
}

TEST(UserDirFile, ReadFromTheConfigHome)
{
    const fs::path root = fs::temp_directory_path() / ("kova-xdg-" + std::to_string(::getpid()));
    fs::remove_all(root);
    kova_test::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(Xdg::userDirectory("DESKTOP", root), std::nullopt) << "no file";
    kova_test::writeFile(root / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    EXPECT_EQ(Xdg::userDirectory("DESKTOP", root), root / "Bureau");
    EXPECT_EQ(Xdg::userDirectory("MUSIC", root), std::nullopt);
    fs::remove_all(root);
}

}  // namespace
