// The test's side of the call hold (tests/support/call_hold_preload.c): a
// program started with it stops inside one named call until the test has
// done what it wanted to do at that moment, then goes on.
//
//   CallHold hold(dir, "mkdirat", "z2");
//   hold.applyTo(spec);
//   RunningProgram program(spec);
//   ASSERT_TRUE(hold.waitUntilHeld(program));
//   ... change what the program will find next ...
//   hold.release();
//
// The wait ends when the program is held, never by a time it guesses; its
// limit only stops a test whose program never gets there.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/run_program.h"
#include "support/standin_process.h"

namespace kova_test {

class CallHold {
public:
    // A hold of `call` on `name` (see call_hold_preload.c), with its named
    // pipe made in `folder`.
    CallHold(const std::filesystem::path& folder, std::string call, std::string name)
        : fifo_(folder / ("hold-" + call + ".fifo")), call_(std::move(call)), name_(std::move(name))
    {
        std::filesystem::remove(fifo_);
        if (::mkfifo(fifo_.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo " + fifo_.string() + " failed");
    }
    ~CallHold()
    {
        release();
        std::error_code ignored;
        std::filesystem::remove(fifo_, ignored);
    }
    CallHold(const CallHold&) = delete;
    CallHold& operator=(const CallHold&) = delete;

    static std::string library() { return buildDir() + "/tests/libkova_call_hold.so"; }

    void applyTo(ProgramSpec& spec) const
    {
        spec.env["LD_PRELOAD"] = library();
        spec.env["KOVA_HOLD_CALL"] = call_;
        spec.env["KOVA_HOLD_NAME"] = name_;
        spec.env["KOVA_HOLD_FIFO"] = fifo_.string();
    }

    // True once `program` waits in the held call; false when its output
    // ended first (it finished or died without getting there) or `limit`
    // passed. The program's output is read meanwhile.
    bool waitUntilHeld(RunningProgram& program, std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (writer_ < 0) {
            writer_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer_ >= 0)
                return true;
            if (errno != ENXIO || program.outputClosed() || std::chrono::steady_clock::now() >= until)
                return false;
            program.waitForOutput(std::string(1, '\0'), std::chrono::milliseconds(10));
        }
        return true;
    }

    // Lets a held program go on (nothing when it is not held).
    void release()
    {
        if (writer_ < 0)
            return;
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(writer_, &byte, 1);
        ::close(writer_);
        writer_ = -1;
    }

private:
    std::filesystem::path fifo_;
    std::string call_;
    std::string name_;
    int writer_ = -1;
};

}  // namespace kova_test
