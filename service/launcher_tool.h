// LauncherTool: the base of the tool services.
//
// A tool's job is two steps, process() and then postProcess() when process()
// returned 0, run on a private pool of two workers: one runs the job, the
// other the waiter that stop() queues. A front end drives it as
//   set callbacks -> configuration parse -> init(config) -> run(async)
//   -> stop() when the user stops
// and each init allows one run.
//
// Signals: stop() sets the stop signal; steps test stopFuture_ between any
// two entries with stopAsked (never an untimed wait) and end early when it is
// ready. The job
// sets the done signal when it has ended on every path: a step's exception is
// turned into errorText_ and a failure code, the finish callback is called
// with the code, and then the done signal is set, so no front end is left
// waiting.
//
// Threads: init, run and the destructor belong to the front-end thread; stop
// may also come from another thread (a console's interrupt thread). Every
// callback a step makes, and the finish callback, runs on the job's worker;
// only stop's "Stopping the process...." line runs on the thread that calls
// stop.
//
// Lifetime: a tool is held by value and never deleted through a base
// pointer. Destroying it while a job runs asks the job to stop and waits for
// it to end before any member goes away. A derived tool whose steps use its
// own members calls shutdown() first in its destructor, so the job has ended
// before those members are destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "service/tool_exception.h"

namespace KOVA::Core {
class ThreadPool;
}

namespace KOVA::Service {

struct LauncherToolConfig;

class LauncherTool {
public:
    using OutputCallback = std::function<void(std::string&)>;
    using LogCallback = std::function<void(std::string&)>;
    using InputCallback = std::function<std::string()>;
    using FinishCallback = std::function<void(int)>;

    // The code a job ends with when a step lets an exception out (a
    // LauncherToolException keeps its own non-zero code).
    static constexpr int kEscapedFailureCode = -999;
    // The code run() returns when it is called without a fresh init.
    static constexpr int kNotInitialisedCode = -998;

    // Sets the process's C locale to UTF-8 the first time a tool is built;
    // build the first tool on the main thread before other threads start.
    LauncherTool(std::string name, std::string version);
    ~LauncherTool();

    LauncherTool(const LauncherTool&) = delete;
    LauncherTool& operator=(const LauncherTool&) = delete;

    // Starts a fresh run: a new pool of two workers (dropping the old one
    // waits for an earlier job and its waiter), fresh signals, result 0, and
    // the configuration kept (not owned; it must outlive the run). Returns 0.
    virtual int init(LauncherToolConfig* config);

    // Queues the job. async: returns 0 at once and the code reaches the
    // finish callback. Otherwise blocks until the job has ended and returns
    // its code. Without a fresh init (none yet, or the run already started)
    // nothing is queued: errorText_ says so and kNotInitialisedCode is
    // returned.
    virtual int run(bool async);

    // Logs "Stopping the process...." on the calling thread, sets the stop
    // signal and queues a waiter for the done signal. Harmless when repeated:
    // the signal stays set until the next init. Before the first init no
    // waiter is queued. Returns the result as it stands.
    virtual int stop();

    // The job's two steps; the base versions return 0.
    virtual int process();
    virtual int postProcess();

    void setOutputCallback(OutputCallback callback);
    void setLogCallback(LogCallback callback);
    void setInputCallback(InputCallback callback);
    void setFinishCallback(FinishCallback callback);

    // Passes text to the log callback; dropped when none is set.
    void printLog(std::string text);
    // The input callback's answer, or "" when none is set.
    std::string requestInput();

    // "[ERROR] " followed by the error text.
    std::string getErrorMessage() const;
    // name, " ", version, " Compiled on ", build date as in "Feb 25 2026".
    std::string getVersionText() const;
    std::string getName() const;

protected:
    // Asks a running job to stop (without logging) and waits until the pool's
    // workers have ended. Safe to call more than once; afterwards the tool
    // runs nothing until the next init.
    void shutdown();

    std::shared_ptr<Core::ThreadPool> pool_;
    std::promise<int> stopSignal_;
    std::promise<int> doneSignal_;
    // Ready exactly when stop() was called since init; test with stopAsked.
    std::future<int> stopFuture_;
    OutputCallback outputCallback_;
    LogCallback logCallback_;
    InputCallback inputCallback_;
    FinishCallback finishCallback_;
    // Written by the job's worker; read by the front end after the job.
    std::string errorText_;
    // Read by stop() on another thread while the job may write it.
    std::atomic<int> result_{0};
    std::string name_;
    std::string version_;
    LauncherToolConfig* config_ = nullptr;

private:
    void runJob();
    void setStopSignal();
    void setDoneSignal();

    // Guards the pool pointer, the signals and the run flags against a stop
    // from another thread; never held while a job or a join runs.
    std::mutex lifecycleMutex_;
    std::shared_future<int> doneFuture_;
    bool stopSet_ = false;
    std::atomic<bool> doneSet_{false};
    bool jobQueued_ = false;
};

// The stop test of a step: true when `stopFuture` is ready, that is when
// stop() was called since init. It never waits: a stop asked before the test
// is seen by it, so a step that tests between any two entries ends before the
// next one, and a test when no stop was asked costs one atomic load, however
// many entries a walk has. False for a future without a state.
bool stopAsked(const std::future<int>& stopFuture);

// Current local time to the second as "%y-%m-%dT%H:%M:%S".
std::string getLocalTimeText();

// UTF-8 form of a wide string; "" for an empty input or one that holds no
// valid code points.
std::string toUtf8(const std::wstring& text);

// The largest file size the upload service accepts.
inline constexpr unsigned long long kMaxFileSize = 4294967295ULL;

// Walks folder (UTF-8) recursively and logs " Validating file size : <name>"
// for each regular file whose extension is not ".DS_Store", ".sh" or
// ".gitignore". Returns -1 on a stop (stopFuture ready; no message) or at the
// first file larger than kMaxFileSize (with a message), else 0. Returns 0 at
// once on a platform other than "W". output is accepted and not used.
// Throws std::filesystem::filesystem_error when the folder cannot be walked.
int validateFileSize(std::string folder, std::function<void(std::string)> output,
                     std::function<void(std::string)> log, std::future<int>* stopFuture);

}  // namespace KOVA::Service
