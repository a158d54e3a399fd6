// Whole-file reading and writing, and file sizes.
//
// Files are opened in binary mode (bytes are stored and returned unchanged)
// and shared with other handles. Failures reach the caller in two ways:
// - a missing file (for writing modes that need one) or an existing file
//   (for CreateNew) is reported through the std::error_code argument, with
//   ENOENT or EEXIST of the generic category, and the file is not touched;
// - a file that exists but cannot be opened, read, written or closed raises
//   std::ios_base::failure.
// "Exists" means the path names a regular file, following symbolic links; a
// folder of that name counts as missing. A status query that fails for a
// reason other than "not found" raises std::filesystem::filesystem_error.
//
// Writing never goes through a link standing at the path, and never leaves
// half a file (files are made as NewFiles, core/new_file.h):
// - CreateOrTruncate and Overwrite replace a regular file whole: the bytes
//   go to a new file beside it, are flushed, and the file is renamed onto
//   the path; a file there keeps its permission bits, and a link there is
//   replaced as a name. A failure (a full disk) leaves the old file as it
//   was and no temporary file. A device or FIFO at the path is written as
//   it is.
// - CreateNew writes a new file beside the path and names it only when it
//   is whole and nothing (a file, a link, a folder) stands at the path;
//   otherwise it raises and leaves nothing.
// - Append opens the existing file without following a link at its name (a
//   link there makes the open fail).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace KOVA::Core {

enum class FileWriteMode : int {
    CreateOrTruncate = 0,  // create the file, or empty an existing one
    Overwrite = 1,         // replace the contents of an existing file, else ENOENT
    CreateNew = 2,         // create a file that must not exist yet, else EEXIST
    Append = 3,            // add to the end of an existing file, else ENOENT
};

// Size of the regular file in bytes, or -1 when the path names no regular
// file or it cannot be opened. Never raises.
int64_t getFileSize(const std::filesystem::path& path);

// The whole file. A path that names no regular file sets ec to ENOENT and
// gives empty contents; a successful read leaves ec unchanged.
std::vector<char> readFileBytes(const std::filesystem::path& path, std::error_code& ec);
std::string readFileText(const std::filesystem::path& path, std::error_code& ec);

// Writes all the bytes in one call as the mode says. Callers pass a cleared
// ec: a code already set on entry counts as a failed precondition and
// nothing is written. A mode outside the four values sets EINVAL.
void writeFile(const std::vector<char>& bytes, const std::filesystem::path& path,
               FileWriteMode mode, std::error_code& ec);

// writeFile with FileWriteMode::CreateOrTruncate.
void writeFileBytes(const std::vector<char>& bytes, const std::filesystem::path& path,
                    std::error_code& ec);
void writeFileText(const std::string& text, const std::filesystem::path& path,
                   std::error_code& ec);

// writeFile of the text's bytes with the given mode.
void writeFileText(const std::string& text, const std::filesystem::path& path,
                   FileWriteMode mode, std::error_code& ec);

}  // namespace KOVA::Core
