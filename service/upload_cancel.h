// The upload cancel flag.
//
// A stop of the upload tool is seen by its steps only between units of work;
// this flag reaches into the three long waits of an upload so a stop ends
// them early: the metadata walk (read before every entry and between the
// read chunks of a file), the archiver run (read on every pass of its wait;
// a set flag ends the archiver child) and the multipart transfer (read at
// every progress report).
//
// Who writes it: cancelUpload, from the upload tool's stop, sets it;
// createMetadata and the archiver run clear it when they start, so a stop
// that lands before one of them is forgotten by it (the tool's own stop
// test after the step ends the job). A flag left set after a stopped job is
// cleared by the next job's first metadata walk or archiver run.
//
// Threads: written by the thread that stops the tool and by the job worker,
// read by the job worker (and the walk's digest threads); atomic, no lock.
#pragma once

#include <atomic>

namespace KOVA::Service {

// False when the program starts.
extern std::atomic<bool> uploadCancelFlag;

// Sets uploadCancelFlag and returns 0. Safe from any thread.
int cancelUpload();

}  // namespace KOVA::Service
