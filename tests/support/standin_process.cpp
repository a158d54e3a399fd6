#include "support/standin_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kova_test {

namespace {

// How long start-up and shutdown may take before the test gives up on the
// service. Generous: a loaded machine running ctest -j8 is slow to start
// programs, and these limits only end a hung service, they time nothing.
constexpr int kStartLimitMs = 30000;
constexpr auto kStopLimit = std::chrono::seconds(15);
constexpr auto kStopPoll = std::chrono::milliseconds(5);

const std::string kListeningPrefix = "listening on https://127.0.0.1:";

std::string errnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Reads the service's standard output until its "listening on" line and
// returns the port. Throws when the service ends or stays silent; the caller
// reaps it.
int readPort(int fd)
{
    std::string seen;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMs);
    while (true) {
        for (size_t end = seen.find('\n'); end != std::string::npos; end = seen.find('\n')) {
            const std::string line = seen.substr(0, end);
            seen.erase(0, end + 1);
            if (line.rfind(kListeningPrefix, 0) == 0)
                return std::stoi(line.substr(kListeningPrefix.size()));
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("launcher-standin did not report its port");
        pollfd waitFor{fd, POLLIN, 0};
        const int ready = ::poll(&waitFor, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error(errnoText("poll"));
        if (ready <= 0)
            continue;
        char buffer[512];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            throw std::runtime_error(
                "launcher-standin ended before listening; its reason is on stderr");
        seen.append(buffer, static_cast<size_t>(got));
    }
}

void stopProcess(pid_t pid)
{
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(kStopPoll);
    }
}

}  // namespace

std::string buildDir()
{
    const char* dir = std::getenv("KOVA_BUILD_DIR");
    if (dir == nullptr || *dir == '\0')
        throw std::runtime_error("KOVA_BUILD_DIR is not set");
    return dir;
}

std::string makeTempDir(const std::string& tag)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kova-" +
                          tag + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(errnoText("mkdtemp " + pattern));
    return pattern;
}

StandinProcess::StandinProcess(const std::string& scenarioJson)
{
    dir_ = makeTempDir("standin");
    try {
        start(scenarioJson);
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        throw;
    }
}

void StandinProcess::start(const std::string& scenarioJson)
{
    const std::string scenarioFile = dir_ + "/scenario.json";
    {
        std::ofstream out(scenarioFile, std::ios::binary);
        out << scenarioJson;
        if (!out.flush())
            throw std::runtime_error("cannot write " + scenarioFile);
    }

    const std::string program = buildDir() + "/tools/launcher-standin/launcher-standin";
    const std::vector<std::string> args{program,
                                        "--port",     "0",
                                        "--scenario", scenarioFile,
                                        "--record",   recordFile(),
                                        "--storage",  storageDir()};
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error(errnoText("pipe2"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(),
                                      environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }
    // The read end stays open while the service runs: it may still write to
    // its standard output, and a closed pipe would end it with SIGPIPE.
    stdoutFd_ = pipeFds[0];
    try {
        port_ = readPort(stdoutFd_);
    } catch (...) {
        stopProcess(pid_);
        ::close(stdoutFd_);
        pid_ = -1;
        stdoutFd_ = -1;
        throw;
    }
}

StandinProcess::~StandinProcess()
{
    if (pid_ > 0)
        stopProcess(pid_);
    if (stdoutFd_ >= 0)
        ::close(stdoutFd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

int StandinProcess::port() const { return port_; }

std::string StandinProcess::caFile() const
{
    return buildDir() + "/tools/launcher-standin/certs/ca.pem";
}

std::string StandinProcess::apiHost() const
{
    return "api.launcher.localhost:" + std::to_string(port_);
}

std::string StandinProcess::uploadHost() const
{
    return "upload.launcher.localhost:" + std::to_string(port_);
}

std::string StandinProcess::storageDir() const { return dir_ + "/storage"; }

std::string StandinProcess::recordFile() const { return dir_ + "/record.jsonl"; }

std::string StandinProcess::scenarioDir() const { return dir_; }

std::vector<nlohmann::json> StandinProcess::records() const
{
    std::ifstream in(recordFile(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    std::vector<nlohmann::json> lines;
    size_t start = 0;
    // A last line without "\n" is still being written; it is left out.
    for (size_t end = all.find('\n'); end != std::string::npos; end = all.find('\n', start)) {
        lines.push_back(nlohmann::json::parse(all.substr(start, end - start)));
        start = end + 1;
    }
    return lines;
}

void StandinProcess::applyEnv() const
{
    ::setenv("LAUNCHER_API_HOST", apiHost().c_str(), 1);
    ::setenv("LAUNCHER_UPLOAD_HOST", uploadHost().c_str(), 1);
    ::setenv("LAUNCHER_CA_FILE", caFile().c_str(), 1);
}

}  // namespace kova_test
