// sbflPtc against the stand-in service: validation failures, bad switches
// and interrupts, each with its exit status and text.
#include <csignal>

#include "patchmaker_support.h"

namespace {

using namespace patchmaker_test;

// Every list refusal prints this line first. The cases then expect the specific reason after it.
const std::string kListFailed =
    "[ERROR] Failed to get game file information according to appid and game version.";
const std::string kCheckFolder = "Please check appid, version or files in previous version folder.";

// Builds one file-list row with the four fields the program reads. The size is taken as JSON so
// cases can pass a number too large, a negative number or a string in its place.
nlohmann::json entry(const std::string& path, const std::string& hash, const nlohmann::json& size)
{
    return {{"path", path}, {"fileHash", hash}, {"fileSize", size}, {"downloadUrl", "https://cdn/x"}};
}

// Each build version below feeds the program a file list that fails validation in one way. The
// loop runs them all against the same folders, and the unparsable body is checked on its own
// afterwards.
TEST_F(PatchMakerTest, ValidationFailuresEndWithTheirCodeAndText)
{
    // The service lists `listed_`; the previous folder differs from it as
    // each row needs.
    writeFile(listed_ / "a.bin", "first");
    // The listed folder holds a, b and c. The previous folder lacks b.bin, which the "missing"
    // case needs, and holds an extra d.bin.
    writeFile(listed_ / "b.bin", "second");
    writeFile(listed_ / "c.bin", "third");
    writeFile(prev_ / "a.bin", "first");
    writeFile(prev_ / "c.bin", "third");
    writeFile(prev_ / "d.bin", "fourth");
    // "second" and "SECOND" have the same six bytes of length, so e.bin passes any size check, and
    // only the digest comparison can refuse it.
    writeFile(dir_ / "listed-e" / "e.bin", "second");
    writeFile(prev_ / "e.bin", "SECOND");  // the listed size, other bytes
    // The current folder is never reached by these cases; the loop asserts that "Validate current
    // files" never prints.
    writeFile(cur_ / "a.bin", "first, changed");
    // Target of the "escape" and "absolute" rows. It is refused by path alone, so its bytes are
    // never compared.
    writeFile(dir_ / "outside.txt", "must not be read");

    // Lists refused before any file is checked need no real digest.
    const std::string anyHash = "x";
    // A build given as a folder is listed from that folder's files; one given as "files" uses the
    // rows directly. 4294967296 is 2^32, one more than the largest 32-bit unsigned value.
    const nlohmann::json builds = {
        {"missing", {{"folder", listed_.string()}}},
        {"mismatch", {{"files", {entry("a.bin", "0000000000000000000000000000000000000000", 5)}}}},
        {"listed-e", {{"folder", (dir_ / "listed-e").string()}}},
        {"no-hash", {{"files", {{{"path", "a.bin"}, {"fileSize", 5}, {"downloadUrl", "u"}}}}}},
        {"oversized", {{"files", {entry("a.bin", anyHash, 4294967296LL)}}}},
        {"negative", {{"files", {entry("a.bin", anyHash, -5)}}}},
        {"size-text", {{"files", {entry("a.bin", anyHash, "5")}}}},
        {"escape", {{"files", {entry("../outside.txt", "x", 16)}}}},
        {"absolute", {{"files", {entry((dir_ / "outside.txt").string(), "x", 16)}}}},
        {"control", {{"files", {entry("a\x1b[2Jb", "x", 1)}}}},
        {"server-error", {{"folder", listed_.string()}}},
        {"not-json", {{"folder", listed_.string()}}},
    };
    // The overrides act on every path under the two versions: server-error answers with status
    // 500, and not-json answers with an HTML body.
    startService({{"applications", {{"mygame", {{"builds", builds}}}}},
                  {"overrides",
                   {{{"path", "/apps/mygame/versions/server-error/*"}, {"status", 500}},
                    {{"path", "/apps/mygame/versions/not-json/*"}, {"body", "<html>busy</html>"}}}}});

    // Each case holds the expected exit status and lines that must appear in this order, though
    // other lines may fall between them.
    struct Case {
        std::string version;
        int exitCode;
        std::vector<std::string> lines;  // in this order
    };
    const std::string pre = prev_.string();
    // For "missing", a.bin checks out at 1/3, the run stops at 2/3 on b.bin, and c.bin is never
    // reached. Exit statuses 147, 151 and 152 group the failures: a missing file, a digest
    // mismatch and a refused list.
    const Case cases[] = {
        {"missing", 147,
         {"[1/3] Checking file validity : a.bin", "[2/3] Checking file validity : b.bin",
          "[ERROR] Failed to find file: " + pre + "/b.bin", kCheckFolder, "Process Done..."}},
        {"mismatch", 151,
         {"[1/1] Checking file validity : a.bin",
          "[ERROR] Failed to hash check previous file: " + pre + "/a.bin", kCheckFolder}},
        {"listed-e", 151, {"[ERROR] Failed to hash check previous file: " + pre + "/e.bin"}},
        {"unknown", 152, {kListFailed, " Please check appid or game version."}},
        {"server-error", 152, {kListFailed, " Please check appid or game version."}},
        {"no-hash", 152, {kListFailed, " Please check appid or game version."}},
        {"oversized", 152, {kListFailed, "the value is over unsigned int max", "Process Done..."}},
        {"negative", 152, {kListFailed, "the value is over unsigned int max", "Process Done..."}},
        // A size of another kind is no reason to refuse the list: the run
        // goes on to the digest, which "x" fails.
        {"size-text", 151,
         {"[1/1] Checking file validity : a.bin",
          "[ERROR] Failed to hash check previous file: " + pre + "/a.bin"}},
        {"escape", 152,
         {kListFailed, "The file list names the path \"../outside.txt\", which leads out of its "
                       "folder through \"..\"."}},
        {"absolute", 152,
         {kListFailed, "The file list names the path \"" + (dir_ / "outside.txt").string() +
                           "\", which is absolute."}},
        {"control", 152,
         {kListFailed, "The file list names the path \"a\\x1B[2Jb\", which holds a control character."}},
    };
    // Each case must end with "Process Done..." and must not reach the current-folder check. No
    // raw escape byte may reach the console, and nothing may be written to the patch folder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        const kova_test::ProgramResult result = run({"-runbatch", "-appid=mygame", "-v=" + c.version});
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out;
        const std::vector<std::string> lines = unstampedLines(result.out);
        EXPECT_TRUE(inOrder(lines, c.lines)) << result.out;
        // Asserted before back(), which would be undefined on an empty vector; stderr is shown as
        // it likely explains an empty stdout.
        ASSERT_FALSE(lines.empty()) << result.err;
        EXPECT_EQ(lines.back(), "Process Done...");
        EXPECT_FALSE(contains(result.out, "Validate current files")) << result.out;
        // The "control" path must be printed escaped as \x1B, never as the raw byte that a
        // terminal would act on.
        EXPECT_FALSE(contains(result.out, "\x1b")) << "a control character reached the console";
        EXPECT_TRUE(filesBelow(out_).empty());
    }

