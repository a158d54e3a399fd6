#include "platform/console_interrupt.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using namespace KOVA::Platform::Console;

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
            std::this_thread::sleep_for(std::chrono::seconds(10));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(kInterruptedStatus), "stopping");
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
