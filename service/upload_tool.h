// LauncherUploadTool: the upload service, the tool whose job publishes one
// build.
//
// The job's two steps:
//   process      checks the application with the launcher server (unless
//                the application id is exactly "launcher"), writes the
//                metadata files and the zip archives (or, for an installer
//                upload, finds the installer file), logs the summary and,
//                unless run in batch, waits for the front end's key press;
//   postProcess  posts the archives as one multipart form and, for an
//                application upload, polls the server's processing task
//                every kPollInterval until it reports 100 percent.
//
// Result codes (the error text each leaves is the user's explanation):
//   0      success
//   -1     installer upload: the installer folder is empty, or holds no
//          installer file
//   -100   a pre-check failed, the application id or version is unusable,
//          the upload folder cannot be sent as it stands (a writer still at
//          work in it, an entry no archiver packs: service/upload_metadata.h),
//          the file-size check or an archive failed, a stop was seen after
//          an upload-folder or metadata step, the form could not be built,
//          or the poll was stopped or got no answer
//   -101   the patch folder cannot be sent as it stands, or a stop was seen,
//          or writing failed, after a patch-folder step
//   the upload's codes (service/upload_multipart.h): -201, -202, -1, -2, a
//          libcurl error number or the server's error code
// A failure that escapes a step (a server that cannot be reached, an answer
// that is not JSON) ends the job with LauncherTool::kEscapedFailureCode.
//
// stop() sets uploadCancelFlag before the stop signal, so a running metadata
// walk, archiver run or transfer ends early; the step's stop test that
// follows ends the job.
//
// Thread: as LauncherTool. The job reads the configuration given to init and
// replaces its installer folder during an installer upload; the front end
// leaves the configuration alone while the job runs.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "service/launcher_tool.h"
#include "service/upload_config.h"
#include "service/upload_metadata.h"

namespace KOVA::Service {

class LauncherUploadTool : public LauncherTool {
public:
    static constexpr int kStepFailed = -100;
    static constexpr int kPatchStepFailed = -101;
    static constexpr int kInstallerMissing = -1;
    // Pause before each poll of the server's processing task.
    static constexpr std::chrono::milliseconds kPollInterval{5000};

    // "Uploader App", version "1.0.8.0", no configuration.
    LauncherUploadTool();
    // Stops and waits for a running job before the members go.
    ~LauncherUploadTool();

    // LauncherTool::init, then keeps `config` (not owned; it must outlive
    // the run). Returns 0.
    int init(LauncherUploadToolConfig* config);
    // The same for a configuration known only by its base; one that is not
    // a LauncherUploadToolConfig leaves the tool without one, and its job
    // then fails at once with kStepFailed.
    int init(LauncherToolConfig* config) override;
    int run(bool async) override;
    // Sets uploadCancelFlag, then LauncherTool::stop.
    int stop() override;

    int process() override;
    int postProcess() override;

    // The steps; each returns 0 or a code of the table above, with the error
    // text set.
    int prepareUpload();
    int prepareInstallerUpload();
    int uploadData();
    int waitServerProcess();

private:
    // True when stop() was called since init; never waits (stopAsked).
    bool stopRequested() const;
    // The same, waiting up to `wait` for a stop (the pause before a poll).
    bool stopRequestedWithin(std::chrono::milliseconds wait) const;
    // Records a failure: error text and result, and returns the code.
    int fail(const std::string& text, int code);
    int checkWithServer();
    // Writes the metadata file at `metadataPath` for `folder` (packed by
    // this run into `packedInto`, when given, which the metadata must
    // describe: createMetadata), then the stop test. Fails with
    // `failureCode`: the failure's message when writing raises, "Abort
    // Process" on a stop.
    int describeFolder(const std::string& metadataPath, const std::string& folder, int failureCode,
                       const std::optional<PackedArchive>& packedInto);

    LauncherUploadToolConfig* uploadConfig_ = nullptr;
};

}  // namespace KOVA::Service
