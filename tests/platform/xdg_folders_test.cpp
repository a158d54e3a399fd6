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

// --- This user's runtime folder ---------------------------------------------

}  // namespace

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/child_process.h"
#include "platform/private_tmp.h"

namespace {

// A shared temporary folder of the test's own, open to every user with the
// sticky bit as /tmp is, and no XDG_RUNTIME_DIR.
class UserRuntimeFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::permissions(shared_, fs::perms::all | fs::perms::sticky_bit);
    }
    void TearDown() override { fs::remove_all(shared_); }

    const fs::path& shared() const { return shared_; }
    fs::path privateName() const
    {
        std::string name = "kova-runtime-";
        name += std::to_string(::geteuid());
        return shared_ / name;
    }
    // The line that says why the private folder is not used.
    std::string refusal(const std::string& reason) const
    {
        std::string line = "The private runtime folder ";
        line += privateName().string();
        line += " is not used: ";
        line += reason;
        line += '\n';
        return line;
    }

    // The answer for the test's shared folder, with what it wrote to
    // std::cerr.
    std::optional<fs::path> ask(std::string& errors) const
    {
        testing::internal::CaptureStderr();
        std::optional<fs::path> folder = Xdg::userRuntimeFolder(shared_);
        errors = testing::internal::GetCapturedStderr();
        return folder;
    }

private:
    kova_test::ScopedEnv runtime_{"XDG_RUNTIME_DIR", std::nullopt};
    fs::path shared_ = kova_test::makeTempDir("shared");
};

TEST_F(UserRuntimeFolder, TheSessionsFolderWhenSetElseAPrivateOneMadeFirst)
{
    struct Case {
        const char* runtime;  // nullptr: unset
        bool session;
    };
    const Case cases[] = {{"/run/user/4242", true}, {"relative/run", false}, {"", false}, {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runtime ? c.runtime : "unset");
        const kova_test::ScopedEnv runtime("XDG_RUNTIME_DIR",
                                           c.runtime ? std::optional<std::string>(c.runtime) : std::nullopt);
        std::string errors;
        EXPECT_EQ(ask(errors), c.session ? fs::path(c.runtime) : privateName());
        EXPECT_EQ(errors, "");
        EXPECT_EQ(fs::exists(privateName()), !c.session) << "the private folder is made only when it is used";
        if (!c.session) {
            struct stat status {};
            ASSERT_EQ(::lstat(privateName().c_str(), &status), 0);
            EXPECT_TRUE(S_ISDIR(status.st_mode));
            EXPECT_EQ(status.st_mode & 07777, 0700u);
            EXPECT_EQ(status.st_uid, ::geteuid());
            EXPECT_EQ(ask(errors), privateName()) << "a second call finds it";
        }
        fs::remove_all(privateName());
    }
}

TEST_F(UserRuntimeFolder, AnOwnFolderThatOthersCannotWriteIsUsedAsItIs)
{
    fs::create_directory(privateName());
    fs::permissions(privateName(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    kova_test::writeFile(privateName() / "kept", "x");
    std::string errors;
    EXPECT_EQ(ask(errors), privateName());
    EXPECT_EQ(errors, "");
    EXPECT_EQ(kova_test::readAll(privateName() / "kept"), "x");
    EXPECT_EQ(fs::status(privateName()).permissions() & fs::perms::all, fs::perms(0755));
}

// Whatever stands at the private folder's name and fails the check is left
// exactly as it was, and said so.
TEST_F(UserRuntimeFolder, WhatFailsTheCheckIsNeitherUsedNorChanged)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path& at, const fs::path& elsewhere)> plant;
        const char* reason;
    };
    const auto folderWithMode = [](fs::perms mode) {
        return [mode](const fs::path& at, const fs::path&) {
            fs::create_directory(at);
            fs::permissions(at, mode);
        };
    };
    const Case cases[] = {
        {"a link to a folder of the user's",
         [](const fs::path& at, const fs::path& elsewhere) {
             fs::create_directory(elsewhere);
             fs::permissions(elsewhere, fs::perms::owner_all);
             fs::create_directory_symlink(elsewhere, at);
         },
         "it is a symbolic link"},
        {"a link to nothing yet",
         [](const fs::path& at, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, at); },
         "it is a symbolic link"},
        {"a folder the group may write", folderWithMode(fs::perms::owner_all | fs::perms::group_all),
         "others may write in it (mode 0770)"},
        {"a folder anyone may write", folderWithMode(fs::perms::all | fs::perms::sticky_bit),
         "others may write in it (mode 1777)"},
        {"a file", [](const fs::path& at, const fs::path&) { kova_test::writeFile(at, "planted"); },
         "it is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path elsewhere = shared() / "elsewhere";
        c.plant(privateName(), elsewhere);
        const fs::file_status before = fs::symlink_status(privateName());
        const bool elsewhereExisted = fs::exists(elsewhere);

        std::string errors;
        EXPECT_EQ(ask(errors), std::nullopt);
        EXPECT_EQ(errors, refusal(c.reason));

        const fs::file_status after = fs::symlink_status(privateName());
        EXPECT_EQ(after.type(), before.type());
        EXPECT_EQ(after.permissions(), before.permissions());
        EXPECT_EQ(fs::exists(elsewhere), elsewhereExisted) << "nothing is made through the link";
        if (elsewhereExisted) {
            EXPECT_TRUE(fs::is_empty(elsewhere));
        }
        fs::remove_all(privateName());
        fs::remove_all(elsewhere);
    }
}

TEST_F(UserRuntimeFolder, AFolderOfAnotherUserIsNotUsed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to make the folder as a second user (nobody) through setpriv";
    KOVA::Platform::ChildProcess planter;
    ASSERT_TRUE(planter.start(kova_test::asNobody({"mkdir", "-m", "0700", privateName().string()})))
        << planter.errorText();
    ASSERT_TRUE(planter.wait()->succeeded());

    std::string errors;
    EXPECT_EQ(ask(errors), std::nullopt);
    std::string reason = "it belongs to user ";
    reason += std::to_string(kova_test::kNobody);
    EXPECT_EQ(errors, refusal(reason));
    struct stat status {};
    ASSERT_EQ(::lstat(privateName().c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kova_test::kNobody);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(privateName()));
}

}  // namespace
