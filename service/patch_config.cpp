#include "service/patch_config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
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

// The names of the folders in the folder `fd`, links not followed; those
// that cannot be told (a listing that fails part way) are left out.
std::vector<std::string> subfolderNames(int fd)
{
    std::vector<std::string> names;
    const int listFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return names;
    DIR* list = ::fdopendir(listFd);
    if (list == nullptr) {
        ::close(listFd);
        return names;
    }
    while (const dirent* entry = ::readdir(list)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat status {};
        if (entry->d_type == DT_DIR ||
            (entry->d_type == DT_UNKNOWN && ::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISDIR(status.st_mode)))
            names.emplace_back(name);
    }
    ::closedir(list);
    return names;
}

// The folder `folder` names (links followed, as the walk opens it) and
// every folder below it that a walk entering folders without following
// links reaches, mounts crossed: the folders that the walk, the patch
// folder's writer and its sweep can meet below it, sorted. A
// folder is identified by what opening it gives, so a bind mount counts as
// the folder it shows; each is entered once. Folders that cannot be opened
// or listed are passed by. Empty when `folder` cannot be opened.
std::vector<Core::FileId> folderTree(const fs::path& folder)
{
    std::vector<Core::FileId> tree;
    std::vector<Core::Descriptor> pending;
    pending.emplace_back(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (!pending.empty()) {
        const Core::Descriptor current = std::move(pending.back());
        pending.pop_back();
        Core::FileId id;
        if (current.fd() < 0 || !identify(current.fd(), id))
            continue;
        const auto at = std::lower_bound(tree.begin(), tree.end(), id);
        if (at != tree.end() && *at == id)
            continue;
        tree.insert(at, id);
        for (const std::string& name : subfolderNames(current.fd()))
            pending.emplace_back(
                ::openat(current.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return tree;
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

}  // namespace KOVA::Service
