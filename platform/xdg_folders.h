// The desktop's per-user folders, one answer for every part of the
// platform layer that needs them:
//
//   home folder      $HOME, else the user database's home of the real user
//   config home      $XDG_CONFIG_HOME, else <home>/.config
//   data home        $XDG_DATA_HOME, else <home>/.local/share
//                    (base/machine_facts.h)
//   runtime folder   $XDG_RUNTIME_DIR, else a private folder of the user
//                    in /tmp (userRuntimeFolder, the one function here that
//                    creates a folder)
//   user folders     XDG_<NAME>_DIR in <config home>/user-dirs.dirs
//
// A variable that is unset, empty or relative counts as unset (relative
// values are not allowed there, and would name a folder that moves with the
// current folder). Nothing is cached: the environment and the user-dirs file
// are read on every call, and nothing is created but userRuntimeFolder's
// private folder.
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

// $HOME when absolute, else userDatabaseHome(); empty without either.
std::filesystem::path homeFolder();

// $XDG_CONFIG_HOME when absolute, else `home` + "/.config".
std::filesystem::path configHome(const std::filesystem::path& home);

// $XDG_RUNTIME_DIR when absolute; nullopt otherwise (userRuntimeFolder
// below gives the fallback every caller uses).
std::optional<std::filesystem::path> runtimeFolder();

// The folder a user-dirs.dirs text gives for `key` (such as
// "XDG_DOCUMENTS_DIR"), read as the shell that sources the file (as
// xdg-user-dir does) reads it: the value of the last usable assignment
// `KEY=...`, its shell quoting undone (double quotes with their backslash
// escapes, single quotes, backslashes), with $HOME, ${HOME} and a leading
// "~" taken as `home`; repeated "/" are made one and a "/" at the end is
// dropped. A value is not usable when it is relative, holds a zero byte, or
// needs anything else of the shell (another variable, a command); a
// statement that is a command rather than assignments sets nothing, and a
// quote never closed ends the reading. nullopt when no assignment is
// usable.
std::optional<std::filesystem::path> userDirFromText(std::string_view text, std::string_view key,
                                                     const std::filesystem::path& home);

// The user folder `name` ("DESKTOP", "DOCUMENTS", ...): userDirFromText of
// configHome(home)/user-dirs.dirs for "XDG_<name>_DIR"; nullopt when the
// file is not a regular file (a FIFO there is never waited on), cannot be
// read, or gives no usable value.
std::optional<std::filesystem::path> userDirectory(std::string_view name, const std::filesystem::path& home);

// --- This user's runtime folder, with its fallback --------------------------

// The folder for this user's sockets and lock files: $XDG_RUNTIME_DIR when
// absolute (the session's own, taken as it is), else a private folder of the
// effective user in the shared temporary folder, `sharedTemp`/kova-runtime-
// <euid>. Every process of the user computes the same name, so the single-
// instance guard and the message channel meet there.
//
// Unlike the functions above, this one creates a folder: the private folder
// is made with mode 0700 when missing, and then checked
// through a descriptor opened without following links: it must be a folder
// (not a link, not a file), owned by the effective user, and writable by no
// group or other user. Someone else can put anything at that name before the
// user comes: a folder that fails the check is neither used, changed nor
// removed; one line saying what is wrong with it goes to std::cerr and the
// answer is nullopt (callers then go without). Once the folder passes, the
// sticky bit of the shared folder keeps others from renaming or removing it.
//
// `sharedTemp` is "/tmp" for every caller (not $TMPDIR: the name must be the
// same in every process of the user); tests name a folder of their own.
std::optional<std::filesystem::path> userRuntimeFolder(const std::filesystem::path& sharedTemp = "/tmp");

}  // namespace KOVA::Platform::Xdg
