/*
 * Tests the upload tool's configuration object: its default work folders, command-line parsing,
 * the usage text, the empty-folder checks, the archive and metadata file names, the upload URL and
 * the multipart form fields. Each test builds a fresh LauncherUploadToolConfig, passes switches
 * through the local parse helper, then reads its public fields or calls its getters. Parsing sets
 * the folders from switches, so tests that touch files point those folders into a TempDir, or
 * assign them directly, after the parse. Tests that depend on the platform set its environment
 * variable through a scoped guard, which fixes the platform fields to a known value.
 */
#include "service/upload_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/commandline_manager.h"
#include "core/settings.h"
#include "platform/machine_info.h"
#include "upload_tool_test_support.h"

namespace {

using KOVA::Service::LauncherUploadToolConfig;
using KOVA::Service::UploadFormField;
using kova_test::Argv;
using upload_test::TempDir;

// This is the value a folder field holds when its switch is given bare, with no "=" value, as
// AMissingFolderOrABareSwitchCountsAsEmpty checks.
const std::string kMarker = KOVA::Service::LauncherToolConfig::kSwitchMarker;

// Paths are compared as strings, so a mismatch prints readable text and separators are compared
// exactly as written.
std::string text(const std::filesystem::path& path)
{
    return path.string();
}

// The argc/argv overload expects a program name in front, as main would receive it. The vector
// overload in ArgumentsWithoutAProgramNameParseTheSame takes the switches alone.
int parse(LauncherUploadToolConfig& config, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), "prog");
    // Argv owns the strings, so the char pointers it hands out stay valid for the whole parse
    // call.
    Argv argv(std::move(arguments));
    return config.parse(argv.argc(), argv.argv());
}

// Expected URLs are built on this base, so the URL tests never hard-code the configured host.
std::string uploadBase()
{
    return KOVA::Core::LauncherCommandlineManager::getInstance()->getUploadUrl();
}

}  // namespace

// Construction alone must create every work folder beside the executable. It must also set the
// default timeout of 4800 seconds and turn off all four boolean switches.
TEST(UploadConfigConstruction, WorkFoldersLieBesideTheExecutableAndExist)
{
    const LauncherUploadToolConfig config;
    const std::string exeFolder = KOVA::Platform::Misc::getCurrentPath();
    const std::pair<std::filesystem::path, std::string> folders[] = {
        {config.uploadFolder, "toUploadFiles"}, {config.patchFolder, "toUploadPatchFiles"},
        {config.metadataFolder, "metadatas"},   {config.tempFolder, "temp"},
        {config.installerFolder, "toUploadInstaller"},
    };
    for (const auto& [folder, name] : folders) {
        // The trace names the folder, so a failing row says which of the five it was.
        SCOPED_TRACE(name);
        EXPECT_EQ(text(folder), exeFolder + "/" + name);
        EXPECT_TRUE(std::filesystem::is_directory(folder));
    }
    EXPECT_EQ(config.timeoutSecs, 4800);
    EXPECT_FALSE(config.replace || config.release || config.skipCompress || config.notFirstUpload);
}

