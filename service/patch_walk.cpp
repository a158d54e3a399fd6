#include "service/patch_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <variant>
#include <vector>

#include "core/string_util.h"
#include "platform/bsdiff.h"
#include "core/new_file.h"
#include "service/patch_sha1.h"
#include "service/patch_tool.h"

namespace KOVA::Service {

namespace {

namespace fs = std::filesystem;
using Core::FolderBelow;
using Core::NewFile;

// The stop is waited for once per entry while the walk decides; while it
// writes, it is only looked at between entries.
constexpr auto kEntryStopWait = std::chrono::milliseconds(1);
constexpr auto kWriteStopWait = std::chrono::milliseconds(0);

// Copies and patches get the mode a plain create gives (less the umask);
// a copy then takes its source's permission bits.
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kPermissionBits = 07777;

// One file the walk makes in the patch folder.
struct PatchFolderWrite {
    enum class Kind {
        Copy,   // the entry's bytes and permission bits
        Link,   // a symbolic link holding linkTarget
        Patch,  // the BSDIFF40 patch from previousFile to the entry
    };
    Kind kind = Kind::Copy;
    std::string name;          // below the patch folder, "/" between parts
    std::string entryText;     // the current entry it is made from
    std::string previousFile;  // Patch only
    std::string linkTarget;    // Link only
    // A link copied by the platform-1 link steps: its failure is not the
    // walk's to report, it leaves postProcess.
    bool failureLeavesTheWalk = false;
};

// One step of an entry as the walk takes it: a log line or a write.
using WalkStep = std::variant<std::string, PatchFolderWrite>;
using EntrySteps = std::vector<WalkStep>;

struct WalkFolders {
    std::string previous;
    std::string current;
    std::string patch;
};

// A failure the walk reports: its result code and error text.
struct WalkFailure {
    int code;
    std::string text;
};

std::error_code errnoCode(int error)
{
    return std::error_code(error, std::generic_category());
}

std::string leafOf(const std::string& name)
{
    return fs::path(name).filename().string();
}

// The write that copies `entry` as it is: a link as a link.
PatchFolderWrite copyOf(const fs::directory_entry& entry, const std::string& relative,
                        const std::string& entryText)
{
    PatchFolderWrite write;
    write.name = relative;
    write.entryText = entryText;
    if (entry.is_symlink()) {
        write.kind = PatchFolderWrite::Kind::Link;
        write.linkTarget = fs::read_symlink(entry.path()).string();
    }
    return write;
}

// Decides every entry's outcome, with its lines and writes in the order the
// walk takes them, writing nothing. nullopt when `stopRequested` answers
// true before an entry. Throws what looking at the folders throws.
std::optional<std::vector<EntrySteps>> planWalk(const WalkFolders& folders, bool macBuild,
                                                int fileTotal,
                                                const std::function<bool()>& stopRequested)
{
    const std::vector<std::string> ignored = macBuild ? kIgnoredPatterns : std::vector<std::string>();
    const std::string total = std::to_string(fileTotal);
    std::vector<EntrySteps> plan;
    int n = 0;

    for (fs::recursive_directory_iterator walk(folders.current), end; walk != end; ++walk) {
        if (stopRequested())
            return std::nullopt;
        const fs::directory_entry& entry = *walk;
        const std::string entryText = entry.path().string();
        const std::string relative = relativeEntryPath(folders.current, entryText);
        if (findExcludedPattern(kExcludedPatterns.begin(), kExcludedPatterns.end(), relative) !=
            kExcludedPatterns.end())
            continue;

        const std::string name = entry.path().filename().string();
        const std::string previousFile = folders.previous + "/" + relative;
        EntrySteps steps;
        bool linkCopied = false;

        if (macBuild) {
            steps.emplace_back(" " + name + " checking..");
            if (entry.is_symlink()) {
                // A previous twin that is no link (a file or folder the new
                // version replaced by a link) has no target to compare: the
                // link is new to it.
                PatchFolderWrite link = copyOf(entry, relative, entryText);
                link.failureLeavesTheWalk = true;
                const bool sameTarget =
                    fs::exists(previousFile) && fs::is_symlink(fs::symlink_status(previousFile)) &&
                    Core::StringUtil::isEqual(fs::read_symlink(previousFile).string(), link.linkTarget,
                                              Core::CaseSensitive);
                if (!sameTarget) {
                    steps.emplace_back("(added) " + entryText + " " + std::to_string(n) + "/" + total);
                    steps.emplace_back(std::move(link));
                    linkCopied = true;
                }
            }
        }

        if (entry.is_regular_file()) {
            ++n;
            const std::string prefix = std::to_string(n) + "/" + total + " ";
            const std::string extension = entry.path().filename().extension().string();
            // A link of the macOS build whose previous twin is a folder (or
            // a link to one) has no previous file to be patched against: it
            // is new, and the copy is the link itself.
            const bool isNew = !fs::exists(previousFile) ||
                               (macBuild && entry.is_symlink() && !fs::is_regular_file(previousFile));
            const auto isIgnored = [&] {
                for (const std::string& pattern : ignored) {
                    if (extension.find(pattern) != std::string::npos)
                        return true;
                }
                return false;
            };

            if (isNew) {
                steps.emplace_back(prefix + "(added) " + name);
                if (!linkCopied)
                    steps.emplace_back(copyOf(entry, relative, entryText));
            } else if (isIgnored()) {
                steps.emplace_back(prefix + "(ignored) " + name);
            } else if (computeFileSha1(entryText) == computeFileSha1(previousFile)) {
                steps.emplace_back(prefix + "(same) " + name);
            } else {
                PatchFolderWrite patch;
                patch.kind = PatchFolderWrite::Kind::Patch;
                patch.name = relative + "_patch";
                patch.entryText = entryText;
                patch.previousFile = previousFile;
                steps.emplace_back(std::move(patch));
                steps.emplace_back(prefix + "(modified) " + name);
            }
        }
        if (!steps.empty())
            plan.push_back(std::move(steps));
    }
    return plan;
}

std::string describe(const PatchFolderWrite& write)
{
    return (write.kind == PatchFolderWrite::Kind::Patch ? "the patch of " : "the copy of ") + write.entryText;
}

// The error text for a name in the patch folder that two entries would
// make, or "" when the plan makes every name once. A name is made by a
// write, or as a folder holding one.
std::string nameClash(const std::vector<EntrySteps>& plan, const std::string& patchFolder)
{
    const auto clash = [&](const std::string& name, const std::string& first, const std::string& second) {
        return "Two entries would be written to one name in the patch folder, " + patchFolder + "/" + name +
               ": " + first + " and " + second + ". Nothing was written.";
    };
    std::map<std::string, const PatchFolderWrite*> files;
    std::map<std::string, const PatchFolderWrite*> folders;  // with the first write below each
    for (const EntrySteps& steps : plan) {
        for (const WalkStep& step : steps) {
            const PatchFolderWrite* write = std::get_if<PatchFolderWrite>(&step);
            if (write == nullptr)
                continue;
            const auto [made, added] = files.emplace(write->name, write);
            if (!added) {
                // Copies keep their entries' names, which differ, so one of
                // the two is a patch; it is named first.
                const bool laterIsPatch = write->kind == PatchFolderWrite::Kind::Patch;
                return clash(write->name, describe(laterIsPatch ? *write : *made->second),
                             describe(laterIsPatch ? *made->second : *write));
            }
            for (fs::path folder = fs::path(write->name).parent_path(); !folder.empty();
                 folder = folder.parent_path())
                folders.emplace(folder.string(), write);
        }
    }
    for (const auto& [name, write] : files) {
        if (const auto folder = folders.find(name); folder != folders.end())
            return clash(name, describe(*write), "the folder holding " + describe(*folder->second));
    }
    return std::string();
}

// Makes the planned files in the patch folder. Each is made as a NewFile
// (or a placed link) in a folder opened from the patch folder one name at a
// time without following links: a link that an earlier run, or anyone who
// could write there, left at a file's name or on the way to it is replaced,
// never written through. Used on the job worker only.
class PatchFolderWriter {
public:
    explicit PatchFolderWriter(std::string patchFolder) : patchFolder_(std::move(patchFolder)) {}

