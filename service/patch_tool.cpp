#include "service/patch_tool.h"

#include <fcntl.h>

#include <exception>
#include <memory>
#include <vector>

#include "net/protocol_sender.h"
#include "service/patch_requests.h"
#include "service/patch_sha1.h"
#include "service/tool_exception.h"

namespace KOVA::Service {

namespace {

namespace fs = std::filesystem;

const std::string kFileListFailedText =
    "Failed to get game file information according to appid and game version.\n";
const std::string kCheckFolderText =
    "\nPlease check appid, version or files in previous version folder.";

// The file list the server answers for `params`: empty unless `succeeded`,
// which is false when the answer is missing or not a success. Throws what
// the exchange throws.
template <typename Request>
std::vector<Protocol::FileInfoRecord> fetchFileList(const std::vector<std::string>& params,
                                                    bool& succeeded)
{
    Protocol::ProtocolServiceCore<Request> call;
    call->setParams(params);
    const auto response = call.request()->getResponse();
    succeeded = response && response->isSuccess();
    return succeeded ? response->takeFileList() : std::vector<Protocol::FileInfoRecord>();
}

}  // namespace

LauncherPatchMakerTool::LauncherPatchMakerTool() : LauncherTool(kName, kVersion) {}

LauncherPatchMakerTool::~LauncherPatchMakerTool()
{
    shutdown();
}

int LauncherPatchMakerTool::init(LauncherToolConfig* config)
{
    LauncherTool::init(config);
    patchConfig_ = dynamic_cast<LauncherPatchToolConfig*>(config);
    return result_;
}

int LauncherPatchMakerTool::run(bool async)
{
    return LauncherTool::run(async);
}

int LauncherPatchMakerTool::stop()
{
    return LauncherTool::stop();
}

void LauncherPatchMakerTool::fail(int code, std::string text)
{
    errorText_ = std::move(text);
    result_ = code;
}

void LauncherPatchMakerTool::requireConfig() const
{
    if (patchConfig_ == nullptr)
        throw Core::LauncherToolException("The patch tool was started without its configuration.",
                                          kFileListFailed);
}

int LauncherPatchMakerTool::process()
{
    requireConfig();
    // A front end may fill the folders without a parse; nothing is asked or
    // written with a patch folder the walk would read back.
    if (const std::string problem = patchConfig_->patchFolderProblem(); !problem.empty()) {
        fail(LauncherPatchToolConfig::kMissingPatchPath, problem);
        return result_;
    }
    printLog("Validate source files.....");
    if (validatePreviousFiles() != 0)
        return result_;

    printLog("Validate current files....");
    if (validateCurrentFiles() != 0)
        return result_;

    printLog("Get the total number of files in the path to be compared....");
    fileTotal_ = countFiles(patchConfig_->nextPath);
    if (fileTotal_ == -1)
        return result_;

    printLog("The number of files need to compare: " + std::to_string(fileTotal_));
    return result_;
}

int LauncherPatchMakerTool::validatePreviousFiles()
{
    const std::string& appId = patchConfig_->appId;
    const std::string& version = patchConfig_->version;

    std::vector<Protocol::FileInfoRecord> files;
    bool succeeded = false;
    if (appId == kVersionOnlyAppId) {
        files = fetchFileList<Protocol::LauncherFileInfo>({version}, succeeded);
    } else {
        try {
            files = fetchFileList<Protocol::LauncherGameInfo>({appId, version}, succeeded);
        } catch (const std::exception& failure) {
            fail(kFileListFailed, kFileListFailedText + failure.what());
            return result_;
        }
    }
    if (!succeeded) {
        fail(kFileListFailed, kFileListFailedText + " Please check appid or game version.");
        return result_;
    }

    const std::string folder = patchConfig_->prePath.string();
    // Opened once: a listed file that the kernel finds below it without
    // leaving it is read through it. Every other (and all of them where it
    // cannot be opened) is looked at by its path, as refusedListedPath and
    // the existence test decide.
    const Core::Descriptor previousFolder(
        folder.empty() ? -1 : ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const std::string total = std::to_string(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (stopRequested()) {
            fail(kAborted, kAbortText);
            return result_;
        }
        const Protocol::FileInfoRecord& record = files[i];

        // Checked before the path is shown or touched: the list comes from
        // the network.
        const Core::Descriptor listed =
            previousFolder.fd() < 0 ? Core::Descriptor() : openListedFile(previousFolder.fd(), record.path);
        const std::string refused =
            listed.fd() >= 0 ? std::string() : refusedListedPath(patchConfig_->prePath, record.path);
        if (!refused.empty()) {
            fail(kFileListFailed, kFileListFailedText + "The file list names the path \"" +
                                      printablePath(record.path) + "\", which " + refused + ".");
            return result_;
        }

        // Appended piece by piece: g++ 12 at -O2 takes a text literal put in
        // front of a temporary string for an overlapping copy (-Wrestrict).
        std::string line = "[";
        line.append(std::to_string(i + 1)).append("/").append(total);
        line.append("] Checking file validity : ").append(record.path);
        printLog(std::move(line));
        const std::string fullPath = folder + "/" + record.path;
        if (listed.fd() >= 0) {
            if (Sha1::ofDescriptor(listed.fd(), fullPath) != record.fileHash) {
                fail(kHashMismatch, "Failed to hash check previous file: " + fullPath + kCheckFolderText);
                return result_;
            }
            continue;
        }
        if (!fs::exists(fs::path(fullPath))) {
            fail(kPreviousFileMissing, "Failed to find file: " + fullPath + kCheckFolderText);
            return result_;
        }
        if (computeFileSha1(fullPath) != record.fileHash) {
            fail(kHashMismatch, "Failed to hash check previous file: " + fullPath + kCheckFolderText);
            return result_;
        }
    }
    return 0;
}

int LauncherPatchMakerTool::validateCurrentFiles()
{
    auto output = [callback = outputCallback_](std::string text) {
        if (callback)
            callback(text);
    };
    auto log = [callback = logCallback_](std::string text) {
        if (callback)
            callback(text);
    };
    if (validateFileSize(patchConfig_->nextPath.string(), output, log, &stopFuture_) == -1)
        fail(kCurrentFilesFailed, "Failed to validate current files");
    return result_;
}

int LauncherPatchMakerTool::countFiles(const fs::path& folder)
{
    const bool countFolderLinks = patchConfig_ != nullptr && patchConfig_->platform == 1;
    int count = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        if (stopRequested()) {
            fail(kAborted, kAbortText);
            return -1;
        }
        if (countFolderLinks && entry.is_directory() && entry.is_symlink()) {
            ++count;
            continue;
        }
        if (entry.is_regular_file())
            ++count;
    }
    return count;
}

}  // namespace KOVA::Service
