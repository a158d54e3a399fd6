// Ending bz.exe by a signal without leaving a temporary archive behind.
//
// libzip writes an archive into a temporary file beside the zip path and
// renames it into place when complete, so a run that is simply killed
// leaves that file (as large as the data packed so far) behind. Here
// SIGTERM, SIGINT and SIGHUP are taken by one thread with sigwait instead:
// it raises the stop flag, which the packing reads before every chunk and
// answers by abandoning the archive (libzip removes its temporary file); main
// then ends with exitStatusAfterStop. Should the packing not get there within
// kStopGrace (blocked writing progress to a pipe nobody reads, say), that
// thread removes the files this process holds open beside the zip path under
// its name and ends the process itself. A stop signal the process was
// started with ignored (SIGHUP under nohup) stays ignored.
//
// Threads: watchStopSignals runs on the main thread before any other thread
// is started, so every later thread inherits the blocked signals.
#pragma once

#include <chrono>
#include <string>

namespace bz {

inline constexpr std::chrono::milliseconds kStopGrace{2000};

// Blocks the stop signals and starts the thread that takes them; the
// temporaries it may remove are those named "<zip file name>.*" in the zip
// path's folder. Returns false (signals left as they were) when the thread
// cannot be started.
bool watchStopSignals(const std::string& zipPath);

// True once a stop signal has arrived.
bool stopRequested();

// The signal that stopped the run, or 0.
int receivedStopSignal();

// 128 + the signal that stopped the run, as a shell reports such an end.
int exitStatusAfterStop();

}  // namespace bz
