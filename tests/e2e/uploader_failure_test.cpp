// sbflupl's failure roads: the texts it prints and the exit status each
// ends with, against the stand-in service and the real bz.exe.
#include <signal.h>
#include <unistd.h>

#include <regex>

#include "platform/child_process.h"
#include "uploader_support.h"

namespace {

using namespace uploader_test;

const nlohmann::json kScenario = nlohmann::json::parse(R"({
  "applications": {
    "newgame": {"versions": []},
    "oldgame": {"versions": [{"version": "1.0", "release": 1}]},
    "busygame": {"versions": [], "uploads": {"2.0": {"state": "post-processing", "percents": [50]}}},
    "refusedgame": {"versions": []},
    "wrapgame": {"versions": []},
    "htmlgame": {"versions": []},
    "slowgame": {"versions": []}
  },
  "overrides": [
    {"method": "POST", "path": "/apps/v2/refusedgame/*", "status": 400,
     "body": {"error": {"reason": "Bad version", "code": 4001}}},
    {"method": "POST", "path": "/apps/v2/wrapgame/*", "status": 400,
     "body": {"error": {"reason": "Wrapped", "code": 512}}},
    {"method": "POST", "path": "/apps/v2/htmlgame/*", "status": 502, "body": "<html>bad gateway</html>"},
    {"method": "POST", "path": "/apps/v2/slowgame/*", "delayMs": 5000}
  ]
})");

class UploaderFailure : public UploaderTest {
protected:
    void SetUp() override
    {
        UploaderTest::SetUp();
        startService(kScenario);
    }

    void TearDown() override
    {
        // An interrupted run leaves its archiver to the next run; end it so
        // the folder can go.
        if (const auto left = KOVA::Platform::findUserProcessesRunning((bin_ / "bz.exe").string())) {
            for (const pid_t pid : *left)
                kill(pid, SIGKILL);
        }
        UploaderTest::TearDown();
    }

    // A folder of its own with one small file, for --filepath.
    std::string filledFolder(const std::string& name)
    {
        writeFile(dir_ / name / "game.exe", noise(5000, 7));
        return (dir_ / name).string();
    }

    // Runs until the output holds `marker`, then sends SIGINT.
    kova_test::ProgramResult interruptAt(const std::vector<std::string>& args, const std::string& marker)
    {
        kova_test::RunningProgram program(programFor(args));
        program.closeInput();
        EXPECT_TRUE(program.waitForOutput(marker, std::chrono::seconds(60))) << program.outputSoFar();
        program.sendSignal(SIGINT);
        return program.finish();
    }
};

}  // namespace

TEST_F(UploaderFailure, EachRefusalEndsWithItsTextAndStatus)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string error;
        bool processDone;
        size_t posts;
    };
    const std::string upload = "--filepath=" + filledFolder("up");
    const std::string emptyUpload = "--filepath=" + (dir_ / "empty").string();
    const std::string emptyPatch = "--filepatchpath=" + (dir_ / "nopatch").string();
    fs::create_directories(dir_ / "empty");
    const Case cases[] = {
        {"upload folder empty", {"-appid=newgame", "-v=1.0", "--release", emptyUpload}, 100,
         "[ERROR] The Upload Folder is Empty. Copy the files to the following folder -> " + (dir_ / "empty").string(),
         false, 0},
        {"patch folder empty", {"-appid=newgame", "-v=1.0", upload, emptyPatch}, 100,
         "[ERROR] The Patch Folder is Empty. Copy the files to the following folder -> " + (dir_ / "nopatch").string(),
         false, 0},
        {"installer folder empty", {"-appid=launcher", "--api=installer", "-v=1.0"}, 101,
         "[ERROR] The Installer Folder is Empty. Copy the files to the following folder -> " +
             installerFolder().string(),
         false, 0},
        {"no application id", {"-v=1.0"}, 255, "[ERROR] The -appid argument is empty.", false, 0},
        {"unusable version", {"-appid=newgame", "-v=../1"}, 255, "[ERROR] The --version argument is not usable", false,
         0},
        {"bad time-out", {"-appid=newgame", "-v=1", "--timeout=soon"}, 255, "[ERROR] The --timeout argument", false, 0},
        {"released version exists", {"-appid=oldgame", "-v=2.0", "--release", upload}, exitStatusOf(-100),
         "[ERROR] You cannot upload a new app data with an existing App ID.", true, 0},
        {"still in post-processing", {"-appid=busygame", "-v=2.0", "--release", upload}, exitStatusOf(-100),
         "[ERROR] The Upload is currently in post-processing; please check the console page for more details.", true,
         0},
        {"server refuses the upload", {"-appid=refusedgame", "-v=1.0", "--release", upload}, exitStatusOf(4001),
         "[ERROR] Bad version (4001)", true, 1},
        // 512 would read as success in the exit status's 8 bits.
        {"server code with low byte 0", {"-appid=wrapgame", "-v=1.0", "--release", upload}, 1,
         "[ERROR] Wrapped (512)", true, 1},
        {"answer is not JSON", {"-appid=htmlgame", "-v=1.0", "--release", upload}, exitStatusOf(-2),
         "[ERROR] Unknown Error during libcurl operation (-2)", true, 1},
        {"transfer times out", {"-appid=slowgame", "-v=1.0", "--release", "--timeout=1", upload}, exitStatusOf(-202),
         "[ERROR] HTTP POST Operation timed out. (-202)", true, 1},
    };
    size_t postsBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("-runbatch");
        const kova_test::ProgramResult result = run(args);
        EXPECT_EQ(result.exitCode, c.status) << result.out;
        const std::vector<std::string> lines = unstampedLines(result.out);
        ASSERT_GE(lines.size(), c.processDone ? 3u : 2u) << result.out;
        const std::string& error = lines[lines.size() - (c.processDone ? 2 : 1)];
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(lines.back() == "Process Done...", c.processDone);
        const size_t postsNow = posts().size();
        EXPECT_EQ(postsNow - postsBefore, c.posts);
        postsBefore = postsNow;
    }
}

