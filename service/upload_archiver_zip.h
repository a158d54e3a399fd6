// Packing a folder into a zip archive with the system's zip program: the
// archiver road of the macOS build (platform letter "M"). The Windows build
// packs with bz.exe (service/upload_archiver.h).
//
// The archive holds what `zip -ws -r -y ZIP * -x EXCLUSIONS` adds when run
// inside the folder:
//   - every top-level entry whose name does not start with "." (the names a
//     "*" stands for), and everything below the folders among them, hidden
//     names included;
//   - directories as entries of their own;
//   - symbolic links as links, never followed (-y);
//   - nothing whose path matches zip's pattern "**.DS_Store", at any depth;
//   - no file or link under a temporary name of the tools' writers
//     (Core::isTemporaryName), at any depth, which the metadata leaves out
//     too: the pattern names exactly that shape. At the top level such names
//     start with "." and are never handed over.
// With -ws zip's "*" and "?" stop at "/" and "**" spans folders, so
// "**.DS_Store" leaves out what "*.DS_Store" did without it.
// Unlike bz.exe's exclusions, ".sh", ".gitignore", "cache" and "propFolder"
// are packed.
//
// zip is started with an argument vector (platform/child_process.h): the
// top-level names are listed here, sorted byte-wise, and each is handed
// over as "./name", so a name holding blanks, quotes or wildcards, or one
// that starts with "-", reaches zip as the name it is. The folder becomes
// the child's working folder only; this process never changes its own,
// which the other threads rely on. A relative zip path is taken from this
// process's working folder.
//
// Logs "Compressing <zip file name>" through the log callback before zip
// starts. zip's standard output and error are passed on, whole lines with
// their line ends in the order they came, through the output callback: the
// lines read in one pass of the wait (at most kZipPollInterval apart) as
// one text.
//
// Cancel: uploadCancelFlag (service/upload_cancel.h) is cleared when a run
// starts and read on every pass of the wait (at most kZipPollInterval
// apart); a set flag ends zip with SIGTERM, on which zip removes its
// temporary file (SIGKILL when it has not ended within kArchiverStopGrace),
// then removes what stands at the zip path, and the run returns -2. The run
// counts among the archiver runs that stopArchiverRuns
// (service/upload_archiver.h) waits for: after that call no zip starts, and
// one started before it is ended the same way. zip ends with the thread
// that runs the step, as bz.exe does (service/upload_archiver.h); one that
// gets SIGKILL then leaves its temporary file for the next upload's
// removeStaleArchiverTemporaries.
//
// Threads: runs on the upload tool's job worker; the callbacks are called on
// that thread, in output order.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/new_file.h"
#include "service/upload_archiver.h"

namespace KOVA::Service {

// The system's zip program, looked up in PATH.
inline constexpr const char* kZipProgram = "zip";

// zip's patterns (under -ws) for what the archive leaves out: ".DS_Store"
// files, and below the top level the writers' temporary files
// ".<name>.<16 lower-case hex>.skyharbor-tmp".
inline const std::vector<std::string> kZipExclusions = {
    "**.DS_Store",
    [] {
        std::string pattern = "**/.?*.";
        for (std::size_t i = 0; i < KOVA::Core::kTemporaryDigits; ++i) pattern += "[0-9a-f]";
        return pattern + KOVA::Core::kTemporarySuffix;
    }(),
};

// Longest time between two looks at the cancel flag and the child.
inline constexpr std::chrono::milliseconds kZipPollInterval{10};

// The name of zip's temporary file, which it writes in the archive's folder
// until the archive is whole: "zi" and six random letters or digits.
bool isZipTemporaryName(std::string_view name);

// The top-level names of `folder` (UTF-8) that the packing starts from:
// those that do not start with ".", sorted byte-wise. Raises
// std::filesystem::filesystem_error when the folder cannot be listed.
std::vector<std::string> zipInputNames(const std::string& folder);

// The argument vector of one run:
//   zipProgram -ws -r -y <zipPath> ./<name>... -x <kZipExclusions>...
std::vector<std::string> buildZipArguments(const std::string& zipProgram, const std::string& zipPath,
                                           const std::vector<std::string>& names);

// Packs `folder` into `zipPath` (both UTF-8), replacing what stands at
// `zipPath`. Returns
//   0   zip wrote the archive;
//  -1   zip could not be started, or ended with a non-zero status (zip's
//       own lines say why; a last line "ERROR: zip ended with exit code N"
//       or "... by signal N" follows them) - a folder with nothing to pack
//       is one such case;
//  -2   uploadCancelFlag was set during the run.
// Raises std::filesystem::filesystem_error when the folder cannot be listed
// (the old archive is then left as it was) or the old archive cannot be
// removed. The first form runs kZipProgram.
int compressFolderWithZip(const std::string& zipPath, const std::string& folder, ArchiverCallback outputCallback,
                          ArchiverCallback logCallback);
int compressFolderWithZip(const std::string& zipProgram, const std::string& zipPath, const std::string& folder,
                          ArchiverCallback outputCallback, ArchiverCallback logCallback);

}  // namespace KOVA::Service
