#include "service/patch_config.h"

#include <map>
#include <system_error>

#include "platform/machine_info.h"

namespace KOVA::Service {

namespace {

namespace fs = std::filesystem;

struct FolderSwitch {
    const char* name;
    fs::path LauncherPatchToolConfig::*folder;
    int missingCode;
};

// In the order the folders are read and checked.
const FolderSwitch kFolderSwitches[] = {
    {"-prePath", &LauncherPatchToolConfig::prePath, LauncherPatchToolConfig::kMissingPrePath},
    {"-nextPath", &LauncherPatchToolConfig::nextPath, LauncherPatchToolConfig::kMissingNextPath},
    {"-patchPath", &LauncherPatchToolConfig::patchPath, LauncherPatchToolConfig::kMissingPatchPath},
};

fs::path defaultFolder(const std::string& name)
{
    fs::path folder = fs::path(Platform::Misc::getCurrentPath()) / name;
    if (!fs::exists(folder))
        fs::create_directory(folder);
    return folder;
}

// A status that cannot be read (say, a parent folder that denies access)
// reads as nothing there: the folder cannot be used either way.
bool existsAt(const fs::path& path)
{
    std::error_code error;
    return fs::exists(path, error);
}

// The folder as the file system finds it: absolute, links and dot
// components resolved as far as it exists.
fs::path resolvedFolder(const fs::path& folder)
{
    std::error_code error;
    fs::path absolute = fs::absolute(folder, error);
    if (error)
        absolute = folder;
    fs::path resolved = fs::weakly_canonical(absolute, error);
    if (error)
        resolved = absolute.lexically_normal();
    // "a/b/" and "a/b" name the same folder.
    if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path())
        resolved = resolved.parent_path();
    return resolved;
}

// True when `inner` is `outer` or lies below it.
bool sameOrInside(const fs::path& inner, const fs::path& outer)
{
    const fs::path relative = inner.lexically_relative(outer);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

LauncherPatchToolConfig::LauncherPatchToolConfig()
{
    prePath = defaultFolder(kDefaultPreFolder);
    nextPath = defaultFolder(kDefaultNextFolder);
    patchPath = defaultFolder(kDefaultPatchFolder);
}

int LauncherPatchToolConfig::parse(std::vector<char*> arguments)
{
    return LauncherToolConfig::parse(std::move(arguments));
}

int LauncherPatchToolConfig::parse(int argc, char** argv)
{
    // A refused platform setting ends the parse before any folder is looked at.
    if (LauncherToolConfig::parse(argc, argv) != 0)
        return result;

    const std::map<std::string, std::string> switches = parseArguments(argc, argv);
    for (const FolderSwitch& entry : kFolderSwitches) {
        const auto found = switches.find(entry.name);
        if (found != switches.end())
            this->*entry.folder = fs::path(found->second);
    }

    for (const FolderSwitch& entry : kFolderSwitches) {
        const fs::path& folder = this->*entry.folder;
        const std::string text = folder.string();
        if (!text.empty() && !existsAt(folder)) {
            errorText = text + kMissingFolderText;
            result = entry.missingCode;
            return result;
        }
    }
    if (const std::string problem = patchFolderProblem(); !problem.empty()) {
        errorText = problem;
        result = kMissingPatchPath;
    }
    return result;
}

std::string LauncherPatchToolConfig::patchFolderProblem() const
{
    if (patchPath.empty())
        return std::string();
    const fs::path patch = resolvedFolder(patchPath);
    const struct {
        const fs::path& folder;
        const char* name;
    } versions[] = {{prePath, "previous"}, {nextPath, "current"}};
    for (const auto& version : versions) {
        if (version.folder.empty())
            continue;
        const fs::path folder = resolvedFolder(version.folder);
        if (!sameOrInside(patch, folder))
            continue;
        const std::string where = patch == folder ? " is the " : " lies inside the ";
        return patchPath.string() + where + version.name + " version folder " + version.folder.string() +
               "; the patch folder must lie outside both version folders!";
    }
    return std::string();
}

}  // namespace KOVA::Service
