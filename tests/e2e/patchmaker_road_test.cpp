// sbflPtc against the stand-in service: the main road, its prompts and the
// answers read from standard input.
#include <algorithm>
#include <regex>
#include <set>

#include "patchmaker_support.h"
#include "platform/bsdiff.h"

namespace {

using namespace patchmaker_test;
using kova_test::noise;

// Fixture for the main road: builds a release pair the service lists as the previous version, and
// splits the walk's output lines into their totals, running numbers and text.
class PatchMakerRoad : public PatchMakerTest {
protected:
    // A release pair: unchanged, changed, added and previous-only files,
    // nested folders, empty files and one file of several MiB. The service
    // lists the previous folder itself.
    void makeReleasePair()
    {
        // The big file is 3 MiB + 123 bytes. The new one gets a 64-byte overwrite at offset 4096,
        // an insertion at 2 MiB and 50000 bytes more at the end. One patch must therefore cover
        // replacement, a shift and growth.
        const std::string bigOld = noise(3 * 1024 * 1024 + 123, 1);
        std::string bigNew = bigOld;
        bigNew.replace(4096, 64, noise(64, 2));
        bigNew.insert(2 * 1024 * 1024, "inserted in the middle");
        bigNew += noise(50000, 3);

        // The previous side has five files, which gives the "[n/5]" validity lines.
        // only_before.txt exists only here, so it counts in that check but never appears in the
        // walk or the output.
        writeFile(prev_ / "same.txt", "unchanged text");
        writeFile(prev_ / "Data/big.pak", bigOld);
        writeFile(prev_ / "Data/deep/er/level.dat", "level one");
        writeFile(prev_ / "empty_same.dat", "");
        writeFile(prev_ / "only_before.txt", "removed in the new version");

        // The current side has six files, which gives the walk total "6" and "The number of files
        // need to compare: 6".
        writeFile(cur_ / "same.txt", "unchanged text");
        writeFile(cur_ / "Data/big.pak", bigNew);
        writeFile(cur_ / "Data/deep/er/level.dat", "level one, changed");
        writeFile(cur_ / "empty_same.dat", "");
        writeFile(cur_ / "Data/new/added.bin", noise(10000, 4));
        writeFile(cur_ / "empty_added.dat", "");

        // gameScenario makes the service answer mygame 1.0 with a listing of prev_.
        startService(gameScenario(prev_));
    }

    // The walk's lines without their running numbers, which follow the
    // file system's order.
    std::set<std::string> walkLines(const std::vector<std::string>& lines, const std::string& total)
    {
        std::set<std::string> words;
        std::set<std::string> numbers;
        // Group 1 is the running number, group 2 the total and group 3 the "(kind) name" text. The
        // "[1/5] Checking..." lines start with '[', so they fail the leading \d and are skipped.
        const std::regex walkLine(R"(^(\d+)/(\d+) (\(\w+\) .*)$)");
        for (const std::string& line : lines) {
            std::smatch match;
            if (!std::regex_match(line, match, walkLine))
                continue;
            // Every walk line must carry the same total, e.g. "3/6 (added) added.bin" against
            // total "6".
            EXPECT_EQ(match[2].str(), total) << line;
            numbers.insert(match[1].str());
            words.insert(match[3].str());
        }
        // The running numbers must be exactly 1..words.size(). Because words is a set, two walk
        // lines with the same text shrink it. For example, six lines with one duplicate give five
        // words, so the expected numbers 1..5 miss the "6" that was seen.
        std::set<std::string> expectedNumbers;
        for (std::size_t i = 1; i <= words.size(); ++i)
            expectedNumbers.insert(std::to_string(i));
        EXPECT_EQ(numbers, expectedNumbers);
        return words;
    }
};

TEST_F(PatchMakerRoad, ReleasePairBecomesAPatchFolderThatRebuildsTheCurrentFiles)
{
    makeReleasePair();
    const kova_test::ProgramResult result = run({"-runbatch", "-appid=mygame", "-v=1.0"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const std::vector<std::string> lines = unstampedLines(result.out);
    ASSERT_FALSE(lines.empty()) << result.err;

    // The service lists its files sorted by path, so the checks come in order.
    EXPECT_TRUE(inOrder(lines, {
        lines.front(),
        "** Ready creating patch files **",
        "Already put previous version files to " + prev_.string(),
        "and next version files to " + cur_.string(),
        "App ID: mygame",
        "Previous App Version: 1.0",
        "** Patch File Maker App will access LIVE(Real) server **",
        "** Start creating patch files **",
        "Validate source files.....",
        "[1/5] Checking file validity : Data/big.pak",
        "[2/5] Checking file validity : Data/deep/er/level.dat",
        "[3/5] Checking file validity : empty_same.dat",
        "[4/5] Checking file validity : only_before.txt",
        "[5/5] Checking file validity : same.txt",
        "Validate current files....",
        "Get the total number of files in the path to be compared....",
        "The number of files need to compare: 6",
        "Process Done...",
    }));
    // rfind(text, 0) == 0 is a prefix test: the banner starts with the version text and is
    // followed by a build stamp.
    EXPECT_EQ(lines.front().rfind("Patch File Maker App 1.0.8.0 Compiled on ", 0), 0u);
    EXPECT_EQ(lines.back(), "Process Done...");
    for (const char* question : {"Continue?(y/n)", "Please input app Id:", "Start to Process? (y/n)"})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), question), 0) << question;

