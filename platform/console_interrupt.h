// Ctrl+C, SIGTERM and SIGHUP, and the exit status of the console programs.
//
// SIGINT, SIGTERM and SIGHUP are blocked on the main thread before any other
// thread starts, so every thread inherits the block and only one dedicated
// thread receives them (sigwait). That thread runs the program's interrupt
// action (stop the tool, end its archiver, put the terminal back), then
// removes the temporary files of every NewFile still being written
// (Core::abandonNewFiles: the writing thread never unwinds), flushes
// standard output and ends the process:
//   SIGINT           with _exit(kInterruptedStatus);
//   SIGTERM, SIGHUP  by that same signal under its default action, so a
//                    parent sees that the program was terminated (waitpid
//                    reports WIFSIGNALED with the signal).
// The tool's job worker may still be running; no global is torn down
// underneath it.
//
// A signal the process inherited ignored (SIGHUP under nohup, SIGINT in a
// background job of a script) is neither blocked nor taken: it stays
// ignored and never stops the program.
//
// The stop is bounded: when the action, the removal and the flush have not
// ended the process within kStopTimeLimit, a watchdog thread removes the
// temporary files and ends the process the same way, without touching
// standard output. A stop stalls when standard output does (a pager that
// waits, a terminal stopped with Ctrl+S, a reader that never reads): the
// worker blocks in write() holding the output lock that the action takes.
//
// main and the interrupt thread race to end the process; one mutex decides.
// Once main has called finishProcess, a signal does nothing, and while an
// interrupt runs its action, main cannot return past finishProcess.
#pragma once

#include <chrono>
#include <functional>

namespace KOVA::Platform::Console {

// The exit status after Ctrl+C: a stopped run is never a success.
inline constexpr int kInterruptedStatus = 1;

// How long a stop may take, from the signal to the end of the process,
// before the watchdog ends the process anyway. Longer than any wait of an
// interrupt action (sbflupl waits up to 10 s for its archiver), so only a
// stop that is stuck is cut short.
inline constexpr std::chrono::seconds kStopTimeLimit{15};

// The process exit status for a tool's result code: its low 8 bits, and 1
// for a non-zero code whose low 8 bits are 0, so a failure never reads as
// success.
int exitStatusFor(int code);

// Blocks SIGINT, SIGTERM and SIGHUP (those not inherited ignored) on the
// calling thread and starts the thread that takes them and its watchdog.
// Call once, first thing in main, before any other thread exists; bind
// every callback the action uses before calling it. `onInterrupt` runs on
// the interrupt thread, once, whichever of the three came; the process then
// ends as described above. Returns false when a thread cannot be started.
bool catchInterrupt(std::function<void()> onInterrupt);

// For main's way out: from now on the three signals are ignored. Flushes
// standard output and returns exitStatusFor(code).
int finishProcess(int code);

}  // namespace KOVA::Platform::Console
