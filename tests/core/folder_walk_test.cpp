// The folder-tree walk: what it shows of a tree, that it holds one open
// folder per level however wide the tree, and which folders it passes by
// and which end it.
#include "core/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/descriptor_limit.h"
#include "support/forked_child.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using KOVA::Core::FileId;
using KOVA::Core::FolderWalkFailure;
using KOVA::Core::WalkedFolder;
using kova_test::writeFile;

// What a walk showed: the folders entered in their order, and the other
// entries with their types.
class Recorder : public KOVA::Core::FolderVisitor {
public:
    explicit Recorder(std::set<std::string> refused = {}) : refused_(std::move(refused)) {}

    bool enter(const WalkedFolder& folder) override
    {
        entered.push_back(folder.path);
        ids[folder.path] = folder.id;
        depths[folder.path] = folder.depth;
        return refused_.count(folder.path) == 0;
    }
    void entry(const WalkedFolder& folder, const char* name, unsigned char type) override
    {
        entries[folder.path.empty() ? std::string(name) : folder.path + "/" + name] = type;
    }

    std::vector<std::string> entered;
    std::map<std::string, FileId> ids;
    std::map<std::string, std::size_t> depths;
    std::map<std::string, unsigned char> entries;

private:
    std::set<std::string> refused_;
};

FileId idOf(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return FileId::of(status);
}

class FolderWalkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kova-folderwalk-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Walks `folder` with `recorder`; the walk's result.
    static int walk(const fs::path& folder, Recorder& recorder, std::size_t maxDepth = KOVA::Core::kEveryDepth,
                    FolderWalkFailure* failure = nullptr)
    {
        const KOVA::Core::Descriptor root(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        EXPECT_GE(root.fd(), 0) << folder;
        return KOVA::Core::walkFolderTree(root.fd(), recorder, maxDepth, failure);
    }

    fs::path dir_;
};

}  // namespace

