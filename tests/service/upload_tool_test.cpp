// The upload tool's job in this process, against the stand-in service. The
// archiver always runs from the folder of the running executable, so these
// cases take the roads that build no archive (empty upload and metadata
// folders with the archives prepared, installer uploads, pre-check
// failures); the roads through bz.exe run in the end-to-end tests, where
// every program has a folder of its own.
#include "service/upload_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/upload_cancel.h"
#include "support/standin_process.h"
#include "upload_tool_test_support.h"

namespace {

using namespace KOVA::Service;
using upload_test::TempDir;

// Each application leads one road of the tool. An override matches a path pattern, where "*"
// stands for the rest of the path, and optionally a method, and forces the status or body of the
// answer. The refused upload's reason contains CR LF, which the tool's error text shows without:
// "Badversion".
const char* const kScenario = R"({
  "applications": {
    "newgame": {"versions": []},
    "oldgame": {"versions": [{"version": "1.0", "release": 1}], "uploads": {"3.0": {"state": "post-processing"}}},
    "busygame": {"versions": [], "uploads": {"2.0": {"state": "post-processing", "percents": [50]}}},
    "brokenlist": {},
    "brokenstate": {},
    "htmlgame": {},
    "pollgame": {"versions": [], "uploads": {"1.0": {"percents": [10, 55, 100], "message": "Merging"}}},
    "stuckgame": {"versions": [], "uploads": {"1.0": {"percents": [10], "message": "Merging"}}},
    "failpoll": {"versions": []},
    "refused": {"versions": []},
    "accepted": {"versions": []},
    "mylauncher": {}
  },
  "overrides": [
    {"path": "/apps/brokenlist/versions/platform/*", "status": 500},
    {"path": "/apps/brokenstate/versions/*/progress", "status": 500},
    {"path": "/launcher/info/htmlgame/*", "body": "<html>down</html>"},
    {"path": "/uploads/failpoll/*", "status": 500},
    {"method": "POST", "path": "/apps/v2/refused/versions/1.0/*", "status": 400,
     "body": {"error": {"reason": "Bad\r\nversion", "code": 4001}}},
    {"method": "POST", "path": "/apps/v2/accepted/versions/1.0/*", "status": 202}
  ]
})";

class UploadToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The cancel flag lives outside the fixture, so it is cleared before each test; otherwise
        // a stop in one test would carry over into the next.
        uploadCancelFlag = false;
        standin_.applyEnv();
        for (const char* folder : {"up", "patch", "meta", "temp", "installer"})
            std::filesystem::create_directories(dir_ / folder);
        // The tool may log from another thread when run asynchronously, hence the mutex around
        // log_.
        tool_.setLogCallback([this](std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex_);
            log_.push_back(line);
        });
    }

    // Prepends a program name and appends the three folder options, so callers pass only the
    // options a case is about. An ASSERT failure here leaves only this helper, and the caller goes
    // on.
    void parse(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "prog");
        arguments.push_back("--filepath=" + (dir_ / "up"));
        arguments.push_back("--filepatchpath=" + (dir_ / "patch"));
        arguments.push_back("--metadatapath=" + (dir_ / "meta"));
        kova_test::Argv argv(arguments);
        ASSERT_EQ(config_.parse(argv.argc(), argv.argv()), 0) << config_.errorText;
        // These two folders are set after parsing so that parsing cannot replace them.
        config_.tempFolder = dir_ / "temp";
        config_.installerFolder = dir_ / "installer";
    }

    int run(const std::vector<std::string>& arguments)
    {
        parse(arguments);
        tool_.init(&config_);
        // run(false) works synchronously and returns the result code.
        return tool_.run(false);
    }

    std::vector<std::string> log() const
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        return log_;
    }

    bool logged(const std::string& line) const
    {
        const auto lines = log();
        // Only a whole line counts as a match, not a fragment.
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Drops the first eight characters of the error message, a prefix that every comparison below
    // leaves out.
    std::string error() const { return tool_.getErrorMessage().substr(8); }

    // The archive a patch upload without archiving sends: the metadata
    // archive, prepared in the archive folder.
    void prepareMetadataArchive(const std::string& appId, const std::string& version)
    {
        // The name follows appId_version_metadatas.zip in the temp folder, for example
        // pollgame_1.0_metadatas.zip.
        kova_test::writeFile(dir_ / ("temp/" + appId + "_" + version + "_metadatas.zip"), "metadata zip");
    }

    std::vector<nlohmann::json> posts() const
    {
        std::vector<nlohmann::json> found;
        for (const auto& record : standin_.records()) {
            if (record.at("method") == "POST")
                found.push_back(record);
        }
        return found;
    }

    TempDir dir_{"upltool"};
    kova_test::StandinProcess standin_{kScenario};
    // init keeps the address of config_, so the configuration must outlive the tool.
    LauncherUploadToolConfig config_;
    LauncherUploadTool tool_;  // after the configuration: it goes first
    mutable std::mutex logMutex_;
    std::vector<std::string> log_;
};

}  // namespace

