#include "apps/uploader_cli/console_io.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

#include "service/launcher_tool.h"

namespace KOVA::Console {

namespace {

// The mode to put back while waitForKey has the terminal changed.
std::mutex terminalMutex;
std::optional<termios> savedTerminal;

void writeOut(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Switches standard input to single keys without echo for its lifetime;
// does nothing when standard input is not a terminal.
class RawKeyMode {
public:
    RawKeyMode()
    {
        termios original{};
        if (tcgetattr(STDIN_FILENO, &original) != 0)
            return;
        termios raw = original;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        std::lock_guard<std::mutex> lock(terminalMutex);
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0)
            savedTerminal = original;
    }

    ~RawKeyMode() { restoreTerminal(); }

    RawKeyMode(const RawKeyMode&) = delete;
    RawKeyMode& operator=(const RawKeyMode&) = delete;
};

}  // namespace

void consoleLog(std::string& text)
{
    writeOut(Service::getLocalTimeText() + " " + text + "\n");
}

void consoleOutput(std::string& text)
{
    writeOut(text);
}

std::string waitForKey()
{
    RawKeyMode mode;
    char key = 0;
    ssize_t count = 0;
    do {
        count = read(STDIN_FILENO, &key, 1);
    } while (count < 0 && errno == EINTR);
    // A key, the end of input and a read error all let the upload go on: a
    // closed input can never deliver a key, and waiting on it would hang.
    return std::string();
}

void restoreTerminal()
{
    std::lock_guard<std::mutex> lock(terminalMutex);
    if (savedTerminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &*savedTerminal);
        savedTerminal.reset();
    }
}

int exitStatusFor(int code)
{
    const int low = code & 0xFF;
    return code != 0 && low == 0 ? 1 : low;
}

}  // namespace KOVA::Console
