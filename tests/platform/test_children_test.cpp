// Programs a test starts through endingWithTestProgram end when the test
// program is killed outright, with no destructor run.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "support/test_children.h"

namespace {

// The process's state letter from /proc/<pid>/stat; 'X' once it is gone.
char stateOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return 'X';
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 'X';
}

std::string commOf(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Polls `done` until it holds or a generous limit passes; the limit only
// keeps a failing test from hanging.
template <typename Done>
bool eventually(Done done)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(TestChildren, EndWhenTheProgramThatStartedThemIsKilled)
{
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        // The stand-in for a test program: starts a child, then waits to be
        // killed.
        ::close(report[0]);
        auto* child = new KOVA::Platform::ChildProcess;  // never destroyed
        pid_t pid = -1;
        if (child->start(kova_test::endingWithTestProgram({"sleep", "60"})))
            pid = child->pid();
        if (::write(report[1], &pid, sizeof pid) != sizeof pid || pid < 0)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(report[1]);
    pid_t child = -1;
    const bool reported = ::read(report[0], &child, sizeof child) == sizeof child;
    ::close(report[0]);
    if (!reported || child <= 0) {
        ::kill(parent, SIGKILL);
        ::waitpid(parent, nullptr, 0);
        FAIL() << "the parent could not start its child";
    }

    // Once the wrapper has become the program, it has asked for the signal.
    EXPECT_TRUE(eventually([&] { return commOf(child) == "sleep"; }));
    ASSERT_EQ(::kill(parent, SIGKILL), 0);
    ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);

    const bool ended = eventually([&] {
        const char state = stateOf(child);
        return state == 'X' || state == 'Z';
    });
    if (!ended)
        ::kill(child, SIGKILL);
    EXPECT_TRUE(ended) << "the child " << child << " outlived the program that started it";
}

}  // namespace