TEST_F(UploadToolTest, PreChecksStopAnUploadTheServerWouldRefuse)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
        size_t requests;
    };
    // The last column counts server calls per case. A missing app stops after the info request,
    // and version-list problems stop after two calls. Upload-state problems stop after three, the
    // version-list, released-version and upload-state checks running in that order.
    const Case cases[] = {
        {{"-appid=nosuchgame", "-v=1.0"}, "The App ID does not exist.", 1},
        {{"-appid=brokenlist", "-v=1.0"}, "failed to request launcher game version.", 2},
        {{"-appid=newgame", "-v=1.0", "--notfirstupload"}, "You cannot upload patch data on the first app upload.", 2},
        {{"-appid=oldgame", "-v=2.0", "--release"}, "You cannot upload a new app data with an existing App ID.", 2},
        {{"-appid=brokenstate", "-v=1.0"}, "failed to request target game version upload status.", 3},
        {{"-appid=busygame", "-v=2.0"},
         "The Upload is currently in post-processing; please check the console page for more details.", 3},
        // The other combinations of released versions, release flag and
        // not-first-upload flag pass the released-version check: they stop
        // at the empty patch folder, or at the in-progress check of a
        // version still in post-processing.
        {{"-appid=oldgame", "-v=2.0", "--release", "--notfirstupload"},
         "Unless this is your first upload, the folder should not be empty.", 3},
        {{"-appid=newgame", "-v=1.0", "--release", "--notfirstupload"},
         "Unless this is your first upload, the folder should not be empty.", 3},
        {{"-appid=oldgame", "-v=2.0", "--notfirstupload"},
         "Unless this is your first upload, the folder should not be empty.", 3},
        {{"-appid=busygame", "-v=2.0", "--release"},
         "The Upload is currently in post-processing; please check the console page for more details.", 3},
        {{"-appid=oldgame", "-v=3.0"},
         "The Upload is currently in post-processing; please check the console page for more details.", 3},
    };
    size_t requestsBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(run(c.arguments), -100);
        EXPECT_EQ(error(), c.error);
        const size_t requests = standin_.records().size();
        EXPECT_EQ(requests - requestsBefore, c.requests);
        requestsBefore = requests;
        // A failed pre-check writes neither metadata nor archives.
        EXPECT_TRUE(std::filesystem::is_empty(dir_ / "meta"));
        EXPECT_TRUE(std::filesystem::is_empty(dir_ / "temp"));
    }
}

TEST_F(UploadToolTest, UnusableIdentifiersReachNeitherDiskNorServer)
{
    parse({"-appid=newgame", "-v=1.0", "--release"});
    // The identifiers are changed after parsing, so they reach init without passing through the
    // argument parser.
    config_.appId = "../outside";
    tool_.init(&config_);
    EXPECT_EQ(tool_.run(false), -100);
    EXPECT_NE(error().find("The application id is not usable"), std::string::npos) << error();

    config_.appId = "newgame";
    config_.version = "1\n0";
    tool_.init(&config_);
    EXPECT_EQ(tool_.run(false), -100);
    EXPECT_NE(error().find("The version is not usable"), std::string::npos) << error();
    // Neither refused identifier led to a single request.
    EXPECT_TRUE(standin_.records().empty());
}

TEST_F(UploadToolTest, AnAnswerThatIsNotJsonEndsTheJob)
{
    // The command-line response throws on a body that is not JSON, and the tool ends with its
    // escaped failure code.
    EXPECT_EQ(run({"-appid=htmlgame", "-v=1.0"}), LauncherTool::kEscapedFailureCode);
    EXPECT_FALSE(error().empty());
}

