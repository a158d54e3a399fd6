// The paths of the file list the launcher server holds for the previous
// version, checked and opened below the previous-version folder.
//
// The list comes from the network: a listed path is read only when it is
// relative, holds no ".." and no control character, and does not lead out
// of the folder through a symbolic link. refusedListedPath decides that by
// the path; openListedFile lets the kernel resolve the path below an open
// descriptor of the folder, which needs no look at each folder on the way,
// and leaves every path it cannot take so to refusedListedPath.
//
// Thread: no state; any thread.
#pragma once

#include <filesystem>
#include <string>

#include "core/new_file.h"

namespace KOVA::Service {

// Why the server-listed `relative` path may not be opened below `folder`,
// or "" when it may: it must be relative, hold no ".." component and no
// control character, and must not lead outside `folder` through a symbolic
// link. Throws std::filesystem::filesystem_error when a path on the way
// cannot be examined.
std::string refusedListedPath(const std::filesystem::path& folder, const std::string& relative);

// The server-listed file `relative` opened for reading below `folder` (a
// descriptor of the folder, O_PATH will do), without waiting, where the
// kernel finds it there on its own: `relative` passes the text checks of
// refusedListedPath (relative, no "..", no control character), every step
// of the resolution, links followed included, stays below `folder`, and
// what it names is a regular file. An empty descriptor in every other case
// (a link that leaves the folder even if it comes back, nothing there, no
// permission, a folder or a named pipe, a kernel without the call): the
// caller then asks refusedListedPath and the path itself, which decide as
// they would have for every file. Where it opens a file, refusedListedPath
// accepts the path and the path names that same file.
Core::Descriptor openListedFile(int folder, const std::string& relative);

// `text` with every control character written as \xNN, for messages.
std::string printablePath(const std::string& text);

}  // namespace KOVA::Service
