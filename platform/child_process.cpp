#include "platform/child_process.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/whole_file.h"

extern char** environ;

namespace KOVA::Platform {
namespace {

// Upper bound of what one readAvailable call takes from a pipe, so a child
// that writes without pause cannot keep wait() from asking `cancelled`.
constexpr std::size_t kMaxReadPerPass = 1024 * 1024;
constexpr std::size_t kReadBlock = 64 * 1024;

std::string errnoText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// The caller's environment with `overrides` ("NAME=value") set or replaced.
std::vector<std::string> childEnvironment(const std::vector<std::string>& overrides) {
    std::vector<std::string> result;
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        const std::string name = nameOf(entry);
        const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                          [&](const std::string& o) { return nameOf(o) == name; });
        if (!replaced) result.push_back(std::move(entry));
    }
    result.insert(result.end(), overrides.begin(), overrides.end());
    return result;
}

std::vector<char*> pointerVector(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The folders execvp searches when PATH is unset.
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

// The step of a start that failed in the child, with its errno: what the
// child writes to the report pipe before it ends.
enum class StartStep : int { MoveDescriptor, Input, Output, Folder, EndWithParent, Exec };

struct StartFailure {
    StartStep step;
    int error;
};

// Everything the child uses between fork and exec, made before the fork:
// the child reads it and allocates nothing.
struct ChildLaunch {
    const char* input = nullptr;
    const char* folder = nullptr;  // nullptr: stay in the caller's folder
    int outWrite = -1;             // pipe ends for standard output and error, or -1
    int errWrite = -1;
    int report = -1;  // close-on-exec pipe to the parent
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* const* candidates = nullptr;
    std::size_t candidateCount = 0;
    bool endWithParent = false;
    pid_t parent = -1;
};

[[noreturn]] void failStart(const ChildLaunch& launch, StartStep step, int error) noexcept {
    const StartFailure failure{step, error};
    // One write of a few bytes to a pipe is never split.
    [[maybe_unused]] const ssize_t written = ::write(launch.report, &failure, sizeof failure);
    ::_exit(127);
}

// The child's side of start(): only async-signal-safe calls from here to
// exec (this process may have other threads, whose locks the fork copied in
// whatever state they were).
[[noreturn]] void becomeProgram(ChildLaunch launch) noexcept {
    // Descriptors this side still needs are moved above the standard three,
    // so no dup2 onto 0, 1 or 2 below can close one of them.
    for (int* fd : {&launch.report, &launch.outWrite, &launch.errWrite}) {
        if (*fd < 0 || *fd > STDERR_FILENO) continue;
        const int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) failStart(launch, StartStep::MoveDescriptor, errno);
        *fd = moved;
    }

    // Every signal was blocked in the parent around the fork, so nothing has
    // run a handler of the parent's here yet: handled signals go to their
    // default before any is let through; ignored ones stay ignored, except
    // SIGPIPE and SIGCHLD (child_process.h).
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
        if (s == SIGKILL || s == SIGSTOP) continue;
        struct sigaction current {};
        if (::sigaction(s, nullptr, &current) != 0) continue;
        const bool handled =
            (current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        if (handled || s == SIGPIPE || s == SIGCHLD) ::sigaction(s, &defaultAction, nullptr);
    }

    if (launch.endWithParent) {
        struct sigaction term {};
        ::sigaction(SIGTERM, nullptr, &term);
        const int signal = term.sa_handler == SIG_IGN ? SIGKILL : SIGTERM;
        if (::prctl(PR_SET_PDEATHSIG, signal) != 0) failStart(launch, StartStep::EndWithParent, errno);
        // The parent may have ended before the request: then nobody sends
        // the signal, and nobody waits for this child.
        if (::getppid() != launch.parent) ::_exit(128 + signal);
    }

    const int input = ::open(launch.input, O_RDONLY);
    if (input < 0) failStart(launch, StartStep::Input, errno);
    if (input != STDIN_FILENO) {
        if (::dup2(input, STDIN_FILENO) < 0) failStart(launch, StartStep::Input, errno);
        ::close(input);
    }
    // dup2 leaves the copies on 1 and 2 without close-on-exec.
    if ((launch.outWrite >= 0 && ::dup2(launch.outWrite, STDOUT_FILENO) < 0) ||
        (launch.errWrite >= 0 && ::dup2(launch.errWrite, STDERR_FILENO) < 0))
        failStart(launch, StartStep::Output, errno);
    if (launch.folder && ::chdir(launch.folder) != 0) failStart(launch, StartStep::Folder, errno);

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // execvp's search: a folder where the program is missing, or that is
    // no folder, passes to the next; one that denies access too, but that
    // is the reason given when no folder has it; any other failure ends the
    // search with its own reason.
    int error = ENOENT;
    bool denied = false;
    bool searching = true;
    for (std::size_t i = 0; searching && i < launch.candidateCount; ++i) {
        ::execve(launch.candidates[i], launch.argv, launch.envp);
        error = errno;
        denied = denied || error == EACCES;
        searching = error == EACCES || error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV ||
                    error == ETIMEDOUT;
    }
    failStart(launch, StartStep::Exec, searching && denied ? EACCES : error);
}

