// sbflupl acting as the macOS build (LAUNCHER_PLATFORM=M) against the
// stand-in service: archives made by the system's zip, link records in the
// metadata, the "M" platform in paths and form, ".pkg" installers, and a
// platform setting of neither build refused before any request.
#include <regex>
#include <sys/stat.h>

#include "support/call_hold.h"
#include "uploader_support.h"

namespace {

using namespace uploader_test;

// Fixture for sbflupl run as a given build: each test picks the build through the
// LAUNCHER_PLATFORM variable, apart from any "-p=" argument, so a run can carry one without the
// other.
class UploaderMacBuild : public UploaderTest {
protected:
    // Builds the spec from the shared arguments, sets only the platform variable on top, and runs
    // the program to its end, returning its status and output.
    kova_test::ProgramResult runAs(const std::string& platform, std::vector<std::string> args)
    {
        kova_test::ProgramSpec program = programFor(std::move(args));
        program.env["LAUNCHER_PLATFORM"] = platform;
        return kova_test::runProgram(program);
    }
    // Defined further down, after processesWorkingIn, which it needs to find zip runs still
    // working in the upload folder.
    void expectStoppedLeavingNothing(const kova_test::ProgramResult& result);
};

// The names of the archive's entries that are symbolic links.
std::set<std::string> linkEntries(const fs::path& archive)
{
    // Stays empty when the archive cannot be opened; the failure is recorded here, and the
    // caller's comparison with a non-empty set fails too.
    std::set<std::string> links;
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    if (!zip) {
        ADD_FAILURE() << "not a readable zip archive: " << archive;
        return links;
    }
    // Entries are read by index, from 0 to the entry count as libzip reports it.
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(zip_get_num_entries(zip, 0)); ++i) {
        // Left at 0 if the attribute call fails; 0 is not ZIP_OPSYS_UNIX, so such an entry counts
        // as no link.
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(zip, i, 0, &system, &attributes);
        // For Unix entries the high 16 bits of the external attributes hold the file mode: a link
        // of mode 0120777 is stored as 0xA1FF0000, and shifting by 16 gives 0xA1FF, which S_ISLNK
        // accepts.
        if (system == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16))
            links.insert(zip_get_name(zip, i, 0));
    }
    // The archive was opened read-only, so closing it writes nothing back.
    zip_close(zip);
    return links;
}

}  // namespace

