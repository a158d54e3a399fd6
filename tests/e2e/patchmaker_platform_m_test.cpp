// sbflPtc acting as the macOS build (LAUNCHER_PLATFORM=M) against the
// stand-in service: the walk's checks, ignored scripts, links copied as
// links, and a platform setting of neither build refused before any request.
#include <algorithm>
#include <map>
#include <regex>

#include "patchmaker_support.h"
#include "platform/bsdiff.h"

namespace {

using namespace patchmaker_test;
using kova_test::noise;

// Runs the program with the usual folder arguments and LAUNCHER_PLATFORM set to the given value,
// so the same folders can be tried as either build.
class PatchMakerMacBuild : public PatchMakerTest {
protected:
    kova_test::ProgramResult runAs(const std::string& platform, std::vector<std::string> args)
    {
        std::vector<std::string> all = folderArgs();
        all.insert(all.end(), args.begin(), args.end());
        kova_test::ProgramSpec program = programFor(all);
        program.env["LAUNCHER_PLATFORM"] = platform;
        return kova_test::runProgram(program);
    }
};

// The walk's lines cut into one group per entry: its " checking.." line and
// the lines that follow it up to the next entry's. Running numbers become
// "#", as they follow the file system's order; they are returned apart.
std::multiset<std::vector<std::string>> walkGroups(const std::vector<std::string>& lines,
                                                    std::vector<int>& numbers)
{
    // Captures the running number in "n/10". The total of 10 matches the main test's count.
    static const std::regex number(R"((\d+)/10\b)");
    std::multiset<std::vector<std::string>> groups;
    std::vector<std::string> group;
    for (const std::string& line : lines) {
        if (line == "Process Done...")
            break;
        // " checking.." is 11 characters, so a checking line must also carry a name.
        const bool checking = line.size() > 11 && line.ends_with(" checking..");
        if (checking) {
            // A new checking line closes the group before it; an empty group, as at the start, is
            // not stored.
            if (!group.empty())
                groups.insert(group);
            group.clear();
        }
        // Lines before the first checking line, such as the headers, belong to no group and are
        // skipped.
        if (group.empty() && !checking)
            continue;
        std::smatch match;
        // Lines of the form "(added) /full/path n/10" are left out of the numbers. Each collected
        // number therefore comes from an "n/10 (state) name" line, and the link to a folder, which
        // has only the former kind, adds none.
        if (!checking && std::regex_search(line, match, number) && line.find("(added) /") == std::string::npos)
            numbers.push_back(std::stoi(match[1].str()));
        // Numbers become "#" in the stored line, and groups go in a multiset, so the comparison
        // ignores the file system's order.
        group.push_back(std::regex_replace(line, number, "#/10"));
    }
    if (!group.empty())
        groups.insert(group);
    return groups;
}

}  // namespace

