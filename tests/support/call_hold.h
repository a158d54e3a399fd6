// The test's side of the call hold (tests/support/preload/call_hold.c): a
// program started with it stops inside one named call until the test has
// done what it wanted to do at that moment (changed a file, sent a signal),
// then goes on.
//
//   CallHold hold(dir, CallHold::Call::MakeFolder, "z2");
//   hold.applyTo(spec);
//   RunningProgram program(spec);
//   ASSERT_TRUE(hold.waitUntilHeld(program));
//   ... change what the program will find next, or signal it ...
//   hold.release();
//
// The wait ends when the program is held, never by a time it guesses; its
// limit only stops a test whose program never gets there. Two FIFOs in a
// folder the test owns carry the hold: the library writes a line to the
// first once the program is held, and reads the second to its end before
// the held call goes on.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "support/run_program.h"

namespace kova_test {

class CallHold {
public:
    enum class Call {
        Rename,        // renameat onto the name: a file about to be committed
        RenameByPath,  // rename onto the name: an archiver's finished archive
        MakeFolder,    // mkdirat of the name
        SetMode,       // fchmod of the file: a copy whose bytes are all there
        Flush,         // fsync of the file: written whole, not yet named
        Open,          // right after fopen of the file for writing
    };

    // A hold of `call` on a file or folder called `name`, or on a temporary
    // name made for it (".<name>.<...>"), once per process. The FIFOs are
    // made in `folder`. Throws std::runtime_error when they cannot be made.
    CallHold(const std::filesystem::path& folder, Call call, std::string name);
    // Releases a program still held.
    ~CallHold();
    CallHold(const CallHold&) = delete;
    CallHold& operator=(const CallHold&) = delete;

    // Adds the library and its settings to the program's environment.
    void applyTo(ProgramSpec& program) const;

    // True once a process of the program is held; false when the program's
    // output ended first (it finished or died without getting there) or
    // `limit` passed. The program's output is read meanwhile.
    bool waitUntilHeld(RunningProgram& program, std::chrono::milliseconds limit = std::chrono::seconds(60));

    // Lets the held call go on, and any later hold pass at once.
    void release();

private:
    std::filesystem::path ready_, release_;
    Call call_;
    std::string name_;
    int readyFd_ = -1;
    bool released_ = false;
};

}  // namespace kova_test