TEST_F(UploaderMacBuild, AReleaseIsPackedByZipWithoutDsStoreAndSentToTheMPath)
{
    // What zip packs: scripts and "cache" too, a link as a link.
    const std::map<std::string, std::string> packed = {
        {"game.bin", noise(200000, 1)},
        {"Data/level1.pak", noise(1024 * 1024 + 3, 2)},
        {"run.sh", "#!/bin/sh\n"},
        {"cache/tmp.bin", "cached"},
    };
    // Only these files, plus the link, are expected in the archive; the .DS_Store files written
    // next must not be packed.
    for (const auto& [name, data] : packed)
        writeFile(uploadFolder() / name, data);
    // Three finder files: two named exactly ".DS_Store" (at the top and one level down) and one
    // that only ends in that name. None reaches the archive, and only the first two reach the
    // metadata.
    writeFile(uploadFolder() / ".DS_Store", "finder");
    writeFile(uploadFolder() / "Data/.DS_Store", "finder below");
    writeFile(uploadFolder() / "Data/deep/x.DS_Store", "finder named");
    // A relative link, so the archive entry and the metadata record both hold the text "game.bin",
    // eight bytes long.
    fs::create_symlink("game.bin", uploadFolder() / "game_link");
    // The service already knows version 0.9, so 1.0 goes up as a new release.
    startService({{"applications", {{"mygame", {{"versions", {{{"version", "0.9"}, {"release", 0}}}}}}}},
                  {"processing", {{"percents", {100}}, {"message", "Processing"}}}});

    const kova_test::ProgramResult result = runAs("M", {"-appid=mygame", "-v=1.0", "--release", "-runbatch", "-p=M"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const std::vector<std::string> lines = unstampedLines(result.out);

    // inOrder checks that these lines appear in this order; other lines may come between them.
    EXPECT_TRUE(inOrder(lines, {"Compressing mygame_1.0.zip", "creating metadata : standalone.metadata",
                                "Compressing mygame_1.0_metadatas.zip", "Target App platform : M",
                                "Target App ID : mygame", "Uploading data....", "[Server] Processing (100/100)",
                                "[Server] upload process done.", "Process Done..."}))
        << result.out;
    // The file-size check runs only on the Windows build; bz.exe is not used.
    for (const std::string& line : lines) {
        // rfind with position 0 only matches at the start of the line, so this asserts that no
        // line begins with the size-check text.
        EXPECT_EQ(line.rfind(" Validating file size", 0), std::string::npos) << line;
        EXPECT_NE(line, "Compress Done.");
    }

    // The records are checked by position: the first one is not examined, and any request added
    // before the upload shifts every index below.
    const auto recorded = records();
    ASSERT_EQ(recorded.size(), 5u);
    // The number at the end of the availability path varies from run to run, so only its shape is
    // matched.
    EXPECT_TRUE(std::regex_match(recorded[1].at("path").get<std::string>(),
                                 std::regex(R"(/apps/mygame/versions/platform/M/available/ip/\d+)")));
    EXPECT_EQ(recorded[2].at("path"), "/apps/mygame/versions/1.0/M/progress");
    EXPECT_EQ(recorded[3].at("path"), "/apps/v2/mygame/versions/1.0/M/upload");
    EXPECT_EQ(recorded[4].at("path"), "/uploads/mygame/versions/1.0/M/progress");

    const auto files = checkForm(recorded[3],
                                 {"platform", "replace", "release", "origin", "originHash", "metadata", "metadataHash"},
                                 {{"origin", "mygame_1.0.zip"}, {"metadata", "mygame_1.0_metadatas.zip"}});
    // The first form field holds the build's letter, as given by the platform variable and "-p=M".
    EXPECT_EQ(recorded[3].at("form")[0].at("value"), "M");

    const fs::path storage = service_->storageDir();
    const fs::path origin = storage / files.at("origin").at("stored").get<std::string>();
    std::map<std::string, std::string> expected = packed;
    // Without the link entry the map would match the packed files alone; adding it checks that zip
    // stored the link rather than following it.
    expected["game_link"] = "game.bin";  // a link's entry holds its target
    EXPECT_EQ(zipFiles(origin), expected);
    EXPECT_EQ(linkEntries(origin), std::set<std::string>{"game_link"});

    // The metadata lists ".DS_Store" files (no extension) and the link as a
    // link; scripts and "cache" stay out of it.
    const auto metadataZip = zipFiles(storage / files.at("metadata").at("stored").get<std::string>());
    ASSERT_EQ(metadataZip.size(), 1u);
    ASSERT_EQ(metadataZip.begin()->first, "standalone.metadata");
    const nlohmann::json document = nlohmann::json::parse(metadataZip.begin()->second);
    // Records are keyed by fullpath, so a duplicate path would keep only the last one and fail the
    // names check.
    std::map<std::string, nlohmann::json> described;
    for (const auto& record : document.at("files"))
        described[record.at("fullpath").get<std::string>()] = record;
    std::set<std::string> names;
    for (const auto& [name, record] : described)
        names.insert(name);
    // run.sh, cache/tmp.bin and Data/deep/x.DS_Store are packed or written yet absent here.
    EXPECT_EQ(names, (std::set<std::string>{"game.bin", "Data/level1.pak", ".DS_Store", "Data/.DS_Store", "game_link"}));
    // Size 8 is the length of the target text "game.bin", not of the file it points to.
    EXPECT_EQ(described["game_link"],
              (nlohmann::json{{"fullpath", "game_link"}, {"size", 8}, {"status", "symfile"}, {"symlink", "game.bin"}}));
    EXPECT_EQ(described["Data/.DS_Store"].at("hash"), kova_test::sha1Hex("finder below", true));
}

// zip finds nothing to pack in a folder of hidden names only: the run ends
// as a failed archive, before anything is sent.
TEST_F(UploaderMacBuild, AFailedZipRunEndsTheUploadBeforeTheTransfer)
{
    // Both names start with a dot, which gives zip nothing to add, so it exits with an error.
    writeFile(uploadFolder() / ".DS_Store", "finder");
    writeFile(uploadFolder() / ".hidden", "hidden");
    // No "processing" entry is given to the service, since the run must stop before any upload.
    startService({{"applications", {{"mygame", {{"versions", nlohmann::json::array()}}}}}});

    const kova_test::ProgramResult result = runAs("M", {"-appid=mygame", "-v=1.0", "--release", "-runbatch", "-p=M"});
    // exitStatusOf converts the program's -100 into the status the shell reports.
    EXPECT_EQ(result.exitCode, exitStatusOf(-100)) << result.out;
    const std::vector<std::string> lines = unstampedLines(result.out);
    EXPECT_TRUE(inOrder(lines, {"Compressing mygame_1.0.zip", "[ERROR] Error!", "Process Done..."})) << result.out;
    // zip's own exit code varies, so only the start of this line is matched.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("ERROR: zip ended with exit code ", 0) == 0;
    })) << result.out;
    EXPECT_TRUE(posts().empty());
    // A failed zip run must not leave a partial archive for the next upload to find.
    EXPECT_FALSE(fs::exists(archiveFolder() / "mygame_1.0.zip"));
}

