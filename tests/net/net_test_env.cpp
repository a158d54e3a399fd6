/*
 * Implements the process-wide helpers of the net tests. A gtest global environment, registered
 * during static initialisation, creates a private temporary folder before any test runs, points
 * XDG_DATA_HOME at it and deletes it after all tests. The log readers walk the KOVA_Launcher/Log
 * folder under that folder. DebugLogCapture wraps gtest's standard-error capture together with the
 * core-log switch, and RefusingPort binds a loopback socket that never listens.
 */
#include "net/net_test_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/logger.h"

namespace kova_net_test {

namespace fs = std::filesystem;

namespace {

// A function-local static, built on first use, that holds the folder name shared by the
// environment and by dataHome().
std::string& dataHomeSlot()
{
    static std::string dir;
    return dir;
}

// Installed before any test runs, and so before the log writer is first
// built and reads the local data folder.
class PrivateDataHome : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kova-net-data-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable
        // string passed through data().
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot create a private data folder");
        dataHomeSlot() = pattern;
        // Overwrite flag 1 replaces any inherited value, so the logs of this process go to the new
        // folder.
        setenv("XDG_DATA_HOME", pattern.c_str(), 1);
    }

    void TearDown() override
    {
        std::error_code ignored;
        // The error-code overload means a failed cleanup is ignored instead of throwing during
        // teardown.
        fs::remove_all(dataHomeSlot(), ignored);
    }
};

// gtest takes ownership of the environment; the pointer exists only so the registration call runs
// at static initialisation.
[[maybe_unused]] ::testing::Environment* const privateDataHome =
    ::testing::AddGlobalTestEnvironment(new PrivateDataHome);

}  // namespace

std::string dataHome() { return dataHomeSlot(); }

std::vector<std::string> dailyLogLines()
{
    std::vector<std::string> lines;
    const fs::path folder = fs::path(dataHome()) / "KOVA_Launcher" / "Log";
    std::error_code error;
    // With the error-code form, a missing Log folder (nothing logged yet) gives an end iterator,
    // and the result is empty.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() != ".log")
            continue;
        // Binary mode keeps any carriage return in the lines; files are read in directory order,
        // which is unspecified.
        std::ifstream in(entry.path(), std::ios::binary);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> dailyLogLinesWith(const std::string& text)
{
    std::vector<std::string> found;
    for (const std::string& line : dailyLogLines()) {
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    }
    return found;
}

std::size_t loggedStatusLines(int status)
{
    // Matches by substring on the exact prefix the response classes write. The file keeps growing
    // across tests, so callers compare counts taken before and after a request.
    return dailyLogLinesWith("[ERROR] http error - status code: " + std::to_string(status)).size();
}

DebugLogCapture::DebugLogCapture()
{
    ::testing::internal::CaptureStderr();
    // Capture starts before the switch is turned on, so every line the logger writes after this
    // lands in the capture.
    KOVA::Core::Logger::LogSetting::setUseKovaCoreLog(true);
}

DebugLogCapture::~DebugLogCapture()
{
    // Ends the capture if finish was not called, so neither the capture nor the switch outlives
    // the object.
    if (!finished_)
        finish();
}

std::vector<std::string> DebugLogCapture::finish()
{
    // Undoes the constructor in reverse order: switch off first, then stop the capture and split
    // its text.
    KOVA::Core::Logger::LogSetting::setUseKovaCoreLog(false);
    finished_ = true;
    std::istringstream in(::testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

RefusingPort::RefusingPort()
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error("cannot create a socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads back which one it picked.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    // The socket is bound but listen() is never called, so connection attempts to this port are
    // refused.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

}  // namespace kova_net_test
