// The process list: one snapshot of /proc.
//
// A process's name is the file name of its executable: of /proc/<pid>/exe
// when it can be read (processes of the calling user), else of the first
// word of its command line, else its kernel name (/proc/<pid>/comm, cut by
// the kernel to 15 bytes). A process whose executable was deleted or
// replaced since it started keeps the path it had, without the kernel's
// " (deleted)" mark.
//
// Processes come and go while the list is read: one that ends meanwhile is
// left out, never reported half-read. Any thread may take a snapshot.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace KOVA::Platform {

struct ProcessEntry {
    pid_t pid = 0;
    std::string name;            // executable file name, UTF-8
    std::string executablePath;  // absolute path; empty when unreadable
};

// Every process, in ascending id order. nullopt when /proc cannot be read.
std::optional<std::vector<ProcessEntry>> processSnapshot();

// The executable path as read from /proc/<pid>/exe with its " (deleted)"
// mark removed; empty when it cannot be read.
std::string processExecutablePath(pid_t pid);

// The name a process's /proc/<pid>/cmdline gives: the file name of its
// first argument (the text before the first zero byte). The snapshot asks
// /proc/<pid>/comm instead when that argument is empty (kernel threads, or a
// process that rewrote its arguments).
std::string_view nameFromCommandLine(std::string_view cmdline);

// The name /proc/<pid>/comm gives: its text without the closing line break.
std::string_view nameFromComm(std::string_view comm);

// The file name of a path: the text after its last "/".
std::string_view fileNameOf(std::string_view path);

// UTF-8 of wide text (one code point per wchar_t); code points that are not
// valid (surrogates, above 0x10FFFF) become U+FFFD.
std::string utf8FromWide(const std::wstring& text);

}  // namespace KOVA::Platform
