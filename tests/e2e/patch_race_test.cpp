// sbflPtc when the folders it reads change under it, when another user
// watches the patch folder, when a run is killed part way, and when the
// patch folder is a version folder under another name, a build far wider
// than the descriptors a program may hold included. The moment each row
// needs is made by holding the program inside one call (support/call_hold.h),
// never by a pause.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <map>
#include <regex>

#include "core/new_file.h"
#include "patchmaker_support.h"
#include "support/call_hold.h"
#include "support/descriptor_limit.h"
#include "support/forked_child.h"

namespace {

using namespace patchmaker_test;
using kova_test::CallHold;
using kova_test::exitStatusOf;

// What a private file outside every folder of the run holds.
const std::string kSecret = "outside bytes that nobody else may read\n";

std::string expand(const std::string& text, const fs::path& dir)
{
    return std::regex_replace(text, std::regex(R"(\{dir\})"), dir.string());
}

// Every file below `folder` (temporary files included) whose bytes hold
// `bytes`.
std::set<std::string> filesHolding(const fs::path& folder, const std::string& bytes)
{
    std::set<std::string> found;
    for (const std::string& name : filesBelow(folder)) {
        if (fs::is_regular_file(fs::symlink_status(folder / name)) &&
            readAll(folder / name).find(bytes) != std::string::npos)
            found.insert(name);
    }
    return found;
}

// The tools' temporary files below `folder`.
std::set<std::string> temporariesBelow(const fs::path& folder)
{
    std::set<std::string> found;
    for (const std::string& name : filesBelow(folder)) {
        if (KOVA::Core::isTemporaryName(fs::path(name).filename().string()))
            found.insert(name);
    }
    return found;
}

void writePrivateFile(const fs::path& path, const std::string& bytes)
{
    writeFile(path, bytes);
    fs::permissions(path, fs::perms(0600));
}

// Everything below `folder` with its bytes ("" for a folder), to see that
// nothing in it changed.
std::map<std::string, std::string> snapshot(const fs::path& folder)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        entries[entry.path().lexically_relative(folder).string()] =
            entry.is_regular_file() ? readAll(entry.path()) : std::string();
    return entries;
}

class PatchRaceTest : public PatchMakerTest {
protected:
    void SetUp() override
    {
        PatchMakerTest::SetUp();
        // The service lists an empty version: nothing is validated, the
        // whole previous folder is the walk's to compare.
        startService(gameScenario(listed_));
        writePrivateFile(dir_ / "outside/secret.bin", kSecret);
        writePrivateFile(dir_ / "outside/z2/new.txt", kSecret);
    }

    kova_test::ProgramSpec patchRun(const std::string& current = "cur") const
    {
        return programFor({"-runbatch", "-appid=mygame", "-v=1.0", "-prePath=" + prev_.string(),
                           "-nextPath=" + (dir_ / current).string(), "-patchPath=" + out_.string()});
    }

    // Empties the version and patch folders.
    void clearFolders()
    {
        for (const fs::path& folder : {prev_, cur_, out_}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
    }
};

void replaceByLink(const fs::path& path, const fs::path& target)
{
    fs::remove_all(path);
    fs::create_symlink(target, path);
}

void replaceByPipe(const fs::path& path)
{
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}

}  // namespace

