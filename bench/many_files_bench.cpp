// A large build of many small files through the real programs, next to the
// same work done another way.
//
//   many_files_bench [--files N] [--steps LIST] [--cpus LIST] [--programs DIR]
//                    [--standin PATH] [--work DIR] [--repeats N]
//                    [--keep-patch DIR] [--compare-patch DIR|DIGEST]
//
// The build: N files (default 100,000) of 100 B to 3 KiB of pseudo-random
// bytes in 2,000 folders three levels deep; the next version changes a few
// bytes of 1 % of them, adds 20 and removes 20. A third tree holds the next
// version's bytes in 100 files. Every byte comes from a fixed seed, so each
// run writes the same trees; they are kept in the work folder and written
// again only when the file count differs.
//
// Steps, each run `--repeats` times, in this order:
//   sha1sum    sha1sum of every file of both versions, in one process
//   ptc        sbflPtc -runbatch: the patch folder of the next version
//              against the previous one, whose file list the stand-in
//              computes from the previous tree
//   upl-w-100  sbflupl --release of the 100-file tree (bz.exe packs it)
//   upl-w      sbflupl --release of the many-file next version
//   upl-m-100  the same two with LAUNCHER_PLATFORM=M (zip packs it)
//   upl-m
// Each program runs from a private copy (bz.exe beside sbflupl) with private
// HOME and XDG_DATA_HOME, against one stand-in service started for the
// benchmark. For each run the benchmark prints wall seconds, user and system
// CPU seconds and the peak resident size, all of that one child as wait4
// reports it: CPU includes the children it waited for (bz.exe, zip), and
// the peak is the largest of those processes, not their sum. The stand-in's
// own CPU during the step is printed beside it. Then the medians and the
// ratios sbflPtc / sha1sum and, for W and for M, sbflupl of the many files /
// sbflupl of the 100 files, with the goals.
//
// The patch folder of each sbflPtc run is summed up as a digest over every
// entry's relative name, kind, size and bytes, so two builds' outputs can be
// compared by digest; --compare-patch compares it with a saved folder (entry
// by entry) or a digest, and --keep-patch keeps a copy of the last one.
//
// The benchmark pins itself to --cpus (default 0,1) before it starts
// anything, so every child runs on the same cores. --programs names the
// folder holding the programs to measure, in a build's layout or flat
// (default: this build folder). Trees, logs (work/logs/STEP-RUN.out|err) and
// the stand-in's storage live in the work folder (default
// $TMPDIR/kova-many-files-bench).
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/patch_sha1.h"
#include "support/standin_process.h"
#include "support/test_children.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSeed = 0x6b6f76612d62656eULL;
constexpr std::size_t kDefaultFiles = 100000;
constexpr std::size_t kFolders = 2000;        // 10 x 10 x 20, three levels
constexpr std::size_t kMinSize = 100;
constexpr std::size_t kMaxSize = 3072;
constexpr std::size_t kChangedPerMille = 10;  // 1 % of the files
constexpr std::size_t kAdded = 20;
constexpr std::size_t kRemoved = 20;
constexpr std::size_t kBigFiles = 100;        // "the same bytes in 100 files"
// sha1sum's argument vector is measured against the kernel's limit for one
// exec: a quarter of the stack limit, and never more than 6 MiB. The child
// gets this stack limit so the 6 MiB are available.
constexpr rlim_t kSha1sumStack = rlim_t{64} << 20;
constexpr std::size_t kExecArgLimit = std::size_t{6} << 20;
// Trees "a" (previous) and "b" (next) and "c" (next in 100 files) have
// one-letter names so that the relative names of both versions fit one
// sha1sum command line.
const char* const kTreesStamp = "many-files trees, format 1, files ";

const std::vector<std::string> kAllSteps = {"sha1sum", "ptc", "upl-w-100", "upl-w", "upl-m-100", "upl-m"};

using Clock = std::chrono::steady_clock;

struct Options {
    std::size_t files = kDefaultFiles;
    std::vector<std::string> steps = kAllSteps;
    std::string cpus = "0,1";
    std::string programs;  // empty: this build folder
    std::string standin;   // empty: found with the programs
    std::string work;
    int repeats = 1;
    std::string keepPatch;
    std::string comparePatch;
};