    // The walk names files by their base name only, so "Data/deep/er/level.dat" shows as
    // "level.dat".
    EXPECT_EQ(walkLines(lines, "6"),
              (std::set<std::string>{"(same) same.txt", "(modified) big.pak", "(modified) level.dat",
                                     "(same) empty_same.dat", "(added) added.bin",
                                     "(added) empty_added.dat"}));

    // Modified files yield "<path>_patch" and added files are copied under their own path.
    // Unchanged files, including the empty empty_same.dat, and previous-only files leave nothing
    // in out_.
    EXPECT_EQ(filesBelow(out_),
              (std::set<std::string>{"Data/big.pak_patch", "Data/deep/er/level.dat_patch",
                                     "Data/new/added.bin", "empty_added.dat"}));
    // Each patch, applied with bspatch to the previous file, must rebuild the current file byte
    // for byte. The stop flag stays false throughout.
    for (const char* name : {"Data/big.pak", "Data/deep/er/level.dat"}) {
        SCOPED_TRACE(name);
        bool stop = false;
        const fs::path rebuilt = dir_ / "rebuilt";
        ASSERT_EQ(KOVA::Platform::Misc::bspatch((prev_ / name).string(), rebuilt.string(),
                                                (out_ / (std::string(name) + "_patch")).string(),
                                                stop),
                  0);
        EXPECT_TRUE(readAll(rebuilt) == readAll(cur_ / name));
    }
    // Added files, the empty one included, must be copied unchanged.
    for (const char* name : {"Data/new/added.bin", "empty_added.dat"})
        EXPECT_TRUE(readAll(out_ / name) == readAll(cur_ / name)) << name;

    // One run makes exactly one request: the file list for app mygame, version 1.0, platform W,
    // ending in a number.
    const std::vector<std::string> paths = requestedPaths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_TRUE(std::regex_match(paths[0], std::regex(R"(^/apps/mygame/versions/1\.0/platform/W/ip/\d+$)")))
        << paths[0];
}