// What errorText() says about a start that failed in the child.
std::string failureText(const std::string& program, const ChildOptions& options, const std::string& input,
                        const StartFailure& failure) {
    switch (failure.step) {
        case StartStep::Input:
            return errnoText("cannot start " + program + ": cannot open " + input, failure.error);
        case StartStep::Folder:
            return errnoText("cannot start " + program + ": cannot enter " + options.workingDirectory,
                             failure.error);
        case StartStep::EndWithParent:
            return errnoText("cannot start " + program + ": cannot tie it to this process", failure.error);
        case StartStep::MoveDescriptor:
        case StartStep::Output:
            return errnoText("cannot start " + program + ": cannot connect its output", failure.error);
        case StartStep::Exec:
            break;
    }
    return errnoText("cannot start " + program, failure.error);
}

}  // namespace

ChildProcess::~ChildProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    closeStreams();
}

bool ChildProcess::start(const std::vector<std::string>& argv, ChildOptions options) {
    errorText_.clear();
    if (argv.empty() || argv.front().empty()) {
        errorText_ = "no program to start";
        return false;
    }
    if (pid_ > 0) {
        errorText_ = "a child was already started";
        return false;
    }

    std::vector<std::string> args = argv;
    const bool searchPath = args.front().find('/') == std::string::npos;
    // The child changes folder before exec, so a relative program path is
    // pinned to the caller's folder first.
    if (!searchPath && !options.workingDirectory.empty()) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(args.front(), ec);
        if (!ec) args.front() = absolute.string();
    }

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int reportPipe[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &reportPipe[0], &reportPipe[1]})
            closeFd(*fd);
    };
    if ((options.onStdoutLine && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
        (options.onStderrLine && ::pipe2(errPipe, O_CLOEXEC) != 0) || ::pipe2(reportPipe, O_CLOEXEC) != 0) {
        errorText_ = errnoText("cannot create a pipe", errno);
        closeAll();
        return false;
    }

    const std::string input = options.standardInputPath.empty() ? "/dev/null" : options.standardInputPath;
    std::vector<std::string> env = childEnvironment(options.environment);
    std::vector<char*> argPointers = pointerVector(args);
    std::vector<char*> envPointers = pointerVector(env);
    const std::vector<std::string> candidates = programCandidates(args.front());
    std::vector<const char*> candidatePointers;
    for (const auto& c : candidates) candidatePointers.push_back(c.c_str());

    ChildLaunch launch;
    launch.input = input.c_str();
    launch.folder = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
    launch.outWrite = outPipe[1];
    launch.errWrite = errPipe[1];
    launch.report = reportPipe[1];
    launch.argv = argPointers.data();
    launch.envp = envPointers.data();
    launch.candidates = candidatePointers.data();
    launch.candidateCount = candidatePointers.size();
    launch.endWithParent = options.endWithParent;
    launch.parent = ::getpid();

    // No signal reaches the child before it has reset the handlers it got
    // from this process (becomeProgram); this thread's mask is restored
    // right after.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    // _Fork runs no fork handlers: the child calls nothing they prepare for.
    const pid_t pid = ::_Fork();
    if (pid == 0) becomeProgram(launch);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    closeFd(reportPipe[1]);
    if (pid < 0) {
        errorText_ = errnoText("cannot start " + args.front(), forkError);
        closeAll();
        return false;
    }

    // The report pipe ends with the exec (close-on-exec) or carries the step
    // that failed.
    StartFailure failure{};
    std::size_t got = 0;
    while (got < sizeof failure) {
        const ssize_t n = ::read(reportPipe[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == sizeof failure) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        errorText_ = failureText(args.front(), options, input, failure);
        closeAll();
        return false;
    }
    closeFd(reportPipe[0]);

    pid_ = pid;
    readInBatches_ = options.readInBatches;
    exit_.reset();
    out_ = Stream{outPipe[0], {}, 0, std::move(options.onStdoutLine)};
    err_ = Stream{errPipe[0], {}, 0, std::move(options.onStderrLine)};
    for (int fd : {out_.fd, err_.fd})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
}

std::optional<ChildExit> ChildProcess::wait(const std::function<bool()>& cancelled,
                                            std::chrono::milliseconds pollInterval) {
    if (pid_ <= 0) return std::nullopt;
    if (exit_) return exit_;
    const int timeoutMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, pollInterval.count()));

    for (;;) {
        if (cancelled && cancelled()) return std::nullopt;

        pollfd fds[2];
        Stream* streams[2];
        nfds_t count = 0;
        for (Stream* s : {&out_, &err_}) {
            if (s->fd < 0) continue;
            fds[count] = pollfd{s->fd, POLLIN, 0};
            streams[count] = s;
            ++count;
        }

        if (count == 0) {
            if (!cancelled) {
                reap(true);
                return exit_;
            }
            if (reap(false)) return exit_;
            ::poll(nullptr, 0, timeoutMs);
            continue;
        }

        const int ready = ::poll(fds, count, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            // Polling itself failed: stop capturing rather than spin.
            closeStreams();
            continue;
        }
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (!readAvailable(*streams[i])) {
                flushPending(*streams[i]);
                closeFd(streams[i]->fd);
            }
        }

        const bool readSome = ready > 0;
        if (reap(false)) {
            // The child is gone; what it wrote is already in the pipes.
            for (Stream* s : {&out_, &err_}) {
                while (s->fd >= 0 && readAvailable(*s)) {
                    pollfd p{s->fd, POLLIN, 0};
                    if (::poll(&p, 1, 0) <= 0) break;
                }
                flushPending(*s);
            }
            closeStreams();
            return exit_;
        }
        // What the child writes meanwhile waits in the pipe, read in one go.
        if (readInBatches_ && readSome) ::poll(nullptr, 0, timeoutMs);
    }
}

