#include "support/write_hold.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kova_test {

WriteHold::WriteHold(const std::filesystem::path& folder, Call call, std::string prefix, std::string suffix)
    : ready_(folder / "hold-ready"), release_(folder / "hold-release"), call_(call), prefix_(std::move(prefix)),
      suffix_(std::move(suffix))
{
    for (const auto& fifo : {ready_, release_}) {
        if (::mkfifo(fifo.c_str(), 0600) != 0)
            throw std::runtime_error("cannot make the FIFO " + fifo.string() + ": " + std::strerror(errno));
    }
    // Open before the program starts, so the library's open for writing
    // never waits for the test.
    readyFd_ = ::open(ready_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (readyFd_ < 0)
        throw std::runtime_error("cannot open " + ready_.string() + ": " + std::strerror(errno));
}

WriteHold::~WriteHold()
{
    release();
    if (readyFd_ >= 0)
        ::close(readyFd_);
}

void WriteHold::applyTo(ProgramSpec& program) const
{
    program.env["LD_PRELOAD"] = KOVA_HOLD_AT_WRITE_LIBRARY;
    program.env["KOVA_HOLD_CALL"] = call_ == Call::Flush ? "fsync" : "fopen";
    program.env["KOVA_HOLD_PREFIX"] = prefix_;
    program.env["KOVA_HOLD_SUFFIX"] = suffix_;
    program.env["KOVA_HOLD_READY"] = ready_.string();
    program.env["KOVA_HOLD_RELEASE"] = release_.string();
}

bool WriteHold::waitUntilHeld(std::chrono::milliseconds wait)
{
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready{readyFd_, POLLIN, 0};
        const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0 && (ready.revents & POLLIN) != 0) {
            char line[16];
            if (::read(readyFd_, line, sizeof line) > 0)
                return true;
        }
    }
}

void WriteHold::release()
{
    if (released_)
        return;
    released_ = true;
    // A reader waiting in its open of the FIFO is let through by this open;
    // one that comes later finds an empty regular file in the FIFO's place
    // and reads its end at once. The FIFO is closed only after the swap, so
    // a reader that opened it in between sees its end too.
    const int fd = ::open(release_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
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
