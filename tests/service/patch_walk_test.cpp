#include "service/patch_walk.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/bsdiff.h"
#include "service/patch_config.h"
#include "service/patch_tool.h"
#include "support/standin_process.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using KOVA::Service::LauncherPatchMakerTool;
using KOVA::Service::LauncherPatchToolConfig;
using kova_test::readAll;
using kova_test::writeFile;

namespace {

// The tool with the count that process would make, without the server.
class WalkingTool : public LauncherPatchMakerTool {
public:
    void countLikeProcess(const fs::path& folder) { fileTotal_ = countFiles(folder); }
};

// A tool over three private folders, run step by step on the test thread.
class PatchWalkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kova_test::makeTempDir("patchwalk");
        prev_ = fs::path(dir_) / "prev";
        cur_ = fs::path(dir_) / "cur";
        out_ = fs::path(dir_) / "out";
        for (const fs::path& p : {prev_, cur_, out_})
            fs::create_directories(p);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs countFiles and the walk; returns the walk's result.
    int walk(int platform = 0, const std::string& suffix = "")
    {
        config_.prePath = prev_.string() + suffix;
        config_.nextPath = cur_.string() + suffix;
        config_.patchPath = out_.string() + suffix;
        config_.platform = platform;
        lines_.clear();
        tool_.setLogCallback([this](std::string& line) { lines_.insert(line); });
        tool_.init(&config_);
        tool_.countLikeProcess(config_.nextPath);
        return tool_.postProcess();
    }

    std::set<std::string> patchFolderFiles() const { return kova_test::filesBelow(out_); }

    std::string dir_;
    fs::path prev_, cur_, out_;
    LauncherPatchToolConfig config_;
    WalkingTool tool_;
    std::set<std::string> lines_;
};

}  // namespace

TEST_F(PatchWalkTest, AddedChangedAndSameFilesMakeThePatchFolder)
{
    std::string oldBig(300000, '\0'), newBig;
    for (std::size_t i = 0; i < oldBig.size(); ++i)
        oldBig[i] = static_cast<char>((i * 7) % 251);
    newBig = oldBig;
    newBig.replace(1000, 5, "patch");
    writeFile(prev_ / "same.txt", "unchanged");
    writeFile(cur_ / "same.txt", "unchanged");
    writeFile(prev_ / "data/a.pak", oldBig);
    writeFile(cur_ / "data/a.pak", newBig);
    writeFile(cur_ / "data/deep/new.bin", "brand new");
    writeFile(cur_ / "empty.dat", "");
    writeFile(prev_ / "gone.txt", "only before");

    ASSERT_EQ(walk(), 0);
    EXPECT_EQ(tool_.getFileTotal(), 4);
    // Numbers follow the walk's order, which is the file system's: compare
    // the lines without their numbers.
    std::set<std::string> words;
    for (const std::string& line : lines_)
        words.insert(line.substr(line.find(' ') + 1));
    EXPECT_EQ(words, (std::set<std::string>{"(same) same.txt", "(modified) a.pak", "(added) new.bin",
                                            "(added) empty.dat"}));
    for (const std::string& line : lines_)
        EXPECT_NE(line.find("/4 ("), std::string::npos) << line;

    EXPECT_EQ(patchFolderFiles(),
              (std::set<std::string>{"data/a.pak_patch", "data/deep/new.bin", "empty.dat"}));
    EXPECT_EQ(readAll(out_ / "data/deep/new.bin"), "brand new");
    EXPECT_EQ(readAll(out_ / "empty.dat"), "");

    bool stop = false;
    const fs::path rebuilt = fs::path(dir_) / "rebuilt.pak";
    ASSERT_EQ(KOVA::Platform::Misc::bspatch((prev_ / "data/a.pak").string(), rebuilt.string(),
                                            (out_ / "data/a.pak_patch").string(), stop),
              0);
    EXPECT_EQ(readAll(rebuilt), newBig);

    // A second run overwrites its own outputs and leaves the rest alone.
    writeFile(out_ / "earlier.txt", "from an earlier run");
    writeFile(cur_ / "data/deep/new.bin", "newer");
    ASSERT_EQ(walk(), 0);
    EXPECT_EQ(readAll(out_ / "data/deep/new.bin"), "newer");
    EXPECT_EQ(readAll(out_ / "earlier.txt"), "from an earlier run");
}

