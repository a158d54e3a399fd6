/*
 * Computes SHA-1 digests as lower-case hex, streaming input through a 64-byte buffer into block
 * compression. update gathers partial blocks in buffer_ and hands whole blocks to compressBlocks,
 * which uses the x86 SHA instructions when the processor reported them at start-up and the
 * portable 80-round compressBlock otherwise. finishHex pads the input, appends the bit length
 * derived from blockCount_ and bufferLength_, emits 40 hex digits and resets the object for reuse.
 * readStream, ofDescriptor and computeFileSha1 feed data through one read buffer per thread, and
 * computeFileSha1 returns "" for anything that is not a regular file.
 */
#include "service/patch_sha1.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ios>
#include <istream>
#include <memory>
#include <system_error>
#include <utility>

#include "core/new_file.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define KOVA_SHA1_X86 1
#endif

namespace KOVA::Service {

namespace {

// The state every digest starts from; reset restores it after each finishHex.
constexpr std::array<std::uint32_t, Sha1::kDigestWords> kInitialState{
    0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

// One constant for each run of twenty rounds, picked as t / 20 in compressBlock.
constexpr std::uint32_t kRoundConstants[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};

// Input bytes that leave no room for the 8-byte length in the final block.
constexpr std::size_t kLengthOffset = Sha1::kBlockSize - 8;

// The calling thread's read buffer: kReadChunk bytes, allocated on its
// first digest and neither freed nor cleared between files, so a digest of
// a small file costs its reads alone.
unsigned char* readBuffer()
{
    // thread_local gives each thread its own buffer, so digests on different threads never share
    // bytes.
    thread_local const std::unique_ptr<unsigned char[]> buffer(new unsigned char[Sha1::kReadChunk]);
    return buffer.get();
}

constexpr std::uint32_t rotateLeft(std::uint32_t value, int bits)
{
    // In this file it is called only with 1, 5 and 30, so neither shift reaches 32.
    return (value << bits) | (value >> (32 - bits));
}

#ifdef KOVA_SHA1_X86

bool cpuHasShaExtensions()
{
    unsigned int a = 0, b = 0, c = 0, d = 0;
    // Leaf 1 reports SSSE3 and SSE4.1, which the byte shuffle and lane extraction need; leaf 7,
    // subleaf 0, reports SHA in EBX.
    if (__get_cpuid(1, &a, &b, &c, &d) == 0)
        return false;
    const bool vectorOps = (c & bit_SSSE3) != 0 && (c & bit_SSE4_1) != 0;
    if (!vectorOps || __get_cpuid_count(7, 0, &a, &b, &c, &d) == 0)
        return false;
    return (b & bit_SHA) != 0;
}

// One group of four rounds. words[] holds the last four message vectors;
// from group 4 on, the group's own vector is scheduled into the slot of the
// oldest. `previous` is the state before the last group, from which the
// instructions derive this group's E.
template <int Group>
__attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline void shaNiGroup(
    __m128i (&words)[4], __m128i& abcd, __m128i& previous)
{
    // The four vectors rotate through four slots, so group g overwrites the vector that group g -
    // 4 used.
    constexpr int slot = Group % 4;
    if constexpr (Group >= 4) {
        words[slot] = _mm_sha1msg2_epu32(
            _mm_xor_si128(_mm_sha1msg1_epu32(words[slot], words[(Group + 1) % 4]),
                          words[(Group + 2) % 4]),
            words[(Group + 3) % 4]);
    }
    const __m128i eWithWords = _mm_sha1nexte_epu32(previous, words[slot]);
    // Saved before the rounds, because the next group derives its E from the state as it was
    // before this group.
    previous = abcd;
    // Group / 5 selects the round function and constant for each block of five groups: groups 0 to
    // 4 use 0, and groups 15 to 19 use 3.
    abcd = _mm_sha1rnds4_epu32(abcd, eWithWords, Group / 5);
}

template <int... Groups>
__attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline void shaNiGroups(
    __m128i (&words)[4], __m128i& abcd, __m128i& previous, std::integer_sequence<int, Groups...>)
{
    (shaNiGroup<Groups + 1>(words, abcd, previous), ...);
}

__attribute__((target("sha,sse4.1,ssse3"))) void compressBlocksShaNi(
    std::uint32_t* state, const unsigned char* data, std::size_t count)
{
    // Mask for _mm_shuffle_epi8 that puts the loaded bytes in the word order the SHA instructions
    // expect.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // The instructions keep A in the highest lane and E in the highest lane
    // of its own register.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

    for (; count > 0; --count, data += Sha1::kBlockSize) {
        // The state before the block, added back after its eighty rounds as compressBlock does
        // with state_.
        const __m128i abcdSaved = abcd;
        const __m128i eSaved = e;
        __m128i words[4];
        for (int i = 0; i < 4; ++i) {
            words[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
        }
        __m128i previous = abcd;
        // Group 0 needs no scheduling and no sha1nexte: E is added to the first message vector
        // directly.
        abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e, words[0]), 0);
        shaNiGroups(words, abcd, previous, std::make_integer_sequence<int, 19>{});
        // Turns the state from before the last group into the final E and adds the block's
        // starting E to it.
        e = _mm_sha1nexte_epu32(previous, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }

    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    // E is kept in lane 3 and returned to state[4] from there.
    state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e, 3));
}

// Evaluated once, at static initialisation, so compressBlocks tests a bool instead of running
// cpuid on every call.
const bool kUseShaExtensions = cpuHasShaExtensions();

#endif  // KOVA_SHA1_X86

char hexDigit(unsigned value)
{
    // Masks to the low four bits, so each shift in finishHex yields one digit, most significant
    // first.
    return "0123456789abcdef"[value & 0xFu];
}

}  // namespace

