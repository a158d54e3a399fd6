// Offset encoding and bzip2 blocks moved in pieces.
#define KOVA_BSDIFF_PRIVATE
#include "platform/bsdiff_internal.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/bsdiff_test_support.h"

namespace KOVA::Platform::Bsdiff {
namespace {

using BsdiffTest::Bytes;

// One row of the offset table: a value, a name for traces, and the eight bytes it must encode to.
struct OffsetCase {
  const char* name;
  std::int64_t value;
  Bytes encoded;
};

// Each row is checked both ways: encodeOffset must produce the bytes, and decodeOffset must read
// them back to the value. The bytes hold the magnitude little-endian in the low 63 bits, with the
// sign in the top bit of byte 7. For example, 300 is 0x012C, so it encodes as 2C 01 then six
// zeros; -300 has the same bytes with 0x80 in the last one.
TEST(BsdiffOffset, EncodesSignAndMagnitudeLittleEndian) {
  // The most negative row uses -kMax, whose magnitude fills all 63 magnitude bits; the int64
  // minimum is not among the rows.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const OffsetCase cases[] = {
      {"zero", 0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"one", 1, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"minus one", -1, {1, 0, 0, 0, 0, 0, 0, 0x80}},
      {"300", 300, {0x2C, 0x01, 0, 0, 0, 0, 0, 0}},
      {"minus 300", -300, {0x2C, 0x01, 0, 0, 0, 0, 0, 0x80}},
      {"largest", kMax, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"most negative", -kMax, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const OffsetCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight bytes, the width of every encoding in the table.
    std::uint8_t out[8];
    encodeOffset(c.value, out);
    EXPECT_EQ(Bytes(out, out + 8), c.encoded);
    EXPECT_EQ(decodeOffset(c.encoded.data()), c.value);
  }
}

// A set sign bit with zero magnitude has no distinct value of its own and must decode to plain 0.
TEST(BsdiffOffset, SignBitOverZeroMagnitudeReadsAsZero) {
  const Bytes negativeZero = {0, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(decodeOffset(negativeZero.data()), 0);
}

// Blocks of 2 GiB and more go to bzip2 in pieces; small pieces show the
// pieces join into one stream and come back whole.
TEST(BsdiffBzipBlock, PiecesFormOneStreamAndReadBackWhole) {
  BsdiffTest::TempDir dir;
  // A fixed seed gives the same 100000 bytes on every run.
  std::mt19937_64 random(5);
  const Bytes data = BsdiffTest::randomBytes(random, 100000, 16);
  const std::string path = dir.file("block.bz2");

  {
    FileHandle file(std::fopen(path.c_str(), "wb"));
    ASSERT_TRUE(file);
    int status = BZ_OK;
    // Block size 9, verbosity 0 and work factor 0 for the library default.
    BZFILE* stream = BZ2_bzWriteOpen(&status, file.get(), 9, 0, 0);
    ASSERT_EQ(status, BZ_OK);
    // A piece size of 7777 splits the 100000 bytes into 12 whole pieces and a last one of 6676, so
    // the join between pieces is exercised many times.
    EXPECT_EQ(writeBzipBlock(stream, data.data(), static_cast<std::int64_t>(data.size()), 7777),
              BZ_OK);
    // Abandon 0 flushes and finishes the stream before the file is closed.
    BZ2_bzWriteClose(&status, stream, 0, nullptr, nullptr);
    ASSERT_EQ(status, BZ_OK);
    ASSERT_TRUE(closeFile(file));
  }
  const Bytes written = BsdiffTest::readBytes(path);
  // The whole file, decompressed in one go, must equal the input, which shows the pieces formed a
  // single stream.
  EXPECT_EQ(BsdiffTest::bzipDecompressWhole(written.data(), written.size()), data);

  struct ReadCase {
    const char* name;
    std::int64_t size;
    std::int64_t piece;
    bool whole;
  };
  // The third row asks for one byte more than was written, so readBzipBlock must report false
  // instead of filling the buffer.
  const ReadCase reads[] = {
      {"exact size in small pieces", 100000, 333, true},
      {"exact size, piece larger than block", 100000, 1 << 20, true},
      {"one byte more than the stream holds", 100001, 4096, false},
  };
  for (const ReadCase& c : reads) {
    SCOPED_TRACE(c.name);
    FileHandle file(std::fopen(path.c_str(), "rb"));
    ASSERT_TRUE(file);
    int status = BZ_OK;
    BZFILE* stream = BZ2_bzReadOpen(&status, file.get(), 0, 0, nullptr, 0);
    ASSERT_EQ(status, BZ_OK);
    // The buffer holds the requested size, which is larger than the data in the last row.
    Bytes back(static_cast<std::size_t>(c.size));
    EXPECT_EQ(readBzipBlock(stream, back.data(), c.size, c.piece), c.whole);
    if (c.whole) {
      EXPECT_EQ(back, data);
    }
    // The reader is closed for every row, including the short one.
    BZ2_bzReadClose(&status, stream);
  }
}

}  // namespace
}  // namespace KOVA::Platform::Bsdiff