TEST_F(PatchWalkTest, TrailingSeparatorsKeepRelativeNamesWhole)
{
    writeFile(prev_ / "sub/changed.bin", "old");
    writeFile(cur_ / "sub/changed.bin", "new content");
    writeFile(cur_ / "sub/added.bin", "added");

    ASSERT_EQ(walk(0, "//"), 0);
    EXPECT_EQ(patchFolderFiles(), (std::set<std::string>{"sub/changed.bin_patch", "sub/added.bin"}));
}

TEST_F(PatchWalkTest, CacheRuleLooksBelowTheCurrentFolderOnly)
{
    // The whole release sits below a folder whose name holds "cache".
    prev_ = fs::path(dir_) / "build_cache" / "prev";
    cur_ = fs::path(dir_) / "build_cache" / "cur";
    writeFile(cur_ / "keep.bin", "walked");
    writeFile(cur_ / "texture_cache.bin", "left out");
    writeFile(cur_ / "cache/inner.bin", "left out");
    writeFile(cur_ / "Cache/upper.bin", "walked: the rule is case-sensitive");

    ASSERT_EQ(walk(), 0);
    EXPECT_EQ(tool_.getFileTotal(), 4);  // the count includes the files left out
    EXPECT_EQ(patchFolderFiles(), (std::set<std::string>{"keep.bin", "Cache/upper.bin"}));
    EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(PatchWalkTest, MacBuildIgnoresScriptsOnlyWhenTheyChanged)
{
    struct Case {
        std::string name;
        bool previous;  // a different previous file exists
        std::string word;
        std::string output;  // what the patch folder gets, "" for nothing
    };
    const Case cases[] = {
        {"run.sh", true, "(ignored)", ""},
        {"x.shader", true, "(ignored)", ""},
        {"keep.gitignore", true, "(ignored)", ""},
        {".DS_Store", true, "(modified)", ".DS_Store_patch"},
        {"fresh.sh", false, "(added)", "fresh.sh"},
        {"data.bin", true, "(modified)", "data.bin_patch"},
    };
    std::set<std::string> expectedOutput;
    for (const Case& c : cases) {
        writeFile(cur_ / c.name, "current " + c.name);
        if (c.previous)
            writeFile(prev_ / c.name, "previous");
        if (!c.output.empty())
            expectedOutput.insert(c.output);
    }

    ASSERT_EQ(walk(1), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool found = false;
        for (const std::string& line : lines_)
            found = found || line.find(" " + c.word + " " + c.name) != std::string::npos;
        EXPECT_TRUE(found);
        EXPECT_EQ(lines_.count(" " + c.name + " checking.."), 1u);
    }
    EXPECT_EQ(patchFolderFiles(), expectedOutput);
}

TEST_F(PatchWalkTest, WindowsBuildIgnoresNothingAndLogsNoChecks)
{
    writeFile(prev_ / "run.sh", "previous");
    writeFile(cur_ / "run.sh", "current");
    ASSERT_EQ(walk(0), 0);
    EXPECT_EQ(lines_, (std::set<std::string>{"1/1 (modified) run.sh"}));
}

TEST_F(PatchWalkTest, MacBuildCopiesNewAndRetargetedLinks)
{
    writeFile(cur_ / "target.bin", "x");
    writeFile(prev_ / "target.bin", "x");
    fs::create_symlink("target.bin", cur_ / "same_link");
    fs::create_symlink("target.bin", prev_ / "same_link");
    fs::create_symlink("target.bin", cur_ / "moved_link");
    fs::create_symlink("other.bin", prev_ / "moved_link");
    writeFile(prev_ / "other.bin", "y");
    fs::create_directory(cur_ / "folder");
    fs::create_directory_symlink("folder", cur_ / "folder_link");

    ASSERT_EQ(walk(1), 0);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(out_ / "moved_link")));
    EXPECT_EQ(fs::read_symlink(out_ / "moved_link"), "target.bin");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(out_ / "folder_link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(out_ / "same_link")));
    // Links count as files for the total, as far as the platform counts them.
    EXPECT_EQ(tool_.getFileTotal(), 4);
}

