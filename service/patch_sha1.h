// File SHA-1 of the patch service.
//
// The patch service digests files with a SHA-1 of its own (FIPS 180-4): the
// previous-version files against the digests the launcher server lists, and
// a previous file against its current twin to tell a changed file from an
// unchanged one. Digests are 40 lower-case hex digits.
//
// Data: a Sha1 holds the five chaining words, up to 63 bytes of input not
// yet compressed, and the number of 64-byte blocks compressed so far. Files
// are streamed in chunks of kReadChunk bytes through one buffer per thread,
// made once and never cleared, so memory use does not grow with the file
// and a digest of a small file costs its reads alone. Runs of whole blocks use the processor's SHA instructions
// when it has them and the portable compression otherwise; both give the
// same digest.
//
// Failure: a file that cannot be opened, or a read that fails part way,
// raises std::system_error naming the file. A digest is never made of part
// of a file: an unreadable changed file must not pass for an unchanged one.
//
// Thread: a Sha1 belongs to one thread; the free function keeps no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace KOVA::Service {

class Sha1 {
public:
    static constexpr std::size_t kBlockSize = 64;
    static constexpr std::size_t kBlockWords = 16;
    static constexpr std::size_t kDigestWords = 5;
    // Bytes asked of the stream per read.
    static constexpr std::size_t kReadChunk = std::size_t{1} << 20;

    // abortFlag (not owned, may be null): when it points to the value 1,
    // readStream stops before its next read.
    explicit Sha1(const unsigned char* abortFlag = nullptr);
    ~Sha1() = default;

    // Digest of the whole content of the file at `path` (UTF-8): 40 hex
    // digits, or "" when the abort flag stopped the reading (it never does
    // here, since no flag is given).
    // Throws std::system_error when the file cannot be opened or a read fails.
    static std::string ofFile(const std::string& path);

    // Digest of what remains to be read from `fd` (the caller's; not
    // closed), read to its end. `path` names the file in messages. Throws
    // std::system_error ("Read failed :" and `path`) when a read fails.
    static std::string ofDescriptor(int fd, const std::string& path);

    // Consumes `stream` to its end. Returns true when it was read to the
    // end, false when the abort flag stopped it. Throws std::ios_base::failure
    // when a read fails (the stream's bad bit).
    bool readStream(std::istream& stream);

    // Adds `size` bytes of input.
    void update(const unsigned char* data, std::size_t size);

    // Completes the digest and returns its 40 lower-case hex digits; the
    // object starts afresh afterwards.
    std::string finishHex();

    // One SHA-1 compression of `block` into the state; adds 1 to the block
    // count. The block is working storage and is overwritten.
    void compressBlock(std::uint32_t block[kBlockWords]);

    // 64 bytes as sixteen big-endian words.
    static void loadBlock(const unsigned char* buffer, std::uint32_t block[kBlockWords]);

private:
    // Compresses `count` whole blocks of `data` into the state.
    void compressBlocks(const unsigned char* data, std::size_t count);
    void reset();

    const unsigned char* abortFlag_;
    std::array<std::uint32_t, kDigestWords> state_{};
    std::array<unsigned char, kBlockSize> buffer_{};
    std::size_t bufferLength_ = 0;
    std::uint64_t blockCount_ = 0;
};

// Digest of the file at `path` (UTF-8), following symbolic links: 40
// lower-case hex digits, or "" when nothing exists there or it is not a
// regular file. The file is opened without waiting and checked once open,
// so a named pipe put at the name meanwhile gives "" instead of a wait.
// Throws std::filesystem::filesystem_error when the path's status cannot be
// read for another reason than its absence, and std::system_error when the
// file cannot be opened or read.
std::string computeFileSha1(const std::string& path);

}  // namespace KOVA::Service
