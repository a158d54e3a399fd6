// LauncherUploadToolConfig: everything the upload service needs to know
// about one upload.
//
// It extends the shared tool configuration with the uploader's switches and
// usage text, the five work folders beside the executable (created at
// construction), the checks that the folders to be sent hold files, the
// names of the metadata files and archives, and the upload kind, URL and
// form fields.
//
// A front end drives it as
//   parse -> checkUploadFolders -> tool.init(&config)
// and, during the job, the upload tool reads the fields and calls the name
// builders, getUploadKind, getUploadUrlPath and buildUploadFormFields.
//
// Identifiers: an application id or version that is empty, "." or "..", or
// holds "/", "\" or a control character is refused by parse, before anything
// is written or sent; in URLs each goes as one percent-encoded path segment.
//
// Thread: no lock. The front end parses and checks while no job runs; the
// job's worker reads the configuration (and replaces installerFolder during
// an installer upload) between init and the end of the job.
//
// Held by value next to its tool; there is no virtual destructor.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "service/tool_config.h"

namespace KOVA::Service {

// One part of the multipart upload form.
struct UploadFormField {
    static constexpr int kText = 0;
    // A file part: value names the file whose bytes are sent.
    static constexpr int kFile = 1;

    UploadFormField(const char* value, std::string&& name, int kind);
    UploadFormField(const std::string& value, const std::string& name, int kind);
    UploadFormField(std::string&& value, const std::string& name, int kind);

    // A text part's text, or a file part's path (UTF-8).
    std::string value;
    std::string name;
    int kind;
};

// What kind of upload the switches describe (getUploadKind).
inline constexpr int kInstallerUpload = 0;
inline constexpr int kLauncherUpload = 1;
inline constexpr int kApplicationUpload = 2;

// The UTF-8 text of a path, and the path that UTF-8 text names: the one
// conversion the upload service makes between the two.
std::string pathText(const std::filesystem::path& path);
std::filesystem::path textPath(const std::string& text);

// `name` in `folder` (both UTF-8), joined with "/": the one way the upload
// service joins a folder and a name.
std::string joinPath(const std::string& folder, const std::string& name);

// "" when `value` may name an application id or a version; otherwise why it
// may not (empty, "." or "..", or holding "/", "\" or a control character).
std::string identifierProblem(const std::string& value);

struct LauncherUploadToolConfig : LauncherToolConfig {
    // Parse failures and the folder checks' codes.
    static constexpr int kParseFailed = -1;
    static constexpr int kFolderEmpty = 100;
    static constexpr int kInstallerFolderEmpty = 101;
    static constexpr int kDefaultTimeoutSecs = 4800;

    static inline const std::string kUploadApi = "upload";
    static inline const std::string kInstallerApi = "installer";
    static inline const std::string kLauncherAppId = "launcher";
    static inline const std::string kStandaloneMetadataName = "standalone.metadata";
    static inline const std::string kPatchMetadataName = "patch.metadata";

    // Creates the work folders "toUploadFiles", "toUploadPatchFiles",
    // "metadatas", "temp" and "toUploadInstaller" beside the executable
    // where they do not exist; an existing one is not touched.
    // Throws std::filesystem::filesystem_error when one cannot be tested or
    // created.
    LauncherUploadToolConfig();

    // Same as the argument-array form.
    int parse(std::vector<char*> arguments) override;

    // Runs the base parser, then reads the uploader's switches. Returns 0, or
    // kParseFailed with errorText set: the base parser's refusal of the
    // platform setting (nothing else is read then); the usage text for "-h",
    // "--help" or "-?"; a missing or unusable application id or version; a "--timeout"
    // that, read as std::stoi reads it ("600s" is 600), is not a number of
    // seconds from 1 to INT_MAX. A failed parse changes nothing but the error
    // text (and what the base parser sets).
    int parse(int argc, char** argv) override;

    std::string getUsageText() const;

    // 0 when the folders the upload needs hold files; else kFolderEmpty or
    // kInstallerFolderEmpty in result, with errorText naming the folder.
    // The installer upload (application id "launcher", api "installer")
    // needs only the installer folder; a release upload only the upload
    // folder; a patch upload the upload and the patch folder. A missing
    // folder counts as empty. Throws std::filesystem::filesystem_error for a
    // folder that exists but cannot be read. Never resets result.
    int checkUploadFolders();
    int checkUploadFolder();
    int checkPatchFolder();
    int checkInstallerFolder();

    // Paths (UTF-8) of the metadata files in the metadata folder and of the
    // archives in the archive folder: APPID_VERSION.zip,
    // APPID_VERSION_patch.zip and APPID_VERSION_metadatas.zip.
    std::string getStandaloneMetadataPath() const;
    std::string getPatchMetadataPath() const;
    std::string getOriginZipPath() const;
    std::string getPatchZipPath() const;
    std::string getMetadatasZipPath() const;

    // kInstallerUpload for the api "installer", else kLauncherUpload when the
    // application id contains "launcher", else kApplicationUpload.
    int getUploadKind() const;

    // The full URL of the upload endpoint on the upload base URL of the
    // chosen environment.
    std::string getUploadUrlPath() const;

    // The form, in the order it is sent: "platform", "replace", "release",
    // then the archives (or the installer file) each followed by its SHA-1
    // field, and "version" for an installer. Reads the files it names to
    // digest them, so call it only once they exist. Throws std::exception
    // with the digest's message (for example "Failed to open file: PATH").
    std::vector<UploadFormField> buildUploadFormFields() const;

    // The eight lines that sum an upload up before anything is sent, as the
    // tool logs them and the windowed uploader shows them at its start:
    // "Target App platform : " and the platform letter; "### THIS PROGRAM
    // WILL PREPARE LAUNCHER ####" for the application id "launcher", else
    // "Target App ID : " and the id; the version, the environment and the
    // api ("Target App Version : ", "Target Server : ", "Target API : ");
    // "Replace it with the app that will be uploaded : " Yes or No; "Target
    // App upload is Release : " True or False; "Target Server Upload
    // Timeout(secs): " and the time-out in decimal.
    std::vector<std::string> summaryLines() const;

    bool replace = false;
    bool release = false;
    bool skipCompress = false;
    bool notFirstUpload = false;
    // Seconds the whole upload transfer may take.
    int timeoutSecs = kDefaultTimeoutSecs;
    // Upper-cased value of "-p" / "--platform"; the upload URL's platform
    // segment.
    std::string platformArg;
    // "upload" or "installer"; set by every successful parse.
    std::string api;
    std::filesystem::path uploadFolder;
    std::filesystem::path patchFolder;
    std::filesystem::path metadataFolder;
    // Receives the zip archives.
    std::filesystem::path tempFolder;
    // During an installer upload the tool replaces it by the installer file.
    std::filesystem::path installerFolder;

private:
    // Sets errorText when `folder` is missing or empty; returns whether it was.
    bool folderIsEmpty(const std::filesystem::path& folder, const std::string& message);
};

}  // namespace KOVA::Service