// The patch-file maker's macOS patch folder holds links; the patch archive
// carries them as links and the patch metadata describes them as links.
TEST_F(UploaderMacBuild, APatchUploadCarriesThePatchFoldersLinksAsLinks)
{
    // Between the two builds lib.dylib moves its target from lib.1.dylib to lib.2.dylib, and
    // Frameworks/Current is a new link to a folder.
    const fs::path previous = dir_ / "prev", current = dir_ / "cur", patches = dir_ / "patches";
    writeFile(previous / "data.pak", noise(300000, 3));
    writeFile(previous / "lib.1.dylib", "library one");
    fs::create_symlink("lib.1.dylib", previous / "lib.dylib");
    writeFile(current / "data.pak", noise(300000, 4));
    writeFile(current / "lib.1.dylib", "library one");
    writeFile(current / "lib.2.dylib", "library two");
    fs::create_symlink("lib.2.dylib", current / "lib.dylib");
    writeFile(current / "Frameworks/A/x.bin", "framework");
    fs::create_directory_symlink("A", current / "Frameworks/Current");
    fs::create_directories(patches);
    // The service starts knowing the previous folder as released, so 1.1 goes up as a patch with
    // --notfirstupload.
    startServiceReleasing(previous);

    kova_test::ProgramSpec patchMaker = patchMakerFor(previous, current, patches);
    patchMaker.env["LAUNCHER_PLATFORM"] = "M";
    const kova_test::ProgramResult made = kova_test::runProgram(patchMaker);
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    // These are preconditions: if the patch maker had followed the links, the checks below would
    // test nothing about links.
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(patches / "lib.dylib")));
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(patches / "Frameworks/Current")));

    const kova_test::ProgramResult result =
        runAs("M", {"-appid=mygame", "-v=1.1", "--notfirstupload", "-runbatch", "-p=M",
                    "--filepath=" + current.string(), "--filepatchpath=" + patches.string()});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(inOrder(unstampedLines(result.out),
                        {"isRelease is false , Upload only the patch file without the original file..",
                         "creating metadata : standalone.metadata", "Compressing mygame_1.1_patch.zip",
                         "creating metadata : patch.metadata", "Compressing mygame_1.1_metadatas.zip",
                         "Target App platform : M", "[Server] upload process done.", "Process Done..."}))
        << result.out;

    const auto sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("path"), "/apps/v2/mygame/versions/1.1/M/upload");
    const auto files =
        checkForm(sent[0], {"platform", "replace", "release", "patch", "patchHash", "metadata", "metadataHash"},
                  {{"patch", "mygame_1.1_patch.zip"}, {"metadata", "mygame_1.1_metadatas.zip"}});

    const fs::path storage = service_->storageDir();
    const fs::path patchArchive = storage / files.at("patch").at("stored").get<std::string>();
    // Starts from the regular files in the patch folder; each link's entry is then set to its
    // target text.
    std::map<std::string, std::string> expected = folderFiles(patches);  // the files the links do not reach
    expected["lib.dylib"] = "lib.2.dylib";
    expected["Frameworks/Current"] = "A";
    EXPECT_EQ(zipFiles(patchArchive), expected);
    EXPECT_EQ(linkEntries(patchArchive), (std::set<std::string>{"lib.dylib", "Frameworks/Current"}));

    const auto metadataZip = zipFiles(storage / files.at("metadata").at("stored").get<std::string>());
    ASSERT_EQ(metadataZip.count("patch.metadata"), 1u);
    std::map<std::string, std::string> statuses;
    const nlohmann::json patchMetadata = nlohmann::json::parse(metadataZip.at("patch.metadata"));
    for (const auto& record : patchMetadata.at("files"))
        statuses[record.at("fullpath").get<std::string>()] = record.at("status").get<std::string>();
    // A link to a file and a link to a folder get different statuses, while the folder's real
    // files stay "regular".
    EXPECT_EQ(statuses.at("lib.dylib"), "symfile");
    EXPECT_EQ(statuses.at("Frameworks/Current"), "symdir");
    EXPECT_EQ(statuses.at("Frameworks/A/x.bin"), "regular");
}