// Only the id "KGP", in capitals, asks for the version's list without
// naming an application.
TEST_F(PatchMakerRoad, VersionOnlyAppIdAsksForTheVersionListWithoutApplication)
{
    writeFile(prev_ / "a.bin", "previous");
    writeFile(cur_ / "a.bin", "current");
    const nlohmann::json build = {{"2.5", {{"folder", prev_.string()}}}};
    // Build 2.5 is listed both at the top level and under application "kgp", so either request
    // path finds prev_.
    startService({{"builds", build}, {"applications", {{"kgp", {{"builds", build}}}}}});

    struct Case {
        std::string appId;
        std::string path;  // the start of the path asked for
    };
    // The upper-case "KGP" asks for "/versions/..." with no "/apps/<id>" part. The lower-case
    // "kgp" is treated like any other id.
    const Case cases[] = {
        {"KGP", "/versions/2.5/platform/W/ip/"},
        {"kgp", "/apps/kgp/versions/2.5/platform/W/ip/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.appId);
        // Service records pile up across the runs of one test, so each case counts only the
        // requests added by its own run.
        const std::size_t before = requestedPaths().size();
        const kova_test::ProgramResult result = run({"-runbatch", "-appid=" + c.appId, "-v=2.5"});
        ASSERT_EQ(result.exitCode, 0) << result.out;
        EXPECT_TRUE(inOrder(unstampedLines(result.out),
                            {"[1/1] Checking file validity : a.bin", "1/1 (modified) a.bin"}));
        const std::vector<std::string> paths = requestedPaths();
        ASSERT_EQ(paths.size(), before + 1);
        // Only the start of the path is checked, since it ends in a number.
        EXPECT_EQ(paths.back().rfind(c.path, 0), 0u) << paths.back();
    }
}

// Answers typed at the prompts, one table row per conversation.
TEST_F(PatchMakerRoad, PromptsTakeTheirAnswersFromStandardInput)
{
    // The same content on both sides makes the walk report "(same) a.bin".
    writeFile(prev_ / "a.bin", "same");
    writeFile(cur_ / "a.bin", "same");
    startService(gameScenario(prev_));

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        std::vector<std::string> lines;  // in this order
        bool requested;                  // the file list was asked for
    };
    // "n" or an empty input at "Continue?" ends with 147 before any request; "N" at the second
    // question ends with 146. "YES" and "y and more words" are both accepted, while "yes!" is
    // refused. Without switches the id's leading spaces are dropped, and a blank line before "1.0"
    // still ends with version 1.0. Batch mode still asks for a missing id, and an empty one is
    // sent and fails with 152.
    const Case cases[] = {
        {"no at the first question", {"-appid=mygame", "-v=1.0"}, "n\n", 147,
         {"Continue?(y/n)", "Abort to the process....", "Process Done..."}, false},
        {"end of input refuses", {"-appid=mygame", "-v=1.0"}, "", 147,
         {"Continue?(y/n)", "Abort to the process....", "Process Done..."}, false},
        {"no at the second question", {"-appid=mygame", "-v=1.0"}, "Y\nN\n", 146,
         {"Continue?(y/n)", "App ID: mygame", "** Patch File Maker App will access LIVE(Real) server **",
          "Start to Process? (y/n)", "Abort to the process....", "Process Done..."},
         false},
        {"yes of any case, one word a question", {"-appid=mygame", "-v=1.0"}, "YES\ny and more words\n", 0,
         {"Continue?(y/n)", "Start to Process? (y/n)", "** Start creating patch files **",
          "1/1 (same) a.bin", "Process Done..."},
         true},
        {"answer that only starts right", {"-appid=mygame", "-v=1.0"}, "yes!\n", 147,
         {"Continue?(y/n)", "Abort to the process...."}, false},
        {"asked for id and version", {}, "y\n  mygame\n\n1.0\ny\n", 0,
         {"Please input app Id:", "App ID: mygame", "Please input previous App version:",
          "Previous App Version: 1.0", "1/1 (same) a.bin", "Process Done..."},
         true},
        {"run batch still asks for the id", {"-runbatch", "-v=1.0"}, "mygame\n", 0,
         {"Please input app Id:", "App ID: mygame", "Previous App Version: 1.0",
          "** Start creating patch files **", "Process Done..."},
         true},
        {"run batch, id left empty at end of input", {"-runbatch", "-v=1.0"}, "", 152,
         {"Please input app Id:", "App ID: ",
          "[ERROR] Failed to get game file information according to appid and game version.",
          " Please check appid or game version.", "Process Done..."},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = requestedPaths().size();
        const kova_test::ProgramResult result = run(c.args, c.input);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out;
        EXPECT_TRUE(inOrder(unstampedLines(result.out), c.lines)) << result.out;
        // Whether the record count grew tells if the file list was requested.
        EXPECT_EQ(requestedPaths().size() > before, c.requested);
    }
}

}  // namespace