struct Programs {
    std::string patchMaker, uploader, archiver, standin;
};

struct Measured {
    double wall = 0, user = 0, sys = 0;
    long peakKiB = 0;
    double standinCpu = 0;
    int exitCode = -1, signal = 0;
    bool ok() const { return signal == 0 && exitCode == 0; }
};

[[noreturn]] void usage(const std::string& problem)
{
    std::fprintf(stderr,
                 "many_files_bench: %s\n"
                 "usage: many_files_bench [--files N] [--steps LIST] [--cpus LIST] [--programs DIR]\n"
                 "                        [--standin PATH] [--work DIR] [--repeats N]\n"
                 "                        [--keep-patch DIR] [--compare-patch DIR|DIGEST]\n"
                 "steps: sha1sum,ptc,upl-w-100,upl-w,upl-m-100,upl-m (default: all)\n",
                 problem.c_str());
    std::exit(2);
}

std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> items;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        if (!item.empty())
            items.push_back(item);
    }
    return items;
}

std::size_t parseCount(const std::string& text, const std::string& option)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value == 0)
        usage(option + " needs a positive number, not \"" + text + "\"");
    return static_cast<std::size_t>(value);
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i], value;
        const std::size_t equals = name.find('=');
        if (equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        } else if (name.rfind("--", 0) == 0 && i + 1 < argc) {
            value = argv[++i];
        } else {
            usage("unknown or incomplete option " + name);
        }
        if (name == "--files")
            options.files = parseCount(value, name);
        else if (name == "--steps")
            options.steps = splitList(value);
        else if (name == "--cpus")
            options.cpus = value;
        else if (name == "--programs")
            options.programs = value;
        else if (name == "--standin")
            options.standin = value;
        else if (name == "--work")
            options.work = value;
        else if (name == "--repeats")
            options.repeats = static_cast<int>(std::min<std::size_t>(parseCount(value, name), 1000));
        else if (name == "--keep-patch")
            options.keepPatch = value;
        else if (name == "--compare-patch")
            options.comparePatch = value;
        else
            usage("unknown option " + name);
    }
    for (const std::string& step : options.steps) {
        if (std::find(kAllSteps.begin(), kAllSteps.end(), step) == kAllSteps.end())
            usage("unknown step " + step);
    }
    if (options.files < kAdded + kRemoved + 1)
        usage("--files must be more than " + std::to_string(kAdded + kRemoved));
    return options;
}

bool wants(const Options& options, const std::string& step)
{
    return std::find(options.steps.begin(), options.steps.end(), step) != options.steps.end();
}

// "0,1", "2-3" or a mix; every child inherits the set from this process.
void pinTo(const std::string& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const std::string& item : splitList(cpus)) {
        const std::size_t dash = item.find('-');
        const auto number = [&cpus](const std::string& text) {
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 6)
                usage("--cpus takes numbers and ranges such as 0,1 or 2-3, not \"" + cpus + "\"");
            return static_cast<std::size_t>(std::stoul(text));
        };
        const std::size_t first = number(item.substr(0, dash));
        const std::size_t last = dash == std::string::npos ? first : number(item.substr(dash + 1));
        for (std::size_t cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu)
            CPU_SET(cpu, &set);
    }
    if (CPU_COUNT(&set) == 0)
        usage("--cpus names no processor");
    if (::sched_setaffinity(0, sizeof(set), &set) != 0)
        throw std::runtime_error("cannot pin to processors " + cpus + ": " + std::strerror(errno));
}

// splitmix64: the same sequence on every platform and standard library.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

private:
    std::uint64_t state_;
};

void writeBytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

std::string readBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// "3/7/k": folder `index` of the three-level layout.
std::string folderName(std::size_t index)
{
    return std::to_string(index / 200) + "/" + std::to_string(index / 20 % 10) + "/" +
           static_cast<char>('a' + index % 20);
}

struct Trees {
    fs::path root;                    // holds a/, b/ and c/
    std::vector<std::string> a, b;    // relative to root, sorted: "a/3/7/k/f12.dat"
    std::uintmax_t aBytes = 0, bBytes = 0;
};