// After the walk has decided every entry, a file or folder it is about to
// read is replaced. The run ends with an error naming the entry; nothing of
// the outside file reaches the patch folder, and nothing waits on a pipe.
// The run is held where it makes the entry's folder in the patch folder:
// past the decision, before the entry is read.
TEST_F(PatchRaceTest, ASourceChangedAfterTheDecisionEndsTheRunAndNothingFromOutsideIsWritten)
{
    struct Row {
        const char* name;
        const char* heldFolder;  // the folder in the patch folder whose making holds the run
        void (*swap)(const fs::path& dir);
        int code;
        std::string error;
    };
    const std::string copyFailed = "[ERROR] [Error]Cannot copy {dir}/cur/z2/new.txt: it changed after the walk found it (";
    const std::string copyNotWritten = "). Nothing of it was written to the patch folder.";
    const Row rows[] = {
        {"the new file replaced by a link to a private file outside", "z2",
         [](const fs::path& dir) { replaceByLink(dir / "cur/z2/new.txt", dir / "outside/secret.bin"); }, -1,
         copyFailed + "it is now a symbolic link" + copyNotWritten},
        {"its folder replaced by a link to a folder outside", "z2",
         [](const fs::path& dir) {
             fs::rename(dir / "cur/z2", dir / "z2.moved");
             fs::create_directory_symlink(dir / "outside/z2", dir / "cur/z2");
         },
         -1, copyFailed + "a folder on its way is no longer a folder" + copyNotWritten},
        {"the new file replaced by a named pipe", "z2",
         [](const fs::path& dir) { replaceByPipe(dir / "cur/z2/new.txt"); }, -1,
         copyFailed + "it is now a named pipe" + copyNotWritten},
        {"the new file replaced by a hard link to a private file outside", "z2",
         [](const fs::path& dir) {
             fs::remove(dir / "cur/z2/new.txt");
             fs::create_hard_link(dir / "outside/secret.bin", dir / "cur/z2/new.txt");
         },
         -1, copyFailed + "it is now another file" + copyNotWritten},
        {"a changed file replaced by a link to a private file outside", "d",
         [](const fs::path& dir) { replaceByLink(dir / "cur/d/a.bin", dir / "outside/secret.bin"); }, -108,
         // The engine's own message for a new file it cannot open, code 7.
         "[ERROR] Open failed :{dir}/cur/d/a.bin (it changed after the walk compared it: it is now a symbolic "
         "link): Unknown error(7)"},
        {"its previous file replaced by a link to a private file outside", "d",
         [](const fs::path& dir) { replaceByLink(dir / "prev/d/a.bin", dir / "outside/secret.bin"); }, -108,
         "[ERROR] Open failed :{dir}/prev/d/a.bin (it changed after the walk compared it: it is now a symbolic "
         "link): iostream error(1)"},
        {"its previous file replaced by a named pipe", "d",
         [](const fs::path& dir) { replaceByPipe(dir / "prev/d/a.bin"); }, -108,
         "[ERROR] Open failed :{dir}/prev/d/a.bin (it changed after the walk compared it: it is now a named "
         "pipe): iostream error(1)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        clearFolders();
        fs::remove_all(dir_ / "z2.moved");
        writeFile(prev_ / "d/a.bin", "previous a");
        writeFile(cur_ / "d/a.bin", "current a, changed");
        writeFile(cur_ / "z2/new.txt", "a new file of the build");

        CallHold hold(dir_, CallHold::Call::MakeFolder, row.heldFolder);
        kova_test::ProgramSpec spec = patchRun();
        hold.applyTo(spec);
        kova_test::RunningProgram program(spec);
        ASSERT_TRUE(hold.waitUntilHeld(program)) << program.outputSoFar();
        row.swap(dir_);
        hold.release();
        const kova_test::ProgramResult result = program.finish();

        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, exitStatusOf(row.code)) << result.out << result.err;
        EXPECT_TRUE(inOrder(unstampedLines(result.out), {expand(row.error, dir_), "Process Done..."})) << result.out;
        EXPECT_EQ(filesHolding(out_, kSecret), std::set<std::string>{});
        EXPECT_EQ(temporariesBelow(out_), std::set<std::string>{});
        EXPECT_EQ(readAll(dir_ / "outside/secret.bin"), kSecret);
    }
}

