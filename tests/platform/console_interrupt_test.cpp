#include "platform/console_interrupt.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/new_file.h"
#include "support/standin_process.h"
#include "support/test_util.h"

namespace {

using namespace KOVA::Platform::Console;

// What the main thread of a case does once it has sent its signal: nothing
// until the interrupt thread ends the process. The signals are blocked on
// this thread, so only the process's end comes out of here; a stop that
// never comes leaves the case to the test runner's time limit.
[[noreturn]] void waitToBeEnded()
{
    for (;;)
        ::pause();
}

TEST(ConsoleExitStatus, FailureNeverReadsAsSuccess)
{
    const struct {
        int code;
        int status;
    } cases[] = {
        {0, 0},      {1, 1},      {-1, 255},  {-100, 156}, {-109, 147},
        {4001, 161}, {256, 1},    {512, 1},   {-256, 1},   {100, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(exitStatusFor(c.code), c.status);
    }
}

// Each case runs in a child process: catching SIGINT blocks it for the whole
// process and ends the process.
TEST(ConsoleInterrupt, CtrlCRunsTheActionAndEndsWithStatusOne)
{
    EXPECT_EXIT(
        {
            catchInterrupt([] { std::fputs("stopping\n", stderr); });
            kill(getpid(), SIGINT);
            waitToBeEnded();
        },
        ::testing::ExitedWithCode(kInterruptedStatus), "stopping");
}

// SIGTERM and SIGHUP run the same action and then end the process by the
// signal itself, so a parent sees that it was terminated; Ctrl+C keeps its
// status. Whichever came, a file still being written (its writer never
// unwinds) leaves no temporary file.
TEST(ConsoleInterrupt, EachSignalRunsTheActionAndLeavesNoTemporaryFile)
{
    const std::filesystem::path root = kova_test::makeTempDir("interrupt");
    const struct {
        const char* name;
        int signal;
        bool killed;  // ends by the signal, not with kInterruptedStatus
    } cases[] = {
        {"SIGINT", SIGINT, false},
        {"SIGTERM", SIGTERM, true},
        {"SIGHUP", SIGHUP, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = root / c.name;
        std::filesystem::create_directories(folder);
        auto body = [&] {
            catchInterrupt([] { std::fputs("stopping\n", stderr); });
            int error = 0;
            std::optional<KOVA::Core::NewFile> file =
                KOVA::Core::NewFile::create(folder / "report.txt", 0644, error);
            if (!file || file->write("part", 4) != 0)
                std::_Exit(99);
            kill(getpid(), c.signal);
            waitToBeEnded();
        };
        if (c.killed)
            EXPECT_EXIT(body(), ::testing::KilledBySignal(c.signal), "stopping");
        else
            EXPECT_EXIT(body(), ::testing::ExitedWithCode(kInterruptedStatus), "stopping");
        EXPECT_TRUE(kova_test::filesBelow(folder).empty());
    }
    std::filesystem::remove_all(root);
}

// A signal the program was started with ignored (SIGHUP under nohup, SIGINT
// in a background job of a script) stays ignored: it does not stop the
// program, and SIGTERM still does.
TEST(ConsoleInterrupt, ASignalInheritedIgnoredDoesNotStopTheProgram)
{
    const struct {
        const char* name;
        int signal;
    } cases[] = {{"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                struct sigaction ignore {};
                ignore.sa_handler = SIG_IGN;
                sigemptyset(&ignore.sa_mask);
                sigaction(c.signal, &ignore, nullptr);  // as the program's starter left it
                catchInterrupt([] { std::fputs("stopping\n", stderr); });
                // Were it taken, it would stop the program before SIGTERM:
                // it comes first and has the lower number.
                kill(getpid(), c.signal);
                kill(getpid(), SIGTERM);
                waitToBeEnded();
            },
            ::testing::KilledBySignal(SIGTERM), "stopping");
    }
}

TEST(ConsoleInterrupt, CtrlCAfterMainFinishedIsIgnored)
{
    EXPECT_EXIT(
        {
            catchInterrupt([] { std::fputs("stopping\n", stderr); });
            const int status = finishProcess(-100);
            kill(getpid(), SIGINT);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::_Exit(status);
        },
        ::testing::ExitedWithCode(156), "^$");
}

}  // namespace
