/*
 * Builds a list of running processes by walking the numeric entries of /proc and giving each one a
 * name. For each id, processSnapshot tries the executable link first, then the first argument in
 * cmdline, then comm, and skips an entry whose cmdline or comm can no longer be read. fileNameOf,
 * nameFromCommandLine and nameFromComm only cut their argument and return views into it, so
 * callers copy the result before that text goes away. The list is sorted by pid at the end because
 * readdir returns entries in no set order.
 */
#include "platform/process_table.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/string_util.h"
#include "platform/whole_file.h"

namespace KOVA::Platform {

namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

// Accepts only non-empty, all-digit names, which skips the entries of /proc that are not
// processes, such as "self" or "cpuinfo".
bool isProcessId(const char* text)
{
    if (*text == '\0')
        return false;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return true;
}

}  // namespace

std::string_view fileNameOf(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    // With no slash the whole text is the name, and a path ending in "/" gives an empty view.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view nameFromCommandLine(std::string_view cmdline)
{
    // find returns npos when there is no zero byte, and substr(0, npos) then keeps the whole text;
    // "/usr/bin/foo\0--x\0" gives "foo".
    return fileNameOf(cmdline.substr(0, cmdline.find('\0')));
}

std::string_view nameFromComm(std::string_view comm)
{
    // Only one closing newline is removed; other trailing characters stay.
    if (!comm.empty() && comm.back() == '\n')
        comm.remove_suffix(1);
    return comm;
}

std::string utf8FromWide(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text)
        Core::appendUtf8(out, static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(c)));
    return out;
}

std::string processExecutablePath(pid_t pid)
{
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink adds no zero byte and reports a cut-off result only by filling the whole buffer, so
    // a result as long as the buffer is taken as possibly cut: the buffer doubles (256, 512, 1024
    // ...) and the read is tried again.
    std::string target(256, '\0');
    for (;;) {
        const ssize_t got = ::readlink(link.c_str(), target.data(), target.size());
        if (got < 0)
            return {};
        if (static_cast<std::size_t>(got) < target.size()) {
            target.resize(static_cast<std::size_t>(got));
            break;
        }
        target.resize(target.size() * 2);
    }
    // The length test keeps a target that is exactly " (deleted)" from becoming empty, which would
    // read as "unreadable".
    if (target.size() > kDeletedMark.size() && target.ends_with(kDeletedMark))
        target.resize(target.size() - kDeletedMark.size());
    return target;
}

std::optional<std::vector<ProcessEntry>> processSnapshot()
{
    // The closedir deleter closes the folder on every return path.
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc)
        return std::nullopt;

    std::vector<ProcessEntry> entries;
    while (const dirent* item = ::readdir(proc.get())) {
        if (!isProcessId(item->d_name))
            continue;
        ProcessEntry entry;
        entry.pid = static_cast<pid_t>(std::strtol(item->d_name, nullptr, 10));
        entry.executablePath = processExecutablePath(entry.pid);
        if (!entry.executablePath.empty()) {
            entry.name = std::string(fileNameOf(entry.executablePath));
        } else {
            const std::string base = "/proc/" + std::string(item->d_name);
            const std::optional<std::string> cmdline = readFileToEnd(base + "/cmdline");
            if (!cmdline)
                continue;  // ended meanwhile
            // An empty cmdline, or one starting with a zero byte, has no first argument to name
            // the process by, so the kernel name from comm is used.
            if (!cmdline->empty() && cmdline->front() != '\0') {
                entry.name = std::string(nameFromCommandLine(*cmdline));
            } else {
                const std::optional<std::string> comm = readFileToEnd(base + "/comm");
                if (!comm)
                    continue;
                entry.name = std::string(nameFromComm(*comm));
            }
        }
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return entries;
}

}  // namespace KOVA::Platform
