// Peak memory of bspatch rebuilding a large new file.
//
//   bspatch_memory_bench [new MiB] [old MiB]   defaults: 1024, 64
//
// Writes, in a private temporary folder, an old file of noise and a BSDIFF40
// patch that rebuilds a new file of the given size from it: triples that
// each add 63/64 of a new 64 MiB stretch from the whole old file (diff bytes
// mostly zero, as in real patches) and take the last 1/64 from the extra
// block. Then applies the patch in a fresh process of this program (so the
// patch-building buffers do not count) and prints that process's peak
// resident memory (VmHWM, the whole process: code, libraries, bzip2 state)
// and the time taken. The goal: a peak no higher than the old file's size
// plus a small constant, whatever the new file's size. (The old file is read
// in pieces, so it stays in the page cache and the peak is the constant
// alone.) The folder is removed at the end.
#include <bzlib.h>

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
#include <system_error>
#include <vector>

#include "platform/bsdiff.h"
#include "platform/child_process.h"

namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kStretch = 64 * kMiB;  // new bytes per triple

// Peak resident set of this process in KiB, from /proc/self/status.
long peakRssKib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

void putOffset(std::vector<std::uint8_t>& out, std::int64_t value)
{
    std::uint64_t magnitude = value < 0 ? static_cast<std::uint64_t>(-value) : value;
    for (int i = 0; i < 8; ++i) {
        std::uint8_t byte = static_cast<std::uint8_t>(magnitude >> (8 * i));
        if (i == 7 && value < 0)
            byte |= 0x80;
        out.push_back(byte);
    }
}

// Streams one bzip2 block into `file`, `total` bytes produced piece by piece
// by `fill(buffer, offset)`.
template <typename Fill>
void writeBlock(std::FILE* file, std::int64_t total, Fill fill)
{
    int status = BZ_OK;
    BZFILE* stream = BZ2_bzWriteOpen(&status, file, 9, 0, 0);
    if (status != BZ_OK) {
        std::fprintf(stderr, "BZ2_bzWriteOpen failed: %d\n", status);
        std::exit(1);
    }
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(4 * kMiB));
    for (std::int64_t done = 0; done < total;) {
        const std::int64_t count = std::min<std::int64_t>(total - done, buffer.size());
        fill(buffer.data(), count, done);
        BZ2_bzWrite(&status, stream, buffer.data(), static_cast<int>(count));
        if (status != BZ_OK) {
            std::fprintf(stderr, "BZ2_bzWrite failed: %d\n", status);
            std::exit(1);
        }
        done += count;
    }
    BZ2_bzWriteClose(&status, stream, 0, nullptr, nullptr);
}

void makePatch(const std::string& patchPath, std::int64_t newSize, std::int64_t oldSize)
{
    const std::int64_t extraPerStretch = kStretch / 64;
    const std::int64_t diffPerStretch = std::min(kStretch - extraPerStretch, oldSize);
    std::vector<std::uint8_t> control;
    std::int64_t diffTotal = 0;
    std::int64_t extraTotal = 0;
    for (std::int64_t at = 0; at < newSize;) {
        const std::int64_t x = std::min(diffPerStretch, newSize - at);
        const std::int64_t y = std::min(kStretch - x, newSize - at - x);
        putOffset(control, x);
        putOffset(control, y);
        putOffset(control, -x);  // back to the start of the old file
        diffTotal += x;
        extraTotal += y;
        at += x + y;
    }

    std::FILE* file = std::fopen(patchPath.c_str(), "wb");
    if (file == nullptr) {
        std::perror(patchPath.c_str());
        std::exit(1);
    }
    std::vector<std::uint8_t> header(32, 0);
    std::fwrite(header.data(), 1, header.size(), file);
    writeBlock(file, static_cast<std::int64_t>(control.size()),
               [&](std::uint8_t* out, std::int64_t count, std::int64_t offset) {
                   std::memcpy(out, control.data() + offset, static_cast<std::size_t>(count));
               });
    const std::int64_t afterControl = ftello(file);
    // One changed byte in every 4 KiB, as in a patch of a rebuilt binary.
    writeBlock(file, diffTotal, [](std::uint8_t* out, std::int64_t count, std::int64_t offset) {
        std::memset(out, 0, static_cast<std::size_t>(count));
        for (std::int64_t i = (4096 - offset % 4096) % 4096; i < count; i += 4096)
            out[i] = 1;
    });
    const std::int64_t afterDiff = ftello(file);
    std::mt19937_64 random(7);
    writeBlock(file, extraTotal, [&](std::uint8_t* out, std::int64_t count, std::int64_t) {
        for (std::int64_t i = 0; i < count; ++i)
            out[i] = static_cast<std::uint8_t>(random());
    });

    std::vector<std::uint8_t> real;
    for (char c : std::string("BSDIFF40"))
        real.push_back(static_cast<std::uint8_t>(c));
    putOffset(real, afterControl - 32);
    putOffset(real, afterDiff - afterControl);
    putOffset(real, newSize);
    std::fseek(file, 0, SEEK_SET);
    std::fwrite(real.data(), 1, real.size(), file);
    std::fclose(file);
}

