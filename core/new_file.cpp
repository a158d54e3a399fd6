#include "core/new_file.h"

#include "core/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace KOVA::Core {

namespace {

namespace fs = std::filesystem;

// Temporary names are tried this many times before EEXIST is given up.
constexpr int kNameAttempts = 100;
// The target's name is cut to this many bytes in the temporary name, so the
// name stays within NAME_MAX (255) with its dot, tag and suffix.
constexpr std::size_t kTemporaryBaseMax = 200;

// Bytes moved by one read and write of copyInto.
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;

// A folder's open, make or link removal is tried this many times; three
// suffice when nobody else changes the folder meanwhile.
constexpr int kFolderAttempts = 4;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

void closeIfOpen(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

bool isPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// ".<name>.<16 hex>.skyharbor-tmp" with fresh random digits.
std::string temporaryNameFor(const std::string& name)
{
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t random = 0;
    // Without the kernel's random bytes (never after boot), the pid and a
    // counter still make the names of two writers differ; O_EXCL decides.
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
        random = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull + counter.fetch_add(1);
    char digits[kTemporaryDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random));
    std::string temporary = ".";
    temporary += name.substr(0, kTemporaryBaseMax);
    temporary += '.';
    temporary += digits;
    temporary += kTemporarySuffix;
    return temporary;
}

// The files this process is writing under temporary names, for
// abandonNewFiles. Never destroyed: the interrupt thread of a console
// program may use it while the globals of a returning main go away.
struct LiveFiles {
    std::mutex mutex;
    std::unordered_set<const NewFile::Live*> files;
    bool abandoned = false;  // abandonNewFiles ran: no file may start any more
};

LiveFiles& liveFiles()
{
    static auto* files = new LiveFiles;
    return *files;
}

// Opens (and with `create`, makes, or makes in place of a link) the folder
// `name` in `parent`. The descriptor, or -1 with errno set. A name that
// keeps changing under the calls (another process racing) fails with ELOOP.
int openChild(int parent, const std::string& name, bool create)
{
    for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
        const int fd = ::openat(parent, name.c_str(), kFolderFlags | O_NOFOLLOW);
        if (fd >= 0 || !create)
            return fd;
        const int openError = errno;
        struct stat status {};
        if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return -1;
            if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
                return -1;
            continue;
        }
        if (!S_ISLNK(status.st_mode)) {
            errno = S_ISDIR(status.st_mode) ? openError : ENOTDIR;
            return -1;
        }
        // A link where a folder belongs: the link goes, the folder comes.
        if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
            return -1;
    }
    errno = ELOOP;
    return -1;
}

}  // namespace

// --- Descriptor -------------------------------------------------------

Descriptor::Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int Descriptor::close() noexcept
{
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0 ? 0 : errno;
}

// --- FolderBelow ------------------------------------------------------

FolderBelow::~FolderBelow() { closeIfOpen(fd_); }

FolderBelow::FolderBelow(FolderBelow&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderBelow& FolderBelow::operator=(FolderBelow&& other) noexcept
{
    if (this != &other) {
        closeIfOpen(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

std::optional<FolderBelow> FolderBelow::open(const fs::path& root, const fs::path& relative,
                                             bool create, int& error)
{
    if (relative.is_absolute()) {
        error = EINVAL;
        return std::nullopt;
    }
    for (const fs::path& part : relative) {
        if (part == "..") {
            error = EINVAL;
            return std::nullopt;
        }
    }
    FolderBelow folder(::open(root.empty() ? "." : root.c_str(), kFolderFlags));
    if (folder.fd_ < 0) {
        error = errno;
        return std::nullopt;
    }
    for (const fs::path& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == ".")
            continue;
        FolderBelow child(openChild(folder.fd_, name, create));
        if (child.fd_ < 0) {
            error = errno;
            return std::nullopt;
        }
        folder = std::move(child);
    }
    return folder;
}

std::optional<FolderBelow> FolderBelow::openParentOf(const fs::path& path, int& error)
{
    const fs::path parent = path.parent_path();
    FolderBelow folder(::open(parent.empty() ? "." : parent.c_str(), kFolderFlags));
    if (folder.fd_ < 0) {
        error = errno;
        return std::nullopt;
    }
    return folder;
}

// --- NewFile ----------------------------------------------------------

NewFile::~NewFile() { discard(); }

NewFile::NewFile(NewFile&& other) noexcept
    : live_(std::move(other.live_)), fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_))
{
}

NewFile& NewFile::operator=(NewFile&& other) noexcept
{
    if (this != &other) {
        discard();
        live_ = std::move(other.live_);
        fd_ = std::exchange(other.fd_, -1);
        name_ = std::move(other.name_);
    }
    return *this;
}

void NewFile::discard() noexcept
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (live_ != nullptr) {
        {
            // Still in the book (neither named nor abandoned): the temporary
            // file is this writer's to remove.
            LiveFiles& files = liveFiles();
            std::lock_guard<std::mutex> lock(files.mutex);
            if (files.files.erase(live_.get()) != 0)
                ::unlinkat(live_->folderFd, live_->temporary.c_str(), 0);
        }
        closeIfOpen(live_->folderFd);
        live_.reset();
    }
}

