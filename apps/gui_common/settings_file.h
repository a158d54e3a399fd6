// The windows' settings files ("uploader.cpl", "patchfilemaker.cpl"): one
// compact JSON object in the process's current folder, read once when a
// window opens and written once when it closes.
//
// Reading never stops a window from opening. The file is opened once,
// without waiting (a FIFO put there never holds the window up), and what
// that open found is what is judged:
//   - no file: the form's defaults, and nothing is said;
//   - a JSON object: the window reads its members one by one with the JSON
//     value's own accessors (core/json_value.h), so a member that is absent
//     or of another kind reads as that accessor's value for it (a text
//     member holding a number reads as "") and the other members still
//     apply;
//   - anything else (not JSON, JSON that is not an object, blanks only, not
//     a regular file, a file that cannot be read): the defaults, and the
//     window logs one line saying why.
//
// Writing replaces the file whole: the text goes to a new file beside it
// (core/new_file.h) that is renamed onto its name when complete. A settings
// file the user keeps as a link (to a file kept elsewhere) stays a link:
// the file the link, or the last of a chain of links, names is the one
// replaced, beside itself. A file that exists keeps its permission bits,
// and its owner and group where this process may give them (a file of
// another user who lets this one write stays theirs); a new file is as
// readable as any file the user makes. A file that was found holding
// something other than settings is not lost by the close: its bytes are
// first kept beside it as "<name>.unreadable" (replacing an earlier one as a
// whole, never writing into it), and when that fails, or when the file
// could not be read at all, the settings are not written over it. Failures
// are reported as text, never thrown: a window must close even when its
// settings cannot be kept.
//
// Thread: GUI thread (the windows' constructor and close handler).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_value.h"

namespace KOVA::Core {
class JsonContainer;
}

namespace KOVA::Gui {

// What the contents of a settings file are.
struct SettingsText {
    enum class Status {
        Missing,     // no file: the defaults, nothing to say
        Read,        // root is a JSON object
        Unusable,    // problem says why; keep holds the bytes to keep
        Unreadable,  // problem says why; nothing may be written over it
    };
    Status status = Status::Missing;
    Core::KOVAJson root;
    std::string problem;
    // The file's bytes when they hold anything but blanks and are not used.
    std::string keep;
};

// The contents of a file that was read: Read with the object, or Unusable
// with the reason (blanks only, not JSON, not an object). Never Missing or
// Unreadable; never throws (but std::bad_alloc) for any bytes.
SettingsText readSettingsText(std::string_view text);

class SettingsFile {
public:
    using LogLine = std::function<void(const std::string&)>;

    // The file `name` ("uploader.cpl") in the current folder.
    explicit SettingsFile(std::string name);

    // The file in the process's current folder now.
    std::filesystem::path path() const;

    // Reads the file: its object, or nullopt (missing, or not usable: then
    // `log` gets the one line saying why).
    std::optional<Core::KOVAJson> load(const LogLine& log);

    // Writes `settings` as compact JSON over the file, keeping an unusable
    // file found by load() beside it first (see the top of this file).
    // A failure goes to `log` as one line.
    void save(const Core::JsonContainer& settings, const LogLine& log);

private:
    std::string name_;
    SettingsText found_;
};

}  // namespace KOVA::Gui
