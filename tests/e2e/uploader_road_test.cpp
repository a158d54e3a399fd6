// sbflupl against the stand-in service with the real bz.exe: the four kinds
// of upload from the folders to what the service received.
#include <regex>

#include "uploader_support.h"

namespace {

using namespace uploader_test;

class UploaderRoad : public UploaderTest {};

// Keeps the percent of each line that is a whole "Uploading: N% (a/b MB)" line, in output order;
// for example "Uploading: 42% (1/2 MB)" gives 42. Any other line is skipped, so output without
// progress lines yields an empty vector.
std::vector<int> progressPercents(const std::vector<std::string>& lines)
{
    // Static, so the pattern is compiled once and shared by every call.
    static const std::regex progress(R"(^Uploading: (\d+)% \((\d+)/(\d+) MB\)$)");
    std::vector<int> percents;
    for (const std::string& line : lines) {
        std::smatch match;
        // regex_match needs the whole line to match, so a progress line with trailing text is not
        // counted.
        if (std::regex_match(line, match, progress))
            percents.push_back(std::stoi(match[1].str()));
    }
    return percents;
}

// Requires at least one progress line, percents that strictly rise, a first above 0 and a last
// below 100, and exactly one completion line. A 0% or 100% progress line therefore fails the test.
void expectProgressShown(const std::vector<std::string>& lines)
{
    const std::vector<int> percents = progressPercents(lines);
    // ASSERT returns from the helper on an empty list, so front() and back() below are never read
    // on an empty vector.
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    // Together with is_sorted this makes the rise strict: 10, 10 is sorted but fails here.
    EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end());
    EXPECT_GT(percents.front(), 0);
    EXPECT_LT(percents.back(), 100);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Upload complete. Waiting for server response..."), 1);
}

}  // namespace

