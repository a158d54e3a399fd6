// The windows' settings-file reader over any file contents: reading never
// throws and never answers "missing" or "unreadable"; a file that is used is
// a JSON object, and one that is not used says why and is kept whole when
// it holds anything but blanks. Every member the windows read, read as they
// read it (each on its own, through the JSON value's accessors), never
// throws; values read, saved as the windows save them, read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/gui_common/settings_file.h"
#include "fuzz_support.h"

namespace {

using KOVA::Core::KOVAJson;
using KOVA::Gui::SettingsText;

enum class Kind { Text, Flag, Number };

// The members of both windows' files. `inner` is null for a member of the
// root object.
struct Member {
    const char* outer;
    const char* inner;
    Kind kind;
};

const std::vector<Member> kMembers = {
    {"path", "upload_folder", Kind::Text},
    {"path", "patch_folder", Kind::Text},
    {"path", "not_first_time_upload", Kind::Flag},
    {"path", "previous_ver", Kind::Text},
    {"path", "current_ver", Kind::Text},
    {"path", "patch", Kind::Text},
    {"enviorment", nullptr, Kind::Text},
    {"platform", nullptr, Kind::Number},
    {"is_release", nullptr, Kind::Flag},
    {"app_id", nullptr, Kind::Text},
    {"app_version", nullptr, Kind::Text},
};

// The member as a window reads it from its own copy of the root.
KOVAJson readMember(KOVAJson& root, const Member& member)
{
    KOVAJson& node = member.inner != nullptr ? root[member.outer][member.inner] : root[member.outer];
    switch (member.kind) {
    case Kind::Text: return KOVAJson(node.asString());
    case Kind::Flag: return KOVAJson(node.asBool());
    case Kind::Number: return KOVAJson(node.asInt64());
    }
    return {};
}

std::vector<KOVAJson> readAll(KOVAJson root)
{
    std::vector<KOVAJson> values;
    for (const Member& member : kMembers)
        values.push_back(readMember(root, member));
    return values;
}

bool same(const KOVAJson& a, const KOVAJson& b)
{
    return a.getType() == b.getType() && a.asString() == b.asString() && a.asBool() == b.asBool() &&
           a.asInt64() == b.asInt64();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const SettingsText settings = KOVA::Gui::readSettingsText(text);
    kova_fuzz::require(settings.status == SettingsText::Status::Read || settings.status == SettingsText::Status::Unusable,
                       "file contents are used or not used, never missing or unreadable");
    if (settings.status == SettingsText::Status::Unusable) {
        kova_fuzz::require(!settings.problem.empty(), "an unused file says why");
        const bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
        kova_fuzz::require(blank ? settings.keep.empty() : settings.keep == text,
                           "an unused file is kept whole unless it is blank");
        return 0;
    }
    kova_fuzz::require(settings.problem.empty() && settings.keep.empty(), "a used file has no problem");
    kova_fuzz::require(settings.root.getType() == KOVAJson::Object, "a used file holds an object");

    const std::vector<KOVAJson> values = readAll(settings.root);

    // Saved in the windows' form: the members of "path" in an object of
    // their own, the others in the root.
    KOVAJson saved = KOVAJson::makeObject();
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
        const Member& member = kMembers[i];
        if (member.inner != nullptr)
            saved[member.outer][member.inner] = values[i];
        else
            saved[member.outer] = values[i];
    }
    const SettingsText again = KOVA::Gui::readSettingsText(saved.serialize());
    kova_fuzz::require(again.status == SettingsText::Status::Read, "saved settings read again");
    const std::vector<KOVAJson> valuesAgain = readAll(again.root);
    for (std::size_t i = 0; i < kMembers.size(); ++i)
        kova_fuzz::require(same(valuesAgain[i], values[i]), "saved settings read the same");
    return 0;
}
