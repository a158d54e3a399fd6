// sbflupl and a folder that changes while its archiver packs it: the upload
// compares what the archive holds with what the metadata describes, file by
// file, so a file rewritten or removed while it was packed ends the upload
// with an error naming it before anything is posted, whatever its times say
// (a file system that stamps whole seconds included), and a change that
// alters nothing the upload sends (a hard link made elsewhere) passes.
//
// Each race is held, not timed: the archiver (bz.exe, or zip on the macOS
// build) is held where it names its finished archive, after it has read
// every file, and the test changes the folder there.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "support/call_hold.h"
#include "support/forked_child.h"
#include "uploader_support.h"

namespace {

using namespace uploader_test;

class UploaderPackingRace : public UploaderTest {
protected:
    // The last line before "Process Done...": the run's error.
    static std::string errorLine(const kova_test::ProgramResult& result)
    {
        const std::vector<std::string> lines = unstampedLines(result.out);
        return lines.size() >= 2 && lines.back() == "Process Done..." ? lines[lines.size() - 2] : std::string();
    }

    // A release upload of `upload` on the build `platform` ("W": bz.exe,
    // "M": zip), its archiver held where it names the archive while
    // `change` runs.
    kova_test::ProgramResult releaseChangedWhilePacked(const fs::path& upload, const std::string& platform,
                                                       const std::function<void()>& change)
    {
        const fs::path holdFolder = dir_ / ("hold-" + platform);
        fs::create_directories(holdFolder);
        kova_test::CallHold hold(holdFolder, kova_test::CallHold::Call::RenameByPath, "newgame_1.0.zip");
        kova_test::ProgramSpec spec = programFor(
            {"-appid=newgame", "-v=1.0", "--release", "-runbatch", "-p=" + platform, "--filepath=" + upload.string()});
        spec.env["LAUNCHER_PLATFORM"] = platform;
        hold.applyTo(spec);
        kova_test::RunningProgram program(spec);
        program.closeInput();
        if (!hold.waitUntilHeld(program)) {
            ADD_FAILURE() << "the archiver was never held: " << program.outputSoFar();
            return program.finish();
        }
        change();
        hold.release();
        return program.finish();
    }

    void startNewGameService()
    {
        startService({{"applications", {{"newgame", {{"versions", nlohmann::json::array()}}}}},
                      {"processing", {{"percents", {100}}, {"message", "Merging"}}}});
    }

