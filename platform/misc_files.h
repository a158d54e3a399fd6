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

// Copies the file `from` to `to` (contents and permission bits). With
// `failIfExists` an existing `to` is left alone and the result is false;
// otherwise it is replaced. False when `from` is not a regular file or the
// copy fails; a path the system cannot take (too long, a missing folder)
// fails as a whole, it is never shortened.
bool copyFile(std::string from, std::string to, bool failIfExists);

// Gives the file's owner write permission back ("read-only" here is a
// missing owner write bit). Nothing happens when the path cannot be read.
void removeFileReadonlyAttribute(const std::string& path);

// Free space available to the user on the file system that holds `path`,
// in GiB (bytes / 2^30); 0 when the path does not exist or the file system
// cannot be asked.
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

// The home folder: $HOME, else the user database's, else "/".
std::filesystem::path homeFolder();

}  // namespace KOVA::Platform::Misc