// A named pipe where the previous version has a changed file: the run ends
// with the engine's error for a file it cannot open, without waiting on it.
TEST_F(PatchRaceTest, ANamedPipeAtAPreviousFileEndsTheRunWithoutWaiting)
{
    ASSERT_EQ(::mkfifo((prev_ / "a.bin").c_str(), 0600), 0);
    writeFile(cur_ / "a.bin", "current a");
    writeFile(cur_ / "b.bin", "new b");

    kova_test::ProgramSpec spec = patchRun();
    const kova_test::ProgramResult result = kova_test::runProgram(spec);

    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, exitStatusOf(-108)) << result.out << result.err;
    EXPECT_TRUE(inOrder(unstampedLines(result.out),
                        {"[ERROR] Open failed :" + (prev_ / "a.bin").string() + ": iostream error(1)",
                         "Process Done..."}))
        << result.out;
    EXPECT_EQ(temporariesBelow(out_), std::set<std::string>{});
}

// The copy of a private file is private from its first byte: held where
// the copy, whole, is given its final bits, its temporary file is readable
// by its owner alone; another local user (root runs the test) cannot read it.
TEST_F(PatchRaceTest, TheCopyOfAPrivateFileIsNeverReadableByOthers)
{
    const std::string secret = kova_test::noise(300000, 3);
    writePrivateFile(cur_ / "private.bin", secret);
    // A plain create would give group and others read access.
    const mode_t umaskBefore = ::umask(022);
    const bool secondUser = ::geteuid() == 0;
    if (secondUser) {
        // The second user may search the way to the patch folder and read
        // what is readable there; the source itself stays its owner's.
        fs::permissions(dir_, fs::perms(0711));
        fs::permissions(out_, fs::perms(0755));
    }

    CallHold hold(dir_, CallHold::Call::SetMode, "private.bin");
    kova_test::ProgramSpec spec = patchRun();
    hold.applyTo(spec);
    kova_test::RunningProgram program(spec);
    ::umask(umaskBefore);
    ASSERT_TRUE(hold.waitUntilHeld(program)) << program.outputSoFar();

    const std::set<std::string> temporaries = temporariesBelow(out_);
    ASSERT_EQ(temporaries.size(), 1u);
    const fs::path temporary = out_ / *temporaries.begin();
    EXPECT_EQ(readAll(temporary), secret) << "held once every byte is there";
    EXPECT_EQ(fs::status(temporary).permissions() & fs::perms(0077), fs::perms::none);
    if (secondUser) {
        kova_test::ProgramSpec reader;
        reader.program = "/usr/bin/setpriv";
        reader.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/cat", temporary.string()};
        const kova_test::ProgramResult read = kova_test::runProgram(reader);
        EXPECT_NE(read.exitCode, 0);
        EXPECT_TRUE(read.out.empty()) << "the other user read " << read.out.size() << " bytes";
    }
    hold.release();
    const kova_test::ProgramResult result = program.finish();

    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(readAll(out_ / "private.bin"), secret);
    EXPECT_EQ(fs::status(out_ / "private.bin").permissions(), fs::perms(0600));
}

