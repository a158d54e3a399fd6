// The windows' settings files ("uploader.cpl", "patchfilemaker.cpl"): one
// compact JSON object in the current folder, read once when a window opens
// and written once when it closes.
//
// Reading never stops a window from opening. A missing file means the form's
// defaults. A file that cannot be read, is empty, is not a JSON object, or
// holds a member of the wrong kind or out of range is not applied at all:
// the form keeps its defaults and the window logs one line saying why
// (settingsProblemLine). A member that is absent (or null) reads as the
// empty value of its kind.
//
// Writing goes to a temporary file beside the settings file, which is then
// renamed over it, so a failed or interrupted save leaves the old file whole.
// A failure is returned as text, never thrown: closing a window must not
// fail because its settings could not be kept.
//
// Thread: GUI thread (the windows' constructor and close handler); no shared
// state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/json_value.h"

namespace KOVA::Gui {

struct SettingsText {
    enum class Status {
        Missing,   // no file of that name: the defaults, nothing to say
        Read,      // root is a JSON object
        Unusable,  // problem says why
    };
    Status status = Status::Missing;
    Core::KOVAJson root;
    std::string problem;
};

// The settings file `name` in the process's current folder.
std::filesystem::path settingsFilePath(const std::string& name);

SettingsText readSettingsFile(const std::filesystem::path& file);

// The contents of a settings file that was read: Read with the object, or
// Unusable with the reason (blank, not JSON, not an object). Never Missing;
// never throws for any bytes.
SettingsText readSettingsText(std::string_view text);

// Reads members of a settings object, checking their kinds. The first
// member of the wrong kind or out of range is kept as the problem; the
// values read after it are still returned but must not be applied.
class SettingsReader {
public:
    explicit SettingsReader(Core::KOVAJson root);

    // A member below nested objects, e.g. {"path", "upload_folder"}.
    using Path = std::initializer_list<const char*>;

    std::string text(Path path);
    bool flag(Path path);
    // An integer from min to max.
    std::int64_t number(Path path, std::int64_t min, std::int64_t max);

    bool ok() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }

private:
    // The member, or nullptr when it (or an object on the way) is absent or
    // null; an object on the way of another kind is a problem.
    Core::KOVAJson* find(Path path);
    void setProblem(Path path, const std::string& what);

    Core::KOVAJson root_;
    std::string problem_;
};

// The one log line for a file that was not applied.
std::string settingsProblemLine(const std::filesystem::path& file, const std::string& problem);

// Writes `text` through a temporary file and a rename. Returns "" on
// success, else the reason.
std::string saveSettingsFile(const std::filesystem::path& file, const std::string& text);

}  // namespace KOVA::Gui
