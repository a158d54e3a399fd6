// bsdiff then bspatch rebuilds the new file byte for byte, and every patch
// is a well-formed BSDIFF40 file.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/bsdiff.h"
#include "platform/bsdiff_test_support.h"

namespace KOVA::Platform {
namespace {

using BsdiffTest::Bytes;
using BsdiffTest::PatchContents;
using BsdiffTest::Triple;

// Something like a program image: code-like bytes with a skewed
// distribution, tables of little-endian addresses, zero padding and text.
Bytes executableLike(std::mt19937_64& random, std::size_t size) {
  // Sections are appended until the size is reached; each pass adds 512, 256, 256 or 64 to 511
  // bytes.
  Bytes out;
  out.reserve(size + 4096);
  // Addresses only grow, starting here, so neighbouring table entries share their high bytes.
  std::uint32_t address = 0x00401000;
  while (out.size() < size) {
    switch (random() % 4) {
      case 0: {  // code
        // Geometric with p = 0.08 makes small byte values common (mean about 11.5); std::min caps
        // the rare large draw at 255.
        std::geometric_distribution<int> opcode(0.08);
        for (int i = 0; i < 512; ++i) {
          out.push_back(static_cast<std::uint8_t>(std::min(opcode(random), 255)));
        }
        break;
      }
      case 1:  // address table
        for (int i = 0; i < 64; ++i) {
          // Each step is a multiple of 4 from 0 to 252.
          address += static_cast<std::uint32_t>(random() % 64) * 4;
          for (int b = 0; b < 4; ++b) {
            // Low byte first: little-endian.
            out.push_back(static_cast<std::uint8_t>(address >> (8 * b)));
          }
        }
        break;
      case 2:  // padding
        // 64 to 511 zero bytes.
        out.insert(out.end(), 64 + random() % 448, 0);
        break;
      default: {  // text
        static const char kWords[] = "texture shader level player launcher patch ";
        for (int i = 0; i < 256; ++i) {
          // sizeof counts the terminating NUL, so subtracting 1 keeps it out of the text.
          out.push_back(static_cast<std::uint8_t>(kWords[random() % (sizeof kWords - 1)]));
        }
        break;
      }
    }
  }
  // The last section can overshoot by up to 512 bytes; resize trims the output to exactly size
  // (reserve already left room for the overshoot).
  out.resize(size);
  return out;
}

struct FilePair {
  Bytes old;
  Bytes next;
};

// Edge pairs for the round trip: one side empty, both empty, or one differing byte.
FilePair emptyOld(std::mt19937_64& random) { return {{}, BsdiffTest::randomBytes(random, 5000)}; }
FilePair emptyNew(std::mt19937_64& random) { return {BsdiffTest::randomBytes(random, 5000), {}}; }
FilePair bothEmpty(std::mt19937_64&) { return {}; }
FilePair oneByteEach(std::mt19937_64&) { return {{'a'}, {'b'}}; }

FilePair identical(std::mt19937_64& random) {
  Bytes same = executableLike(random, 64 * 1024);
  return {same, same};
}

FilePair smallEditsIn1MiB(std::mt19937_64& random) {
  FilePair pair;
  pair.old = executableLike(random, 1024 * 1024);
  pair.next = pair.old;
  for (int edit = 0; edit < 64; ++edit) {
    // at is at most size - 5, leaving room for the bytes changed here.
    const std::size_t at = random() % (pair.next.size() - 4);
    // The bound is redrawn on every pass, so each edit changes 1 to 4 bytes and never goes past at
    // + 3.
    for (std::size_t i = 0; i < 1 + random() % 4; ++i) {
      pair.next[at + i] = static_cast<std::uint8_t>(random());
    }
  }
  return pair;
}

FilePair insertedRuns(std::mt19937_64& random) {
  FilePair pair;
  pair.old = executableLike(random, 256 * 1024);
  pair.next = pair.old;
  for (int run = 0; run < 10; ++run) {
    const Bytes inserted = BsdiffTest::randomBytes(random, 10 + random() % 2000);
    // The insert position is drawn over the file as it grows, so later runs can land inside
    // earlier ones.
    const auto at = static_cast<std::ptrdiff_t>(random() % pair.next.size());
    pair.next.insert(pair.next.begin() + at, inserted.begin(), inserted.end());
  }
  return pair;
}

FilePair deletedRuns(std::mt19937_64& random) {
  FilePair pair;
  pair.old = executableLike(random, 256 * 1024);
  pair.next = pair.old;
  for (int run = 0; run < 10; ++run) {
    const std::size_t length = 10 + random() % 2000;
    // Subtracting length keeps at + length within the file; a length is at most 2009 bytes.
    const auto at = static_cast<std::ptrdiff_t>(random() % (pair.next.size() - length));
    pair.next.erase(pair.next.begin() + at, pair.next.begin() + at + static_cast<std::ptrdiff_t>(length));
  }
  return pair;
}

FilePair movedBlocks(std::mt19937_64& random) {
  FilePair pair;
  pair.old = executableLike(random, 128 * 1024);
  // The new file is the old file's second half followed by its first half.
  const auto quarter = static_cast<std::ptrdiff_t>(pair.old.size() / 4);
  pair.next.assign(pair.old.begin() + 2 * quarter, pair.old.end());
  pair.next.insert(pair.next.end(), pair.old.begin(), pair.old.begin() + 2 * quarter);
  return pair;
}

// Relinking moves every address by the same amount: many small
// differences at regular places, which the diff block turns into a
// repetitive, well-compressed pattern.
FilePair shiftedAddresses(std::mt19937_64& random) {
  FilePair pair;
  for (int table = 0; table < 64; ++table) {
    const Bytes code = executableLike(random, 1024);
    BsdiffTest::append(pair.old, code);
    BsdiffTest::append(pair.next, code);
    for (std::uint32_t i = 0; i < 64; ++i) {
      // Old and new differ only in that every address is larger by 0x30. For example, table 1,
      // entry 2 is 0x00402420 against 0x00402450, bytes 20 24 40 00 against 50 24 40 00, so
      // usually only the low byte changes.
      const std::uint32_t address = 0x00402000u + static_cast<std::uint32_t>(table) * 0x400u + i * 16;
      for (int b = 0; b < 4; ++b) {
        pair.old.push_back(static_cast<std::uint8_t>(address >> (8 * b)));
        pair.next.push_back(static_cast<std::uint8_t>((address + 0x30) >> (8 * b)));
      }
    }
  }
  return pair;
}

FilePair unrelated(std::mt19937_64& random) {
  return {BsdiffTest::randomBytes(random, 32 * 1024), BsdiffTest::randomBytes(random, 40 * 1024)};
}

FilePair sparseZeroRuns(std::mt19937_64& random) {
  // Mostly zeros, with 200 random bytes set at random places in each file.
  FilePair pair{Bytes(200 * 1024, 0), Bytes(210 * 1024, 0)};
  for (int i = 0; i < 200; ++i) {
    pair.old[random() % pair.old.size()] = static_cast<std::uint8_t>(random());
    pair.next[random() % pair.next.size()] = static_cast<std::uint8_t>(random());
  }
  return pair;
}

// Both files end in a long run of zeros that the new file extends; the
// search must still find the run as one long match.
FilePair oldEndsInLongRun(std::mt19937_64& random) {
  FilePair pair;
  pair.old = executableLike(random, 64 * 1024);
  pair.next = pair.old;
  // One changed byte splits the otherwise equal front.
  pair.next[1000] ^= 0x5A;
  // The new file's zero run is 88 KiB longer than the old one's.
  pair.old.insert(pair.old.end(), 512 * 1024, 0);
  pair.next.insert(pair.next.end(), 600 * 1024, 0);
  return pair;
}

struct RoundTripCase {
  const char* name;
  // Each maker draws from the test's generator, so a case's files depend only on the seed.
  FilePair (*make)(std::mt19937_64&);
  // Largest patch size as a share of the new file's size, to show that the
  // match search found what the files share; 0 for no bound.
  double maxPatchShare;
};

// Lets gtest print the case name for a failing parameter.
void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.name; }

class BsdiffRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(BsdiffRoundTrip, PatchIsWellFormedAndRebuildsNewFile) {
  const RoundTripCase& c = GetParam();
  // Fixed seed: every case builds the same files on each run.
  std::mt19937_64 random(0x5eed);
  const FilePair pair = c.make(random);
  BsdiffTest::TempDir dir;
  const std::string oldPath = dir.file("old.bin");
  const std::string newPath = dir.file("new.bin");
  const std::string patchPath = dir.file("new.bin_patch");
  const std::string rebuiltPath = dir.file("rebuilt.bin");
  BsdiffTest::writeBytes(oldPath, pair.old);
  BsdiffTest::writeBytes(newPath, pair.next);

