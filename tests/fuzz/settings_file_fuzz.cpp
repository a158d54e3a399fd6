// The windows' settings-file reader over any file contents: reading never
// throws and never answers "missing"; a file that is used is a JSON object.
// Every member the windows read comes back either as the value the file
// holds, when it has the member's kind (and range), or as the empty value of
// its kind; a member of another kind, or below a member that is not an
// object, is the reader's problem, and only then. Values read without a
// problem, saved as the windows save them, read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/gui_common/settings_file.h"
#include "fuzz_support.h"

namespace {

using KOVA::Core::KOVAJson;
using KOVA::Gui::SettingsReader;
using KOVA::Gui::SettingsText;

enum class Kind { Text, Flag, Number };

// The members of both windows' files. `inner` is null for a member of the
// root object.
struct Member {
    const char* outer;
    const char* inner;
    Kind kind;
};

constexpr std::int64_t kMin = 0;
constexpr std::int64_t kMax = 1;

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

// What a member should read as, worked out from the parsed object alone.
struct Expected {
    bool problem = false;
    KOVAJson value;  // Null: the empty value of the member's kind
};

Expected expectedOf(KOVAJson root, const Member& member)
{
    Expected expected;
    KOVAJson* node = &root[member.outer];
    if (member.inner != nullptr) {
        if (node->getType() == KOVAJson::Null)
            return expected;
        if (node->getType() != KOVAJson::Object) {
            expected.problem = true;
            return expected;
        }
        node = &(*node)[member.inner];
    }
    const KOVAJson::Type type = node->getType();
    if (type == KOVAJson::Null)
        return expected;
    switch (member.kind) {
    case Kind::Text: expected.problem = type != KOVAJson::String; break;
    case Kind::Flag: expected.problem = type != KOVAJson::Boolean; break;
    case Kind::Number:
        expected.problem = type != KOVAJson::Integer || node->asInt64() < kMin || node->asInt64() > kMax;
        break;
    }
    if (!expected.problem)
        expected.value = *node;
    return expected;
}

// The member as the window reads it.
KOVAJson readMember(SettingsReader& reader, const Member& member)
{
    switch (member.kind) {
    case Kind::Text:
        return member.inner ? reader.text({member.outer, member.inner}) : reader.text({member.outer});
    case Kind::Flag:
        return member.inner ? reader.flag({member.outer, member.inner}) : reader.flag({member.outer});
    case Kind::Number:
        return member.inner ? reader.number({member.outer, member.inner}, kMin, kMax)
                            : reader.number({member.outer}, kMin, kMax);
    }
    return {};
}

bool sameValue(const KOVAJson& got, const KOVAJson& want, Kind kind)
{
    switch (kind) {
    case Kind::Text: return got.getType() == KOVAJson::String && got.asString() == want.asString();
    case Kind::Flag: return got.getType() == KOVAJson::Boolean && got.asBool() == want.asBool();
    case Kind::Number: return got.getType() == KOVAJson::Integer && got.asInt64() == want.asInt64();
    }
    return false;
}

// Reads every member, checks it against `root`, and returns the values read.
std::vector<KOVAJson> readAll(const KOVAJson& root, bool& ok)
{
    SettingsReader reader(root);
    std::vector<KOVAJson> values;
    bool anyProblem = false;
    for (const Member& member : kMembers) {
        const Expected expected = expectedOf(root, member);
        const KOVAJson got = readMember(reader, member);
        anyProblem = anyProblem || expected.problem;
        kova_fuzz::require(sameValue(got, expected.value, member.kind),
                           "a member reads as its value or as the empty value of its kind");
        values.push_back(got);
    }
    kova_fuzz::require(reader.ok() == !anyProblem, "a problem is reported exactly when a member is of the wrong kind");
    kova_fuzz::require(reader.ok() || reader.problem().starts_with('"'), "a problem names its member");
    ok = reader.ok();
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const SettingsText settings = KOVA::Gui::readSettingsText(text);
    kova_fuzz::require(settings.status != SettingsText::Status::Missing, "file contents are never missing");
    if (settings.status == SettingsText::Status::Unusable) {
        kova_fuzz::require(!settings.problem.empty(), "an unusable file says why");
        return 0;
    }
    kova_fuzz::require(settings.problem.empty(), "a usable file has no problem");
    kova_fuzz::require(settings.root.getType() == KOVAJson::Object, "a usable file holds an object");

    bool ok = false;
    const std::vector<KOVAJson> values = readAll(settings.root, ok);
    if (!ok)
        return 0;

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
    bool okAgain = false;
    const std::vector<KOVAJson> valuesAgain = readAll(again.root, okAgain);
    kova_fuzz::require(okAgain, "saved settings read again without a problem");
    for (std::size_t i = 0; i < kMembers.size(); ++i)
        kova_fuzz::require(sameValue(valuesAgain[i], values[i], kMembers[i].kind), "saved settings read the same");
    return 0;
}
