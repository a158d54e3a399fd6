// Files made new beside their targets, and folders opened below a root
// without following links.
//
// Every file the library writes into a folder it was given, or into one that
// others can write, is made here, so that a name planted there beforehand (a
// file, or a link to something outside) is never opened for writing and a
// failure never leaves half a file:
//
//   target folder/
//     .<name>.<16 hex>.skyharbor-tmp
//                           the NewFile while it is written: created with
//                           O_CREAT|O_EXCL|O_NOFOLLOW, so nothing that
//                           stands at that name is ever opened (another
//                           random name is tried); mode as a plain create
//                           gives it (masked by the umask) unless setMode()
//                           sets exact bits; flock()ed by its writer until
//                           it has its name or is gone
//     <name>                what commit() renames the temporary file onto:
//                           a file or a link standing there is replaced as a
//                           name, never written through; a folder there
//                           makes the commit fail (commitNew() instead
//                           leaves whatever stands there and fails)
//
// A NewFile dropped without commit() removes its temporary file: on any
// failure the target is as it was and nothing partial is left.
//
// A run that ends without unwinding leaves no temporary file either when its
// way out calls abandonNewFiles() (a console program's Ctrl+C), and one that
// is killed or loses power leaves at most files of the shape above, which
// isTemporaryName() tells from anything a user names and
// removeStaleTemporaries() removes once their writer is gone (the lock is
// free): the next run that writes into the folder clears them, and a reader
// of the folder skips them.
//
// FolderBelow opens root/relative one component at a time from a descriptor
// of the root, each with O_NOFOLLOW|O_DIRECTORY, so no link between the root
// and the file is followed, whatever an earlier run or a build folder left
// there. The root itself is opened as the caller names it (a root that is a
// link is the caller's choice). With create, a missing folder is made (mode
// 0777 less the umask), and a link standing where a folder belongs is
// removed and a real folder made in its place: what this run writes
// replaces it. A file standing there fails with ENOTDIR.
//
// Threads: any. One object is used by one thread at a time. Nothing raises
// except std::bad_alloc; failures are errno values.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KOVA::Core {

// The end of every temporary name, after a dot and kTemporaryDigits
// lower-case hex digits.
inline constexpr const char* kTemporarySuffix = ".skyharbor-tmp";
inline constexpr std::size_t kTemporaryDigits = 16;

// A file or folder as the file system tells it from every other one: the
// device and inode that stat gives.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    static FileId of(const struct stat& status) { return {status.st_dev, status.st_ino}; }
    auto operator<=>(const FileId&) const = default;
};

// An open descriptor (-1: none), closed when the object goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    ~Descriptor() { close(); }
    Descriptor(Descriptor&& other) noexcept;
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int fd() const { return fd_; }
    // Closes it now: 0, or the errno of a failed close (a write the kernel
    // could not finish, on some file systems). Afterwards fd() is -1.
    int close() noexcept;

private:
    int fd_;
};

// An open folder descriptor, closed when the object goes.
class FolderBelow {
public:
    FolderBelow() = default;
    ~FolderBelow();
    FolderBelow(FolderBelow&& other) noexcept;
    FolderBelow& operator=(FolderBelow&& other) noexcept;
    FolderBelow(const FolderBelow&) = delete;
    FolderBelow& operator=(const FolderBelow&) = delete;

    // The folder `relative` below `root` ("" or "." for the root itself).
    // `relative` is a path of names below the root: an absolute path or a
    // ".." component fails with EINVAL. Without `create` a missing folder
    // fails with ENOENT and a link or a file with ENOTDIR. nullopt with
    // `error` set on failure; nothing made before the failure is removed.
    static std::optional<FolderBelow> open(const std::filesystem::path& root,
                                           const std::filesystem::path& relative, bool create,
                                           int& error);

    // The folder that holds `path`, opened by its path as the caller gives
    // it (links followed; for files at places the caller names itself).
    static std::optional<FolderBelow> openParentOf(const std::filesystem::path& path, int& error);