bool ChildProcess::kill(int signal) {
    if (!running()) return false;
    return ::kill(pid_, signal) == 0;
}

void ChildProcess::closeStreams() {
    closeFd(out_.fd);
    closeFd(err_.fd);
}

bool ChildProcess::readAvailable(Stream& stream) {
    char block[kReadBlock];
    std::size_t taken = 0;
    bool open = true;
    while (taken < kMaxReadPerPass) {
        const ssize_t n = ::read(stream.fd, block, sizeof block);
        if (n > 0) {
            stream.pending.append(block, static_cast<std::size_t>(n));
            taken += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        open = false;  // end of stream, or an error that ends it
        break;
    }

    // `passed` moves before each hand-over, so a callback that throws never
    // gets the same line twice.
    for (;;) {
        const std::size_t start = stream.passed;
        const std::size_t newline = stream.pending.find('\n', start);
        std::size_t length;
        if (newline != std::string::npos)
            length = std::min(newline + 1 - start, kMaxCapturedLine);
        else if (stream.pending.size() - start >= kMaxCapturedLine)
            length = kMaxCapturedLine;
        else
            break;
        stream.passed += length;
        if (stream.onLine) stream.onLine(stream.pending.substr(start, length));
    }
    stream.pending.erase(0, stream.passed);
    stream.passed = 0;
    return open;
}

void ChildProcess::flushPending(Stream& stream) {
    std::string rest = stream.pending.substr(stream.passed);
    stream.pending.clear();
    stream.passed = 0;
    if (!rest.empty() && stream.onLine) stream.onLine(rest);
}

bool ChildProcess::reap(bool block) {
    if (exit_) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    ChildExit result;
    if (r == pid_) {
        if (WIFEXITED(status)) {
            result.code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.signal = WTERMSIG(status);
        }
    }
    // r < 0 (ECHILD): someone else reaped it; the exit is unknown and counts
    // as a failure.
    exit_ = result;
    return true;
}

std::vector<std::string> programCandidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    const std::string folders = path ? path : kDefaultSearchPath;
    auto joined = [](const std::string& folder, const std::string& name) {
        return folder.ends_with('/') ? folder + name : folder + "/" + name;
    };
    std::optional<std::string> current;  // taken when an entry first needs it
    std::vector<std::string> candidates;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = std::min(folders.find(':', begin), folders.size());
        std::string folder = folders.substr(begin, end - begin);
        if (!folder.starts_with('/')) {
            if (!current) {
                std::error_code ec;
                current = std::filesystem::current_path(ec).string();
                if (ec) current->clear();
            }
            if (current->empty())
                folder.clear();
            else
                folder = folder.empty() ? *current : joined(*current, folder);
        }
        if (!folder.empty()) candidates.push_back(joined(folder, program));
        if (end == folders.size()) break;
        begin = end + 1;
    }
    return candidates;
}

