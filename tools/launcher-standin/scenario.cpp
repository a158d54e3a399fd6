/*
 * Turns a scenario JSON document into a Scenario, checking each member as it goes and throwing
 * ScenarioError that names the dotted path of the first bad member. loadScenario makes the
 * argument absolute, reads scenario.json inside a folder or the file itself, parses it and hands
 * the root to parseScenario, which walks applications, builds, processing and overrides through
 * the helpers below. Each helper for a fixed-shape object calls onlyMembers first, so an unknown
 * key fails instead of being skipped. Relative folders are resolved against the scenario's folder
 * at load time, and at request time findOverride picks the first matching override in file order.
 */
#include "scenario.h"

#include "request_path.h"

#include <fstream>
#include <initializer_list>
#include <limits>
#include <sstream>

namespace KOVA::Standin {

namespace {

using nlohmann::json;

const char* const kScenarioFileName = "scenario.json";
constexpr int kLowestStatus = 100;
constexpr int kHighestStatus = 599;
constexpr long long kLongestDelayMs = 3600000;  // one hour

// Callers put no else after a failed check because this never returns; e.g.
// fail("overrides[2].status", "...") throws "scenario: overrides[2].status: ...".
[[noreturn]] void fail(const std::string& where, const std::string& what)
{
    throw ScenarioError("scenario: " + where + ": " + what);
}

// A misspelt member would otherwise be ignored and the test would silently
// check something else.
void onlyMembers(const json& object, const std::string& where,
                 std::initializer_list<const char*> allowed)
{
    if (!object.is_object())
        fail(where, "must be an object");
    // Each key is compared against the allowed names; the first unknown one fails, so a misspelt
    // "stauts" in an override is an error rather than a silent default.
    for (const auto& item : object.items()) {
        bool known = false;
        for (const char* name : allowed)
            known = known || item.key() == name;
        if (!known)
            fail(where, "unknown member \"" + item.key() + "\"");
    }
}

// An absent member yields the fallback (empty unless given), but a present non-string fails, so
// "method": null is rejected instead of meaning "any method".
std::string textMember(const json& object, const char* name, const std::string& where,
                       const std::string& fallback = "")
{
    const auto it = object.find(name);
    if (it == object.end())
        return fallback;
    if (!it->is_string())
        fail(where + "." + name, "must be a string");
    return it->get<std::string>();
}

std::vector<int> percentList(const json& value, const std::string& where)
{
    // Each item must be an integer that fits in int, checked as long long before the narrowing
    // get<int>; 1.5 or 5000000000 fails. No range narrower than int is enforced here.
    if (!value.is_array() || value.empty())
        fail(where, "must be a non-empty array of integers");
    std::vector<int> percents;
    for (const json& item : value) {
        if (!item.is_number_integer() ||
            item.get<long long>() < std::numeric_limits<int>::min() ||
            item.get<long long>() > std::numeric_limits<int>::max())
            fail(where, "must be a non-empty array of integers");
        percents.push_back(item.get<int>());
    }
    return percents;
}

FileListSource parseFileList(const json& value, const std::string& where,
                             const std::filesystem::path& dir)
{
    onlyMembers(value, where, {"files", "folder"});
    const bool hasFiles = value.contains("files");
    const bool hasFolder = value.contains("folder");
    // Equal flags catch both cases at once: both members present, or neither.
    if (hasFiles == hasFolder)
        fail(where, "needs exactly one of \"files\" and \"folder\"");
    FileListSource source;
    if (hasFiles) {
        const json& files = value["files"];
        if (!files.is_array())
            fail(where + ".files", "must be an array");
        // The array is stored as written; its items are not checked and are answered verbatim.
        source.files = files;
    } else {
        const std::string folder = textMember(value, "folder", where);
        if (folder.empty())
            fail(where + ".folder", "must not be empty");
        // An absolute folder is kept; a relative one is joined to dir, e.g. "drops" with dir
        // /tmp/s becomes /tmp/s/drops.
        source.folder = std::filesystem::path(folder).is_absolute()
                            ? std::filesystem::path(folder)
                            : dir / folder;
    }
    return source;
}

std::map<std::string, FileListSource> parseBuilds(const json& value, const std::string& where,
                                                  const std::filesystem::path& dir)
{
    if (!value.is_object())
        fail(where, "must be an object of versions");
    std::map<std::string, FileListSource> builds;
    for (const auto& item : value.items())
        builds[item.key()] = parseFileList(item.value(), where + "." + item.key(), dir);
    return builds;
}

UploadPlan parseUpload(const json& value, const std::string& where)
{
    onlyMembers(value, where, {"state", "percents", "message"});
    UploadPlan plan;
    // A missing state means "none"; only "none" and "post-processing" are accepted.
    const std::string state = textMember(value, "state", where, "none");
    if (state == "post-processing")
        plan.postProcessing = true;
    else if (state != "none")
        fail(where + ".state", "must be \"none\" or \"post-processing\"");
    // Without percents the plan's list stays empty, which the header defines as "no task yet";
    // unlike Scenario.percents there is no default list.
    if (value.contains("percents"))
        plan.percents = percentList(value["percents"], where + ".percents");
    plan.message = textMember(value, "message", where);
    return plan;
}

Application parseApplication(const json& value, const std::string& where,
                             const std::filesystem::path& dir)
{
    onlyMembers(value, where, {"commandline", "versions", "builds", "uploads"});
    Application app;
    app.commandline = textMember(value, "commandline", where);
    if (value.contains("versions")) {
        const json& versions = value["versions"];
        if (!versions.is_array())
            fail(where + ".versions", "must be an array");
        // Each entry must be an object holding only "version" and "release"; their values are not
        // type-checked, and the whole array is then kept as written.
        for (size_t i = 0; i < versions.size(); ++i) {
            const std::string at = where + ".versions[" + std::to_string(i) + "]";
            onlyMembers(versions[i], at, {"version", "release"});
        }
        app.versions = versions;
    }
    if (value.contains("builds"))
        app.builds = parseBuilds(value["builds"], where + ".builds", dir);
    if (value.contains("uploads")) {
        const json& uploads = value["uploads"];
        if (!uploads.is_object())
            fail(where + ".uploads", "must be an object of versions");
        for (const auto& item : uploads.items())
            app.uploads[item.key()] = parseUpload(item.value(), where + ".uploads." + item.key());
    }
    return app;
}

Override parseOverride(const json& value, const std::string& where)
{
    onlyMembers(value, where, {"method", "path", "status", "body", "delayMs", "encrypt"});
    Override entry;
    entry.method = textMember(value, "method", where);
    entry.path = textMember(value, "path", where);
    // The path is required; an empty or missing method is allowed and matches any method.
    if (entry.path.empty())
        fail(where + ".path", "is required");
    if (value.contains("status")) {
        const json& status = value["status"];
        // The range 100..599 is checked on the long long value, so a huge number fails here
        // instead of wrapping in get<int>.
        if (!status.is_number_integer() || status.get<long long>() < kLowestStatus ||
            status.get<long long>() > kHighestStatus)
            fail(where + ".status", "must be an HTTP status from " + std::to_string(kLowestStatus) +
                                        " to " + std::to_string(kHighestStatus));
        entry.status = status.get<int>();
    }
    if (value.contains("body")) {
        const json& body = value["body"];
        // A string body is sent as its text; any other JSON value is serialized, so {"a":1} is
        // answered as the text {"a":1}.
        entry.body = body.is_string() ? body.get<std::string>() : body.dump();
    }
    if (value.contains("delayMs")) {
        const json& delay = value["delayMs"];
        // The upper bound of 3600000 ms fits in int, so the get<int> below cannot overflow.
        if (!delay.is_number_integer() || delay.get<long long>() < 0 ||
            delay.get<long long>() > kLongestDelayMs)
            fail(where + ".delayMs",
                 "must be an integer from 0 to " + std::to_string(kLongestDelayMs));
        entry.delayMs = delay.get<int>();
    }
    // A missing encrypt means "none"; each of the three other accepted words selects one
    // Encryption value.
    const std::string encrypt = textMember(value, "encrypt", where, "none");
    if (encrypt == "signed")
        entry.encryption = Encryption::Signed;
    else if (encrypt == "wrong-signature")
        entry.encryption = Encryption::WrongSignature;
    else if (encrypt == "bad-cipher")
        entry.encryption = Encryption::BadCipher;
    else if (encrypt != "none")
        fail(where + ".encrypt",
             "must be \"none\", \"signed\", \"wrong-signature\" or \"bad-cipher\"");
    return entry;
}

}  // namespace

// A non-empty method must equal the request's exactly (case-sensitive). The glob is tried on the
// raw path first, then on the decoded one, so a pattern written either percent-encoded or decoded
// matches.
bool Override::matches(const std::string& requestMethod, const std::string& rawPath,
                        const std::string& decodedPath) const
{
    if (!method.empty() && method != requestMethod)
        return false;
    return globMatch(path, rawPath) || globMatch(path, decodedPath);
}

const Override* Scenario::findOverride(const std::string& method, const std::string& rawPath,
                                       const std::string& decodedPath) const
{
    for (const Override& entry : overrides) {
        if (entry.matches(method, rawPath, decodedPath))
            return &entry;
    }
    return nullptr;
}

Scenario parseScenario(const json& root, const std::filesystem::path& dir)
{
    // Every top-level member is optional; an empty object gives the same result as
    // emptyScenario(dir), including the default percents and message.
    onlyMembers(root, "top level", {"applications", "builds", "processing", "overrides"});
    Scenario scenario;
    scenario.dir = dir;
    if (root.contains("applications")) {
        const json& apps = root["applications"];
        if (!apps.is_object())
            fail("applications", "must be an object of application ids");
        for (const auto& item : apps.items())
            scenario.applications[item.key()] =
                parseApplication(item.value(), "applications." + item.key(), dir);
    }
    if (root.contains("builds"))
        scenario.builds = parseBuilds(root["builds"], "builds", dir);
    if (root.contains("processing")) {
        const json& processing = root["processing"];
        onlyMembers(processing, "processing", {"percents", "message"});
        if (processing.contains("percents"))
            scenario.percents = percentList(processing["percents"], "processing.percents");
        // The current default is the fallback, so omitting "message" keeps "Processing the
        // uploaded build".
        scenario.message = textMember(processing, "message", "processing", scenario.message);
    }
    if (root.contains("overrides")) {
        const json& overrides = root["overrides"];
        if (!overrides.is_array())
            fail("overrides", "must be an array");
        // The index goes into the location, so an error names e.g. overrides[3].
        for (size_t i = 0; i < overrides.size(); ++i)
            scenario.overrides.push_back(
                parseOverride(overrides[i], "overrides[" + std::to_string(i) + "]"));
    }
    return scenario;
}

Scenario emptyScenario(const std::filesystem::path& dir)
{
    Scenario scenario;
    scenario.dir = dir;
    return scenario;
}

Scenario loadScenario(const std::filesystem::path& fileOrFolder)
{
    std::error_code ec;
    // Resolved once so that dir, and every relative folder joined to it, is absolute.
    const std::filesystem::path absolute = std::filesystem::absolute(fileOrFolder, ec);
    if (ec)
        throw ScenarioError("scenario: " + fileOrFolder.string() + ": " + ec.message());
    // On error is_directory yields false, so a path that does not exist is treated as a file and
    // fails at the open below with "cannot read".
    const bool isFolder = std::filesystem::is_directory(absolute, ec);
    const std::filesystem::path file = isFolder ? absolute / kScenarioFileName : absolute;
    // The scenario's folder is the given folder itself, or the parent of the given file.
    const std::filesystem::path dir = isFolder ? absolute : absolute.parent_path();

    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw ScenarioError("scenario: cannot read " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    json root;
    // Only parse errors are caught here; each is rethrown as ScenarioError naming the file.
    try {
        root = json::parse(text.str());
    } catch (const json::parse_error& e) {
        throw ScenarioError("scenario: " + file.string() + " is not JSON: " + e.what());
    }
    return parseScenario(root, dir);
}

}  // namespace KOVA::Standin
