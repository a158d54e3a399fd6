#include "service/patch_config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "core/new_file.h"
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

bool identify(int fd, Core::FileId& id)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return false;
    id = Core::FileId::of(status);
    return true;
}

// The folder `folder` names (opened as the walk opens it, links followed)
// and then every folder above it as ".." leads up from it, one level at a
// time, to the root: nearest first. The file system answers, not the
// path's text, so a link, a bind mount or "." leads to the folder itself.
// Empty when the folder cannot be opened; shorter when a parent cannot.
std::vector<Core::FileId> folderAndParents(const fs::path& folder)
{
    std::vector<Core::FileId> chain;
    Core::Descriptor current(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Core::FileId id;
    if (current.fd() < 0 || !identify(current.fd(), id))
        return chain;
    chain.push_back(id);
    for (;;) {
        Core::Descriptor parent(::openat(current.fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        // The root is its own parent.
        if (parent.fd() < 0 || !identify(parent.fd(), id) || id == chain.back())
            return chain;
        chain.push_back(id);
        current = std::move(parent);
    }
}

bool holds(const std::vector<Core::FileId>& chain, const Core::FileId& folder)
{
    return std::find(chain.begin() + 1, chain.end(), folder) != chain.end();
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
    const std::vector<Core::FileId> patch = folderAndParents(patchPath);
    if (patch.empty())
        return std::string();
    const struct {
        const fs::path& folder;
        const char* name;
    } versions[] = {{prePath, "previous"}, {nextPath, "current"}};
    for (const auto& version : versions) {
        if (version.folder.empty())
            continue;
        const std::vector<Core::FileId> folder = folderAndParents(version.folder);
        if (folder.empty())
            continue;
        const char* where = nullptr;
        if (patch.front() == folder.front())
            where = " is the ";
        else if (holds(patch, folder.front()))
            where = " lies inside the ";
        else if (holds(folder, patch.front()))
            where = " holds the ";
        else
            continue;
        return patchPath.string() + where + version.name + " version folder " + version.folder.string() +
               "; the patch folder must lie outside both version folders!";
    }
    return std::string();
}

}  // namespace KOVA::Service
