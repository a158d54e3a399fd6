/*
 * Turns the launcher server's answers into typed responses and builds the GET paths of the four
 * upload requests. Each response constructor first asks its LauncherResponse base whether the
 * answer succeeded. On failure it writes one error line and leaves its members at their defaults;
 * otherwise it reads them from the content map through a JsonContainer. Each request's setResponse
 * hands the answer to its Launcher<T> base, which builds the matching response type, and getPath
 * joins fixed segments with the ids passed through pathSegment and the platform letter.
 */
#include "service/upload_requests.h"

#include <any>
#include <stdexcept>
#include <utility>

#include "core/commandline_manager.h"
#include "core/constants.h"
#include "core/json_container.h"
#include "core/logger.h"
#include "platform/machine_info.h"

namespace KOVA::Protocol {

namespace {

// The texts a Windows runtime gives for these failures; kept so the log
// lines read the same on every platform.
const char* const kInvalidSubscript = "invalid vector subscript";
// Thrown by requireMember so that a missing member ends the version-list loop in the same catch as
// other std::out_of_range failures.
const char* const kInvalidKey = "invalid map<K, T> key";

// Returns what anyToString leaves in a string that starts empty, so an absent value can only read
// as text that conversion writes.
std::string readText(const Core::JsonContainer& contents, const std::string& key)
{
    const std::any value = contents.get(key);
    std::string text;
    anyToString(&value, text);
    return text;
}

// Like readText, but the number starts at 0 before anyToInt is asked to fill it.
int readInt(const Core::JsonContainer& contents, const std::string& key)
{
    const std::any value = contents.get(key);
    int number = 0;
    anyToInt(&value, number);
    return number;
}

// The value under `key`; throws std::out_of_range when it is absent.
std::any requireMember(const Core::JsonContainer& contents, const std::string& key)
{
    // Unlike readText and readInt, an absent member is an error here, so a version entry without
    // "version" or "release" stops the whole list.
    std::any value = contents.get(key);
    if (!value.has_value())
        throw std::out_of_range(kInvalidKey);
    return value;
}

void logFailure(const std::string& line)
{
    // Every response failure is logged at error level through the logger singleton.
    Core::LauncherLogger::getInstance()->writeLog(Core::LauncherLogger::kError, line);
}

std::string platformLetter()
{
    // Shared by three request paths, so all of them name the same platform for one run.
    return Platform::Misc::getPlatform();
}

}  // namespace

// ---- responses ----------------------------------------------------------

LauncherCommandLineResponse::LauncherCommandLineResponse(std::shared_ptr<Core::IHTTPResponse> response)
    : LauncherResponse(std::move(response))
{
    // The base sets success from the status; on failure commandLine stays empty.
    if (!isSuccess()) {
        logFailure("setLauncherCommandline error");
        return;
    }
    // The container is a temporary over the content map; only the text under the commandline key
    // is kept.
    commandLine = readText(Core::JsonContainer(getContentMap()), Core::ResponseKeys::commandline);
}

LauncherCommandLineResponse::~LauncherCommandLineResponse() = default;

LauncherGameVersionResponse::LauncherGameVersionResponse(std::shared_ptr<Core::IHTTPResponse> response)
    : LauncherResponse(std::move(response))
{
    if (!isSuccess()) {
        logFailure("setGameVersionList error");
        return;
    }
    const Core::JsonContainer contents(getContentMap());
    try {
        // The answer is an array addressed by decimal index keys: a size of 3 reads "0", "1" and
        // "2" in that order.
        const int count = contents.size();
        for (int i = 0; i < count; ++i) {
            const std::any element = contents.get(std::to_string(i));
            Core::JsonContainer entry;
            // The element is converted into its own container so its members can be required one
            // by one.
            anyToContainer(&element, entry);

            const std::any versionValue = requireMember(entry, Core::ResponseKeys::version);
            std::string versionText;
            anyToString(&versionValue, versionText);
            const std::any releaseValue = requireMember(entry, Core::ResponseKeys::release);
            int releaseNumber = 0;
            anyToInt(&releaseValue, releaseNumber);

            // Only a release of exactly 1 keeps the version; 0, 2 or a value that reads as 0 skips
            // it.
            if (releaseNumber == 1)
                releasedVersions.push_back(versionText);
        }
    } catch (const std::out_of_range& e) {
        // Versions pushed before the failing element stay in releasedVersions, but success is now
        // false, so a caller that checks isSuccess rejects the whole list.
        logFailure(std::string("setGameVersionList out_of_range exception: ") + e.what());
        setSuccess(false);
        setResultCode(kUnreadableListCode);
    }
}

LauncherGameVersionResponse::~LauncherGameVersionResponse() = default;

std::vector<std::string> LauncherGameVersionResponse::getReleasedVersions() const
{
    // Returns a copy, so callers may keep or change it without touching the response.
    return releasedVersions;
}

LauncherGameVersionUploadStateResponse::LauncherGameVersionUploadStateResponse(
    std::shared_ptr<Core::IHTTPResponse> response)
    : LauncherResponse(std::move(response))
{
    if (!isSuccess()) {
        logFailure("getGameUploadStatus error");
        return;
    }
    const Core::JsonContainer contents(getContentMap());
    const int code = readInt(contents, Core::ResponseKeys::code);
    message = readText(contents, "message");
    // Only a "code" of kInPostProcessingCode (404) marks an earlier upload as still in
    // post-processing; any other value, including 0 from a missing code, does not.
    inPostProcessing = code == kInPostProcessingCode;
}

LauncherGameVersionUploadStateResponse::~LauncherGameVersionUploadStateResponse() = default;

bool LauncherGameVersionUploadStateResponse::isInPostProcessing() const
{
    return inPostProcessing;
}

LauncherGameServerUploadTaskProcessResponse::LauncherGameServerUploadTaskProcessResponse(
    std::shared_ptr<Core::IHTTPResponse> response)
    : LauncherResponse(std::move(response))
{
    if (!isSuccess()) {
        logFailure("getGameServerSideUploadProcessStatus error");
        return;
    }
    const Core::JsonContainer contents(getContentMap());
    // The six members are read independently: one that is missing takes its default value and does
    // not stop the others.
    taskId = readText(contents, "taskId");
    status = readText(contents, "status");
    step = readText(contents, "step");
    percent = readInt(contents, "percent");
    message = readText(contents, "message");
    updatedAt = readText(contents, "updatedAt");
}

LauncherGameServerUploadTaskProcessResponse::~LauncherGameServerUploadTaskProcessResponse() = default;

std::string LauncherGameServerUploadTaskProcessResponse::getMessage() const
{
    return message;
}

int LauncherGameServerUploadTaskProcessResponse::getPercent() const
{
    return percent;
}

std::string LauncherGameServerUploadTaskProcessResponse::getStep() const
{
    return step;
}

// ---- requests -----------------------------------------------------------

LauncherCommandLine::~LauncherCommandLine() = default;

void LauncherCommandLine::setResponse(std::shared_ptr<Core::IHTTPResponse> response)
{
    Launcher<LauncherCommandLineResponse>::setResponse(std::move(response));
}

void LauncherCommandLine::setParams(const std::vector<std::string>& params)
{
    // Checked before indexing, so a short list throws before either member changes.
    if (params.size() < 2)
        throw std::out_of_range(kInvalidSubscript);
    appId = params[0];
    language = params[1];
}

std::string LauncherCommandLine::getPath() const
{
    // The path uses the language tag from the command-line manager singleton; the language stored
    // by setParams is not part of it.
    return "/launcher/info/" + pathSegment(appId) + "/" +
           pathSegment(Core::LauncherCommandlineManager::getInstance()->makeLanguageTag());
}

LauncherGameVersion::~LauncherGameVersion() = default;

void LauncherGameVersion::setResponse(std::shared_ptr<Core::IHTTPResponse> response)
{
    Launcher<LauncherGameVersionResponse>::setResponse(std::move(response));
}

void LauncherGameVersion::setParams(const std::vector<std::string>& params)
{
    if (params.empty())
        throw std::out_of_range(kInvalidSubscript);
    appId = params[0];
}

std::string LauncherGameVersion::getPath() const
{
    // Application id "A" on platform "W" gives "/apps/A/versions/platform/W/available/ip/"
    // followed by getIP's text, which is appended without pathSegment.
    return "/apps/" + pathSegment(appId) + "/versions/platform/" + platformLetter() + "/available" +
           "/ip/" + getIP();
}

// The parameters arrive here, so this request never needs setParams.
LauncherGameVersionUploadState::LauncherGameVersionUploadState(std::string appId, std::string version)
    : appId(std::move(appId)), version(std::move(version))
{
}

LauncherGameVersionUploadState::~LauncherGameVersionUploadState() = default;

void LauncherGameVersionUploadState::setResponse(std::shared_ptr<Core::IHTTPResponse> response)
{
    Launcher<LauncherGameVersionUploadStateResponse>::setResponse(std::move(response));
}

// Empty on purpose: the constructor already holds appId and version.
void LauncherGameVersionUploadState::setParams(const std::vector<std::string>&) {}

std::string LauncherGameVersionUploadState::getPath() const
{
    // Has the same shape as the task-process path below, but it starts with "/apps" where that one
    // starts with "/uploads".
    return "/apps/" + pathSegment(appId) + "/versions/" + pathSegment(version) + "/" + platformLetter() +
           "/progress";
}

LauncherGameServerUploadTaskProcess::LauncherGameServerUploadTaskProcess(std::string appId,
                                                                         std::string version)
    : appId(std::move(appId)), version(std::move(version))
{
}

LauncherGameServerUploadTaskProcess::~LauncherGameServerUploadTaskProcess() = default;

void LauncherGameServerUploadTaskProcess::setResponse(std::shared_ptr<Core::IHTTPResponse> response)
{
    Launcher<LauncherGameServerUploadTaskProcessResponse>::setResponse(std::move(response));
}

// Empty on purpose: the constructor already holds appId and version.
void LauncherGameServerUploadTaskProcess::setParams(const std::vector<std::string>&) {}

std::string LauncherGameServerUploadTaskProcess::getPath() const
{
    return "/uploads/" + pathSegment(appId) + "/versions/" + pathSegment(version) + "/" + platformLetter() +
           "/progress";
}

}  // namespace KOVA::Protocol