    // Makes `write`. A failure the walk reports is returned; the failure of
    // a link copy of the link steps is thrown (fs::filesystem_error).
    std::optional<WalkFailure> make(const PatchFolderWrite& write)
    {
        if (write.kind == PatchFolderWrite::Kind::Patch)
            return makePatch(write);
        if (write.failureLeavesTheWalk) {
            makeCopy(write);
            return std::nullopt;
        }
        try {
            makeCopy(write);
        } catch (const std::exception& failure) {
            return WalkFailure{LauncherPatchMakerTool::kAborted, std::string("[Error]") + failure.what()};
        }
        return std::nullopt;
    }

private:
    std::string targetOf(const PatchFolderWrite& write) const { return patchFolder_ + "/" + write.name; }

    // The folder that holds `name`, made where missing. Throws
    // fs::filesystem_error.
    FolderBelow folderOf(const std::string& name) const
    {
        const fs::path parent = fs::path(name).parent_path();
        int error = 0;
        std::optional<FolderBelow> folder = FolderBelow::open(patchFolder_, parent, true, error);
        if (!folder)
            throw fs::filesystem_error("cannot create directories", fs::path(patchFolder_) / parent,
                                       errnoCode(error));
        return std::move(*folder);
    }

    // Throws fs::filesystem_error.
    void makeCopy(const PatchFolderWrite& write)
    {
        const std::string target = targetOf(write);
        const FolderBelow folder = folderOf(write.name);
        if (write.kind == PatchFolderWrite::Kind::Link) {
            if (const int error = Core::placeLink(folder, leafOf(write.name), write.linkTarget); error != 0)
                throw fs::filesystem_error("cannot copy symlink", write.entryText, target, errnoCode(error));
            return;
        }
        const auto failed = [&](int error) {
            return fs::filesystem_error("cannot copy file", write.entryText, target, errnoCode(error));
        };
        const Core::Descriptor source(::open(write.entryText.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat status {};
        if (source.fd() < 0 || ::fstat(source.fd(), &status) != 0)
            throw failed(errno);
        int error = 0;
        std::optional<NewFile> copy = NewFile::create(folder, leafOf(write.name), kNewFileMode, error);
        if (!copy)
            throw failed(error);
        if ((error = Core::copyInto(*copy, source.fd(), status.st_mode & kPermissionBits)) != 0 ||
            (error = copy->commit()) != 0)
            throw failed(error);
    }

    // A patch whose writing failed must never reach the uploader, nor one
    // an earlier run left at its name; a folder there is not ours to remove.
    static void removeFailedPatch(const std::optional<FolderBelow>& folder, const std::string& leaf) noexcept
    {
        if (folder)
            ::unlinkat(folder->fd(), leaf.c_str(), 0);
    }

    std::optional<WalkFailure> makePatch(const PatchFolderWrite& write)
    {
        const std::string target = targetOf(write);
        const std::string leaf = leafOf(write.name);
        std::optional<FolderBelow> folder;
        try {
            folder = folderOf(write.name);
            int error = 0;
            std::optional<NewFile> patch = NewFile::create(*folder, leaf, kNewFileMode, error);
            if (!patch)
                throw fs::filesystem_error("cannot create the patch file", target, errnoCode(error));
            Platform::Misc::bsdiff(write.previousFile, write.entryText, *patch, target);
        } catch (const std::system_error& failure) {
            removeFailedPatch(folder, leaf);
            return WalkFailure{LauncherPatchMakerTool::kPatchWriteFailed,
                               std::string(failure.what()) + "(" + std::to_string(failure.code().value()) + ")"};
        } catch (...) {
            removeFailedPatch(folder, leaf);
            throw;
        }
        return std::nullopt;
    }

    std::string patchFolder_;
};

}  // namespace

std::string folderText(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

std::string relativeEntryPath(const std::string& folder, const std::string& entryText)
{
    const bool root = !folder.empty() && folder.back() == '/';
    const std::size_t cut = root ? folder.size() : folder.size() + 1;
    if (entryText.size() <= cut || entryText.compare(0, folder.size(), folder) != 0 ||
        (!root && entryText[folder.size()] != '/'))
        throw std::out_of_range("The entry " + entryText + " does not lie below " + folder);
    return entryText.substr(cut);
}

int LauncherPatchMakerTool::postProcess()
{
    requireConfig();
    const WalkFolders folders{folderText(patchConfig_->prePath.string()),
                              folderText(patchConfig_->nextPath.string()),
                              folderText(patchConfig_->patchPath.string())};

    // Every outcome first, so that nothing is written for a run that cannot
    // be written whole.
    const std::optional<std::vector<EntrySteps>> plan =
        planWalk(folders, patchConfig_->platform == 1, fileTotal_,
                 [this] { return stopRequested(kEntryStopWait); });
    if (!plan) {
        fail(kAborted, kAbortText);
        return result_;
    }
    if (const std::string clash = nameClash(*plan, folders.patch); !clash.empty()) {
        fail(kPatchWriteFailed, clash);
        return result_;
    }

    PatchFolderWriter writer(folders.patch);
    for (const EntrySteps& steps : *plan) {
        if (stopRequested(kWriteStopWait)) {
            fail(kAborted, kAbortText);
            break;
        }
        for (const WalkStep& step : steps) {
            if (const std::string* line = std::get_if<std::string>(&step)) {
                printLog(*line);
                continue;
            }
            if (std::optional<WalkFailure> failure = writer.make(std::get<PatchFolderWrite>(step))) {
                fail(failure->code, std::move(failure->text));
                return result_;
            }
        }
    }
    return result_;
}

}  // namespace KOVA::Service
