#include "apps/gui_common/settings_file.h"

#include <exception>
#include <system_error>

#include "core/json_container.h"
#include "platform/whole_file.h"

namespace KOVA::Gui {
namespace {

namespace fs = std::filesystem;

// Settings files are as readable as any file the user makes.
constexpr mode_t kSettingsMode = 0666;
constexpr const char* kKeptSuffix = ".unreadable";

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
    std::error_code ec;
    const fs::file_status status = fs::status(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        found_ = unreadable(ec.message());
    } else if (!fs::exists(status)) {
        found_ = SettingsText();
    } else if (!fs::is_regular_file(status)) {
        // Never opened: a pipe would hold the window up.
        found_ = unreadable("it is not a regular file");
    } else {
        int error = 0;
        const std::optional<std::string> text = Platform::readFileToEnd(file, &error);
        found_ = text ? readSettingsText(*text) : unreadable(errnoText(error));
    }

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
    const int error = Platform::replaceFile(file, text, kSettingsMode, Platform::ModeBits::MaskedByUmask);
    if (error != 0)
        log("The settings file " + file.string() + " could not be saved: " + errnoText(error));
}

}  // namespace KOVA::Gui
