// Private to the archiver steps (upload_archiver.cpp, upload_archiver_zip.cpp):
// the book of this process's archiver runs that stopArchiverRuns waits on.
// Not part of the upload service's interface.
//
// A run holds an ArchiverRunRegistration from before its child starts until
// the child is reaped and the zip path cleared; stopArchiverRuns closes the
// book (no run may start a child after that) and waits until no run is left.
// The book is never destroyed: a console's interrupt thread may use it while
// the globals go.
#pragma once

namespace KOVA::Service {

class ArchiverRunRegistration {
public:
    ArchiverRunRegistration() = default;
    ~ArchiverRunRegistration();  // counts the run out and wakes stopArchiverRuns
    ArchiverRunRegistration(const ArchiverRunRegistration&) = delete;
    ArchiverRunRegistration& operator=(const ArchiverRunRegistration&) = delete;

    // Counts the run in. False when the book is closed: the run must not
    // start its child.
    bool enter();

private:
    bool entered_ = false;
};

// True once stopArchiverRuns was called: a run in progress ends its child.
bool archiverRunsClosed();

}  // namespace KOVA::Service
