// Private to the archiver steps (upload_archiver.cpp, upload_archiver_zip.cpp):
// the book of this process's archiver runs that stopArchiverRuns waits on.
// Not part of the upload service's interface.
//
// A run starts its child through ArchiverRunRegistration::start, which
// decides under the book's lock, the same lock stopArchiverRuns closes the
// book under: a start after the close starts nothing, and a child started
// before it is counted, so that stopArchiverRuns waits for the run. The run
// keeps the registration until its child is ended and reaped and the zip
// path cleared. The book is never destroyed: a console's interrupt thread
// may use it while the globals go.
#pragma once

#include <string>
#include <vector>

#include "platform/child_process.h"

namespace KOVA::Service {

class ArchiverRunRegistration {
public:
    ArchiverRunRegistration() = default;
    ~ArchiverRunRegistration();  // counts a started run out and wakes stopArchiverRuns
    ArchiverRunRegistration(const ArchiverRunRegistration&) = delete;
    ArchiverRunRegistration& operator=(const ArchiverRunRegistration&) = delete;

    enum class Start {
        Started,  // the child runs and the run is counted in
        Closed,   // stopArchiverRuns came first: no child was started
        Failed,   // the child could not be started (child.errorText() says why)
    };

    // Starts `child` with `argv` and `options` unless the book is closed.
    // Once only. Declare the registration before the child, so that the
    // child is reaped (its destructor kills one still running) before the
    // run is counted out.
    Start start(KOVA::Platform::ChildProcess& child, const std::vector<std::string>& argv,
                KOVA::Platform::ChildOptions options);

private:
    bool entered_ = false;
};

// True once stopArchiverRuns was called: a run in progress ends its child,
// and a run that has not started one yet starts none.
bool archiverRunsClosed();

// Ends a child that is still running: SIGTERM first, on which the archiver
// gives its temporary archive up, then SIGKILL when it has not ended within
// kArchiverStopGrace. The child is reaped on return.
void endArchiver(KOVA::Platform::ChildProcess& child);

}  // namespace KOVA::Service
