/*
 * Tests the SHA-1 digest class and its file helpers by checking each digest against a fixed hex
 * string or against the `sha1Hex` reference from test support. A `Sha1` object takes input through
 * `readStream` or `update` and gives its result through `finishHex`, which leaves the object ready
 * for a fresh input. An optional pointer to an abort byte makes `readStream` return false. The
 * file tests run in a fresh temporary folder each: `computeFileSha1` gives "" for a folder or a
 * missing path, while `Sha1::ofFile` throws `std::system_error` for both.
 */
#include "service/patch_sha1.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <streambuf>
#include <string>
#include <system_error>

#include "support/standin_process.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using KOVA::Service::computeFileSha1;
using KOVA::Service::Sha1;
using kova_test::noise;
using kova_test::sha1Hex;

namespace {

// Wraps the text in a string stream so the digest goes through `readStream`, the same path files
// take. `EXPECT_TRUE` records a failed read without ending the test, so the hex is still returned
// and compared.
std::string digestOfText(const std::string& data)
{
    Sha1 digest;
    std::istringstream stream(data);
    EXPECT_TRUE(digest.readStream(stream));
    return digest.finishHex();
}

// Each test gets its own folder from `makeTempDir`, and `TearDown` removes it whole, so no file,
// link or folder outlives the test.
class Sha1FileTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = kova_test::makeTempDir("sha1"); }
    void TearDown() override { fs::remove_all(dir_); }

    std::string writeFile(const std::string& name, const std::string& data)
    {
        const fs::path path = fs::path(dir_) / name;
        kova_test::writeFile(path, data);
        return path.string();
    }

    std::string dir_;
};

// A stream whose reads fail after `good` bytes, as a disk error would.
class FailingBuffer : public std::streambuf {
public:
    // The get area holds `good` bytes of 'x'. Once they are consumed, the next refill calls
    // `underflow`, which throws. With 100, the first 100 bytes are read and the 101st fails.
    explicit FailingBuffer(std::size_t good) : data_(good, 'x')
    {
        setg(data_.data(), data_.data(), data_.data() + data_.size());
    }

protected:
    // Throwing, rather than returning eof, makes the failure distinct from a normal end of input,
    // and `readStream` is expected to let it out.
    int_type underflow() override { throw std::ios_base::failure("device error"); }

private:
    std::string data_;
};

}  // namespace

TEST(Sha1Test, KnownVectors)
{
    struct Case {
        std::string input;
        std::string digest;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        // Only the first 20 characters are traced, so the million-character case does not flood
        // the output.
        SCOPED_TRACE(c.input.substr(0, 20));
        EXPECT_EQ(digestOfText(c.input), c.digest);
    }
}

// Every length around the block and padding boundaries, and lengths that
// mix whole blocks (the bulk path) with a tail (the final block).
TEST(Sha1Test, MatchesReferenceAcrossBlockBoundaries)
{
    // In SHA-1, padding needs one byte plus an 8-byte length. A 55-byte tail therefore still fits
    // one 64-byte block (55+1+8=64), while 56 needs a second block. Lengths 119 and 120 hit the
    // same edge after one whole block.
    for (std::size_t size : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u,
                             1000u, 4096u, 65537u}) {
        SCOPED_TRACE(size);
        // Using the size as the seed gives each length different bytes.
        const std::string data = noise(size, static_cast<unsigned>(size));
        EXPECT_EQ(digestOfText(data), sha1Hex(data));
    }
}

TEST(Sha1Test, PiecewiseUpdatesGiveTheSameDigest)
{
    const std::string data = noise(5000, 7);
    for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 1024u}) {
        SCOPED_TRACE(piece);
        Sha1 digest;
        for (std::size_t at = 0; at < data.size(); at += piece) {
            // The last piece may be short. For pieces of 3 over 5000 bytes, the last starts at
            // 4998 and takes 2.
            const std::size_t size = std::min(piece, data.size() - at);
            digest.update(reinterpret_cast<const unsigned char*>(data.data() + at), size);
        }
        EXPECT_EQ(digest.finishHex(), sha1Hex(data));
    }
}

