// The archive an upload packed, read back to compare it with the folder's
// metadata (collectFileRecords with a PackedArchive): any bytes at the
// archive's path end the walk with the comparison's own refusal or "Failed
// to read the archive", never a crash or another exception, on either
// archiver's road; and in an archive that is accepted, each file of the
// folder that libzip finds has the file's size and CRC-32.
#include <zip.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "core/json_value.h"
#include "fuzz_support.h"
#include "service/upload_metadata.h"

namespace {

namespace fs = std::filesystem;

// The folder described: files with no name either archiver leaves out.
const std::map<std::string, std::string> kFiles = {
    {"game.bin", "game data"},
    {"Data/level.pak", "level"},
    {"Data/empty", ""},
};

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kova_fuzz::privateDataHome();
    const fs::path folder = fs::path(kova_fuzz::scratchDir()) / "folder";
    for (const auto& [name, data] : kFiles) {
        fs::create_directories((folder / name).parent_path());
        std::ofstream(folder / name, std::ios::binary) << data;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    using KOVA::Service::PackedArchive;
    const std::string folder = kova_fuzz::scratchDir() + "/folder";
    const std::string archive = kova_fuzz::scratchDir() + "/packed.zip";
    std::ofstream(archive, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    const PackedArchive packed{archive, data[0] % 2 ? PackedArchive::Archiver::Zip : PackedArchive::Archiver::Bz};

    KOVA::Core::KOVAJson files = KOVA::Core::KOVAJson::makeArray();
    try {
        kova_fuzz::require(KOVA::Service::collectFileRecords(files, folder, "M", packed) == 0,
                           "a walk nobody cancels completes");
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        kova_fuzz::require(what == "Failed to read the archive: " + archive ||
                               endsWith(what, " changed while the upload packed it; upload again."),
                           "a refusal is the comparison's own");
        return 0;
    }

    // Accepted: every file is in the archive as it is in the folder, as far
    // as libzip, which reads more than the directory and refuses more, sees
    // it too.
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    if (zip == nullptr)
        return 0;
    for (const auto& [name, bytes] : kFiles) {
        zip_stat_t stat;
        if (zip_stat(zip, name.c_str(), ZIP_FL_ENC_RAW, &stat) != 0)
            continue;
        const auto crc = static_cast<std::uint32_t>(
            crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
        kova_fuzz::require((stat.valid & ZIP_STAT_SIZE) && stat.size == bytes.size() &&
                               (stat.valid & ZIP_STAT_CRC) && stat.crc == crc,
                           "an accepted archive holds each file's size and CRC-32");
    }
    zip_discard(zip);
    return 0;
}
