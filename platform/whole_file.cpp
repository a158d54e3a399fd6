/*
 * Reads files whole with plain POSIX calls and replaces them through NewFile. readFileToEnd picks
 * its open flags from FileKind, checks the file type on the open descriptor, then reads in
 * 8192-byte chunks until read returns 0. replaceFile creates the temporary file, writes it, sets
 * its mode when asked, and commits, stopping at the first nonzero errno.
 */
#include "platform/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "core/new_file.h"

namespace KOVA::Platform {

using Core::NewFile;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadChunk = 8192;

}  // namespace

std::optional<std::string> readFileToEnd(const fs::path& file, int* error, FileKind kind)
{
    int flags = O_RDONLY | O_CLOEXEC;
    if (kind != FileKind::Any)
        flags |= O_NONBLOCK;  // a FIFO opens at once, to be refused below
    if (kind == FileKind::RegularNotLink)
        flags |= O_NOFOLLOW;
    const int fd = ::open(file.c_str(), flags);
    if (fd < 0) {
        if (error != nullptr)
            *error = errno;
        return std::nullopt;
    }
    if (kind != FileKind::Any) {
        struct stat status {};
        // fstat on the descriptor checks the very file that was opened, not whatever the name
        // points to later; any type other than a regular file gives EINVAL.
        const int refusal = ::fstat(fd, &status) != 0 ? errno : S_ISREG(status.st_mode) ? 0 : EINVAL;
        if (refusal != 0) {
            if (error != nullptr)
                *error = refusal;
            ::close(fd);
            return std::nullopt;
        }
    }
    std::string text;
    std::array<char, kReadChunk> buffer;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            // An interrupted read is simply tried again; any other error throws away the text read
            // so far.
            if (errno == EINTR)
                continue;
            if (error != nullptr)
                *error = errno;
            ::close(fd);
            return std::nullopt;
        }
        // Only a read of 0 ends the loop, so a file reporting size 0 is still read to its real
        // end.
        if (got == 0)
            break;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

int replaceFile(const fs::path& file, std::string_view text, mode_t mode, ModeBits bits)
{
    int error = 0;
    // With Exact the file is made 0600 and given the exact bits by setMode after the write, so the
    // umask applied at creation has no effect on the final mode.
    std::optional<NewFile> replacement = NewFile::create(file, bits == ModeBits::Exact ? 0600 : mode, error);
    if (!replacement)
        return error;
    error = replacement->write(text.data(), text.size());
    if (error == 0 && bits == ModeBits::Exact)
        error = replacement->setMode(mode);
    // commit runs only when the write and the mode change both succeeded; otherwise the
    // replacement is dropped uncommitted and the first error is returned.
    return error != 0 ? error : replacement->commit();
}

}  // namespace KOVA::Platform
