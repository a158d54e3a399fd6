// sbflupl with an archiver's leftover in its archive folder temp/ while a
// process holds a file open on a share that stopped answering, through the
// real programs against the stand-in: the sweep of temp/ never asks the
// held file's file system, so the upload ends as it would without the
// leftover, and the leftover is gone.
//
// The share: a FUSE file system of the test (support/test_fuse.h), mounted
// in a mount namespace of the test's own, that holds its answer to any
// question sbflupl asks about the held file's attributes until the test
// lets it go. The test waits for whichever comes first, sbflupl's end or
// such a question; its limit is only against a hang.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/forked_child.h"
#include "support/test_fuse.h"
#include "uploader_support.h"

namespace {

using namespace uploader_test;

// The held file's inode number: any will do, the share is a file system of
// its own.
constexpr std::uint64_t kSharedFileInode = 4242;
constexpr int kRunLimitMs = 120000;

class UploaderStalledShare : public UploaderTest {};

}  // namespace

TEST_F(UploaderStalledShare, TheArchiveFolderSweepNeverWaitsForTheShareOfAFileAProcessHolds)
{
    writeFile(uploadFolder() / "game.bin", noise(20000, 1));
    writeFile(patchFolder() / "level.pak_patch", "patch");
    startService({{"applications", {{"mygame", {{"versions", {{{"version", "1.0"}, {"release", 1}}}}}}}},
                  {"processing", {{"percents", {100}}, {"message", "Merging"}}}});
    // What a bz.exe killed with an earlier upload left.
    const fs::path leftover = archiveFolder() / "mygame_1.1_patch.zip.k3j9q2";
    writeFile(leftover, "left by a killed archiver");
    const std::string uploader = fs::canonical(program_).string();

    const kova_test::OwnMountsRun run = kova_test::runWithOwnMounts([&] {
        const fs::path share = dir_ / "share";
        fs::create_directories(share);
        kova_test::TestFuse fuse(kSharedFileInode);
        ASSERT_EQ(fuse.mountAt(share.string()), 0) << "the share cannot be mounted";
        const int held = ::open((share / "held").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0) << std::strerror(errno);
        fuse.watch(uploader, true);

        kova_test::RunningProgram program(
            programFor({"-appid=mygame", "-v=1.1", "--notfirstupload", "-runbatch"}));
        program.closeInput();
        const int ended = static_cast<int>(::syscall(SYS_pidfd_open, program.pid(), 0));
        ASSERT_GE(ended, 0) << std::strerror(errno);
        pollfd first[2] = {{ended, POLLIN, 0}, {fuse.askedFd(), POLLIN, 0}};
        int ready = -1;
        while ((ready = ::poll(first, 2, kRunLimitMs)) < 0 && errno == EINTR) {
        }
        ::close(ended);
        EXPECT_GT(ready, 0) << "neither an end nor a question";
        EXPECT_EQ(fuse.watchedQuestions(), 0) << "sbflupl waited for the share of a file another process holds";
        fuse.letGo();
        const kova_test::ProgramResult result = program.finish();
        ::close(held);

        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_TRUE(has(unstampedLines(result.out), "Process Done...")) << result.out;
        EXPECT_FALSE(fs::exists(leftover)) << "the leftover stayed";
        EXPECT_TRUE(fs::exists(archiveFolder() / "mygame_1.1_patch.zip"));
    });
    if (run == kova_test::OwnMountsRun::Unavailable)
        GTEST_SKIP() << "no mount namespace of its own can be made here; it needs root (CAP_SYS_ADMIN)";
    EXPECT_EQ(run, kova_test::OwnMountsRun::Passed) << "see the failures the child printed above";
}