TEST(Sha1Test, ObjectStartsAfreshAfterFinish)
{
    Sha1 digest;
    std::istringstream first("first input");
    ASSERT_TRUE(digest.readStream(first));
    EXPECT_EQ(digest.finishHex(), sha1Hex("first input"));
    std::istringstream second("abc");
    ASSERT_TRUE(digest.readStream(second));
    EXPECT_EQ(digest.finishHex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// The bytes run from 0 to 63, so each word is four consecutive bytes read big-endian. Word 0 is
// bytes 0..3, giving 0x00010203, and word 15 is bytes 60..63, giving 0x3C3D3E3F.
TEST(Sha1Test, LoadBlockReadsBigEndianWords)
{
    unsigned char bytes[Sha1::kBlockSize];
    for (std::size_t i = 0; i < Sha1::kBlockSize; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    std::uint32_t words[Sha1::kBlockWords];
    Sha1::loadBlock(bytes, words);
    EXPECT_EQ(words[0], 0x00010203u);
    EXPECT_EQ(words[15], 0x3C3D3E3Fu);
}

// The abort byte is only pointed to: when it is set, reading stops and `readStream` returns false;
// when it is clear, the digest runs as normal.
TEST(Sha1Test, AbortFlagStopsReading)
{
    const unsigned char set = 1;
    Sha1 digest(&set);
    std::istringstream stream("some input");
    EXPECT_FALSE(digest.readStream(stream));

    const unsigned char clear = 0;
    Sha1 running(&clear);
    std::istringstream again("abc");
    EXPECT_TRUE(running.readStream(again));
    EXPECT_EQ(running.finishHex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1Test, ReadFailurePartWayRaises)
{
    FailingBuffer buffer(100);
    std::istream stream(&buffer);
    Sha1 digest;
    EXPECT_THROW(digest.readStream(stream), std::ios_base::failure);
}

TEST_F(Sha1FileTest, FileDigests)
{
    // Three whole read chunks plus 17 bytes force several full reads and a short final one.
    const std::string data = noise(3 * Sha1::kReadChunk + 17, 11);
    const std::string big = writeFile("big.bin", data);
    const std::string empty = writeFile("empty.bin", "");
    fs::create_symlink(big, fs::path(dir_) / "link.bin");
    fs::create_directory(fs::path(dir_) / "folder");

    struct Case {
        std::string name;
        std::string path;
        std::string digest;
    };
    const Case cases[] = {
        {"several chunks", big, sha1Hex(data)},
        {"empty file", empty, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"link to a file", dir_ + "/link.bin", sha1Hex(data)},
        {"folder", dir_ + "/folder", ""},
        {"missing", dir_ + "/missing.bin", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(computeFileSha1(c.path), c.digest);
    }
}

// Each 8-digit group of the hex is one state word. A word below 0x10000000 must keep its leading
// zero, or the text comes out short and no longer matches. The counter proves that the inputs "0"
// to "63" actually produce such a word.
TEST(Sha1Test, StateWordsWithLeadingZerosKeepTheirDigits)
{
    int wordsWithLeadingZero = 0;
    for (int i = 0; i < 64; ++i) {
        const std::string data = std::to_string(i);
        const std::string hex = digestOfText(data);
        EXPECT_EQ(hex, sha1Hex(data));
        for (std::size_t word = 0; word < hex.size(); word += 8)
            wordsWithLeadingZero += hex[word] == '0' ? 1 : 0;
    }
    // The inputs above must include the case this test is about.
    EXPECT_GT(wordsWithLeadingZero, 0);
}

TEST_F(Sha1FileTest, UnreadableFileRaisesInsteadOfDigestingPart)
{
    // A folder opens but every read fails; a missing file does not open.
    fs::create_directory(fs::path(dir_) / "folder");
    // Unlike `computeFileSha1`, which returns "" for these paths, `ofFile` reports them by
    // throwing.
    EXPECT_THROW(Sha1::ofFile(dir_ + "/folder"), std::system_error);
    EXPECT_THROW(Sha1::ofFile(dir_ + "/missing"), std::system_error);
}
