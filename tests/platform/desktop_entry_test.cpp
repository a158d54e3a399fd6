/*
 * Checks the desktop-entry helpers from the outside. Exec lines are built with execLine and
 * escapeValue, then read back by readExec to show that every argument survives whole, and single
 * arguments are checked for quoting only where needed. Texts that are not valid UTF-8, or that
 * hold a zero byte, must be refused by every entry builder in every field. setDefaultSchemeHandler
 * is run against a mimeapps.list inside the DesktopHome fixture's temporary home, so the list it
 * rewrites belongs to the fixture and not to the user.
 */
#include "platform/desktop_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop_home.h"
#include "support/test_util.h"

namespace {

namespace DesktopEntry = KOVA::Platform::DesktopEntry;

// Reads an Exec value back the way a desktop reads it: string escapes
// first, then the quoting rules, then "%%".
std::vector<std::string> readExec(const std::string& value)
{
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[++i];
            unescaped.push_back(next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next);
        } else {
            unescaped.push_back(value[i]);
        }
    }
    // The second pass splits on unquoted spaces. inArgument records that an argument has begun
    // even while current is still empty, so a quoted "" yields an empty argument instead of
    // nothing.
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        const char c = unescaped[i];
        if (quoted) {
            if (c == '\\' && i + 1 < unescaped.size() && std::string("\"`$\\").find(unescaped[i + 1]) != std::string::npos)
                current.push_back(unescaped[++i]);
            else if (c == '"')
                quoted = false;
            else
                current.push_back(c);
        } else if (c == ' ') {
            // Several spaces in a row give no empty arguments, because only an argument that has
            // begun is pushed.
            if (inArgument)
                arguments.push_back(current);
            current.clear();
            inArgument = false;
        } else if (c == '"') {
            // A quote both opens quoting and starts an argument, which is what lets an empty pair
            // "" count as one argument.
            quoted = inArgument = true;
        } else {
            current.push_back(c);
            inArgument = true;
        }
    }
    // The last argument has no space after it, so it is flushed here. A quote left open at the end
    // is accepted as it stands.
    if (inArgument)
        arguments.push_back(current);
    // The last pass turns each %% into one %, so 100%% %%u reads back as 100% %u. A single %
    // before any other character is copied unchanged.
    for (std::string& argument : arguments) {
        std::string plain;
        for (std::size_t i = 0; i < argument.size(); ++i) {
            plain.push_back(argument[i]);
            if (argument[i] == '%' && i + 1 < argument.size() && argument[i + 1] == '%')
                ++i;
        }
        argument = plain;
    }
    return arguments;
}

// The program path holds a space, so both the path and the target need quoting. Each round trip
// through execLine, escapeValue and readExec must give back the same two-element vector.
TEST(DesktopEntryExec, EveryArgumentComesBackWhole)
{
    // The targets cover what an Exec value has to quote or escape: spaces, the empty string, both
    // quote kinds, backslashes, shell characters, percent signs next to field codes, control
    // characters and non-ASCII text.
    const std::vector<std::string> targets = {
        "--run",
        "plain",
        "two words",
        "",
        "quote \" inside",
        "single ' quote",
        "back\\slash and \\\\ two",
        "$HOME `id` $(id)",
        "a;b|c&d>e<f",
        "~user *? #hash (paren)",
        "100% %u %f %%",
        "line\nbreak\ttab\rreturn",
        "kova://x?y=1&z=2",
        "ünïcödé 名前",
        "\" \\\" \\\\\" end\\",
    };
    for (const std::string& target : targets) {
        const std::vector<std::string> command{"/opt/launcher folder/SkyharborLauncherHelper.exe", target};
        EXPECT_EQ(readExec(DesktopEntry::escapeValue(DesktopEntry::execLine(command))), command) << target;
    }
}

TEST(DesktopEntryExec, QuotesOnlyWhatNeedsIt)
{
    struct Case {
        const char* argument;
        const char* quoted;
    };
    const Case cases[] = {
        {"--run", "--run"},
        {"50%", "50%%"},
        {"a b", "\"a b\""},
        {"", "\"\""},
        {"$x", "\"\\$x\""},
        {"a\\b", "\"a\\\\b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DesktopEntry::quoteExecArgument(c.argument), c.quoted) << c.argument;
}

// The desktop reads an entry as UTF-8 text and refuses a file holding other
// bytes, so such texts are refused here, as texts with a zero byte are.
TEST(DesktopEntryText, TextsThatAnEntryCannotHoldAreRefused)
{
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"plain", "Game", true},
        {"two-, three- and four-byte letters", "Gr\xC3\xBC\xC3\x9F\xE6\xB8\xB8\xE6\x88\xB2 \xF0\x9F\x8E\xAE", true},
        {"largest letter", "\xF4\x8F\xBF\xBF", true},
        {"zero byte", std::string("a\0b", 3), false},
        {"Latin-1 byte", "Gr\xFC\xDF" "e", false},
        {"stray continuation byte", "a\x80", false},
        {"sequence cut short", "a\xC3", false},
        {"sequence cut by a letter", "\xE6\xB8z", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte form", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above the last letter", "\xF4\x90\x80\x80", false},
        {"byte that never starts a letter", "\xFF", false},
    };
    // Each text is tried in every place it can reach an entry: the name, an Exec argument, the
    // icon, the working folder, and each of linkEntryText's three arguments. It must be accepted
    // everywhere or refused everywhere.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The entry starts from a valid name and command, so only the field under test can decide
        // the result.
        const auto withName = [](const std::string& text) {
            DesktopEntry::ApplicationEntry entry;
            entry.name = text;
            entry.command = {"/bin/true"};
            return entry;
        };
        DesktopEntry::ApplicationEntry inArgument = withName("Game");
        inArgument.command.push_back(c.text);
        DesktopEntry::ApplicationEntry inIcon = withName("Game");
        inIcon.icon = c.text;
        DesktopEntry::ApplicationEntry inFolder = withName("Game");
        inFolder.workingDirectory = c.text;
        for (const DesktopEntry::ApplicationEntry& entry : {withName(c.text), inArgument, inIcon, inFolder})
            EXPECT_EQ(DesktopEntry::applicationEntryText(entry).has_value(), c.accepted);
        // Each of linkEntryText's three arguments gets the text in turn, while the other two keep
        // valid values.
        EXPECT_EQ(DesktopEntry::linkEntryText(c.text, "", "https://example.com").has_value(), c.accepted);
        EXPECT_EQ(DesktopEntry::linkEntryText("Site", c.text, "https://example.com").has_value(), c.accepted);
        EXPECT_EQ(DesktopEntry::linkEntryText("Site", "", "https://example.com/" + c.text).has_value(), c.accepted);
    }
}

