// The console side of sbflupl: the tool's callbacks bound to standard
// output and the terminal.
//
// Threads: consoleLog and consoleOutput may be called from any thread; each
// call is one write to standard output, under one output lock. waitForKey runs on the tool's job
// worker; releaseTerminal may be called from the interrupt thread while
// waitForKey waits or is about to.
#pragma once

#include <functional>
#include <string>

namespace KOVA::Console {

// Local time stamp, one blank, the text and a line end, flushed.
void consoleLog(std::string& text);

// The text as it is: no time stamp, no line end; flushed.
void consoleOutput(std::string& text);

// Waits for one key press on standard input, without echo and without
// Enter when it is a terminal; the end of input counts as a key press.
// The terminal's mode is restored on every way out. Returns "".
std::string waitForKey();

// Runs `lastWords` (the interrupt's stop, which logs "Stopping the
// process....") under the output lock and closes the output: every later
// consoleLog or consoleOutput writes nothing, up to the end of the process.
// A call that comes meanwhile waits for the lock, then writes nothing; none
// is ever left blocked, so the job's worker can still end its archiver.
void closeOutputAfter(const std::function<void()>& lastWords);

// Puts back the terminal mode waitForKey changed, when it is waiting, and
// keeps any later waitForKey from changing it (that wait still reads one
// key); for the interrupt path, which ends the process without unwinding the
// worker.
void releaseTerminal();

}  // namespace KOVA::Console
