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
    LauncherToolConfig::parse(argc, argv);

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
            break;
        }
    }
    return result;
}

}  // namespace KOVA::Service
