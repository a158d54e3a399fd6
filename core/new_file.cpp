#include "core/new_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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

// ".<name>.<8 hex>.tmp" with fresh random digits.
std::string temporaryNameFor(const std::string& name)
{
    static std::atomic<unsigned int> counter{0};
    unsigned int random = 0;
    // Without the kernel's random bytes (never after boot), the pid and a
    // counter still make the names of two writers differ; O_EXCL decides.
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
        random = static_cast<unsigned int>(::getpid()) * 2654435761u + counter.fetch_add(1);
    char tag[16];
    std::snprintf(tag, sizeof tag, ".%08x.tmp", random);
    std::string temporary = ".";
    temporary += name.substr(0, kTemporaryBaseMax);
    temporary += tag;
    return temporary;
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
    : folderFd_(std::exchange(other.folderFd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      temporary_(std::move(other.temporary_))
{
}

NewFile& NewFile::operator=(NewFile&& other) noexcept
{
    if (this != &other) {
        discard();
        folderFd_ = std::exchange(other.folderFd_, -1);
        fd_ = std::exchange(other.fd_, -1);
        name_ = std::move(other.name_);
        temporary_ = std::move(other.temporary_);
    }
    return *this;
}

void NewFile::discard() noexcept
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (folderFd_ >= 0) {
        if (!temporary_.empty())
            ::unlinkat(folderFd_, temporary_.c_str(), 0);
        ::close(folderFd_);
        folderFd_ = -1;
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
    file.folderFd_ = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
    if (file.folderFd_ < 0) {
        error = errno;
        return std::nullopt;
    }
    file.name_ = name;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string temporary = temporaryNameFor(name);
        file.fd_ = ::openat(file.folderFd_, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (file.fd_ >= 0) {
            file.temporary_ = std::move(temporary);
            return file;
        }
        if (errno != EEXIST)
            break;
    }
    error = errno;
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
    const char* from = temporary_.c_str();
    const char* to = name_.c_str();
    if (replace)
        return ::renameat(folderFd_, from, folderFd_, to) == 0 ? 0 : errno;
    if (::renameat2(folderFd_, from, folderFd_, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without that rename: a second name made with link fails
    // as well when the name is taken; the temporary name is then dropped.
    if (::linkat(folderFd_, from, folderFd_, to, 0) != 0)
        return errno;
    ::unlinkat(folderFd_, from, 0);
    return 0;
}

int NewFile::finish(bool replace, CommitStep* failedStep)
{
    if (fd_ < 0)
        return EBADF;
    CommitStep step = CommitStep::Flush;
    int error = ::fsync(fd_) == 0 ? 0 : errno;
    if (::close(std::exchange(fd_, -1)) != 0 && error == 0) {
        error = errno;
        step = CommitStep::Close;
    }
    if (error == 0 && (error = place(replace)) != 0)
        step = CommitStep::Rename;
    if (error != 0 && failedStep != nullptr)
        *failedStep = step;
    if (error == 0)
        temporary_.clear();
    discard();
    return error;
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
            ::unlinkat(folder.fd(), temporary.c_str(), 0);
            return error;
        }
        return 0;
    }
    return EEXIST;
}

}  // namespace KOVA::Core