std::optional<NewFile> NewFile::create(const FolderBelow& folder, const std::string& name, mode_t mode,
                                       int& error)
{
    if (!isPlainName(name)) {
        error = EINVAL;
        return std::nullopt;
    }
    NewFile file;
    file.live_ = std::make_unique<Live>();
    file.live_->folderFd = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
    if (file.live_->folderFd < 0) {
        error = errno;
        return std::nullopt;
    }
    file.name_ = name;
    LiveFiles& files = liveFiles();
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string temporary = temporaryNameFor(name);
        // Made and booked under the book's lock, so abandonNewFiles either
        // finds the file or stops it from being made.
        std::unique_lock<std::mutex> lock(files.mutex);
        if (files.abandoned) {
            error = ECANCELED;
            return std::nullopt;
        }
        const int fd = ::openat(file.live_->folderFd, temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            error = errno;
            return std::nullopt;
        }
        // Held until the file has its name or is gone: a sweep of another
        // process (removeStaleTemporaries) takes only unlocked files. A sweep
        // that opened the file before this lock holds it now and removes the
        // file, or already has: then another name is taken.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            ::close(fd);
            continue;
        }
        struct stat status {};
        if (::fstat(fd, &status) == 0 && status.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        file.fd_ = fd;
        file.live_->temporary = std::move(temporary);
        files.files.insert(file.live_.get());
        return file;
    }
    error = EEXIST;
    return std::nullopt;
}

std::optional<NewFile> NewFile::create(const fs::path& path, mode_t mode, int& error)
{
    const std::optional<FolderBelow> folder = FolderBelow::openParentOf(path, error);
    if (!folder)
        return std::nullopt;
    return create(*folder, path.filename().string(), mode, error);
}

int NewFile::write(const void* data, std::size_t size) { return writeAll(fd_, data, size); }

int NewFile::setMode(mode_t mode) { return ::fchmod(fd_, mode) == 0 ? 0 : errno; }

int NewFile::commit(CommitStep* failedStep) { return finish(true, failedStep); }

int NewFile::commitNew(CommitStep* failedStep) { return finish(false, failedStep); }

