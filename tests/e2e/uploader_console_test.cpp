// sbflupl's key-press confirmation on a real terminal (a pseudo-terminal
// the test holds): one key without Enter and without echo, the terminal
// mode put back on every way out, and the end of input taken as a key.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "uploader_support.h"

// The test's own environment, copied into the child's.
extern char** environ;

namespace {

using namespace uploader_test;

// The program with a pseudo-terminal as its standard input, output and
// error. The test keeps the terminal's other end and the terminal itself
// open, so its mode can be read after the program has ended.
class TerminalRun {
public:
    // Opens the pseudo-terminal's master end, then its terminal end, and starts the program with
    // the terminal as its standard input, output and error. Both descriptors are marked
    // close-on-exec, so the child holds the terminal only through the copies on descriptors 0 to
    // 2.
    explicit TerminalRun(const kova_test::ProgramSpec& spec)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        terminal_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        if (terminal_ < 0)
            throw std::runtime_error("cannot open the pseudo-terminal");
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(terminal_, F_SETFD, FD_CLOEXEC);

        // Inherited entries that spec.env overrides or spec.unsetEnv names are dropped, then
        // spec.env is added. For example, a parent PATH=/a with spec.env PATH=/b leaves only
        // PATH=/b.
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            if (!spec.env.count(name) &&
                std::find(spec.unsetEnv.begin(), spec.unsetEnv.end(), name) == spec.unsetEnv.end())
                environment.push_back(text);
        }
        for (const auto& [name, value] : spec.env)
            environment.push_back(name + "=" + value);
        std::vector<std::string> arguments{spec.program};
        arguments.insert(arguments.end(), spec.args.begin(), spec.args.end());
        // argv and envp point into the arguments and environment strings, which stay alive until
        // posix_spawn returns.
        std::vector<char*> argv, envp;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd < 3; ++fd)
            posix_spawn_file_actions_adddup2(&actions, terminal_, fd);
        // The child starts in spec.workDir.
        posix_spawn_file_actions_addchdir_np(&actions, spec.workDir.c_str());
        const int failed = posix_spawn(&pid_, spec.program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0)
            throw std::runtime_error("cannot start " + spec.program);
    }

    // A child still running at destruction is killed and reaped. After a successful finish(), pid_
    // is -1 and this step is skipped.
    ~TerminalRun()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
        close(terminal_);
    }

    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    // Reads the mode through the terminal end the test keeps open, so it is still readable after
    // the program has exited.
    termios mode() const
    {
        termios now{};
        tcgetattr(terminal_, &now);
        return now;
    }

    // Reads what the program wrote until it holds `text` (bounded wait).
    bool waitForOutput(const std::string& text)
    {
        // At most 600 rounds of up to 100 ms each, about a minute.
        for (int i = 0; i < 600 && output_.find(text) == std::string::npos; ++i)
            pump(100);
        return output_.find(text) != std::string::npos;
    }

    // Waits (bounded) until the terminal's mode satisfies `test`.
    template <typename Test>
    bool waitForMode(Test test) const
    {
        // At most 600 × 10 ms, about six seconds.
        for (int i = 0; i < 600; ++i) {
            if (test(mode()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Bytes written to the master end arrive at the program as typed keys.
    void type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
    void signal(int number) { kill(pid_, number); }

    // Waits (bounded) for the end; the exit status, or -1.
    int finish()
    {
        for (int i = 0; i < 600; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                pump(50);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            pump(100);
        }
        return -1;
    }

    const std::string& output() const { return output_; }

private:
    // Reads at most one 4096-byte chunk per call, and only if data arrives within waitMs.
    void pump(int waitMs)
    {
        pollfd ready{master_, POLLIN, 0};
        if (poll(&ready, 1, waitMs) <= 0)
            return;
        char buffer[4096];
        const ssize_t count = read(master_, buffer, sizeof buffer);
        if (count > 0)
            output_.append(buffer, static_cast<size_t>(count));
    }

    int master_ = -1;
    int terminal_ = -1;
    pid_t pid_ = -1;
    std::string output_;
};

const std::string kPrompt = "Ready to send data. Press Any key to continue the process..";

// Raw here means echo and line buffering are both off; cooked, below, means both are on.
bool keysRaw(const termios& mode)
{
    return (mode.c_lflag & (ECHO | ICANON)) == 0;
}

bool keysCooked(const termios& mode)
{
    return (mode.c_lflag & (ECHO | ICANON)) == (ECHO | ICANON);
}

class UploaderConsole : public UploaderTest {
protected:
    void SetUp() override
    {
        UploaderTest::SetUp();
        // The installer folder needs a file, or the upload stops with its empty-folder error
        // before the prompt.
        writeFile(installerFolder() / "KovaSetup.exe", noise(1000, 8));
        startService(nlohmann::json::object());
    }

    // An installer upload that asks for the key.
    kova_test::ProgramSpec confirmingUpload() const
    {
        return programFor({"-appid=launcher", "--api=installer", "-v=3.0"});
    }
};

}  // namespace

TEST_F(UploaderConsole, OneKeyWithoutEchoLetsTheUploadGoOn)
{
    TerminalRun program(confirmingUpload());
    // Before the prompt the terminal is in its default cooked mode.
    ASSERT_TRUE(keysCooked(program.mode()));
    ASSERT_TRUE(program.waitForOutput(kPrompt)) << program.output();
    // The switch to raw mode may come after the prompt text, so the test waits for it rather than
    // checking once.
    ASSERT_TRUE(program.waitForMode(keysRaw));
    EXPECT_TRUE(posts().empty());

    // Any echo of the key would appear after the prompt. Searching for 'Q' from promptEnd onward
    // checks that nothing was echoed.
    const size_t promptEnd = program.output().find(kPrompt) + kPrompt.size();
    program.type("Q");
    // One key with no Enter is enough for the upload to go on and exit 0.
    EXPECT_EQ(program.finish(), 0) << program.output();
    EXPECT_EQ(program.output().find('Q', promptEnd), std::string::npos) << program.output();
    EXPECT_NE(program.output().find("Process Done..."), std::string::npos);
    EXPECT_EQ(posts().size(), 1u);
    // The mode is put back once the program has ended.
    EXPECT_TRUE(keysCooked(program.mode()));
}

TEST_F(UploaderConsole, CtrlCAtThePromptPutsTheTerminalBack)
{
    TerminalRun program(confirmingUpload());
    ASSERT_TRUE(program.waitForOutput(kPrompt)) << program.output();
    ASSERT_TRUE(program.waitForMode(keysRaw));
    // SIGINT arrives while the terminal is raw. The program must exit 1 without "Process Done..."
    // and still restore cooked mode.
    program.signal(SIGINT);
    EXPECT_EQ(program.finish(), 1) << program.output();
    EXPECT_NE(program.output().find("Stopping the process...."), std::string::npos);
    EXPECT_EQ(program.output().find("Process Done..."), std::string::npos);
    EXPECT_TRUE(keysCooked(program.mode()));
    EXPECT_TRUE(posts().empty());
}

TEST_F(UploaderConsole, TheEndOfInputCountsAsAKey)
{
    // Here standard input is not a terminal and is empty at once, so end of input takes the place
    // of the key.
    const kova_test::ProgramResult result = kova_test::runProgram(confirmingUpload(), "");
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_TRUE(inOrder(unstampedLines(result.out), {kPrompt, "Uploading data....", "Process Done..."}));
    EXPECT_EQ(posts().size(), 1u);
}
