// Starting and watching child programs.
//
// This is the one way the library starts another program: fork and execve
// with an argument vector, never a shell, so paths and arguments reach the
// child byte for byte whatever blanks, quotes or shell characters they hold.
// Everything the child needs (argument and environment vectors, the PATH
// candidates) is made before the fork; between fork and exec the child makes
// async-signal-safe calls only, and reports a step that failed (input file,
// working folder, exec) through a close-on-exec pipe, so that start() still
// fails, with the reason, for a program that cannot be started.
//
// A ChildProcess owns one child from start() until it is reaped. Output the
// caller asked to capture travels through pipes and is handed over line by
// line, on the thread that calls wait(); output not captured goes where the
// caller's own goes. Standard input is /dev/null unless a file is named.
//
// Signals: a child starts with no signal blocked, SIGPIPE and SIGCHLD at
// their default action, and every signal this process handles at its
// default (reset in the child before any signal can reach it: this process
// blocks every signal around the fork). SIGINT, SIGTERM, SIGQUIT and SIGHUP
// that this process ignores stay ignored in the child, so a program run
// under nohup, or as a background job of a script, shields its children
// too. Nothing in this library or its programs sets those four to ignored,
// so ignored there means the process was started with them ignored.
//
// Threads: one ChildProcess is used by one thread at a time. The pipes are
// created close-on-exec, so a child started on another thread at the same
// moment never inherits them.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/new_file.h"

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
    // When set, the child is ended when the thread that started it ends,
    // this process killed (SIGKILL, a crash) included: before exec it asks
    // the kernel (PR_SET_PDEATHSIG) for SIGTERM at that moment, or SIGKILL
    // when SIGTERM is ignored in it (a shielded start, see Signals above),
    // and ends at once when this process is already gone by the time it has
    // asked. The kernel ties the request to the starting thread, not to the
    // process: start such a child on a thread that lives as long as the
    // child is needed (the one that waits for it), never on one that ends
    // before.
    bool endWithParent = false;
    // When set, wait() reads captured output in batches: after a pass that
    // read something while the child still runs, it lets one poll interval
    // go by before it looks again. A child that writes and flushes a line
    // per item (zip) then never wakes the reader per line, and each line
    // reaches its callback at most one interval late; `cancelled` is still
    // asked every interval.
    bool readInBatches = false;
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
    // program name without "/" is looked up in this process's PATH as
    // execvp looks it up ("/bin:/usr/bin" when PATH is unset; a folder that
    // denies access is passed by, and reported when no other folder has the
    // program), except that an empty or relative entry lies in this
    // process's current folder, never in the child's working folder
    // (programCandidates). Returns false, with the reason in errorText(), when the
    // vector is empty, a child is already owned, or the program cannot be
    // started (missing, not executable, a working folder or input file that
    // cannot be opened); no child exists then.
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
    bool readInBatches_ = false;
    Stream out_;
    Stream err_;
    std::optional<ChildExit> exit_;
    std::string errorText_;
};

// The paths start() tries for `program`, in order: the program itself when
// it names a folder (holds "/"), else each folder of this process's PATH
// ("/bin:/usr/bin" when PATH is unset) joined with it, as execvp tries them.
// An empty folder stands for this process's current folder, and a relative
// one lies below it: both are made absolute here, before any child exists,
// so the folder a child is asked to start in never decides which program
// runs (a folder being packed could hold a program of the same name). When
// the current folder cannot be named (it was removed), those entries are
// left out: nothing could be found there.
std::vector<std::string> programCandidates(const std::string& program);

// Ids of the processes of the calling user (same effective user id) other
// than the caller whose executable is the file at `executablePath`: the same
// file (device and inode), or, for a process whose executable has been
// deleted or replaced since it started, the same path. Only /proc and
// `executablePath` are looked at: the file systems the other processes run
// from are never asked (a share whose server went away would stall the
// look). nullopt when the process list cannot be taken (/proc cannot be
// read).
std::optional<std::vector<pid_t>> findUserProcessesRunning(const std::string& executablePath);

// A file as the kernel's table of open files shows it in
// /proc/<pid>/fdinfo/<n>: the mount it was opened through ("mnt_id:", an id
// of /proc/<pid>/mountinfo) and its inode number ("ino:").
struct OpenFileKey {
    int mountId = 0;
    unsigned long long inode = 0;
    auto operator<=>(const OpenFileKey&) const = default;
};

// The key of the file open at `fd` in this process (an O_PATH descriptor
// will do). nullopt when the kernel does not show it: its fdinfo has no
// "ino:" line (kernels before 5.14), or cannot be read.
std::optional<OpenFileKey> openFileKey(int fd);

// Those of `files` (keys of openFileKey) that some process holds open: a
// descriptor, in /proc/<pid>/fdinfo, of any process whose descriptors this
// process may read (its own user's; every process for root), the caller
// included. nullopt when /proc cannot be read. A process that opens or
// closes one of them while the list is taken may or may not count.
//
// The look reads /proc only (the holders' fdinfo and this process's
// mountinfo) and never calls into a file's own file system, so a holder's
// file on a share that stopped answering cannot stall it. A descriptor
// holds a file when its inode number is the file's and the device of its
// mount ("major:minor" in mountinfo) is that of the file's mount, whichever
// mounts of that file system the two were opened through. Keys are taken
// and looked for in one mount namespace: a new one numbers its mounts anew.
// What cannot be told counts as held, because removing a file that another
// upload's archiver is writing is the worse mistake: a descriptor whose
// mount this process's mount table does not list (a holder in another
// mount namespace) holds every file of its inode number; one whose fdinfo
// shows no inode number, every file of its mount's device; one whose
// fdinfo shows no mount, every file. A file whose own mount is not in the
// table is held by every descriptor of its inode number. Files of one device that share an inode
// number (btrfs subvolumes) count as held together.
std::optional<std::vector<OpenFileKey>> findFilesHeldOpen(const std::vector<OpenFileKey>& files);

// What a /proc/<pid>/fdinfo/<n> text says: its "mnt_id:" line, and its
// "ino:" line when it has one (kernels before 5.14 have none). nullopt
// without a mount id.
struct FdinfoKey {
    int mountId = 0;
    std::optional<unsigned long long> inode;
};
std::optional<FdinfoKey> fdinfoKeyFromText(std::string_view text);

// The mount ids of a /proc/<pid>/mountinfo text with the device of each
// (its third field, "major:minor"); lines that do not read so are left out.
std::map<int, dev_t> mountDevicesFromText(std::string_view text);

}  // namespace KOVA::Platform
