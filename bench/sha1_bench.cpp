// Throughput of the patch service's file SHA-1 next to the system's sha1sum
// on the same file in the same run.
//
//   sha1_bench [MiB]    file size in MiB, at least 256 (default 256)
//
// Writes a file of pseudo-random bytes into a private temporary folder,
// reads it once so both contenders find it in the page cache, then times
// computeFileSha1 and `sha1sum FILE` (started with an argument vector)
// alternately, best of kRounds each. Prints both throughputs and their ratio,
// checks that the digests agree, and removes the file. Exits 1 when the
// digests differ or the ratio is below kTargetRatio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "service/patch_sha1.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMinimumMiB = 256;
constexpr int kRounds = 3;
constexpr double kTargetRatio = 0.9;
constexpr std::size_t kMiB = 1024 * 1024;

// Removes the folder however the run ends.
struct TempFolder {
    fs::path path;
    ~TempFolder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

fs::path makeTempFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kova-sha1bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a folder from " + pattern);
    return pattern;
}

void writeRandomFile(const fs::path& file, std::size_t mib)
{
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 generator(20240229);
    std::vector<std::uint64_t> chunk(kMiB / sizeof(std::uint64_t));
    for (std::size_t i = 0; i < mib; ++i) {
        for (std::uint64_t& word : chunk)
            word = generator();
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(kMiB));
    }
    if (!out.flush())
        throw std::runtime_error("cannot write " + file.string());
}

void readOnce(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(4 * kMiB);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs sha1sum on the file; returns its digest and sets the elapsed time.
std::string runSha1sum(const fs::path& file, double& seconds)
{
    std::string line;
    KOVA::Platform::ChildOptions options;
    options.onStdoutLine = [&line](const std::string& text) { line += text; };
    KOVA::Platform::ChildProcess child;
    const auto start = Clock::now();
    if (!child.start({"sha1sum", file.string()}, options))
        throw std::runtime_error("cannot start sha1sum: " + child.errorText());
    const auto exit = child.wait();
    seconds = secondsSince(start);
    if (!exit || !exit->succeeded())
        throw std::runtime_error("sha1sum failed");
    return line.substr(0, line.find(' '));
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const std::size_t mib = argc > 1 ? std::max<std::size_t>(std::stoul(argv[1]), kMinimumMiB) : kMinimumMiB;
        TempFolder folder{makeTempFolder()};
        const fs::path file = folder.path / "digest-input.bin";
        writeRandomFile(file, mib);
        readOnce(file);

        double ownBest = 1e30, sha1sumBest = 1e30;
        std::string ownDigest, sha1sumDigest;
        for (int round = 0; round < kRounds; ++round) {
            const auto start = Clock::now();
            ownDigest = KOVA::Service::computeFileSha1(file.string());
            ownBest = std::min(ownBest, secondsSince(start));

            double seconds = 0;
            sha1sumDigest = runSha1sum(file, seconds);
            sha1sumBest = std::min(sha1sumBest, seconds);
        }

        const double ownRate = static_cast<double>(mib) / ownBest;
        const double sha1sumRate = static_cast<double>(mib) / sha1sumBest;
        const double ratio = ownRate / sha1sumRate;
        std::printf("file: %zu MiB, best of %d runs each\n", mib, kRounds);
        std::printf("computeFileSha1: %8.1f MiB/s  (%.3f s)\n", ownRate, ownBest);
        std::printf("sha1sum:         %8.1f MiB/s  (%.3f s)\n", sha1sumRate, sha1sumBest);
        std::printf("ratio computeFileSha1 / sha1sum: %.2f (target at least %.2f)\n", ratio, kTargetRatio);
        std::printf("digests %s: %s\n", ownDigest == sha1sumDigest ? "agree" : "DIFFER", ownDigest.c_str());
        return ownDigest == sha1sumDigest && ratio >= kTargetRatio ? 0 : 1;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "sha1_bench: %s\n", failure.what());
        return 1;
    }
}
