#include "platform/child_process.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Owns the spawn attribute and file-action objects for one start.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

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
    auto closeAll = [&] {
        closeFd(outPipe[0]);
        closeFd(outPipe[1]);
        closeFd(errPipe[0]);
        closeFd(errPipe[1]);
    };
    if ((options.onStdoutLine && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
        (options.onStderrLine && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
        errorText_ = errnoText("cannot create a pipe", errno);
        closeAll();
        return false;
    }

    SpawnSetup setup;
    const std::string input = options.standardInputPath.empty() ? "/dev/null" : options.standardInputPath;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    if (outPipe[1] >= 0) posix_spawn_file_actions_adddup2(&setup.actions, outPipe[1], STDOUT_FILENO);
    if (errPipe[1] >= 0) posix_spawn_file_actions_adddup2(&setup.actions, errPipe[1], STDERR_FILENO);
    if (!options.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory.c_str());

    // The child starts with no blocked signals (a console program blocks
    // SIGINT, SIGTERM and SIGHUP for its signal thread; that must not reach
    // the child) and the default action for SIGPIPE and SIGCHLD, which
    // libraries may ignore inside this process. SIGINT, SIGTERM, SIGQUIT and
    // SIGHUP keep what exec leaves them: default, or ignored when this
    // process was started with them ignored (child_process.h).
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&setup.attributes, &noSignals);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> env = childEnvironment(options.environment);
    std::vector<char*> argPointers = pointerVector(args);
    std::vector<char*> envPointers = pointerVector(env);

    pid_t pid = -1;
    const int rc = searchPath
        ? ::posix_spawnp(&pid, args.front().c_str(), &setup.actions, &setup.attributes, argPointers.data(),
                         envPointers.data())
        : ::posix_spawn(&pid, args.front().c_str(), &setup.actions, &setup.attributes, argPointers.data(),
                        envPointers.data());
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    if (rc != 0) {
        errorText_ = errnoText("cannot start " + args.front(), rc);
        closeAll();
        return false;
    }

    pid_ = pid;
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
        struct stat exe {};
        if (haveTarget && ::stat(exeLink.c_str(), &exe) == 0 && exe.st_dev == target.st_dev &&
            exe.st_ino == target.st_ino) {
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

}  // namespace KOVA::Platform