// Every folder once, each before what lies in it; links are entries, never
// followed; the depth limit and the visitor's refusal each keep what lies
// below out.
TEST_F(FolderWalkTest, ShowsEveryFolderBeforeWhatIsInItAndFollowsNoLink)
{
    const fs::path tree = dir_ / "tree";
    writeFile(tree / "top.txt", "t");
    writeFile(tree / "a/b/deep.txt", "d");
    fs::create_directories(tree / "a/empty");
    fs::create_directories(tree / "c");
    writeFile(dir_ / "outside/secret.txt", "s");
    fs::create_directory_symlink(dir_ / "outside", tree / "c/to_outside");
    fs::create_directory_symlink(tree / "a", tree / "to_a");
    fs::create_symlink("top.txt", tree / "a/to_top");

    struct Row {
        const char* name;
        std::size_t maxDepth;
        std::set<std::string> refused;
        std::set<std::string> entered;
        std::map<std::string, unsigned char> entries;
    };
    const Row rows[] = {
        {"the whole tree",
         KOVA::Core::kEveryDepth,
         {},
         {"", "a", "a/b", "a/empty", "c"},
         {{"top.txt", DT_REG}, {"to_a", DT_LNK}, {"a/b/deep.txt", DT_REG}, {"a/to_top", DT_LNK},
          {"c/to_outside", DT_LNK}}},
        {"the root's own entries only", 0, {}, {""}, {{"top.txt", DT_REG}, {"to_a", DT_LNK}, {"a", DT_DIR}, {"c", DT_DIR}}},
        {"one level down", 1, {}, {"", "a", "c"},
         {{"top.txt", DT_REG}, {"to_a", DT_LNK}, {"a/b", DT_DIR}, {"a/empty", DT_DIR}, {"a/to_top", DT_LNK},
          {"c/to_outside", DT_LNK}}},
        {"a folder the visitor does not enter", KOVA::Core::kEveryDepth, {"a"}, {"", "a", "c"},
         {{"top.txt", DT_REG}, {"to_a", DT_LNK}, {"c/to_outside", DT_LNK}}},
        {"the root not entered", KOVA::Core::kEveryDepth, {""}, {""}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder recorder(row.refused);
        ASSERT_EQ(walk(tree, recorder, row.maxDepth), 0);

        EXPECT_EQ(std::set<std::string>(recorder.entered.begin(), recorder.entered.end()), row.entered);
        EXPECT_EQ(recorder.entered.size(), row.entered.size()) << "each folder once";
        EXPECT_EQ(recorder.entries, row.entries);
        for (std::size_t at = 0; at < recorder.entered.size(); ++at) {
            const std::string& path = recorder.entered[at];
            EXPECT_EQ(recorder.ids[path], idOf(tree / path)) << path;
            EXPECT_EQ(recorder.depths[path], path.empty() ? 0 : std::count(path.begin(), path.end(), '/') + 1) << path;
            if (path.empty())
                continue;
            const std::string parent = fs::path(path).parent_path().string();
            const auto parentAt = std::find(recorder.entered.begin(), recorder.entered.end(), parent);
            EXPECT_LT(parentAt - recorder.entered.begin(), static_cast<std::ptrdiff_t>(at)) << path;
        }
    }
}

// Three levels of 400 folders side by side under a limit of 64 open
// descriptors: the walk reaches every one of them, since waiting folders
// hold none.
TEST_F(FolderWalkTest, AWideTreeIsWalkedWholeUnderALowDescriptorLimit)
{
    const fs::path tree = dir_ / "wide";
    const fs::path deepest = kova_test::makeNestedLevels(tree, 3, 400);
    writeFile(tree / deepest / "last.txt", "l");

    Recorder recorder;
    {
        const kova_test::ScopedDescriptorLimit limit(64);
        ASSERT_TRUE(limit.applied());
        ASSERT_EQ(walk(tree, recorder), 0) << std::strerror(errno);
    }
    EXPECT_EQ(recorder.entered.size(), 1u + 3 * 400);
    EXPECT_EQ(recorder.ids.count(deepest.string()), 1u);
    EXPECT_EQ(recorder.entries, (std::map<std::string, unsigned char>{{(deepest / "last.txt").string(), DT_REG}}));
}

// A tree deeper than the descriptors left: the walk ends with EMFILE and
// names the folder it could not open, below the folders it entered.
TEST_F(FolderWalkTest, AFolderThatCannotBeOpenedForWantOfDescriptorsEndsTheWalk)
{
    fs::path chain = dir_ / "deep";
    std::string below;
    for (int level = 0; level < 40; ++level)
        below += below.empty() ? "d" : "/d";
    fs::create_directories(chain / below);

    Recorder recorder;
    FolderWalkFailure failure;
    const KOVA::Core::Descriptor root(::open(chain.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(root.fd(), 0);
    int result = 0;
    {
        const kova_test::ScopedDescriptorLimit limit(kova_test::limitLeaving(10));
        ASSERT_TRUE(limit.applied());
        result = KOVA::Core::walkFolderTree(root.fd(), recorder, KOVA::Core::kEveryDepth, &failure);
    }
    EXPECT_EQ(result, EMFILE);
    EXPECT_FALSE(failure.listing);
    ASSERT_FALSE(recorder.entered.empty());
    EXPECT_LT(recorder.entered.size(), 40u);
    EXPECT_EQ(failure.path, recorder.entered.back() + "/d") << "the folder below the last one entered";
}

// Folders out of reach for what they are (here: no permission, seen by
// another user) are passed by and the walk goes on; the root out of reach
// is the walk's result. Needs root, to be another user.
TEST_F(FolderWalkTest, AFolderWithoutPermissionIsPassedByButTheRootIsTheResult)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to walk as another user";
    const fs::path tree = dir_ / "tree";
    writeFile(tree / "closed/inside.txt", "c");
    writeFile(tree / "open/inside.txt", "o");
    fs::create_directories(tree / "closed_root");
    fs::permissions(dir_, fs::perms(0755));
    fs::permissions(tree, fs::perms(0755));
    fs::permissions(tree / "open", fs::perms(0755));
    fs::permissions(tree / "closed", fs::perms(0700));
    fs::permissions(tree / "closed_root", fs::perms(0311));  // searchable, not readable

    const kova_test::ForkedExit exit = kova_test::runForked([&] {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            return 10;
        Recorder recorder;
        if (walk(tree, recorder) != 0)
            return 11;
        const std::set<std::string> entered(recorder.entered.begin(), recorder.entered.end());
        if (entered != std::set<std::string>{"", "open"})
            return 12;
        if (recorder.entries != std::map<std::string, unsigned char>{{"open/inside.txt", DT_REG}})
            return 13;
        Recorder rootRecorder;
        FolderWalkFailure failure;
        const KOVA::Core::Descriptor root(::open((tree / "closed_root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (KOVA::Core::walkFolderTree(root.fd(), rootRecorder, KOVA::Core::kEveryDepth, &failure) != EACCES)
            return 14;
        return failure.path.empty() && !failure.listing && rootRecorder.entered.empty() ? 0 : 15;
    });
    EXPECT_EQ(exit.code, 0) << "the child's step that failed: 10 identity, 11 walk result, 12 folders, 13 entries, "
                               "14 root result, 15 root failure";
}

// A folder reached a second time (here the root, bound below itself) is
// not entered again. The mount lives in a mount namespace of the test's own.
TEST_F(FolderWalkTest, AFolderReachedTwiceIsEnteredOnce)
{
    const fs::path tree = dir_ / "tree";
    writeFile(tree / "a/file.txt", "f");
    fs::create_directories(tree / "a/again");
    const kova_test::OwnMountsRun run = kova_test::runWithOwnMounts([&] {
        ASSERT_EQ(::mount(tree.c_str(), (tree / "a/again").c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        Recorder recorder;
        ASSERT_EQ(walk(tree, recorder), 0);
        EXPECT_EQ(recorder.entered, (std::vector<std::string>{"", "a"}));
        EXPECT_EQ(recorder.entries, (std::map<std::string, unsigned char>{{"a/file.txt", DT_REG}}));
        EXPECT_EQ(::umount2((tree / "a/again").c_str(), MNT_DETACH), 0);
    });
    if (run == kova_test::OwnMountsRun::Unavailable)
        GTEST_SKIP() << "no mount namespace of its own can be made here; it needs root (CAP_SYS_ADMIN)";
    EXPECT_EQ(run, kova_test::OwnMountsRun::Passed) << "see the failures the child printed above";
}