// With this fixture, home() is a fresh temporary folder for each test.
class SchemeHandlerTest : public kova_test::DesktopHome {};

TEST_F(SchemeHandlerTest, DefaultLineIsSetOrAddedAndTheRestKept)
{
    struct Case {
        const char* name;
        const char* before;  // nullptr: no file
        const char* after;
    };
    // The expected texts show the rules. The handler line goes into [Default Applications] and
    // replaces an old value for the same key in place. A new line goes at the end of that section,
    // before the next header. A missing section is appended at the end of the file. Lines of other
    // sections, including the same key under [Added Associations], are kept.
    const Case cases[] = {
        {"no file", nullptr, "[Default Applications]\nx-scheme-handler/kovalauncher=h.desktop;\n"},
        {"other section only", "[Added Associations]\ntext/plain=a.desktop;\n",
         "[Added Associations]\ntext/plain=a.desktop;\n[Default Applications]\n"
         "x-scheme-handler/kovalauncher=h.desktop;\n"},
        {"section last, line added", "[Default Applications]\ntext/html=b.desktop;\n",
         "[Default Applications]\ntext/html=b.desktop;\nx-scheme-handler/kovalauncher=h.desktop;\n"},
        {"old handler replaced",
         "[Default Applications]\nx-scheme-handler/kovalauncher=old.desktop;\ntext/html=b.desktop;\n"
         "[Added Associations]\ntext/plain=a.desktop;\n",
         "[Default Applications]\nx-scheme-handler/kovalauncher=h.desktop;\ntext/html=b.desktop;\n"
         "[Added Associations]\ntext/plain=a.desktop;\n"},
        {"section first, line added before the next",
         "[Default Applications]\ntext/html=b.desktop;\n[Added Associations]\n"
         "x-scheme-handler/kovalauncher=other.desktop;\n",
         "[Default Applications]\ntext/html=b.desktop;\nx-scheme-handler/kovalauncher=h.desktop;\n"
         "[Added Associations]\nx-scheme-handler/kovalauncher=other.desktop;\n"},
    };
    const auto list = home() / ".config/mimeapps.list";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the list first keeps each case apart from the one before. For the "no file"
        // case the list then stays absent.
        std::filesystem::remove(list);
        if (c.before)
            kova_test::writeFile(list, c.before);
        ASSERT_TRUE(DesktopEntry::setDefaultSchemeHandler(list, "kovalauncher", "h.desktop"));
        EXPECT_EQ(kova_test::readAll(list), c.after);
    }
}

// A folder where the list should be cannot be read as a file. The call must report failure and
// leave the folder as it was.
TEST_F(SchemeHandlerTest, AListThatCannotBeReadIsLeftAlone)
{
    const auto list = home() / ".config/mimeapps.list";
    std::filesystem::create_directories(list);  // a folder where the file should be
    EXPECT_FALSE(DesktopEntry::setDefaultSchemeHandler(list, "kovalauncher", "h.desktop"));
    EXPECT_TRUE(std::filesystem::is_directory(list));

    // A FIFO is refused at once, not waited on; the child's alarm only ends
    // a run that would otherwise wait forever.
    std::filesystem::remove(list);
    ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
    // runForked runs the lambda in a child and reports how it ended. The lambda returns 1 only
    // when the handler was set, so exit code 0 with no signal means the FIFO was refused.
    const kova_test::ForkedExit exit = kova_test::runForked([&] {
        ::alarm(60);
        return DesktopEntry::setDefaultSchemeHandler(list, "kovalauncher", "h.desktop") ? 1 : 0;
    });
    // A signal, such as SIGALRM from the alarm, means the child did not return from the call on
    // its own.
    EXPECT_EQ(exit.signal, 0);
    EXPECT_EQ(exit.code, 0);
    // The FIFO must still be there as a FIFO, not replaced by a regular file.
    EXPECT_EQ(std::filesystem::status(list).type(), std::filesystem::file_type::fifo);
}

}  // namespace
