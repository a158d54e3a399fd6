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

// The mode to put back while waitForKey has the terminal changed, and
// whether the interrupt path has taken the terminal back for good. Both are
// read and written only under terminalMutex, so a key wait that starts while
// the process is being ended cannot change the terminal after it was put
// back.
std::mutex terminalMutex;
std::optional<termios> savedTerminal;
bool terminalReleased = false;

// Held for each write; recursive, because the interrupt's stop logs through
// consoleLog while closeOutputAfter holds it. Never destroyed: the interrupt
// thread may take it while the globals go.
std::recursive_mutex& outputLock()
{
    static auto* lock = new std::recursive_mutex;
    return *lock;
}
bool outputClosed = false;

void writeOut(const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(outputLock());
    if (outputClosed)
        return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Must be called with terminalMutex held.
void putTerminalBack()
{
    if (savedTerminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &*savedTerminal);
        savedTerminal.reset();
    }
}

// Switches standard input to single keys without echo for its lifetime;
// does nothing when standard input is not a terminal or the terminal was
// released.
class RawKeyMode {
public:
    RawKeyMode()
    {
        std::lock_guard<std::mutex> lock(terminalMutex);
        termios original{};
        if (terminalReleased || tcgetattr(STDIN_FILENO, &original) != 0)
            return;
        termios raw = original;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0)
            savedTerminal = original;
    }

    ~RawKeyMode()
    {
        std::lock_guard<std::mutex> lock(terminalMutex);
        putTerminalBack();
    }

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

void closeOutputAfter(const std::function<void()>& lastWords)
{
    std::lock_guard<std::recursive_mutex> lock(outputLock());
    lastWords();
    outputClosed = true;
}

void releaseTerminal()
{
    std::lock_guard<std::mutex> lock(terminalMutex);
    putTerminalBack();
    terminalReleased = true;
}

}  // namespace KOVA::Console
