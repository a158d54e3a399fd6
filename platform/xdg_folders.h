// The desktop's per-user folders, one answer for every part of the
// platform layer that needs them:
//
//   home folder      $HOME, else the user database's home of the real user
//   config home      $XDG_CONFIG_HOME, else <home>/.config
//   data home        $XDG_DATA_HOME, else <home>/.local/share
//                    (base/machine_facts.h)
//   runtime folder   $XDG_RUNTIME_DIR
//   user folders     XDG_<NAME>_DIR in <config home>/user-dirs.dirs
//
// A variable that is unset, empty or relative counts as unset (relative
// values are not allowed there, and would name a folder that moves with the
// current folder). Nothing is created, tested for existence or cached: the
// environment and the user-dirs file are read on every call.
//
// Threads: any thread, as far as the environment may be read there (no
// other thread may change it with setenv meanwhile). Failure: nothing
// raises except std::bad_alloc; a folder that cannot be found is an empty
// path or nullopt, as each function says, and callers choose their default.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// userDatabaseHome() and dataHome(), which the log folder needs below core/.
#include "base/machine_facts.h"

namespace KOVA::Platform::Xdg {

// $HOME when set and not empty, else userDatabaseHome(); empty without
// either.
std::filesystem::path homeFolder();

// $XDG_CONFIG_HOME when absolute, else `home` + "/.config".
std::filesystem::path configHome(const std::filesystem::path& home);

// $XDG_RUNTIME_DIR when absolute; nullopt otherwise, and callers then fall
// back to a name of their own under /tmp that carries the user id.
std::optional<std::filesystem::path> runtimeFolder();

// The folder a user-dirs.dirs text gives for `key` (such as
// "XDG_DOCUMENTS_DIR"): the value of the last usable line
// `KEY="$HOME/..."` (`home` takes the place of "$HOME"; "$HOME" alone or
// followed only by "/" is `home` itself) or `KEY="/..."` (that absolute
// path). Leading blanks of a line are skipped and text after the closing
// quote is ignored; a line whose value is not quoted, is relative, or
// starts with "$HOME" followed by anything but "/" is not usable and is
// skipped. nullopt when no line is usable.
std::optional<std::filesystem::path> userDirFromText(std::string_view text, std::string_view key,
                                                     const std::filesystem::path& home);

// The user folder `name` ("DESKTOP", "DOCUMENTS", ...): userDirFromText of
// configHome(home)/user-dirs.dirs for "XDG_<name>_DIR"; nullopt when the
// file cannot be read or gives no usable value.
std::optional<std::filesystem::path> userDirectory(std::string_view name, const std::filesystem::path& home);

}  // namespace KOVA::Platform::Xdg