TEST_F(UploadToolTest, AnApplicationUploadFollowsTheServerTaskToTheEnd)
{
    prepareMetadataArchive("pollgame", "1.0");
    // The upload and metadata folders are empty, so the prepared metadata archive is what gets
    // posted.
    EXPECT_EQ(run({"-appid=pollgame", "-v=1.0", "-p=W", "-runbatch", "--timeout=60"}), 0) << error();

    const std::vector<std::string> expectedSummary = {
        "Target App platform : W",
        "Target App ID : pollgame",
        "Target App Version : 1.0",
        "Target Server : LIVE(Real)",
        "Target API : upload",
        "Replace it with the app that will be uploaded : No",
        "Target App upload is Release : False",
        "Target Server Upload Timeout(secs): 60",
        "Preparing for uploading data..",
        "Uploading data....",
    };
    const auto lines = log();
    const auto summary = std::find(lines.begin(), lines.end(), expectedSummary.front());
    ASSERT_NE(summary, lines.end());
    // Ensures the whole summary fits before the end of the log, so the slice below stays in range.
    ASSERT_GE(static_cast<size_t>(lines.end() - summary), expectedSummary.size());
    EXPECT_EQ(std::vector<std::string>(summary, summary + expectedSummary.size()), expectedSummary);
    EXPECT_TRUE(logged("upload folder is empty : " + (dir_ / "up")));
    EXPECT_TRUE(logged("metadata folder is empty : " + (dir_ / "meta")));

    // pollgame's task answers 10, 55 and 100, one poll each; the 100 ends polling with the done
    // line.
    const std::vector<std::string> tail(lines.end() - 5, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Server pre-processing succeeded.....", "[Server] Merging (10/100)",
                                              "[Server] Merging (55/100)", "[Server] Merging (100/100)",
                                              "[Server] upload process done."}));

    const auto sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("path"), "/apps/v2/pollgame/versions/1.0/W/upload");
    EXPECT_EQ(sent[0].at("form").size(), 5u);
}

TEST_F(UploadToolTest, LauncherUploadsEndAfterThePost)
{
    struct Case {
        std::string appId;
        size_t checks;
    };
    // The exact id "launcher" skips all three pre-checks; "mylauncher" runs them. Both then make
    // exactly one more request, the upload to /versions/3.1/upload, and do no polling.
    const Case cases[] = {{"launcher", 0}, {"mylauncher", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.appId);
        const size_t before = standin_.records().size();
        parse({"-appid=" + c.appId, "-v=3.1", "-runbatch"});
        prepareMetadataArchive(c.appId, "3.1");
        tool_.init(&config_);
        EXPECT_EQ(tool_.run(false), 0) << error();
        const auto records = standin_.records();
        ASSERT_EQ(records.size() - before, c.checks + 1);
        EXPECT_EQ(records.back().at("path"), "/versions/3.1/upload");
        EXPECT_EQ(log().back(), "Server processing succeeded.....");
    }
    EXPECT_TRUE(logged("### THIS PROGRAM WILL PREPARE LAUNCHER ####"));
}

TEST_F(UploadToolTest, UploadFailuresCarryTheirCode)
{
    struct Case {
        std::vector<std::string> arguments;
        bool archive;
        std::string error;
        int code;
    };
    const Case cases[] = {
        {{"-appid=refused", "-v=1.0", "-p=W"}, true, "Badversion (4001)", 4001},
        // Not taken, so not followed by a poll.
        {{"-appid=accepted", "-v=1.0", "-p=W"}, true, " (202)", 202},
        {{"-appid=newgame", "-v=1.0", "--release", "--skipcompress"}, true, "Failed to open file: ", -100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("-runbatch");
        parse(arguments);
        if (c.archive)
            prepareMetadataArchive(config_.appId, config_.version);
        tool_.init(&config_);
        EXPECT_EQ(tool_.run(false), c.code);
        // rfind at position 0 tests that the error begins with the expected text.
        EXPECT_EQ(error().rfind(c.error, 0), 0u) << error();
    }
}

TEST_F(UploadToolTest, AMetadataFileThatCannotBeWrittenEndsTheStep)
{
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string filledFile;
        std::string metadataName;
        int code;
    };
    const Case cases[] = {
        {"upload folder", {"-appid=newgame", "-v=1.0"}, "up/game.exe", "standalone.metadata", -100},
        {"patch folder", {"-appid=oldgame", "-v=2.0", "--notfirstupload", "--skipcompress"}, "patch/game.exe_patch",
         "patch.metadata", -101},
    };
    // The first case runs an upload with a filled upload folder, the second a patch upload with a
    // filled patch folder. Each writes a different metadata file and ends with a different code.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folders are emptied between cases so the first case's file does not remain for the
        // second.
        for (const char* folder : {"up", "patch"}) {
            std::filesystem::remove_all(dir_ / folder);
            std::filesystem::create_directories(dir_ / folder);
        }
        kova_test::writeFile(dir_ / c.filledFile, "x");
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("-runbatch");
        parse(arguments);
        // The metadata folder is pointed at a path that does not exist, so writing the metadata
        // file fails.
        config_.metadataFolder = dir_ / "no such folder";
        tool_.init(&config_);
        EXPECT_EQ(tool_.run(false), c.code);
        EXPECT_EQ(error(), "Failed to write metadata file: " + (dir_ / "no such folder/") + c.metadataName);
    }
    // Neither case gets as far as posting.
    EXPECT_TRUE(posts().empty());
}

