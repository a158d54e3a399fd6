#include "launcher_service.h"

#include "answer_crypto.h"
#include "request_path.h"
#include "upload_form.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <set>

namespace KOVA::Standin {

namespace {

using nlohmann::json;

// The service's own error codes in failure answers ("error"."code"). The
// uploader ends its run with this code, so none of them may be 0.
constexpr int kCodeBadRequest = 400;
constexpr int kCodeNotFound = 404;
constexpr int kCodeServerFault = 500;
// Codes from 4000 up tell form problems apart while the HTTP status stays 400.
constexpr int kCodeBadForm = 4000;
constexpr int kCodeHashMismatch = 4001;
constexpr int kCodeHashWithoutFile = 4002;
constexpr int kCodeFileWithoutHash = 4003;
constexpr int kCodeDuplicateFile = 4004;

// Files are hashed 64 KiB at a time, so a large build never needs a whole-file buffer.
constexpr size_t kDigestChunk = 1 << 16;
const std::string kHashSuffix = "Hash";
// An optional first segment that answerPost drops before matching upload routes.
const std::string kLumendalePrefix = "lumendale";

using Shape = std::vector<std::string>;
// In a shape, plain segments must match exactly and a "{name}" segment is captured, read back as
// (*c)["name"].
const Shape kLauncherInfo{"launcher", "info", "{app}", "{lang}"};
const Shape kAvailableVersions{"apps", "{app}", "versions", "platform", "{letter}",
                               "available", "ip", "{ip}"};
const Shape kUploadState{"apps", "{app}", "versions", "{version}", "{letter}", "progress"};
const Shape kTaskProgress{"uploads", "{app}", "versions", "{version}", "{letter}", "progress"};
const Shape kVersionFiles{"versions", "{version}", "platform", "{letter}", "ip", "{ip}"};
const Shape kAppVersionFiles{"apps", "{app}", "versions", "{version}", "platform", "{letter}",
                             "ip", "{ip}"};
const Shape kAppUpload{"apps", "v2", "{app}", "versions", "{version}", "{platform}", "upload"};
const Shape kLauncherUpload{"versions", "{version}", "upload"};
const Shape kInstallerUpload{"installer", "upload"};

std::string utcNow()
{
    // gmtime_r fills the local parts rather than a shared static result.
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    // ISO 8601 UTC to the second, 20 characters, well within the 32-byte buffer.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string lowerCase(std::string text)
{
    // The cast to unsigned char keeps tolower away from negative values; used so upper-case hashes
    // sent by clients still match.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

Answer jsonAnswer(const json& body)
{
    Answer answer;
    answer.body = jsonText(body);
    return answer;
}

Answer unknownApplication(const std::string& app)
{
    // HTTP 404 carrying the service code 404.
    return errorAnswer(404, kCodeNotFound, "The application " + app + " does not exist.");
}

std::string fileSha1(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    Sha1 sha1;
    std::vector<char> buffer(kDigestChunk);
    // The last read reaches end-of-file with a partial gcount that is still hashed, then the
    // failed stream ends the loop; a file of an exact multiple of 64 KiB ends with a read of 0
    // bytes, which adds nothing.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        sha1.update(buffer.data(), static_cast<size_t>(in.gcount()));
    }
    // bad() tells a real read error apart from the end-of-file failure every pass ends with.
    if (in.bad())
        throw std::runtime_error("cannot read " + file.string());
    return sha1.finishHex();
}

// The name under which a file part is kept: the last component of the file
// name as sent (clients may send a Windows path), or the field name when that
// component could climb out of the folder.
std::string storedFileName(const FormPart& part)
{
    // A sent name "C:\builds\app.exe" or "builds/app.exe" keeps "app.exe".
    const size_t cut = part.filename.find_last_of("/\\");
    const std::string base =
        cut == std::string::npos ? part.filename : part.filename.substr(cut + 1);
    if (isSafeFolderName(base))
        return base;
    // Second fallback, then the fixed name "file".
    return isSafeFolderName(part.name) ? part.name : "file";
}

}  // namespace

std::string jsonText(const json& value)
{
    // Compact output (indent -1), non-ASCII kept as is, and invalid UTF-8 replaced rather than
    // throwing, so any reason text can be sent.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Answer errorAnswer(int status, int code, const std::string& reason)
{
    Answer answer;
    answer.status = status;
    // The body looks like {"error":{"code":4001,"reason":"..."}}.
    answer.body = jsonText(json{{"error", {{"reason", reason}, {"code", code}}}});
    return answer;
}

LauncherService::LauncherService(Scenario scenario, std::filesystem::path storageDir)
    : scenario_(std::move(scenario)), storageDir_(std::move(storageDir))
{
}

std::filesystem::path LauncherService::incomingDir() const { return storageDir_ / ".incoming"; }

// Returns the state of (app, version), creating it on first use from the scenario's upload plan:
// postProcessing is copied and, when the plan lists percents, a task "task-<n>" is opened with the
// plan's message or else the scenario's. The caller holds mutex_.
LauncherService::VersionState& LauncherService::stateOf(const std::string& app,
                                                        const std::string& version)
{
    const auto key = std::make_pair(app, version);
    auto it = states_.find(key);
    if (it != states_.end())
        return it->second;
    VersionState state;
    const auto appIt = scenario_.applications.find(app);
    if (appIt != scenario_.applications.end()) {
        const auto planIt = appIt->second.uploads.find(version);
        if (planIt != appIt->second.uploads.end()) {
            const UploadPlan& plan = planIt->second;
            state.postProcessing = plan.postProcessing;
            if (!plan.percents.empty()) {
                state.hasTask = true;
                // Pre-increment, so the first task is "task-1".
                state.taskId = "task-" + std::to_string(++taskCounter_);
                state.percents = plan.percents;
                state.message = plan.message.empty() ? scenario_.message : plan.message;
            }
        }
    }
    return states_.emplace(key, std::move(state)).first->second;
}

Answer LauncherService::fileList(const FileListSource& source, const std::string& host,
                                 const std::string& app, const std::string& version) const
{
    // A list given in the scenario wins over scanning a folder.
    if (source.files)
        return jsonAnswer(json{{"files", *source.files}});

    std::string urlBase = "https://" + host + "/downloads/";
    if (!app.empty())
        urlBase += percentEncodeSegment(app) + "/";
    urlBase += percentEncodeSegment(version);

    json files = json::array();
    try {
        std::vector<std::filesystem::path> paths;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(source.folder)) {
            if (entry.is_regular_file())
                paths.push_back(entry.path());
        }
        // Sorted so the answer does not depend on the order the directory is walked in.
        std::sort(paths.begin(), paths.end());
        for (const auto& path : paths) {
            const std::string relative = path.lexically_relative(source.folder).generic_string();
            std::string url = urlBase;
            size_t start = 0;
            // Each path segment is encoded alone so its slashes stay separators: "bin/app.exe"
            // appends "/bin" then "/app.exe"; after the last segment start becomes size+1 and the
            // loop ends.
            while (start <= relative.size()) {
                const size_t slash = relative.find('/', start);
                const size_t end = slash == std::string::npos ? relative.size() : slash;
                url.append("/").append(percentEncodeSegment(relative.substr(start, end - start)));
                start = end + 1;
            }
            // The SHA-1 is computed on every request by reading the whole file.
            files.push_back({{"path", relative},
                             {"fileHash", fileSha1(path)},
                             {"fileSize", std::filesystem::file_size(path)},
                             {"downloadUrl", url}});
        }
    } catch (const std::exception& e) {
        // Any failure while walking, sizing or hashing turns the whole listing into a 500, never a
        // partial list.
        return errorAnswer(500, kCodeServerFault,
                           "The build folder " + source.folder.string() +
                               " cannot be listed: " + e.what());
    }
    return jsonAnswer(json{{"files", files}});
}

Answer LauncherService::answerGet(const ServiceRequest& request)
{
    if (!request.pathDecoded)
        return errorAnswer(400, kCodeBadRequest, "The path holds a malformed percent escape.");
    const auto& segments = request.segments;
    const auto findApp = [this](const std::string& app) -> const Application* {
        const auto it = scenario_.applications.find(app);
        return it == scenario_.applications.end() ? nullptr : &it->second;
    };

    if (auto c = matchRoute(kLauncherInfo, segments)) {
        const Application* app = findApp((*c)["app"]);
        if (app == nullptr)
            return unknownApplication((*c)["app"]);
        return jsonAnswer(json{{"commandline", app->commandline}});
    }
    if (auto c = matchRoute(kAvailableVersions, segments)) {
        const Application* app = findApp((*c)["app"]);
        if (app == nullptr)
            return unknownApplication((*c)["app"]);
        return jsonAnswer(app->versions);
    }
    if (auto c = matchRoute(kUploadState, segments)) {
        const std::string& version = (*c)["version"];
        if (findApp((*c)["app"]) == nullptr)
            return unknownApplication((*c)["app"]);
        std::lock_guard<std::mutex> lock(mutex_);
        // The in-body "code" 404 means post-processing is still running, while the HTTP answer
        // itself is a success.
        if (stateOf((*c)["app"], version).postProcessing)
            return jsonAnswer(json{{"code", 404},
                                   {"message", "The upload of version " + version +
                                                   " is in post-processing."}});
        return jsonAnswer(json{
            {"code", 200},
            {"message", "No upload of version " + version + " is in post-processing."}});
    }
    if (auto c = matchRoute(kTaskProgress, segments)) {
        const std::string& version = (*c)["version"];
        if (findApp((*c)["app"]) == nullptr)
            return unknownApplication((*c)["app"]);
        std::lock_guard<std::mutex> lock(mutex_);
        VersionState& state = stateOf((*c)["app"], version);
        if (!state.hasTask)
            return errorAnswer(404, kCodeNotFound,
                               "No processing task for version " + version + ".");
        // Each request takes the next percent and advances; past the end the last value repeats.
        // With percents {10, 60, 100} requests get 10, 60, 100, 100.
        const int percent = state.percents[std::min(state.next, state.percents.size() - 1)];
        if (state.next < state.percents.size())
            ++state.next;
        // Reaching 100 ends post-processing, so the upload-state route then reports code 200.
        const bool done = percent >= 100;
        if (done)
            state.postProcessing = false;
        return jsonAnswer(json{{"taskId", state.taskId},
                               {"status", done ? "COMPLETED" : "IN_PROGRESS"},
                               {"step", done ? "DONE" : "PROCESSING"},
                               {"percent", percent},
                               {"message", state.message},
                               {"updatedAt", utcNow()}});
    }
    if (auto c = matchRoute(kVersionFiles, segments)) {
        const auto it = scenario_.builds.find((*c)["version"]);
        if (it == scenario_.builds.end())
            return errorAnswer(404, kCodeNotFound,
                               "The version " + (*c)["version"] + " has no file list.");
        return fileList(it->second, request.host, "", (*c)["version"]);
    }
    if (auto c = matchRoute(kAppVersionFiles, segments)) {
        const Application* app = findApp((*c)["app"]);
        if (app == nullptr)
            return unknownApplication((*c)["app"]);
        const auto it = app->builds.find((*c)["version"]);
        if (it == app->builds.end())
            return errorAnswer(404, kCodeNotFound,
                               "The version " + (*c)["version"] + " of " + (*c)["app"] +
                                   " has no file list.");
        return fileList(it->second, request.host, (*c)["app"], (*c)["version"]);
    }
    return errorAnswer(404, kCodeNotFound, "No such endpoint: GET " + request.rawPath);
}

Answer LauncherService::answerPost(const ServiceRequest& request, ReceivedForm* form,
                                   const std::string& formError)
{
    if (!request.pathDecoded)
        return errorAnswer(400, kCodeBadRequest, "The path holds a malformed percent escape.");
    std::vector<std::string> route = request.segments;
    // With "lumendale" first, the same routes match as without it.
    if (!route.empty() && route.front() == kLumendalePrefix)
        route.erase(route.begin());

    std::string app;
    std::string version;
    bool appUpload = false;
    if (auto c = matchRoute(kAppUpload, route)) {
        app = (*c)["app"];
        version = (*c)["version"];
        appUpload = true;
        // The application is checked before the form, so an unknown one answers 404 even with a
        // broken form.
        if (scenario_.applications.count(app) == 0)
            return unknownApplication(app);
    } else if (auto c = matchRoute(kLauncherUpload, route)) {
        version = (*c)["version"];
    } else if (!matchRoute(kInstallerUpload, route)) {
        return errorAnswer(404, kCodeNotFound, "No such endpoint: POST " + request.rawPath);
    }

    if (form == nullptr)
        return errorAnswer(400, kCodeBadForm, "The upload must be a multipart/form-data body.");
    if (!formError.empty())
        return errorAnswer(400, kCodeBadForm, "The upload form cannot be read: " + formError);
    // Launcher and installer uploads pass null app and version and so start no task.
    return acceptUpload(request, appUpload ? &app : nullptr,
                        appUpload ? &version : nullptr, *form);
}

Answer LauncherService::acceptUpload(const ServiceRequest& request, const std::string* app,
                                     const std::string* version, ReceivedForm& form)
{
    std::vector<FormPart>& parts = form.parts();

    // Every file part must come with "<name>Hash", and every "<name>Hash"
    // with its file part; two file parts of one name would be ambiguous.
    std::map<std::string, FormPart*> files;
    std::map<std::string, const FormPart*> hashes;
    for (FormPart& part : parts) {
        if (part.isFile) {
            if (!files.emplace(part.name, &part).second)
                return errorAnswer(400, kCodeDuplicateFile,
                                   "The form holds more than one file part " + part.name + ".");
        } else if (part.name.size() > kHashSuffix.size() &&
                   part.name.compare(part.name.size() - kHashSuffix.size(), kHashSuffix.size(),
                                     kHashSuffix) == 0) {
            // Only non-file parts longer than "Hash" count, so a part named just "Hash" is
            // ignored; of two parts with one hash name the later wins.
            hashes[part.name] = &part;
        }
    }
    for (const auto& [name, hashPart] : hashes) {
        const std::string fileName = name.substr(0, name.size() - kHashSuffix.size());
        const auto file = files.find(fileName);
        if (file == files.end())
            return errorAnswer(400, kCodeHashWithoutFile,
                               "The form holds " + name + " but no file part " + fileName + ".");
        // Only the sent value is lower-cased before comparing it with the received file's sha1.
        if (lowerCase(hashPart->value) != file->second->sha1)
            return errorAnswer(400, kCodeHashMismatch,
                               name + " does not match the SHA-1 of the file received in " +
                                   fileName + ".");
    }
    for (const auto& [name, part] : files) {
        if (hashes.count(name + kHashSuffix) == 0)
            return errorAnswer(400, kCodeFileWithoutHash,
                               "The file part " + name + " comes without " + name + kHashSuffix +
                                   ".");
    }

    // Uploads are kept under the storage folder at their path without the
    // final "upload" segment; empty segments (an absent platform) are left out.
    std::filesystem::path folder = storageDir_;
    std::string storedPrefix;
    // i + 1 < size leaves out the final "upload" segment; request.segments is used, not route, so
    // a "lumendale" prefix stays in the stored folder.
    for (size_t i = 0; i + 1 < request.segments.size(); ++i) {
        const std::string& segment = request.segments[i];
        if (segment.empty())
            continue;
        // One bad segment refuses the whole upload before any file is kept.
        if (!isSafeFolderName(segment))
            return errorAnswer(400, kCodeBadForm,
                               "The upload path holds a segment that cannot name a folder.");
        folder /= segment;
        storedPrefix += segment + "/";
    }
    std::set<std::string> names;
    for (const auto& [name, part] : files) {
        // Different field names can still give one stored name, say "a" sent as "x.zip" and "b"
        // sent as "dir/x.zip"; this is refused before any file is kept, so nothing is half-stored.
        if (!names.insert(storedFileName(*part)).second)
            return errorAnswer(400, kCodeDuplicateFile,
                               "Two file parts carry the file name " + storedFileName(*part) +
                                   ".");
    }
    try {
        for (auto& [name, part] : files) {
            const std::string fileName = storedFileName(*part);
            // The second name is the file's path relative to storageDir_, always with '/'
            // separators.
            form.keepFile(*part, folder / fileName, storedPrefix + fileName);
        }
    } catch (const std::exception& e) {
        return errorAnswer(500, kCodeServerFault,
                           std::string("The upload cannot be stored: ") + e.what());
    }

    if (app != nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        VersionState& state = stateOf(*app, *version);
        // at() finds the application, since answerPost answered 404 for an unknown one before
        // getting here.
        const auto& plans = scenario_.applications.at(*app).uploads;
        const auto plan = plans.find(*version);
        // A new upload restarts the task with a fresh id and next reset, replacing any task still
        // in progress for this version.
        state.postProcessing = true;
        state.hasTask = true;
        state.taskId = "task-" + std::to_string(++taskCounter_);
        // The plan's percents and message win; the scenario's are the defaults.
        state.percents = plan != plans.end() && !plan->second.percents.empty()
                             ? plan->second.percents
                             : scenario_.percents;
        state.next = 0;
        state.message = plan != plans.end() && !plan->second.message.empty()
                            ? plan->second.message
                            : scenario_.message;
    }
    // Success is an empty JSON object.
    return jsonAnswer(json::object());
}

}  // namespace KOVA::Standin
