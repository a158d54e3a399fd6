// Reading and replacing a file whole.
//
// Reading goes on to the end of the file, whatever size it claims, so the
// kernel's files (/proc, /sys, whose size is 0) are read whole too.
//
// Replacing never lets a reader see half a file. The new bytes go to a
// NewFile (core/new_file.h): a hidden temporary file beside the target,
// created exclusively without following links, flushed to disk and then
// renamed over the target. A reader, or a crash at any point, finds either
// the old file whole or the new one whole, and a link standing at the
// target is replaced, never written through.
// Two writers that replace the same file at once each succeed, and the last
// rename wins; callers that merge with the old contents hold their own
// lock around read-change-replace.
//
// Any thread. Nothing raises except std::bad_alloc.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace KOVA::Platform {

// What readFileToEnd takes at the path it is given.
enum class FileKind {
    Any,             // whatever opens for reading
    Regular,         // a regular file (links followed, the kernel's files
                     // included); anything else fails with EINVAL at once,
                     // so a FIFO planted there never keeps the reader waiting
    RegularNotLink,  // the same, and a link at the file's own name fails
                     // with ELOOP (the folders above it are followed)
};

// The bytes of `file` up to its end; nullopt when it cannot be opened (it
// is missing, or not ours to read, or a /proc entry of a process that has
// ended), is not of the `kind` asked for, or a read fails, so a half-read
// text is never given. With `error`, a failure also stores there the errno
// of the failed open or read (ENOENT for a missing file), or EINVAL / ELOOP
// as `kind` says.
std::optional<std::string> readFileToEnd(const std::filesystem::path& file, int* error = nullptr,
                                         FileKind kind = FileKind::Any);

// How replaceFile sets the new file's permission bits: exactly `mode`, or
// `mode` less the umask, as a plain create would (for files that should be
// as readable as any other file the user makes).
enum class ModeBits { Exact, MaskedByUmask };

// Replaces `file` with a file holding exactly `text` with permission bits
// `mode` as `bits` says. The folder of `file` must exist; it is not made.
// Returns 0 on success, else the errno of the step that failed (making,
// writing, flushing or closing the temporary file, or the rename); the
// temporary file is then removed and `file` is left as it was.
int replaceFile(const std::filesystem::path& file, std::string_view text, mode_t mode,
                ModeBits bits = ModeBits::Exact);

}  // namespace KOVA::Platform
