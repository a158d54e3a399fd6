/*
 * Reads the central directory of a ZIP archive and returns one PackedEntry per entry, holding its
 * name, CRC-32, uncompressed size and whether a Unix host stored it as a symbolic link. It finds
 * the end record by searching backwards from the end of the file, and follows the zip64 locator
 * when the end record's fields are saturated. It then reads the whole directory in one piece and
 * walks the entry headers in order. Every malformed or unreadable part raises the same
 * runtime_error naming the archive.
 */
#include "service/upload_packed_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>

#include "core/new_file.h"

namespace KOVA::Service {

namespace {

// Little-endian readers: bytes 0x50 0x4B give 0x4B50, and le32 and le64 are built from two halves
// each.
std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(le16(p)) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}
std::uint64_t le64(const unsigned char* p) {
    return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// Reads exactly `size` bytes at `offset` of `fd` into `into`; false when the
// file has not that many there.
bool readAt(int fd, std::uint64_t offset, std::size_t size, std::vector<unsigned char>& into) {
    // pread leaves the file offset alone. An interrupted call is retried; a return of 0 (end of
    // file) or any other error fails.
    into.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, into.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::vector<PackedEntry> readCentralDirectory(const std::string& path) {
    // One error is built once and thrown by copy at each failure, so every way out names the
    // archive the same way.
    const std::runtime_error unreadable("Failed to read the archive: " + path);
    const KOVA::Core::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    // A failed open shows as a negative descriptor and ends here too. Anything that is not a
    // regular file, such as a directory or a device, is refused.
    if (file.fd() < 0 || ::fstat(file.fd(), &status) != 0 || !S_ISREG(status.st_mode)) throw unreadable;
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);

    // The end record: its signature, 18 bytes, and a comment that runs to
    // the end of the file; searched from the end.
    constexpr std::size_t kEndRecord = 22, kLongestComment = 0xFFFF;
    // Files shorter than the end record plus the longest comment are read whole.
    const std::uint64_t tailStart = fileSize > kEndRecord + kLongestComment ? fileSize - kEndRecord - kLongestComment : 0;
    std::vector<unsigned char> tail;
    if (fileSize < kEndRecord || !readAt(file.fd(), tailStart, static_cast<std::size_t>(fileSize - tailStart), tail))
        throw unreadable;
    std::optional<std::size_t> end;
    // Starts at the last offset where a 22-byte record fits and goes down to 0. A signature counts
    // only when its comment length makes the record end exactly at the file's end, so the same
    // bytes inside a comment or an entry are passed over. An archive without a comment matches at
    // tail.size() - 22.
    for (std::size_t at = tail.size() - kEndRecord + 1; at-- > 0;) {
        if (le32(&tail[at]) == 0x06054b50 && at + kEndRecord + le16(&tail[at + 20]) == tail.size()) {
            end = at;
            break;
        }
    }
    if (!end) throw unreadable;
    const unsigned char* record = &tail[*end];
    // Disk numbers other than 0 mean a split archive, which is refused.
    if (le16(record + 4) != 0 || le16(record + 6) != 0) throw unreadable;
    std::uint64_t count = le16(record + 10), directorySize = le32(record + 12), directoryAt = le32(record + 16);
    // 0xFFFF and 0xFFFFFFFF mark values too large for the end record's fields.
    if (count == 0xFFFF || directorySize == 0xFFFFFFFF || directoryAt == 0xFFFFFFFF) {
        // The zip64 locator right before the end record names the zip64 end
        // record, which holds the full counts.
        const std::uint64_t endAt = tailStart + *end;
        std::vector<unsigned char> locator, record64;
        // The locator is 20 bytes, with the zip64 end record's offset at byte 8. The count, size
        // and offset sit at bytes 32, 40 and 48 of that 56-byte record.
        if (endAt < 20 || !readAt(file.fd(), endAt - 20, 20, locator) || le32(locator.data()) != 0x07064b50 ||
            !readAt(file.fd(), le64(locator.data() + 8), 56, record64) || le32(record64.data()) != 0x06064b50)
            throw unreadable;
        count = le64(record64.data() + 32);
        directorySize = le64(record64.data() + 40);
        directoryAt = le64(record64.data() + 48);
    }
    std::vector<unsigned char> directory;
    // The check is written with a subtraction so that offset plus size cannot wrap. A directory
    // reaching past the end of the file is refused.
    if (directoryAt > fileSize || directorySize > fileSize - directoryAt ||
        !readAt(file.fd(), directoryAt, static_cast<std::size_t>(directorySize), directory))
        throw unreadable;

    constexpr std::size_t kEntryRecord = 46;
    constexpr unsigned kUnixSystem = 3;
    std::vector<PackedEntry> entries;
    // Capped by how many 46-byte headers fit in the directory, so a large count in the record
    // cannot reserve more than that.
    entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, directory.size() / kEntryRecord)));
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Each header must fit whole, with its name, extra field and comment, in what remains of
        // the directory.
        if (directory.size() - at < kEntryRecord) throw unreadable;
        const unsigned char* entry = &directory[at];
        if (le32(entry) != 0x02014b50) throw unreadable;
        const std::size_t nameLength = le16(entry + 28), extraLength = le16(entry + 30),
                          commentLength = le16(entry + 32);
        if (directory.size() - at - kEntryRecord < nameLength + extraLength + commentLength) throw unreadable;
        PackedEntry packed;
        packed.name.assign(reinterpret_cast<const char*>(entry + kEntryRecord), nameLength);
        // No file system gives a name with a zero byte in it.
        if (packed.name.find('\0') != std::string::npos) throw unreadable;
        // CRC-32 is at byte 16 and the uncompressed size at byte 24; the compressed size at byte
        // 20 is not read.
        packed.crc = le32(entry + 16);
        packed.size = le32(entry + 24);
        // The high byte of "version made by" names the host system. For Unix (3), the upper 16
        // bits of the external attributes hold the file mode, which is tested for a link.
        packed.isLink = (le16(entry + 4) >> 8) == kUnixSystem && S_ISLNK(le32(entry + 38) >> 16);
        if (packed.size == 0xFFFFFFFF) {
            // The zip64 extra field: the full size comes first in it.
            const unsigned char* extra = entry + kEntryRecord + nameLength;
            bool found = false;
            // Walks the extra field's id-and-length blocks. A block that overruns the field stops
            // the search, and finding no block 0x0001 of at least 8 bytes fails the read.
            for (std::size_t x = 0; x + 4 <= extraLength;) {
                const std::size_t length = le16(extra + x + 2);
                if (x + 4 + length > extraLength) break;
                if (le16(extra + x) == 0x0001 && length >= 8) {
                    packed.size = le64(extra + x + 4);
                    found = true;
                    break;
                }
                x += 4 + length;
            }
            if (!found) throw unreadable;
        }
        entries.push_back(std::move(packed));
        at += kEntryRecord + nameLength + extraLength + commentLength;
    }
    return entries;
}

}  // namespace KOVA::Service
