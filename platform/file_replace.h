// Replacing a file whole, so that a reader never sees half of it.
//
// The new bytes go to a temporary file beside the target (same folder, so
// the rename cannot cross file systems), named ".<file name>.tmp.<pid>.<n>"
// (hidden, and never taken for a file of the folder's own kind) and created
// exclusively, so two writers, of this process or another, never share one.
// It is flushed to disk and then renamed over the target: a reader, or a
// crash at any point, finds either the old file whole or the new one whole.
// Two writers that replace the same file at once each succeed, and the last
// rename wins; callers that merge with the old contents hold their own
// lock around read-change-replace.
//
// Any thread. Nothing raises except std::bad_alloc.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace KOVA::Platform {

// Replaces `file` with a file holding exactly `text` with permission bits
// `mode` (not masked by the umask). The folder of `file` must exist; it is
// not made. Returns 0 on success, else the errno of the step that failed
// (making, writing, flushing or closing the temporary file, or the rename);
// the temporary file is then removed and `file` is left as it was.
int replaceFile(const std::filesystem::path& file, std::string_view text, mode_t mode);

}  // namespace KOVA::Platform
