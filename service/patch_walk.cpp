#include "service/patch_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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

// A patch gets the mode a plain create gives (less the umask), but no
// permission bit that its current or its previous file lacks: its extra
// block holds the current file's bytes, and with the current file its diff
// block gives back the previous one's. A copy is made readable by its owner only and takes its source's
// permission bits once every byte is there, without set-user-ID, set-group-ID
// and sticky bits (as cp without -p): a private source is never readable by
// others through its copy or patch, not even while it is written.
constexpr mode_t kPatchFileMode = 0666;
constexpr mode_t kCopyFileMode = 0600;
constexpr mode_t kCopiedBits = 0777;

// A file the write pass reads (a copy's source, a patch's old or new file)
// as the decision pass found it below its version folder.
struct SourceFile {
    std::string folder;    // the version folder (a folderText)
    std::string relative;  // below it, as the walk gives it
    std::string path;      // the two joined, for messages
    // The name is a link to a file, which the decision pass followed.
    bool followsLink = false;
    // The regular file the decision pass found there; nullopt when it found
    // none (a folder, a named pipe, nothing).
    std::optional<Core::FileId> identity;
};

// One file the walk makes in the patch folder.
struct PatchFolderWrite {
    enum class Kind {
        Copy,   // the entry's bytes and permission bits
        Link,   // a symbolic link holding linkTarget
        Patch,  // the BSDIFF40 patch from `previous` to `source`
    };
    Kind kind = Kind::Copy;
    std::string name;          // below the patch folder, "/" between parts
    std::string entryText;     // the current entry it is made from
    SourceFile source;         // Copy and Patch: the current file
    SourceFile previous;       // Patch only
    std::string linkTarget;    // Link only
    // A link copied by the platform-1 link steps: its failure is not the
    // walk's to report, it leaves postProcess.
    bool failureLeavesTheWalk = false;
};

// One step of an entry as the walk takes it: a log line or a write. A
// write is held apart: most entries are a line alone ("(same)"), and a step
// costs no more than its line.
using WalkStep = std::variant<std::string, std::unique_ptr<PatchFolderWrite>>;

// Every entry's steps in the walk's order, one after another.
struct WalkPlan {
    std::vector<WalkStep> steps;
    // The steps of entry i end before steps[entryEnds[i]].
    std::vector<std::size_t> entryEnds;
};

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

// `relative` joined below the version folder `folder` (a folderText).
std::string joinBelow(const std::string& folder, const std::string& relative)
{
    return !folder.empty() && folder.back() == '/' ? folder + relative : folder + "/" + relative;
}

// A file opened below a version folder, with its fstat, or the errno that
// opening it gave.
struct OpenedSource {
    Core::Descriptor file;
    struct stat status {};
    int error = 0;

    bool isRegular() const { return error == 0 && S_ISREG(status.st_mode); }
    Core::FileId identity() const { return Core::FileId::of(status); }
};

// The folders below a version folder, opened as FolderBelow::open opens
// them (the version folder as named, each name below it with O_NOFOLLOW, so
// a link or a file on the way gives ENOTDIR) and kept open along the folder
// last asked for. The walk asks in its depth-first order, so a folder is
// opened once each time the walk comes to it, not once for each of its
// files, and the descriptors held are one per level of the last folder.
class FolderChain {
public:
    explicit FolderChain(std::string root) : root_(std::move(root)) {}

    // A descriptor of the folder `relative` ("/" between names; "" or "."
    // for the version folder), valid until the next call; -1 with `error`
    // set when it cannot be opened (EINVAL for an absolute path or "..").
    int open(const fs::path& relative, int& error)
    {
        if (relative.is_absolute()) {
            error = EINVAL;
            return -1;
        }
        if (folders_.empty()) {
            Core::Descriptor root(::open(root_.empty() ? "." : root_.c_str(), kFolderFlags));
            if (root.fd() < 0) {
                error = errno;
                return -1;
            }
            folders_.push_back(std::move(root));
        }
        std::size_t depth = 0;  // names of `relative` matched or opened so far
        for (const fs::path& part : relative) {
            const std::string& name = part.native();
            if (name.empty() || name == ".")
                continue;
            if (name == "..") {
                error = EINVAL;
                return -1;
            }
            if (depth < names_.size() && names_[depth] == name) {
                ++depth;
                continue;
            }
            truncate(depth);
            Core::Descriptor child(::openat(folders_.back().fd(), name.c_str(), kFolderFlags | O_NOFOLLOW));
            if (child.fd() < 0) {
                error = errno;
                return -1;
            }
            folders_.push_back(std::move(child));
            names_.push_back(name);
            ++depth;
        }
        truncate(depth);
        return folders_.back().fd();
    }

private:
    static constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

