// Packing speed of bz.exe against zip -r at the same deflate level.
//
//   bz_bench [MiB] [bz.exe path]  defaults: 576, bz.exe of this build
//
// Writes a build-like folder of about MiB mebibytes to a private temporary
// folder: large packs that hardly compress, mid-sized files that compress
// partly, and many small text-like files. Then packs it with
// "zip -r -q -6" (run inside the folder, as zip stores paths as given) and
// with bz.exe's upload command line (zlib level 6, zip's default), best of
// three runs each, and prints the times, MiB/s, archive sizes and the ratio.
// The folder is removed at the end. The goal is a ratio of at least 1.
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
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/child_process.h"
#include "platform/machine_info.h"

namespace {

namespace fs = std::filesystem;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kRuns = 3;

// Text made of a small vocabulary: compresses like configuration, scripts
// and tables do.
void fillText(std::vector<char>& buffer, std::mt19937_64& random) {
    static const char* const words[] = {"level", "texture", "mesh", "0.25", "true", "false", "=", "\n",
                                        "player", "spawn", "{", "}", "material", "shader", "1024", "audio"};
    std::size_t at = 0;
    while (at < buffer.size()) {
        const char* w = words[random() % (sizeof words / sizeof *words)];
        for (; *w && at < buffer.size(); ++w) buffer[at++] = *w;
        if (at < buffer.size()) buffer[at++] = ' ';
    }
}

void fillRandom(std::vector<char>& buffer, std::mt19937_64& random) {
    for (std::size_t at = 0; at + 8 <= buffer.size(); at += 8) {
        const std::uint64_t word = random();
        std::memcpy(&buffer[at], &word, 8);
    }
}

// Half text, half random, in 4 KiB runs: compresses partly.
void fillMixed(std::vector<char>& buffer, std::mt19937_64& random) {
    fillText(buffer, random);
    for (std::size_t at = 0; at < buffer.size(); at += 8192)
        for (std::size_t i = at; i + 8 <= std::min(buffer.size(), at + 4096); i += 8) {
            const std::uint64_t word = random();
            std::memcpy(&buffer[i], &word, 8);
        }
}

std::uintmax_t writeFolder(const fs::path& root, std::size_t totalMiB) {
    const double scale = static_cast<double>(totalMiB) / 576.0;
    struct Layout {
        const char* folder;
        int count;
        std::size_t size;
        void (*fill)(std::vector<char>&, std::mt19937_64&);
    };
    const Layout layout[] = {
        {"packs", std::max(1, static_cast<int>(4 * scale)), 64u << 20, fillRandom},
        {"levels", std::max(1, static_cast<int>(48 * scale)), 4u << 20, fillMixed},
        {"config/ui", std::max(1, static_cast<int>(2048 * scale)), 64u << 10, fillText},
    };
    std::mt19937_64 random(7);
    std::vector<char> buffer;
    std::uintmax_t bytes = 0;
    for (const auto& l : layout) {
        fs::create_directories(root / l.folder);
        buffer.resize(l.size);
        for (int i = 0; i < l.count; ++i) {
            l.fill(buffer, random);
            std::ofstream(root / l.folder / ("file" + std::to_string(i) + ".dat"), std::ios::binary)
                .write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            bytes += buffer.size();
        }
    }
    return bytes;
}

// Runs the program to its end; returns seconds, or exits on failure.
double timeRun(const std::vector<std::string>& argv, const std::string& workingDirectory) {
    KOVA::Platform::ChildOptions options;
    options.onStdoutLine = [](const std::string&) {};
    options.workingDirectory = workingDirectory;
    KOVA::Platform::ChildProcess child;
    const auto start = std::chrono::steady_clock::now();
    if (!child.start(argv, options)) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv.front().c_str(), child.errorText().c_str());
        std::exit(1);
    }
    const auto exit = child.wait();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!exit || !exit->succeeded()) {
        std::fprintf(stderr, "%s failed\n", argv.front().c_str());
        std::exit(1);
    }
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t totalMiB = argc > 1 ? static_cast<std::size_t>(std::stoul(argv[1])) : 576;
    const std::string bz = argc > 2 ? argv[2] : KOVA::Platform::Misc::getCurrentPath() + "/../tools/bz/bz.exe";
    if (!fs::exists(bz)) {
        std::fprintf(stderr, "bz.exe not found at %s\n", bz.c_str());
        return 1;
    }
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kova-bz-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = pattern;
    const fs::path folder = root / "build";
    const std::string zipOut = (root / "zip.zip").string();
    const std::string bzOut = (root / "bz.zip").string();
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    int status = 0;
    try {
        const double mib = static_cast<double>(writeFolder(folder, totalMiB)) / kMiB;
        std::printf("folder: %.0f MiB; deflate level 6 for both; bz.exe on %u threads\n", mib, threads);

        const std::vector<std::string> zipArgs = {"zip", "-r", "-q", "-6", zipOut, "."};
        const std::vector<std::string> bzArgs = {bz,     "c",    "-storeroot:no",
                                                 "-y",   "-r",   "-t:" + std::to_string(threads),
                                                 "-ex:*.DS_Store;*.sh;*.gitignore;*cache;*propFolder",
                                                 bzOut,  folder.string()};
        double zipTime = 1e9, bzTime = 1e9;
        for (int run = 0; run < kRuns; ++run) {
            fs::remove(zipOut);  // zip -r adds to an existing archive
            zipTime = std::min(zipTime, timeRun(zipArgs, folder.string()));
            bzTime = std::min(bzTime, timeRun(bzArgs, root.string()));
        }
        std::printf("zip -r -6  %7.3f s  %8.1f MiB/s  archive %.1f MiB\n", zipTime, mib / zipTime,
                    static_cast<double>(fs::file_size(zipOut)) / kMiB);
        std::printf("bz.exe     %7.3f s  %8.1f MiB/s  archive %.1f MiB\n", bzTime, mib / bzTime,
                    static_cast<double>(fs::file_size(bzOut)) / kMiB);
        std::printf("ratio (zip time / bz.exe time): %.2fx (goal >= 1x)\n", zipTime / bzTime);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = 1;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
