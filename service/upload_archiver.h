// Packing a folder into a zip archive with the external archiver.
//
// The upload service packs the release folder, the patch folder and the
// metadata folder before the transfer. It starts the archiver bz.exe, which
// ships beside the uploader executables, as a child program with an
// argument vector:
//
//   <folder of the running executable>/bz.exe c -storeroot:no -y -r
//       [-t:<processor count>] [-ex:*p1;*p2;...] <zip path> <folder>
//
// and passes its output on as it comes, one line at a time with the line
// end as written. The run has failed when the archiver writes a line holding
// "ERROR: " to standard output (its own text from there on is passed on,
// without the line end, as the last output; the run ends there and the
// archiver is ended, not waited for), or when it ends with a non-zero status
// or by a signal (a line saying so is passed on). Standard error is passed
// on as plain output and never searched. Before each run the archivers of
// earlier runs are ended: the processes of the same user running this same
// bz.exe, and no other. The archiver ends with the thread that runs the
// step (ChildOptions::endWithParent), so an uploader that is killed (a build
// machine's job limit) takes it along: on SIGTERM bz.exe gives its
// temporary archive up; started with SIGTERM ignored it gets SIGKILL and
// leaves that file, which removeStaleArchiverTemporaries clears at the next
// upload.
//
// That is the Windows build's archiver; the macOS build (platform letter
// "M") packs with the system's zip instead (service/upload_archiver_zip.h).
//
// Cancel: uploadCancelFlag (service/upload_cancel.h) is cleared when a run
// starts and read on every pass of the wait (at most kArchiverPollInterval
// apart); a set flag ends the archiver child as above, removes what lies at
// the zip path (a partial archive, or an older one the run was replacing)
// and the run returns -2. No output is passed on once the flag is seen.
//
// Threads: runs on the upload tool's job worker; the callbacks are called on
// that thread, in output order.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/new_file.h"

namespace KOVA::Service {

using ArchiverCallback = std::function<void(std::string)>;

// The temporary files of the tools' writers (Core::isTemporaryName:
// ".<name>.<16 lower-case hex>.skyharbor-tmp"), which the metadata leaves
// out too, as closely as the archiver's wildcards ("*", "?") and the "*" put
// in front of every pattern allow: "*.?*.<16 times ?>.skyharbor-tmp". It
// also leaves out the few names of that ending which isTemporaryName does
// not take (one that does not start with ".", digits that are not
// lower-case hex, and a folder of such a name with its contents): names
// that end in the tools' own temporary suffix after sixteen characters.
inline const std::string kArchiverTemporaryPattern =
    ".?*." + std::string(KOVA::Core::kTemporaryDigits, '?') + KOVA::Core::kTemporarySuffix;

// What compressFolder leaves out, in this order; each is handed over with
// "*" in front.
inline const std::vector<std::string> kArchiverExclusions = {".DS_Store", ".sh",       ".gitignore",
                                                             "cache",     "propFolder", kArchiverTemporaryPattern};

inline constexpr const char* kArchiverFileName = "bz.exe";

// The temporary files an archiver writes beside the archive until it is
// whole, and leaves there when it is killed:
//   <name>.zip.<6 of 0-9 a-z>    libzip's, in bz.exe (the archive's name,
//                                ".", six random lower-case letters or digits)
//   <name>.zip.bz-<8 of 0-9 a-f> bz.exe's own, for an archive with no entries
// zip's (the macOS build) is isZipTemporaryName (upload_archiver_zip.h).
bool isArchiverTemporaryName(std::string_view name);

// Removes from `folder`, the uploader's archive folder, what archivers of
// runs that are gone left there: regular files of this user (never
// following links) under a name of isArchiverTemporaryName or
// isZipTemporaryName that no process holds open
// (Platform::findFilesHeldOpen, which never asks the file system of a file
// a process holds, and counts a file as held when it cannot tell), so that
// the file of a live archiver of another upload stays. Below the folder
// and outside it nothing is looked at; nothing is removed when the
// processes cannot be listed. The names
// removed are added to `removed` when given. 0, or the errno of opening or
// listing `folder` (a missing folder: ENOENT). An archiver that has closed
// its finished file and not yet renamed it holds it no more: a sweep at
// that instant removes it and that run reports its archive as failed.
int removeStaleArchiverTemporaries(const std::filesystem::path& folder, std::vector<std::string>* removed = nullptr);

// Longest time between two looks at the cancel flag and the child.
inline constexpr std::chrono::milliseconds kArchiverPollInterval{10};

// How long an archiver asked to end with SIGTERM may take to clean up before
// it is killed.
inline constexpr std::chrono::milliseconds kArchiverStopGrace{5000};

// bz.exe in the folder of the running executable.
std::string getArchiverPath();

// The argument vector of one run: "-t:<processorCount>" only when the count
// is not 0, "-ex:" only when there are exclusions.
std::vector<std::string> buildArchiverArguments(const std::string& archiverPath, const std::string& zipPath,
                                                const std::string& folder,
                                                const std::vector<std::string>& exclusions,
                                                unsigned processorCount);

// Packs `folder` into `zipPath` (both UTF-8) with the exclusions above and
// logs "Compress Done." (result 0) or "Compress Failed." (result -1) through
// `logCallback`; other results log nothing. Returns runArchiver's result.
// The first form uses getArchiverPath(); on the macOS build it returns
// compressFolderWithZip's result instead.
int compressFolder(const std::string& zipPath, const std::string& folder, ArchiverCallback outputCallback,
                   ArchiverCallback logCallback);
int compressFolder(const std::string& archiverPath, const std::string& zipPath, const std::string& folder,
                   ArchiverCallback outputCallback, ArchiverCallback logCallback);

// One archiver run. Returns
//   0   the archive was written;
//  -1   the earlier archivers could not be listed, the archiver could not be
//       started (for example, it is missing), it wrote an "ERROR: " line, or
//       it ended with a non-zero status or by a signal;
//  -2   uploadCancelFlag was set during the run (the child is ended and
//       the zip path cleared), or stopArchiverRuns was called (before the
//       run: no child is started);
//  the non-zero code of killArchiverProcesses when an earlier archiver
//  could not be ended and this run otherwise succeeded.
// The first form uses getArchiverPath().
int runArchiver(const std::string& zipPath, const std::string& folder, const std::vector<std::string>& exclusions,
                const ArchiverCallback& outputCallback);
int runArchiver(const std::string& archiverPath, const std::string& zipPath, const std::string& folder,
                const std::vector<std::string>& exclusions, const ArchiverCallback& outputCallback);

// For a console program's interrupt, which ends the process right after:
// keeps every later run of this process from starting an archiver (they
// return -2), asks the run in progress to end its archiver as a cancel does,
// and waits until that run has ended and reaped it and cleared the zip path,
// at most `timeout`. A run's start of its archiver and this call are
// decided under one lock: an archiver being started at that moment is
// either not started at all or waited for like any other. Returns true when
// no run of this process is left with an archiver. Safe from any thread but
// the run's own; the run passes no output on once asked, so a caller that
// holds the output back does not hold the run up.
bool stopArchiverRuns(std::chrono::milliseconds timeout);

// Ends (SIGKILL) every process of the calling user that runs the archiver
// at `archiverPath` (other than the caller). Returns 0 when every one was
// ended or none ran, -1 when the process list cannot be taken, or the errno
// of the first one that could not be ended (the others are then left). The
// first form uses getArchiverPath().
int killArchiverProcesses();
int killArchiverProcesses(const std::string& archiverPath);

}  // namespace KOVA::Service
