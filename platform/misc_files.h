// Files and folders: copying, the read-only flag, free disk space, the
// default install folder and the desktop's standard folders.
//
// Paths are UTF-8 byte strings and are used whole: nothing here cuts a path
// to a length. All functions may run on any thread; they report failure by
// their result and write diagnostics to the standard streams only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace KOVA::Platform::Misc {

// Copies the file `from` to `to`: its contents, and its permission bits
// (rwx for owner, group and others) without the set-user-ID, set-group-ID
// and sticky bits, as `cp` without `-p` does; the copy belongs to the
// caller. The copy is written to a new file beside `to` (core/new_file.h),
// readable and writable by its owner only until it is whole, then given its
// bits and the name `to`, so a failure (a full disk, an unreadable source)
// leaves `to` as it was and no partial file behind, and a link standing at
// `to` is replaced, never written through. With `failIfExists`, anything
// standing at `to` is left alone and the result is false; otherwise it is
// replaced. False when `from` is not a regular file or the copy fails; a
// path the system cannot take (too long, a missing folder) fails as a
// whole, it is never shortened.
bool copyFile(std::string from, std::string to, bool failIfExists);

// Gives the file's owner write permission back ("read-only" here is a
// missing owner write bit). Nothing happens when the path cannot be read.
void removeFileReadonlyAttribute(const std::string& path);

// Free space available to the user on the file system that holds `path`,
// in GiB (bytes / 2^30). A path that does not exist yet (a folder to be
// made) is answered for the nearest folder above it that exists, the file
// system it would be made on (a relative path ends at the current folder).
// 0 for an empty path, or when the file system cannot be asked (a file
// standing where a folder of the path belongs, no permission to look).
double getDiskRemainSize(const std::string& path);

// Folder where programs are installed for this user: the local data folder
// ($XDG_DATA_HOME, default ~/.local/share) with "/" separators.
std::string getDefaultInstallPath();

// --- The desktop's standard folders ------------------------------------

// $XDG_CONFIG_HOME when absolute, else homeFolder() + "/.config".
std::filesystem::path configHome();

// The user folder `name` ("DESKTOP", "DOCUMENTS", ...) as
// $XDG_CONFIG_HOME/user-dirs.dirs sets XDG_<name>_DIR ("$HOME/..." or an
// absolute path; see Xdg::userDirFromText); when it gives none, the home
// folder + "/" + `fallback`.
std::filesystem::path userDirectory(std::string_view name, std::string_view fallback);

// The home folder: $HOME when absolute, else the user database's, else "/".
std::filesystem::path homeFolder();

}  // namespace KOVA::Platform::Misc
