// The directory of a zip archive an upload packed, read back to check it
// against what the metadata describes (service/upload_metadata.h).
//
// Only the central directory is read, never the entries' data: the end
// record (found from the end of the file, past a comment of up to 64 KiB),
// the zip64 locator and end record when a count, size or offset is at its
// 32-bit limit, and then every central directory record in one read. Of
// each record it keeps the name as stored, the uncompressed size (from the
// zip64 extra field where the record's own is 0xFFFFFFFF), the CRC-32 and
// whether a Unix system stored it as a symbolic link (whose data is the
// target text).
//
// Failure: an archive of more than one disk, a directory that does not fit
// the file, a record of the wrong signature or length, a zip64 size that is
// missing, or a name holding a zero byte (no file system gives one) raises
// std::runtime_error "Failed to read the archive: <path>". Nothing is
// allocated on the strength of a count the archive claims beyond what its
// directory's bytes can hold.
//
// Threads: any; nothing is shared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KOVA::Service {

// A file, link or folder entry of an archive's central directory.
struct PackedEntry {
    std::string name;  // as stored, "/" at the end of a folder's
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool isLink = false;  // a Unix link (stored with its target as data)
};

// The entries of the zip archive at `path` (UTF-8), in directory order.
std::vector<PackedEntry> readCentralDirectory(const std::string& path);

}  // namespace KOVA::Service
