#include "core/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <ios>
#include <system_error>

#include "base/machine_facts.h"

namespace KOVA::Core {

namespace {

constexpr const char* kLogFolderSuffix = "/KOVA_Launcher/Log";
constexpr const char* kLogFileExtension = ".log";
constexpr const char* kLineTimeFormat = "%Y-%m-%d %H:%M:%S ";
constexpr const char* kFileDateFormat = "%Y-%m-%d";
constexpr const char* kInfoTag = "[INFO] ";
constexpr const char* kErrorTag = "[ERROR] ";

// Big enough for every time text above.
constexpr size_t kTimeTextCapacity = 64;

std::string formatTime(const std::tm& local, const char* format)
{
    char text[kTimeTextCapacity] = {};
    const size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

// Appends `line` to `path` with one append-mode write, creating the file
// when missing. O_APPEND makes the kernel place each write at the end, so
// writers in other processes never overwrite or truncate it; a link standing
// at the file's name is never followed (the open fails with ELOOP).
void appendLine(const std::string& path, const std::string& line)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::ios_base::failure("cannot open log file " + path,
                                     std::error_code(errno, std::generic_category()));
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            throw std::ios_base::failure("cannot write log file " + path,
                                         std::error_code(error, std::generic_category()));
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && errno != EINTR)
        throw std::ios_base::failure("cannot close log file " + path,
                                     std::error_code(errno, std::generic_category()));
}

}  // namespace

LauncherLogger::LauncherLogger()
    : logFolder_(Platform::FileSystem::applicationSupportDirectory().string() + kLogFolderSuffix)
{
}

LauncherLogger::~LauncherLogger() = default;

void LauncherLogger::writeLog(int level, const char* format, ...)
{
    char message[kMessageCapacity] = {};
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf cuts the text at kMessageCapacity - 1 bytes; an encoding
    // failure leaves the message empty.
    const int length = std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    writeLog(level, length < 0 ? std::string() : std::string(message));
}

void LauncherLogger::writeLog(int level, const std::string& message)
{
    std::lock_guard<std::mutex> lock(writeLock_);

    std::filesystem::create_directories(logFolder_);

    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);

    std::string line = formatTime(local, kLineTimeFormat);
    if (level == kInfo)
        line += kInfoTag;
    else if (level == kError)
        line += kErrorTag;
    line.append(message, 0, kMessageCapacity - 1);
    line += '\n';

    appendLine(logFolder_ + "/" + formatTime(local, kFileDateFormat) + kLogFileExtension, line);
}

namespace Logger {

bool LogSetting::getUseKovaCoreLog() { return useKovaCoreLog_.load(std::memory_order_relaxed); }

void LogSetting::setUseKovaCoreLog(bool use) { useKovaCoreLog_.store(use, std::memory_order_relaxed); }

void Log(const std::string& text) { Log(text, false); }

void Log(const std::string& text, bool force)
{
    if (!force && !LogSetting::getUseKovaCoreLog())
        return;
    const std::string line = text + "\n";
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // the debug log cannot fail: a lost line is dropped
        written += static_cast<size_t>(n);
    }
}

}  // namespace Logger

}  // namespace KOVA::Core