TEST_F(UploadToolTest, AStopAtTheKeyPromptEndsTheTransferAtItsFirstReport)
{
    prepareMetadataArchive("newgame", "1.0");
    // Without -runbatch the tool asks for a key before sending; this callback answers that prompt
    // by stopping the tool.
    tool_.setInputCallback([this] {
        tool_.stop();
        return std::string();
    });
    EXPECT_EQ(run({"-appid=newgame", "-v=1.0", "-p=W"}), -201);
    EXPECT_EQ(error(), "The user has terminated the process. (-201)");
    EXPECT_TRUE(logged("Ready to send data. Press Any key to continue the process.."));
    EXPECT_TRUE(logged("Stopping the process...."));
}

TEST_F(UploadToolTest, APollThatGetsNoAnswerFails)
{
    prepareMetadataArchive("failpoll", "1.0");
    // Every poll of failpoll's task is answered with 500, which ends the upload with the timeout
    // text and -100.
    EXPECT_EQ(run({"-appid=failpoll", "-v=1.0", "-p=W", "-runbatch"}), -100);
    EXPECT_EQ(error(), "[Server] Request timeout. The server failed to respond in time.");
}

TEST_F(UploadToolTest, AStopDuringThePollEndsItAtOnce)
{
    prepareMetadataArchive("stuckgame", "1.0");
    parse({"-appid=stuckgame", "-v=1.0", "-p=W", "-runbatch"});
    std::promise<int> finished;
    tool_.setFinishCallback([&finished](int code) { finished.set_value(code); });
    tool_.init(&config_);
    // run(true) returns 0 at once; the real result arrives through the finish callback into the
    // promise.
    ASSERT_EQ(tool_.run(true), 0);

    // Stop once the first poll has answered.
    for (int i = 0; i < 2000 && !logged("[Server] Merging (10/100)"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(logged("[Server] Merging (10/100)"));
    tool_.stop();
    // After the stop the finish callback delivers -100.
    EXPECT_EQ(finished.get_future().get(), -100);
    EXPECT_EQ(error(),
              "Process aborted, But the server task is still in progress; please delete via the Console page to "
              "retry afiter it finishes.");
}

TEST_F(UploadToolTest, InstallerUploadsSendTheFirstFileOfThePlatformsKind)
{
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> arguments;
        int code;
        std::string sentFile;
        bool banner;
    };
    // The extension test is case-sensitive: "setup.EXE" does not count, so the first case finds no
    // file and returns -1. With -p=M the .pkg file is sent, and with -p=W the .exe.
    const Case cases[] = {
        {"extension test is exact", {"setup.EXE", "readme.txt"}, {}, -1, "", false},
        {"macOS installer", {"setup.exe", "setup.pkg"}, {"-p=M"}, 0, "setup.pkg", false},
        // The environment is the one setting a later parse keeps, so this
        // case comes last.
        {"windows installer on live", {"setup.exe", "setup.pkg"}, {"-e=live(real)", "-p=W"}, 0, "setup.exe", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_ / "installer");
        for (const std::string& file : c.files)
            kova_test::writeFile(dir_ / ("installer/" + file), file);
        log_.clear();
        std::vector<std::string> arguments{"-appid=launcher", "-v=7.0", "--api=installer", "-runbatch"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(run(arguments), c.code);
        EXPECT_EQ(logged("############## LIVE Server is selected ###################"), c.banner);
        if (c.code != 0) {
            EXPECT_EQ(error(), "The file to be uploaded could not be found at that path.");
            continue;
        }
        // After a successful run, installerFolder holds the path of the chosen file.
        EXPECT_EQ(config_.installerFolder, std::filesystem::path(dir_ / ("installer/" + c.sentFile)));
        EXPECT_TRUE(logged("Destination URL is : " + config_.getUploadUrlPath()));
        const auto sent = posts().back();
        EXPECT_EQ(sent.at("path"), "/installer/upload");
        const auto& form = sent.at("form");
        // The form has six fields: the fourth carries the file name, the fifth the SHA-1 hex of
        // the content and the sixth the version.
        ASSERT_EQ(form.size(), 6u);
        EXPECT_EQ(form[3].at("filename"), c.sentFile);
        EXPECT_EQ(form[4].at("value"), kova_test::sha1Hex(c.sentFile, true));
        EXPECT_EQ(form[5].at("value"), "7.0");
        EXPECT_EQ(log().back(), "Server processing succeeded.....");
    }
}

TEST_F(UploadToolTest, AnEmptyInstallerFolderEndsWithoutAText)
{
    // With nothing to send, the tool ends with -1 and no error text, before making any request.
    EXPECT_EQ(run({"-appid=launcher", "-v=7.0", "--api=installer", "-runbatch"}), -1);
    EXPECT_EQ(error(), "");
    EXPECT_TRUE(standin_.records().empty());
}