// A file or folder of the previous version that the new one replaced by a
// link has no target to compare: the link is copied as new.
TEST_F(PatchWalkTest, MacBuildCopiesALinkThatReplacedAFileOrFolder)
{
    writeFile(prev_ / "lib.1.dylib", "library");
    writeFile(cur_ / "lib.1.dylib", "library");
    writeFile(prev_ / "lib.dylib", "library");
    fs::create_symlink("lib.1.dylib", cur_ / "lib.dylib");
    writeFile(prev_ / "Versions/Current/x.bin", "x");
    writeFile(cur_ / "Versions/A/x.bin", "x");
    fs::create_directory_symlink("A", cur_ / "Versions/Current");

    ASSERT_EQ(walk(1), 0) << tool_.getErrorMessage();
    for (const char* name : {"lib.dylib", "Versions/Current"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(out_ / name)));
        EXPECT_EQ(fs::read_symlink(out_ / name), fs::read_symlink(cur_ / name));
    }
    // The link to a file is compared through its target as well.
    EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(),
                            [](const std::string& line) { return line.ends_with("/4 (same) lib.dylib"); }),
              1);
}

// A link that an earlier run left in the patch folder is replaced by the
// copy, not written through into the file it points at.
TEST_F(PatchWalkTest, CopyReplacesALinkLeftInThePatchFolder)
{
    writeFile(cur_ / "a.bin", "new file");
    writeFile(out_ / "kept.bin", "from an earlier run");
    fs::create_symlink("kept.bin", out_ / "a.bin");

    ASSERT_EQ(walk(), 0);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(out_ / "a.bin")));
    EXPECT_EQ(readAll(out_ / "a.bin"), "new file");
    EXPECT_EQ(readAll(out_ / "kept.bin"), "from an earlier run");
}

TEST_F(PatchWalkTest, StopBeforeTheWalkWritesNothing)
{
    writeFile(cur_ / "a.bin", "a");
    config_.prePath = prev_;
    config_.nextPath = cur_;
    config_.patchPath = out_;
    tool_.init(&config_);
    tool_.stop();
    EXPECT_EQ(tool_.postProcess(), -1);
    EXPECT_EQ(tool_.getErrorMessage(), "[ERROR] Abort to the process....");
    EXPECT_TRUE(patchFolderFiles().empty());
}

TEST_F(PatchWalkTest, CopyFailureEndsTheWalk)
{
    writeFile(cur_ / "sub/new.bin", "new");
    writeFile(out_ / "sub", "a file where the folder must go");
    EXPECT_EQ(walk(), -1);
    EXPECT_EQ(tool_.getErrorMessage().rfind("[ERROR] [Error]", 0), 0u) << tool_.getErrorMessage();
}

TEST_F(PatchWalkTest, PatchFailureEndsTheWalkWithTheEngineCode)
{
    writeFile(prev_ / "a.pak", "old");
    writeFile(cur_ / "a.pak", "new");
    fs::create_directory(out_ / "a.pak_patch");  // the patch file cannot be created

    EXPECT_EQ(walk(), -108);
    const std::string expected = "Open failed " + (out_ / "a.pak_patch").string();
    EXPECT_NE(tool_.getErrorMessage().find(expected), std::string::npos) << tool_.getErrorMessage();
    EXPECT_EQ(tool_.getErrorMessage().substr(tool_.getErrorMessage().size() - 4), "(13)");
    EXPECT_TRUE(fs::is_directory(out_ / "a.pak_patch"));  // not ours to remove
}