void makeOld(const std::string& path, std::int64_t size)
{
    std::mt19937_64 random(3);
    std::vector<std::uint64_t> buffer(static_cast<std::size_t>(kMiB / 8));
    std::FILE* file = std::fopen(path.c_str(), "wb");
    for (std::int64_t done = 0; done < size; done += kMiB) {
        for (auto& word : buffer)
            word = random();
        std::fwrite(buffer.data(), 1, static_cast<std::size_t>(std::min(kMiB, size - done)), file);
    }
    std::fclose(file);
}

// The applying process: bspatch, then its figures on standard output.
int apply(const std::string& oldPath, const std::string& newPath, const std::string& patchPath)
{
    const long before = peakRssKib();
    bool stop = false;
    const auto start = std::chrono::steady_clock::now();
    try {
        KOVA::Platform::Misc::bspatch(oldPath, newPath, patchPath, stop);
    } catch (const std::system_error& error) {
        std::printf("failed %d %s\n", error.code().value(), error.what());
        return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("peak_before_kib %ld\npeak_kib %ld\nseconds %.2f\n", before, peakRssKib(), seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::string(argv[1]) == "apply")
        return apply(argv[2], argv[3], argv[4]);

    const std::int64_t newMiB = argc > 1 ? std::atoll(argv[1]) : 1024;
    const std::int64_t oldMiB = argc > 2 ? std::atoll(argv[2]) : 64;
    const fs::path dir = fs::temp_directory_path() /
                         ("kova-bspatch-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    const std::string oldPath = (dir / "old").string();
    const std::string newPath = (dir / "new").string();
    const std::string patchPath = (dir / "patch").string();

    std::printf("old file %lld MiB, new file %lld MiB\n", static_cast<long long>(oldMiB),
                static_cast<long long>(newMiB));
    makeOld(oldPath, oldMiB * kMiB);
    makePatch(patchPath, newMiB * kMiB, oldMiB * kMiB);
    std::printf("patch %.1f KiB\n", static_cast<double>(fs::file_size(patchPath)) / 1024.0);

    std::vector<std::string> figures;
    KOVA::Platform::ChildProcess child;
    KOVA::Platform::ChildOptions options;
    options.onStdoutLine = [&](const std::string& line) { figures.push_back(line); };
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    if (!child.start({self, "apply", oldPath, newPath, patchPath}, options)) {
        std::fprintf(stderr, "cannot start %s: %s\n", self.c_str(), child.errorText().c_str());
        return 1;
    }
    const auto exit = child.wait();
    for (const std::string& line : figures)
        std::printf("  %s", line.c_str());
    long peak = -1;
    for (const std::string& line : figures) {
        if (line.rfind("peak_kib ", 0) == 0)
            peak = std::strtol(line.c_str() + 9, nullptr, 10);
    }
    const bool rebuilt = exit && exit->succeeded() &&
                         static_cast<std::int64_t>(fs::file_size(newPath)) == newMiB * kMiB;
    std::printf("new file %s\n", rebuilt ? "rebuilt at its full size" : "NOT rebuilt");
    if (peak > 0)
        std::printf("peak resident memory %.1f MiB (old file %lld MiB, new file %lld MiB)\n",
                    peak / 1024.0, static_cast<long long>(oldMiB), static_cast<long long>(newMiB));
    fs::remove_all(dir);
    return rebuilt ? 0 : 1;
}
