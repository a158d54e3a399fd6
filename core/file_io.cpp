#include "core/file_io.h"

#include <cerrno>
#include <fstream>

namespace KOVA::Core {

namespace {

namespace fs = std::filesystem;

// Follows symbolic links; "not found" is an answer, any other failed status
// query raises filesystem_error.
bool isExistingRegularFile(const fs::path& path) { return fs::is_regular_file(fs::status(path)); }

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

    std::ios::openmode openMode = std::ios::out | std::ios::binary;
    switch (mode) {
    case FileWriteMode::CreateOrTruncate:
        openMode |= std::ios::trunc;
        break;
    case FileWriteMode::Overwrite:
        if (!isExistingRegularFile(path)) {
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
            return;
        }
        break;
    case FileWriteMode::CreateNew:
        if (isExistingRegularFile(path)) {
            ec = std::make_error_code(std::errc::file_exists);
            return;
        }
        break;
    case FileWriteMode::Append:
        if (!isExistingRegularFile(path)) {
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
            return;
        }
        openMode |= std::ios::app;
        break;
    default:
        ec = std::make_error_code(std::errc::invalid_argument);
        return;
    }

    std::ofstream file;
    file.exceptions(std::ios::failbit | std::ios::badbit);
    file.open(path, openMode);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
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