// Lists the regular files below root/tree as "tree/..." names, sorted.
std::vector<std::string> listTree(const fs::path& root, const std::string& tree, std::uintmax_t& bytes)
{
    std::vector<std::string> names;
    bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root / tree)) {
        if (entry.is_regular_file()) {
            names.push_back(entry.path().lexically_relative(root).generic_string());
            bytes += entry.file_size();
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

void writeTrees(const fs::path& root, std::size_t files)
{
    fs::remove_all(root);
    const std::size_t folders = std::min(kFolders, files);
    for (std::size_t f = 0; f < folders; ++f) {
        fs::create_directories(root / "a" / folderName(f));
        fs::create_directories(root / "b" / folderName(f));
    }
    Random random(kSeed);
    // Which files change, and which are removed: distinct picks.
    std::vector<char> fate(files, 0);  // 0 same, 1 changed, 2 removed
    auto pick = [&](std::size_t count, char what) {
        for (std::size_t done = 0; done < count;) {
            const std::size_t at = random.below(files);
            if (fate[at] == 0) {
                fate[at] = what;
                ++done;
            }
        }
    };
    pick(std::max<std::size_t>(1, files * kChangedPerMille / 1000), 1);
    pick(kRemoved, 2);

    const std::size_t perFolder = (files + folders - 1) / folders;
    std::string bytes;
    auto fill = [&](std::size_t size) {
        bytes.resize(size);
        for (std::size_t at = 0; at < size; at += 8) {
            const std::uint64_t word = random.next();
            std::memcpy(&bytes[at], &word, std::min<std::size_t>(8, size - at));
        }
    };
    for (std::size_t i = 0; i < files; ++i) {
        const std::string name = folderName(i / perFolder) + "/f" + std::to_string(i % perFolder) + ".dat";
        fill(kMinSize + random.below(kMaxSize - kMinSize + 1));
        writeBytes(root / "a" / name, bytes);
        if (fate[i] == 2)
            continue;
        if (fate[i] == 1) {
            // A few bytes, each made different from what it was.
            const std::size_t changes = 1 + random.below(4);
            for (std::size_t c = 0; c < changes; ++c)
                bytes[random.below(bytes.size())] ^= static_cast<char>(1 + random.below(255));
        }
        writeBytes(root / "b" / name, bytes);
    }
    for (std::size_t n = 0; n < kAdded; ++n) {
        fill(kMinSize + random.below(kMaxSize - kMinSize + 1));
        writeBytes(root / "b" / folderName(random.below(folders)) / ("n" + std::to_string(n) + ".dat"), bytes);
    }

    // The next version's bytes, in name order, cut into kBigFiles files.
    std::uintmax_t total = 0;
    const std::vector<std::string> next = listTree(root, "b", total);
    fs::create_directories(root / "c");
    const std::uintmax_t share = total / kBigFiles;
    std::size_t part = 0;
    std::ofstream out;
    std::uintmax_t inPart = 0;
    auto open = [&] {
        char name[32];
        std::snprintf(name, sizeof name, "part%02zu.dat", part++);
        out = std::ofstream(root / "c" / name, std::ios::binary | std::ios::trunc);
        inPart = 0;
    };
    open();
    for (const std::string& name : next) {
        const std::string content = readBytes(root / name);
        std::size_t at = 0;
        while (at < content.size()) {
            if (inPart == share && part < kBigFiles) {
                out.close();
                open();
            }
            const std::size_t take = part < kBigFiles
                                         ? static_cast<std::size_t>(std::min<std::uintmax_t>(content.size() - at,
                                                                                               share - inPart))
                                         : content.size() - at;
            out.write(content.data() + at, static_cast<std::streamsize>(take));
            at += take;
            inPart += take;
        }
    }
    if (!out.flush())
        throw std::runtime_error("cannot write the 100-file tree");
    out.close();
    writeBytes(root / "stamp", kTreesStamp + std::to_string(files) + "\n");
}

Trees prepareTrees(const fs::path& root, std::size_t files)
{
    const std::string stamp = kTreesStamp + std::to_string(files) + "\n";
    if (!fs::exists(root / "stamp") || readBytes(root / "stamp") != stamp) {
        std::printf("writing the trees (%zu files) to %s ...\n", files, root.c_str());
        std::fflush(stdout);
        const Clock::time_point start = Clock::now();
        writeTrees(root, files);
        std::printf("  written in %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
    }
    Trees trees;
    trees.root = root;
    trees.a = listTree(root, "a", trees.aBytes);
    trees.b = listTree(root, "b", trees.bBytes);
    // Every contender starts from the page cache.
    std::uintmax_t cBytes = 0;
    for (const char* tree : {"a", "b", "c"}) {
        for (const std::string& name : listTree(root, tree, cBytes))
            readBytes(root / name);
    }
    return trees;
}

// This build folder: the parent of the folder holding this program.
fs::path ownBuildFolder()
{
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// The first of `name` in the places a build, or a flat copy of one, keeps it.
std::string findProgram(const fs::path& folder, const std::string& name, const std::vector<std::string>& places)
{
    for (const std::string& place : places) {
        const fs::path candidate = folder / place / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return fs::absolute(candidate).lexically_normal().string();
    }
    throw std::runtime_error("no executable " + name + " in " + folder.string());
}

Programs findPrograms(const Options& options)
{
    const fs::path folder = options.programs.empty() ? ownBuildFolder() : fs::path(options.programs);
    Programs programs;
    programs.patchMaker = findProgram(folder, "sbflPtc", {"apps/patchmaker_cli", "patchmaker_cli", "."});
    programs.uploader = findProgram(folder, "sbflupl", {"apps/uploader_cli", "uploader_cli", "."});
    programs.archiver = findProgram(folder, "bz.exe", {"tools/bz", ".", "uploader_cli"});
    programs.standin = options.standin.empty()
                           ? findProgram(folder, "launcher-standin", {"tools/launcher-standin", "standin", "."})
                           : fs::absolute(options.standin).string();
    if (!fs::exists(fs::path(programs.standin).parent_path() / "certs" / "ca.pem"))
        throw std::runtime_error("no certs/ca.pem beside " + programs.standin);
    return programs;
}

// StandinProcess starts KOVA_BUILD_DIR/tools/launcher-standin/launcher-standin
// and trusts the certs/ beside it: a build folder of one link, to the
// folder of the chosen stand-in.
void pointStandinAt(const std::string& standin, const fs::path& work)
{
    const fs::path build = work / "standin-build";
    fs::remove_all(build);
    fs::create_directories(build / "tools");
    fs::create_directory_symlink(fs::path(standin).parent_path(), build / "tools" / "launcher-standin");
    if (fs::path(standin).filename() != "launcher-standin")
        throw std::runtime_error("the stand-in program must be named launcher-standin: " + standin);
    ::setenv("KOVA_BUILD_DIR", build.c_str(), 1);
}

// The stand-in's process, found by its scenario file on its command line.
pid_t findStandinPid(const std::string& scenarioFile)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string cmdline = readBytes(entry.path() / "cmdline");
        if (cmdline.find(std::string(1, '\0') + scenarioFile + '\0') != std::string::npos &&
            cmdline.rfind("setpriv", 0) == std::string::npos)
            return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

// User plus system CPU seconds of a running process; 0 when unknown.
double processCpu(pid_t pid)
{
    if (pid <= 0)
        return 0;
    const std::string stat = readBytes("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct ChildSpec {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // added or replaced
    std::vector<std::string> unsetEnv;
    fs::path workDir;
    fs::path log;  // LOG.out and LOG.err receive its output
};

// Runs one measured child to its end. The library's ChildProcess reaps its
// child itself and keeps no resource use, so the measured children are
// started here with posix_spawn and reaped with wait4, whose rusage is that
// child's with the children it waited for. The child ends with this program
// (setpriv --pdeathsig), as the tests' children do.
Measured runMeasured(const ChildSpec& spec, pid_t standinPid)
{
    const std::vector<std::string> argv = kova_test::endingWithTestProgram(spec.argv);
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos)
            environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const std::string& name : spec.unsetEnv)
        environment.erase(name);
    for (const auto& [name, value] : spec.env)
        environment[name] = value;
    std::vector<std::string> envText;
    for (const auto& [name, value] : environment)
        envText.push_back(name + "=" + value);
    std::vector<char*> argp, envp;
    for (const std::string& arg : argv)
        argp.push_back(const_cast<char*>(arg.c_str()));
    argp.push_back(nullptr);
    for (const std::string& entry : envText)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    const std::string out = spec.log.string() + ".out", err = spec.log.string() + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!spec.workDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, spec.workDir.c_str());

    Measured measured;
    const double standinBefore = processCpu(standinPid);
    const Clock::time_point start = Clock::now();
    pid_t pid = -1;
    const int started = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        throw std::runtime_error("cannot start " + spec.argv[0] + ": " + std::strerror(started));
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR)
            throw std::runtime_error(std::string("wait4: ") + std::strerror(errno));
    }
    measured.wall = std::chrono::duration<double>(Clock::now() - start).count();
    measured.standinCpu = processCpu(standinPid) - standinBefore;
    measured.user = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
    measured.sys = static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
    measured.peakKiB = usage.ru_maxrss;
    if (WIFEXITED(status))
        measured.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        measured.signal = WTERMSIG(status);
    return measured;
}