TEST_F(UploaderFailure, TheArchiversErrorLineEndsTheRun)
{
    // An archive folder that is a file: the archiver cannot write there.
    writeFile(archiveFolder(), "not a folder");
    const kova_test::ProgramResult result =
        run({"-appid=newgame", "-v=1.0", "--release", "-runbatch", "--filepath=" + filledFolder("up")});
    EXPECT_EQ(result.exitCode, exitStatusOf(-100)) << result.out;
    const std::vector<std::string> lines = unstampedLines(result.out);
    const auto errorLine = std::find_if(lines.begin(), lines.end(),
                                        [](const std::string& line) { return line.rfind("ERROR: ", 0) == 0; });
    ASSERT_NE(errorLine, lines.end()) << result.out;
    // The archiver's line is passed on without its line end, as raw output,
    // so the next log line follows on the same line.
    EXPECT_TRUE(std::regex_match(*errorLine, std::regex(R"(ERROR: .*newgame_1\.0\.zip.*\d\d-\d\d-\d\dT\d\d:\d\d:\d\d Compress Failed\.)")))
        << *errorLine;
    EXPECT_TRUE(inOrder(lines, {*errorLine, "[ERROR] Error!", "Process Done..."})) << result.out;
    EXPECT_TRUE(posts().empty());
}

// Ctrl+C while the archiver runs: the program ends with 1 after "Stopping
// the process....", which is its last line, and no archiver of the run, no
// partial archive and no temporary file of the archiver is left.
TEST_F(UploaderFailure, CtrlCDuringTheArchiverEndsItAndLeavesNoArchive)
{
    // Sparse files: gigabytes to pack and none on the disk, so the signal
    // always lands long before the packing could end.
    for (int i = 0; i < 3; ++i) {
        writeFile(uploadFolder() / ("data" + std::to_string(i) + ".pak"), "");
        fs::resize_file(uploadFolder() / ("data" + std::to_string(i) + ".pak"), 2LL << 30);
    }
    struct Case {
        const char* name;
        const char* marker;  // the archiver's line after which SIGINT comes
    };
    const Case cases[] = {
        {"while it lists the folder", "Creating archive:"},
        {"while it packs", "Adding: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kova_test::ProgramResult result = interruptAt({"-appid=newgame", "-v=1.0", "--release", "-runbatch"},
                                                            c.marker);
        EXPECT_EQ(result.exitCode, 1) << result.out;
        const std::vector<std::string> lines = unstampedLines(result.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Stopping the process....") << result.out;
        EXPECT_FALSE(has(lines, "Compress Done."));
        const auto running = KOVA::Platform::findUserProcessesRunning((bin_ / "bz.exe").string());
        ASSERT_TRUE(running.has_value());
        EXPECT_TRUE(running->empty()) << "the archiver still runs";
        EXPECT_TRUE(kova_test::filesBelow(archiveFolder()).empty());
    }
    EXPECT_TRUE(posts().empty());
}

// A default work folder that cannot be made (a dangling link in its place)
// is reported after the version line, and the run ends with status 1.
TEST_F(UploaderFailure, AWorkFolderThatCannotBeMadeIsReported)
{
    fs::remove_all(archiveFolder());
    fs::create_symlink(dir_ / "nowhere" / "folder", archiveFolder());
    const kova_test::ProgramResult result = run({"-appid=newgame", "-v=1.0", "-runbatch"});
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    const std::vector<std::string> lines = unstampedLines(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_EQ(lines[1].rfind("[ERROR] The work folders could not be created: ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(archiveFolder().string()), std::string::npos) << lines[1];
    EXPECT_TRUE(records().empty());
}

TEST_F(UploaderFailure, CtrlCDuringTheTransferEndsTheProgramAtOnce)
{
    // A release archive prepared beforehand (--skipcompress), large enough
    // that the transfer is under way when the signal lands.
    writeFile(uploadFolder() / "game.exe", "small");
    writeFile(archiveFolder() / "newgame_1.0.zip", "");
    fs::resize_file(archiveFolder() / "newgame_1.0.zip", 1024LL * 1024 * 1024);

    const kova_test::ProgramResult result =
        interruptAt({"-appid=newgame", "-v=1.0", "--release", "--skipcompress", "-runbatch"}, "Uploading: ");
    EXPECT_EQ(result.exitCode, 1) << result.out;
    const std::vector<std::string> lines = unstampedLines(result.out);
    ASSERT_FALSE(lines.empty());
    // No progress line follows it, though the transfer's worker goes on.
    EXPECT_EQ(lines.back(), "Stopping the process....") << result.out;
    EXPECT_FALSE(has(lines, "Upload complete. Waiting for server response..."));
    EXPECT_FALSE(has(lines, "Process Done..."));
    for (const auto& post : posts())
        EXPECT_NE(post.at("status"), 200);
}
