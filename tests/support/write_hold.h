// Holds a program that a test starts at one moment of writing a named file,
// through the test-only preload library tests/support/preload/hold_at_write.c
// (LD_PRELOAD, also reaching the program's children): the test waits until
// the moment has come, does what it tests (sends a signal, say) and the
// program goes on only when released. So the moment is caused, never
// guessed with a sleep.
//
// The hold is made of two FIFOs in a folder the test owns: the library
// writes one line to the first once the program is held and reads the
// second to its end before the held call goes on.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "support/run_program.h"

namespace kova_test {

class WriteHold {
public:
    enum class Call {
        Flush,  // before fsync of the file: a file written whole, not yet named
        Open,   // right after fopen of the file for writing (it exists now)
    };

    // Holds at `call` on a file whose name (the path's last component)
    // starts with `prefix` and ends with `suffix`, once per process. The
    // FIFOs are made in `folder`. Throws std::runtime_error when they
    // cannot be made.
    WriteHold(const std::filesystem::path& folder, Call call, std::string prefix, std::string suffix = "");
    // Releases a program still held.
    ~WriteHold();
    WriteHold(const WriteHold&) = delete;
    WriteHold& operator=(const WriteHold&) = delete;

    // Adds the library and its settings to the program's environment.
    void applyTo(ProgramSpec& program) const;

    // True once a process of the program is held; false when `wait` ends
    // first.
    bool waitUntilHeld(std::chrono::milliseconds wait);

    // Lets the held call go on, and any later hold pass at once.
    void release();

private:
    std::filesystem::path ready_, release_;
    Call call_;
    std::string prefix_, suffix_;
    int readyFd_ = -1;
    bool released_ = false;
};

}  // namespace kova_test