double megabytes(long kib) { return static_cast<double>(kib) * 1024.0 / 1e6; }

void printRun(const std::string& label, int run, const Measured& m, const fs::path& log)
{
    std::printf("%-34s run %d: wall %8.2f s  cpu %7.2f s (user %.2f + sys %.2f)  peak %7.1f MB  "
                "stand-in cpu %6.2f s  %s\n",
                label.c_str(), run, m.wall, m.user + m.sys, m.user, m.sys, megabytes(m.peakKiB), m.standinCpu,
                m.ok() ? "exit 0"
                       : (m.signal ? "KILLED by signal " + std::to_string(m.signal)
                                   : "FAILED with exit " + std::to_string(m.exitCode))
                             .c_str());
    if (!m.ok()) {
        std::printf("  output: %s.out, %s.err\n", log.c_str(), log.c_str());
        const std::string err = readBytes(log.string() + ".err");
        std::printf("%s", err.substr(err.size() > 2000 ? err.size() - 2000 : 0).c_str());
    }
    std::fflush(stdout);
}

// The sha1sum run over every file of both versions: one process, in the
// trees' folder with the short relative names. Throws when the argument
// vector (with the environment) is more than one exec takes.
ChildSpec sha1sumRun(const Trees& trees, const fs::path& log, std::size_t& argBytes)
{
    ChildSpec spec;
    spec.argv = {"sha1sum"};
    spec.argv.insert(spec.argv.end(), trees.a.begin(), trees.a.end());
    spec.argv.insert(spec.argv.end(), trees.b.begin(), trees.b.end());
    spec.workDir = trees.root;
    spec.log = log;
    argBytes = 0;
    for (const std::string& arg : spec.argv)
        argBytes += arg.size() + 1 + sizeof(char*);
    for (char** entry = environ; *entry != nullptr; ++entry)
        argBytes += std::strlen(*entry) + 1 + sizeof(char*);
    if (argBytes + 4096 > kExecArgLimit)
        throw std::runtime_error("the sha1sum command line (" + std::to_string(argBytes) +
                                 " bytes) exceeds what one exec takes; use fewer --files or leave out that step");
    return spec;
}