// Every failing row also carries --filepath, --release and -p=M after the bad switch. The checks
// show that a failed parse returns -1, reports why in errorText, and leaves each of these fields
// and result at its constructor value.
TEST(UploadConfigParse, FailuresReportWhyAndChangeNothingElse)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string errorPart;
    };
    // Each help switch reports the whole usage text as its error, including the form with a value,
    // "--help=x".
    const std::string usage = LauncherUploadToolConfig().getUsageText();
    // A missing -appid is reported before a missing version: "-v=1.0" alone names -appid. Ids and
    // versions are refused when they contain a separator or a tab, when they are "." or "..", or
    // when the switch is bare. Timeouts are refused when they are not a number, zero, negative
    // (even "-0"), start with a non-digit, are bare, or are 2147483648, which is one past the
    // largest int.
    const Case cases[] = {
        {{"-h"}, usage},
        {{"-?"}, usage},
        {{"--help=x"}, usage},
        {{"-v=1.0"}, "[ERROR] The -appid argument is empty."},
        {{"-appid=a"}, "[ERROR] The --version argument is empty."},
        {{"-appid=a/b", "-v=1"}, "[ERROR] The -appid argument is not usable"},
        {{"-appid=a\\b", "-v=1"}, "[ERROR] The -appid argument is not usable"},
        {{"-appid=.", "-v=1"}, "[ERROR] The -appid argument is not usable"},
        {{"-appid=..", "-v=1"}, "[ERROR] The -appid argument is not usable"},
        {{"-appid=a\tb", "-v=1"}, "[ERROR] The -appid argument is not usable"},
        {{"-appid", "-v=1"}, "[ERROR] The -appid argument is not usable"},
        {{"-appid=a", "-v=.."}, "[ERROR] The --version argument is not usable"},
        {{"-appid=a", "-v=1/2"}, "[ERROR] The --version argument is not usable"},
        {{"-appid=a", "-v"}, "[ERROR] The --version argument is not usable"},
        {{"-appid=a", "-v=1", "--timeout=abc"}, "[ERROR] The --timeout argument"},
        {{"-appid=a", "-v=1", "--timeout=0"}, "[ERROR] The --timeout argument"},
        {{"-appid=a", "-v=1", "--timeout=-5"}, "[ERROR] The --timeout argument"},
        {{"-appid=a", "-v=1", "--timeout=-0"}, "[ERROR] The --timeout argument"},
        {{"-appid=a", "-v=1", "--timeout=x12"}, "[ERROR] The --timeout argument"},
        {{"-appid=a", "-v=1", "--timeout=2147483648"}, "[ERROR] The --timeout argument"},
        {{"-appid=a", "-v=1", "--timeout"}, "[ERROR] The --timeout argument"},
    };
    for (const Case& c : cases) {
        // The trace shows the first and last argument of the row, enough to tell the rows apart.
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
        LauncherUploadToolConfig config;
        // The folder is saved before the parse, so the check below can show the parse left it
        // alone.
        const std::filesystem::path uploadFolder = config.uploadFolder;
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("--filepath=/elsewhere");
        arguments.push_back("--release");
        arguments.push_back("-p=M");

        EXPECT_EQ(parse(config, arguments), -1);
        EXPECT_NE(config.errorText.find(c.errorPart), std::string::npos) << config.errorText;
        EXPECT_EQ(config.uploadFolder, uploadFolder);
        EXPECT_FALSE(config.release);
        EXPECT_EQ(config.platformArg, "");
        EXPECT_EQ(config.timeoutSecs, 4800);
        EXPECT_EQ(config.result, 0);
    }
}