TEST_F(UploaderRoad, AFirstReleaseIsPackedDescribedSentAndFollowed)
{
    // Exactly what the origin archive must hold (compared at the end): a file over 2 MB, a nested
    // path and an empty file.
    const std::map<std::string, std::string> packed = {
        {"game.exe", noise(300000, 1)},
        {"data/level1.pak", noise(2 * 1024 * 1024 + 5, 2)},
        {"data/deep/er/level2.pak", "level two"},
        {"empty.dat", ""},
    };
    for (const auto& [name, data] : packed)
        writeFile(uploadFolder() / name, data);
    // Left out of the archive; ".gitignore" has no extension, so the
    // metadata file still lists it.
    writeFile(uploadFolder() / "run.sh", "#!/bin/sh\n");
    // Like run.sh, kept out of both the archive and the metadata by the exact comparisons below.
    writeFile(uploadFolder() / "cache/tmp.bin", "cached");
    writeFile(uploadFolder() / ".gitignore", "*.tmp\n");
    // "mygame" has 0.9 with release 0. Processing reports 50 then 100 with a message, which the
    // output must echo as the two "[Server] Processing the uploaded build (N/100)" lines.
    startService({{"applications", {{"mygame", {{"versions", {{{"version", "0.9"}, {"release", 0}}}}}}}},
                  {"processing", {{"percents", {50, 100}}, {"message", "Processing the uploaded build"}}}});

    // "-e=dev" is what makes the output say "Target Server : DEV" and each recorded host carry the
    // "dev-" prefix.
    const kova_test::ProgramResult result = run({"-appid=mygame", "-v=1.0", "--release", "-runbatch", "-e=dev", "-p=W"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const std::vector<std::string> lines = unstampedLines(result.out);
    ASSERT_FALSE(lines.empty()) << result.err;

    // rfind(prefix, 0) == 0 is a starts-with check, because the rest of the banner line varies.
    EXPECT_EQ(lines.front().rfind("Uploader App 1.0.8.0 Compiled on ", 0), 0u) << lines.front();
    EXPECT_TRUE(has(lines, " Validating file size : game.exe"));
    EXPECT_FALSE(has(lines, " Validating file size : run.sh"));
    EXPECT_TRUE(inOrder(lines, {"Compress Done.", "creating metadata : standalone.metadata", "Compress Done.",
                                "Target App platform : W", "Target App ID : mygame", "Target App Version : 1.0",
                                "Target Server : DEV", "Target API : upload",
                                "Replace it with the app that will be uploaded : No",
                                "Target App upload is Release : True", "Target Server Upload Timeout(secs): 4800",
                                "Preparing for uploading data..", "Uploading data....",
                                "Upload complete. Waiting for server response...", "Server pre-processing succeeded.....",
                                "[Server] Processing the uploaded build (50/100)",
                                "[Server] Processing the uploaded build (100/100)", "[Server] upload process done.",
                                "Process Done..."}));
    expectProgressShown(lines);

    const auto recorded = records();
    // A single POST, at index 3, with GETs before and after it; the two progress polls after it
    // pair with the scenario's two processing percents.
    ASSERT_EQ(recorded.size(), 6u);
    EXPECT_EQ(recorded[0].at("path").get<std::string>().rfind("/launcher/info/mygame/", 0), 0u);
    EXPECT_TRUE(std::regex_match(recorded[1].at("path").get<std::string>(),
                                 std::regex(R"(/apps/mygame/versions/platform/W/available/ip/\d+)")));
    EXPECT_EQ(recorded[2].at("path"), "/apps/mygame/versions/1.0/W/progress");
    EXPECT_EQ(recorded[3].at("path"), "/apps/v2/mygame/versions/1.0/W/upload");
    EXPECT_EQ(recorded[4].at("path"), "/uploads/mygame/versions/1.0/W/progress");
    EXPECT_EQ(recorded[5].at("path"), "/uploads/mygame/versions/1.0/W/progress");
    // SCOPED_TRACE names the failing index. Only the upload POST goes to the upload host; every
    // GET goes to the API host.
    for (size_t i = 0; i < recorded.size(); ++i) {
        SCOPED_TRACE(i);
        const bool post = i == 3;
        EXPECT_EQ(recorded[i].at("method"), post ? "POST" : "GET");
        EXPECT_EQ(recorded[i].at("host"), "dev-" + (post ? service_->uploadHost() : service_->apiHost()));
    }

    const auto files = checkForm(recorded[3],
                                 {"platform", "replace", "release", "origin", "originHash", "metadata", "metadataHash"},
                                 {{"origin", "mygame_1.0.zip"}, {"metadata", "mygame_1.0_metadatas.zip"}});
    // checkForm has already fixed the part order, so parts 0 to 2 are platform, replace and
    // release: W, N (matching "Replace ... : No") and Y for --release.
    const auto& form = recorded[3].at("form");
    EXPECT_EQ(form[0].at("value"), "W");
    EXPECT_EQ(form[1].at("value"), "N");
    EXPECT_EQ(form[2].at("value"), "Y");

    const fs::path storage = service_->storageDir();
    // Exact map equality, so any extra file (run.sh, cache/tmp.bin, .gitignore) or any missing
    // empty or nested file fails.
    EXPECT_EQ(zipFiles(storage / files.at("origin").at("stored").get<std::string>()), packed);

    const auto metadataZip = zipFiles(storage / files.at("metadata").at("stored").get<std::string>());
    ASSERT_EQ(metadataZip.size(), 1u);
    ASSERT_EQ(metadataZip.begin()->first, "standalone.metadata");
    // The metadata describes the packed files plus .gitignore, but not run.sh or cache/tmp.bin.
    std::map<std::string, std::string> described = packed;
    described[".gitignore"] = "*.tmp\n";
    EXPECT_EQ(metadataRecords(metadataZip.begin()->second), expectedRecords(described));
    // The copy left in the metadatas work folder must equal, byte for byte, the one that was sent.
    EXPECT_EQ(readAll(metadataFolder() / "standalone.metadata"), metadataZip.begin()->second);
}

TEST_F(UploaderRoad, APatchUploadSendsThePatchMakersFolder)
{
    const fs::path previous = dir_ / "prev", current = dir_ / "cur", patches = dir_ / "patches";
    // The current big.pak differs from the previous one only in bytes 4096 to 4159. level.dat
    // changes and new/added.bin is added, so the patch covers a change in a large file, a change
    // in a small file and an addition.
    const std::string big = noise(1024 * 1024, 3);
    std::string bigChanged = big;
    bigChanged.replace(4096, 64, noise(64, 9));
    writeFile(previous / "same.txt", "unchanged");
    writeFile(previous / "Data/big.pak", big);
    writeFile(previous / "Data/level.dat", "level one");
    writeFile(current / "same.txt", "unchanged");
    writeFile(current / "Data/big.pak", bigChanged);
    writeFile(current / "Data/level.dat", "level one, changed");
    writeFile(current / "Data/new/added.bin", noise(10000, 4));
    fs::create_directories(patches);
    // The service has 1.0 released, with its file list computed from the previous folder.
    startServiceReleasing(previous);

    // The patch folder comes from the patch-file maker, as in a real release.
    kova_test::ProgramSpec patchMaker = patchMakerFor(previous, current, patches);
    // ASSERT, so the upload is never tried without a patch folder.
    const kova_test::ProgramResult made = kova_test::runProgram(patchMaker);
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    // The patch files are not predicted by name; whatever sbflPtc wrote must be what the service
    // receives.
    const std::map<std::string, std::string> patchFiles = folderFiles(patches);
    ASSERT_FALSE(patchFiles.empty());

    // No --release here, and --filepath and --filepatchpath point at the test's folders instead of
    // the work folders beside the program.
    const kova_test::ProgramResult result =
        run({"-appid=mygame", "-v=1.1", "--notfirstupload", "-runbatch", "-p=W", "--filepath=" + current.string(),
             "--filepatchpath=" + patches.string()});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const std::vector<std::string> lines = unstampedLines(result.out);
    EXPECT_TRUE(inOrder(lines, {"isRelease is false , Upload only the patch file without the original file..",
                                "creating metadata : standalone.metadata", "Compress Done.",
                                "creating metadata : patch.metadata", "Compress Done.",
                                "Target App upload is Release : False", "Uploading data....",
                                "Upload complete. Waiting for server response...", "[Server] Merging (100/100)",
                                "[Server] upload process done.", "Process Done..."}));

    // Only POSTs are checked, so the number of GETs in this run is left open.
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("path"), "/apps/v2/mygame/versions/1.1/W/upload");
    // With no -e option the host has no "dev-" prefix.
    EXPECT_EQ(sent[0].at("host"), service_->uploadHost());
    const auto files =
        checkForm(sent[0], {"platform", "replace", "release", "patch", "patchHash", "metadata", "metadataHash"},
                  {{"patch", "mygame_1.1_patch.zip"}, {"metadata", "mygame_1.1_metadatas.zip"}});
    // The release part is N, matching "Target App upload is Release : False".
    EXPECT_EQ(sent[0].at("form")[2].at("value"), "N");

    const fs::path storage = service_->storageDir();
    EXPECT_EQ(zipFiles(storage / files.at("patch").at("stored").get<std::string>()), patchFiles);
    const auto metadataZip = zipFiles(storage / files.at("metadata").at("stored").get<std::string>());
    // Both descriptions are sent: standalone.metadata of the whole current folder and
    // patch.metadata of the patch folder.
    ASSERT_EQ(metadataZip.size(), 2u);
    EXPECT_EQ(metadataRecords(metadataZip.at("standalone.metadata")), expectedRecords(folderFiles(current)));
    EXPECT_EQ(metadataRecords(metadataZip.at("patch.metadata")), expectedRecords(patchFiles));
}

TEST_F(UploaderRoad, ALauncherUploadSkipsTheChecksAndThePoll)
{
    const std::map<std::string, std::string> packed = {
        {"Kova_Launcher.exe", noise(200000, 5)},
        {"resources/ui.dat", "ui"},
    };
    for (const auto& [name, data] : packed)
        writeFile(uploadFolder() / name, data);
    // An empty scenario with no applications or processing still lets the launcher upload succeed
    // with one request.
    startService(nlohmann::json::object());

    const kova_test::ProgramResult result = run({"-appid=launcher", "-v=2.0", "--release", "-runbatch"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const std::vector<std::string> lines = unstampedLines(result.out);
    EXPECT_TRUE(inOrder(lines, {"### THIS PROGRAM WILL PREPARE LAUNCHER ####", "Uploading data....",
                                "Upload complete. Waiting for server response...", "Server processing succeeded.....",
                                "Process Done..."}));
    // No line may start with "[Server]": the launcher path shows no processing messages.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind("[Server]", 0) == 0; }),
              0);

    const auto recorded = records();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].at("method"), "POST");
    // The launcher path has no "/apps/<id>" prefix and is the only request, so no pre-checks and
    // no progress polls are made.
    EXPECT_EQ(recorded[0].at("path"), "/versions/2.0/upload");
    EXPECT_EQ(recorded[0].at("host"), service_->uploadHost());
    const auto files = checkForm(recorded[0],
                                 {"platform", "replace", "release", "origin", "originHash", "metadata", "metadataHash"},
                                 {{"origin", "launcher_2.0.zip"}, {"metadata", "launcher_2.0_metadatas.zip"}});
    EXPECT_EQ(zipFiles(fs::path(service_->storageDir()) / files.at("origin").at("stored").get<std::string>()), packed);
}