    // Keeps the version folder and the first `depth` folders below it.
    void truncate(std::size_t depth)
    {
        while (names_.size() > depth) {
            names_.pop_back();
            folders_.pop_back();
        }
    }

    std::string root_;
    std::vector<std::string> names_;          // the open folders below the root
    std::vector<Core::Descriptor> folders_;  // the root, then one per name
};

// Opens `relative` below the version folder of `folders`: the folders on
// the way one name at a time without following links (a link or a file on
// the way gives ENOTDIR), the file itself without waiting, so that a named
// pipe or a device there is never waited on, and, unless `followLink`,
// without following a link (ELOOP). Whatever opened is kept with its fstat;
// the caller decides whether it is the file it means. The descriptor stays
// non-blocking (reads of a regular file never wait anyway).
OpenedSource openBelow(FolderChain& folders, const std::string& relative, bool followLink)
{
    OpenedSource opened;
    const fs::path path(relative);
    const int parent = folders.open(path.parent_path(), opened.error);
    if (parent < 0)
        return opened;
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    opened.file = Core::Descriptor(::openat(parent, path.filename().c_str(), flags));
    if (opened.file.fd() < 0 || ::fstat(opened.file.fd(), &opened.status) != 0) {
        opened.error = errno;
        opened.file.close();
    }
    return opened;
}

// The same, opened from the version folder `folder` afresh, and a regular
// file handed on as an ordinary descriptor: for the write pass, which reads
// a file only when it is still what the decision pass found.
OpenedSource openBelow(const std::string& folder, const std::string& relative, bool followLink)
{
    FolderChain folders(folder);
    OpenedSource opened = openBelow(folders, relative, followLink);
    if (opened.isRegular()) {
        const int status = ::fcntl(opened.file.fd(), F_GETFL);
        if (status != -1)
            ::fcntl(opened.file.fd(), F_SETFL, status & ~O_NONBLOCK);
    }
    return opened;
}

// The source at `relative` below `folder`, as the decision pass finds it.
SourceFile sourceAt(const std::string& folder, const std::string& relative, bool followsLink,
                    const OpenedSource& opened)
{
    SourceFile source{folder, relative, joinBelow(folder, relative), followsLink, std::nullopt};
    if (opened.isRegular())
        source.identity = opened.identity();
    return source;
}

// True for the errors of openBelow that mean another thing stands at the
// name (or on the way to it) than a file; others (access denied) are the
// open's own failure.
bool nameChanged(int error)
{
    return error == ELOOP || error == ENOTDIR || error == ENOENT;
}

// Why `opened` is not the file `source` names as the decision pass found
// it, or "" when it is that file.
std::string changeOf(const SourceFile& source, const OpenedSource& opened)
{
    switch (opened.error) {
    case 0:
        break;
    case ELOOP:
        return source.followsLink ? "its link now leads round in a circle" : "it is now a symbolic link";
    case ENOTDIR:
        return "a folder on its way is no longer a folder";
    case ENOENT:
        return "it is gone";
    default:
        return errnoCode(opened.error).message();
    }
    if (S_ISFIFO(opened.status.st_mode))
        return "it is now a named pipe";
    if (S_ISDIR(opened.status.st_mode))
        return "it is now a folder";
    if (!S_ISREG(opened.status.st_mode))
        return "it is no longer a regular file";
    if (!source.identity || !(opened.identity() == *source.identity))
        return "it is now another file";
    return std::string();
}

// The previous file at `relative` below `folder`, opened as openBelow
// opens it, a link at its name followed (its target is what is compared).
// Nothing there, on the way or behind a link, gives ENOENT. Throws
// std::system_error ("Open failed :" and the path) for any other failure.
OpenedSource openPrevious(FolderChain& chain, const std::string& folder, const std::string& relative,
                          bool& isLink)
{
    isLink = false;
    OpenedSource opened = openBelow(chain, relative, false);
    if (opened.error == ELOOP) {
        isLink = true;
        opened = openBelow(chain, relative, true);
    }
    if (opened.error == ENOTDIR)
        opened.error = ENOENT;  // a folder on the way missing: nothing there
    if (opened.error != 0 && opened.error != ENOENT)
        throw std::system_error(errnoCode(opened.error), "Open failed :" + joinBelow(folder, relative));
    return opened;
}

// Digest of the regular file `opened`, read from its start.
std::string digestOf(const OpenedSource& opened, const std::string& path)
{
    if (::lseek(opened.file.fd(), 0, SEEK_SET) != 0)
        throw std::system_error(errnoCode(errno), "Read failed :" + path);
    return Sha1::ofDescriptor(opened.file.fd(), path);
}

