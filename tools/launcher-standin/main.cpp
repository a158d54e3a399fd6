// launcher-standin: an HTTPS service on 127.0.0.1 that answers as the
// launcher REST and upload services do, from a scenario. See README.md.
//
// Standard output carries exactly two lines, flushed as soon as they are
// true, for whoever started the service to read:
//   storage: DIR
//   listening on https://127.0.0.1:PORT
// SIGUSR1 lets every delayed answer go (see StandinServer::letDelaysGo).
// Errors go to standard error; the exit status is 0 after SIGTERM or SIGINT,
// 2 for a bad command line or scenario, 1 when serving fails.

#include "answer_crypto.h"
#include "launcher_service.h"
#include "request_record.h"
#include "scenario.h"
#include "standin_server.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace KOVA::Standin;

const char* const kIvVariable = "LAUNCHER_RESPONSE_IV";
const char* const kDefaultIvHex = "4b4f56414c41554e4348455249563031";
constexpr int kExitServeFailed = 1;
constexpr int kExitUsage = 2;

const char* const kUsage =
    "Usage: launcher-standin [--port N] [--scenario FILE|DIR] [--storage DIR]\n"
    "                        [--record FILE] [--cert FILE] [--key FILE]\n"
    "  --port N         port on 127.0.0.1; 0 or absent: a free port of its choice\n"
    "  --scenario PATH  scenario JSON file, or a folder holding scenario.json\n"
    "  --storage DIR    where uploads are kept (default: a new temporary folder)\n"
    "  --record FILE    append every request as one JSON line to FILE\n"
    "  --cert FILE      server certificate (default: certs/server.pem beside the program)\n"
    "  --key FILE       its private key (default: certs/server.key beside the program)\n"
    "LAUNCHER_RESPONSE_IV (32 hex digits) sets the IV of encrypted answers.\n";

struct Options {
    int port = 0;
    std::string scenario;
    std::string storage;
    std::string record;
    std::string cert;
    std::string key;
};

[[noreturn]] void usageError(const std::string& message)
{
    std::cerr << "launcher-standin: " << message << "\n" << kUsage;
    std::exit(kExitUsage);
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        }
        std::string value;
        const size_t equals = arg.find('=');
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            usageError("missing value for " + arg);
        }
        if (arg == "--port") {
            size_t used = 0;
            int port = -1;
            try {
                port = std::stoi(value, &used);
            } catch (const std::exception&) {
            }
            if (used != value.size() || port < 0 || port > 65535)
                usageError("--port takes a number from 0 to 65535");
            options.port = port;
        } else if (arg == "--scenario") {
            options.scenario = value;
        } else if (arg == "--storage") {
            options.storage = value;
        } else if (arg == "--record") {
            options.record = value;
        } else if (arg == "--cert") {
            options.cert = value;
        } else if (arg == "--key") {
            options.key = value;
        } else {
            usageError("unknown option " + arg);
        }
    }
    return options;
}

std::filesystem::path programDir()
{
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

std::filesystem::path makeTempStorage()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/launcher-standin-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a storage folder under " + pattern);
    return pattern;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);

    std::vector<unsigned char> iv;
    try {
        const char* ivHex = std::getenv(kIvVariable);
        iv = parseIvHex(ivHex != nullptr && *ivHex != '\0' ? ivHex : kDefaultIvHex);
    } catch (const std::exception& e) {
        usageError(std::string(kIvVariable) + ": " + e.what());
    }

    std::optional<LauncherService> service;
    std::unique_ptr<RequestRecord> record;
    try {
        Scenario scenario = options.scenario.empty()
                                ? emptyScenario(std::filesystem::current_path())
                                : loadScenario(options.scenario);
        const std::filesystem::path storage = options.storage.empty()
                                                  ? makeTempStorage()
                                                  : std::filesystem::absolute(options.storage);
        std::filesystem::create_directories(storage);
        service.emplace(std::move(scenario), storage);
        if (!options.record.empty())
            record = std::make_unique<RequestRecord>(options.record);
    } catch (const std::exception& e) {
        std::cerr << "launcher-standin: " << e.what() << std::endl;
        return kExitUsage;
    }

    // The signal thread alone takes SIGTERM, SIGINT and SIGUSR1; every
    // thread started from here on inherits the blocked mask.
    sigset_t handledSignals;
    sigemptyset(&handledSignals);
    sigaddset(&handledSignals, SIGTERM);
    sigaddset(&handledSignals, SIGINT);
    sigaddset(&handledSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &handledSignals, nullptr);
    // A client that hangs up mid-answer must not end the service.
    std::signal(SIGPIPE, SIG_IGN);

    const std::filesystem::path certs = programDir() / "certs";
    std::unique_ptr<StandinServer> server;
    int port = 0;
    try {
        server = std::make_unique<StandinServer>(
            *service, record.get(), iv,
            options.cert.empty() ? (certs / "server.pem").string() : options.cert,
            options.key.empty() ? (certs / "server.key").string() : options.key);
        port = server->bind(options.port);
    } catch (const std::exception& e) {
        std::cerr << "launcher-standin: " << e.what() << std::endl;
        return kExitServeFailed;
    }

    std::thread signalThread([&server, handledSignals] {
        int signal = 0;
        while (sigwait(&handledSignals, &signal) == 0 && signal == SIGUSR1)
            server->letDelaysGo();
        server->stop();
    });

    std::cout << "storage: " << service->storageDir().string() << std::endl;
    std::cout << "listening on https://127.0.0.1:" << port << std::endl;

    if (!server->run()) {
        // The signal thread still waits and nobody will wake it.
        std::cerr << "launcher-standin: serving failed" << std::endl;
        std::_Exit(kExitServeFailed);
    }
    // Serving ends only through stop(): the signal thread must be out of it
    // before the server is destroyed.
    signalThread.join();
    return 0;
}