    // The release's archive and standalone metadata as the service stored
    // them, both describing `files`.
    void expectSentAsTheyAre(const std::map<std::string, std::string>& files)
    {
        const auto sent = posts();
        ASSERT_EQ(sent.size(), 1u);
        const auto parts = checkForm(sent.back(),
                                     {"platform", "replace", "release", "origin", "originHash", "metadata", "metadataHash"},
                                     {{"origin", "newgame_1.0.zip"}, {"metadata", "newgame_1.0_metadatas.zip"}});
        const fs::path storage = service_->storageDir();
        EXPECT_EQ(zipFiles(storage / parts.at("origin").at("stored").get<std::string>()), files);
        const auto metadataZip = zipFiles(storage / parts.at("metadata").at("stored").get<std::string>());
        ASSERT_EQ(metadataZip.count("standalone.metadata"), 1u);
        EXPECT_EQ(metadataRecords(metadataZip.at("standalone.metadata")), expectedRecords(files));
    }
};

// A file removed, or rewritten with other bytes of the same size, after the
// archiver read it: the archive would hold what the metadata does not
// describe. A hard link to a packed file made in another folder changes the
// file's status, not what is sent: the upload goes on.
TEST_F(UploaderPackingRace, WhatChangesWhileItIsPackedIsComparedByContentNotByTime)
{
    startNewGameService();
    struct Case {
        const char* what;
        const char* platform;
        std::function<void(const fs::path& upload, const fs::path& elsewhere)> change;
        std::string refused;  // the entry named; empty: accepted
    };
    const std::vector<Case> cases = {
        {"a file removed, bz.exe", "W", [](const fs::path& upload, const fs::path&) { fs::remove(upload / "Data/b.bin"); },
         "Data/b.bin"},
        {"a file removed, zip", "M", [](const fs::path& upload, const fs::path&) { fs::remove(upload / "Data/b.bin"); },
         "Data/b.bin"},
        {"a file rewritten, bz.exe", "W",
         [](const fs::path& upload, const fs::path&) { writeFile(upload / "Data/b.bin", noise(3000, 9)); },
         "Data/b.bin"},
        {"a hard link made in another folder, bz.exe", "W",
         [](const fs::path& upload, const fs::path& elsewhere) {
             fs::create_hard_link(upload / "Data/b.bin", elsewhere / "b.bin");
         },
         ""},
        {"a hard link made in another folder, zip", "M",
         [](const fs::path& upload, const fs::path& elsewhere) {
             fs::create_hard_link(upload / "game.bin", elsewhere / "game.bin");
         },
         ""},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path upload = dir_ / ("up" + std::to_string(row));
        const fs::path elsewhere = dir_ / ("elsewhere" + std::to_string(row));
        ++row;
        const std::map<std::string, std::string> files = {{"game.bin", noise(5000, 1)},
                                                          {"Data/b.bin", noise(3000, 2)}};
        for (const auto& [name, data] : files)
            writeFile(upload / name, data);
        fs::create_directories(elsewhere);
        const std::size_t postsBefore = posts().size();

        const kova_test::ProgramResult result =
            releaseChangedWhilePacked(upload, c.platform, [&] { c.change(upload, elsewhere); });
        if (c.refused.empty()) {
            ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
            expectSentAsTheyAre(files);
            // The next row's run starts from a service that has this version.
            startNewGameService();
            continue;
        }
        EXPECT_EQ(result.exitCode, exitStatusOf(-100)) << result.out;
        EXPECT_EQ(errorLine(result),
                  "[ERROR] " + (upload / c.refused).string() + " changed while the upload packed it; upload again.")
            << result.out;
        EXPECT_EQ(posts().size(), postsBefore);
    }
}

// On a file system that stamps whole seconds (ext2 with 128-byte inodes, as
// FAT and some network shares), a file rewritten in the second its packing
// began keeps a change time from before that moment; the content says it
// changed.
TEST_F(UploaderPackingRace, AFileRewrittenWhilePackedOnAFileSystemOfWholeSecondsIsRefused)
{
    startNewGameService();
    const fs::path image = dir_ / "ext2.img";
    const fs::path mounted = dir_ / "ext2";
    fs::create_directories(mounted);
    {
        const kova_test::ProgramResult made = kova_test::runProgram(
            {"/usr/sbin/mkfs.ext2", {"-q", "-F", "-I", "128", image.string(), "8192"}, {}, {}, "", std::chrono::seconds(60)});
        if (made.exitCode != 0)
            GTEST_SKIP() << "mkfs.ext2 cannot make the image: " << made.err;
    }
    const kova_test::OwnMountsRun run = kova_test::runWithOwnMounts(
        [&] {
            const fs::path upload = mounted / "build";
            const std::map<std::string, std::string> files = {{"game.bin", noise(5000, 1)},
                                                              {"Data/b.bin", noise(3000, 2)}};
            for (const auto& [name, data] : files)
                writeFile(upload / name, data);
            struct stat status {};
            ASSERT_EQ(::stat((upload / "game.bin").c_str(), &status), 0);
            ASSERT_EQ(status.st_ctim.tv_nsec, 0) << "the image stamps whole seconds";
            const kova_test::ProgramResult result = releaseChangedWhilePacked(
                upload, "M", [&] { writeFile(upload / "Data/b.bin", noise(3000, 9)); });

            EXPECT_EQ(result.exitCode, exitStatusOf(-100)) << result.out;
            EXPECT_EQ(errorLine(result), "[ERROR] " + (upload / "Data/b.bin").string() +
                                             " changed while the upload packed it; upload again.")
                << result.out;
            EXPECT_TRUE(posts().empty());
            EXPECT_EQ(::umount2(mounted.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        },
        [&] {
            // The loop device goes with the mount (mount -o loop clears it).
            const kova_test::ProgramResult mount = kova_test::runProgram(
                {"/usr/bin/mount", {"-t", "ext2", "-o", "loop", image.string(), mounted.string()}, {}, {}, "",
                 std::chrono::seconds(60)});
            return mount.exitCode == 0;
        });
    if (run == kova_test::OwnMountsRun::Unavailable)
        GTEST_SKIP() << "no loop-mounted image in a mount namespace of its own can be made here (needs root)";
    EXPECT_EQ(run, kova_test::OwnMountsRun::Passed) << "see the failures the child printed above";
}

}  // namespace
