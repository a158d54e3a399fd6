#include "platform/xdg_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/string_util.h"
#include "platform/whole_file.h"

namespace KOVA::Platform::Xdg {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDataSuffix = "/.local/share";
constexpr std::string_view kHomeVariable = "$HOME";

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

bool isAbsolute(std::string_view folder) { return !folder.empty() && folder.front() == '/'; }

}  // namespace

std::string userDatabaseHome()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0)
        size = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found == nullptr || found->pw_dir == nullptr)
        return {};
    return found->pw_dir;
}

fs::path homeFolder()
{
    const std::string home = environment("HOME");
    if (!home.empty())
        return home;
    return userDatabaseHome();
}

fs::path configHome(const fs::path& home)
{
    const std::string config = environment("XDG_CONFIG_HOME");
    if (isAbsolute(config))
        return config;
    return home / ".config";
}

fs::path dataHome(std::string_view xdgDataHome, std::string_view home, std::string_view userDatabaseHome)
{
    if (isAbsolute(xdgDataHome))
        return fs::path(xdgDataHome);
    if (!home.empty())
        return fs::path(std::string(home) + kDataSuffix);
    if (!userDatabaseHome.empty())
        return fs::path(std::string(userDatabaseHome) + kDataSuffix);
    return fs::path(kDataSuffix);
}

fs::path dataHome()
{
    const std::string xdgDataHome = environment("XDG_DATA_HOME");
    const std::string home = environment("HOME");
    if (isAbsolute(xdgDataHome) || !home.empty())
        return dataHome(xdgDataHome, home, {});
    return dataHome({}, {}, userDatabaseHome());
}

std::optional<fs::path> runtimeFolder()
{
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    if (isAbsolute(runtime))
        return runtime;
    return std::nullopt;
}

std::optional<fs::path> userDirFromText(std::string_view text, std::string_view key, const fs::path& home)
{
    std::optional<fs::path> folder;
    Core::LineReader lines(text);
    for (std::string_view line; lines.next(line);) {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (!line.starts_with(key) || line.substr(key.size(), 2) != "=\"")
            continue;
        std::string_view value = line.substr(key.size() + 2);
        const std::size_t close = value.find('"');
        if (close == std::string_view::npos)
            continue;
        value = value.substr(0, close);
        if (value.starts_with(kHomeVariable)) {
            std::string_view rest = value.substr(kHomeVariable.size());
            if (!rest.empty() && rest.front() != '/')
                continue;  // "$HOMEWORK" names no folder of the home
            while (!rest.empty() && rest.front() == '/')
                rest.remove_prefix(1);
            folder = rest.empty() ? home : home / std::string(rest);
        } else if (isAbsolute(value)) {
            folder = fs::path(std::string(value));
        }
    }
    return folder;
}

std::optional<fs::path> userDirectory(std::string_view name, const fs::path& home)
{
    const std::optional<std::string> text = readFileToEnd(configHome(home) / "user-dirs.dirs");
    if (!text)
        return std::nullopt;
    return userDirFromText(*text, "XDG_" + std::string(name) + "_DIR", home);
}

}  // namespace KOVA::Platform::Xdg

// --- This user's runtime folder, with its fallback --------------------------

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <iostream>

namespace KOVA::Platform::Xdg {

namespace {

constexpr const char* kPrivateRuntimePrefix = "kova-runtime-";

// Why the folder at `path` may not serve as this user's private folder;
// empty when it may. Looks through a descriptor opened without following
// links, so what is checked is what stands there, not what a link names.
std::string privateFolderFault(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOTDIR && errno != ELOOP)
            return std::strerror(errno);
        // Only to say what stands there: nothing is opened through it.
        struct stat link {};
        return ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) ? "it is a symbolic link"
                                                                           : "it is not a folder";
    }
    struct stat status {};
    const int statResult = ::fstat(fd, &status);
    const int statError = errno;
    ::close(fd);
    if (statResult != 0)
        return std::strerror(statError);
    std::string fault;
    if (status.st_uid != ::geteuid()) {
        fault = "it belongs to user ";
        fault += std::to_string(status.st_uid);
    } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(status.st_mode & 07777));
        fault = "others may write in it (mode ";
        fault += mode;
        fault += ')';
    }
    return fault;
}

}  // namespace

std::optional<fs::path> userRuntimeFolder(const fs::path& sharedTemp)
{
    if (std::optional<fs::path> runtime = runtimeFolder())
        return runtime;
    std::string name = kPrivateRuntimePrefix;
    name += std::to_string(::geteuid());
    const fs::path folder = sharedTemp / name;
    if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        std::cerr << "The private runtime folder " << folder.string()
                  << " cannot be made: " << std::strerror(errno) << std::endl;
        return std::nullopt;
    }
    if (const std::string fault = privateFolderFault(folder); !fault.empty()) {
        std::cerr << "The private runtime folder " << folder.string() << " is not used: " << fault << std::endl;
        return std::nullopt;
    }
    return folder;
}

}  // namespace KOVA::Platform::Xdg