// The write that copies `entry` as it is: a link as a link.
std::unique_ptr<PatchFolderWrite> copyOf(const fs::directory_entry& entry, const std::string& relative,
                                         const std::string& entryText)
{
    auto write = std::make_unique<PatchFolderWrite>();
    write->name = relative;
    write->entryText = entryText;
    if (entry.is_symlink()) {
        write->kind = PatchFolderWrite::Kind::Link;
        write->linkTarget = fs::read_symlink(entry.path()).string();
    }
    return write;
}

// Decides every entry's outcome, with its lines and writes in the order the
// walk takes them, writing nothing. nullopt when `stopRequested` answers
// true before an entry. Throws what looking at the folders throws.
std::optional<WalkPlan> planWalk(const WalkFolders& folders, bool macBuild, int fileTotal,
                                 const std::function<bool()>& stopRequested)
{
    const std::vector<std::string> ignored = macBuild ? kIgnoredPatterns : std::vector<std::string>();
    const std::string total = std::to_string(fileTotal);
    WalkPlan plan;
    std::vector<WalkStep>& steps = plan.steps;
    FolderChain currentFolders(folders.current);
    FolderChain previousFolders(folders.previous);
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
        const std::string previousFile = joinBelow(folders.previous, relative);
        const std::size_t entryStart = steps.size();
        bool linkCopied = false;

        if (macBuild) {
            steps.emplace_back(" " + name + " checking..");
            if (entry.is_symlink()) {
                // A previous twin that is no link (a file or folder the new
                // version replaced by a link) has no target to compare: the
                // link is new to it.
                std::unique_ptr<PatchFolderWrite> link = copyOf(entry, relative, entryText);
                link->failureLeavesTheWalk = true;
                const bool sameTarget =
                    fs::exists(previousFile) && fs::is_symlink(fs::symlink_status(previousFile)) &&
                    Core::StringUtil::isEqual(fs::read_symlink(previousFile).string(), link->linkTarget,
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
            // The entry is read through its own name below the current
            // folder; a link there (which the walk's look followed) is
            // followed, to the file it led to then.
            const bool entryIsLink = entry.is_symlink();
            bool previousIsLink = false;
            const OpenedSource previous =
                openPrevious(previousFolders, folders.previous, relative, previousIsLink);
            const bool previousExists = previous.error == 0;
            // A link of the macOS build whose previous twin is a folder (or
            // a link to one) has no previous file to be patched against: it
            // is new, and the copy is the link itself.
            const bool isNew = !previousExists || (macBuild && entryIsLink && !previous.isRegular());
            const auto isIgnored = [&] {
                for (const std::string& pattern : ignored) {
                    if (extension.find(pattern) != std::string::npos)
                        return true;
                }
                return false;
            };

            if (isNew) {
                steps.emplace_back(prefix + "(added) " + name);
                if (!linkCopied) {
                    std::unique_ptr<PatchFolderWrite> copy = copyOf(entry, relative, entryText);
                    if (copy->kind == PatchFolderWrite::Kind::Copy) {
                        const OpenedSource source = openBelow(currentFolders, relative, false);
                        copy->source = sourceAt(folders.current, relative, false, source);
                    }
                    steps.emplace_back(std::move(copy));
                }
            } else if (isIgnored()) {
                steps.emplace_back(prefix + "(ignored) " + name);
            } else {
                const OpenedSource current = openBelow(currentFolders, relative, entryIsLink);
                if (!current.isRegular()) {
                    const int error = current.error != 0 ? current.error : EINVAL;
                    throw std::system_error(errnoCode(error), "Open failed :" + entryText);
                }
                // A previous twin that is no regular file digests to "" and
                // so differs; its patch then fails to open it.
                const std::string previousDigest =
                    previous.isRegular() ? digestOf(previous, previousFile) : std::string();
                if (digestOf(current, entryText) == previousDigest) {
                    steps.emplace_back(prefix + "(same) " + name);
                } else {
                    auto patch = std::make_unique<PatchFolderWrite>();
                    patch->kind = PatchFolderWrite::Kind::Patch;
                    patch->name = relative + "_patch";
                    patch->entryText = entryText;
                    patch->source = sourceAt(folders.current, relative, entryIsLink, current);
                    patch->previous = sourceAt(folders.previous, relative, previousIsLink, previous);
                    steps.emplace_back(std::move(patch));
                    steps.emplace_back(prefix + "(modified) " + name);
                }
            }
        }
        if (steps.size() != entryStart)
            plan.entryEnds.push_back(steps.size());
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
std::string nameClash(const WalkPlan& plan, const std::string& patchFolder)
{
    const auto clash = [&](const std::string& name, const std::string& first, const std::string& second) {
        return "Two entries would be written to one name in the patch folder, " + patchFolder + "/" + name +
               ": " + first + " and " + second + ". Nothing was written.";
    };
    std::map<std::string, const PatchFolderWrite*> files;
    std::map<std::string, const PatchFolderWrite*> folders;  // with the first write below each
    for (const WalkStep& step : plan.steps) {
        const auto* held = std::get_if<std::unique_ptr<PatchFolderWrite>>(&step);
        if (held == nullptr)
            continue;
        const PatchFolderWrite* write = held->get();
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

    // Reads the source only when it is still the file the decision pass
    // found below the current folder. Throws fs::filesystem_error, and
    // std::runtime_error when the source changed.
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
        const OpenedSource source = openBelow(write.source.folder, write.source.relative, false);
        if (source.error != 0 && !nameChanged(source.error))
            throw failed(source.error);
        if (const std::string change = changeOf(write.source, source); !change.empty())
            throw std::runtime_error("Cannot copy " + write.source.path + ": it changed after the walk found it (" +
                                     change + "). Nothing of it was written to the patch folder.");
        int error = 0;
        std::optional<NewFile> copy = NewFile::create(folder, leafOf(write.name), kCopyFileMode, error);
        if (!copy)
            throw failed(error);
        if ((error = Core::copyInto(*copy, source.file.fd(), source.status.st_mode & kCopiedBits)) != 0 ||
            (error = copy->commit()) != 0)
            throw failed(error);
    }

    // Opens `source` for the engine, checked to be the regular file the
    // decision pass found. Throws std::system_error with `openCode` (the
    // engine's code for a file it cannot open) and the engine's message, or
    // with what changed.
    static OpenedSource openForPatch(const SourceFile& source, int openCode)
    {
        OpenedSource opened = openBelow(source.folder, source.relative, source.followsLink);
        const std::error_code code(openCode, std::iostream_category());
        if (!source.identity || (opened.error != 0 && !nameChanged(opened.error)))
            throw std::system_error(code, "Open failed :" + source.path);
        if (const std::string change = changeOf(source, opened); !change.empty())
            throw std::system_error(code, "Open failed :" + source.path +
                                              " (it changed after the walk compared it: " + change + ")");
        return opened;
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
            using Platform::Bsdiff::DiffError::kNewOpen;
            using Platform::Bsdiff::DiffError::kOldOpen;
            const OpenedSource previous = openForPatch(write.previous, kOldOpen);
            const OpenedSource current = openForPatch(write.source, kNewOpen);
            int error = 0;
            const mode_t mode = kPatchFileMode & current.status.st_mode & previous.status.st_mode;
            std::optional<NewFile> patch = NewFile::create(*folder, leaf, mode, error);
            if (!patch)
                throw fs::filesystem_error("cannot create the patch file", target, errnoCode(error));
            Platform::Misc::bsdiff(previous.file.fd(), write.previous.path, current.file.fd(),
                                   write.source.path, *patch, target);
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
    const std::optional<WalkPlan> plan =
        planWalk(folders, patchConfig_->platform == 1, fileTotal_,
                 [this] { return stopRequested(); });
    if (!plan) {
        fail(kAborted, kAbortText);
        return result_;
    }
    if (const std::string clash = nameClash(*plan, folders.patch); !clash.empty()) {
        fail(kPatchWriteFailed, clash);
        return result_;
    }

    // Asked again right before the first write: the folders may have been
    // mounted or moved since the run began. The sweep is given every
    // version folder too, so that it never enters one, whatever way leads
    // there.
    const LauncherPatchToolConfig::PatchFolderCheck check = patchConfig_->checkPatchFolder();
    if (!check.problem.empty()) {
        fail(LauncherPatchToolConfig::kMissingPatchPath, check.problem);
        return result_;
    }
    // Temporary files that writers gone without their clean-up left (a run
    // killed, or a machine that lost power while a run wrote) go, from the
    // patch folder and every folder below it: the next upload must not ship
    // them. A live writer's file (of any process) and every other name stay.
    // Best effort, its result unused: a folder out of reach is passed by, and
    // a want of descriptors ends the sweep early; what stays is never packed
    // by the uploader, and a write into such a folder fails on its own.
    Core::removeStaleTemporaries(folders.patch, Core::Sweep::WithSubfolders, nullptr, check.versionFolders);
    PatchFolderWriter writer(folders.patch);
    std::size_t next = 0;
    for (const std::size_t end : plan->entryEnds) {
        if (stopRequested()) {
            fail(kAborted, kAbortText);
            break;
        }
        for (; next < end; ++next) {
            const WalkStep& step = plan->steps[next];
            if (const std::string* line = std::get_if<std::string>(&step)) {
                printLog(*line);
                continue;
            }
            if (std::optional<WalkFailure> failure =
                    writer.make(*std::get<std::unique_ptr<PatchFolderWrite>>(step))) {
                fail(failure->code, std::move(failure->text));
                return result_;
            }
        }
    }
    return result_;
}

}  // namespace KOVA::Service