// A run killed while it writes leaves its temporary file; the next run into
// that patch folder removes it, wherever below the folder it stands, even
// where that run writes nothing. A file of the user's own whose name only
// looks alike, and a temporary file that a live writer holds, stay.
TEST_F(PatchRaceTest, TheNextRunRemovesWhatAKilledRunWasWriting)
{
    writeFile(prev_ / "d/a.bin", "previous a");
    writeFile(cur_ / "d/a.bin", "current a, changed");
    {
        CallHold hold(dir_, CallHold::Call::Rename, "a.bin_patch");
        kova_test::ProgramSpec spec = patchRun();
        hold.applyTo(spec);
        kova_test::RunningProgram program(spec);
        ASSERT_TRUE(hold.waitUntilHeld(program)) << program.outputSoFar();
        program.sendSignal(SIGKILL);
        EXPECT_EQ(program.finish().signal, SIGKILL);
    }
    const std::set<std::string> left = temporariesBelow(out_);
    ASSERT_EQ(left.size(), 1u) << "the killed run's patch, whole but without its name";
    ASSERT_EQ(fs::path(*left.begin()).parent_path(), "d");

    const std::vector<std::string> usersOwn = {"d/.a.bin_patch.tmp", "notes.skyharbor-tmp",
                                               ".x.bin.0123456789abcdeg.skyharbor-tmp", "d/.a.bin_patch.skyharbor-tmp"};
    for (const std::string& name : usersOwn)
        writeFile(out_ / name, "the user's own");
    const fs::path live = out_ / "e/.live.bin.0123456789abcdef.skyharbor-tmp";
    writeFile(live, "being written");
    const KOVA::Core::Descriptor liveWriter(::open(live.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(liveWriter.fd(), LOCK_EX | LOCK_NB), 0);

    writeFile(dir_ / "cur2/b.txt", "new b");
    const kova_test::ProgramResult result = kova_test::runProgram(patchRun("cur2"));

    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(temporariesBelow(out_), std::set<std::string>{"e/.live.bin.0123456789abcdef.skyharbor-tmp"});
    for (const std::string& name : usersOwn)
        EXPECT_EQ(readAll(out_ / name), "the user's own") << name;
    EXPECT_EQ(readAll(out_ / "b.txt"), "new b");
}

// A patch folder that is a version folder, or holds one, named so that its
// text says otherwise: "." from the folder that holds both versions, links.
// Each is refused before anything is asked or written.
TEST_F(PatchRaceTest, APatchFolderThatIsOrHoldsAVersionFolderIsRefused)
{
    const fs::path build = dir_ / "build";
    writeFile(build / "old/z.txt", "previous z");
    writeFile(build / "new/z.txt", "current z");
    // The current build holds folders of the same names as the versions.
    writeFile(build / "new/old/z.txt", "would overwrite the previous z");
    writeFile(build / "new/new/z.txt", "would overwrite the current z");
    fs::create_directory_symlink(build, dir_ / "build_link");
    fs::create_directory_symlink(build / "new", dir_ / "new_link");
    const std::map<std::string, std::string> before = snapshot(build);
    const std::string outside = "; the patch folder must lie outside both version folders!";

    struct Row {
        std::string patchPath;
        std::string error;
    };
    const Row rows[] = {
        {".", ". holds the previous version folder old" + outside},
        {(dir_ / "build_link").string(), (dir_ / "build_link").string() + " holds the previous version folder old" + outside},
        {(dir_ / "new_link").string(), (dir_ / "new_link").string() + " is the current version folder new" + outside},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.patchPath);
        kova_test::ProgramSpec spec =
            programFor({"-runbatch", "-appid=mygame", "-v=1.0", "-prePath=old", "-nextPath=new", "-patchPath=" + row.patchPath});
        spec.workDir = build.string();
        const kova_test::ProgramResult result = kova_test::runProgram(spec);

        EXPECT_EQ(result.exitCode, exitStatusOf(-103)) << result.out << result.err;
        EXPECT_TRUE(inOrder(unstampedLines(result.out), {row.error, "Process Done..."})) << result.out;
        EXPECT_EQ(snapshot(build), before);
    }
    EXPECT_TRUE(service_->records().empty());
}

