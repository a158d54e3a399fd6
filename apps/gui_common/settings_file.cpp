#include "apps/gui_common/settings_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "core/json_container.h"
#include "core/new_file.h"
#include "platform/whole_file.h"

namespace KOVA::Gui {
namespace {

namespace fs = std::filesystem;

// Settings files are as readable as any file the user makes.
constexpr mode_t kSettingsMode = 0666;
constexpr const char* kKeptSuffix = ".unreadable";
// As many links as the kernel follows in one path.
constexpr int kMostLinksFollowed = 40;

std::string errnoText(int error)
{
    return std::generic_category().message(error);
}

fs::path keptPath(const fs::path& file)
{
    fs::path kept = file;
    kept += kKeptSuffix;
    return kept;
}

SettingsText unreadable(std::string problem)
{
    SettingsText result;
    result.status = SettingsText::Status::Unreadable;
    result.problem = std::move(problem);
    return result;
}

// The file the settings go to: `file` itself, or the file that the link
// there (or the last of a chain of links) names, which need not exist yet.
// nullopt with `error` set when a link cannot be read or the chain does not
// end.
std::optional<fs::path> fileNamedBy(const fs::path& file, int& error)
{
    fs::path at = file;
    for (int followed = 0; followed <= kMostLinksFollowed; ++followed) {
        struct stat status {};
        if (::lstat(at.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return at;
        std::error_code ec;
        const fs::path target = fs::read_symlink(at, ec);
        if (ec) {
            error = ec.value();
            return std::nullopt;
        }
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
    error = ELOOP;
    return std::nullopt;
}

// Gives the new file `fd` the owner and group of the file it replaces, or
// the group alone when the owner cannot be given: 0, or the errno of a
// failure other than not being permitted.
int keepOwner(int fd, const struct stat& old)
{
    if (::fchown(fd, old.st_uid, old.st_gid) == 0)
        return 0;
    if (errno != EPERM)
        return errno;
    if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0 || errno == EPERM)
        return 0;
    return errno;
}

// Replaces `file` whole with `text`, by a new file beside it: 0 or errno.
// An existing file's permission bits, owner and group are kept (see
// keepOwner); a new file gets kSettingsMode less the umask.
int replaceKeepingItsKind(const fs::path& file, std::string_view text)
{
    struct stat old {};
    const bool exists = ::stat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    int error = 0;
    std::optional<Core::NewFile> replacement = Core::NewFile::create(file, exists ? 0600 : kSettingsMode, error);
    if (!replacement)
        return error;
    if (exists)
        error = keepOwner(replacement->fd(), old);
    if (error == 0)
        error = replacement->write(text.data(), text.size());
    // After the owner: giving a file away clears its set-id bits.
    if (error == 0 && exists)
        error = replacement->setMode(old.st_mode & 07777);
    return error != 0 ? error : replacement->commit();
}

}  // namespace

SettingsText readSettingsText(std::string_view text)
{
    SettingsText result;
    result.status = SettingsText::Status::Unusable;
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        result.problem = "the file is empty";
        return result;
    }
    try {
        result.root = Core::KOVAJson::parse(std::string(text));
    } catch (const std::exception& e) {
        result.problem = std::string("it is not valid JSON (") + e.what() + ")";
        result.keep = text;
        return result;
    }
    if (result.root.getType() != Core::KOVAJson::Object) {
        result.root = Core::KOVAJson();
        result.problem = "it does not hold a JSON object";
        result.keep = text;
        return result;
    }
    result.status = SettingsText::Status::Read;
    return result;
}

SettingsFile::SettingsFile(std::string name) : name_(std::move(name)) {}

fs::path SettingsFile::path() const
{
    std::error_code ec;
    const fs::path folder = fs::current_path(ec);
    return ec ? fs::path(name_) : folder / name_;
}

std::optional<Core::KOVAJson> SettingsFile::load(const LogLine& log)
{
    const fs::path file = path();
    int error = 0;
    const std::optional<std::string> text = Platform::readFileToEnd(file, &error, Platform::FileKind::Regular);
    if (text)
        found_ = readSettingsText(*text);
    else if (error == ENOENT)
        found_ = SettingsText();
    else if (error == EINVAL)
        found_ = unreadable("it is not a regular file");
    else
        found_ = unreadable(errnoText(error));

    if (found_.status == SettingsText::Status::Read)
        return found_.root;
    if (found_.status != SettingsText::Status::Missing) {
        std::string line = "The settings file " + file.string() + " was not used: " + found_.problem +
                           ". The defaults are shown.";
        if (!found_.keep.empty())
            line += " The file is kept as " + keptPath(file).string() + " when the window closes.";
        log(line);
    }
    return std::nullopt;
}

void SettingsFile::save(const Core::JsonContainer& settings, const LogLine& log)
{
    const fs::path file = path();
    if (found_.status == SettingsText::Status::Unreadable) {
        log("The settings file " + file.string() + " is left as it is: it could not be read when the window opened.");
        return;
    }
    if (!found_.keep.empty()) {
        const int error = Platform::replaceFile(keptPath(file), found_.keep, kSettingsMode,
                                                Platform::ModeBits::MaskedByUmask);
        if (error != 0) {
            log("The settings file " + file.string() + " is left as it is: it could not be kept as " +
                keptPath(file).string() + " (" + errnoText(error) + ").");
            return;
        }
        found_.keep.clear();
    }

    std::string text;
    try {
        text = settings.serialize();
    } catch (const std::exception& e) {
        // Only a text that is not UTF-8 cannot be written as JSON.
        log("The settings file " + file.string() + " could not be saved: " + e.what());
        return;
    }
    int error = 0;
    const std::optional<fs::path> target = fileNamedBy(file, error);
    if (target)
        error = replaceKeepingItsKind(*target, text);
    if (error != 0)
        log("The settings file " + file.string() + " could not be saved: " + errnoText(error));
}

}  // namespace KOVA::Gui
