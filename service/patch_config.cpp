#include "service/patch_config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include "core/folder_walk.h"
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

// A folder the check could not look at for want of descriptors or memory
// (or another failure that says nothing about the folder: see
// Core::isOutOfReach). Thrown by the walks below and caught by
// checkPatchFolder alone, which makes it the check's problem.
struct Unseen {
    std::string folder;  // its text: the folder's as given, then the names below it
    const char* how;     // "opened" or "read"
    int error;
};

// `folder`'s text followed by `below` (names below it, "" for itself).
std::string textBelow(const fs::path& folder, const std::string& below)
{
    std::string text = folder.string();
    if (below.empty())
        return text;
    if (!text.empty() && text.back() != '/')
        text += '/';
    return text + below;
}

// The device and inode of the folder `fd`. A folder that is out of reach
// gives false; any other failure throws Unseen for `text`.
bool identify(int fd, const std::string& text, Core::FileId& id)
{
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        const int error = errno;
        if (Core::isOutOfReach(error))
            return false;
        throw Unseen{text, "opened", error};
    }
    id = Core::FileId::of(status);
    return true;
}

// The folder `folder` names (opened as the walk opens it, links followed)
// and then every folder above it as ".." leads up from it, one level at a
// time, to the root: nearest first. The file system answers, not the
// path's text, so a link, a bind mount or "." leads to the folder itself.
// Empty when the folder is out of reach (Core::isOutOfReach); shorter when
// a parent is. Throws Unseen for any other failure.
std::vector<Core::FileId> folderAndParents(const fs::path& folder)
{
    std::vector<Core::FileId> chain;
    std::string text = folder.string();
    Core::Descriptor current(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Core::FileId id;
    if (!identify(current.fd(), text, id))
        return chain;
    chain.push_back(id);
    for (;;) {
        text = textBelow(text, "..");
        Core::Descriptor parent(::openat(current.fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        // The root is its own parent.
        if (!identify(parent.fd(), text, id) || id == chain.back())
            return chain;
        chain.push_back(id);
        current = std::move(parent);
    }
}

bool holds(const std::vector<Core::FileId>& chain, const Core::FileId& folder)
{
    return std::find(chain.begin() + 1, chain.end(), folder) != chain.end();
}

// The folder `folder` names (links followed, as the walk opens it) and
// every folder below it that a walk entering folders without following
// links reaches, mounts crossed (Core::walkFolderTree): the folders that
// the walk, the patch folder's writer and its sweep can meet below it,
// sorted. A folder is identified by what opening it gives, so a bind mount
// counts as the folder it shows. Folders out of reach are passed by; empty
// when `folder` is. Throws Unseen for a folder that could not be looked at.
std::vector<Core::FileId> folderTree(const fs::path& folder)
{
    class Collect : public Core::FolderVisitor {
    public:
        bool enter(const Core::WalkedFolder& found) override
        {
            tree.push_back(found.id);
            return true;
        }
        std::vector<Core::FileId> tree;
    } collect;
    const Core::Descriptor root(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Core::FileId id;
    if (!identify(root.fd(), folder.string(), id))
        return {};
    Core::FolderWalkFailure failure;
    const int error = Core::walkFolderTree(root.fd(), collect, Core::kEveryDepth, &failure);
    // Only the walk's root fails with a folder out of reach.
    if (error != 0 && !Core::isOutOfReach(error))
        throw Unseen{textBelow(folder, failure.path), failure.listing ? "read" : "opened", error};
    std::sort(collect.tree.begin(), collect.tree.end());
    return collect.tree;
}

bool contains(const std::vector<Core::FileId>& tree, const Core::FileId& folder)
{
    return std::binary_search(tree.begin(), tree.end(), folder);
}

bool meet(const std::vector<Core::FileId>& one, const std::vector<Core::FileId>& other)
{
    for (const Core::FileId& folder : one) {
        if (contains(other, folder))
            return true;
    }
    return false;
}

// The comparison of checkPatchFolder, which turns an Unseen into its
// problem.
LauncherPatchToolConfig::PatchFolderCheck compareFolders(const fs::path& prePath, const fs::path& nextPath,
                                                         const fs::path& patchPath)
{
    LauncherPatchToolConfig::PatchFolderCheck check;
    const struct {
        const fs::path& folder;
        const char* name;
    } versions[] = {{prePath, "previous"}, {nextPath, "current"}};
    const std::vector<Core::FileId> patch = patchPath.empty() ? std::vector<Core::FileId>() : folderAndParents(patchPath);
    // Walked only when the parents do not decide: a patch folder high up
    // (the root, a home folder) is refused without a walk of all below it.
    std::optional<std::vector<Core::FileId>> patchTree;
    const auto patchTreeNow = [&]() -> const std::vector<Core::FileId>& {
        if (!patchTree)
            patchTree = folderTree(patchPath);
        return *patchTree;
    };
    for (const auto& version : versions) {
        if (version.folder.empty())
            continue;
        const std::vector<Core::FileId> folder = folderAndParents(version.folder);
        if (folder.empty())
            continue;
        const std::vector<Core::FileId> tree = folderTree(version.folder);
        check.versionFolders.insert(check.versionFolders.end(), tree.begin(), tree.end());
        if (patch.empty() || !check.problem.empty())
            continue;
        // ".." from the root of a mount leads to where it is mounted, not to
        // where its folder lies, so the parents alone miss a bind mount:
        // the trees below both are compared as well.
        const char* where = nullptr;
        if (patch.front() == folder.front())
            where = " is the ";
        else if (holds(patch, folder.front()) || contains(tree, patch.front()))
            where = " lies inside the ";
        else if (holds(folder, patch.front()) || contains(patchTreeNow(), folder.front()))
            where = " holds the ";
        else if (meet(patchTreeNow(), tree))
            where = " reaches into the ";
        else
            continue;
        check.problem = patchPath.string() + where + version.name + " version folder " + version.folder.string() +
                        "; the patch folder must lie outside both version folders!";
    }
    std::sort(check.versionFolders.begin(), check.versionFolders.end());
    return check;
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
    return checkPatchFolder().problem;
}

LauncherPatchToolConfig::PatchFolderCheck LauncherPatchToolConfig::checkPatchFolder() const
{
    PatchFolderCheck check;
    try {
        check = compareFolders(prePath, nextPath, patchPath);
    } catch (const Unseen& unseen) {
        check.problem = unseen.folder + " could not be " + unseen.how +
                        " to compare the patch folder with the version folders: " +
                        std::system_category().message(unseen.error) +
                        "; nothing is written until every folder can be compared!";
        check.versionFolders.clear();
    }
    return check;
}

}  // namespace KOVA::Service