// A patch that cannot be made leaves no file at its name, neither a part
// of its own nor what an earlier run left there; a link there goes without
// its target being touched.
TEST_F(PatchWalkTest, AFailedPatchLeavesNoFileAtItsName)
{
    struct Case {
        const char* left;  // what an earlier run left at the patch's name
        void (*plant)(const fs::path& at, const fs::path& outside);
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"an earlier patch", [](const fs::path& at, const fs::path&) { writeFile(at, "BSDIFF40 of before"); }},
        {"a link to a file outside", [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); }},
    };
    const fs::path outside = fs::path(dir_) / "outside.bin";
    writeFile(outside, "outside");
    // A previous twin that is a folder cannot be read as the old file.
    fs::create_directory(prev_ / "a.pak");
    writeFile(cur_ / "a.pak", std::string(100000, 'b'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.left);
        c.plant(out_ / "a.pak_patch", outside);

        EXPECT_EQ(walk(), -108);
        EXPECT_EQ(tool_.getErrorMessage(), "[ERROR] Open failed :" + (prev_ / "a.pak").string() + ": iostream error(1)");
        EXPECT_TRUE(fs::is_empty(out_)) << "no part and no temporary file";
        EXPECT_EQ(readAll(outside), "outside");
    }
}

// Links in the patch folder, left by an earlier run, on the way to what the
// walk writes: each is replaced by what this run writes, and the place it
// points at keeps its bytes.
TEST_F(PatchWalkTest, LinksInThePatchFolderAreReplacedNeverWrittenThrough)
{
    const fs::path outside = fs::path(dir_) / "outside";
    writeFile(outside / "victim.bin", "outside bytes");
    writeFile(prev_ / "d/t0.txt", "previous t0");
    writeFile(cur_ / "d/t0.txt", "current t0, changed");
    writeFile(cur_ / "d/new.txt", "new file");
    writeFile(prev_ / "x.bin", "previous x");
    writeFile(cur_ / "x.bin", "current x, changed");
    writeFile(cur_ / "y.bin", "new y");
    for (const int platform : {0, 1}) {
        SCOPED_TRACE(platform);
        fs::remove_all(out_);
        fs::create_directory(out_);
        // Where a folder, a patch and a copy belong.
        fs::create_directory_symlink(outside, out_ / "d");
        fs::create_symlink(outside / "victim.bin", out_ / "x.bin_patch");
        fs::create_symlink(outside / "victim.bin", out_ / "y.bin");

        ASSERT_EQ(walk(platform), 0) << tool_.getErrorMessage();
        for (const char* name : {"d", "d/t0.txt_patch", "d/new.txt", "x.bin_patch", "y.bin"})
            EXPECT_FALSE(fs::is_symlink(fs::symlink_status(out_ / name))) << name;
        EXPECT_EQ(readAll(out_ / "d/new.txt"), "new file");
        EXPECT_EQ(readAll(out_ / "y.bin"), "new y");
        EXPECT_EQ(readAll(out_ / "x.bin_patch").rfind("BSDIFF40", 0), 0u);
        EXPECT_EQ(kova_test::filesBelow(outside), std::set<std::string>{"victim.bin"});
        EXPECT_EQ(readAll(outside / "victim.bin"), "outside bytes");
    }
}

