#include "request_record.h"

#include "launcher_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace KOVA::Standin {

namespace {

// The record file opened for appending, made when missing; a link standing
// at its name is not followed (the open fails), so the service never writes
// through a link planted where its record goes.
std::FILE* openRecord(const std::filesystem::path& file)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    std::FILE* stream = ::fdopen(fd, "ab");
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return stream;
}

}  // namespace

RequestRecord::RequestRecord(const std::filesystem::path& file) : file_(openRecord(file))
{
    if (file_ == nullptr)
        throw std::runtime_error("cannot open the record file " + file.string() + ": " +
                                 std::strerror(errno));
}

RequestRecord::~RequestRecord() { std::fclose(file_); }

bool RequestRecord::append(const nlohmann::json& line)
{
    const std::string text = jsonText(line) + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    return std::fwrite(text.data(), 1, text.size(), file_) == text.size() &&
           std::fflush(file_) == 0;
}

}  // namespace KOVA::Standin
