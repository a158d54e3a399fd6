// The desktop shell: folder picker, desktop and menu shortcuts, opening
// addresses, the web cache and starting a program with administrator rights.
//
// Child programs (zenity, xdg-open, pkexec) are started through
// platform/child_process.h with an argument vector, never through a shell, so
// no text passed here can change the command that runs.
//
// Shortcuts are desktop entries (platform/desktop_entry.h):
//   - a target that is a complete http or https address, or that contains
//     "kovalauncher:", gives a link entry "<name>.url.desktop" (Type=Link,
//     URL=target);
//   - any other target gives an application entry "<name>.lnk.desktop" that
//     starts SkyharborLauncherHelper.exe of the current folder with the
//     target as its one argument, in the current folder.
// Desktop shortcuts go to the XDG desktop folder (DESKTOP, default
// ~/Desktop), menu shortcuts to $XDG_DATA_HOME/applications. A name holding
// "/" or being "." or ".." (or empty) is refused. A desktop entry holds
// UTF-8 text only, so a name, icon path or target (or, for an application
// entry, a current folder) that is not valid UTF-8 or holds a zero byte is
// refused too.
//
// Threads: any thread. getSelectedDirectory and executeExternalApp block the
// calling thread until the child program ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace KOVA::Platform::Misc {

// Shows the desktop's folder chooser (zenity) starting at `initialFolder`
// and returns the chosen folder's path as chosen ("/" separators; a backslash in
// a name is an ordinary character and is kept, and so is a carriage return or
// newline at the name's end: only zenity's own "\n" after the path is
// removed); "" when the user cancels,
// there is no display, or zenity is missing or fails.
std::string getSelectedDirectory(std::string initialFolder);

// Writes the desktop shortcut `name` (see above) with the icon at
// `iconPath`. False when the name is refused, the folder cannot be made or
// the file cannot be written; nothing is left half-written.
bool createLauncherShortCut(std::string name, std::string iconPath, std::string target);

// The same in the applications menu.
bool createStartMenuIcon(std::string name, std::string iconPath, std::string target);

// Removes both kinds of shortcut `name` from the desktop, or from the menu.
// A refused name removes nothing. A file-system failure other than "not
// found" raises std::filesystem::filesystem_error.
void deleteLauncherShortCut(std::string name);
void deleteStartMenuIcon(std::string name);

// True when an application shortcut `name` exists on the desktop or in the
// menu; link shortcuts are not looked at. Raises like the delete functions.
bool isLauncherShortCutLnk(std::string name);

// Opens an http, https or kovalauncher: address with the user's chosen
// program (xdg-open), without waiting for it. Any other text (a file path,
// another scheme) is ignored.
void openUrl(std::string address);

// The system keeps no web cache for the launcher here: does nothing.
void deleteCache(std::string address);

// Starts `program` with administrator rights (pkexec) with `parameters`
// split into arguments by the Windows command-line rules, waits for it and
// returns its exit code, after writing "The app launched as administrator,
// waiting for it to close..." and "The app closed with exit code: N" to
// standard output. Failures write one line to standard error and return an
// errno value: pkexec or the program missing (ENOENT) or not executable
// (EACCES); the user dismissing the password dialog (pkexec's 126:
// ECANCELED) or not being allowed (its 127: EACCES). A program ended by a
// signal writes "Failed to get exit code. Error: N" with N = 128 + the
// signal and returns N.
int executeExternalApp(const std::filesystem::path& program, const std::string& parameters);

// Makes the launcher at `exePath` the desktop's handler of kovalauncher:
// addresses: the entry "kovalauncher-handler.desktop" in
// $XDG_DATA_HOME/applications (Exec: the launcher with the address as its
// argument) and its line in $XDG_CONFIG_HOME/mimeapps.list. False when
// either cannot be written.
bool registerUrlSchemeHandler(const std::string& exePath);

// --- Parts of the answers above, for callers and tests -----------------

// True when `target` makes a link shortcut: text containing
// "kovalauncher:", or a complete http(s) address: the whole text is
// "http://" or "https://", a host of two or more dot-separated labels of
// letters, digits, "_" and "-", and an optional tail of those and
// ".,@?^=%&:/~+#" that does not end in ".", "," or ":". Linear in the
// length of the target.
bool isWebShortcutTarget(const std::string& target);

// True for a shortcut name that stays inside its folder: not empty, no "/",
// not "." or "..".
bool isValidShortcutName(std::string_view name);

// The folders the shortcuts go to.
std::filesystem::path desktopFolder();
std::filesystem::path startMenuFolder();

// File names of the two kinds.
std::string applicationShortcutFile(std::string_view name);  // name + ".lnk.desktop"
std::string linkShortcutFile(std::string_view name);         // name + ".url.desktop"
inline constexpr const char* kSchemeHandlerFile = "kovalauncher-handler.desktop";

// True for the addresses openUrl passes on.
bool isOpenableAddress(std::string_view address);

// Splits a Windows command line into arguments (blanks separate, double
// quotes group, backslashes escape only before a quote).
std::vector<std::string> splitWindowsCommandLine(std::string_view commandLine);

}  // namespace KOVA::Platform::Misc
