/*
 * Starts a program with posix_spawn, feeds its standard input and collects its standard output and
 * error through three pipes, then reports how it ended. The constructor spawns the child and keeps
 * the parent's pipe ends. write and closeInput feed input, and pump reads whatever output is ready
 * into result_. waitForOutput and finish loop over pump until a text appears, the pipes reach end
 * of file or the deadline passes; finish then reaps the child, and the destructor kills and reaps
 * one that finish never reaped.
 */
#include "run_program.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kova_test {

namespace {

// unsetEnv is applied before env, so a name in both ends up set: with HOME=/a inherited, HOME in
// unsetEnv and env HOME=/b, the child sees HOME=/b. Inherited entries without '=' are dropped, and
// the map sorts the names and keeps each only once.
std::vector<std::string> buildEnvironment(const ProgramSpec& spec)
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos)
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& name : spec.unsetEnv)
        vars.erase(name);
    for (const auto& [name, value] : spec.env)
        vars[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : vars)
        out.push_back(name + "=" + value);
    return out;
}

// The pointers point into the strings of texts, so texts must outlive them and keep its size; the
// trailing null ends the array as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> ptrs;
    for (auto& t : texts)
        ptrs.push_back(t.data());
    ptrs.push_back(nullptr);
    return ptrs;
}

}  // namespace

RunningProgram::RunningProgram(const ProgramSpec& spec)
{
    // With O_CLOEXEC these ends close at exec, so the child keeps only the copies dup2 puts on 0,
    // 1 and 2; otherwise it would hold its own input's write end and never see end of file.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!spec.workDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, spec.workDir.c_str());

    // The child starts with default signal dispositions and an empty mask,
    // whatever the test runner has blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv{spec.program};
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> envp = buildEnvironment(spec);
    auto argvPtrs = pointers(argv);
    auto envPtrs = pointers(envp);

    // posix_spawn does no PATH search, so spec.program must be a path to the executable.
    const int rc = posix_spawn(&pid_, spec.program.c_str(), &actions, &attr, argvPtrs.data(), envPtrs.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Closing the child's ends here lets reads of output reach end of file once the child has
    // closed its copies.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    inFd_ = in[1];
    outFd_ = out[0];
    errFd_ = err[0];
    if (rc != 0) {
        close(inFd_);
        close(outFd_);
        close(errFd_);
        throw std::runtime_error("cannot start " + spec.program + ": " + std::strerror(rc));
    }
    // A program that ends without reading its input must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    outputUnread_ = spec.outputUnread;
    deadline_ = std::chrono::steady_clock::now() + spec.timeout;
}

// Reaping here leaves no zombie when a test ends without calling finish.
RunningProgram::~RunningProgram()
{
    if (!exited_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    for (int fd : {inFd_, outFd_, errFd_})
        if (fd >= 0)
            close(fd);
}

// Partial writes are continued. Any error other than EINTR, such as EPIPE with SIGPIPE ignored,
// drops the rest silently, and nothing is written after closeInput.
void RunningProgram::write(const std::string& text)
{
    size_t done = 0;
    while (done < text.size() && inFd_ >= 0) {
        const ssize_t n = ::write(inFd_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // the program closed its input: nothing more to say
        }
        done += static_cast<size_t>(n);
    }
}

void RunningProgram::closeInput()
{
    if (inFd_ >= 0) {
        close(inFd_);
        inFd_ = -1;
    }
}

// Reads at most one chunk of up to 64 KiB from each ready pipe per call, so callers loop; standard
// output is skipped when outputUnread_ is set. End of file or a read error closes that pipe and
// sets its descriptor to -1, which is what ends the loops in waitForOutput and finish.
void RunningProgram::pump(int timeoutMs)
{
    pollfd fds[2];
    int count = 0;
    if (outFd_ >= 0 && !outputUnread_)
        fds[count++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0)
        fds[count++] = {errFd_, POLLIN, 0};
    if (count == 0)
        return;
    if (poll(fds, count, timeoutMs) <= 0)
        return;
    char buf[65536];
    for (int i = 0; i < count; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        const bool isOut = fds[i].fd == outFd_;
        if (n > 0) {
            (isOut ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(fds[i].fd);
            (isOut ? outFd_ : errFd_) = -1;
        }
    }
}

// Pumps in steps of 20 ms; once standard output is closed no more can arrive, so the answer comes
// from what is already there.
bool RunningProgram::waitForOutput(const std::string& text, std::chrono::milliseconds wait)
{
    const auto until = std::chrono::steady_clock::now() + wait;
    while (result_.out.find(text) == std::string::npos) {
        if (outFd_ < 0 || std::chrono::steady_clock::now() >= until)
            return result_.out.find(text) != std::string::npos;
        pump(20);
    }
    return true;
}

void RunningProgram::sendSignal(int sig)
{
    if (!exited_ && pid_ > 0)
        kill(pid_, sig);
}

// Input is closed first so a program reading to end of file can finish. Past the deadline it marks
// timedOut and sends SIGKILL so the pipes close. exitCode stays -1 when a signal ended the
// program.
ProgramResult RunningProgram::finish()
{
    closeInput();
    while ((outFd_ >= 0 && !outputUnread_) || errFd_ >= 0) {
        if (std::chrono::steady_clock::now() >= deadline_) {
            result_.timedOut = true;
            kill(pid_, SIGKILL);
        }
        pump(50);
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
    if (WIFEXITED(status)) {
        result_.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result_.signal = WTERMSIG(status);
    }
    return result_;
}

// The whole input is written before any output is read.
ProgramResult runProgram(const ProgramSpec& spec, const std::string& input)
{
    RunningProgram running(spec);
    running.write(input);
    return running.finish();
}

// With dir "/tmp/t", the program gets HOME "/tmp/t/home" and XDG_DATA_HOME "/tmp/t/data", both
// created here, and runs in "/tmp/t".
ProgramSpec privateRun(const std::string& program, const std::string& dir,
                       std::vector<std::string> args)
{
    namespace fs = std::filesystem;
    ProgramSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.env["HOME"] = (fs::path(dir) / "home").string();
    spec.env["XDG_DATA_HOME"] = (fs::path(dir) / "data").string();
    fs::create_directories(spec.env["HOME"]);
    fs::create_directories(spec.env["XDG_DATA_HOME"]);
    spec.workDir = dir;
    return spec;
}

// With program "/b/tool" and dir "/tmp/t", the copy is "/tmp/t/tool". It replaces an older copy
// and gets owner read, write and execute added.
std::string copyProgram(const std::string& program, const std::string& dir)
{
    namespace fs = std::filesystem;
    const fs::path target = fs::path(dir) / fs::path(program).filename();
    fs::copy_file(program, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
    return target.string();
}

}  // namespace kova_test