// The build decides which installer the folder's files offer.
TEST_F(UploaderMacBuild, AnInstallerUploadFindsTheBuildsInstaller)
{
    writeFile(installerFolder() / "readme.txt", "read me");
    writeFile(installerFolder() / "KovaSetup.exe", "windows installer");
    // An upper-case extension is not taken as the macOS installer, so only Kova.pkg qualifies for
    // "M".
    writeFile(installerFolder() / "Other.PKG", "not this one: the extension's case differs");
    writeFile(installerFolder() / "Kova.pkg", "macOS installer");
    startService(nlohmann::json::object());

    struct Case {
        const char* platform;
        const char* installer;
    };
    const Case cases[] = {
        {"W", "KovaSetup.exe"},
        {"M", "Kova.pkg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.platform);
        // No "-p=" argument is passed: the installer is chosen from the platform variable alone.
        const kova_test::ProgramResult result = runAs(c.platform, {"-appid=launcher", "--api=installer", "-v=3.0", "-runbatch"});
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_TRUE(inOrder(unstampedLines(result.out),
                            {(installerFolder() / c.installer).string(),
                             "Destination URL is : https://" + service_->uploadHost() + "/installer/upload",
                             std::string("Target App platform : ") + c.platform, "Server processing succeeded.....",
                             "Process Done..."}))
            << result.out;

        const nlohmann::json post = records().back();
        EXPECT_EQ(post.at("path"), "/installer/upload");
        const auto files = checkForm(post, {"platform", "replace", "release", "origin", "originHash", "version"},
                                     {{"origin", c.installer}});
        // The service's stored copy must match the chosen file byte for byte.
        EXPECT_EQ(stored(files.at("origin")), readAll(installerFolder() / c.installer));
        EXPECT_EQ(post.at("form")[0].at("value"), c.platform);
    }
}

TEST_F(UploaderMacBuild, ASettingOfNeitherBuildEndsTheRunBeforeAnyRequest)
{
    writeFile(uploadFolder() / "game.bin", "game");
    startService({{"applications", {{"mygame", {{"versions", nlohmann::json::array()}}}}}});

    // "m" is refused too: only the exact capital letters are accepted.
    for (const char* value : {"m", "Windows", "X"}) {
        SCOPED_TRACE(value);
        const kova_test::ProgramResult result = runAs(value, {"-appid=mygame", "-v=1.0", "--release", "-runbatch"});
        // The configuration refuses the setting with the code -1, and the
        // program ends with it: its low 8 bits.
        EXPECT_EQ(result.exitCode, 255) << result.out << result.err;
        EXPECT_TRUE(has(unstampedLines(result.out),
                        std::string("[ERROR] LAUNCHER_PLATFORM must be \"W\" (the Windows build) or \"M\" "
                                    "(the macOS build), not \"") +
                            value + "\"."))
            << result.out;
    }
    // The run must stop before any request and before any archive or metadata file is written.
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(fs::is_empty(archiveFolder()));
    EXPECT_TRUE(fs::is_empty(metadataFolder()));
}

namespace {

// Ids of the processes whose working folder is `folder`: the zip runs that
// pack it, whoever their parent is now.
std::vector<pid_t> processesWorkingIn(const fs::path& folder)
{
    // Matching by working folder also finds a zip whose parent has already exited, which a
    // parent-based search would miss.
    std::vector<pid_t> found;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Only numeric /proc entries are processes; the rest are kernel files.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code ignored;
        // If the link cannot be read (the process ended, or belongs to another user), the call
        // returns an empty path, which never equals the folder.
        if (fs::read_symlink(entry.path() / "cwd", ignored) == folder)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

}  // namespace

// A run ended by Ctrl+C: status 1 after "Stopping the process....", no zip
// left running, no archive left, nothing posted.
void UploaderMacBuild::expectStoppedLeavingNothing(const kova_test::ProgramResult& result)
{
    // A Ctrl+C stop ends with status 1 and "Stopping the process...." as the last line.
    EXPECT_EQ(result.exitCode, 1) << result.out;
    const std::vector<std::string> lines = unstampedLines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Stopping the process....") << result.out;
    // The cwd link in /proc holds a resolved absolute path, so the folder is made canonical before
    // comparing.
    EXPECT_TRUE(processesWorkingIn(fs::canonical(uploadFolder())).empty()) << "zip still runs";
    EXPECT_EQ(kova_test::filesBelow(archiveFolder()), std::set<std::string>{});
    EXPECT_TRUE(posts().empty());
}

TEST_F(UploaderMacBuild, CtrlCWhileZipPacksEndsZipBeforeTheProgramExits)
{
    // Sparse files: gigabytes for zip to read and none on the disk.
    for (int i = 0; i < 3; ++i) {
        writeFile(uploadFolder() / ("data" + std::to_string(i) + ".pak"), "");
        fs::resize_file(uploadFolder() / ("data" + std::to_string(i) + ".pak"), 2LL << 30);
    }
    startService({{"applications", {{"mygame", {{"versions", {{{"version", "0.9"}, {"release", 0}}}}}}}}});

    kova_test::ProgramSpec spec = programFor({"-appid=mygame", "-v=1.0", "--release", "-runbatch", "-p=M"});
    spec.env["LAUNCHER_PLATFORM"] = "M";
    kova_test::RunningProgram program(spec);
    program.closeInput();
    // The signal is sent only after the archive line is printed, so it lands while zip packs.
    ASSERT_TRUE(program.waitForOutput("Compressing mygame_1.0.zip", std::chrono::seconds(60)))
        << program.outputSoFar();
    // SIGINT is what Ctrl+C sends.
    program.sendSignal(SIGINT);
    const kova_test::ProgramResult result = program.finish();

    expectStoppedLeavingNothing(result);
}

// zip makes the archive, empty, at its start to see that it can write there
// and removes it again; its SIGTERM handler leaves it. Ctrl+C held at that
// moment: the run removes it once zip has ended.
TEST_F(UploaderMacBuild, CtrlCWhileZipTriesItsArchiveLeavesNoArchive)
{
    writeFile(uploadFolder() / "game.bin", noise(100000, 5));
    startService({{"applications", {{"mygame", {{"versions", {{{"version", "0.9"}, {"release", 0}}}}}}}}});

    // Holds zip at the moment it opens mygame_1.0.zip, its early write test.
    kova_test::CallHold hold(dir_, kova_test::CallHold::Call::Open, "mygame_1.0.zip");
    kova_test::ProgramSpec spec = programFor({"-appid=mygame", "-v=1.0", "--release", "-runbatch", "-p=M"});
    spec.env["LAUNCHER_PLATFORM"] = "M";
    hold.applyTo(spec);
    kova_test::RunningProgram program(spec);
    program.closeInput();
    ASSERT_TRUE(hold.waitUntilHeld(program)) << program.outputSoFar();
    // Confirms the archive exists at the hold, so an empty archive folder at the end shows that
    // the run removed it.
    ASSERT_TRUE(fs::exists(archiveFolder() / "mygame_1.0.zip"));
    program.sendSignal(SIGINT);
    const kova_test::ProgramResult result = program.finish();

    expectStoppedLeavingNothing(result);
}