  ASSERT_EQ(Misc::bsdiff(oldPath, newPath, patchPath), 0);
  const Bytes patch = BsdiffTest::readBytes(patchPath);
  PatchContents contents;
  ASSERT_TRUE(BsdiffTest::parsePatch(patch, contents));
  EXPECT_EQ(contents.newSize, static_cast<std::int64_t>(pair.next.size()));
  // For example, a share of 0.01 on the 1 MiB SmallEditsIn1MiB file allows at most about 10486
  // patch bytes.
  if (c.maxPatchShare > 0) {
    EXPECT_LE(static_cast<double>(patch.size()), c.maxPatchShare * static_cast<double>(pair.next.size()))
        << "patch of " << patch.size() << " bytes";
  }

  bool stop = false;
  ASSERT_EQ(Misc::bspatch(oldPath, rebuiltPath, patchPath, stop), 0);
  const Bytes rebuilt = BsdiffTest::readBytes(rebuiltPath);
  // Sizes are compared first, and the byte check uses EXPECT_TRUE, so a failure does not print
  // whole megabyte vectors.
  ASSERT_EQ(rebuilt.size(), pair.next.size());
  EXPECT_TRUE(rebuilt == pair.next) << "rebuilt file differs";
}

// The name generator turns each case's name into the test name.
INSTANTIATE_TEST_SUITE_P(
    FilePairs, BsdiffRoundTrip,
    ::testing::Values(RoundTripCase{"EmptyOld", emptyOld, 0},
                      RoundTripCase{"EmptyNew", emptyNew, 0},
                      RoundTripCase{"BothEmpty", bothEmpty, 0},
                      RoundTripCase{"OneByteEach", oneByteEach, 0},
                      RoundTripCase{"Identical", identical, 0.01},
                      RoundTripCase{"SmallEditsIn1MiB", smallEditsIn1MiB, 0.01},
                      RoundTripCase{"InsertedRuns", insertedRuns, 0.1},
                      RoundTripCase{"DeletedRuns", deletedRuns, 0.02},
                      RoundTripCase{"MovedBlocks", movedBlocks, 0.02},
                      RoundTripCase{"ShiftedAddresses", shiftedAddresses, 0.05},
                      RoundTripCase{"Unrelated", unrelated, 0},
                      RoundTripCase{"SparseZeroRuns", sparseZeroRuns, 0.1},
                      RoundTripCase{"OldEndsInLongRun", oldEndsInLongRun, 0.01}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

// The exact triples of the simple shapes.
struct ShapeCase {
  const char* name;
  Bytes old;
  Bytes next;
  std::vector<Triple> triples;  // z of the identical pair is whatever it is
  // False only for the identical pair, whose z is not pinned down.
  bool checkZ;
  Bytes diff;
  Bytes extra;
};

TEST(BsdiffShapes, SimplePairsGiveTheirKnownTriples) {
  // 3000 random bytes serve as the old file, the new file, or both, depending on the row.
  std::mt19937_64 random(3);
  const Bytes some = BsdiffTest::randomBytes(random, 3000);
  const ShapeCase cases[] = {
      {"old empty: one triple (0, n, 0), all of new in extra", {}, some, {{0, 3000, 0}}, true, {}, some},
      {"new empty: no triples, empty blocks", some, {}, {}, true, {}, {}},
      {"identical: one triple (n, 0, z), diff all zero", some, some, {{3000, 0, 0}}, false,
       Bytes(3000, 0), {}},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    BsdiffTest::TempDir dir;
    BsdiffTest::writeBytes(dir.file("old"), c.old);
    BsdiffTest::writeBytes(dir.file("new"), c.next);
    ASSERT_EQ(Misc::bsdiff(dir.file("old"), dir.file("new"), dir.file("patch")), 0);
    PatchContents contents;
    ASSERT_TRUE(BsdiffTest::parsePatch(BsdiffTest::readBytes(dir.file("patch")), contents));
    EXPECT_EQ(contents.newSize, static_cast<std::int64_t>(c.next.size()));
    // ASSERT stops the row before the loop indexes past the shorter list.
    ASSERT_EQ(contents.triples.size(), c.triples.size());
    for (std::size_t i = 0; i < c.triples.size(); ++i) {
      EXPECT_EQ(contents.triples[i].x, c.triples[i].x);
      EXPECT_EQ(contents.triples[i].y, c.triples[i].y);
      if (c.checkZ) {
        EXPECT_EQ(contents.triples[i].z, c.triples[i].z);
      }
    }
    EXPECT_EQ(contents.diff, c.diff);
    EXPECT_EQ(contents.extra, c.extra);

    // Applying it over an existing file replaces that file's contents.
    BsdiffTest::writeBytes(dir.file("rebuilt"), BsdiffTest::toBytes("previous contents"));
    bool stop = false;
    ASSERT_EQ(Misc::bspatch(dir.file("old"), dir.file("rebuilt"), dir.file("patch"), stop), 0);
    EXPECT_EQ(BsdiffTest::readBytes(dir.file("rebuilt")), c.next);
  }
}

TEST(BsdiffShapes, PatchFileIsReplacedAndNewFileMayOverwriteOld) {
  BsdiffTest::TempDir dir;
  std::mt19937_64 random(11);
  FilePair pair = insertedRuns(random);
  BsdiffTest::writeBytes(dir.file("old"), pair.old);
  BsdiffTest::writeBytes(dir.file("new"), pair.next);
  // A 1 MiB file already sits at the patch path, longer than the patch will be; the parse below
  // reads whatever bsdiff leaves there.
  BsdiffTest::writeBytes(dir.file("patch"), Bytes(1 << 20, 'x'));  // longer than the patch
  ASSERT_EQ(Misc::bsdiff(dir.file("old"), dir.file("new"), dir.file("patch")), 0);
  PatchContents contents;
  ASSERT_TRUE(BsdiffTest::parsePatch(BsdiffTest::readBytes(dir.file("patch")), contents));

  bool stop = false;
  // The old file is also the target, so bspatch must finish reading it before the new contents
  // take its place.
  ASSERT_EQ(Misc::bspatch(dir.file("old"), dir.file("old"), dir.file("patch"), stop), 0);
  EXPECT_TRUE(BsdiffTest::readBytes(dir.file("old")) == pair.next);
}

}  // namespace
}  // namespace KOVA::Platform
