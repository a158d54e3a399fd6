/*
 * Implements the single-instance guard and the process lookups. takeGuard builds the lock file's
 * path with duplicateGuardPath, opens it and tries a non-blocking exclusive flock. The file-scope
 * guardDescriptor and guardName are the state that isDuplicateRun, isDuplicateRunEx and
 * releaseDuplicateChecker share. The lookups turn wide names into UTF-8 and scan one
 * processSnapshot in its order.
 */
#include "platform/misc_process.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "platform/process_table.h"
#include "platform/xdg_folders.h"

namespace KOVA::Platform::Misc {

namespace {

// The guard this process holds: the descriptor that carries the lock and
// the name it was taken for. One per process, as the Windows mutex handle.
int guardDescriptor = -1;
// Empty whenever guardDescriptor is -1; it is set and cleared together with the descriptor.
std::string guardName;

bool takeGuard(const std::string& name)
{
    // A second call with the same name changes nothing. A different name goes on and, if its lock
    // is won, replaces the guard held so far.
    if (guardDescriptor >= 0 && guardName == name)
        return false;  // already ours

    const std::optional<std::string> path = duplicateGuardPath(name);
    if (!path) {
        std::cerr << "Failed to create the instance lock " << name << ": no runtime folder" << std::endl;
        return false;
    }
    const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        std::cerr << "Failed to create the instance lock " << *path << ": " << std::strerror(errno) << std::endl;
        return false;
    }
    // EINTR is retried. On EWOULDBLOCK the new descriptor is closed, and any guard this process
    // already holds stays as it was.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return true;  // another process holds it
        std::cerr << "Failed to lock the instance lock " << *path << ": " << std::strerror(error) << std::endl;
        return false;
    }
    // The old guard is dropped only once the new lock is held, so a failed switch of names keeps
    // the old one.
    releaseDuplicateChecker();
    guardDescriptor = fd;
    guardName = name;
    return false;
}

}  // namespace

std::optional<std::string> duplicateGuardPath(const std::string& name)
{
    const std::optional<std::filesystem::path> folder = Xdg::userRuntimeFolder();
    if (!folder)
        return std::nullopt;
    std::string path = folder->string();
    path += '/';
    path += name;
    path += ".lock";
    return path;
}

bool FindProcessByNamePath(std::wstring name, std::wstring path)
{
    const std::string wantedName = utf8FromWide(name);
    const std::string wantedPath = utf8FromWide(path);
    const auto processes = processSnapshot();
    if (!processes)
        return false;
    for (const ProcessEntry& process : *processes) {
        // An empty executable path never matches, not even when `path` is empty.
        if (process.name == wantedName && !process.executablePath.empty() &&
            process.executablePath == wantedPath)
            return true;
    }
    return false;
}

unsigned long GetProcessIdByNameExceptSelf(std::wstring name, unsigned long skip)
{
    const std::string wantedName = utf8FromWide(name);
    const auto processes = processSnapshot();
    if (!processes)
        return 0;
    for (const ProcessEntry& process : *processes) {
        // The first match in snapshot order wins.
        if (process.name == wantedName && static_cast<unsigned long>(process.pid) != skip)
            return static_cast<unsigned long>(process.pid);
    }
    return 0;
}

bool isDuplicateRun() { return takeGuard(kLauncherMutexName); }

bool isDuplicateRunEx()
{
    std::string name(fileNameOf(processExecutablePath(::getpid())));
    // With dot > 0, a name like ".probe" stays whole. "archive.tar.gz" becomes "archive.tar",
    // because only the last extension goes.
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    return takeGuard(name);
}

void releaseDuplicateChecker()
{
    if (guardDescriptor >= 0)
        ::close(guardDescriptor);
    // Reset even when nothing was held, so the state is always "no guard" afterwards.
    guardDescriptor = -1;
    guardName.clear();
}

}  // namespace KOVA::Platform::Misc
