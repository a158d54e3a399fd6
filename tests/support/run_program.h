// Runs one of the project's programs for an end-to-end test: argument vector,
// environment overrides, standard input, captured standard output and error.
//
// The program is started with posix_spawn (never a shell). Output is drained
// continuously, so a chatty program never blocks on a full pipe.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/test_util.h"

namespace kova_test {

struct ProgramResult {
    int exitCode = -1;   // exit status, or -1 when ended by a signal
    int signal = 0;      // signal that ended it, or 0
    bool timedOut = false;
    std::string out;     // everything written to standard output
    std::string err;     // everything written to standard error
};

struct ProgramSpec {
    std::string program;                        // path of the executable
    std::vector<std::string> args;              // argv[1..]
    std::map<std::string, std::string> env;     // added to / replacing the test's environment
    std::vector<std::string> unsetEnv;          // removed from the environment
    std::string workDir;                        // empty: the test's current folder
    std::chrono::milliseconds timeout{120000};  // killed (SIGKILL) after this
    // Standard output is a pipe nobody reads (a stalled reader): once it is
    // full the program blocks in write(). Its read end is outputPipe().
    bool outputUnread = false;
};

// A started program. Standard input stays open until closeInput() (or the
// end), so interactive prompts can be answered one by one.
class RunningProgram {
public:
    explicit RunningProgram(const ProgramSpec& spec);  // throws std::runtime_error
    ~RunningProgram();                                 // kills and reaps when still running
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    void write(const std::string& text);   // to standard input
    void closeInput();
    // Waits until standard output holds `text` (true) or the wait ends (false).
    bool waitForOutput(const std::string& text, std::chrono::milliseconds wait);
    void sendSignal(int sig);
    // Waits for the end (up to the spec's timeout) and returns what it did.
    ProgramResult finish();
    pid_t pid() const { return pid_; }
    std::string outputSoFar() const { return result_.out; }
    // The program closed its standard output (it has ended, as a rule).
    bool outputClosed() const { return outFd_ < 0; }
    // The read end of the standard output pipe, owned by this object.
    int outputPipe() const { return outFd_; }

private:
    void pump(int timeoutMs);  // reads whatever is ready on the pipes

    pid_t pid_ = -1;
    int inFd_ = -1, outFd_ = -1, errFd_ = -1;
    bool outputUnread_ = false;
    bool exited_ = false;
    std::chrono::steady_clock::time_point deadline_;
    ProgramResult result_;
};

// Runs the program to its end with `input` on standard input (closed after).
ProgramResult runProgram(const ProgramSpec& spec, const std::string& input = "");

// A run of `program` whose home, local data folder (where the daily log
// goes) and working folder are private: "home" and "data" below `dir`
// (created here), and `dir` itself.
ProgramSpec privateRun(const std::string& program, const std::string& dir,
                       std::vector<std::string> args);

// Copies an executable into `dir` (so its work folders beside it are private
// to the test) and returns the copy's path.
std::string copyProgram(const std::string& program, const std::string& dir);

}  // namespace kova_test
