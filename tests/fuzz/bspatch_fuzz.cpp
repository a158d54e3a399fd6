// bspatch over any patch file, against a fixed old file. A patch either
// applies, giving a new file of the size its header claims, or raises the
// engine's error; either way no other file is left in the folder. Files are
// capped at 64 MiB (RLIMIT_FSIZE) so that a patch which really delivers a
// huge new file fails as a full disk would instead of filling one.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_support.h"
#include "platform/bsdiff.h"

namespace {

// The old file of every run: 4096 bytes of a fixed pattern. The seed patches
// (tests/fuzz/make_bspatch_seeds.py) are made against the same bytes.
std::vector<std::uint8_t> oldBytes()
{
    std::vector<std::uint8_t> bytes(4096);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 31 + 7) % 251);
    return bytes;
}

std::string oldPath, patchPath, newPath;

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size) ||
        std::fclose(file) != 0)
        kova_fuzz::broken("cannot write the patch file");
}

std::vector<std::string> folderEntries()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(kova_fuzz::scratchDir()))
        names.push_back(entry.path().filename().string());
    return names;
}

std::int64_t claimedNewSize(const std::uint8_t* data, std::size_t size)
{
    if (size < 32)
        return -1;
    std::uint64_t magnitude = 0;
    for (int i = 7; i >= 0; --i)
        magnitude = (magnitude << 8) | (i == 7 ? (data[24 + i] & 0x7f) : data[24 + i]);
    const auto value = static_cast<std::int64_t>(magnitude);
    return (data[31] & 0x80) != 0 ? -value : value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string& dir = kova_fuzz::scratchDir();
    oldPath = dir + "/old";
    patchPath = dir + "/patch";
    newPath = dir + "/new";
    const std::vector<std::uint8_t> old = oldBytes();
    writeFile(oldPath, old.data(), old.size());
    const rlimit cap{64u << 20, 64u << 20};
    ::setrlimit(RLIMIT_FSIZE, &cap);
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the cap fails with EFBIG instead
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    writeFile(patchPath, data, size);
    bool stop = false;
    bool applied = false;
    try {
        applied = KOVA::Platform::Misc::bspatch(oldPath, newPath, patchPath, stop) == 0;
    } catch (const std::system_error& error) {
        kova_fuzz::require(error.code().category() == std::iostream_category(),
                           "engine errors carry the engine's category");
    }
    std::vector<std::string> entries = folderEntries();
    if (applied) {
        std::error_code ignored;
        kova_fuzz::require(static_cast<std::int64_t>(std::filesystem::file_size(newPath, ignored)) ==
                               claimedNewSize(data, size),
                           "the new file has the size the header claims");
        std::filesystem::remove(newPath);
        entries = folderEntries();
    }
    kova_fuzz::require(entries.size() == 2, "only the old file and the patch are left");
    return 0;
}
