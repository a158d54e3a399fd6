// The console side of sbflupl: the tool's callbacks bound to standard
// output and the terminal.
//
// Threads: consoleLog and consoleOutput may be called from any thread; each
// call is one write to standard output. waitForKey runs on the tool's job
// worker; releaseTerminal may be called from the interrupt thread while
// waitForKey waits or is about to.
#pragma once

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

// Puts back the terminal mode waitForKey changed, when it is waiting, and
// keeps any later waitForKey from changing it (that wait still reads one
// key); for the interrupt path, which ends the process without unwinding the
// worker.
void releaseTerminal();

}  // namespace KOVA::Console