// Bind mounts (mount --bind) that lead from the patch folder into a version
// folder, where ".." from a mount's root leads elsewhere than the folder it
// shows: the patch folder a bound folder of the current build, a patch
// folder holding both versions bound inside it, one whose subfolder is a
// folder of the build, and the folder that holds both versions bound at
// another place. Each is refused before anything is asked or written, and
// the build (a file of it named like a killed run's temporary file
// included) stays byte for byte. The mounts live in a mount namespace of
// the test's own.
TEST_F(PatchRaceTest, ABindMountIntoAVersionFolderIsRefused)
{
    const fs::path build = dir_ / "build";
    const fs::path patch = dir_ / "pb";
    const std::string outside = "; the patch folder must lie outside both version folders!";
    struct Bind {
        const char* from;  // below the test's folder
        const char* at;
    };
    struct Row {
        const char* name;
        std::vector<Bind> binds;
        std::string patchPath;  // below the test's folder
        std::string error;      // after the patch folder's text
    };
    const Row rows[] = {
        {"a folder of the current build bound as the patch folder", {{"build/new/sub", "pb"}}, "pb",
         " lies inside the current version folder new" + outside},
        {"both versions bound inside the patch folder", {{"build/new", "pb/mnt"}, {"build/old", "pb/prev"}}, "pb",
         " holds the previous version folder old" + outside},
        {"a folder of the current build bound below the patch folder", {{"build/new/sub", "pb/x"}}, "pb",
         " reaches into the current version folder new" + outside},
        {"the folder holding both versions bound elsewhere", {{"build", "bound"}}, "bound",
         " holds the previous version folder old" + outside},
    };
    const kova_test::OwnMountsRun run = kova_test::runWithOwnMounts([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            fs::remove_all(build);
            writeFile(build / "old/z.txt", "previous z");
            writeFile(build / "old/.k.0123456789abcdef.skyharbor-tmp", "a file of the released build");
            writeFile(build / "new/z.txt", "current z");
            writeFile(build / "new/n.txt", "current n");
            writeFile(build / "new/sub/n.txt", "current sub/n");
            writeFile(build / "new/.save.0123456789abcdef.skyharbor-tmp", "a file of the build");
            writeFile(build / "new/sub/.save.0123456789abcdef.skyharbor-tmp", "a file of the build");
            const std::map<std::string, std::string> before = snapshot(build);
            std::vector<fs::path> mounted;
            for (const Bind& bind : row.binds) {
                fs::create_directories(dir_ / bind.at);
                ASSERT_EQ(::mount((dir_ / bind.from).c_str(), (dir_ / bind.at).c_str(), nullptr, MS_BIND, nullptr),
                          0)
                    << std::strerror(errno);
                mounted.push_back(dir_ / bind.at);
            }

            const fs::path patchPath = dir_ / row.patchPath;
            kova_test::ProgramSpec spec = programFor({"-runbatch", "-appid=mygame", "-v=1.0", "-prePath=old",
                                                      "-nextPath=new", "-patchPath=" + patchPath.string()});
            spec.workDir = build.string();
            const kova_test::ProgramResult result = kova_test::runProgram(spec);

            EXPECT_EQ(result.exitCode, exitStatusOf(-103)) << result.out << result.err;
            EXPECT_TRUE(inOrder(unstampedLines(result.out), {patchPath.string() + row.error, "Process Done..."}))
                << result.out;
            EXPECT_EQ(snapshot(build), before);
            for (auto at = mounted.rbegin(); at != mounted.rend(); ++at)
                EXPECT_EQ(::umount2(at->c_str(), MNT_DETACH), 0) << *at;
            fs::remove_all(patch);
        }
        EXPECT_TRUE(service_->records().empty());
    });
    if (run == kova_test::OwnMountsRun::Unavailable)
        GTEST_SKIP() << "no mount namespace of its own can be made here; it needs root (CAP_SYS_ADMIN)";
    EXPECT_EQ(run, kova_test::OwnMountsRun::Passed) << "see the failures the child printed above";
}