TEST_F(PatchMakerMacBuild, WalkChecksEveryEntryIgnoresScriptsAndCopiesLinksAsLinks)
{
    // The old file is just over 2 MiB. The new one changes 32 bytes at offset 100000 and gains
    // 30000 bytes at the end, so it must be rebuilt by bspatch, not copied.
    const std::string bigOld = noise(2 * 1024 * 1024 + 77, 5);
    std::string bigNew = bigOld;
    bigNew.replace(100000, 32, noise(32, 6));
    bigNew += noise(30000, 7);

    writeFile(prev_ / "run.sh", "echo previous\n");
    writeFile(prev_ / "x.shader", "previous shader");
    writeFile(prev_ / ".DS_Store", "previous finder state");
    writeFile(prev_ / "same.txt", "unchanged");
    writeFile(prev_ / "Data/big.pak", bigOld);
    writeFile(prev_ / "lib.1.dylib", "library");
    // only_before.txt is absent from the current folder and appears in no expected group.
    writeFile(prev_ / "only_before.txt", "gone");

    writeFile(cur_ / "run.sh", "echo current\n");
    writeFile(cur_ / "x.shader", "current shader");
    writeFile(cur_ / ".DS_Store", "current finder state, longer");
    writeFile(cur_ / "same.txt", "unchanged");
    writeFile(cur_ / "Data/big.pak", bigNew);
    writeFile(cur_ / "Tools/run.sh", "echo new\n");
    writeFile(cur_ / "lib.1.dylib", "library");
    // Relative link targets, so the copies in the patch folder must read "lib.dylib ->
    // lib.1.dylib" and "Current -> A".
    fs::create_symlink("lib.1.dylib", cur_ / "lib.dylib");
    writeFile(cur_ / "Frameworks/A/x.bin", "framework");
    fs::create_directory_symlink("A", cur_ / "Frameworks/Current");
    startService(gameScenario(prev_));

    const kova_test::ProgramResult result = runAs("M", {"-runbatch", "-appid=mygame", "-v=1.0"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const std::vector<std::string> lines = unstampedLines(result.out);

    // A link to a folder counts as a file: nine files and one such link.
    EXPECT_TRUE(inOrder(lines, {"** Start creating patch files **", "Validate source files.....",
                                "Validate current files....",
                                "Get the total number of files in the path to be compared....",
                                "The number of files need to compare: 10", "Process Done..."}))
        << result.out;

    // Link lines print the full path under the current folder.
    const std::string links = cur_.string();
    std::vector<int> numbers;
    const std::multiset<std::vector<std::string>> expected = {
        {" run.sh checking..", "#/10 (ignored) run.sh"},
        {" x.shader checking..", "#/10 (ignored) x.shader"},
        {" .DS_Store checking..", "#/10 (modified) .DS_Store"},
        {" same.txt checking..", "#/10 (same) same.txt"},
        {" Data checking.."},
        {" big.pak checking..", "#/10 (modified) big.pak"},
        {" Tools checking.."},
        {" run.sh checking..", "#/10 (added) run.sh"},
        {" lib.1.dylib checking..", "#/10 (same) lib.1.dylib"},
        {" lib.dylib checking..", "(added) " + links + "/lib.dylib #/10", "#/10 (added) lib.dylib"},
        {" Frameworks checking.."},
        {" A checking.."},
        {" x.bin checking..", "#/10 (added) x.bin"},
        {" Current checking..", "(added) " + links + "/Frameworks/Current #/10"},
    };
    EXPECT_EQ(walkGroups(lines, numbers), expected) << result.out;
    // The files are numbered 1 to 9; the link to a folder gets no number.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // Only modified files get a "_patch" file. Added files and links are copied, while ignored and
    // unchanged entries leave nothing.
    EXPECT_EQ(kova_test::entriesBelow(out_),
              (std::set<std::string>{".DS_Store_patch", "Data/big.pak_patch", "Tools/run.sh",
                                     "lib.dylib -> lib.1.dylib", "Frameworks/A/x.bin",
                                     "Frameworks/Current -> A"}));
    // Each patch is applied to the previous file, and the result must equal the current file byte
    // for byte. The stop flag stays false.
    for (const char* name : {".DS_Store", "Data/big.pak"}) {
        SCOPED_TRACE(name);
        bool stop = false;
        const fs::path rebuilt = dir_ / "rebuilt";
        ASSERT_EQ(KOVA::Platform::Misc::bspatch((prev_ / name).string(), rebuilt.string(),
                                                (out_ / (std::string(name) + "_patch")).string(), stop),
                  0);
        EXPECT_TRUE(readAll(rebuilt) == readAll(cur_ / name));
    }
    EXPECT_EQ(readAll(out_ / "Tools/run.sh"), "echo new\n");
    EXPECT_EQ(readAll(out_ / "Frameworks/A/x.bin"), "framework");

    // A single request for the file list, on the M platform path. The trailing number is not
    // fixed.
    const std::vector<std::string> paths = requestedPaths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_TRUE(std::regex_match(paths[0], std::regex(R"(^/apps/mygame/versions/1\.0/platform/M/ip/\d+$)")))
        << paths[0];
}

// The same folders as the Windows build: no checks, nothing ignored.
TEST_F(PatchMakerMacBuild, TheWindowsBuildPatchesScriptsAndChecksNothing)
{
    writeFile(prev_ / "run.sh", "echo previous\n");
    writeFile(cur_ / "run.sh", "echo current\n");
    startService(gameScenario(prev_));

    // Under W, run.sh is patched like any file, and no entry gets a checking line.
    const kova_test::ProgramResult result = runAs("W", {"-runbatch", "-appid=mygame", "-v=1.0"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const std::vector<std::string> lines = unstampedLines(result.out);
    EXPECT_TRUE(inOrder(lines, {"The number of files need to compare: 1", "1/1 (modified) run.sh"}));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.ends_with(" checking.."); }),
              0);
    EXPECT_TRUE(fs::exists(out_ / "run.sh_patch"));
    EXPECT_TRUE(std::regex_match(requestedPaths().at(0), std::regex(R"(^/apps/mygame/versions/1\.0/platform/W/ip/\d+$)")));
}

TEST_F(PatchMakerMacBuild, ASettingOfNeitherBuildEndsTheRunBeforeAnyRequest)
{
    writeFile(prev_ / "a.bin", "a");
    writeFile(cur_ / "a.bin", "b");
    startService(gameScenario(prev_));

    // A lower-case letter, a long name and an unknown letter are all refused; only the exact "W"
    // or "M" is accepted.
    for (const char* value : {"m", "Mac", "X"}) {
        SCOPED_TRACE(value);
        const kova_test::ProgramResult result = runAs(value, {"-appid=mygame", "-v=1.0"});
        // The configuration refuses the setting with the code -1, and the
        // program ends with it: its low 8 bits.
        EXPECT_EQ(result.exitCode, 255) << result.out << result.err;
        const std::vector<std::string> lines = unstampedLines(result.out);
        EXPECT_TRUE(inOrder(lines, {std::string("[ERROR] LAUNCHER_PLATFORM must be \"W\" (the Windows build) or \"M\" "
                                                "(the macOS build), not \"") +
                                        value + "\".",
                                    "Process Done..."}))
            << result.out;
        // Refused before the first question.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Continue?(y/n)"), 0);
    }
    // No request was sent and nothing was written to the patch folder for any of the three values.
    EXPECT_TRUE(requestedPaths().empty());
    EXPECT_TRUE(fs::is_empty(out_));
}
