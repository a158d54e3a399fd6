// Starts and stops the stand-in launcher service for a test, and reads what it
// recorded.
//
// Each StandinProcess is a private service: its own temporary folder (holding
// the scenario, the record file and the upload storage), its own port chosen
// by the service, so tests may run in parallel. The scenario format is
// described in tools/launcher-standin/README.md.
//
// Thread: an object may be read from any thread; construction and destruction
// belong to the owning test.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace KOVA::Platform {
class ChildProcess;
}

namespace kova_test {

class StandinProcess {
public:
    // Writes the scenario text to a private temp folder, starts the service on
    // port 0 with its own record file and storage folder, and waits until it
    // prints its port. Throws std::runtime_error on failure (for example a
    // scenario the service refuses; its reason is on the test's stderr).
    explicit StandinProcess(const std::string& scenarioJson);

    // SIGTERM, wait for the exit, remove the private folder.
    ~StandinProcess();

    StandinProcess(const StandinProcess&) = delete;
    StandinProcess& operator=(const StandinProcess&) = delete;

    int port() const;
    std::string caFile() const;      // CA bundle that verifies the service
    std::string apiHost() const;     // "api.launcher.localhost:PORT"
    std::string uploadHost() const;  // "upload.launcher.localhost:PORT"
    std::string storageDir() const;  // where uploads are kept
    std::string recordFile() const;  // the JSON-lines record of requests

    // JSON lines recorded so far, oldest first. A request is recorded before
    // its answer is sent, so a client that has its answer finds its line.
    std::vector<nlohmann::json> records() const;

    // Lets every delayed answer go, now and later (SIGUSR1): a client held
    // in its request by a long delayMs gets its answer at once.
    void letDelayedAnswersGo() const;

    // setenv LAUNCHER_API_HOST, LAUNCHER_UPLOAD_HOST, LAUNCHER_CA_FILE.
    void applyEnv() const;
    // Points a program run at this service: its hosts and CA in the
    // program's environment, and the IV setting left to its default.
    void applyTo(ProgramSpec& program) const;

    // Folder holding the scenario; scenario folders named by a relative path
    // are looked up here when a request needs them, so a test may fill them
    // after the service has started.
    std::string scenarioDir() const;

private:
    void start(const std::string& scenarioJson);

    std::string dir_;
    std::unique_ptr<KOVA::Platform::ChildProcess> service_;
    int port_ = 0;
};

// $KOVA_BUILD_DIR (the CMake binary dir). Throws std::runtime_error when unset.
std::string buildDir();

// A new private folder "kova-TAG-XXXXXX" under $TMPDIR (or /tmp). The caller
// removes it. Throws std::runtime_error on failure.
std::string makeTempDir(const std::string& tag);

}  // namespace kova_test