// Runs sha1sum with the stack limit raised around the start, so that the
// kernel takes the long argument vector; checks it printed a line a file.
Measured runSha1sum(const Trees& trees, const fs::path& log)
{
    std::size_t argBytes = 0;
    const ChildSpec spec = sha1sumRun(trees, log, argBytes);
    struct rlimit saved {};
    ::getrlimit(RLIMIT_STACK, &saved);
    struct rlimit raised = saved;
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < kSha1sumStack)
        raised.rlim_cur = raised.rlim_max == RLIM_INFINITY ? kSha1sumStack : std::min(kSha1sumStack, raised.rlim_max);
    ::setrlimit(RLIMIT_STACK, &raised);
    Measured measured = runMeasured(spec, -1);
    ::setrlimit(RLIMIT_STACK, &saved);
    std::ifstream out(log.string() + ".out");
    std::size_t lines = 0;
    for (std::string line; std::getline(out, line);)
        ++lines;
    if (measured.ok() && lines != trees.a.size() + trees.b.size()) {
        std::printf("sha1sum printed %zu lines for %zu files\n", lines, trees.a.size() + trees.b.size());
        measured.exitCode = 1;
    }
    return measured;
}

// A private folder for one program run: bin/ with the program copies,
// home/ and data/.
fs::path privateFolder(const fs::path& work, const std::string& name, const std::vector<std::string>& programs)
{
    const fs::path folder = work / "runs" / name;
    fs::remove_all(folder);
    for (const char* sub : {"bin", "home", "data"})
        fs::create_directories(folder / sub);
    for (const std::string& program : programs)
        fs::copy_file(program, folder / "bin" / fs::path(program).filename());
    return folder;
}