Sha1::Sha1(const unsigned char* abortFlag) : abortFlag_(abortFlag)
{
    // Also run by finishHex, so one object can digest one input after another.
    reset();
}

void Sha1::reset()
{
    state_ = kInitialState;
    bufferLength_ = 0;
    blockCount_ = 0;
}

void Sha1::loadBlock(const unsigned char* buffer, std::uint32_t block[kBlockWords])
{
    for (std::size_t i = 0; i < kBlockWords; ++i) {
        const unsigned char* bytes = buffer + 4 * i;
        // Big-endian: the bytes 01 02 03 04 become 0x01020304.
        block[i] = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                   (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    }
}

void Sha1::compressBlock(std::uint32_t block[kBlockWords])
{
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
    // The message schedule runs in the block itself, sixteen words wide.
    for (int t = 0; t < 80; ++t) {
        std::uint32_t word;
        if (t < 16) {
            word = block[t];
        } else {
            word = rotateLeft(block[(t + 13) & 15] ^ block[(t + 8) & 15] ^ block[(t + 2) & 15] ^
                                  block[t & 15],
                              1);
            block[t & 15] = word;
        }
        std::uint32_t f;
        if (t < 20)
            f = (b & c) | (~b & d);
        else if (t < 40 || t >= 60)
            f = b ^ c ^ d;
        else
            f = (b & c) | (b & d) | (c & d);
        const std::uint32_t temp = rotateLeft(a, 5) + f + e + kRoundConstants[t / 20] + word;
        e = d;
        d = c;
        c = rotateLeft(b, 30);
        b = a;
        a = temp;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    // finishHex derives the message length from this count.
    ++blockCount_;
}

void Sha1::compressBlocks(const unsigned char* data, std::size_t count)
{
#ifdef KOVA_SHA1_X86
    if (kUseShaExtensions) {
        compressBlocksShaNi(state_.data(), data, count);
        // Counted here as well because the SHA-instruction path bypasses compressBlock, and the
        // length in finishHex would otherwise be short.
        blockCount_ += count;
        return;
    }
#endif
    std::uint32_t block[kBlockWords];
    for (; count > 0; --count, data += kBlockSize) {
        loadBlock(data, block);
        compressBlock(block);
    }
}

void Sha1::update(const unsigned char* data, std::size_t size)
{
    if (bufferLength_ > 0) {
        // Example: with 10 bytes buffered and 100 arriving, 54 complete the block, which is
        // compressed, and the remaining 46 are left in buffer_.
        const std::size_t take = std::min(size, kBlockSize - bufferLength_);
        std::memcpy(buffer_.data() + bufferLength_, data, take);
        bufferLength_ += take;
        data += take;
        size -= take;
        // Input too short to fill the block returns here; the bytes stay buffered.
        if (bufferLength_ < kBlockSize)
            return;
        compressBlocks(buffer_.data(), 1);
        bufferLength_ = 0;
    }
    const std::size_t whole = size / kBlockSize;
    if (whole > 0)
        compressBlocks(data, whole);
    const std::size_t rest = size % kBlockSize;
    // Fewer than 64 bytes stay buffered for the next update or for finishHex.
    std::memcpy(buffer_.data(), data + whole * kBlockSize, rest);
    bufferLength_ = rest;
}

bool Sha1::readStream(std::istream& stream)
{
    unsigned char* const chunk = readBuffer();
    while (true) {
        // The abort flag is checked before each chunk, so an abort is seen within one chunk; the
        // digest is left unfinished for the caller.
        if (abortFlag_ != nullptr && *abortFlag_ == 1)
            return false;
        stream.read(reinterpret_cast<char*>(chunk), static_cast<std::streamsize>(kReadChunk));
        const auto got = static_cast<std::size_t>(stream.gcount());
        if (stream.bad())
            throw std::ios_base::failure("read failed");
        update(chunk, got);
        // A short read at end of input sets failbit after gcount bytes were taken, and those bytes
        // are hashed before returning.
        if (!stream)
            return true;  // end of input
    }
}

std::string Sha1::finishHex()
{
    // Computed before padding, because the compressBlock calls below raise blockCount_.
    const std::uint64_t bitLength = (blockCount_ * kBlockSize + bufferLength_) * 8;

    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(bufferLength_), buffer_.end(), 0);
    buffer_[bufferLength_] = 0x80;
    std::uint32_t block[kBlockWords];
    loadBlock(buffer_.data(), block);
    // Example: 60 buffered bytes leave no room for the length, so the 0x80 block is compressed
    // first and a block of zeros with only the length follows; for an empty input the single block
    // holds 0x80 and length 0.
    if (bufferLength_ >= kLengthOffset) {
        compressBlock(block);
        std::fill(block, block + 14, 0);
    }
    block[14] = static_cast<std::uint32_t>(bitLength >> 32);
    block[15] = static_cast<std::uint32_t>(bitLength);
    compressBlock(block);

    std::string hex;
    hex.reserve(kDigestWords * 8);
    for (const std::uint32_t word : state_) {
        for (int shift = 28; shift >= 0; shift -= 4)
            hex += hexDigit(word >> shift);
    }
    reset();
    return hex;
}

std::string Sha1::ofFile(const std::string& path)
{
    const Core::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd() < 0)
        throw std::system_error(errno, std::generic_category(), "Open failed :" + path);
    // The Descriptor owns the open file and closes it when this returns or throws.
    return ofDescriptor(file.fd(), path);
}

