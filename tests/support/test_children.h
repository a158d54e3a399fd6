// Programs a test starts end with the test program.
//
// A test program that crashes or is killed (SIGKILL) runs no destructor, so
// an Xvfb or stand-in it started would keep running, holding a display or a
// port. endingWithTestProgram runs the argument vector through util-linux's
// setpriv (part of every Debian system), which asks the kernel for SIGTERM
// when its parent ends (PR_SET_PDEATHSIG) and then executes the program in
// its own place: same process id, so ChildProcess's kill and wait reach the
// program itself. (The library's archiver runs ask the same of their
// children through ChildOptions::endWithParent; this wrapper serves any
// argument vector a test or benchmark starts, whatever it starts it with.)
//
// Contract and limits:
// - The signal follows the thread that started the child, not only the
//   process: start test children from a thread that lives as long as they
//   are needed (the test's main thread).
// - A test program that dies in the instant between the start and setpriv's
//   call leaves the child running, as before.
// - A program that cannot be started is reported by setpriv on standard
//   error and as exit code 127 (missing) or 126 (not executable) once the
//   child is waited for, instead of by ChildProcess::start.
#pragma once

#include <string>
#include <vector>

namespace kova_test {

// Header-only, as the benchmarks build single support files into themselves.
inline std::vector<std::string> endingWithTestProgram(const std::vector<std::string>& argv)
{
    std::vector<std::string> wrapped = {"setpriv", "--pdeathsig", "TERM", "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

}  // namespace kova_test
