#include "platform/misc_process.h"

#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/desktop_home.h"
#include "platform/private_tmp.h"
#include "platform/process_table.h"

namespace {

namespace Misc = KOVA::Platform::Misc;
namespace fs = std::filesystem;
using KOVA::Platform::ChildProcess;

class ProcessTest : public kova_test::DesktopHome {
protected:
    // Copies `sleep` into the test's folder under `name` and starts it.
    std::unique_ptr<ChildProcess> startProbe(const fs::path& folder, const std::string& name)
    {
        fs::create_directories(folder);
        const fs::path program = folder / name;
        if (!fs::exists(program))
            fs::copy_file("/bin/sleep", program);
        auto child = std::make_unique<ChildProcess>();
        EXPECT_TRUE(child->start({program.string(), "60"})) << child->errorText();
        return child;
    }
};

// Not ASCII, so the wide text really is converted; the test's process id
// keeps test programs running side by side apart.
const std::string kProbe = "kova_pr\xC3\xB8" "be" + std::to_string(::getpid());
const std::wstring kWideProbe = L"kova_pr\u00F8be" + std::to_wstring(::getpid());

TEST_F(ProcessTest, FindsAChildByNameAndPath)
{
    const fs::path program = root() / "bin" / kProbe;
    auto child = startProbe(root() / "bin", kProbe);
    const std::wstring widePath = L"" + std::wstring(root().wstring()) + L"/bin/" + kWideProbe;

    EXPECT_TRUE(Misc::FindProcessByNamePath(kWideProbe, widePath));
    EXPECT_FALSE(Misc::FindProcessByNamePath(L"KOVA_PR\u00D8BE" + std::to_wstring(::getpid()), widePath));  // names are case-sensitive
    EXPECT_FALSE(Misc::FindProcessByNamePath(kWideProbe, std::wstring(root().wstring()) + L"/other/" + kWideProbe));
    EXPECT_FALSE(Misc::FindProcessByNamePath(kWideProbe, L"bin/" + kWideProbe));  // whole path only

    // A program removed while it runs is still found by the path it had.
    fs::remove(program);
    EXPECT_TRUE(Misc::FindProcessByNamePath(kWideProbe, widePath));

    child->kill();
    child->wait();
    EXPECT_FALSE(Misc::FindProcessByNamePath(kWideProbe, widePath));
}

TEST_F(ProcessTest, ProcessIdByNameSkipsTheGivenOne)
{
    EXPECT_EQ(Misc::GetProcessIdByNameExceptSelf(kWideProbe, 0), 0u);
    auto first = startProbe(root() / "a", kProbe);
    auto second = startProbe(root() / "b", kProbe);
    const unsigned long low = std::min(first->pid(), second->pid());
    const unsigned long high = std::max(first->pid(), second->pid());

    EXPECT_EQ(Misc::GetProcessIdByNameExceptSelf(kWideProbe, 0), low);
    EXPECT_EQ(Misc::GetProcessIdByNameExceptSelf(kWideProbe, low), high);
    EXPECT_EQ(Misc::GetProcessIdByNameExceptSelf(L"kova_pr", 0), 0u);  // no partial names

    second->kill();
    second->wait();
    first->kill();
    first->wait();
    EXPECT_EQ(Misc::GetProcessIdByNameExceptSelf(kWideProbe, 0), 0u);
}

TEST(ProcessTable, WideTextBecomesUtf8)
{
    EXPECT_EQ(KOVA::Platform::utf8FromWide(L"a\u00F8\u20AC\U0001F600"), "a\xC3\xB8\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(KOVA::Platform::utf8FromWide(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

// --- single instance -----------------------------------------------------

// A second process started while a first holds the guard: the first says
// how each step went through a pipe, the test decides when it moves on.
class GuardHolder {
public:
    // `take` runs in the child and answers whether another instance runs;
    // with `user`, the child first becomes that user (answer 'E' when it
    // cannot).
    explicit GuardHolder(bool (*take)(), std::optional<uid_t> user = std::nullopt)
    {
        if (::pipe(report_) != 0 || ::pipe(command_) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report_[0]);
            ::close(command_[1]);
            const bool switched =
                !user || (::setgroups(0, nullptr) == 0 && ::setgid(*user) == 0 && ::setuid(*user) == 0);
            char answer = !switched ? 'E' : take() ? 'D' : 'F';  // duplicate / first
            (void)::write(report_[1], &answer, 1);
            char command = 0;
            while (::read(command_[0], &command, 1) == 1) {
                if (command == 'r') {
                    Misc::releaseDuplicateChecker();
                    answer = 'R';
                    (void)::write(report_[1], &answer, 1);
                }
            }
            ::_exit(0);  // the test closed the pipe
        }
        ::close(report_[1]);
        ::close(command_[0]);
    }
    ~GuardHolder() { end(); }

    char answer()
    {
        char c = 0;
        return ::read(report_[0], &c, 1) == 1 ? c : 0;
    }
    void release()
    {
        const char c = 'r';
        (void)::write(command_[1], &c, 1);
    }
    void end()
    {
        if (pid_ <= 0)
            return;
        ::close(command_[1]);
        ::close(report_[0]);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int report_[2] = {-1, -1};
    int command_[2] = {-1, -1};
};

struct GuardCase {
    const char* name;
    bool (*take)();
    std::string lockName;
};

class SingleInstanceTest : public kova_test::DesktopHome, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(SingleInstanceTest, HeldByOneProcessSeenByASecondReleasedOnExit)
{
    const GuardCase& c = GetParam();
    GuardHolder first(c.take);
    ASSERT_EQ(first.answer(), 'F');
    EXPECT_TRUE(fs::exists(root() / "runtime" / (c.lockName + ".lock")));
    {
        GuardHolder second(c.take);
        EXPECT_EQ(second.answer(), 'D');
    }
    first.end();
    GuardHolder third(c.take);
    EXPECT_EQ(third.answer(), 'F');
}

TEST_P(SingleInstanceTest, ReleasedWhenAsked)
{
    const GuardCase& c = GetParam();
    GuardHolder first(c.take);
    ASSERT_EQ(first.answer(), 'F');
    first.release();
    ASSERT_EQ(first.answer(), 'R');
    GuardHolder second(c.take);
    EXPECT_EQ(second.answer(), 'F');
}

INSTANTIATE_TEST_SUITE_P(Guards, SingleInstanceTest,
                         ::testing::Values(GuardCase{"fixed", &Misc::isDuplicateRun, "KOVA_LAUNCHER_PROGRAM"},
                                           GuardCase{"executable", &Misc::isDuplicateRunEx,
                                                     "kova_platform_tests"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcessTest, AProcessAskingTwiceKeepsItsGuard)
{
    const kova_test::ForkedExit exit = kova_test::runForked([] {
        const bool first = Misc::isDuplicateRun();
        const bool again = Misc::isDuplicateRun();
        Misc::releaseDuplicateChecker();
        Misc::releaseDuplicateChecker();  // nothing left to release
        return (first ? 1 : 0) | (again ? 2 : 0);
    });
    EXPECT_EQ(exit.code, 0);
}

// A link placed where the lock file goes is not followed: nothing is made
// at its target.
TEST_F(ProcessTest, GuardNeverFollowsALink)
{
    const fs::path target = root() / "target-of-link";
    fs::create_symlink(target, root() / "runtime/KOVA_LAUNCHER_PROGRAM.lock");
    const kova_test::ForkedExit exit = kova_test::runForked([] { return Misc::isDuplicateRun() ? 1 : 0; });
    EXPECT_EQ(exit.code, 0);
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(ProcessTest, GuardLockFileIsInTheUsersRuntimeFolder)
{
    EXPECT_EQ(Misc::duplicateGuardPath("NAME"), (root() / "runtime/NAME.lock").string());
    std::string privateLock = "/tmp/kova-runtime-";
    privateLock += std::to_string(::geteuid());
    privateLock += "/NAME.lock";
    set("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(Misc::duplicateGuardPath("NAME"), privateLock);
    set("XDG_RUNTIME_DIR", "relative/folder");
    EXPECT_EQ(Misc::duplicateGuardPath("NAME"), privateLock);
}

// --- another user in /tmp, without a runtime folder ---------------------------

// Root's processes without XDG_RUNTIME_DIR, in a /tmp of their own where
// nobody got first. Each case runs in a forked child, so guards taken there
// end with it.
using GuardWithAnotherUserInTmp = kova_test::AnotherUserInTmp;

// Where the guard's lock of user `uid` once was, straight in /tmp.
std::string oldTmpLockPath(uid_t uid)
{
    std::string path = "/tmp/";
    path += Misc::kLauncherMutexName;
    path += '-';
    path += std::to_string(uid);
    path += ".lock";
    return path;
}

TEST_F(GuardWithAnotherUserInTmp, ALockHeldByAnotherUserAtTheOldNameMeansNothing)
{
    inPrivateTmp([] {
        kova_test::PeerAsNobody holder("hold-lock", oldTmpLockPath(::getuid()));
        ASSERT_TRUE(holder.ready()) << holder.output();

        GuardHolder first(&Misc::isDuplicateRun);
        EXPECT_EQ(first.answer(), 'F') << "nobody's lock was taken for another instance";
        GuardHolder second(&Misc::isDuplicateRun);
        EXPECT_EQ(second.answer(), 'D') << "the guard is on: a second instance is seen";
    });
}

// The other way round: a file another user made at the old name kept the
// user from opening it, which switched the guard off.
TEST_F(GuardWithAnotherUserInTmp, AFileMadeByAnotherUserAtTheOldNameMeansNothing)
{
    inPrivateTmp([] {
        kova_test::writeFile(oldTmpLockPath(kova_test::kNobody), "");
        fs::permissions(oldTmpLockPath(kova_test::kNobody), fs::perms::owner_read | fs::perms::owner_write);

        GuardHolder first(&Misc::isDuplicateRun, kova_test::kNobody);
        EXPECT_EQ(first.answer(), 'F');
        GuardHolder second(&Misc::isDuplicateRun, kova_test::kNobody);
        EXPECT_EQ(second.answer(), 'D') << "the guard is on: a second instance is seen";
    });
}

TEST_F(GuardWithAnotherUserInTmp, APrivateFolderTakenByAnotherUserIsNotUsed)
{
    std::string folder = "/tmp/kova-runtime-";
    folder += std::to_string(::geteuid());
    inPrivateTmp([&folder] {
        KOVA::Platform::ChildProcess planter;
        ASSERT_TRUE(planter.start(kova_test::asNobody({"mkdir", "-m", "0755", folder}))) << planter.errorText();
        ASSERT_TRUE(planter.wait()->succeeded());

        testing::internal::CaptureStderr();
        const bool duplicate = Misc::isDuplicateRun();
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(duplicate);
        std::string refusal = "The private runtime folder ";
        refusal += folder;
        refusal += " is not used: it belongs to user 65534\n";
        EXPECT_NE(errors.find(refusal), std::string::npos) << errors;
        EXPECT_NE(errors.find("Failed to create the instance lock KOVA_LAUNCHER_PROGRAM: no runtime folder\n"),
                  std::string::npos)
            << errors;
        EXPECT_TRUE(fs::is_empty(folder)) << "nothing was made in the other user's folder";
    });
}

}  // namespace
