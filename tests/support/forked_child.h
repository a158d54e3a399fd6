// A test body run in a forked child: how it ended, and a child with a mount
// namespace of its own.
//
// runForked runs a function in a forked child, which exits with the
// function's result and never returns into the test framework.
//
// runWithOwnMounts runs a test body in a forked child that has a mount
// namespace of its own, with every mount private to it: bind mounts the
// body makes (and the programs it starts, which share the namespace) never
// reach the machine or another test running at the same time, and vanish
// with the child even when it dies. The body uses gtest's assertions as
// usual: the child prints its failures, and the caller learns whether there
// were any. Needs CAP_SYS_ADMIN (root here).
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>

namespace kova_test {

// How a forked child ended: its exit code, or the signal (code -1).
struct ForkedExit {
    int code = -1;
    int signal = 0;
};

// Runs `body` in a forked child, which exits with body's result (never
// returning into the test framework), and waits for it.
inline ForkedExit runForked(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    ForkedExit result;
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return result;
    if (WIFEXITED(status))
        result.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

enum class OwnMountsRun { Passed, Failed, Unavailable };

// Runs `body` in a forked child with a mount namespace of its own (see the
// header comment). `prepare`, when given, runs first in the new namespace;
// its false, like a namespace that cannot be made, gives Unavailable and
// the body does not run.
inline OwnMountsRun runWithOwnMounts(const std::function<void()>& body, const std::function<bool()>& prepare = {})
{
    constexpr int kNoNamespace = 77;
    const ForkedExit exit = runForked([&body, &prepare] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return kNoNamespace;
        if (prepare && !prepare())
            return kNoNamespace;
        try {
            body();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "exception: " << error.what();  // never out into the child's copy of the test run
        } catch (...) {
            ADD_FAILURE() << "exception";
        }
        std::fflush(nullptr);  // the child ends with _exit: its failure report must be out first
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (exit.code == kNoNamespace)
        return OwnMountsRun::Unavailable;
    return exit.code == 0 ? OwnMountsRun::Passed : OwnMountsRun::Failed;
}

}  // namespace kova_test
