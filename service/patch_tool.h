// LauncherPatchMakerTool: the patch-file maker's tool service.
//
// Its job has two steps (see service/launcher_tool.h for how they run):
//   process      validates the previous version against the file list the
//                launcher server holds for it, checks the sizes of the
//                current files and counts them;
//   postProcess  walks the current version and writes the patch folder
//                (service/patch_walk.h).
// A run that fails or stops in process never starts postProcess.
//
// Result codes (the tool's result and the job's code):
//   0     success
//   -1    stopped ("Abort to the process...."), or copying a new file into
//         the patch folder failed ("[Error]" and the failure's message)
//   -103  the patch folder is a version folder, lies inside one, holds one
//         or reaches into one (LauncherPatchToolConfig::patchFolderProblem);
//         checked first, before any request, and again right before the
//         first write
//   -104  the server's file list was not obtained, or it names a path that
//         may not be opened below the previous-version folder
//   -105  a previous file's SHA-1 differs from the server's
//   -107  the check of the current files failed (a file too large, or a stop)
//   -108  writing a patch file failed, or two entries would make one name
//         in the patch folder (then nothing is written)
//   -109  a previous file listed by the server is missing
// Failures the steps do not catch (a failed exchange for the application id
// "KGP", an unreadable folder or file) end the job through the base with
// its escaped-failure code and the exception's message.
//
// Threads: the steps run on the tool's job worker; the only datum shared
// with other threads is the stop signal. The configuration given to init
// must outlive the run and is not owned.
#pragma once

#include <filesystem>
#include <string>

#include "service/launcher_tool.h"
#include "service/patch_config.h"
#include "service/patch_listed_path.h"

namespace KOVA::Service {

class LauncherPatchMakerTool : public LauncherTool {
public:
    static inline const std::string kName = "Patch File Maker App";
    static inline const std::string kVersion = "1.0.8.0";

    static constexpr int kAborted = -1;
    static constexpr int kFileListFailed = -104;
    static constexpr int kHashMismatch = -105;
    static constexpr int kCurrentFilesFailed = -107;
    static constexpr int kPatchWriteFailed = -108;
    static constexpr int kPreviousFileMissing = -109;

    // The application id whose file list is asked for without naming an
    // application (compared case-sensitively).
    static inline const std::string kVersionOnlyAppId = "KGP";

    static inline const std::string kAbortText = "Abort to the process....";

    LauncherPatchMakerTool();
    // Ends a running job before the members its steps use go away.
    ~LauncherPatchMakerTool();

    // The base init, then keeps `config` as the patch configuration (null
    // when it is not a LauncherPatchToolConfig). Returns the result (0).
    int init(LauncherToolConfig* config) override;
    int run(bool async) override;
    int stop() override;

    // Patch-folder check, validation, size check and count; 0 or a code
    // above.
    int process() override;
    // The folder walk; 0, -1 or -108. Defined in patch_walk.cpp.
    // Both steps throw Core::LauncherToolException when init was given no
    // patch configuration.
    int postProcess() override;

    // Checks every file the server lists for the previous version: present
    // below prePath and of the listed SHA-1. Returns 0, -1, -104, -105 or
    // -109, with the error text set on failure.
    int validatePreviousFiles();
    // validateFileSize over nextPath; returns the result (0 or -107).
    int validateCurrentFiles();
    // Regular files below `folder` (and, on platform 1, links to folders);
    // -1 after a stop. Throws std::filesystem::filesystem_error when the
    // folder cannot be walked.
    int countFiles(const std::filesystem::path& folder);

    // The count process made for the walk's progress lines.
    int getFileTotal() const { return fileTotal_; }

protected:
    // Set by process, read by the walk for its progress lines.
    int fileTotal_ = 0;

private:
    // True when a stop was asked for; never waits (stopAsked).
    bool stopRequested() const { return stopAsked(stopFuture_); }
    void fail(int code, std::string text);
    // Throws Core::LauncherToolException when init was given no patch
    // configuration.
    void requireConfig() const;

    LauncherPatchToolConfig* patchConfig_ = nullptr;
};

}  // namespace KOVA::Service
