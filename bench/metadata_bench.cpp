// Throughput of the upload metadata digests against sha1sum.
//
//   metadata_bench [MiB]          default: 576
//
// Writes a build-like folder of about MiB mebibytes to a private temporary
// folder (a few large packs, many mid-sized files, a thousand small ones),
// reads it once so both contenders start from the page cache, then times
// createMetadata over the folder and sha1sum over the same files, best of
// three runs each, and prints MiB/s and the ratio. The folder is removed at
// the end. The goal is a ratio of at least 1.5.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/child_process.h"
#include "service/upload_metadata.h"

namespace {

namespace fs = std::filesystem;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kRuns = 3;

struct Layout {
    const char* folder;
    int count;
    std::size_t size;
};

// Files of the given sizes filled with pseudo-random bytes; returns them in
// creation order.
std::vector<std::string> writeFolder(const fs::path& root, std::size_t totalMiB) {
    const double scale = static_cast<double>(totalMiB) / 576.0;
    const Layout layout[] = {
        {"packs", std::max(1, static_cast<int>(4 * scale)), 64u << 20},
        {"levels/data", std::max(1, static_cast<int>(64 * scale)), 4u << 20},
        {"small/ui", std::max(1, static_cast<int>(1024 * scale)), 64u << 10},
    };
    std::mt19937_64 random(42);
    std::vector<char> buffer;
    std::vector<std::string> files;
    for (const auto& l : layout) {
        fs::create_directories(root / l.folder);
        buffer.resize(l.size);
        for (int i = 0; i < l.count; ++i) {
            for (std::size_t at = 0; at + 8 <= buffer.size(); at += 8) {
                const std::uint64_t word = random();
                std::memcpy(&buffer[at], &word, 8);
            }
            const fs::path path = root / l.folder / ("file" + std::to_string(i) + ".bin");
            std::ofstream(path, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            files.push_back(path.string());
        }
    }
    return files;
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double timeSha1sum(const std::vector<std::string>& files) {
    std::vector<std::string> argv = {"sha1sum"};
    argv.insert(argv.end(), files.begin(), files.end());
    std::size_t lines = 0;
    KOVA::Platform::ChildOptions options;
    options.onStdoutLine = [&](const std::string&) { ++lines; };
    KOVA::Platform::ChildProcess child;
    const auto start = std::chrono::steady_clock::now();
    if (!child.start(argv, options)) {
        std::fprintf(stderr, "cannot start sha1sum: %s\n", child.errorText().c_str());
        std::exit(1);
    }
    const auto exit = child.wait();
    const double elapsed = seconds(start);
    if (!exit || !exit->succeeded() || lines != files.size()) {
        std::fprintf(stderr, "sha1sum failed\n");
        std::exit(1);
    }
    return elapsed;
}

double timeMetadata(const fs::path& folder, const fs::path& metadata) {
    const auto start = std::chrono::steady_clock::now();
    if (KOVA::Service::createMetadata(metadata.string(), folder.string()) != 0) {
        std::fprintf(stderr, "createMetadata was cancelled\n");
        std::exit(1);
    }
    return seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t totalMiB = argc > 1 ? static_cast<std::size_t>(std::stoul(argv[1])) : 576;
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kova-metadata-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = pattern;
    const fs::path folder = root / "build";
    int status = 0;
    try {
        const auto files = writeFolder(folder, totalMiB);
        std::uintmax_t bytes = 0;
        for (const auto& f : files) bytes += fs::file_size(f);
        const double mib = static_cast<double>(bytes) / kMiB;
        std::printf("folder: %zu files, %.0f MiB; digest threads %u, read chunk %zu MiB\n", files.size(), mib,
                    KOVA::Service::kDigestThreads, KOVA::Service::readBufferSize() >> 20);

        timeSha1sum(files);  // warms the page cache
        double sha1sum = 1e9, metadata = 1e9;
        for (int run = 0; run < kRuns; ++run) {
            sha1sum = std::min(sha1sum, timeSha1sum(files));
            metadata = std::min(metadata, timeMetadata(folder, root / "standalone.metadata"));
        }
        std::printf("sha1sum         %7.3f s  %8.1f MiB/s\n", sha1sum, mib / sha1sum);
        std::printf("createMetadata  %7.3f s  %8.1f MiB/s\n", metadata, mib / metadata);
        std::printf("ratio (sha1sum time / createMetadata time): %.2fx (goal >= 1.5x)\n", sha1sum / metadata);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = 1;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
