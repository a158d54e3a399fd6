// Writing the archive: a standard zip file through libzip, whose file data
// is compressed ahead by ParallelDeflate and handed to libzip as finished
// deflate data, so libzip only lays out headers and copies bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "folder_entries.h"

namespace bz {

// Receives one progress text, without a line end, and whether the work it
// announces takes a while (a file of more than one chunk), so that the text
// should be shown at once rather than with the next ones.
using ProgressLine = std::function<void(const std::string& text, bool takesAWhile)>;

struct ArchiveSummary {
    std::size_t files = 0;    // regular files and symbolic links
    std::size_t folders = 0;
};

// Writes `entries`, in their order, as a new archive at `zipPath`:
// directories as "name/" entries, files deflated at zlib `level` on
// `threads` threads (empty files stored), symbolic links stored as links.
// Each entry keeps its modification time and Unix mode. The archive is
// built beside `zipPath` and takes its place only once complete, so a
// failure leaves whatever was there before. No entries give an empty
// archive. Reports "Adding: <name>" for each file as it is written.
// Throws std::runtime_error with the reason when the archive cannot be
// written or a file cannot be read.
ArchiveSummary writeArchive(const std::string& zipPath, const std::vector<FolderEntry>& entries,
                            unsigned threads, int level, const ProgressLine& progress);

}  // namespace bz