TEST_F(UploaderRoad, AnInstallerUploadSendsTheInstallerAndItsVersion)
{
    const std::string installer = noise(150000, 6);
    // readme.txt sits beside the installer, but only KovaSetup.exe is sent, as the file name and
    // bytes checked below show.
    writeFile(installerFolder() / "readme.txt", "read me");
    writeFile(installerFolder() / "KovaSetup.exe", installer);
    startService(nlohmann::json::object());

    const kova_test::ProgramResult result =
        run({"-appid=launcher", "--api=installer", "-v=3.0", "-runbatch", "-e=live(real)"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const std::vector<std::string> lines = unstampedLines(result.out);
    // The first expected line is the installer's full path. "live(real)" gives the live banners
    // and a destination URL on the upload host with no "dev-" prefix.
    EXPECT_TRUE(inOrder(lines, {(installerFolder() / "KovaSetup.exe").string(),
                                "############## LIVE Server is selected ###################",
                                "The program will be uploaded LIVE(REAL) Server..",
                                "Destination URL is : https://" + service_->uploadHost() + "/installer/upload",
                                "Target API : installer", "Uploading data....", "Server processing succeeded.....",
                                "Process Done..."}));

    const auto recorded = records();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].at("path"), "/installer/upload");
    EXPECT_EQ(recorded[0].at("host"), service_->uploadHost());
    // Six parts, where a "version" text part takes the place of the metadata file part of app
    // uploads.
    const auto files = checkForm(recorded[0], {"platform", "replace", "release", "origin", "originHash", "version"},
                                 {{"origin", "KovaSetup.exe"}});
    EXPECT_EQ(stored(files.at("origin")), installer);
    // Part 5 is "version" and carries the -v value.
    EXPECT_EQ(recorded[0].at("form")[5].at("value"), "3.0");
    // The installer is sent without archiving or describing it, so both the temp and the metadatas
    // work folders stay empty.
    EXPECT_TRUE(fs::is_empty(archiveFolder()));
    EXPECT_TRUE(fs::is_empty(metadataFolder()));
}
