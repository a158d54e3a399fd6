/*
 * Runs one upload with the launcher upload tool. process validates the configuration, either
 * prepares an installer or asks the server whether the upload is allowed and packs and describes
 * the folders, and then may wait for a key. postProcess sends the multipart form and, for an
 * application upload, polls the server's task until it reports 100 percent. Every failing step
 * goes through fail, which stores the text in errorText_ and the code in result_ and returns the
 * code, so each caller simply returns it. A stop is read from stopFuture_ after each long step and
 * during each poll wait, and stop also cancels a running send.
 */
#include "service/upload_tool.h"

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/new_file.h"
#include "core/string_util.h"
#include "net/protocol_sender.h"
#include "platform/machine_info.h"
#include "service/upload_archiver.h"
#include "service/upload_cancel.h"
#include "service/upload_metadata.h"
#include "service/upload_multipart.h"
#include "service/upload_requests.h"

namespace KOVA::Service {

namespace {

// Plain literals: a console program builds its tool before main.
constexpr const char* kToolName = "Uploader App";
// Passed with kToolName to the LauncherTool constructor.
constexpr const char* kToolVersion = "1.0.8.0";
// The environment name that shows the live-server banner; an environment
// from "-e" is upper-cased, the default "LIVE(Real)" is not.
const std::string kLiveBannerEnvironment = "LIVE(REAL)";
// Polling ends only on exactly this value; a higher percent keeps polling.
constexpr int kPollDonePercent = 100;

// A step's text callback over one of the tool's; the text goes nowhere when
// the tool has none.
std::function<void(std::string)> forwardTo(const LauncherTool::LogCallback& callback)
{
    // The tool's callback is captured by value here, so replacing it later does not reach a step
    // that already holds this wrapper.
    return [callback](std::string text) {
        if (callback)
            callback(text);
    };
}

// The archive at `zipPath` as compressFolder packs it: with zip on the macOS
// build, with bz.exe otherwise.
PackedArchive packedArchive(const std::string& zipPath)
{
    // An OS name of "W" selects the Bz archiver and any other name selects Zip, matching how
    // compressFolder packs on that platform.
    return {zipPath, KOVA::Platform::Info::getOsName() == "W" ? PackedArchive::Archiver::Bz
                                                               : PackedArchive::Archiver::Zip};
}

}  // namespace

LauncherUploadTool::LauncherUploadTool() : LauncherTool(kToolName, kToolVersion) {}

LauncherUploadTool::~LauncherUploadTool()
{
    // The destructor shuts the tool down, so a tool destroyed mid-run still runs shutdown.
    shutdown();
}

int LauncherUploadTool::init(LauncherUploadToolConfig* config)
{
    LauncherTool::init(config);
    // Stored after the base init, so process sees the same configuration the base received.
    uploadConfig_ = config;
    return result_;
}

int LauncherUploadTool::init(LauncherToolConfig* config)
{
    // A configuration of another type casts to null, which process then rejects with kStepFailed.
    return init(dynamic_cast<LauncherUploadToolConfig*>(config));
}

int LauncherUploadTool::run(bool async)
{
    return LauncherTool::run(async);
}

int LauncherUploadTool::stop()
{
    // The upload is cancelled before the base stop, so a send that is in progress is asked to end
    // too.
    cancelUpload();
    return LauncherTool::stop();
}

bool LauncherUploadTool::stopRequested() const
{
    return stopAsked(stopFuture_);
}

bool LauncherUploadTool::stopRequestedWithin(std::chrono::milliseconds wait) const
{
    // Waits at most `wait` and is true only if the future is valid and became ready, which lets
    // the poll loop use it as its sleep and still end early on a stop.
    return stopFuture_.valid() && stopFuture_.wait_for(wait) == std::future_status::ready;
}

int LauncherUploadTool::fail(const std::string& text, int code)
{
    // errorText_ and result_ are set together, so the text always belongs to the code that is
    // returned.
    errorText_ = text;
    result_ = code;
    return code;
}

int LauncherUploadTool::process()
{
    // Only process checks for a missing configuration; postProcess and the later steps use
    // uploadConfig_ directly, so process must have succeeded first.
    if (!uploadConfig_)
        return fail("The upload tool was started without an upload configuration.", kStepFailed);
    const LauncherUploadToolConfig& config = *uploadConfig_;
    // The configuration's parse refuses these too; a front end that fills the
    // fields itself must not reach the file system or the server with them.
    if (const std::string problem = identifierProblem(config.appId); !problem.empty())
        return fail("The application id is not usable: " + problem + ".", kStepFailed);
    if (const std::string problem = identifierProblem(config.version); !problem.empty())
        return fail("The version is not usable: " + problem + ".", kStepFailed);

    // The installer path is taken only for the launcher's own id together with the installer API;
    // it skips the server checks and all packing.
    const bool installer = config.appId == LauncherUploadToolConfig::kLauncherAppId &&
                           config.api == LauncherUploadToolConfig::kInstallerApi;
    const int code = installer ? prepareInstallerUpload() : prepareUpload();
    result_ = code;
    if (code != 0)
        return code;

    for (std::string& line : config.summaryLines())
        printLog(std::move(line));

    // Outside batch mode the run waits for a key here, before postProcess sends anything.
    if (!config.runBatch) {
        printLog("Ready to send data. Press Any key to continue the process..");
        requestInput();
    }
    return result_;
}

int LauncherUploadTool::postProcess()
{
    const int code = uploadData();
    result_ = code;
    if (code != 0)
        return code;
    // Only application uploads have a server task to poll; other upload kinds end once the send
    // succeeds.
    if (uploadConfig_->getUploadKind() == kApplicationUpload)
        return waitServerProcess();
    printLog("Server processing succeeded.....");
    return result_;
}

int LauncherUploadTool::checkWithServer()
{
    const LauncherUploadToolConfig& config = *uploadConfig_;
    {
        Protocol::ProtocolServiceCore<Protocol::LauncherCommandLine> call;
        call->setParams({config.appId, config.language});
        // Each request is sent in its own scope; a null response counts as a failed answer.
        const auto response = call.request()->getResponse();
        if (!response || !response->isSuccess())
            return fail("The App ID does not exist.", kStepFailed);
    }
    {
        Protocol::ProtocolServiceCore<Protocol::LauncherGameVersion> call;
        call->setParams({config.appId});
        const auto response = call.request()->getResponse();
        if (!response || !response->isSuccess())
            return fail("failed to request launcher game version.", kStepFailed);
        const std::vector<std::string> released = response->getReleasedVersions();
        // With no released versions, a patch (release false, notFirstUpload true) is refused. With
        // released versions, a new app (release true, notFirstUpload false) is refused. Every
        // other combination passes.
        if (released.empty() && !config.release && config.notFirstUpload)
            return fail("You cannot upload patch data on the first app upload.", kStepFailed);
        if (!released.empty() && config.release && !config.notFirstUpload)
            return fail("You cannot upload a new app data with an existing App ID.", kStepFailed);
    }
    {
        Protocol::ProtocolServiceCore<Protocol::LauncherGameVersionUploadState> call(config.appId, config.version);
        const auto response = call.request()->getResponse();
        if (!response || !response->isSuccess())
            return fail("failed to request target game version upload status.", kStepFailed);
        // An earlier upload of the same version that is still being processed blocks this one.
        if (response->isInPostProcessing())
            return fail("The Upload is currently in post-processing; please check the console page for more details.",
                        kStepFailed);
    }
    return 0;
}

int LauncherUploadTool::describeFolder(const std::string& metadataPath, const std::string& folder, int failureCode,
                                       const std::optional<PackedArchive>& packedInto)
{
    try {
        printLog("creating metadata : " + pathText(textPath(metadataPath).filename()));
        // Any exception from createMetadata becomes failureCode, so a patch folder reports
        // kPatchStepFailed.
        createMetadata(metadataPath, folder, packedInto);
    } catch (const std::exception& e) {
        return fail(e.what(), failureCode);
    }
    // Checked after the metadata is written, so an abort still leaves the file on disk.
    if (stopRequested())
        return fail("Abort Process", failureCode);
    return 0;
}

int LauncherUploadTool::prepareUpload()
{
    const LauncherUploadToolConfig& config = *uploadConfig_;
    // Only the launcher's own id skips the three server checks.
    if (config.appId != LauncherUploadToolConfig::kLauncherAppId) {
        if (const int code = checkWithServer(); code != 0)
            return code;
    }

    const ArchiverCallback output = forwardTo(outputCallback_);
    const ArchiverCallback log = forwardTo(logCallback_);

    const std::string uploadFolder = pathText(config.uploadFolder);
    const std::string metadataFolder = pathText(config.metadataFolder);
    // The metadata folder is the tools' own work folder: temporary files
    // that writers of runs now gone (killed, or the machine lost power) left
    // there go; a live writer's file (another uploader's run) stays. A
    // folder that cannot be opened is left to the steps that use it to
    // report.
    Core::removeStaleTemporaries(config.metadataFolder);
    // The archive folder likewise, of what archivers of killed runs left.
    removeStaleArchiverTemporaries(config.tempFolder);

    // A folder the user gave is looked at before it is packed or described:
    // a writer still at work in it, or an entry no archiver packs, ends the
    // step before anything is made of it.
    const auto checkFolder = [this](const std::string& folder, int failureCode) {
        try {
            checkFolderEntries(folder);
        } catch (const std::exception& e) {
            return fail(e.what(), failureCode);
        }
        return 0;
    };

    // An empty upload folder is only logged, and the run goes on to the patch folder.
    if (!std::filesystem::is_empty(config.uploadFolder)) {
        if (const int code = checkFolder(uploadFolder, kStepFailed); code != 0)
            return code;
        // Set when this run packs the folder: the metadata must describe
        // what the archive holds.
        std::optional<PackedArchive> packedInto;
        if (!config.skipCompress) {
            if (config.release) {
                if (validateFileSize(uploadFolder, output, log, &stopFuture_) == -1)
                    return fail("Error!", kStepFailed);
                // Set before packing, so the metadata describes what the archive will hold; when
                // packing is skipped or release is false, it stays empty.
                packedInto = packedArchive(config.getOriginZipPath());
                if (compressFolder(config.getOriginZipPath(), uploadFolder, output, log) == -1)
                    return fail("Error!", kStepFailed);
                if (stopRequested())
                    return fail("Abort Process", kStepFailed);
            } else {
                printLog("isRelease is false , Upload only the patch file without the original file..");
            }
        }
        if (const int code = describeFolder(config.getStandaloneMetadataPath(), uploadFolder, kStepFailed, packedInto);
            code != 0)
            return code;
    } else {
        printLog("upload folder is empty : " + uploadFolder);
    }

    if (config.notFirstUpload) {
        const std::string patchFolder = pathText(config.patchFolder);
        // A later upload requires patch data, so an empty patch folder fails the run.
        if (std::filesystem::is_empty(config.patchFolder))
            return fail("Unless this is your first upload, the folder should not be empty.", kStepFailed);
        if (const int code = checkFolder(patchFolder, kPatchStepFailed); code != 0)
            return code;
        std::optional<PackedArchive> packedInto;
        if (!config.skipCompress) {
            packedInto = packedArchive(config.getPatchZipPath());
            if (compressFolder(config.getPatchZipPath(), patchFolder, output, log) == -1)
                return fail("Error!", kStepFailed);
            if (stopRequested())
                return fail("Abort Process", kPatchStepFailed);
        }
        if (const int code = describeFolder(config.getPatchMetadataPath(), patchFolder, kPatchStepFailed, packedInto);
            code != 0)
            return code;
    }

    if (!std::filesystem::is_empty(config.metadataFolder)) {
        // A first upload never sends a patch description left from an
        // earlier run.
        const std::filesystem::path patchMetadata = textPath(config.getPatchMetadataPath());
        // Removed before the metadata folder is zipped, so a first upload's archive never carries
        // a patch description from an earlier run.
        if (!config.notFirstUpload && std::filesystem::exists(patchMetadata))
            std::filesystem::remove(patchMetadata);
        if (compressFolder(config.getMetadatasZipPath(), metadataFolder, output, log) == -1)
            return fail("Error!", kStepFailed);
        if (stopRequested())
            return fail("Abort Process", kStepFailed);
    } else {
        printLog("metadata folder is empty : " + metadataFolder);
    }
    return 0;
}

int LauncherUploadTool::prepareInstallerUpload()
{
    LauncherUploadToolConfig& config = *uploadConfig_;
    // The front end's folder check has already reported an empty folder.
    if (!std::filesystem::exists(config.installerFolder) || std::filesystem::is_empty(config.installerFolder))
        return kInstallerMissing;

    // Platform 1 looks for ".pkg" and any other platform for ".exe"; the first match in
    // directory_iterator's order, which is unspecified, is taken.
    const std::string wanted = config.platform == 1 ? ".pkg" : ".exe";
    std::filesystem::path installer;
    for (const auto& entry : std::filesystem::directory_iterator(config.installerFolder)) {
        if (pathText(entry.path().extension()) == wanted) {
            installer = entry.path();
            printLog(pathText(installer));
            break;
        }
    }
    if (installer.empty())
        return fail("The file to be uploaded could not be found at that path.", kInstallerMissing);

    // From here on, installerFolder holds the chosen file, not the folder.
    config.installerFolder = installer;
    // The banner needs an exact match, so the default "LIVE(Real)" does not print it.
    if (config.environment == kLiveBannerEnvironment)
        printLog("############## LIVE Server is selected ###################");
    printLog("The program will be uploaded " + config.environment + " Server..");
    printLog("Destination URL is : " + config.getUploadUrlPath());
    return 0;
}

int LauncherUploadTool::uploadData()
{
    const LauncherUploadToolConfig& config = *uploadConfig_;
    printLog("Preparing for uploading data..");
    const std::string url = config.getUploadUrlPath();
    std::vector<UploadFormField> fields;
    try {
        // A field that cannot be built ends the run with kStepFailed before anything is sent.
        fields = config.buildUploadFormFields();
    } catch (const std::exception& e) {
        return fail(e.what(), kStepFailed);
    }
    const int timeoutSecs = config.timeoutSecs;

    printLog("Uploading data....");
    try {
        postMultipart(url, fields, timeoutSecs, forwardTo(outputCallback_), forwardTo(logCallback_));
    } catch (const Core::LauncherToolException& e) {
        // Line breaks are stripped and the code appended: "Timeout\r\n" with code 28 becomes
        // "Timeout (28)". The exception's code is returned, and postProcess stores it in result_.
        errorText_ = Core::StringUtil::replaceAll(e.what(), "\r\n", "") + " (" + std::to_string(e.getCode()) + ")";
        return e.getCode();
    }
    return 0;
}

int LauncherUploadTool::waitServerProcess()
{
    const LauncherUploadToolConfig& config = *uploadConfig_;
    printLog("Server pre-processing succeeded.....");
    // There is no limit on the number of polls; the loop ends only on a stop, a failed answer or a
    // percent of exactly 100.
    while (true) {
        if (stopRequestedWithin(kPollInterval))
            return fail("Process aborted, But the server task is still in progress; please delete via the Console "
                        "page to retry afiter it finishes.",
                        kStepFailed);

        // A new request object is built for every poll.
        Protocol::ProtocolServiceCore<Protocol::LauncherGameServerUploadTaskProcess> call(config.appId,
                                                                                         config.version);
        const auto response = call.request()->getResponse();
        if (!response || !response->isSuccess())
            return fail("[Server] Request timeout. The server failed to respond in time.", kStepFailed);

        const int percent = response->getPercent();
        printLog("[Server] " + response->getMessage() + " (" + std::to_string(percent) + "/100)");
        if (percent == kPollDonePercent) {
            printLog("[Server] upload process done.");
            return result_;
        }
    }
}

}  // namespace KOVA::Service