ChildSpec programRun(const fs::path& folder, const std::string& program, std::vector<std::string> args,
                     const kova_test::StandinProcess& standin, const fs::path& log)
{
    ChildSpec spec;
    spec.argv = {(folder / "bin" / program).string()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env["HOME"] = (folder / "home").string();
    spec.env["XDG_DATA_HOME"] = (folder / "data").string();
    spec.env["LAUNCHER_API_HOST"] = standin.apiHost();
    spec.env["LAUNCHER_UPLOAD_HOST"] = standin.uploadHost();
    spec.env["LAUNCHER_CA_FILE"] = standin.caFile();
    spec.unsetEnv = {"LAUNCHER_RESPONSE_IV", "LAUNCHER_PLATFORM"};
    spec.workDir = folder;
    spec.log = log;
    return spec;
}

// One line per entry below `folder`, sorted by name: kind, relative name,
// size and SHA-1 of a file's bytes, or a link's target.
std::vector<std::string> folderEntries(const fs::path& folder)
{
    std::vector<std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).generic_string();
        if (entry.is_symlink())
            lines.push_back("link " + name + " -> " + fs::read_symlink(entry.path()).string());
        else if (entry.is_directory())
            lines.push_back("folder " + name);
        else if (entry.is_regular_file())
            lines.push_back("file " + name + " " + std::to_string(entry.file_size()) + " " +
                            KOVA::Service::Sha1::ofFile(entry.path().string()));
        else
            lines.push_back("other " + name);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string digestOf(const std::vector<std::string>& lines)
{
    KOVA::Service::Sha1 sha1;
    for (const std::string& line : lines) {
        sha1.update(reinterpret_cast<const unsigned char*>(line.data()), line.size());
        sha1.update(reinterpret_cast<const unsigned char*>("\n"), 1);
    }
    return sha1.finishHex();
}

// Prints the patch folder's digest and, when asked, how it compares with a
// reference folder or digest. Returns false when they differ.
bool checkPatch(const fs::path& patch, const std::string& reference)
{
    const std::vector<std::string> lines = folderEntries(patch);
    std::uintmax_t bytes = 0;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(patch)) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            ++files;
            bytes += entry.file_size();
        }
    }
    const std::string digest = digestOf(lines);
    std::printf("  patch folder: %zu files, %ju bytes, digest %s\n", files, bytes, digest.c_str());
    if (reference.empty())
        return true;
    if (fs::is_directory(reference)) {
        const std::vector<std::string> theirs = folderEntries(reference);
        std::vector<std::string> onlyOurs, onlyTheirs;
        std::set_difference(lines.begin(), lines.end(), theirs.begin(), theirs.end(), std::back_inserter(onlyOurs));
        std::set_difference(theirs.begin(), theirs.end(), lines.begin(), lines.end(), std::back_inserter(onlyTheirs));
        if (onlyOurs.empty() && onlyTheirs.empty()) {
            std::printf("  patch folder: byte for byte the same as %s\n", reference.c_str());
            return true;
        }
        std::printf("  patch folder DIFFERS from %s: %zu entries only here, %zu only there\n", reference.c_str(),
                    onlyOurs.size(), onlyTheirs.size());
        for (std::size_t i = 0; i < std::min<std::size_t>(onlyOurs.size(), 10); ++i)
            std::printf("    here:  %s\n", onlyOurs[i].c_str());
        for (std::size_t i = 0; i < std::min<std::size_t>(onlyTheirs.size(), 10); ++i)
            std::printf("    there: %s\n", onlyTheirs[i].c_str());
        return false;
    }
    const bool same = digest == reference;
    std::printf("  patch folder digest %s the reference %s\n", same ? "equals" : "DIFFERS from", reference.c_str());
    return same;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct StepFigures {
    std::vector<Measured> runs;
    double wall() const
    {
        std::vector<double> walls;
        for (const Measured& m : runs)
            walls.push_back(m.wall);
        return median(walls);
    }
    long peakKiB() const
    {
        long peak = 0;
        for (const Measured& m : runs)
            peak = std::max(peak, m.peakKiB);
        return peak;
    }
    bool ok() const
    {
        return !runs.empty() && std::all_of(runs.begin(), runs.end(), [](const Measured& m) { return m.ok(); });
    }
};

