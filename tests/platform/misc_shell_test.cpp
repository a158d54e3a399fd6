/*
 * Tests Misc's desktop-shell helpers. They cover the check of which shortcut targets count as web
 * addresses, and the desktop entry files written on the desktop and in the applications menu. They
 * also cover opening addresses with xdg-open, splitting a Windows-style command line, running a
 * program through pkexec for its exit code, and the zenity folder chooser. ShellTest can put a
 * folder of the test's own shell scripts first on PATH, so these external tools are scripts that
 * log their arguments and working folder to files. Because such scripts may finish after the call
 * returns, waitForLines polls those files. Written shortcuts are read back whole and their
 * permission bits checked with stat.
 */
#include "platform/misc_shell.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/desktop_home.h"
#include "support/test_util.h"

namespace {

namespace Misc = KOVA::Platform::Misc;
namespace fs = std::filesystem;

// Waits until `file` holds at least `lines` lines; the programs that write
// it run on their own. The limit only keeps a broken run from hanging.
std::vector<std::string> waitForLines(const fs::path& file, std::size_t lines)
{
    std::vector<std::string> read;
    // Up to 1000 polls 20 ms apart, about 20 seconds in all; whatever was read last is returned,
    // so the caller's size check reports a timeout.
    for (int i = 0; i < 1000; ++i) {
        read = kova_test::splitLines(kova_test::readAll(file));
        if (read.size() >= lines)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return read;
}

class ShellTest : public kova_test::DesktopHome {
protected:
    // A folder of stand-in programs put first on PATH.
    fs::path programs()
    {
        const fs::path folder = root() / "programs";
        // PATH is changed only on the first call, when the folder is made, so repeated calls do
        // not add the folder again; with PATH unset, /usr/bin:/bin is kept after it.
        if (!fs::exists(folder)) {
            fs::create_directories(folder);
            const char* path = std::getenv("PATH");
            set("PATH", folder.string() + ":" + (path ? path : "/usr/bin:/bin"));
        }
        return folder;
    }
    // A shell script `name` in `folder`.
    static void script(const fs::path& folder, const std::string& name, const std::string& body)
    {
        kova_test::writeFile(folder / name, "#!/bin/sh\n" + body);
        // The default replace option sets the mode to 0700, enough for the test's user to run the
        // script through its #! line.
        fs::permissions(folder / name, fs::perms::owner_all);
    }
    static unsigned mode(const fs::path& file)
    {
        struct stat status{};
        // Only the permission bits are kept, the special bits included; a failed stat gives 0,
        // which no expected mode equals.
        return ::stat(file.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }
};

TEST(ShortcutTarget, WebAddressesMakeLinks)
{
    struct Case {
        const char* target;
        bool web;
    };
    const Case cases[] = {
        {"https://example.com", true},
        {"http://games.example.com/page?id=1&x=%20#top", true},
        {"kovalauncher://game/42", true},
        {"--launch=kovalauncher:run", true},
        {"https://example.com and more", false},
        {"http://localhost/page", false},  // no dot in the host
        {"ftp://files.example.com", false},
        {"--run", false},
        {"", false},
        {"HTTPS://example.com", false},  // the scheme is matched as written
        {"https://", false},
        {"https://.example.com", false},
        {"https://example..com", false},
        {"https://a.b..c", true},  // the host ends at "a.b"; "..c" is tail
        {"https://a.b.", false},
        {"https://a.b/,", false},  // a tail does not end in ".", "," or ":"
        {"https://a.b:8443/x", true},
        {"https://a.b:", false},
        {"https://my_host-1.example/~u/+a=b&c@d^e#f", true},
        {"https://a.b/\xC3\xA9", false},  // letters are ASCII letters only
        {"https://a.b/p q", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Misc::isWebShortcutTarget(c.target), c.web) << c.target;
}

// The check gives the answers of the regular expression that once made it,
// (http|https)://[\w-]+(\.[\w-]+)+([\w.,@?^=%&:/~+#-]*[\w@?^=%&/~+#-])?
// taken as a whole match, for every text of up to six characters drawn from
// one character of each kind that matters after the scheme.
TEST(ShortcutTarget, AgreesWithTheAddressPatternOnEveryShortText)
{
    const std::regex reference(R"((http|https)://[\w-]+(\.[\w-]+)+([\w.,@?^=%&:/~+#-]*[\w@?^=%&/~+#-])?)");
    // One character for each class the pattern tells apart after the scheme: a word letter,
    // underscore, hyphen, dot, comma, colon, slash, and a space that no class matches.
    const std::string alphabet = "a_-.,:/ ";
    std::vector<std::string> texts{""};
    std::size_t compared = 0;
    for (int length = 0; length <= 6; ++length) {
        std::vector<std::string> longer;
        for (const std::string& rest : texts) {
            const std::string target = "https://" + rest;
            // ASSERT stops at the first text the two disagree on instead of reporting hundreds of
            // thousands of failures.
            ASSERT_EQ(Misc::isWebShortcutTarget(target), std::regex_match(target, reference)) << target;
            ++compared;
            if (length < 6) {
                for (char c : alphabet)
                    longer.push_back(rest + c);
            }
        }
        // Only texts of the current length are extended, so round n builds the 8^n texts of length
        // n.
        texts = std::move(longer);
    }
    EXPECT_EQ(compared, 299593u);  // 8^0 + 8^1 + ... + 8^6 texts
}

// A very long address is only long: the answer comes in one pass, and the
// shortcut is written.
TEST_F(ShellTest, AVeryLongAddressMakesALinkShortcut)
{
    const std::string target = "https://games.example.com/" + std::string(1'000'000, 'a');
    EXPECT_TRUE(Misc::isWebShortcutTarget(target));
    // One space after a million characters turns the answer to false, so the whole text is looked
    // at, not a prefix.
    EXPECT_FALSE(Misc::isWebShortcutTarget(target + " "));
    ASSERT_TRUE(Misc::createStartMenuIcon("Long", "", target));
    // A web target becomes a Link entry named .url.desktop in the applications menu, with the
    // address unchanged on its own URL= line.
    const std::string entry = kova_test::readAll(home() / ".local/share/applications/Long.url.desktop");
    EXPECT_NE(entry.find("\nURL=" + target + "\n"), std::string::npos);
}

TEST_F(ShellTest, ApplicationShortcutStartsTheHelperOfTheCurrentFolder)
{
    // A target that is not a web address makes an Application entry on the desktop whose Exec runs
    // the helper in work(), with the target quoted as one argument.
    ASSERT_TRUE(Misc::createLauncherShortCut("Game One", "/icons/game.png", "--run game"));
    const fs::path file = home() / "Desktop/Game One.lnk.desktop";
    const std::string folder = work().string();
    EXPECT_EQ(kova_test::readAll(file), "[Desktop Entry]\nVersion=1.0\nType=Application\nName=Game One\n"
                                        "Icon=/icons/game.png\nExec=" +
                                            folder + "/SkyharborLauncherHelper.exe \"--run game\"\nPath=" + folder +
                                            "\nTerminal=false\n");
    EXPECT_EQ(mode(file), 0755u);  // the desktop starts only executable launchers
    EXPECT_FALSE(fs::exists(home() / "Desktop/Game One.url.desktop"));
}

TEST_F(ShellTest, LinkShortcutHoldsTheAddress)
{
    ASSERT_TRUE(Misc::createStartMenuIcon("Game Site", "/icons/site.png", "https://games.example.com/one"));
    const fs::path file = home() / ".local/share/applications/Game Site.url.desktop";
    // A Link entry has no Exec line and is written 0644, without the execute bits an Application
    // entry gets.
    EXPECT_EQ(kova_test::readAll(file), "[Desktop Entry]\nVersion=1.0\nType=Link\nName=Game Site\n"
                                        "Icon=/icons/site.png\nURL=https://games.example.com/one\n");
    EXPECT_EQ(mode(file), 0644u);
}

TEST_F(ShellTest, DesktopFolderFollowsTheUserDirs)
{
    // The desktop folder is read from XDG_DESKTOP_DIR with $HOME expanded, and
    // isLauncherShortCutLnk looks in that same folder.
    kova_test::writeFile(home() / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    ASSERT_TRUE(Misc::createLauncherShortCut("Game", "", "--run"));
    EXPECT_TRUE(fs::exists(home() / "Bureau/Game.lnk.desktop"));
    EXPECT_TRUE(Misc::isLauncherShortCutLnk("Game"));
}

TEST_F(ShellTest, ShortcutTestLooksAtApplicationEntriesOnly)
{
    ASSERT_TRUE(Misc::createLauncherShortCut("Game", "", "kovalauncher://game"));
    ASSERT_TRUE(Misc::createStartMenuIcon("Game", "", "https://example.com"));
    // Both entries named Game are .url ones, which isLauncherShortCutLnk does not count.
    EXPECT_FALSE(Misc::isLauncherShortCutLnk("Game"));
    // A non-web target in the menu gives a .lnk entry there, which is found, so the check looks in
    // the applications menu as well as on the desktop.
    ASSERT_TRUE(Misc::createStartMenuIcon("Game", "", "--run"));
    EXPECT_TRUE(Misc::isLauncherShortCutLnk("Game"));
    EXPECT_FALSE(Misc::isLauncherShortCutLnk("Other"));
}

TEST_F(ShellTest, DeleteRemovesBothKindsOfThatNameOnly)
{
    // The two targets give one .lnk and one .url entry each, so Game has both kinds in both
    // folders.
    for (const char* target : {"--run", "https://example.com"}) {
        ASSERT_TRUE(Misc::createLauncherShortCut("Game", "", target));
        ASSERT_TRUE(Misc::createStartMenuIcon("Game", "", target));
    }
    ASSERT_TRUE(Misc::createLauncherShortCut("Other", "", "--run"));

    // Only the desktop is cleared, and only of Game; the menu's two Game entries stay until
    // deleteStartMenuIcon.
    Misc::deleteLauncherShortCut("Game");
    EXPECT_EQ(kova_test::filesBelow(home() / "Desktop"), (std::set<std::string>{"Other.lnk.desktop"}));
    EXPECT_EQ(kova_test::filesBelow(home() / ".local/share/applications").size(), 2u);
    Misc::deleteStartMenuIcon("Game");
    EXPECT_TRUE(kova_test::filesBelow(home() / ".local/share/applications").empty());
    Misc::deleteStartMenuIcon("Game");  // nothing left: no failure
}

// A name must stay inside its folder.
TEST_F(ShellTest, NamesLeavingTheFolderAreRefused)
{
    const fs::path outside = home() / "escaped.lnk.desktop";
    kova_test::writeFile(outside, "kept");
    // Empty, dot names, names with a slash and a name with an embedded NUL byte are each refused
    // by every call, and delete does nothing with them.
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "../escaped", "sub/name", "/abs", std::string("a\0b", 3)}) {
        EXPECT_FALSE(Misc::createLauncherShortCut(name, "", "--run")) << name;
        EXPECT_FALSE(Misc::createStartMenuIcon(name, "", "https://example.com")) << name;
        EXPECT_FALSE(Misc::isLauncherShortCutLnk(name)) << name;
        Misc::deleteLauncherShortCut(name);
    }
    EXPECT_EQ(kova_test::readAll(outside), "kept");
    // No folder is created at all for a refused name.
    EXPECT_FALSE(fs::exists(home() / "Desktop"));
    EXPECT_FALSE(fs::exists(home() / ".local/share/applications"));
}

// The desktop cannot read an entry that is not UTF-8 text: such a shortcut
// is refused and nothing is written.
TEST_F(ShellTest, ShortcutsTheDesktopCouldNotReadAreRefused)
{
    struct Case {
        const char* name;
        std::string shortcut;
        std::string icon;
        std::string target;
    };
    // Each case puts bytes that are not valid UTF-8 into one field, and both kinds of shortcut
    // refuse them.
    const Case cases[] = {
        {"name", "Gr\xFC\xDF", "", "--run"},
        {"icon path", "Game", "/icons/\xFF.png", "--run"},
        {"target", "Game", "", "--run \xC3"},
        {"target after a web address", "Game", "", "https://example.com/\xFF"},
        {"launcher address", "Game", "", "kovalauncher://run?name=\xED\xA0\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Misc::createLauncherShortCut(c.shortcut, c.icon, c.target));
        EXPECT_FALSE(Misc::createStartMenuIcon(c.shortcut, c.icon, c.target));
    }
    EXPECT_FALSE(fs::exists(home() / "Desktop"));
    EXPECT_FALSE(fs::exists(home() / ".local/share/applications"));

    // An application shortcut names the current folder as well.
    const fs::path folder = root() / "\xFF";
    fs::create_directories(folder);
    // Only the Application entry writes the current folder into its Exec and Path lines, so only
    // it fails; the web target still gets its Link entry on the desktop.
    fs::current_path(folder);
    EXPECT_FALSE(Misc::createLauncherShortCut("Game", "", "--run"));
    EXPECT_TRUE(Misc::createLauncherShortCut("Site", "", "https://example.com"));
    EXPECT_EQ(kova_test::filesBelow(home() / "Desktop"), (std::set<std::string>{"Site.url.desktop"}));
}

TEST_F(ShellTest, ShortcutFailsWhenItsFolderCannotBeMade)
{
    // A plain file named Desktop takes the folder's place; the call fails and the file keeps its
    // contents.
    kova_test::writeFile(home() / "Desktop", "a file where the folder should be");
    EXPECT_FALSE(Misc::createLauncherShortCut("Game", "", "--run"));
    EXPECT_EQ(kova_test::readAll(home() / "Desktop"), "a file where the folder should be");
}

// The desktop starts the application shortcut: the helper receives the
// target as one argument, byte for byte, in the folder the shortcut names.
TEST_F(ShellTest, DesktopStartsTheHelperWithTheTargetAsOneArgument)
{
    // gio launch starts a desktop entry as a desktop environment would, so the Exec quoting is
    // checked by a real parser.
    if (!kova_test::onPath("gio"))
        GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
    const fs::path record = root() / "arguments.txt";
    // The script writes a .part file and renames it, so waitForLines never sees a partial record:
    // the working folder, the argument count, and the first argument with no newline added.
    script(work(), "SkyharborLauncherHelper.exe",
           "{ pwd; echo \"$#\"; printf '%s' \"$1\"; } > '" + record.string() + ".part'\n"
           "mv '" + record.string() + ".part' '" + record.string() + "'\n");
    // Quotes, $, backticks, % and a backslash would each be expanded or split by desktop-entry
    // quoting or by a shell if left unescaped; the count must come back as 1 and the argument as
    // this exact text.
    const std::string target = "--game \"one two\" $HOME `id` 50% \\x; rm -rf ~ &";
    ASSERT_TRUE(Misc::createStartMenuIcon("Game", "", target));

    KOVA::Platform::ChildProcess gio;
    ASSERT_TRUE(gio.start({"gio", "launch", (home() / ".local/share/applications/Game.lnk.desktop").string()}))
        << gio.errorText();
    const auto exit = gio.wait();
    ASSERT_TRUE(exit && exit->succeeded());

    const std::vector<std::string> lines = waitForLines(record, 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], work().string());
    EXPECT_EQ(lines[1], "1");
    EXPECT_EQ(lines[2], target);
}

TEST_F(ShellTest, OpensOnlyWebAndLauncherAddresses)
{
    const fs::path log = root() / "opened.txt";
    // Each call to xdg-open appends one line: its argument count, a bar, then its first argument.
    script(programs(), "xdg-open", "printf '%s|%s\\n' \"$#\" \"$1\" >> '" + log.string() + "'\n");

    // Local paths, other schemes, an option-like text and empty text are never opened; the first
    // accepted call then shows that none of these logged a line.
    for (const char* refused : {"/etc/passwd", "file:///etc/passwd", "javascript:alert(1)", "ftp://files.example.com",
                                "mailto:someone@example.com", "--help", "httpx://example.com", ""})
        Misc::openUrl(refused);
    // The scheme is accepted here whatever its case, unlike in isWebShortcutTarget, and the
    // address reaches xdg-open as one argument with its space and $ intact.
    Misc::openUrl("HTTPS://Example.com/a b?c=$d");
    EXPECT_EQ(waitForLines(log, 1), (std::vector<std::string>{"1|HTTPS://Example.com/a b?c=$d"}));
    Misc::openUrl("kovalauncher://run?game=1");
    Misc::openUrl("http://example.com");
    // The last two opens may log in either order, so the lines are compared as a set.
    const auto lines = waitForLines(log, 3);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{"1|HTTPS://Example.com/a b?c=$d", "1|kovalauncher://run?game=1",
                                     "1|http://example.com"}));
}

TEST(WindowsCommandLine, SplitsAsTheLaunchedProgramWould)
{
    struct Case {
        const char* line;
        std::vector<std::string> arguments;
    };
    // Backslashes are literal unless a quote follows them: 2n backslashes then a quote give n
    // backslashes and toggle quoting, while 2n+1 give n backslashes and a literal quote. So a, two
    // backslashes, then "b c" yields a\b c, and a doubled quote inside quotes gives one quote.
    const Case cases[] = {
        {"", {}},
        {"  a  b ", {"a", "b"}},
        {"\"a b\" c", {"a b", "c"}},
        {"a\\\"b", {"a\"b"}},
        {"a\\\\\"b c\"", {"a\\b c"}},
        {"C:\\path\\file.txt", {"C:\\path\\file.txt"}},
        {"\"\"", {""}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Misc::splitWindowsCommandLine(c.line), c.arguments) << c.line;
}

class ElevatedStartTest : public ShellTest {
protected:
    struct Run {
        int result;
        std::string out;
        std::string err;
    };
    // Both streams are captured around executeExternalApp so its progress and error messages can
    // be checked along with the number it returns.
    static Run run(const fs::path& program, const std::string& parameters)
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int result = Misc::executeExternalApp(program, parameters);
        Run r{result, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
        return r;
    }
};

TEST_F(ElevatedStartTest, WithoutPkexecNothingStarts)
{
    // PATH holds only an empty folder, so pkexec is not found; the result is ENOENT, and the
    // missing "ran" file shows the program never started.
    const fs::path empty = root() / "empty-bin";
    fs::create_directories(empty);
    set("PATH", empty.string());
    script(root(), "program", "touch '" + (root() / "ran").string() + "'\n");
    const Run r = run(root() / "program", "");
    EXPECT_EQ(r.result, ENOENT);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("pkexec not installed"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(root() / "ran"));
}

// pkexec stands in here for the real one (no polkit agent in a test): it
// starts what it is given, as the real one does once the user agreed.
TEST_F(ElevatedStartTest, WaitsForTheProgramAndGivesItsExitCode)
{
    const fs::path record = root() / "arguments.txt";
    // The pkexec script records its first argument, the program's path, then runs all its
    // arguments, so the program's exit status 7 comes back through it.
    script(programs(), "pkexec", "echo \"$1\" > '" + (root() / "elevated.txt").string() + "'\nexec \"$@\"\n");
    script(root(), "program", "for a in \"$@\"; do echo \"[$a]\"; done > '" + record.string() + "'\nexit 7\n");

    // The parameters are split by the Windows rules before they are passed: the quoted path keeps
    // its space and backslashes, and the escaped quote in x\"y stays as one quote.
    const Run r = run(root() / "program", "--install \"C:\\Games\\One Two\" x\\\"y");
    EXPECT_EQ(r.result, 7);
    EXPECT_EQ(r.out, "The app launched as administrator, waiting for it to close...\n"
                     "The app closed with exit code: 7\n");
    EXPECT_EQ(kova_test::readAll(root() / "elevated.txt"), (root() / "program").string() + "\n");
    EXPECT_EQ(kova_test::readAll(record), "[--install]\n[C:\\Games\\One Two]\n[x\"y]\n");
}

TEST_F(ElevatedStartTest, FailuresGiveAnErrorNumber)
{
    struct Case {
        const char* name;
        const char* pkexec;   // body of the stand-in pkexec
        const char* program;  // body of the program, or nullptr: missing
        int result;
        const char* stdoutText;
        const char* stderrPart;
    };
    // pkexec exiting 126 or 127 maps to ECANCELED or EACCES after the "launched" message is
    // printed; a program ended by SIGTERM gives 128 plus the signal number, 143.
    const Case cases[] = {
        {"program missing", "exec \"$@\"\n", nullptr, ENOENT, "", "Failed to launch the app as administrator"},
        {"dialog dismissed", "exit 126\n", "exit 0\n", ECANCELED, "The app launched as administrator, waiting for it to close...\n",
         "not authorized"},
        {"not allowed", "exit 127\n", "exit 0\n", EACCES, "The app launched as administrator, waiting for it to close...\n",
         "not authorized"},
        {"ended by a signal", "exec \"$@\"\n", "kill -TERM $$\n", 128 + SIGTERM,
         "The app launched as administrator, waiting for it to close...\n", "Failed to get exit code. Error: 143"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script(programs(), "pkexec", c.pkexec);
        // The program is removed before each case so the missing-program case does not find the
        // previous case's script.
        fs::remove(root() / "program");
        if (c.program)
            script(root(), "program", c.program);
        const Run r = run(root() / "program", "");
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.out, c.stdoutText);
        EXPECT_NE(r.err.find(c.stderrPart), std::string::npos) << r.err;
    }
}

TEST_F(ShellTest, FolderChooserWithoutADisplayAnswersEmptyAtOnce)
{
    const fs::path log = root() / "zenity.txt";
    // With neither DISPLAY nor WAYLAND_DISPLAY set, zenity is never started, as the absent log
    // shows.
    script(programs(), "zenity", "echo started >> '" + log.string() + "'\necho /chosen\n");
    set("DISPLAY", std::nullopt);
    set("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_EQ(Misc::getSelectedDirectory(home().string()), "");
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(ShellTest, FolderChooserCancelledOrMissingAnswersEmpty)
{
    set("DISPLAY", ":99");  // never opened: the stand-ins below answer
    // zenity exiting 1, as on cancel, gives an empty answer.
    script(programs(), "zenity", "exit 1\n");
    EXPECT_EQ(Misc::getSelectedDirectory(home().string()), "");
    script(programs(), "zenity", "printf '%s\\n' \"$@\" > '" + (root() / "args.txt").string() + "'\necho '/picked/folder'\n");
    EXPECT_EQ(Misc::getSelectedDirectory(home().string()), "/picked/folder");
    // The start folder is passed with a trailing slash after --filename=.
    EXPECT_EQ(kova_test::readAll(root() / "args.txt"),
              "--file-selection\n--directory\n--filename=" + home().string() + "/\n");
    set("PATH", (root() / "nothing").string());
    EXPECT_EQ(Misc::getSelectedDirectory(home().string()), "");
}

// A backslash is an ordinary character of a name on this system: the path
// comes back as the chooser gave it.
TEST_F(ShellTest, FolderChooserKeepsABackslashInAName)
{
    set("DISPLAY", ":99");  // never opened: the stand-in answers
    // As a %s argument the backslashes are printed as they are, not read as printf escapes.
    script(programs(), "zenity", "printf '%s\\n' '/games/C:\\new\\tfolder'\n");
    EXPECT_EQ(Misc::getSelectedDirectory(home().string()), "/games/C:\\new\\tfolder");
}

// Only zenity's own line end after the path is removed: a carriage return
// or newline that ends the folder's real name is part of the answer.
TEST_F(ShellTest, FolderChooserRemovesOnlyItsOwnLineEnd)
{
    set("DISPLAY", ":99");  // never opened: the stand-in answers
    struct Case {
        const char* name;
        const char* printed;  // printf format of zenity's whole output
        std::string answer;
    };
    // Here the text is printf's format, so the escapes become real control characters and only the
    // last newline is removed: a folder name ending in a carriage return followed by a newline
    // comes back ending in the carriage return.
    const Case cases[] = {
        {"name ending in a carriage return", "/games/folder\\r\\n", "/games/folder\r"},
        {"name ending in a newline", "/games/folder\\n\\n", "/games/folder\n"},
        {"name ending in both", "/games/folder\\r\\n\\n", "/games/folder\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script(programs(), "zenity", std::string("printf '") + c.printed + "'\n");
        EXPECT_EQ(Misc::getSelectedDirectory(home().string()), c.answer);
    }
}

}  // namespace