std::optional<std::vector<pid_t>> findUserProcessesRunning(const std::string& executablePath) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;

    struct stat target {};
    const bool haveTarget = ::stat(executablePath.c_str(), &target) == 0;
    std::error_code ec;
    const std::string targetPath = std::filesystem::weakly_canonical(executablePath, ec).string();
    const std::string deletedSuffix = " (deleted)";
    const uid_t user = ::geteuid();
    const pid_t self = ::getpid();

    std::vector<pid_t> found;
    while (dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self) continue;

        const std::string dir = "/proc/" + name;
        struct stat owner {};
        if (::stat(dir.c_str(), &owner) != 0 || owner.st_uid != user) continue;

        const std::string exeLink = dir + "/exe";
        // The device and inode number as the kernel holds them: nothing is
        // asked of the executable's file system, which may be a share that
        // stopped answering.
        struct statx exe {};
        if (haveTarget && ::statx(AT_FDCWD, exeLink.c_str(), AT_STATX_DONT_SYNC, STATX_INO, &exe) == 0 &&
            ::makedev(exe.stx_dev_major, exe.stx_dev_minor) == target.st_dev && exe.stx_ino == target.st_ino) {
            found.push_back(pid);
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::readlink(exeLink.c_str(), buffer, sizeof buffer);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) continue;
        std::string linkText(buffer, static_cast<std::size_t>(n));
        if (linkText.size() > deletedSuffix.size() &&
            linkText.compare(linkText.size() - deletedSuffix.size(), deletedSuffix.size(), deletedSuffix) == 0)
            linkText.resize(linkText.size() - deletedSuffix.size());
        if (!targetPath.empty() && linkText == targetPath) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