// A bind mount made while the run waits for the server, after the patch
// folder was checked at the start: the check right before the first write
// refuses it, and the clean-up of the patch folder never runs into the
// previous version.
TEST_F(PatchRaceTest, ABindMountMadeWhileTheRunWaitsIsRefusedBeforeTheFirstWrite)
{
    nlohmann::json scenario = gameScenario(listed_);
    // The file list is held until the test lets it go.
    scenario["overrides"] = {{{"path", "/apps/mygame/*"}, {"delayMs", 60000}}};
    startService(scenario);
    writeFile(prev_ / "z.txt", "previous z");
    writeFile(prev_ / ".k.0123456789abcdef.skyharbor-tmp", "a file of the released build");
    writeFile(cur_ / "z.txt", "current z");
    const std::map<std::string, std::string> previousBefore = snapshot(prev_);

    const kova_test::OwnMountsRun run = kova_test::runWithOwnMounts([&] {
        kova_test::RunningProgram program(patchRun());
        ASSERT_TRUE(program.waitForOutput("Validate source files.....", std::chrono::seconds(60)))
            << program.outputSoFar();
        fs::create_directories(out_ / "prev");
        ASSERT_EQ(::mount(prev_.c_str(), (out_ / "prev").c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        service_->letDelayedAnswersGo();
        const kova_test::ProgramResult result = program.finish();

        EXPECT_EQ(result.exitCode, exitStatusOf(-103)) << result.out << result.err;
        EXPECT_TRUE(inOrder(unstampedLines(result.out),
                            {"[ERROR] " + out_.string() + " holds the previous version folder " + prev_.string() +
                                 "; the patch folder must lie outside both version folders!",
                             "Process Done..."}))
            << result.out;
        EXPECT_EQ(snapshot(prev_), previousBefore);
        EXPECT_FALSE(fs::exists(out_ / "z.txt_patch"));
        EXPECT_EQ(::umount2((out_ / "prev").c_str(), MNT_DETACH), 0);
    });
    if (run == kova_test::OwnMountsRun::Unavailable)
        GTEST_SKIP() << "no mount namespace of its own can be made here; it needs root (CAP_SYS_ADMIN)";
    EXPECT_EQ(run, kova_test::OwnMountsRun::Passed) << "see the failures the child printed above";
}

// Under the usual soft limit of 1024 open descriptors, a current build far
// wider than that (1,100 folders side by side, or three levels of 400), with
// the folder of it that a walk meets last bound as the patch folder: every
// folder of the build is compared, so the patch folder is refused before
// anything is asked or written, and the build stays byte for byte. The
// limit and the mount live in a child of the test's own.
TEST_F(PatchRaceTest, AFolderOfAWideBuildBoundAsThePatchFolderIsRefusedUnderTheUsualDescriptorLimit)
{
    const fs::path build = dir_ / "build";
    const fs::path patch = dir_ / "pb";
    struct Row {
        const char* name;
        int levels;
        int width;
    };
    const Row rows[] = {
        {"1,100 folders side by side", 1, 1100},
        {"three levels of 400", 3, 400},
    };
    const kova_test::OwnMountsRun run = kova_test::runWithOwnMounts([&] {
        struct rlimit limit {};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        limit.rlim_cur = 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            fs::remove_all(build);
            writeFile(build / "old/z.txt", "previous z");
            writeFile(build / "new/notes.txt", "the build's notes");
            const fs::path last = fs::path("new") / kova_test::makeNestedLevels(build / "new", row.levels, row.width);
            writeFile(build / last / "notes.txt", "the notes of the last folder");
            const std::map<std::string, std::string> before = snapshot(build);
            fs::create_directories(patch);
            ASSERT_EQ(::mount((build / last).c_str(), patch.c_str(), nullptr, MS_BIND, nullptr), 0)
                << std::strerror(errno);

            kova_test::ProgramSpec spec = programFor({"-runbatch", "-appid=mygame", "-v=1.0", "-prePath=old",
                                                      "-nextPath=new", "-patchPath=" + patch.string()});
            spec.workDir = build.string();
            const kova_test::ProgramResult result = kova_test::runProgram(spec);

            EXPECT_EQ(result.exitCode, exitStatusOf(-103)) << result.out << result.err;
            EXPECT_TRUE(inOrder(unstampedLines(result.out),
                                {patch.string() + " lies inside the current version folder new; the patch folder "
                                                  "must lie outside both version folders!",
                                 "Process Done..."}))
                << result.out;
            EXPECT_EQ(snapshot(build), before);
            EXPECT_EQ(::umount2(patch.c_str(), MNT_DETACH), 0);
            fs::remove_all(patch);
        }
        EXPECT_TRUE(service_->records().empty());
    });
    if (run == kova_test::OwnMountsRun::Unavailable)
        GTEST_SKIP() << "no mount namespace of its own can be made here; it needs root (CAP_SYS_ADMIN)";
    EXPECT_EQ(run, kova_test::OwnMountsRun::Passed) << "see the failures the child printed above";
}
