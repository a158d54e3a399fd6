// Scenarios where another user gets to /tmp first, kept off the machine's
// own /tmp.
//
// runInPrivateTmp runs a test body as runWithOwnMounts does
// (support/forked_child.h: a forked child with a mount namespace of its
// own), with an empty tmpfs on /tmp (mode 1777, as /tmp is). Whatever the
// body and the programs it starts plant or make there (other users' files,
// the user's private runtime folder) never meets the real /tmp, a user's
// own runtime folder there, or another test program running at the same
// time; only the build folder, when it lies below /tmp, is bound back in at
// its own path.
//
// Needs root: a mount namespace takes CAP_SYS_ADMIN, and the second user
// (nobody, 65534) is reached through setpriv.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/desktop_home.h"
#include "support/run_program.h"

namespace kova_test {

inline constexpr unsigned kNobody = 65534;

using PrivateTmpRun = OwnMountsRun;

// A build folder below /tmp (a clone built there) would vanish under the
// new tmpfs: it is bound back at its own path from a descriptor opened
// before the tmpfs was mounted. True when the build folder is reachable in the new /tmp.
inline bool keepBuildFolderIn(const std::string& build, int kept)
{
    if (build.rfind("/tmp/", 0) != 0)
        return true;
    std::error_code ec;
    std::filesystem::create_directories(build, ec);
    const std::string from = "/proc/self/fd/" + std::to_string(kept);
    return !ec && ::mount(from.c_str(), build.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

inline PrivateTmpRun runInPrivateTmp(const std::function<void()>& body)
{
    const std::string build = buildDir();
    return runWithOwnMounts(body, [&build] {
        // Opened in the new namespace: a bind takes its source from there.
        const int kept = ::open(build.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const bool ready = kept >= 0 &&
                           ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0 &&
                           keepBuildFolderIn(build, kept);
        if (kept >= 0)
            ::close(kept);
        return ready;
    });
}

// A fixture for root's processes without XDG_RUNTIME_DIR in a /tmp where
// the user nobody got first: skips without root or a mount namespace.
class AnotherUserInTmp : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: a /tmp of its own (mount namespace) and a second user (nobody) through "
                            "setpriv";
    }

    // Runs `body` through runInPrivateTmp with XDG_RUNTIME_DIR unset there.
    void inPrivateTmp(const std::function<void()>& body)
    {
        const PrivateTmpRun run = runInPrivateTmp([&body] {
            ::unsetenv("XDG_RUNTIME_DIR");
            body();
        });
        if (run == PrivateTmpRun::Unavailable)
            GTEST_SKIP() << "no mount namespace can be made here";
        EXPECT_EQ(run, PrivateTmpRun::Passed) << "see the failures the child printed above";
    }
};

// `argv` run as the user nobody, without any group of root's.
inline std::vector<std::string> asNobody(const std::vector<std::string>& argv)
{
    std::vector<std::string> wrapped = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

// The platform peer run as nobody in `mode` with `path` until the object
// goes. For use inside runInPrivateTmp: the peer is copied into that /tmp,
// where nobody may run it whatever the modes of the build folder.
class PeerAsNobody {
public:
    PeerAsNobody(const std::string& mode, const std::string& path)
    {
        const std::filesystem::path bin = "/tmp/peer-bin";
        std::filesystem::create_directories(bin);
        std::filesystem::permissions(bin, std::filesystem::perms(0755));
        const std::filesystem::path program = bin / "kova_platform_peer";
        if (!std::filesystem::exists(program))
            std::filesystem::copy_file(buildDir() + "/tests/kova_platform_peer", program);
        std::filesystem::permissions(program, std::filesystem::perms(0755));
        const std::vector<std::string> argv = asNobody({program.string(), mode, path});
        ProgramSpec spec;
        spec.program = argv.front();
        spec.args.assign(argv.begin() + 1, argv.end());
        peer_ = std::make_unique<RunningProgram>(spec);
        ready_ = peer_->waitForOutput("ready\n", std::chrono::seconds(20));
    }
    ~PeerAsNobody() { peer_->finish(); }

    bool ready() const { return ready_; }
    std::string output() const { return peer_->outputSoFar(); }

private:
    std::unique_ptr<RunningProgram> peer_;
    bool ready_ = false;
};

}  // namespace kova_test
