#include "service/patch_walk.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/string_util.h"
#include "platform/bsdiff.h"
#include "service/patch_sha1.h"
#include "service/patch_tool.h"

namespace KOVA::Service {

namespace {

namespace fs = std::filesystem;

constexpr auto kEntryStopWait = std::chrono::milliseconds(1);
constexpr auto kCopyOptions = fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing;

void createParentOf(const std::string& file)
{
    const fs::path parent = fs::path(file).parent_path();
    if (!parent.empty() && !fs::exists(parent))
        fs::create_directories(parent);
}

// Copies `from` over `to`; a link is copied as a link. What stands at `to`
// is replaced, never written through: a link an earlier run left there
// would carry the copy into the file it points at.
void copyEntry(const fs::path& from, const std::string& to)
{
    const fs::file_status there = fs::symlink_status(to);
    if (fs::is_symlink(there) || (fs::exists(there) && fs::is_symlink(fs::symlink_status(from))))
        fs::remove(to);
    fs::copy(from, to, kCopyOptions);
}

// A patch whose writing failed must never reach the uploader. A folder
// standing at its path is not ours to remove.
void removeFailedPatch(const std::string& patchFile) noexcept
{
    std::error_code ignored;
    if (!fs::is_directory(fs::symlink_status(patchFile, ignored)))
        fs::remove(patchFile, ignored);
}

}  // namespace

std::string folderText(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

std::string relativeEntryPath(const std::string& folder, const std::string& entryText)
{
    const bool root = !folder.empty() && folder.back() == '/';
    const std::size_t cut = root ? folder.size() : folder.size() + 1;
    if (entryText.size() <= cut || entryText.compare(0, folder.size(), folder) != 0 ||
        (!root && entryText[folder.size()] != '/'))
        throw std::out_of_range("The entry " + entryText + " does not lie below " + folder);
    return entryText.substr(cut);
}

int LauncherPatchMakerTool::postProcess()
{
    requireConfig();
    const std::string previousFolder = folderText(patchConfig_->prePath.string());
    const std::string currentFolder = folderText(patchConfig_->nextPath.string());
    const std::string patchFolder = folderText(patchConfig_->patchPath.string());
    const bool macBuild = patchConfig_->platform == 1;
    const std::vector<std::string> ignored = macBuild ? kIgnoredPatterns : std::vector<std::string>();
    const std::string total = std::to_string(fileTotal_);
    int n = 0;

    for (fs::recursive_directory_iterator walk(currentFolder), end; walk != end; ++walk) {
        if (stopRequested(kEntryStopWait)) {
            fail(kAborted, kAbortText);
            break;
        }
        const fs::directory_entry& entry = *walk;
        const std::string entryText = entry.path().string();
        const std::string relative = relativeEntryPath(currentFolder, entryText);
        if (findExcludedPattern(kExcludedPatterns.begin(), kExcludedPatterns.end(), relative) !=
            kExcludedPatterns.end())
            continue;

        const std::string name = entry.path().filename().string();
        const std::string previousFile = previousFolder + "/" + relative;
        const std::string copyTarget = patchFolder + "/" + relative;

        if (macBuild) {
            printLog(" " + name + " checking..");
            if (entry.is_symlink()) {
                // A previous twin that is no link (a file or folder the new
                // version replaced by a link) has no target to compare: the
                // link is new to it.
                const bool sameTarget =
                    fs::exists(previousFile) && fs::is_symlink(fs::symlink_status(previousFile)) &&
                    Core::StringUtil::isEqual(fs::read_symlink(previousFile).string(),
                                              fs::read_symlink(entry.path()).string(),
                                              Core::CaseSensitive);
                if (!sameTarget) {
                    printLog("(added) " + entryText + " " + std::to_string(n) + "/" + total);
                    createParentOf(copyTarget);
                    copyEntry(entry.path(), copyTarget);
                }
            }
        }

        if (!entry.is_regular_file())
            continue;

        ++n;
        const std::string prefix = std::to_string(n) + "/" + total + " ";
        const std::string extension = entry.path().filename().extension().string();

        if (!fs::exists(previousFile)) {
            printLog(prefix + "(added) " + name);
            try {
                createParentOf(copyTarget);
                copyEntry(entry.path(), copyTarget);
            } catch (const std::exception& failure) {
                fail(kAborted, std::string("[Error]") + failure.what());
                break;
            }
            continue;
        }

        bool isIgnored = false;
        for (const std::string& pattern : ignored) {
            if (extension.find(pattern) != std::string::npos) {
                printLog(prefix + "(ignored) " + name);
                isIgnored = true;
                break;
            }
        }
        if (isIgnored)
            continue;

        if (computeFileSha1(entryText) == computeFileSha1(previousFile)) {
            printLog(prefix + "(same) " + name);
            continue;
        }
        const std::string patchFile = copyTarget + "_patch";
        try {
            createParentOf(patchFile);
            Platform::Misc::bsdiff(previousFile, entryText, patchFile);
        } catch (const std::system_error& failure) {
            removeFailedPatch(patchFile);
            fail(kPatchWriteFailed,
                 std::string(failure.what()) + "(" + std::to_string(failure.code().value()) + ")");
            break;
        } catch (...) {
            removeFailedPatch(patchFile);
            throw;
        }
        printLog(prefix + "(modified) " + name);
    }
    return result_;
}

}  // namespace KOVA::Service