std::optional<FdinfoKey> fdinfoKeyFromText(std::string_view text) {
    // "name:" at the start of a line, blanks, then decimal digits.
    auto number = [text](std::string_view name) -> std::optional<unsigned long long> {
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            std::string_view line = text.substr(at, end - at);
            at = end + 1;
            if (!line.starts_with(name)) continue;
            line.remove_prefix(name.size());
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            unsigned long long value = 0;
            const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), value);
            if (error != std::errc() || rest != line.data() + line.size()) return std::nullopt;
            return value;
        }
        return std::nullopt;
    };
    const auto mountId = number("mnt_id:");
    if (!mountId || *mountId > static_cast<unsigned long long>(std::numeric_limits<int>::max())) return std::nullopt;
    return FdinfoKey{static_cast<int>(*mountId), number("ino:")};
}

std::map<int, dev_t> mountDevicesFromText(std::string_view text) {
    std::map<int, dev_t> devices;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // "<mount id> <parent id> <major>:<minor> ..."
        const char* p = line.data();
        const char* const stop = line.data() + line.size();
        int mountId = 0, parentId = 0;
        unsigned major = 0, minor = 0;
        auto field = [&](auto& value, char after) {
            const auto [rest, error] = std::from_chars(p, stop, value);
            if (error != std::errc() || rest == stop || *rest != after) return false;
            p = rest + 1;
            return true;
        };
        if (field(mountId, ' ') && field(parentId, ' ') && field(major, ':') && field(minor, ' '))
            devices[mountId] = makedev(major, minor);
    }
    return devices;
}

std::optional<OpenFileKey> openFileKey(int fd) {
    const auto text = readFileToEnd("/proc/self/fdinfo/" + std::to_string(fd));
    const auto key = text ? fdinfoKeyFromText(*text) : std::nullopt;
    if (!key || !key->inode) return std::nullopt;
    return OpenFileKey{key->mountId, *key->inode};
}

std::optional<std::vector<OpenFileKey>> findFilesHeldOpen(const std::vector<OpenFileKey>& files) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    std::vector<OpenFileKey> held;
    // Mounts this process's table does not list have no device here.
    const auto mountTable = readFileToEnd("/proc/self/mountinfo");
    const std::map<int, dev_t> devices = mountTable ? mountDevicesFromText(*mountTable) : std::map<int, dev_t>{};
    auto deviceOf = [&devices](int mountId) -> std::optional<dev_t> {
        const auto found = devices.find(mountId);
        if (found == devices.end()) return std::nullopt;
        return found->second;
    };
    std::vector<std::optional<dev_t>> fileDevices;
    for (const OpenFileKey& file : files) fileDevices.push_back(deviceOf(file.mountId));

    auto isDigits = [](const char* name) {
        if (*name == '\0') return false;
        for (; *name; ++name)
            if (*name < '0' || *name > '9') return false;
        return true;
    };
    while (const dirent* process = ::readdir(proc)) {
        if (held.size() == files.size()) break;
        if (!isDigits(process->d_name)) continue;
        const std::string fdinfoFolder = std::string("/proc/") + process->d_name + "/fdinfo/";
        // A process of another user (unless this one is root), or one that
        // ended meanwhile, cannot be listed and is passed by.
        DIR* descriptors = ::opendir(fdinfoFolder.c_str());
        if (!descriptors) continue;
        while (const dirent* entry = ::readdir(descriptors)) {
            if (!isDigits(entry->d_name)) continue;
            // A descriptor closed meanwhile has no text any more; one whose
            // text does not read may be any file.
            const auto text = readFileToEnd(fdinfoFolder + entry->d_name);
            if (!text) continue;
            const std::optional<FdinfoKey> key = fdinfoKeyFromText(*text);
            const std::optional<dev_t> device = key ? deviceOf(key->mountId) : std::nullopt;
            for (std::size_t i = 0; i < files.size(); ++i) {
                const bool sameInode = !key || !key->inode || *key->inode == files[i].inode;
                const bool sameDevice = !device || !fileDevices[i] || *device == *fileDevices[i];
                if (sameInode && sameDevice && std::find(held.begin(), held.end(), files[i]) == held.end())
                    held.push_back(files[i]);
            }
        }
        ::closedir(descriptors);
    }
    ::closedir(proc);
    return held;
}

}  // namespace KOVA::Platform
