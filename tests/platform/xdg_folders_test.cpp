/*
 * Tests for finding the XDG folders: the user-dirs text is parsed as a shell would source it, and
 * the answers are checked against /bin/sh itself. Tests also cover XDG_CONFIG_HOME,
 * XDG_RUNTIME_DIR, XDG_DATA_HOME and HOME, where a relative or empty value counts as unset; the
 * user-dirs file, which is read from the config home and only when it is a regular file; and the
 * per-user runtime folder in a shared sticky folder. That runtime folder is made 0700 when absent,
 * reused when owned and closed to others, and otherwise refused with a line on stderr. Each test
 * sets the variables it depends on through kova_test::ScopedEnv.
 */
#include "platform/xdg_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/desktop_home.h"
#include "platform/device_info.h"
#include "platform/private_tmp.h"
#include "support/test_util.h"

namespace {

namespace Xdg = KOVA::Platform::Xdg;
namespace fs = std::filesystem;

// How the user-dirs file is read: as the shell that sources it reads it.
// Every case with an answer is also checked against /bin/sh sourcing the
// same text (as xdg-user-dir does), except the few marked where a later
// value the shell would take is not used here; cases without an answer are
// those the shell answers with a relative path, an unset variable, a syntax
// error or a value that needs something run or looked up.
struct UserDirCase {
    // Label streamed on failure and used in SCOPED_TRACE, so a failing case is named.
    const char* name;
    std::string text;
    // The expected answer; nullopt means no folder, and such cases are skipped by the shell
    // comparison.
    std::optional<fs::path> folder;
    // False where the shell's last assignment is one not used here (a
    // relative path, a value that needs something run) or the shell stops
    // on a syntax error: the last usable value is kept instead.
    bool asTheShell = true;
};

// Passed as the home to the parser, and written literally as HOME=/home/u in the shell script, so
// the two must stay equal.
const fs::path kHome = "/home/u";

// ${HOME}work joins text rather than paths, so that case expects /home/uwork and not kHome /
// "work".
const UserDirCase kUserDirCases[] = {
    {"under home", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n", kHome / "Papers"},
    {"home itself", "XDG_DOCUMENTS_DIR=\"$HOME\"", kHome},
    {"home with a slash", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", kHome},
    {"doubled slash stays under home", "XDG_DOCUMENTS_DIR=\"$HOME//docs\"\n", kHome / "docs"},
    {"absolute", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", fs::path("/srv/docs")},
    {"leading blanks", " \tXDG_DOCUMENTS_DIR=\"/srv/docs\"\n", fs::path("/srv/docs")},
    {"comment after the value", "XDG_DOCUMENTS_DIR=\"/srv/docs\" # mine\n", fs::path("/srv/docs")},
    {"last usable line wins", "XDG_DOCUMENTS_DIR=\"/a\"\nXDG_DOCUMENTS_DIR=\"/b\"\nXDG_DOCUMENTS_DIR=\"rel\"\n",
     fs::path("/b"), false},
    {"escaped dollar", "XDG_DOCUMENTS_DIR=\"$HOME/Dok\\$1\"\n", kHome / "Dok$1"},
    {"escaped quotes", "XDG_DOCUMENTS_DIR=\"$HOME/Say \\\"hi\\\"\"\n", kHome / "Say \"hi\""},
    {"escaped backslash", "XDG_DOCUMENTS_DIR=\"$HOME/C:\\\\new\"\n", kHome / "C:\\new"},
    {"escaped backtick", "XDG_DOCUMENTS_DIR=\"$HOME/\\`x\\`\"\n", kHome / "`x`"},
    {"backslash before another letter is kept", "XDG_DOCUMENTS_DIR=\"$HOME/a\\b\"\n", kHome / "a\\b"},
    {"dollar that starts nothing", "XDG_DOCUMENTS_DIR=\"$HOME/cost$\"\n", kHome / "cost$"},
    {"braced home", "XDG_DOCUMENTS_DIR=\"${HOME}/docs\"\n", kHome / "docs"},
    {"braced home joined to a name", "XDG_DOCUMENTS_DIR=\"${HOME}work\"\n", fs::path("/home/uwork")},
    {"not quoted", "XDG_DOCUMENTS_DIR=/srv/docs\n", fs::path("/srv/docs")},
    {"unquoted with an escaped blank", "XDG_DOCUMENTS_DIR=/srv/my\\ docs\n", fs::path("/srv/my docs")},
    {"single quotes keep everything", "XDG_DOCUMENTS_DIR='/srv/$HOME \\x'\n", fs::path("/srv/$HOME \\x")},
    {"quotings joined", "XDG_DOCUMENTS_DIR=\"$HOME\"/'Game '\"Saves\"\n", kHome / "Game Saves"},
    {"tilde", "XDG_DOCUMENTS_DIR=~/docs\n", kHome / "docs"},
    {"line break inside quotes", "XDG_DOCUMENTS_DIR=\"$HOME/two\nlines\"\n", kHome / "two\nlines"},
    {"line joined inside quotes", "XDG_DOCUMENTS_DIR=\"$HOME/jo\\\nined\"\n", kHome / "joined"},
    {"quoted text runs over the next line",
     "XDG_DOCUMENTS_DIR=\"/a\nXDG_DOCUMENTS_DIR=/b\"\n", fs::path("/a\nXDG_DOCUMENTS_DIR=/b")},
    {"two assignments in one statement", "XDG_MUSIC_DIR=/m XDG_DOCUMENTS_DIR=/d\n", fs::path("/d")},
    {"statements split by a semicolon", "XDG_DOCUMENTS_DIR=/a; XDG_DOCUMENTS_DIR=/b\n", fs::path("/b")},
    {"a later unusable value leaves the last usable one", "XDG_DOCUMENTS_DIR=/a\nXDG_DOCUMENTS_DIR=\"$1\"\n",
     fs::path("/a"), false},
    {"relative", "XDG_DOCUMENTS_DIR=\"docs\"\n", std::nullopt},
    {"quoted tilde is relative", "XDG_DOCUMENTS_DIR=\"~/docs\"\n", std::nullopt},
    {"another user's home", "XDG_DOCUMENTS_DIR=~root/docs\n", std::nullopt},
    {"quote never closed", "XDG_DOCUMENTS_DIR=\"/srv/docs\n", std::nullopt},
    {"quote never closed after a usable line", "XDG_DOCUMENTS_DIR=/a\nXDG_DOCUMENTS_DIR='/b\n", fs::path("/a"),
     false},
    {"other variable after $HOME", "XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"\n", std::nullopt},
    {"positional parameter", "XDG_DOCUMENTS_DIR=\"$HOME/Dok$1\"\n", std::nullopt},
    {"other variable", "XDG_DOCUMENTS_DIR=\"/srv/$USER\"\n", std::nullopt},
    {"command substitution", "XDG_DOCUMENTS_DIR=\"/srv/$(id -u)\"\n", std::nullopt},
    {"backtick command", "XDG_DOCUMENTS_DIR=/srv/`id -u`\n", std::nullopt},
    {"assignment for a command only", "XDG_DOCUMENTS_DIR=/a true\n", std::nullopt},
    {"argument of a command", "echo XDG_DOCUMENTS_DIR=/a\n", std::nullopt},
    {"zero byte", std::string("XDG_DOCUMENTS_DIR=\"/a") + '\0' + "b\"\n", std::nullopt},
    {"empty", "XDG_DOCUMENTS_DIR=\"\"\n", std::nullopt},
    {"comment", "# XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", std::nullopt},
    {"longer key", "XDG_DOCUMENTS_DIR_OLD=\"/srv/docs\"\n", std::nullopt},
    {"other key", "XDG_MUSIC_DIR=\"/srv/music\"\n", std::nullopt},
};

TEST(UserDirText, ReadAsTheShellReadsIt)
{
    // Every case looks up the same key, XDG_DOCUMENTS_DIR, with kHome as the home.
    for (const UserDirCase& c : kUserDirCases)
        EXPECT_EQ(Xdg::userDirFromText(c.text, "XDG_DOCUMENTS_DIR", kHome), c.folder) << c.name;
}

// Repeated "/" made one, none at the end: how the folders are given.
std::string tidyFolder(const std::string& path)
{
    std::string tidy;
    for (char c : path) {
        // A character is dropped only when it is a slash right after a slash, e.g.
        // "/home/u//docs/" becomes "/home/u/docs/".
        if (c != '/' || tidy.empty() || tidy.back() != '/')
            tidy += c;
    }
    // Size above one keeps "/" alone as "/"; otherwise the shell's "/home/u/" would not match
    // kHome as the parser gives it.
    if (tidy.size() > 1 && tidy.back() == '/')
        tidy.pop_back();
    return tidy;
}

TEST(UserDirText, AnswersAreTheShells)
{
    if (!kova_test::onPath("sh"))
        GTEST_SKIP() << "no shell to compare with";
    // mkdtemp replaces the XXXXXX in place, hence the mutable string's data(); it returns nullptr
    // on failure.
    std::string pattern = (fs::temp_directory_path() / "kova-userdirs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    for (const UserDirCase& c : kUserDirCases) {
        // Only cases with an answer the shell would also give are run through sh.
        if (!c.folder || !c.asTheShell)
            continue;
        SCOPED_TRACE(c.name);
        kova_test::writeFile(folder / "user-dirs.dirs", c.text);
        // Removed first so a run that writes nothing cannot pass with the previous case's answer.
        fs::remove(folder / "answer");
        KOVA::Platform::ChildProcess shell;
        // "sh" after the script becomes $0, so the file paths are $1 and $2; printf '%s' writes
        // the value with no newline, and only when sourcing succeeded.
        ASSERT_TRUE(shell.start({"sh", "-c", "HOME=/home/u; . \"$1\" && printf '%s' \"$XDG_DOCUMENTS_DIR\" > \"$2\"",
                                 "sh", (folder / "user-dirs.dirs").string(), (folder / "answer").string()}));
        const auto exit = shell.wait();
        // Because of the &&, a sourcing error makes the exit fail, which is why cases the shell
        // rejects are left out.
        ASSERT_TRUE(exit && exit->succeeded());
        EXPECT_EQ(tidyFolder(kova_test::readAll(folder / "answer")), c.folder->string());
    }
    fs::remove_all(folder);
}

TEST(XdgVariables, RelativeOrEmptyValuesCountAsUnset)
{
    struct Case {
        const char* value;  // nullptr: unset
        bool used;
    };
    // Only the absolute value is used; relative, empty and unset all fall back.
    const Case cases[] = {{"/abs/folder", true}, {"rel/folder", false}, {"", false}, {nullptr, false}};
    for (const Case& c : cases) {
        // nullptr becomes nullopt so the variable is unset rather than set to an empty string.
        const std::optional<std::string> value = c.value ? std::optional<std::string>(c.value) : std::nullopt;
        SCOPED_TRACE(c.value ? c.value : "unset");
        {
            kova_test::ScopedEnv config("XDG_CONFIG_HOME", value);
            // configHome takes the home as an argument and falls back to home + "/.config".
            EXPECT_EQ(Xdg::configHome("/home/u"), c.used ? fs::path(c.value) : fs::path("/home/u/.config"));
        }
        {
            kova_test::ScopedEnv runtime("XDG_RUNTIME_DIR", value);
            // The runtime folder has no fallback: any unusable value gives nullopt.
            EXPECT_EQ(Xdg::runtimeFolder(), c.used ? std::optional<fs::path>(c.value) : std::nullopt);
        }
        {
            kova_test::ScopedEnv data("XDG_DATA_HOME", value);
            // dataHome reads HOME from the environment, so HOME is fixed to make the fallback
            // predictable.
            kova_test::ScopedEnv home("HOME", "/home/u");
            EXPECT_EQ(Xdg::dataHome(), c.used ? fs::path(c.value) : fs::path("/home/u/.local/share"));
        }
    }
}

// A relative HOME counts as unset, as the other variables do: it would
// name a folder that moves with the current folder.
TEST(XdgVariables, HomeFallsBackToTheUserDatabase)
{
    struct Case {
        const char* value;  // nullptr: unset
        bool used;
    };
    const Case cases[] = {{"/home/elsewhere", true}, {"home/elsewhere", false}, {".", false}, {"", false},
                          {nullptr, false}};
    // Read once before HOME is changed; it is the expected home whenever HOME is unusable.
    const std::string database = Xdg::userDatabaseHome();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        kova_test::ScopedEnv home("HOME", c.value ? std::optional<std::string>(c.value) : std::nullopt);
        // Unset so dataHome is built from the home folder and nothing else.
        kova_test::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
        EXPECT_EQ(Xdg::homeFolder(), fs::path(c.used ? c.value : database));
        EXPECT_EQ(Xdg::dataHome(), fs::path((c.used ? std::string(c.value) : database) + "/.local/share"));
        // The database home is passed as "/db/home", and an unset HOME is passed as "", which must
        // also count as unset.
        EXPECT_EQ(Xdg::dataHome("", c.value ? c.value : "", "/db/home"),
                  fs::path(c.used ? std::string(c.value) + "/.local/share" : "/db/home/.local/share"));
    }
}

// Each test gets a fresh temporary folder used as the home, with XDG_CONFIG_HOME unset so the
// config home is root_/.config.
class UserDirFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kova-xdg-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    kova_test::ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(UserDirFile, ReadFromTheConfigHome)
{
    // With no user-dirs file yet, there is no folder.
    EXPECT_EQ(Xdg::userDirectory("DESKTOP", root_), std::nullopt) << "no file";
    kova_test::writeFile(root_ / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    // $HOME expands to the home passed in (root_), not to the HOME variable, which this test
    // leaves alone.
    EXPECT_EQ(Xdg::userDirectory("DESKTOP", root_), root_ / "Bureau");
    // The file holds no XDG_MUSIC_DIR line, so MUSIC has no answer.
    EXPECT_EQ(Xdg::userDirectory("MUSIC", root_), std::nullopt);
}

// Only a regular file is read: a FIFO (or a folder) at the file's name
// gives no folder, at once, and the Documents folder is then the default.
// The child's alarm only ends a run that would otherwise wait forever.
TEST_F(UserDirFile, OnlyARegularFileIsRead)
{
    fs::create_directories(root_ / ".config");
    // Opening a FIFO for reading blocks until a writer comes, so reading it as a file would hang.
    ASSERT_EQ(::mkfifo((root_ / ".config/user-dirs.dirs").c_str(), 0600), 0);
    // documentDirectory takes no home argument, so HOME points at the test folder for its
    // fallback.
    kova_test::ScopedEnv home("HOME", root_.string());
    // Run in a forked child so a hang ends as a signal from the alarm instead of stalling the test
    // run.
    const kova_test::ForkedExit fifo = kova_test::runForked([&] {
        ::alarm(60);
        const bool none = !Xdg::userDirectory("DOCUMENTS", root_).has_value();
        const bool fallback = KOVA::Platform::FileSystem::documentDirectory() == root_ / "Documents";
        // Exit code 0 only when there is no folder and the fallback is root_/Documents.
        return none && fallback ? 0 : 1;
    });
    // A nonzero signal would mean the alarm fired, i.e. the read blocked.
    EXPECT_EQ(fifo.signal, 0);
    EXPECT_EQ(fifo.code, 0);

    fs::remove(root_ / ".config/user-dirs.dirs");
    // A folder now stands at the file's name.
    fs::create_directories(root_ / ".config/user-dirs.dirs");
    EXPECT_EQ(Xdg::userDirectory("DOCUMENTS", root_), std::nullopt);
}

// --- This user's runtime folder ---------------------------------------------

// A shared temporary folder of the test's own, open to every user with the
// sticky bit as /tmp is, and no XDG_RUNTIME_DIR.
class UserRuntimeFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Mode 1777: anyone may write, but the sticky bit stops removing others' entries.
        fs::permissions(shared_, fs::perms::all | fs::perms::sticky_bit);
    }
    void TearDown() override { fs::remove_all(shared_); }

    const fs::path& shared() const { return shared_; }
    // E.g. with effective uid 1000 this is shared/kova-runtime-1000.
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
        // Stderr is captured around the one call, so errors holds only what that call wrote.
        testing::internal::CaptureStderr();
        std::optional<fs::path> folder = Xdg::userRuntimeFolder(shared_);
        errors = testing::internal::GetCapturedStderr();
        return folder;
    }

private:
    // Members are made in declaration order, so XDG_RUNTIME_DIR is unset before the shared folder
    // exists and before SetUp runs.
    kova_test::ScopedEnv runtime_{"XDG_RUNTIME_DIR", std::nullopt};
    fs::path shared_ = kova_test::makeTempDir("shared");
};

TEST_F(UserRuntimeFolder, TheSessionsFolderWhenSetElseAPrivateOneMadeFirst)
{
    struct Case {
        const char* runtime;  // nullptr: unset
        bool session;
    };
    // Only the absolute value is the session's folder; the others lead to the private folder.
    const Case cases[] = {{"/run/user/4242", true}, {"relative/run", false}, {"", false}, {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runtime ? c.runtime : "unset");
        const kova_test::ScopedEnv runtime("XDG_RUNTIME_DIR",
                                           c.runtime ? std::optional<std::string>(c.runtime) : std::nullopt);
        std::string errors;
        EXPECT_EQ(ask(errors), c.session ? fs::path(c.runtime) : privateName());
        EXPECT_EQ(errors, "");
        // An absolute XDG_RUNTIME_DIR must not cause the private folder to be made as well.
        EXPECT_EQ(fs::exists(privateName()), !c.session) << "the private folder is made only when it is used";
        if (!c.session) {
            struct stat status {};
            ASSERT_EQ(::lstat(privateName().c_str(), &status), 0);
            EXPECT_TRUE(S_ISDIR(status.st_mode));
            // Masking with 07777 also covers setuid, setgid and sticky bits, so the mode must be
            // exactly 0700.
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
    // Mode 0755: readable by others but writable only by the owner, so it passes the check.
    fs::permissions(privateName(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    kova_test::writeFile(privateName() / "kept", "x");
    std::string errors;
    EXPECT_EQ(ask(errors), privateName());
    EXPECT_EQ(errors, "");
    // Reuse keeps what the folder holds.
    EXPECT_EQ(kova_test::readAll(privateName() / "kept"), "x");
    // The mode is left at 0755, not narrowed to 0700.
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
    // Each call gives a planter that makes a folder with the given mode and ignores the second
    // path.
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
             // The target alone would pass the check (owned, 0700), so only the link itself can be
             // the reason for refusal.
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
        // The link target sits in the shared folder, beside the private name.
        const fs::path elsewhere = shared() / "elsewhere";
        c.plant(privateName(), elsewhere);
        // symlink_status does not follow links, so the link itself, not its target, is compared
        // before and after.
        const fs::file_status before = fs::symlink_status(privateName());
        const bool elsewhereExisted = fs::exists(elsewhere);

        std::string errors;
        EXPECT_EQ(ask(errors), std::nullopt);
        EXPECT_EQ(errors, refusal(c.reason));

        const fs::file_status after = fs::symlink_status(privateName());
        EXPECT_EQ(after.type(), before.type());
        EXPECT_EQ(after.permissions(), before.permissions());
        // For the dangling link, elsewhere must still not exist afterwards: no folder was made
        // through the link.
        EXPECT_EQ(fs::exists(elsewhere), elsewhereExisted) << "nothing is made through the link";
        if (elsewhereExisted) {
            // An existing target must stay empty.
            EXPECT_TRUE(fs::is_empty(elsewhere));
        }
        fs::remove_all(privateName());
        fs::remove_all(elsewhere);
    }
}

TEST_F(UserRuntimeFolder, AFolderOfAnotherUserIsNotUsed)
{
    // Making a folder owned by another uid needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to make the folder as a second user (nobody) through setpriv";
    KOVA::Platform::ChildProcess planter;
    // The folder is made 0700 by nobody, so only its owner makes it fail the check.
    ASSERT_TRUE(planter.start(kova_test::asNobody({"mkdir", "-m", "0700", privateName().string()})))
        << planter.errorText();
    ASSERT_TRUE(planter.wait()->succeeded());

    std::string errors;
    EXPECT_EQ(ask(errors), std::nullopt);
    // The refusal names the owner's uid.
    std::string reason = "it belongs to user ";
    reason += std::to_string(kova_test::kNobody);
    EXPECT_EQ(errors, refusal(reason));
    struct stat status {};
    ASSERT_EQ(::lstat(privateName().c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kova_test::kNobody);
    // Neither the owner nor the mode is changed, and nothing is put inside.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(privateName()));
}

}  // namespace