    // A body that is not JSON: the parser's message follows the first line.
    const kova_test::ProgramResult result = run({"-runbatch", "-appid=mygame", "-v=not-json"});
    EXPECT_EQ(result.exitCode, 152);
    // "[json.exception.parse_error" is how nlohmann::json exception messages begin, so the
    // parser's own text directly follows kListFailed on the next line.
    EXPECT_TRUE(contains(result.out, kListFailed + "\n[json.exception.parse_error")) << result.out;
}

TEST_F(PatchMakerTest, MissingFolderEndsBeforeAnyQuestion)
{
    // Only the next-version folder is missing; the previous one exists, so the refusal can only
    // come from the former.
    kova_test::ProgramSpec bad = programFor({"-prePath=" + prev_.string(),
                                       "-nextPath=" + (dir_ / "missing").string()});
    // Two "y" answers are supplied so that any question would be answered; the run must still stop
    // without asking.
    const kova_test::ProgramResult result = kova_test::runProgram(bad, "y\ny\n");
    // 154 is -102 taken as an 8-bit status: 256 - 102.
    EXPECT_EQ(result.exitCode, 154);  // -102
    const std::vector<std::string> lines = unstampedLines(result.out);
    // The first line is not checked; elsewhere it is the version banner.
    ASSERT_EQ(lines.size(), 3u) << result.out;
    EXPECT_EQ(lines[1], (dir_ / "missing").string() + " directory does not exist!");
    EXPECT_EQ(lines[2], "Process Done...");
}

