// Crash dumps.
//
// setDump installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT
// for the whole process. They run on an alternate stack that setDump gives
// the calling thread, so a stack overflow of that thread is caught too. When
// one of these signals arrives the handler writes a text dump file into the
// process's current folder, named after the UTC time as
// "<year>-<month>-<day>_<hour>-<minute>-<second>-<millisecond>.dmp" (numbers
// without leading zeros: 2026-3-4_5-6-7-89.dmp), holding
//   - the signal's number and name, its code and fault address;
//   - the general registers of the failing thread;
//   - the backtrace of the failing thread (addresses and, where the dynamic
//     symbol table knows them, names);
//   - the memory map (/proc/self/maps).
// The dump is always a file of its own: it is created anew, never opened
// through a link or over an existing file. When the name is taken (by a
// file, or by a link someone planted in a shared folder), ".1" to ".15" are
// tried before ".dmp" (2026-3-4_5-6-7-89.1.dmp); when all are taken, no dump
// is written.
// Then the signal's default action runs, so the process still ends by that
// signal (and dumps core when the system is set to).
//
// One dump per crash: the first crashing thread writes it, and a thread
// that crashes while it writes (the same signal or another) waits in its
// handler, so the process ends by the first thread's signal once the dump
// is closed. That wait is bounded (10 s): a dump that has not ended the
// process by then (its name lookup waits for the dynamic loader's lock,
// which the waiting thread holds when it crashed in a library's
// constructor) is cut short, and the process ends by the waiting thread's
// signal instead of hanging.
//
// The handler uses async-signal-safe calls only (open, write, read, close,
// clock_gettime, sigaction, raise, nanosleep); the backtrace and name lookup
// are made ready when setDump runs, so nothing is loaded or allocated at
// crash time. A dump that cannot be written is given up silently. setDump may be called again (from another
// thread, to give it an alternate stack as well); it replaces its own
// handlers.
#pragma once

#include <cstddef>
#include <ctime>

namespace KOVA::Platform::Misc {

void setDump();

// --- Parts of the handler, for tests -----------------------------------

// Writes the dump file name for the UTC time `seconds` + `milliseconds`
// into `out` (at least kDumpNameSize bytes) with its terminating zero;
// async-signal-safe. Returns the name's length.
inline constexpr std::size_t kDumpNameSize = 256;
std::size_t dumpFileName(std::time_t seconds, long milliseconds, char* out);

// Creates the dump file for that time in the current folder under the
// first free name of those above, which is left in `name` (kDumpNameSize
// bytes); async-signal-safe. The descriptor, open for writing, or -1 when
// every name is taken or the file cannot be made.
int createDumpFile(std::time_t seconds, long milliseconds, char* name);

}  // namespace KOVA::Platform::Misc
