// The folder chooser through the real zenity on a private Xvfb display,
// answered with key presses (xdotool) as a user would.
#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/desktop_home.h"
#include "platform/misc_process.h"
#include "platform/misc_shell.h"
#include "support/xvfb_display.h"

namespace {

namespace Misc = KOVA::Platform::Misc;
namespace fs = std::filesystem;
using KOVA::Platform::ChildProcess;

// Long enough for a loaded machine; only a broken run ever reaches it.
constexpr auto kPatience = std::chrono::seconds(60);


// Runs xdotool with `arguments`; false when it fails or does not end in time.
bool xdotool(const std::vector<std::string>& arguments, std::string* output = nullptr)
{
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    KOVA::Platform::ChildOptions options;
    if (output)
        options.onStdoutLine = [output](const std::string& line) { *output += line; };
    ChildProcess child;
    if (!child.start(argv, options))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    auto exit = child.wait([&] { return std::chrono::steady_clock::now() > deadline; });
    if (!exit) {
        child.kill();
        child.wait();
        return false;
    }
    return exit->succeeded();
}

struct ChooserCase {
    const char* name;
    std::vector<std::vector<std::string>> keys;  // xdotool commands after focusing the chooser
    const char* chosen;  // below the start folder ("": the start folder); nullptr: cancelled
};

class FolderChooserTest : public kova_test::DesktopHome, public ::testing::WithParamInterface<ChooserCase> {};

TEST_P(FolderChooserTest, AnswersWithTheChosenFolder)
{
    if (!kova_test::onPath("zenity") || !kova_test::onPath("xdotool"))
        GTEST_SKIP() << "zenity or xdotool is not installed";
    const ChooserCase& c = GetParam();
    kova_test::XvfbDisplay display;
    set("GSETTINGS_BACKEND", "memory");  // no settings daemon on the test display
    const fs::path start = root() / "Game Folders";
    fs::create_directories(start / "Second Game");
    fs::create_directories(start / "Back\\slash");

    auto answer = std::async(std::launch::async, [&] { return Misc::getSelectedDirectory(start.string()); });

    std::string window;
    ASSERT_TRUE(xdotool({"search", "--sync", "--onlyvisible", "--class", "zenity"}, &window));
    ASSERT_FALSE(window.empty());
    window = window.substr(0, window.find('\n'));
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
    for (std::vector<std::string> command : c.keys) {
        for (std::string& word : command) {
            if (const std::size_t at = word.find("<start>"); at != std::string::npos)
                word.replace(at, 7, start.string() + "/");
        }
        ASSERT_TRUE(xdotool(command));
    }

    if (answer.wait_for(kPatience) != std::future_status::ready) {
        // Never leave the chooser (and this test) waiting for a key.
        if (const unsigned long pid = Misc::GetProcessIdByNameExceptSelf(L"zenity", 0))
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        FAIL() << "the chooser did not answer";
    }
    const std::string expected = !c.chosen ? "" : *c.chosen ? (start / c.chosen).string() : start.string();
    EXPECT_EQ(answer.get(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, FolderChooserTest,
    ::testing::Values(ChooserCase{"start_folder_accepted", {{"key", "--clearmodifiers", "Return"}}, ""},
                      ChooserCase{"typed_folder",
                                  {{"key", "--clearmodifiers", "ctrl+l"},
                                   {"type", "--delay", "5", "<start>Second Game/"},
                                   {"key", "--clearmodifiers", "Return"}},
                                  "Second Game"},
                      ChooserCase{"typed_folder_with_a_backslash",
                                  {{"key", "--clearmodifiers", "ctrl+l"},
                                   {"type", "--delay", "5", "<start>Back\\slash/"},
                                   {"key", "--clearmodifiers", "Return"}},
                                  "Back\\slash"},
                      ChooserCase{"cancelled", {{"key", "--clearmodifiers", "Escape"}}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