// The -p value is upper-cased into platformArg. platform becomes 0 for W and 1 for any other
// letter, such as X. When both spellings are given, the first one wins: "-p=w --platform=M" gives
// W and 0. A value on --replace still turns replace on: "--replace=no" gives true. -r and
// --release set replace and release.
TEST(UploadConfigParse, SwitchesSetTheUploadSettings)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string platformArg;
        int platform;
        std::string api;
        int timeoutSecs;
        bool replace, release, skipCompress, notFirstUpload;
    };
    // This is the platform a config keeps when no -p is given, read from a fresh object so the
    // rows hold on any build.
    const int osPlatform = LauncherUploadToolConfig().platform;
    const Case cases[] = {
        {{"-p=m"}, "M", 1, "upload", 4800, false, false, false, false},
        {{"-p=w"}, "W", 0, "upload", 4800, false, false, false, false},
        {{"--platform=X"}, "X", 1, "upload", 4800, false, false, false, false},
        {{"-p=w", "--platform=M"}, "W", 0, "upload", 4800, false, false, false, false},
        {{}, "", osPlatform, "upload", 4800, false, false, false, false},
        {{"--api=installer"}, "", osPlatform, "installer", 4800, false, false, false, false},
        {{"--api=upload"}, "", osPlatform, "upload", 4800, false, false, false, false},
        {{"--timeout=600"}, "", osPlatform, "upload", 600, false, false, false, false},
        {{"--timeout=2147483647"}, "", osPlatform, "upload", 2147483647, false, false, false, false},
        // Read as std::stoi reads it: leading blanks and a sign, up to the
        // first character that is not a digit.
        {{"--timeout= 5"}, "", osPlatform, "upload", 5, false, false, false, false},
        {{"--timeout=+7"}, "", osPlatform, "upload", 7, false, false, false, false},
        {{"--timeout=12x"}, "", osPlatform, "upload", 12, false, false, false, false},
        {{"-r", "--release"}, "", osPlatform, "upload", 4800, true, true, false, false},
        {{"--replace=no", "--skipcompress", "--notfirstupload"}, "", osPlatform, "upload", 4800, true, false, true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        LauncherUploadToolConfig config;
        // Every row starts from a valid id and version, so only the switches under test vary.
        std::vector<std::string> arguments{"-appid=abc", "-v=1.0"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        // ASSERT stops the row on a failed parse, so its field checks do not pile up misleading
        // failures.
        ASSERT_EQ(parse(config, arguments), 0) << config.errorText;
        EXPECT_EQ(config.appId, "abc");
        EXPECT_EQ(config.version, "1.0");
        EXPECT_EQ(config.platformArg, c.platformArg);
        EXPECT_EQ(config.platform, c.platform);
        EXPECT_EQ(config.api, c.api);
        EXPECT_EQ(config.timeoutSecs, c.timeoutSecs);
        EXPECT_EQ(config.replace, c.replace);
        EXPECT_EQ(config.release, c.release);
        EXPECT_EQ(config.skipCompress, c.skipCompress);
        EXPECT_EQ(config.notFirstUpload, c.notFirstUpload);
    }
}

// A second parse on the same object keeps the timeout, the upload folder and platformArg from the
// first, because it does not give them again. release and api go back to their defaults, and
// version takes the new value.
TEST(UploadConfigParse, ALaterParseKeepsFoldersAndTimeOutButResetsFlags)
{
    LauncherUploadToolConfig config;
    ASSERT_EQ(parse(config, {"-appid=a", "-v=1", "--timeout=600", "--filepath=/data/build", "--release",
                             "--api=installer", "-p=M"}),
              0);
    ASSERT_EQ(parse(config, {"-appid=a", "-v=2"}), 0);
    EXPECT_EQ(config.timeoutSecs, 600);
    EXPECT_EQ(text(config.uploadFolder), "/data/build");
    EXPECT_EQ(config.platformArg, "M");
    EXPECT_FALSE(config.release);
    EXPECT_EQ(config.api, "upload");
    EXPECT_EQ(config.version, "2");
}

// The vector overload treats its first element as a switch, so "-appid=abc" is not skipped as a
// program name.
TEST(UploadConfigParse, ArgumentsWithoutAProgramNameParseTheSame)
{
    LauncherUploadToolConfig config;
    Argv argv({"-appid=abc", "-v=3", "--release", "--filepath=/x/y"});
    ASSERT_EQ(config.parse(argv.vector()), 0) << config.errorText;
    EXPECT_EQ(config.appId, "abc");
    EXPECT_EQ(config.version, "3");
    EXPECT_TRUE(config.release);
    EXPECT_EQ(text(config.uploadFolder), "/x/y");
}

// The usage text must begin with the exact header and contain the platform and metadata-path
// lines. It must not mention --timeout at all.
TEST(UploadConfigParse, UsageTextListsTheDocumentedSwitches)
{
    const std::string usage = LauncherUploadToolConfig().getUsageText();
    // rfind from position 0 returning 0 means the string starts with that text.
    EXPECT_EQ(usage.rfind("Usage:\nklfileupload [<switchs>...]\n\n<Switches>\n\n", 0), 0u);
    EXPECT_NE(usage.find(" -p or --platform={Platform}: Set Platform(-p=W -p=M)\n"), std::string::npos);
    EXPECT_NE(usage.find(" --metadatapath={DIR}       : Specify the meta data path\n"), std::string::npos);
    EXPECT_EQ(usage.find("--timeout"), std::string::npos);
}

// Code 100 means the upload or patch folder is empty, and 101 means the installer folder is empty.
// The installer api checks only its own folder. The id "launcher" with the upload api needs patch
// files. A --release upload needs only the upload folder, while a non-release upload needs both.
// On failure, errorText starts with the message and names the folder's path inside the temp dir.
TEST(UploadConfigFolders, ChecksNeedTheFoldersOfTheUploadKind)
{
    // These are bit flags, so one int in each row says which of the three folders get a file.
    enum Folder { kUpload = 1, kPatch = 2, kInstaller = 4 };
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int filled;
        int code;
        std::string errorPart;
    };
    const Case cases[] = {
        {"installer folder empty", {"-appid=launcher", "--api=installer"}, kUpload | kPatch, 101,
         "[ERROR] The Installer Folder is Empty. Copy the files to the following folder -> "},
        {"installer ignores the others", {"-appid=launcher", "--api=installer"}, kInstaller, 0, ""},
        {"launcher upload needs patch files", {"-appid=launcher", "--api=upload"}, kUpload | kInstaller, 100,
         "[ERROR] The Patch Folder is Empty. Copy the files to the following folder -> "},
        {"release needs no patch files", {"-appid=app", "--release"}, kUpload, 0, ""},
        {"patch upload needs patch files", {"-appid=app"}, kUpload, 100,
         "[ERROR] The Patch Folder is Empty. Copy the files to the following folder -> "},
        {"upload folder empty", {"-appid=app", "--release"}, kPatch, 100,
         "[ERROR] The Upload Folder is Empty. Copy the files to the following folder -> "},
        {"patch upload with both", {"-appid=app"}, kUpload | kPatch, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("uplcfg");
        LauncherUploadToolConfig config;
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("-v=1");
        arguments.push_back("--filepath=" + (dir / "up"));
        arguments.push_back("--filepatchpath=" + (dir / "patch"));
        ASSERT_EQ(parse(config, arguments), 0) << config.errorText;
        // The installer folder is taken from no switch here, so it is assigned directly after the
        // parse.
        config.installerFolder = dir / "installer";
        // The folders are created only after the parse, which shows the parse does not need them
        // to exist.
        std::filesystem::create_directories(dir / "up");
        std::filesystem::create_directories(dir / "patch");
        std::filesystem::create_directories(dir / "installer");
        if (c.filled & kUpload)
            kova_test::writeFile(dir / "up/a.bin", "a");
        if (c.filled & kPatch)
            kova_test::writeFile(dir / "patch/a.bin_patch", "p");
        if (c.filled & kInstaller)
            kova_test::writeFile(dir / "installer/setup.exe", "i");

        // checkUploadFolders both returns its code and stores it in result; the next line checks
        // the stored copy.
        EXPECT_EQ(config.checkUploadFolders(), c.code);
        EXPECT_EQ(config.result, c.code);
        if (c.code == 0) {
            EXPECT_EQ(config.errorText, "");
        } else {
            EXPECT_EQ(config.errorText.rfind(c.errorPart, 0), 0u) << config.errorText;
            EXPECT_NE(config.errorText.find(dir.path()), std::string::npos);
        }
    }
}

// A folder path that does not exist counts as empty. A bare --filepath leaves uploadFolder as
// kMarker, and checkUploadFolder on its own returns 100 for it.
TEST(UploadConfigFolders, AMissingFolderOrABareSwitchCountsAsEmpty)
{
    TempDir dir("uplcfg");
    LauncherUploadToolConfig config;
    ASSERT_EQ(parse(config, {"-appid=a", "-v=1", "--release", "--filepath=" + (dir / "missing")}), 0);
    EXPECT_EQ(config.checkUploadFolders(), 100);

    LauncherUploadToolConfig bare;
    ASSERT_EQ(parse(bare, {"-appid=a", "-v=1", "--release", "--filepath"}), 0);
    EXPECT_EQ(text(bare.uploadFolder), kMarker);
    EXPECT_EQ(bare.checkUploadFolder(), 100);
}

// Metadata files sit in the metadata folder under fixed names. Archives sit in the temp folder,
// named from the id and version. For example, abc and 1.0.1 give abc_1.0.1.zip,
// abc_1.0.1_patch.zip and abc_1.0.1_metadatas.zip.
TEST(UploadConfigNames, ArchivesAndMetadataFilesAreNamedFromIdAndVersion)
{
    LauncherUploadToolConfig config;
    ASSERT_EQ(parse(config, {"-appid=abc", "-v=1.0.1", "--metadatapath=/m"}), 0);
    // The temp folder has no switch here, so it is set directly after the parse.
    config.tempFolder = "/t";
    EXPECT_EQ(config.getStandaloneMetadataPath(), "/m/standalone.metadata");
    EXPECT_EQ(config.getPatchMetadataPath(), "/m/patch.metadata");
    EXPECT_EQ(config.getOriginZipPath(), "/t/abc_1.0.1.zip");
    EXPECT_EQ(config.getPatchZipPath(), "/t/abc_1.0.1_patch.zip");
    EXPECT_EQ(config.getMetadatasZipPath(), "/t/abc_1.0.1_metadatas.zip");
}

// The installer api gives kind 0 and the path /installer/upload for any id. Ids such as "launcher"
// and "mylauncher" give kind 1 and /versions/<v>/upload. Other ids give kind 2 and
// /apps/v2/<id>/versions/<v>/<p>/upload. With no -p that segment stays empty, as in
// "versions/1//upload". The id, version and -p value are percent-encoded: a space becomes %20 and
// "%" becomes %25. "../x" becomes "..%2FX", which is upper-cased with its slash encoded.
TEST(UploadConfigUrl, KindAndEndpointFollowIdAndApi)
{
    struct Case {
        std::vector<std::string> arguments;
        int kind;
        std::string path;
    };
    // Rows three to five and the tenth show that an id equal to that prefix, or starting with it
    // followed by "_", gets an extra leading path segment. The same text with a letter in front
    // does not.
    const Case cases[] = {
        {{"-appid=abc_def", "-v=2.0", "-p=W"}, 2, "/apps/v2/abc_def/versions/2.0/W/upload"},
        {{"-appid=abc", "-v=1"}, 2, "/apps/v2/abc/versions/1//upload"},
        {{"-appid=lumendale_town", "-v=1.0", "-p=W"}, 2, "/lumendale/apps/v2/lumendale_town/versions/1.0/W/upload"},
        {{"-appid=lumendale", "-v=1.0", "-p=W"}, 2, "/lumendale/apps/v2/lumendale/versions/1.0/W/upload"},
        {{"-appid=xlumendale_town", "-v=1.0", "-p=W"}, 2, "/apps/v2/xlumendale_town/versions/1.0/W/upload"},
        {{"-appid=mylauncher", "-v=3.1"}, 1, "/versions/3.1/upload"},
        {{"-appid=launcher", "-v=3.1", "--api=upload"}, 1, "/versions/3.1/upload"},
        {{"-appid=launcher", "-v=3.1", "--api=installer"}, 0, "/installer/upload"},
        {{"-appid=abc", "-v=3.1", "--api=installer"}, 0, "/installer/upload"},
        {{"-appid=lumendale_x", "-v=3.1", "--api=installer"}, 0, "/lumendale/installer/upload"},
        {{"-appid=my game", "-v=1.0 beta", "-p=W"}, 2, "/apps/v2/my%20game/versions/1.0%20beta/W/upload"},
        {{"-appid=a?b#c", "-v=1%2", "-p=W"}, 2, "/apps/v2/a%3Fb%23c/versions/1%252/W/upload"},
        {{"-appid=a", "-v=1", "-p=../x"}, 2, "/apps/v2/a/versions/1/..%2FX/upload"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        LauncherUploadToolConfig config;
        ASSERT_EQ(parse(config, c.arguments), 0) << config.errorText;
        EXPECT_EQ(config.getUploadKind(), c.kind);
        EXPECT_EQ(config.getUploadUrlPath(), uploadBase() + c.path);
    }
}

// "-e=dev" puts "dev-" in front of the upload host, while "live(real)" leaves the host bare.
TEST(UploadConfigUrl, EnvironmentPrefixesTheUploadHost)
{
    LauncherUploadToolConfig config;
    ASSERT_EQ(parse(config, {"-appid=abc", "-v=1", "-p=W", "-e=dev"}), 0);
    EXPECT_EQ(config.getUploadUrlPath(),
              "https://dev-" + KOVA::Core::Settings::uploadHost() + "/apps/v2/abc/versions/1/W/upload");
    ASSERT_EQ(parse(config, {"-appid=abc", "-v=1", "-p=W", "-e=live(real)"}), 0);
    EXPECT_EQ(config.getUploadUrlPath(),
              "https://" + KOVA::Core::Settings::uploadHost() + "/apps/v2/abc/versions/1/W/upload");
}

// The first three fields are always platform, replace and release. Then come an origin pair when
// --release is given, a patch pair when --notfirstupload is given, and always a metadata pair.
// Each file field holds an archive path and is followed by a text field with that file's SHA-1 in
// hex.
TEST(UploadConfigForm, FieldsFollowTheUploadKindInFormOrder)
{
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"release patch upload",
         {"--release", "--notfirstupload", "-r"},
         {"platform", "replace", "release", "origin", "originHash", "patch", "patchHash", "metadata", "metadataHash"}},
        {"first patch upload", {}, {"platform", "replace", "release", "metadata", "metadataHash"}},
        {"first release", {"--release"}, {"platform", "replace", "release", "origin", "originHash", "metadata", "metadataHash"}},
        {"patch upload", {"--notfirstupload"}, {"platform", "replace", "release", "patch", "patchHash", "metadata", "metadataHash"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("uplform");
        LauncherUploadToolConfig config;
        std::vector<std::string> arguments{"-appid=abc", "-v=1.0", "-p=M"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ASSERT_EQ(parse(config, arguments), 0);
        config.tempFolder = dir.path();
        // The three archives get different contents, so a hash taken from the wrong file cannot
        // match.
        const std::string origin = "origin bytes", patch = "patch bytes", metadata = "metadata bytes";
        kova_test::writeFile(config.getOriginZipPath(), origin);
        kova_test::writeFile(config.getPatchZipPath(), patch);
        kova_test::writeFile(config.getMetadatasZipPath(), metadata);

        const std::vector<UploadFormField> fields = config.buildUploadFormFields();
        std::vector<std::string> names;
        for (const UploadFormField& field : fields)
            names.push_back(field.name);
        ASSERT_EQ(names, c.names);

        // The platform field is the running system's letter, not "-p".
        EXPECT_EQ(fields[0].value, config.platformLetter);
        EXPECT_EQ(fields[1].value, config.replace ? "Y" : "N");
        EXPECT_EQ(fields[2].value, config.release ? "Y" : "N");
        // The loop steps by two from index 3, visiting each file field and the hash field right
        // after it.
        for (size_t i = 3; i < fields.size(); i += 2) {
            SCOPED_TRACE(fields[i].name);
            EXPECT_EQ(fields[i].kind, UploadFormField::kFile);
            EXPECT_EQ(fields[i + 1].kind, UploadFormField::kText);
            const std::string& expected = fields[i].name == "origin" ? config.getOriginZipPath()
                                          : fields[i].name == "patch" ? config.getPatchZipPath()
                                                                      : config.getMetadatasZipPath();
            EXPECT_EQ(fields[i].value, expected);
            EXPECT_EQ(fields[i + 1].value, kova_test::sha1Hex(kova_test::readAll(expected), true));
        }
    }
}

// The installer form has six fields. Its file field is installerFolder exactly as set, here a
// file. Its hash is the digest of that empty file, and the version is the last field.
TEST(UploadConfigForm, InstallerFormCarriesTheFileAndTheVersion)
{
    TempDir dir("uplform");
    LauncherUploadToolConfig config;
    ASSERT_EQ(parse(config, {"-appid=launcher", "-v=2.5", "--api=installer"}), 0);
    // Here installerFolder names the file itself, and the form sends that path unchanged.
    config.installerFolder = dir / "setup.exe";
    kova_test::writeFile(dir / "setup.exe", "");

    const std::vector<UploadFormField> fields = config.buildUploadFormFields();
    ASSERT_EQ(fields.size(), 6u);
    const std::string names[] = {"platform", "replace", "release", "origin", "originHash", "version"};
    for (size_t i = 0; i < fields.size(); ++i)
        EXPECT_EQ(fields[i].name, names[i]);
    EXPECT_EQ(fields[3].value, dir / "setup.exe");
    EXPECT_EQ(fields[3].kind, UploadFormField::kFile);
    EXPECT_EQ(fields[4].value, "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");  // SHA-1 of no bytes
    EXPECT_EQ(fields[5].value, "2.5");
}

// With --release and --skipcompress, the origin archive is never written in the temp folder.
// Building the form then throws while hashing the origin archive, naming its path.
TEST(UploadConfigForm, AMissingArchiveFailsWithTheDigestMessage)
{
    TempDir dir("uplform");
    LauncherUploadToolConfig config;
    ASSERT_EQ(parse(config, {"-appid=abc", "-v=1.0", "--release", "--skipcompress"}), 0);
    config.tempFolder = dir.path();
    kova_test::writeFile(config.getMetadatasZipPath(), "m");
    try {
        config.buildUploadFormFields();
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open file: " + config.getOriginZipPath());
    }
}

// Each of the three constructor forms must keep its value, name and kind: a C-string value, copied
// strings, and a moved value.
TEST(UploadFormFieldType, ConstructorsKeepValueNameAndKind)
{
    const UploadFormField fromPointer("v1", std::string("n1"), UploadFormField::kText);
    const std::string value = "v2", name = "n2";
    const UploadFormField fromCopies(value, name, UploadFormField::kFile);
    const UploadFormField fromMove(std::string("v3"), name, UploadFormField::kText);
    EXPECT_EQ(fromPointer.value + fromPointer.name, "v1n1");
    EXPECT_EQ(fromCopies.value + fromCopies.name, "v2n2");
    EXPECT_EQ(fromCopies.kind, UploadFormField::kFile);
    EXPECT_EQ(fromMove.value + fromMove.name, "v3n2");
}

// The macOS build sends its own letter in the form whatever "-p" says, and
// "-p" alone names the upload path's platform segment.
TEST(UploadConfigPlatform, MacBuildSendsItsLetterAndTakesThePathSegmentFromTheSwitch)
{
    // With the setting at "M", every row sends "M" as the platform field. platform stays 1 unless
    // -p=W makes it 0, and the path segment comes only from -p.
    kova_test::ScopedEnv setting(KOVA::Core::Settings::kPlatformVar, "M");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int platform;
        std::string pathEnd;
    };
    const Case cases[] = {
        {"no -p keeps the build's number, no segment", {}, 1, "/apps/v2/abc/versions/1.0//upload"},
        {"-p=m", {"-p=m"}, 1, "/apps/v2/abc/versions/1.0/M/upload"},
        {"-p=W", {"-p=W"}, 0, "/apps/v2/abc/versions/1.0/W/upload"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("uplform");
        LauncherUploadToolConfig config;
        std::vector<std::string> arguments{"-appid=abc", "-v=1.0"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ASSERT_EQ(parse(config, arguments), 0);
        EXPECT_EQ(config.platform, c.platform);
        EXPECT_EQ(config.getUploadUrlPath(), uploadBase() + c.pathEnd);
        config.tempFolder = dir.path();
        kova_test::writeFile(config.getMetadatasZipPath(), "metadata bytes");
        const std::vector<UploadFormField> fields = config.buildUploadFormFields();
        ASSERT_FALSE(fields.empty());
        EXPECT_EQ(fields[0].name, "platform");
        EXPECT_EQ(fields[0].value, "M");
    }
}

// A setting value of "mac" is refused before any switch is read, even -h. The parse returns
// kParseFailed with an error naming the variable, and applies neither --filepath nor --release.
TEST(UploadConfigPlatform, ARefusedSettingEndsTheParseBeforeTheUploadersSwitches)
{
    kova_test::ScopedEnv setting(KOVA::Core::Settings::kPlatformVar, "mac");
    LauncherUploadToolConfig config;
    const std::filesystem::path folder = config.uploadFolder;
    EXPECT_EQ(parse(config, {"-h", "-appid=abc", "-v=1.0", "--filepath=/elsewhere", "--release"}),
              LauncherUploadToolConfig::kParseFailed);
    EXPECT_EQ(config.errorText.rfind("[ERROR] LAUNCHER_PLATFORM must be ", 0), 0u) << config.errorText;
    EXPECT_EQ(config.uploadFolder, folder);
    EXPECT_FALSE(config.release);
}
