#include "platform/misc_files.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/machine_info.h"

namespace KOVA::Platform::Misc {

namespace {

namespace fs = std::filesystem;

constexpr double kBytesPerGiB = 1024.0 * 1024.0 * 1024.0;

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The value of `variable` in a user-dirs.dirs text, unquoted; nullopt when
// it is not set there.
std::optional<std::string> userDirsValue(const std::string& text, const std::string& variable)
{
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty() || line.front() == '#' || !line.starts_with(variable + "="))
            continue;
        line.remove_prefix(variable.size() + 1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.size() >= 2 && line.front() == '"' && line.back() == '"')
            line = line.substr(1, line.size() - 2);
        found = std::string(line);  // the last setting wins, as when the file is sourced
    }
    return found;
}

}  // namespace

fs::path homeFolder()
{
    const std::string home = environment("HOME");
    if (!home.empty())
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir)
        return result->pw_dir;
    return "/";
}

fs::path configHome()
{
    const std::string config = environment("XDG_CONFIG_HOME");
    if (!config.empty() && config.front() == '/')
        return config;
    return homeFolder() / ".config";
}

fs::path userDirectory(std::string_view name, std::string_view fallback)
{
    const fs::path home = homeFolder();
    std::ifstream file(configHome() / "user-dirs.dirs", std::ios::binary);
    if (file) {
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (std::optional<std::string> value =
                userDirsValue(text, "XDG_" + std::string(name) + "_DIR")) {
            if (*value == "$HOME")
                return home;
            if (value->starts_with("$HOME/"))
                return home / value->substr(6);
            if (!value->empty() && value->front() == '/')
                return *value;
        }
    }
    return home / std::string(fallback);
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
