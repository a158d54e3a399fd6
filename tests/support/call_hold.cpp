#include "support/call_hold.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kova_test {

namespace {

const char* callName(CallHold::Call call)
{
    switch (call) {
    case CallHold::Call::Rename:
        return "renameat";
    case CallHold::Call::RenameByPath:
        return "rename";
    case CallHold::Call::MakeFolder:
        return "mkdirat";
    case CallHold::Call::SetMode:
        return "fchmod";
    case CallHold::Call::Flush:
        return "fsync";
    case CallHold::Call::Open:
        return "fopen";
    }
    return "";
}

// How long the wait reads the program's output between two looks at the
// hold.
constexpr std::chrono::milliseconds kOutputLook{10};

}  // namespace

CallHold::CallHold(const std::filesystem::path& folder, Call call, std::string name)
    : ready_(folder / "hold-ready"), release_(folder / "hold-release"), call_(call), name_(std::move(name))
{
    for (const auto& fifo : {ready_, release_}) {
        std::filesystem::remove(fifo);
        if (::mkfifo(fifo.c_str(), 0600) != 0)
            throw std::runtime_error("cannot make the FIFO " + fifo.string() + ": " + std::strerror(errno));
    }
    // Open before the program starts, so the library's open for writing
    // never waits for the test.
    readyFd_ = ::open(ready_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (readyFd_ < 0)
        throw std::runtime_error("cannot open " + ready_.string() + ": " + std::strerror(errno));
}

CallHold::~CallHold()
{
    release();
    if (readyFd_ >= 0)
        ::close(readyFd_);
    std::error_code ignored;
    std::filesystem::remove(ready_, ignored);
    std::filesystem::remove(release_, ignored);
}

void CallHold::applyTo(ProgramSpec& program) const
{
    program.env["LD_PRELOAD"] = KOVA_CALL_HOLD_LIBRARY;
    program.env["KOVA_HOLD_CALL"] = callName(call_);
    program.env["KOVA_HOLD_NAME"] = name_;
    program.env["KOVA_HOLD_READY"] = ready_.string();
    program.env["KOVA_HOLD_RELEASE"] = release_.string();
}

bool CallHold::waitUntilHeld(RunningProgram& program, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pollfd ready{readyFd_, POLLIN, 0};
        const int n = ::poll(&ready, 1, 0);
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0 && (ready.revents & POLLIN) != 0) {
            char line[16];
            if (::read(readyFd_, line, sizeof line) > 0)
                return true;
        }
        if (program.outputClosed() || std::chrono::steady_clock::now() >= until)
            return false;
        // Reads the program's output meanwhile, so it never blocks on a full
        // pipe before it gets to the hold.
        program.waitForOutput(std::string(1, '\0'), kOutputLook);
    }
}

void CallHold::release()
{
    if (released_)
        return;
    released_ = true;
    // A reader waiting in its open of the FIFO is let through by this open,
    // and so is one whose open comes before the swap below (opened for
    // reading and writing, the FIFO has a writer from here on, whether or
    // not a reader was there yet: a write-only open without a reader would
    // fail and leave such a reader waiting for good); one that comes later
    // finds an empty regular file in the FIFO's place and reads its end at
    // once. The FIFO is closed only after the swap, so a reader that opened
    // it in between sees its end too.
    const int fd = ::open(release_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const std::filesystem::path empty = release_.string() + ".released";
    const int file = ::open(empty.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file >= 0) {
        ::close(file);
        ::rename(empty.c_str(), release_.c_str());
    }
    if (fd >= 0)
        ::close(fd);
}

}  // namespace kova_test