    int fd() const { return fd_; }

private:
    explicit FolderBelow(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A file written under a temporary name beside its target and renamed onto
// the target when whole. See the header comment.
class NewFile {
public:
    NewFile() = default;
    ~NewFile();
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Starts the file `name` (one path component) in `folder`; the folder's
    // descriptor is duplicated, so `folder` may go. `mode` is given to the
    // create and so masked by the umask. nullopt with `error` set on failure
    // (EINVAL for a name that is empty, ".", ".." or holds "/").
    static std::optional<NewFile> create(const FolderBelow& folder, const std::string& name,
                                         mode_t mode, int& error);
    // The same for the file at `path`, in the folder that holds it
    // (FolderBelow::openParentOf).
    static std::optional<NewFile> create(const std::filesystem::path& path, mode_t mode, int& error);

    // The temporary file's descriptor, open for writing; -1 after commit().
    int fd() const { return fd_; }

    // Writes all of `size` bytes at the current position: 0, or the errno of
    // the failed write (ENOSPC for a full disk). Retries short writes.
    int write(const void* data, std::size_t size);

    // Sets the file's permission bits exactly (not masked): 0 or errno.
    int setMode(mode_t mode);

    // The steps of commit(), in their order.
    enum class CommitStep { Flush, Close, Rename };

    // Flushes the file to disk, closes it and renames it onto the target.
    // 0, or the errno of the step that failed, which is also stored in
    // `failedStep` when given; the temporary file is then removed and the
    // target is left as it was. Once only.
    int commit(CommitStep* failedStep = nullptr);

    // The same, for a target that must not exist yet: when anything stands
    // at the target's name (a file, a link, a folder), it is left as it is
    // and the result is EEXIST (a failed rename step). Once only, instead of
    // commit().
    int commitNew(CommitStep* failedStep = nullptr);

    // Bookkeeping of a temporary file for abandonNewFiles; not for callers.
    struct Live {
        int folderFd = -1;
        std::string temporary;
    };

private:
    void discard() noexcept;
    int finish(bool replace, CommitStep* failedStep);
    // Gives the closed temporary file the target's name (see commit and
    // commitNew); 0 or errno.
    int place(bool replace);

    std::unique_ptr<Live> live_;  // stable while the NewFile moves
    int fd_ = -1;
    std::string name_;
};

// Removes every temporary file of this process's NewFiles, and makes every
// later NewFile::create fail with ECANCELED. For a way out that ends the
// process without unwinding the thread that writes (a console program's
// Ctrl+C): a commit that comes after it fails with ECANCELED. Any thread;
// safe to call more than once.
void abandonNewFiles() noexcept;

// True for a name of the shape NewFile gives its temporary files.
bool isTemporaryName(std::string_view name);

// True when `file` (its last component of isTemporaryName's shape; a link
// there is not followed) is a regular file whose lock a live writer holds:
// a NewFile of this or another process that is not whole yet. False for a
// file nobody holds (its writer is gone), anything else, a name that
// cannot be looked at, and on file systems without locks. The test is
// removeStaleTemporaries': it takes the free lock for a moment, so a writer
// starting on that very file in that moment takes another name and leaves
// an empty stale file behind. Never changes anything else.
bool isHeldByLiveWriter(const std::filesystem::path& file);

// Which folders removeStaleTemporaries sweeps.
enum class Sweep {
    FolderOnly,      // the folder given
    WithSubfolders,  // and every folder below it, entered without following links
};

// Removes from `folder` the temporary files that NewFiles of runs that are
// gone left behind (killed, or the machine lost power): regular files under
// such a name whose lock nobody holds, and links under such a name (left
// between the two steps of placeLink). A live NewFile of any process, and
// anything else, stays. The names removed, as paths below `folder` ("/"
// between parts), are added to `removed` when given. A folder in
// `keepOut` (sorted), whichever way it is reached (a bind mount of it
// included), is neither swept nor entered; `folder` itself among them
// sweeps nothing. The folders below are walked by walkFolderTree
// (core/folder_walk.h): one descriptor per level, each folder once, no
// link followed. 0, or the errno that ended the walk: opening or listing
// `folder` itself, or a folder below it that could not be opened or listed
// for want of descriptors or memory (or another failure that says nothing
// about the folder); the sweep stops there, and what it removed stays
// removed. A subfolder that cannot be entered for what it is (no
// permission, gone, no longer a folder) is passed by.
int removeStaleTemporaries(const FolderBelow& folder, Sweep sweep = Sweep::FolderOnly,
                           std::vector<std::string>* removed = nullptr, const std::vector<FileId>& keepOut = {});
// The same for the folder at the path `folder` (links on the way followed,
// as FolderBelow::open follows them in its root): 0, or the errno of opening
// or listing it.
int removeStaleTemporaries(const std::filesystem::path& folder, Sweep sweep = Sweep::FolderOnly,
                           std::vector<std::string>* removed = nullptr, const std::vector<FileId>& keepOut = {});

// Copies what remains to be read of `source` into `file` and then gives
// `file` the permission bits `mode` exactly: 0, or the errno of the failed
// read, write or mode change (`file` is then not to be committed). Create
// `file` with owner-only bits (0600) when the source may be private: the
// final bits come only once every byte is there.
int copyInto(NewFile& file, int source, mode_t mode);

// Writes all of `size` bytes to `fd` at its position, retrying short and
// interrupted writes: 0, or the errno of the failed write (ENOSPC for a
// full disk).
int writeAll(int fd, const void* data, std::size_t size);

// Makes `name` in `folder` a symbolic link holding `target`: the link is
// made under a temporary name beside it and renamed onto `name`, replacing a
// file or link there (a folder there fails). 0 or errno.
int placeLink(const FolderBelow& folder, const std::string& name, const std::string& target);

}  // namespace KOVA::Core