std::string Sha1::ofDescriptor(int fd, const std::string& path)
{
    unsigned char* const chunk = readBuffer();
    Sha1 digest;
    for (;;) {
        const ssize_t got = ::read(fd, chunk, kReadChunk);
        // A read interrupted by a signal is retried rather than reported.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw std::system_error(errno, std::generic_category(), "Read failed :" + path);
        // End of file ends the digest; an empty file yields the digest of zero bytes.
        if (got == 0)
            return digest.finishHex();
        digest.update(chunk, static_cast<std::size_t>(got));
    }
}

std::string computeFileSha1(const std::string& path)
{
    // A missing path reads as not a regular file and so returns "" instead of throwing; open can
    // still fail below if the file vanishes.
    if (!std::filesystem::is_regular_file(std::filesystem::status(std::filesystem::path(path))))
        return std::string();
    // Opened without waiting, and looked at again once open: a named pipe
    // put at the name since the look above is not waited on.
    const Core::Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.fd() < 0)
        throw std::system_error(errno, std::generic_category(), "Open failed :" + path);
    struct stat status {};
    // A file replaced by something else after the status check is refused here, on the open
    // descriptor.
    if (::fstat(file.fd(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::string();
    return Sha1::ofDescriptor(file.fd(), path);
}

}  // namespace KOVA::Service