TEST_F(PatchMakerTest, InterruptStopsWithStatusOne)
{
    writeFile(prev_ / "a.bin", "a");
    writeFile(cur_ / "a.bin", "a");
    nlohmann::json scenario = gameScenario(prev_);
    // The file list takes long enough to be interrupted while the job waits.
    scenario["overrides"] = {{{"path", "/apps/mygame/*"}, {"delayMs", 30000}}};
    startService(scenario);

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string waitFor;  // the line after which SIGINT comes
    };
    // The batch run is interrupted while it waits for the list. Without -runbatch, the program is
    // interrupted at its first question instead.
    const Case cases[] = {
        {"during the run", {"-runbatch", "-appid=mygame", "-v=1.0"}, "Validate source files....."},
        {"at a question", {"-appid=mygame", "-v=1.0"}, "Continue?(y/n)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder arguments come first, with each case's switches appended after them.
        std::vector<std::string> args = folderArgs();
        args.insert(args.end(), c.args.begin(), c.args.end());
        kova_test::RunningProgram program(programFor(args));
        // Asserted because sending the signal before the line appears would test a different
        // moment.
        ASSERT_TRUE(program.waitForOutput(c.waitFor, std::chrono::seconds(30))) << program.outputSoFar();
        program.sendSignal(SIGINT);
        // Standard input stays open until the interrupt has been handled, as
        // at a console; closing it first would answer the question.
        EXPECT_TRUE(program.waitForOutput("Stopping the process....", std::chrono::seconds(30)));
        const kova_test::ProgramResult result = program.finish();
        // A signal of 0 means the program exited by itself rather than being killed by SIGINT. It
        // handled the interrupt and chose status 1.
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, 1) << result.out;
        const std::vector<std::string> lines = unstampedLines(result.out);
        EXPECT_TRUE(inOrder(lines, {c.waitFor, "Stopping the process...."})) << result.out;
        // Unlike a failure, an interrupt skips the closing "Process Done..." line.
        EXPECT_FALSE(contains(result.out, "Process Done...")) << result.out;
    }
}

}  // namespace

// A patch folder the walk would read back is refused before any question,
// request or file.
TEST_F(PatchMakerTest, APatchFolderInsideAVersionFolderEndsBeforeAnyQuestion)
{
    // Each version folder holds only a.bin; the final checks prove nothing was added to either.
    writeFile(prev_ / "a.bin", "a");
    writeFile(cur_ / "a.bin", "changed");
    startService(gameScenario(prev_));
    const std::string outside = "; the patch folder must lie outside both version folders!";
    struct Case {
        std::string name;
        fs::path patch;
        std::string errorText;
    };
    // Two cases: the patch folder is the current folder itself, or a subfolder of the previous
    // folder. Each has its own wording before the shared ending.
    const Case cases[] = {
        {"the current folder", cur_, cur_.string() + " is the current version folder " + cur_.string() + outside},
        {"inside the previous folder", prev_ / "out",
         (prev_ / "out").string() + " lies inside the previous version folder " + prev_.string() + outside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The patch folder exists, so only its placement can cause the refusal.
        fs::create_directories(c.patch);
        const kova_test::ProgramResult result = kova_test::runProgram(
            programFor({"-prePath=" + prev_.string(), "-nextPath=" + cur_.string(), "-patchPath=" + c.patch.string(),
                        "-appid=mygame", "-v=1.0"}),
            "y\ny\n");
        // The expected status is the one the helper derives from the code -103.
        EXPECT_EQ(result.exitCode, kova_test::exitStatusOf(-103)) << result.out;
        const std::vector<std::string> lines = unstampedLines(result.out);
        ASSERT_EQ(lines.size(), 3u) << result.out;
        EXPECT_EQ(lines[1], c.errorText);
        EXPECT_EQ(lines[2], "Process Done...");
    }
    // No request reached the service, and neither version folder gained a file, not even the "out"
    // folder's contents.
    EXPECT_TRUE(service_->records().empty());
    EXPECT_EQ(filesBelow(cur_), std::set<std::string>{"a.bin"});
    EXPECT_EQ(filesBelow(prev_), std::set<std::string>{"a.bin"});
}

// A default work folder that cannot be made (a dangling link in its place)
// is reported after the version line, and the run ends with status 1.
TEST_F(PatchMakerTest, AWorkFolderThatCannotBeMadeIsReported)
{
    // A dangling link sits where the default work folder would be created, so creating it fails.
    const fs::path blocked = dir_ / "bin" / "Cur_Version_Folder";
    // The link target's parent "nowhere" does not exist either.
    fs::create_symlink(dir_ / "nowhere" / "folder", blocked);
    const kova_test::ProgramResult result = kova_test::runProgram(programFor({"-runbatch"}));
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    const std::vector<std::string> lines = unstampedLines(result.out);
    ASSERT_EQ(lines.size(), 3u) << result.out;
    // rfind(prefix, 0) == 0 tests that the line starts with the prefix; the rest of the banner is
    // not fixed.
    EXPECT_EQ(lines[0].rfind("Patch File Maker App 1.0.8.0 Compiled on ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("[ERROR] The work folders could not be created: ", 0), 0u) << lines[1];
    EXPECT_TRUE(contains(lines[1], blocked.string())) << lines[1];
    EXPECT_EQ(lines[2], "Process Done...");
}
