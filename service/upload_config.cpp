/*
 * Builds the upload tool's configuration. Construction makes the default work folders beside the
 * executable; parse lays the uploader's switches over what the base parser produced; the other
 * methods derive folder checks, archive and metadata paths, the endpoint URL and the multipart
 * form from the parsed fields. Parse must run before the checks and builders, because appId,
 * version, api, release and notFirstUpload decide every name and branch. The folder checks write a
 * failure into result and errorText, and it stays there across later checks. Folder paths go to
 * and from text only through pathText and textPath, so every name travels as UTF-8.
 */
#include "service/upload_config.h"

#include <cctype>
#include <climits>
#include <map>
#include <stdexcept>
#include <utility>

#include "core/commandline_manager.h"
#include "core/string_util.h"
#include "core/url.h"
#include "platform/machine_info.h"
#include "service/upload_metadata.h"

namespace KOVA::Service {

namespace {

// Plain literals: a console program builds its configuration before main,
// possibly before this file's dynamic initialisers have run.
constexpr const char* kUploadFolderName = "toUploadFiles";
constexpr const char* kPatchFolderName = "toUploadPatchFiles";
constexpr const char* kMetadataFolderName = "metadatas";
constexpr const char* kTempFolderName = "temp";
constexpr const char* kInstallerFolderName = "toUploadInstaller";

// Joins the name to the folder with "/" and creates it, with any missing parents, only when
// nothing stands at that path. Anything already there, even a plain file, is returned untouched.
std::filesystem::path makeWorkFolder(const std::string& executableFolder, const char* name)
{
    std::filesystem::path folder = textPath(joinPath(executableFolder, name));
    if (!std::filesystem::exists(folder))
        std::filesystem::create_directories(folder);
    return folder;
}

// Presence alone counts, whatever value the map holds for the name.
bool hasSwitch(const std::map<std::string, std::string>& switches, const std::string& name)
{
    return switches.find(name) != switches.end();
}

// An absent switch gives the empty string, just as one given with an empty value does, so callers
// that must tell the two apart test hasSwitch first.
std::string switchValue(const std::map<std::string, std::string>& switches, const std::string& name)
{
    const auto found = switches.find(name);
    return found == switches.end() ? std::string() : found->second;
}

// The value of "--timeout" read as std::stoi reads it (leading blanks and a
// sign allowed, reading stops at the first character that is not a digit),
// or 0 when it does not start with a number, lies outside int, or is not a
// positive number of seconds.
int readTimeoutSecs(const std::string& text)
{
    try {
        // std::stoi throws std::invalid_argument or std::out_of_range, both std::logic_error, so
        // each ends in 0. For example, "600s" gives 600, "-5" gives 0 through the sign test, "abc"
        // throws and gives 0, and "99999999999" overflows int and gives 0.
        const int seconds = std::stoi(text);
        return seconds > 0 ? seconds : 0;
    } catch (const std::logic_error&) {
        return 0;
    }
}

}  // namespace

std::string pathText(const std::filesystem::path& path)
{
    // u8string yields char8_t text, which std::string cannot take directly, so the bytes are
    // copied one by one.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path textPath(const std::string& text)
{
    // Each byte is taken as a char8_t, so the path is built from UTF-8 whatever the platform's
    // narrow encoding is.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string joinPath(const std::string& folder, const std::string& name)
{
    // No separator is trimmed: "a/" and "b" give "a//b".
    return folder + "/" + name;
}

UploadFormField::UploadFormField(const char* value, std::string&& name, int kind)
    : value(value ? value : ""), name(std::move(name)), kind(kind)
{
}

UploadFormField::UploadFormField(const std::string& value, const std::string& name, int kind)
    : value(value), name(name), kind(kind)
{
}

UploadFormField::UploadFormField(std::string&& value, const std::string& name, int kind)
    : value(std::move(value)), name(name), kind(kind)
{
}

std::string identifierProblem(const std::string& value)
{
    // The checks run in order and the first problem found is returned, so "." reports the dot rule
    // even though it also holds no separator.
    if (value.empty())
        return "it is empty";
    if (value == "." || value == "..")
        return "it may not be \".\" or \"..\"";
    for (const char c : value) {
        if (c == '/' || c == '\\')
            return "it may not hold \"/\" or \"\\\"";
        // The cast keeps bytes above 127, such as UTF-8 lead bytes, from reaching std::iscntrl as
        // negative values.
        if (std::iscntrl(static_cast<unsigned char>(c)))
            return "it may not hold a control character (a switch given without \"=value\" holds one)";
    }
    return std::string();
}

LauncherUploadToolConfig::LauncherUploadToolConfig()
{
    const std::string executableFolder = Platform::Misc::getCurrentPath();
    // The folders are made one after another; if one creation throws, the folders after it are not
    // made.
    uploadFolder = makeWorkFolder(executableFolder, kUploadFolderName);
    patchFolder = makeWorkFolder(executableFolder, kPatchFolderName);
    metadataFolder = makeWorkFolder(executableFolder, kMetadataFolderName);
    tempFolder = makeWorkFolder(executableFolder, kTempFolderName);
    installerFolder = makeWorkFolder(executableFolder, kInstallerFolderName);
}

int LauncherUploadToolConfig::parse(std::vector<char*> arguments)
{
    // The vector is taken by value, so its data pointer stays valid for the whole parse.
    return parse(static_cast<int>(arguments.size()), arguments.data());
}

int LauncherUploadToolConfig::parse(int argc, char** argv)
{
    // The base parser's errorText is kept as it is; none of the uploader's switches are read.
    if (LauncherToolConfig::parse(argc, argv) != 0)
        return kParseFailed;
    const std::map<std::string, std::string> switches = parseArguments(argc, argv);

    if (hasSwitch(switches, "-h") || hasSwitch(switches, "--help") || hasSwitch(switches, "-?")) {
        errorText = getUsageText();
        return kParseFailed;
    }
    // appId and version are not read here, so these checks test what the base parse left in them.
    if (appId.empty()) {
        errorText = "[ERROR] The -appid argument is empty.";
        return kParseFailed;
    }
    if (version.empty()) {
        errorText = "[ERROR] The --version argument is empty.";
        return kParseFailed;
    }
    // Both travel into file names and URL paths; refuse what could leave the
    // work folders or change the endpoint.
    if (const std::string problem = identifierProblem(appId); !problem.empty()) {
        errorText = "[ERROR] The -appid argument is not usable: " + problem + ".";
        return kParseFailed;
    }
    if (const std::string problem = identifierProblem(version); !problem.empty()) {
        errorText = "[ERROR] The --version argument is not usable: " + problem + ".";
        return kParseFailed;
    }
    // The new time-out is held locally and stored only at the end, so a refused value leaves
    // timeoutSecs as it was. Every refusal comes before the first field is assigned, which is why
    // a failed parse changes nothing.
    int newTimeoutSecs = timeoutSecs;
    if (hasSwitch(switches, "--timeout")) {
        newTimeoutSecs = readTimeoutSecs(switchValue(switches, "--timeout"));
        // 0 stands for any unusable text here, including the text "0" itself.
        if (newTimeoutSecs == 0) {
            errorText = "[ERROR] The --timeout argument must be a whole number of seconds from 1 to " +
                        std::to_string(INT_MAX) + ".";
            return kParseFailed;
        }
    }

    // A folder given by switch replaces the default but, unlike the defaults, is not created.
    if (hasSwitch(switches, "--filepath"))
        uploadFolder = textPath(switchValue(switches, "--filepath"));
    if (hasSwitch(switches, "--filepatchpath"))
        patchFolder = textPath(switchValue(switches, "--filepatchpath"));
    if (hasSwitch(switches, "--metadatapath"))
        metadataFolder = textPath(switchValue(switches, "--metadatapath"));

    if (hasSwitch(switches, "-p") || hasSwitch(switches, "--platform")) {
        // "-p" wins unless its value is empty; then "--platform" is read. "-p=m" becomes "M" and
        // platform 1. Any letter other than "W", and the empty text, also gives 1.
        platformArg = switchValue(switches, "-p");
        if (platformArg.empty())
            platformArg = switchValue(switches, "--platform");
        for (char& c : platformArg)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        platform = platformArg == "W" ? 0 : 1;
    }

    // These flags are rebuilt on every successful parse: a switch absent this time resets its flag
    // to false. api falls back to "upload" when it is missing or empty.
    replace = hasSwitch(switches, "-r") || hasSwitch(switches, "--replace");
    release = hasSwitch(switches, "--release");
    api = switchValue(switches, "--api");
    if (api.empty())
        api = kUploadApi;
    skipCompress = hasSwitch(switches, "--skipcompress");
    timeoutSecs = newTimeoutSecs;
    notFirstUpload = hasSwitch(switches, "--notfirstupload");
    return 0;
}

std::string LauncherUploadToolConfig::getUsageText() const
{
    std::string text;
    text += "Usage:\n";
    text += "klfileupload [<switchs>...]\n\n";
    text += "<Switches>\n\n";
    text += " -h or --help or -?         : Show help\n";
    text += " -p or --platform={Platform}: Set Platform(-p=W -p=M)\n";
    text += " -v or --version={Version}  : Set App Version\n";
    text += " -e or -envi={Enviorment}   : Set Target Server Enviorment(-e=DEV -e=TEST ...)\n";
    text += " -appid={ID}                : Set App ID\n";
    text += " --release                  : Upload files as release version.(default: patch version)\n";
    text += " --filepath={DIR}           : Specify the upload files path\n";
    text += " --filepatchpath={DIR}      : Specify the patch files path\n";
    text += " --metadatapath={DIR}       : Specify the meta data path\n";
    return text;
}

bool LauncherUploadToolConfig::folderIsEmpty(const std::filesystem::path& folder, const std::string& message)
{
    // A missing folder counts as empty. std::filesystem::is_empty throws for an unreadable folder,
    // and for a plain file it tests the file size, so an empty file counts as empty and a
    // non-empty one does not.
    if (std::filesystem::exists(folder) && !std::filesystem::is_empty(folder))
        return false;
    errorText = message + pathText(folder);
    return true;
}

int LauncherUploadToolConfig::checkUploadFolder()
{
    // result is only ever set, never reset, so a failure from an earlier check is still returned
    // even when this folder holds files.
    if (folderIsEmpty(uploadFolder,
                      "[ERROR] The Upload Folder is Empty. Copy the files to the following folder -> "))
        result = kFolderEmpty;
    return result;
}

int LauncherUploadToolConfig::checkPatchFolder()
{
    if (folderIsEmpty(patchFolder,
                      "[ERROR] The Patch Folder is Empty. Copy the files to the following folder -> "))
        result = kFolderEmpty;
    return result;
}

int LauncherUploadToolConfig::checkInstallerFolder()
{
    if (folderIsEmpty(installerFolder,
                      "[ERROR] The Installer Folder is Empty. Copy the files to the following folder -> "))
        result = kInstallerFolderEmpty;
    return result;
}

int LauncherUploadToolConfig::checkUploadFolders()
{
    // Only the exact id "launcher" with api "installer" takes the installer branch; any other id
    // with that api checks the upload folders.
    if (appId == kLauncherAppId && api == kInstallerApi)
        return checkInstallerFolder();
    checkUploadFolder();
    // The patch folder is looked at only when the upload folder passed and the upload is not a
    // release.
    if (result == 0 && !release)
        checkPatchFolder();
    return result;
}

std::string LauncherUploadToolConfig::getStandaloneMetadataPath() const
{
    return joinPath(pathText(metadataFolder), kStandaloneMetadataName);
}

std::string LauncherUploadToolConfig::getPatchMetadataPath() const
{
    return joinPath(pathText(metadataFolder), kPatchMetadataName);
}

std::string LauncherUploadToolConfig::getOriginZipPath() const
{
    // Identifiers cannot hold "/", so the name stays inside tempFolder: id "game" and version
    // "1.2" give tempFolder/game_1.2.zip.
    return joinPath(pathText(tempFolder), appId + "_" + version + ".zip");
}

std::string LauncherUploadToolConfig::getPatchZipPath() const
{
    return joinPath(pathText(tempFolder), appId + "_" + version + "_patch.zip");
}

std::string LauncherUploadToolConfig::getMetadatasZipPath() const
{
    return joinPath(pathText(tempFolder), appId + "_" + version + "_metadatas.zip");
}

int LauncherUploadToolConfig::getUploadKind() const
{
    if (api == kInstallerApi)
        return kInstallerUpload;
    // A substring test, unlike the exact match in checkUploadFolders: "mylauncher2" is a launcher
    // upload here.
    if (appId.find(kLauncherAppId) != std::string::npos)
        return kLauncherUpload;
    return kApplicationUpload;
}

std::string LauncherUploadToolConfig::getUploadUrlPath() const
{
    std::string url = Core::LauncherCommandlineManager::getInstance()->getUploadUrl();
    const std::vector<std::string> idPieces = Core::StringUtil::splitString(appId, '_');
    // Only the text before the first "_" is compared, so "lumendale_x" puts "/lumendale" after the
    // base URL for every branch, the installer's included.
    if (!idPieces.empty() && idPieces.front() == "lumendale")
        url += "/lumendale";

    const std::string appSegment = Core::percentEncodePathSegment(appId);
    const std::string versionSegment = Core::percentEncodePathSegment(version);
    // The installer path carries neither the id nor the version; the launcher path carries only
    // the version.
    if (api == kInstallerApi)
        return url + "/installer/upload";
    if (appId.find(kLauncherAppId) != std::string::npos)
        return url + "/versions/" + versionSegment + "/upload";
    return url + "/apps/v2/" + appSegment + "/versions/" + versionSegment + "/" +
           Core::percentEncodePathSegment(platformArg) + "/upload";
}

std::vector<UploadFormField> LauncherUploadToolConfig::buildUploadFormFields() const
{
    std::vector<UploadFormField> fields;
    // Sends platformLetter, not the upper-cased platformArg used in the URL.
    fields.emplace_back(platformLetter, "platform", UploadFormField::kText);
    fields.emplace_back(replace ? "Y" : "N", std::string("replace"), UploadFormField::kText);
    fields.emplace_back(release ? "Y" : "N", std::string("release"), UploadFormField::kText);

    // Each file part is followed by the SHA-1 the server checks it against.
    const auto addFile = [&fields](const std::string& name, std::string path) {
        // A failed digest throws out of the whole build, so no partial form is returned.
        std::string hash = getFileHash(path);
        fields.emplace_back(std::move(path), name, UploadFormField::kFile);
        fields.emplace_back(std::move(hash), name + "Hash", UploadFormField::kText);
    };

    // A release sends origin, a later upload sends patch, and metadata always goes: a first patch
    // upload sends metadata alone, giving five fields.
    if (api != kInstallerApi) {
        if (release)
            addFile("origin", getOriginZipPath());
        if (notFirstUpload)
            addFile("patch", getPatchZipPath());
        addFile("metadata", getMetadatasZipPath());
    } else {
        // installerFolder is digested as a file, so by this call it must name the installer file;
        // a folder fails the digest's read.
        addFile("origin", pathText(installerFolder));
        fields.emplace_back(version, "version", UploadFormField::kText);
    }
    return fields;
}

std::vector<std::string> LauncherUploadToolConfig::summaryLines() const
{
    return {
        "Target App platform : " + platformLetter,
        appId == kLauncherAppId ? std::string("### THIS PROGRAM WILL PREPARE LAUNCHER ####") : "Target App ID : " + appId,
        "Target App Version : " + version,
        "Target Server : " + environment,
        "Target API : " + api,
        std::string("Replace it with the app that will be uploaded : ") + (replace ? "Yes" : "No"),
        std::string("Target App upload is Release : ") + (release ? "True" : "False"),
        "Target Server Upload Timeout(secs): " + std::to_string(timeoutSecs),
    };
}

}  // namespace KOVA::Service
