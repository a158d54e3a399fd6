#include "platform/misc_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/machine_info.h"
#include "core/new_file.h"
#include "platform/xdg_folders.h"

namespace KOVA::Platform::Misc {

using Core::Descriptor;
using Core::NewFile;

namespace {

namespace fs = std::filesystem;

constexpr double kBytesPerGiB = 1024.0 * 1024.0 * 1024.0;

}  // namespace

fs::path homeFolder()
{
    fs::path home = Xdg::homeFolder();
    return home.empty() ? fs::path("/") : home;
}

fs::path configHome() { return Xdg::configHome(homeFolder()); }

fs::path userDirectory(std::string_view name, std::string_view fallback)
{
    const fs::path home = homeFolder();
    return Xdg::userDirectory(name, home).value_or(home / std::string(fallback));
}

bool copyFile(std::string from, std::string to, bool failIfExists)
{
    // O_NONBLOCK: a FIFO opens at once, to be refused below.
    const Descriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status{};
    if (source.fd() < 0 || ::fstat(source.fd(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    struct stat existing{};
    if (failIfExists && ::lstat(to.c_str(), &existing) == 0)
        return false;  // known at once; commitNew below decides for sure

    // Written owner-only and given its bits once whole, so nobody the source
    // keeps out can read the copy while it is made. The set-user-ID,
    // set-group-ID and sticky bits stay behind: a copy made by root of
    // another user's program must not run as root.
    int error = 0;
    std::optional<NewFile> copy = NewFile::create(fs::path(to), 0600, error);
    // A failed copy is dropped: nothing partial remains.
    if (!copy || Core::copyInto(*copy, source.fd(), status.st_mode & 0777) != 0)
        return false;
    return (failIfExists ? copy->commitNew() : copy->commit()) == 0;
}

void removeFileReadonlyAttribute(const std::string& path)
{
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0)
        return;
    if ((status.st_mode & S_IWUSR) == 0)
        ::chmod(path.c_str(), (status.st_mode & 07777) | S_IWUSR);
}

double getDiskRemainSize(const std::string& path)
{
    if (path.empty())
        return 0;
    // A folder still to be made (an install folder) goes to the file system
    // of the nearest folder above it that exists: that one is asked.
    fs::path at = path;
    struct statvfs info{};
    while (::statvfs(at.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return 0;
        fs::path parent = at.parent_path();
        if (parent.empty())
            parent = ".";  // a relative path starts in the current folder
        if (parent == at)
            return 0;
        at = std::move(parent);
    }
    return static_cast<double>(info.f_bavail) * static_cast<double>(info.f_frsize) / kBytesPerGiB;
}

std::string getDefaultInstallPath() { return FileSystem::applicationSupportDirectory().generic_string(); }

}  // namespace KOVA::Platform::Misc
