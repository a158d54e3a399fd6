/*
 * Starts a private Xvfb server as a child process, learns the display number it picked, waits
 * until its local socket takes connections and only then points DISPLAY at it. Both waits in the
 * constructor share one deadline, kStartWait from the start. The destructor puts DISPLAY back as
 * it was and then stops and reaps the server. acceptsClients probes the Unix socket under
 * /tmp/.X11-unix that a local X server listens on.
 */
#include "support/xvfb_display.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/child_process.h"
#include "support/test_children.h"

namespace kova_test {

namespace {

// One budget for both the number report and the socket probe, not twenty seconds each.
constexpr auto kStartWait = std::chrono::seconds(20);

// True once the server's local socket accepts a connection.
bool acceptsClients(const std::string& number)
{
    const std::string path = "/tmp/.X11-unix/X" + number;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most sun_path's size minus one byte, so the zeroed last byte stays as the
    // terminator.
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

XvfbDisplay::XvfbDisplay(XvfbOptions options)
    : options_(options), server_(std::make_unique<KOVA::Platform::ChildProcess>())
{
    std::string number;
    KOVA::Platform::ChildOptions childOptions;
    // -displayfd 1: the server writes the display number it chose on
    // standard output once it is ready for clients.
    childOptions.onStdoutLine = [&number](const std::string& line) {
        // Only the first line with digits counts: "12" gives "12", and later lines are ignored
        // once number is set.
        if (number.empty()) {
            for (char c : line)
                if (c >= '0' && c <= '9')
                    number += c;
        }
    };
    const std::string screen = std::to_string(options_.width) + "x" + std::to_string(options_.height) +
                               "x" + std::to_string(options_.depth);
    const std::vector<std::string> argv = {
        "Xvfb", "-displayfd", "1", "-screen", "0", screen, "-dpi", std::to_string(options_.dpi),
        "-nolisten", "tcp", "-noreset"};
    if (!server_->start(kova_test::endingWithTestProgram(argv), std::move(childOptions)))
        throw std::runtime_error("cannot start Xvfb: " + server_->errorText());

    // The same deadline bounds this wait and the socket loop below.
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    server_->wait([&] { return !number.empty() || std::chrono::steady_clock::now() > deadline; });
    if (number.empty()) {
        // Killed and reaped before the throw, so a server that never reported a number does not
        // outlive the failed constructor.
        server_->kill();
        server_->wait();
        throw std::runtime_error("Xvfb did not report a display number");
    }
    // The number can arrive before the socket accepts, so it is probed every 10 ms; a server that
    // has exited ends the loop at once instead of at the deadline.
    while (!acceptsClients(number)) {
        if (std::chrono::steady_clock::now() > deadline || !server_->running())
            throw std::runtime_error("Xvfb :" + number + " does not accept clients");
        ::usleep(10 * 1000);
    }

    name_ = ":" + number;
    // Saved only when set, so the destructor can tell an unset DISPLAY from one set to an empty
    // string.
    if (const char* old = std::getenv("DISPLAY")) {
        hadDisplay_ = true;
        oldDisplay_ = old;
    }
    ::setenv("DISPLAY", name_.c_str(), 1);
}

XvfbDisplay::~XvfbDisplay()
{
    if (hadDisplay_)
        ::setenv("DISPLAY", oldDisplay_.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
    // SIGTERM asks Xvfb to end; wait then reaps it.
    server_->kill(SIGTERM);
    server_->wait();
}

}  // namespace kova_test