int NewFile::place(bool replace)
{
    const int folderFd = live_->folderFd;
    const char* from = live_->temporary.c_str();
    const char* to = name_.c_str();
    if (replace)
        return ::renameat(folderFd, from, folderFd, to) == 0 ? 0 : errno;
    if (::renameat2(folderFd, from, folderFd, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without that rename: a second name made with link fails
    // as well when the name is taken; the temporary name is then dropped.
    if (::linkat(folderFd, from, folderFd, to, 0) != 0)
        return errno;
    ::unlinkat(folderFd, from, 0);
    return 0;
}

int NewFile::finish(bool replace, CommitStep* failedStep)
{
    if (fd_ < 0 || live_ == nullptr)
        return EBADF;
    // A second descriptor of the same open file keeps the lock until the
    // file has its name: closing the first one reports a failed write-back.
    Descriptor lockHolder(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    CommitStep step = CommitStep::Flush;
    int error = ::fsync(fd_) == 0 ? 0 : errno;
    if (::close(std::exchange(fd_, -1)) != 0 && error == 0) {
        error = errno;
        step = CommitStep::Close;
    }
    if (error == 0) {
        LiveFiles& files = liveFiles();
        std::lock_guard<std::mutex> lock(files.mutex);
        // Abandoned meanwhile: the temporary file is gone, and so is the run.
        if (files.files.count(live_.get()) == 0)
            error = ECANCELED;
        else if ((error = place(replace)) == 0)
            files.files.erase(live_.get());
        if (error != 0)
            step = CommitStep::Rename;
    }
    if (error != 0 && failedStep != nullptr)
        *failedStep = step;
    discard();
    return error;
}

void abandonNewFiles() noexcept
{
    LiveFiles& files = liveFiles();
    std::lock_guard<std::mutex> lock(files.mutex);
    files.abandoned = true;
    for (const NewFile::Live* live : files.files)
        ::unlinkat(live->folderFd, live->temporary.c_str(), 0);
    files.files.clear();
}

bool isTemporaryName(std::string_view name)
{
    const std::string_view suffix = kTemporarySuffix;
    // ".", at least one byte of the target's name, ".", the digits, the suffix.
    if (name.size() < 3 + kTemporaryDigits + suffix.size() || name.front() != '.' ||
        name.substr(name.size() - suffix.size()) != suffix)
        return false;
    const std::string_view digits = name.substr(name.size() - suffix.size() - kTemporaryDigits, kTemporaryDigits);
    return name[name.size() - suffix.size() - kTemporaryDigits - 1] == '.' &&
           std::all_of(digits.begin(), digits.end(), isHexDigit);
}

namespace {

// The lock test of a writer's temporary file: the regular file `name` in
// the folder `fd` (AT_FDCWD: a path), whose status taken without following
// a link is `status`, is opened and its lock taken when nobody holds it.
// The descriptor that holds the lock, or -1: with `held` set when another
// open file holds the lock (a live NewFile of some process), else when the
// file cannot be opened or locked (unlockable file systems) or is no longer
// the file of `status`.
Descriptor lockUnlessHeld(int fd, const char* name, const struct stat& status, bool& held)
{
    held = false;
    Descriptor file(::openat(fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd() < 0)
        return file;
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
        held = errno == EWOULDBLOCK;
        return Descriptor();
    }
    struct stat opened {};
    if (::fstat(file.fd(), &opened) != 0 || !(FileId::of(opened) == FileId::of(status)))
        return Descriptor();
    return file;
}

// Removes the temporary file or link `name` in the folder `fd` when no
// writer holds it; see removeStaleTemporaries.
bool removeIfStale(int fd, const char* name)
{
    struct stat status {};
    if (::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // A link is only ever under such a name between two calls of placeLink,
    // which makes it again when it finds it gone.
    if (S_ISLNK(status.st_mode))
        return ::unlinkat(fd, name, 0) == 0;
    if (!S_ISREG(status.st_mode))
        return false;
    // Locked by another: a live NewFile of some process. Unlockable file
    // systems keep everything.
    bool held = false;
    const Descriptor file = lockUnlessHeld(fd, name, status, held);
    return file.fd() >= 0 && ::unlinkat(fd, name, 0) == 0;
}

}  // namespace

bool isHeldByLiveWriter(const std::filesystem::path& file)
{
    struct stat status {};
    if (!isTemporaryName(file.filename().string()) ||
        ::fstatat(AT_FDCWD, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
        return false;
    bool held = false;
    lockUnlessHeld(AT_FDCWD, file.c_str(), status, held);
    return held;
}

int removeStaleTemporaries(const FolderBelow& folder, Sweep sweep, std::vector<std::string>* removed,
                           const std::vector<FileId>& keepOut)
{
    class Sweeper : public FolderVisitor {
    public:
        Sweeper(std::vector<std::string>* removed, const std::vector<FileId>& keepOut)
            : removed_(removed), keepOut_(keepOut)
        {
        }
        bool enter(const WalkedFolder& folder) override
        {
            return !std::binary_search(keepOut_.begin(), keepOut_.end(), folder.id);
        }
        void entry(const WalkedFolder& folder, const char* name, unsigned char type) override
        {
            if ((type == DT_REG || type == DT_LNK || type == DT_UNKNOWN) && isTemporaryName(name) &&
                removeIfStale(folder.fd, name) && removed_ != nullptr)
                removed_->push_back(folder.path.empty() ? std::string(name) : folder.path + "/" + name);
        }

    private:
        std::vector<std::string>* const removed_;
        const std::vector<FileId>& keepOut_;
    } sweeper(removed, keepOut);
    return walkFolderTree(folder.fd(), sweeper, sweep == Sweep::WithSubfolders ? kEveryDepth : 0);
}

int removeStaleTemporaries(const std::filesystem::path& folder, Sweep sweep, std::vector<std::string>* removed,
                           const std::vector<FileId>& keepOut)
{
    int error = 0;
    const std::optional<FolderBelow> opened = FolderBelow::open(folder, "", false, error);
    return opened ? removeStaleTemporaries(*opened, sweep, removed, keepOut) : error;
}

int copyInto(NewFile& file, int source, mode_t mode)
{
    std::vector<char> buffer(kCopyChunk);
    for (;;) {
        const ssize_t got = ::read(source, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (got == 0)
            break;
        if (const int error = file.write(buffer.data(), static_cast<std::size_t>(got)); error != 0)
            return error;
    }
    return file.setMode(mode);
}

int writeAll(int fd, const void* data, std::size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, size);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return 0;
}

// --- Links ------------------------------------------------------------

int placeLink(const FolderBelow& folder, const std::string& name, const std::string& target)
{
    if (!isPlainName(name))
        return EINVAL;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string temporary = temporaryNameFor(name);
        if (::symlinkat(target.c_str(), folder.fd(), temporary.c_str()) != 0) {
            if (errno == EEXIST)
                continue;
            return errno;
        }
        if (::renameat(folder.fd(), temporary.c_str(), folder.fd(), name.c_str()) != 0) {
            const int error = errno;
            // Taken by another process's sweep in between: made again.
            if (error == ENOENT)
                continue;
            ::unlinkat(folder.fd(), temporary.c_str(), 0);
            return error;
        }
        return 0;
    }
    return EEXIST;
}

}  // namespace KOVA::Core
