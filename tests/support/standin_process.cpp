#include "support/standin_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/child_process.h"
#include "support/test_children.h"

namespace kova_test {

namespace {

using KOVA::Platform::ChildProcess;

// How long start-up and shutdown may take before the test gives up on the
// service. Generous: a loaded machine running ctest -j8 is slow to start
// programs, and these limits only end a hung service, they time nothing.
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kStopLimit = std::chrono::seconds(15);

const std::string kListeningPrefix = "listening on https://127.0.0.1:";

std::string errnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// A condition for ChildProcess::wait that turns true once `limit` has passed.
auto passed(std::chrono::steady_clock::duration limit)
{
    return [deadline = std::chrono::steady_clock::now() + limit] {
        return std::chrono::steady_clock::now() >= deadline;
    };
}

// SIGTERM, then SIGKILL when the service has not ended within kStopLimit;
// the service is reaped either way.
void stopService(ChildProcess& service)
{
    service.kill(SIGTERM);
    if (!service.wait(passed(kStopLimit))) {
        service.kill(SIGKILL);
        service.wait();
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
    KOVA::Platform::ChildOptions options;
    // Only called from this object's own waits: while starting, and while
    // stopping in the destructor.
    options.onStdoutLine = [this](const std::string& line) {
        if (port_ == 0 && line.rfind(kListeningPrefix, 0) == 0)
            port_ = std::atoi(line.c_str() + kListeningPrefix.size());
    };
    auto service = std::make_unique<ChildProcess>();
    if (!service->start(kova_test::endingWithTestProgram({program, "--port", "0", "--scenario", scenarioFile,
                                                          "--record", recordFile(), "--storage", storageDir()}),
                        std::move(options)))
        throw std::runtime_error("cannot start " + program + ": " + service->errorText());

    // The service keeps running after this wait: its standard output stays
    // captured (and unread) until it is stopped, so it never meets a closed
    // pipe. On a throw, ChildProcess kills and reaps it.
    const auto startLimit = passed(kStartLimit);
    if (service->wait([&] { return port_ != 0 || startLimit(); }))
        throw std::runtime_error("launcher-standin ended before listening; its reason is on stderr");
    if (port_ == 0)
        throw std::runtime_error("launcher-standin did not report its port");
    service_ = std::move(service);
}

StandinProcess::~StandinProcess()
{
    if (service_)
        stopService(*service_);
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

void StandinProcess::letDelayedAnswersGo() const
{
    if (!service_->kill(SIGUSR1))
        throw std::runtime_error("cannot signal launcher-standin: it is not running");
}

void StandinProcess::applyEnv() const
{
    ::setenv("LAUNCHER_API_HOST", apiHost().c_str(), 1);
    ::setenv("LAUNCHER_UPLOAD_HOST", uploadHost().c_str(), 1);
    ::setenv("LAUNCHER_CA_FILE", caFile().c_str(), 1);
}

void StandinProcess::applyTo(ProgramSpec& program) const
{
    program.env["LAUNCHER_API_HOST"] = apiHost();
    program.env["LAUNCHER_UPLOAD_HOST"] = uploadHost();
    program.env["LAUNCHER_CA_FILE"] = caFile();
    program.unsetEnv.push_back("LAUNCHER_RESPONSE_IV");
}

}  // namespace kova_test