void printRatio(const char* what, const StepFigures& top, const StepFigures& bottom, double goal)
{
    if (!top.ok() || !bottom.ok())
        return;
    const double ratio = top.wall() / bottom.wall();
    std::printf("%-58s %6.2f  (goal <= %.1f: %s)\n", what, ratio, goal, ratio <= goal ? "met" : "NOT met");
}

std::string loadAverage()
{
    std::string text = readBytes("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    try {
        pinTo(options.cpus);
        const Programs programs = findPrograms(options);
        const char* tmp = std::getenv("TMPDIR");
        const fs::path work = fs::absolute(options.work.empty()
                                               ? fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                                                     "kova-many-files-bench"
                                               : fs::path(options.work));
        fs::create_directories(work / "logs");
        fs::create_directories(work / "tmp");
        // The stand-in's storage and anything the programs put in TMPDIR
        // stay in the work folder.
        ::setenv("TMPDIR", (work / "tmp").c_str(), 1);
        if (!options.keepPatch.empty() && fs::exists(options.keepPatch))
            usage("--keep-patch " + options.keepPatch + " exists already");

        std::printf("many-files benchmark: pinned to processors %s; load average %s; %ld processors online\n",
                    options.cpus.c_str(), loadAverage().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
        std::printf("programs: %s\n          %s\n          %s\n          %s\n", programs.patchMaker.c_str(),
                    programs.uploader.c_str(), programs.archiver.c_str(), programs.standin.c_str());
        const Trees trees = prepareTrees(work / "trees", options.files);
        std::printf("trees in %s: a (previous) %zu files, %.1f MB; b (next) %zu files, %.1f MB; "
                    "c: b's bytes in %zu files\n",
                    trees.root.c_str(), trees.a.size(), static_cast<double>(trees.aBytes) / 1e6, trees.b.size(),
                    static_cast<double>(trees.bBytes) / 1e6, kBigFiles);
        std::printf("figures: wall and CPU seconds of the one child, its peak resident size (ru_maxrss from "
                    "wait4: the largest process it waited for, archivers included), MB = 10^6 bytes\n");
        std::fflush(stdout);

        pointStandinAt(programs.standin, work);
        const nlohmann::json scenario = {
            {"applications",
             {{"mygame",
               {{"versions", {{{"version", "1.0"}, {"release", 1}}}},
                {"builds", {{"1.0", {{"folder", (trees.root / "a").string()}}}}}}},
              {"newgame", {{"versions", nlohmann::json::array()}}}}},
            {"processing", {{"percents", {100}}, {"message", "Processing the uploaded build"}}}};
        kova_test::StandinProcess standin(scenario.dump());
        const pid_t standinPid = findStandinPid(standin.scenarioDir() + "/scenario.json");

        if (wants(options, "sha1sum")) {
            std::size_t argBytes = 0;
            sha1sumRun(trees, work / "logs" / "sha1sum", argBytes);
            std::printf("sha1sum: one process over %zu files, named relative to %s (%.1f MB of command line "
                        "with the environment; its stack limit raised to %ju MiB so one exec takes it)\n",
                        trees.a.size() + trees.b.size(), trees.root.c_str(), static_cast<double>(argBytes) / 1e6,
                        static_cast<std::uintmax_t>(kSha1sumStack >> 20));
        }
        std::fflush(stdout);

        std::map<std::string, StepFigures> figures;
        bool patchesAgree = true;
        for (int run = 1; run <= options.repeats; ++run) {
            const auto logFor = [&](const std::string& step) {
                return work / "logs" / (step + "-" + std::to_string(run));
            };
            if (wants(options, "sha1sum")) {
                const Measured m = runSha1sum(trees, logFor("sha1sum"));
                printRun("sha1sum of both trees, one process", run, m, logFor("sha1sum"));
                figures["sha1sum"].runs.push_back(m);
            }
            if (wants(options, "ptc")) {
                const fs::path folder = privateFolder(work, "ptc", {programs.patchMaker});
                fs::create_directories(folder / "patch");
                const ChildSpec spec = programRun(
                    folder, "sbflPtc",
                    {"-runbatch", "-appid=mygame", "-v=1.0", "-prePath=" + (trees.root / "a").string(),
                     "-nextPath=" + (trees.root / "b").string(), "-patchPath=" + (folder / "patch").string()},
                    standin, logFor("ptc"));
                const Measured m = runMeasured(spec, standinPid);
                printRun("sbflPtc", run, m, logFor("ptc"));
                figures["ptc"].runs.push_back(m);
                if (m.ok()) {
                    patchesAgree = checkPatch(folder / "patch", options.comparePatch) && patchesAgree;
                    if (!options.keepPatch.empty() && run == options.repeats) {
                        fs::copy(folder / "patch", options.keepPatch,
                                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                        std::printf("  patch folder kept in %s\n", options.keepPatch.c_str());
                    }
                }
                fs::remove_all(folder);
            }
            for (const char* platform : {"W", "M"}) {
                for (const char* tree : {"c", "b"}) {
                    const std::string step = std::string("upl-") + (*platform == 'W' ? "w" : "m") +
                                             (*tree == 'c' ? "-100" : "");
                    if (!wants(options, step))
                        continue;
                    const fs::path folder = privateFolder(work, step, {programs.uploader, programs.archiver});
                    ChildSpec spec = programRun(folder, "sbflupl",
                                                {"-runbatch", "-appid=newgame", "-v=1.0", "--release",
                                                 std::string("-p=") + platform,
                                                 "--filepath=" + (trees.root / tree).string()},
                                                standin, logFor(step));
                    if (*platform == 'M')
                        spec.env["LAUNCHER_PLATFORM"] = "M";
                    const Measured m = runMeasured(spec, standinPid);
                    printRun(std::string("sbflupl --release ") + platform +
                                 (*tree == 'c' ? ", 100 files" : ", many files"),
                             run, m, logFor(step));
                    figures[step].runs.push_back(m);
                    fs::remove_all(folder);
                }
            }
        }

        std::printf("\nmedians of %d run(s); load average now %s\n", options.repeats, loadAverage().c_str());
        const std::map<std::string, std::string> labels = {
            {"sha1sum", "sha1sum of both trees, one process"}, {"ptc", "sbflPtc"},
            {"upl-w-100", "sbflupl --release W, same bytes in 100 files"},
            {"upl-w", "sbflupl --release W, many files"},
            {"upl-m-100", "sbflupl --release M, same bytes in 100 files"},
            {"upl-m", "sbflupl --release M, many files"}};
        for (const std::string& step : kAllSteps) {
            const auto found = figures.find(step);
            if (found == figures.end())
                continue;
            const StepFigures& f = found->second;
            std::printf("%-48s wall %8.2f s  peak %7.1f MB%s\n", labels.at(step).c_str(), f.wall(),
                        megabytes(f.peakKiB()), f.ok() ? "" : "  (a run FAILED)");
        }
        if (figures.count("sha1sum") && figures.count("ptc")) {
            printRatio("sbflPtc / sha1sum of both trees:", figures["ptc"], figures["sha1sum"], 4.0);
            const double peak = megabytes(figures["ptc"].peakKiB());
            std::printf("%-58s %6.1f  (goal < 150: %s)\n", "sbflPtc peak MB:", peak, peak < 150 ? "met" : "NOT met");
        }
        if (figures.count("upl-w") && figures.count("upl-w-100"))
            printRatio("sbflupl --release W, many files / 100 files:", figures["upl-w"], figures["upl-w-100"], 1.5);
        if (figures.count("upl-m") && figures.count("upl-m-100"))
            printRatio("sbflupl --release M, many files / 100 files:", figures["upl-m"], figures["upl-m-100"], 1.5);
        bool allOk = patchesAgree;
        for (const auto& [step, f] : figures)
            allOk = allOk && f.ok();
        return allOk ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "many_files_bench: %s\n", e.what());
        return 1;
    }
}
