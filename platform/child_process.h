// Starting and watching child programs.
//
// This is the one way the library starts another program: posix_spawn with
// an argument vector, never a shell, so paths and arguments reach the child
// byte for byte whatever blanks, quotes or shell characters they hold.
//
// A ChildProcess owns one child from start() until it is reaped. Output the
// caller asked to capture travels through pipes and is handed over line by
// line, on the thread that calls wait(); output not captured goes where the
// caller's own goes. Standard input is /dev/null unless a file is named.
//
// Signals: a child starts with no signal blocked, SIGPIPE and SIGCHLD at
// their default action, and every signal this process handles at its
// default (exec resets handlers). SIGINT, SIGTERM, SIGQUIT and SIGHUP that
// this process ignores stay ignored in the child, so a program run under
// nohup, or as a background job of a script, shields its children too.
// Nothing in this library or its programs sets those four to ignored, so
// ignored there means the process was started with them ignored.
//
// Threads: one ChildProcess is used by one thread at a time. The pipes are
// created close-on-exec, so a child started on another thread at the same
// moment never inherits them.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace KOVA::Platform {

// How a child ended.
struct ChildExit {
    int code = -1;   // exit code of a child that exited; -1 when a signal ended it
    int signal = 0;  // the signal that ended it, or 0

    bool succeeded() const { return signal == 0 && code == 0; }
};

// Receives one line of captured output, with its line end as the child wrote
// it ("\n" or "\r\n"). The last line before the stream closes may have none.
using ChildLineCallback = std::function<void(const std::string&)>;

struct ChildOptions {
    // When set, the stream is captured and passed on line by line; otherwise
    // the child writes to the caller's own stream.
    ChildLineCallback onStdoutLine;
    ChildLineCallback onStderrLine;
    // Folder the child starts in; empty: the caller's current folder.
    std::string workingDirectory;
    // "NAME=value" entries added to (or replacing those of) the caller's
    // environment for the child.
    std::vector<std::string> environment;
    // File the child reads as standard input; empty: /dev/null.
    std::string standardInputPath;
};

// A captured line longer than this is passed on in pieces of this size, so a
// child that never ends its line cannot make the caller's buffer grow
// without bound.
inline constexpr std::size_t kMaxCapturedLine = 64 * 1024;

class ChildProcess {
public:
    ChildProcess() = default;
    // A child still running is killed (SIGKILL) and reaped, so none outlives
    // its owner and none is left as a zombie.
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] with the argument vector `argv` (argv[0] included). A
    // program name without "/" is looked up in PATH. Returns false, with the
    // reason in errorText(), when the vector is empty, a child is already
    // owned, or the program cannot be started (missing, not executable, a
    // working folder or input file that cannot be opened); no child exists
    // then.
    bool start(const std::vector<std::string>& argv, ChildOptions options = {});

    // Hands captured output to the callbacks until the child has ended and
    // returns how it ended; the child is reaped then. `cancelled`, when set,
    // is asked before each pass and at least every `pollInterval`; when it
    // answers true, wait returns nullopt at once and the child keeps
    // running (kill() it, then wait() again to reap it). Output a child
    // leaves in a pipe after it ended is still delivered. Returns the stored
    // exit again when called after the child was reaped, and nullopt when
    // no child was started. An exception thrown by a callback leaves wait()
    // at once; the child is still owned and may be waited for again.
    std::optional<ChildExit> wait(const std::function<bool()>& cancelled = {},
                                  std::chrono::milliseconds pollInterval = std::chrono::milliseconds(10));

    // Sends `signal` to the child. False when no child runs or the signal
    // cannot be sent.
    bool kill(int signal = SIGKILL);

    // Id of the child, or -1 before a successful start.
    pid_t pid() const { return pid_; }
    // True from a successful start until the child is reaped.
    bool running() const { return pid_ > 0 && !exit_; }
    const std::string& errorText() const { return errorText_; }

private:
    struct Stream {
        int fd = -1;
        std::string pending;     // bytes read and not yet compacted
        std::size_t passed = 0;  // bytes of `pending` already handed over
        ChildLineCallback onLine;
    };

    void closeStreams();
    bool readAvailable(Stream& stream);  // false at end of stream
    void flushPending(Stream& stream);
    bool reap(bool block);

    pid_t pid_ = -1;
    Stream out_;
    Stream err_;
    std::optional<ChildExit> exit_;
    std::string errorText_;
};

// Ids of the processes of the calling user (same effective user id) other
// than the caller whose executable is the file at `executablePath`: the same
// file (device and inode), or, for a process whose executable has been
// deleted or replaced since it started, the same path. nullopt when the
// process list cannot be taken (/proc cannot be read).
std::optional<std::vector<pid_t>> findUserProcessesRunning(const std::string& executablePath);

}  // namespace KOVA::Platform
