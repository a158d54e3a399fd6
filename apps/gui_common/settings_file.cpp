#include "apps/gui_common/settings_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace KOVA::Gui {
namespace {

std::string joinedPath(SettingsReader::Path path)
{
    std::string text;
    for (const char* part : path) {
        if (!text.empty())
            text += '.';
        text += part;
    }
    return text;
}

std::string errnoText(int error)
{
    return std::generic_category().message(error);
}

bool writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

std::filesystem::path settingsFilePath(const std::string& name)
{
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path(name) : folder / name;
}

SettingsText readSettingsFile(const std::filesystem::path& file)
{
    SettingsText result;
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        result.status = SettingsText::Status::Unusable;
        result.problem = ec.message();
        return result;
    }
    if (!std::filesystem::exists(status))
        return result;
    if (!std::filesystem::is_regular_file(status)) {
        result.status = SettingsText::Status::Unusable;
        result.problem = "it is not a regular file";
        return result;
    }

    std::string text;
    {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            result.status = SettingsText::Status::Unusable;
            result.problem = errnoText(errno);
            return result;
        }
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                const int error = errno;
                ::close(fd);
                result.status = SettingsText::Status::Unusable;
                result.problem = errnoText(error);
                return result;
            }
            if (got == 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
    }
    return readSettingsText(text);
}

SettingsText readSettingsText(std::string_view text)
{
    SettingsText result;
    result.status = SettingsText::Status::Unusable;
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        result.problem = "the file is empty";
        return result;
    }
    try {
        result.root = Core::KOVAJson::parse(std::string(text));
    } catch (const std::exception& e) {
        result.problem = std::string("it is not valid JSON (") + e.what() + ")";
        return result;
    }
    if (result.root.getType() != Core::KOVAJson::Object) {
        result.problem = "it does not hold a JSON object";
        return result;
    }
    result.status = SettingsText::Status::Read;
    return result;
}

SettingsReader::SettingsReader(Core::KOVAJson root) : root_(std::move(root)) {}

Core::KOVAJson* SettingsReader::find(Path path)
{
    Core::KOVAJson* node = &root_;
    std::size_t depth = 0;
    for (const char* part : path) {
        if (node->getType() != Core::KOVAJson::Object) {
            // Only reached below the root: a member on the way that is not
            // an object.
            if (node->getType() != Core::KOVAJson::Null)
                setProblem({*path.begin()}, "is not an object");
            return nullptr;
        }
        node = &(*node)[part];
        ++depth;
        if (depth < path.size() && node->getType() == Core::KOVAJson::Null)
            return nullptr;
    }
    return node->getType() == Core::KOVAJson::Null ? nullptr : node;
}

void SettingsReader::setProblem(Path path, const std::string& what)
{
    if (!problem_.empty())
        return;
    problem_ = '"';
    problem_ += joinedPath(path);
    problem_ += "\" ";
    problem_ += what;
}

std::string SettingsReader::text(Path path)
{
    Core::KOVAJson* value = find(path);
    if (value == nullptr)
        return {};
    if (value->getType() != Core::KOVAJson::String) {
        setProblem(path, "is not a text");
        return {};
    }
    return value->asString();
}

bool SettingsReader::flag(Path path)
{
    Core::KOVAJson* value = find(path);
    if (value == nullptr)
        return false;
    if (value->getType() != Core::KOVAJson::Boolean) {
        setProblem(path, "is not true or false");
        return false;
    }
    return value->asBool();
}

std::int64_t SettingsReader::number(Path path, std::int64_t min, std::int64_t max)
{
    Core::KOVAJson* value = find(path);
    if (value == nullptr)
        return 0;
    if (value->getType() != Core::KOVAJson::Integer) {
        setProblem(path, "is not a whole number");
        return 0;
    }
    const std::int64_t number = value->asInt64();
    if (number < min || number > max) {
        setProblem(path, "is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")");
        return 0;
    }
    return number;
}

std::string settingsProblemLine(const std::filesystem::path& file, const std::string& problem)
{
    return "The settings file " + file.string() + " was not used: " + problem + ". The defaults are shown.";
}

std::string saveSettingsFile(const std::filesystem::path& file, const std::string& text)
{
    std::string pattern = file.string() + ".XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return errnoText(errno);
    // mkstemp makes the file private; a settings file is as readable as any
    // file the user makes.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);

    const bool written = writeAll(fd, text);
    const int writeError = errno;
    if (!written || ::fsync(fd) != 0) {
        const int error = written ? errno : writeError;
        ::close(fd);
        ::unlink(pattern.c_str());
        return errnoText(error);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(pattern.c_str());
        return errnoText(error);
    }
    if (::rename(pattern.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(pattern.c_str());
        return errnoText(error);
    }
    return {};
}

}  // namespace KOVA::Gui
