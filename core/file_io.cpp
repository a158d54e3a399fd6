#include "core/file_io.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>

namespace KOVA::Core {

namespace {

namespace fs = std::filesystem;

// A new file's name beside its target is tried this many times.
constexpr int kNameAttempts = 100;
// The target's name is cut to this many bytes in the temporary name, so the
// name stays within NAME_MAX (255) with its dot, tag and suffix.
constexpr std::size_t kTemporaryBaseMax = 200;
// Mode of a file made new: what a plain create gives, less the umask.
constexpr mode_t kNewFileMode = 0666;

// Follows symbolic links; "not found" is an answer, any other failed status
// query raises filesystem_error.
bool isExistingRegularFile(const fs::path& path) { return fs::is_regular_file(fs::status(path)); }

[[noreturn]] void raiseFailure(const char* what, const fs::path& path, int error)
{
    throw std::ios_base::failure(std::string(what) + path.string(), std::error_code(error, std::generic_category()));
}

// Closes a descriptor when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd() const { return fd_; }
    // 0, or the errno of a failed close.
    int close()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Writes all the bytes: 0, or the errno of the failed write (ENOSPC for a
// full disk).
int writeAll(int fd, const std::vector<char>& bytes)
{
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t put = ::write(fd, data, left);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += put;
        left -= static_cast<std::size_t>(put);
    }
    return 0;
}

// ".<name>.<8 hex>.tmp" with fresh random digits.
std::string temporaryNameFor(const std::string& name)
{
    static std::atomic<unsigned int> counter{0};
    unsigned int random = 0;
    // Without the kernel's random bytes, the pid and a counter still make
    // the names of two writers differ; O_EXCL decides.
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
        random = static_cast<unsigned int>(::getpid()) * 2654435761u + counter.fetch_add(1);
    char tag[16];
    std::snprintf(tag, sizeof tag, ".%08x.tmp", random);
    return "." + name.substr(0, kTemporaryBaseMax) + tag;
}

// Replaces the file at `path` whole, the way the platform layer writes files
// into folders the program was given or others can write: the bytes go to a
// new file beside it (created exclusively under a random name, so nothing
// that stands there is opened), are flushed, and the file is renamed onto
// `path`. A file or link standing at `path` is replaced as a name, never
// written through; on any failure the temporary file is removed, `path` is
// as it was, and std::ios_base::failure is raised. `mode`: the new file's
// exact permission bits, or nullopt for a plain create's.
void replaceWhole(const std::vector<char>& bytes, const fs::path& path, std::optional<mode_t> mode)
{
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..")
        raiseFailure("cannot write to ", path, EISDIR);
    const fs::path parent = path.parent_path();
    const Descriptor folder(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd() < 0)
        raiseFailure("cannot open the folder of ", path, errno);

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
        temporary = temporaryNameFor(name);
        fd = ::openat(folder.fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      kNewFileMode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        raiseFailure("cannot create a new file beside ", path, errno);
    Descriptor file(fd);
    int error = writeAll(file.fd(), bytes);
    if (error == 0 && mode && ::fchmod(file.fd(), *mode) != 0)
        error = errno;
    if (error == 0 && ::fsync(file.fd()) != 0)
        error = errno;
    if (const int closed = file.close(); error == 0)
        error = closed;
    if (error == 0 && ::renameat(folder.fd(), temporary.c_str(), folder.fd(), name.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlinkat(folder.fd(), temporary.c_str(), 0);
        raiseFailure("cannot write ", path, error);
    }
}

// Writes the bytes into the file `fd` opened for `path`, then closes it;
// raises std::ios_base::failure. With `madeHere`, a failure removes the file
// again (it was created by this call).
void writeOpened(int fd, const std::vector<char>& bytes, const fs::path& path, bool madeHere)
{
    if (fd < 0)
        raiseFailure("cannot open ", path, errno);
    Descriptor file(fd);
    int error = writeAll(file.fd(), bytes);
    if (const int closed = file.close(); error == 0)
        error = closed;
    if (error != 0) {
        if (madeHere)
            ::unlink(path.c_str());
        raiseFailure("cannot write ", path, error);
    }
}

}  // namespace

int64_t getFileSize(const fs::path& path)
{
    std::error_code ec;
    // A folder opens for reading on this platform but has no byte size.
    if (!fs::is_regular_file(path, ec))
        return -1;
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file.is_open())
        return -1;
    return static_cast<int64_t>(file.tellg());
}

std::vector<char> readFileBytes(const fs::path& path, std::error_code& ec)
{
    if (!isExistingRegularFile(path)) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }
    std::ifstream file;
    file.exceptions(std::ios::failbit | std::ios::badbit);
    file.open(path, std::ios::binary | std::ios::in);
    file.seekg(0, std::ios::end);
    const auto size = static_cast<size_t>(file.tellg());
    file.seekg(0, std::ios::beg);
    std::vector<char> bytes(size);
    file.read(bytes.data(), static_cast<std::streamsize>(size));
    file.close();
    return bytes;
}

std::string readFileText(const fs::path& path, std::error_code& ec)
{
    const std::vector<char> bytes = readFileBytes(path, ec);
    return std::string(bytes.begin(), bytes.end());
}

void writeFile(const std::vector<char>& bytes, const fs::path& path, FileWriteMode mode,
               std::error_code& ec)
{
    if (ec)
        return;

    if (mode != FileWriteMode::CreateOrTruncate && mode != FileWriteMode::Overwrite &&
        mode != FileWriteMode::CreateNew && mode != FileWriteMode::Append) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return;
    }
    const bool mustExist = mode == FileWriteMode::Overwrite || mode == FileWriteMode::Append;
    if (mustExist && !isExistingRegularFile(path)) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return;
    }
    if (mode == FileWriteMode::CreateNew && isExistingRegularFile(path)) {
        ec = std::make_error_code(std::errc::file_exists);
        return;
    }

    if (mode == FileWriteMode::CreateNew) {
        // Made new, so nothing standing at the name (a link, a folder) is
        // ever opened; a failure removes what was made.
        writeOpened(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode), bytes,
                    path, true);
        return;
    }
    if (mode == FileWriteMode::Append) {
        // Added to the file itself; a link at the name is not followed.
        writeOpened(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC), bytes, path, false);
        return;
    }
    // Create-or-truncate and overwrite replace a regular file (or a link, or
    // nothing) whole, keeping a replaced file's permission bits. Anything
    // else standing there (a device, a FIFO) has no contents to replace and
    // is written as it is; a folder fails to open.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno != ENOENT)
            raiseFailure("cannot look at ", path, errno);
        replaceWhole(bytes, path, std::nullopt);
    } else if (S_ISREG(status.st_mode)) {
        replaceWhole(bytes, path, status.st_mode & 07777);
    } else if (S_ISLNK(status.st_mode)) {
        replaceWhole(bytes, path, std::nullopt);
    } else {
        writeOpened(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC), bytes, path, false);
    }
}

void writeFileBytes(const std::vector<char>& bytes, const fs::path& path, std::error_code& ec)
{
    writeFile(bytes, path, FileWriteMode::CreateOrTruncate, ec);
}

void writeFileText(const std::string& text, const fs::path& path, std::error_code& ec)
{
    writeFileText(text, path, FileWriteMode::CreateOrTruncate, ec);
}

void writeFileText(const std::string& text, const fs::path& path, FileWriteMode mode,
                   std::error_code& ec)
{
    writeFile(std::vector<char>(text.begin(), text.end()), path, mode, ec);
}

}  // namespace KOVA::Core