// Two entries that would make one name in the patch folder end the run
// before anything is logged or written; whether a patch is made at all is
// what decides it.
TEST_F(PatchWalkTest, ANameMadeTwiceEndsTheRunBeforeAnythingIsWritten)
{
    const fs::path outside = fs::path(dir_) / "outside.bin";
    struct Case {
        const char* name;
        int platform;
        void (*make)(const fs::path& prev, const fs::path& cur, const fs::path& outside);
        int result;
        std::string patchName;  // below the patch folder; "" when the run passes
        std::string first;      // the entries the error text names, below the current folder
        std::string second;
    };
    const Case cases[] = {
        {"a changed file and a new file named as its patch", 0,
         [](const fs::path& prev, const fs::path& cur, const fs::path&) {
             writeFile(prev / "x.bin", "old");
             writeFile(cur / "x.bin", "new");
             writeFile(cur / "x.bin_patch", "a new file");
         },
         -108, "x.bin_patch", "the patch of x.bin", "the copy of x.bin_patch"},
        {"a changed file and a new link named as its patch, Windows build", 0,
         [](const fs::path& prev, const fs::path& cur, const fs::path& outside) {
             writeFile(prev / "x.bin", "old");
             writeFile(cur / "x.bin", "new");
             fs::create_symlink(outside, cur / "x.bin_patch");
         },
         -108, "x.bin_patch", "the patch of x.bin", "the copy of x.bin_patch"},
        {"a changed file and a new link named as its patch, macOS build", 1,
         [](const fs::path& prev, const fs::path& cur, const fs::path& outside) {
             writeFile(prev / "x.bin", "old");
             writeFile(cur / "x.bin", "new");
             fs::create_symlink(outside, cur / "x.bin_patch");
         },
         -108, "x.bin_patch", "the patch of x.bin", "the copy of x.bin_patch"},
        {"a changed file and a new folder named as its patch", 0,
         [](const fs::path& prev, const fs::path& cur, const fs::path&) {
             writeFile(prev / "sub/a", "old");
             writeFile(cur / "sub/a", "new");
             writeFile(cur / "sub/a_patch/b", "a new file below");
         },
         -108, "sub/a_patch", "the patch of sub/a", "the folder holding the copy of sub/a_patch/b"},
        {"an unchanged file beside a new file named as its patch", 0,
         [](const fs::path& prev, const fs::path& cur, const fs::path&) {
             writeFile(prev / "x.bin", "same");
             writeFile(cur / "x.bin", "same");
             writeFile(cur / "x.bin_patch", "a new file");
         },
         0, "", "", ""},
        {"an ignored script beside a new file named as its patch", 1,
         [](const fs::path& prev, const fs::path& cur, const fs::path&) {
             writeFile(prev / "run.sh", "old");
             writeFile(cur / "run.sh", "new");
             writeFile(cur / "run.sh_patch", "a new file");
         },
         0, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& folder : {prev_, cur_, out_}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        writeFile(outside, "outside");
        c.make(prev_, cur_, outside);

        EXPECT_EQ(walk(c.platform), c.result) << tool_.getErrorMessage();
        if (c.result == 0) {
            EXPECT_FALSE(patchFolderFiles().empty());
            continue;
        }
        const auto entry = [&](const std::string& text) {
            const std::size_t cut = text.rfind(' ');
            return text.substr(0, cut + 1) + (cur_ / text.substr(cut + 1)).string();
        };
        EXPECT_EQ(tool_.getErrorMessage(),
                  "[ERROR] Two entries would be written to one name in the patch folder, " +
                      (out_ / c.patchName).string() + ": " + entry(c.first) + " and " + entry(c.second) +
                      ". Nothing was written.");
        EXPECT_TRUE(lines_.empty());
        EXPECT_TRUE(fs::is_empty(out_));
        EXPECT_EQ(readAll(outside), "outside");
    }
}

// The macOS build: a link to a file where the previous version had a
// folder is copied as new, and the walk goes on.
TEST_F(PatchWalkTest, MacBuildCopiesALinkToAFileThatReplacedAFolder)
{
    writeFile(prev_ / "d/x.txt", "x");
    writeFile(cur_ / "a.txt", "a");
    fs::create_symlink("a.txt", cur_ / "d");
    writeFile(prev_ / "z.txt", "z before");
    writeFile(cur_ / "z.txt", "z after");

    ASSERT_EQ(walk(1), 0) << tool_.getErrorMessage();
    EXPECT_EQ(fs::read_symlink(out_ / "d"), "a.txt");
    EXPECT_EQ(readAll(out_ / "a.txt"), "a");
    EXPECT_TRUE(fs::exists(out_ / "z.txt_patch"));
    bool added = false;
    for (const std::string& line : lines_)
        added = added || line.ends_with("/3 (added) d");
    EXPECT_TRUE(added);
    EXPECT_EQ(lines_.count(" d checking.."), 1u);
}

// A copy is its source's bytes with its permission bits, never with
// set-user-ID, set-group-ID or sticky bits (as cp without -p). A patch is
// no more readable than either of its files: it carries the current file's
// bytes, and with those gives back the previous file's.
TEST_F(PatchWalkTest, CopiesKeepTheirPermissionBitsAndPatchesTheirPrivacy)
{
    const struct Case {
        const char* name;
        bool changed;  // a previous file of other bytes: a patch, else a copy
        fs::perms source;
        fs::perms previous;  // of the previous file, for a patch
        fs::perms made;      // of the copy, or of the patch under umask 022
    } cases[] = {
        {"tool", false, fs::perms(0750), fs::perms::none, fs::perms(0750)},
        {"data.bin", false, fs::perms(0604), fs::perms::none, fs::perms(0604)},
        {"setid", false, fs::perms(07755), fs::perms::none, fs::perms(0755)},
        {"private.bin", true, fs::perms(0600), fs::perms(0666), fs::perms(0600)},
        {"shared.bin", true, fs::perms(0664), fs::perms(0666), fs::perms(0644)},
        // A password the previous version kept private, changed since.
        {"conf.bin", true, fs::perms(0644), fs::perms(0600), fs::perms(0600)},
        {"grouped.bin", true, fs::perms(0666), fs::perms(0640), fs::perms(0640)},
    };
    for (const Case& c : cases) {
        writeFile(cur_ / c.name, std::string("current ") + c.name);
        fs::permissions(cur_ / c.name, c.source);
        if (c.changed) {
            writeFile(prev_ / c.name, std::string("previous ") + c.name);
            fs::permissions(prev_ / c.name, c.previous);
        }
    }

    const mode_t oldMask = ::umask(022);
    const int result = walk();
    ::umask(oldMask);
    ASSERT_EQ(result, 0) << tool_.getErrorMessage();
    for (const Case& c : cases) {
        const fs::path made = out_ / (std::string(c.name) + (c.changed ? "_patch" : ""));
        EXPECT_EQ(fs::status(made).permissions(), c.made) << c.name;
        if (!c.changed) {
            EXPECT_EQ(readAll(made), std::string("current ") + c.name);
        }
    }
}

// Files are read below their version folder without following a link on
// the way: a previous file that only a link to a folder (here one outside
// the previous version) leads to is not compared, and the current file is
// copied whole.
TEST_F(PatchWalkTest, APreviousFileBehindALinkToAFolderIsNotRead)
{
    const fs::path outside = fs::path(dir_) / "outside";
    writeFile(outside / "a.bin", "outside bytes");
    fs::create_directory_symlink(outside, prev_ / "d");
    writeFile(cur_ / "d/a.bin", "current a");

    ASSERT_EQ(walk(), 0) << tool_.getErrorMessage();
    EXPECT_EQ(lines_, (std::set<std::string>{"1/1 (added) a.bin"}));
    EXPECT_EQ(patchFolderFiles(), std::set<std::string>{"d/a.bin"});
    EXPECT_EQ(readAll(out_ / "d/a.bin"), "current a");
}

TEST(PatchWalkHelpers, RelativeEntryPaths)
{
    struct Case {
        std::string folder;
        std::string entry;
        std::string relative;
    };
    const Case cases[] = {
        {"/a/cur", "/a/cur/x.bin", "x.bin"},
        {"/a/cur", "/a/cur/d/e/x.bin", "d/e/x.bin"},
        {KOVA::Service::folderText("/a/cur///"), "/a/cur/x.bin", "x.bin"},
        {KOVA::Service::folderText("/"), "/x.bin", "x.bin"},
        {"rel", "rel/x", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(KOVA::Service::relativeEntryPath(c.folder, c.entry), c.relative);
    }
    EXPECT_THROW(KOVA::Service::relativeEntryPath("/a/cur", "/a/current/x"), std::out_of_range);
    EXPECT_THROW(KOVA::Service::relativeEntryPath("/a/cur", "/a/cur"), std::out_of_range);
}
