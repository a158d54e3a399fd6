#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include "core/new_file.h"

namespace KOVA::Core {

namespace {

namespace fs = std::filesystem;

// Mode of a file made new: what a plain create gives, less the umask.
constexpr mode_t kNewFileMode = 0666;

// Follows symbolic links; "not found" is an answer, any other failed status
// query raises filesystem_error.
bool isExistingRegularFile(const fs::path& path) { return fs::is_regular_file(fs::status(path)); }

[[noreturn]] void raiseFailure(const char* what, const fs::path& path, int error)
{
    throw std::ios_base::failure(std::string(what) + path.string(), std::error_code(error, std::generic_category()));
}

// Replaces the file at `path` whole through a NewFile beside it: a file or
// link standing at `path` is replaced as a name, never written through; on
// any failure `path` is as it was, nothing is left beside it, and
// std::ios_base::failure is raised. `mode`: the new file's exact permission
// bits, or nullopt for a plain create's. With `mustBeNew`, anything standing
// at `path` when the file is whole makes it fail with EEXIST instead.
void writeWhole(const std::vector<char>& bytes, const fs::path& path, std::optional<mode_t> mode, bool mustBeNew)
{
    int error = 0;
    std::optional<NewFile> file = NewFile::create(path, kNewFileMode, error);
    if (!file)
        raiseFailure("cannot create a new file beside ", path, error);
    error = file->write(bytes.data(), bytes.size());
    if (error == 0 && mode)
        error = file->setMode(*mode);
    if (error == 0)
        error = mustBeNew ? file->commitNew() : file->commit();
    if (error != 0)
        raiseFailure("cannot write ", path, error);
}

// Writes the bytes into the file `fd` opened for `path`, then closes it;
// raises std::ios_base::failure.
void writeOpened(int fd, const std::vector<char>& bytes, const fs::path& path)
{
    if (fd < 0)
        raiseFailure("cannot open ", path, errno);
    Descriptor file(fd);
    int error = writeAll(file.fd(), bytes.data(), bytes.size());
    if (const int closed = file.close(); error == 0)
        error = closed;
    if (error != 0)
        raiseFailure("cannot write ", path, error);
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
        // Named only when whole, and only while nothing stands at the name
        // (a link, a folder): nothing there is ever opened.
        writeWhole(bytes, path, std::nullopt, true);
        return;
    }
    if (mode == FileWriteMode::Append) {
        // Added to the file itself; a link at the name is not followed.
        writeOpened(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC), bytes, path);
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
        writeWhole(bytes, path, std::nullopt, false);
    } else if (S_ISREG(status.st_mode)) {
        writeWhole(bytes, path, status.st_mode & 07777, false);
    } else if (S_ISLNK(status.st_mode)) {
        writeWhole(bytes, path, std::nullopt, false);
    } else {
        writeOpened(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC), bytes, path);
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
