// Desktop entry files (".desktop"): the shortcuts and the URL-scheme handler
// of the launcher on a Linux desktop.
//
// An entry is a small key file:
//   [Desktop Entry]
//   Type=Application | Link
//   Name=<name>          Icon=<icon path>
//   Exec=<program and arguments>   Path=<folder to start in>   (Application)
//   URL=<address>                                              (Link)
//   MimeType=x-scheme-handler/<scheme>;                        (scheme handler)
//
// Values are escaped as the desktop-entry rules say for strings (a
// backslash, line break, tab or carriage return is written as \\, \n, \t,
// \r). The Exec value is built from an argument vector: each argument that
// holds a reserved character is put in double quotes with the double quote,
// backtick, dollar and backslash escaped, and every "%" is doubled, so each argument reaches the program
// whole, as one argument, whatever it holds. An entry is UTF-8 text, and
// the desktop refuses to read one with any other bytes: texts with a zero
// byte or that are not valid UTF-8 cannot be written and are refused.
//
// Files are written whole: into a temporary file beside the target, then
// renamed over it, so a reader never sees half an entry. No state; any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace KOVA::Platform::DesktopEntry {

// A string value with the escapes above.
std::string escapeValue(std::string_view text);

// One argument of an Exec value, quoted when needed and with "%" doubled.
std::string quoteExecArgument(std::string_view argument);

// The Exec value of an argument vector (before escapeValue).
std::string execLine(const std::vector<std::string>& arguments);

struct ApplicationEntry {
    std::string name;
    std::string icon;                    // empty: no Icon line
    std::vector<std::string> command;    // program and its arguments
    std::string fieldCodes;              // appended to Exec unquoted ("%u"), or empty
    std::string workingDirectory;        // empty: no Path line
    std::vector<std::string> mimeTypes;  // empty: no MimeType line
    bool noDisplay = false;              // kept out of menus
};

// The text of an application entry, or nullopt when a text holds a zero
// byte or is not valid UTF-8.
std::optional<std::string> applicationEntryText(const ApplicationEntry& entry);

// The text of a link entry, or nullopt when a text holds a zero byte or is
// not valid UTF-8.
std::optional<std::string> linkEntryText(std::string_view name, std::string_view icon,
                                         std::string_view url);

// Writes `text` to `file` (creating its folder) with permission `mode`,
// through a temporary file and a rename. False when any step fails; the
// temporary file is then removed and an existing `file` stays as it was.
bool writeEntryFile(const std::filesystem::path& file, const std::string& text, mode_t mode);

// The mimeapps.list text `list` with `desktopFile` as the default handler of
// "x-scheme-handler/<scheme>": the handler's line is set in the first
// [Default Applications] section (replacing its old line there; lines for
// the same key in a later such section are dropped) or added with the
// section at the end. Every other line is kept as it was; each line of the
// answer ends with "\n".
std::string withDefaultSchemeHandler(std::string_view list, std::string_view scheme,
                                     std::string_view desktopFile);

// Makes `desktopFile` (a file name in an applications folder) the default
// handler of "x-scheme-handler/<scheme>" in the mimeapps.list file `list`:
// the line in its [Default Applications] section is set or added, every
// other line kept. False when the list cannot be read (or is not a regular
// file: a FIFO there is never waited on) or written.
bool setDefaultSchemeHandler(const std::filesystem::path& list, std::string_view scheme,
                             std::string_view desktopFile);

}  // namespace KOVA::Platform::DesktopEntry
