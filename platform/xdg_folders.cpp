#include "platform/xdg_folders.h"

#include <cstdlib>

#include "core/string_util.h"
#include "platform/whole_file.h"

namespace KOVA::Platform::Xdg {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHomeVariable = "$HOME";

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

bool isAbsolute(std::string_view folder) { return !folder.empty() && folder.front() == '/'; }

}  // namespace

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
