#include "platform/misc_files.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "platform/machine_info.h"
#include "platform/xdg_folders.h"

namespace KOVA::Platform::Misc {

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
    std::error_code ec;
    if (!fs::is_regular_file(from, ec))
        return false;
    const fs::copy_options options =
        failIfExists ? fs::copy_options::none : fs::copy_options::overwrite_existing;
    return fs::copy_file(from, to, options, ec) && !ec;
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
    struct statvfs info{};
    if (path.empty() || ::statvfs(path.c_str(), &info) != 0)
        return 0;
    return static_cast<double>(info.f_bavail) * static_cast<double>(info.f_frsize) / kBytesPerGiB;
}

std::string getDefaultInstallPath() { return FileSystem::applicationSupportDirectory().generic_string(); }

}  // namespace KOVA::Platform::Misc
