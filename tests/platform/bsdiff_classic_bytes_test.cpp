// The engine's patches are byte for byte the ones the classic bsdiff writes
// (Debian's /usr/bin/bsdiff, package bsdiff): both write the three blocks as
// bzip2 streams of block size 9 with the same library, so whole patch files
// compare. The rows are the inputs where the choices between equally good
// matches and extensions show: short texts with ties, runs of one byte,
// small alphabets with insertions and deletions, and the project's own two
// console programs. (That program cannot read an empty file, so no row has
// one.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bsdiff.h"
#include "platform/bsdiff_test_support.h"
#include "support/run_program.h"

namespace KOVA::Platform {
namespace {

using BsdiffTest::Bytes;

const char* const kClassicBsdiff = "/usr/bin/bsdiff";

// The first triples where two patches part, for the failure message.
std::string whereTheyPart(const Bytes& ours, const Bytes& theirs) {
  BsdiffTest::PatchContents a;
  BsdiffTest::PatchContents b;
  if (!BsdiffTest::parsePatch(ours, a) || !BsdiffTest::parsePatch(theirs, b)) {
    return "a patch is not well formed";
  }
  std::size_t i = 0;
  while (i < a.triples.size() && i < b.triples.size() && a.triples[i] == b.triples[i]) {
    ++i;
  }
  std::ostringstream out;
  out << a.triples.size() << " triples against " << b.triples.size() << "; from triple " << i
      << ":";
  for (std::size_t k = i; k < i + 3; ++k) {
    out << "\n  engine ";
    if (k < a.triples.size()) out << a.triples[k]; else out << "-";
    out << ", bsdiff ";
    if (k < b.triples.size()) out << b.triples[k]; else out << "-";
  }
  if (i == a.triples.size() && i == b.triples.size()) {
    out << " (same triples; the diff or extra bytes differ)";
  }
  return out.str();
}

// Diffs the files at oldPath and newPath with the engine and with the
// classic program and compares the two patch files.
void expectClassicPatch(const std::string& oldPath, const std::string& newPath,
                        const BsdiffTest::TempDir& dir) {
  ASSERT_EQ(::access(kClassicBsdiff, X_OK), 0)
      << kClassicBsdiff << " is missing: install the Debian package bsdiff (scripts/install-deps.sh)";
  const std::string ourPatch = dir.file("patch.engine");
  const std::string theirPatch = dir.file("patch.bsdiff");
  ASSERT_EQ(Misc::bsdiff(oldPath, newPath, ourPatch), 0);
  kova_test::ProgramSpec classic;
  classic.program = kClassicBsdiff;
  classic.args = {oldPath, newPath, theirPatch};
  classic.timeout = std::chrono::minutes(4);
  const kova_test::ProgramResult made = kova_test::runProgram(classic);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const Bytes ours = BsdiffTest::readBytes(ourPatch);
  const Bytes theirs = BsdiffTest::readBytes(theirPatch);
  EXPECT_TRUE(ours == theirs) << "the patch differs from bsdiff's: " << whereTheyPart(ours, theirs);
}

// splitmix64, so the generated rows are the same with every standard library.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : state_(seed) {}
  std::uint64_t below(std::uint64_t bound) {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return (z ^ (z >> 31)) % bound;
  }

 private:
  std::uint64_t state_;
};

Bytes letters(Generator& random, std::size_t size, unsigned alphabet) {
  Bytes out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>('a' + random.below(alphabet));
  return out;
}

struct Pair {
  Bytes old;
  Bytes next;
};

// `size` letters from `alphabet`, and a new file that copies it with
// `edits` places where a short piece is inserted, deleted or replaced.
Pair editedLetters(std::uint64_t seed, std::size_t size, unsigned alphabet, int edits) {
  Generator random(seed);
  Pair pair{letters(random, size, alphabet), {}};
  std::vector<std::size_t> places;
  for (int i = 0; i < edits; ++i) places.push_back(random.below(size));
  std::sort(places.begin(), places.end());
  std::size_t at = 0;
  for (std::size_t place : places) {
    place = std::max(place, at);  // past the end of a piece just deleted
    pair.next.insert(pair.next.end(), pair.old.begin() + static_cast<std::ptrdiff_t>(at),
                     pair.old.begin() + static_cast<std::ptrdiff_t>(place));
    at = place;
    const std::size_t length = 1 + random.below(12);
    switch (random.below(3)) {
      case 0:  // inserted
        BsdiffTest::append(pair.next, letters(random, length, alphabet));
        break;
      case 1:  // deleted
        at = std::min(size, at + length);
        break;
      default:  // replaced
        BsdiffTest::append(pair.next, letters(random, length, alphabet));
        at = std::min(size, at + length);
        break;
    }
  }
  pair.next.insert(pair.next.end(), pair.old.begin() + static_cast<std::ptrdiff_t>(at),
                   pair.old.end());
  return pair;
}

Bytes run(std::size_t length, char byte = 'a') { return Bytes(length, static_cast<std::uint8_t>(byte)); }

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) BsdiffTest::append(out, part);
  return out;
}

struct Row {
  const char* name;
  Pair pair;
};

std::vector<Row> rows() {
  Generator random(0xB5D1FF);
  const Bytes head = letters(random, 300, 4);
  const Bytes tail = letters(random, 300, 4);
  const Bytes block = letters(random, 200, 4);
  std::vector<Row> out = {
      // Short texts: a suffix that is a prefix of the text counts as equal
      // in the search, not smaller.
      {"bab to ba", {BsdiffTest::toBytes("bab"), BsdiffTest::toBytes("ba")}},
      {"aa to aa", {BsdiffTest::toBytes("aa"), BsdiffTest::toBytes("aa")}},
      {"abb to bbb", {BsdiffTest::toBytes("abb"), BsdiffTest::toBytes("bbb")}},
      {"baa to aaa", {BsdiffTest::toBytes("baa"), BsdiffTest::toBytes("aaa")}},
      {"aaba to aab", {BsdiffTest::toBytes("aaba"), BsdiffTest::toBytes("aab")}},
      {"baba to aab", {BsdiffTest::toBytes("baba"), BsdiffTest::toBytes("aab")}},
      // Runs of one byte, alone and inside other data.
      {"1000 a to 999 a", {run(1000), run(999)}},
      {"1000 a to 1000 a", {run(1000), run(1000)}},
      {"1000 a to 2000 a", {run(1000), run(2000)}},
      {"run then data, one longer", {join({run(1000), tail}), join({run(1001), tail})}},
      {"run inside data, one longer", {join({head, run(1000), tail}), join({head, run(1001), tail})}},
      {"run inside data, one shorter", {join({head, run(1000), tail}), join({head, run(999), tail})}},
      {"the old file ends in a run the new file carries on",
       {join({head, run(5000, '\0')}), join({head, run(6000, '\0')})}},
      // Two matches of the same length: the later suffix in sorted order wins.
      {"a block the old file holds twice, followed by x and z, the new one by y",
       {join({head, block, BsdiffTest::toBytes("x"), tail, block, BsdiffTest::toBytes("z")}),
        join({block, BsdiffTest::toBytes("y"), head})}},
      {"the new file ends in a byte the old one lacks", {head, join({tail, head, BsdiffTest::toBytes("q")})}},
  };
  // Small alphabets with insertions and deletions.
  out.push_back({"2 letters, 4000 bytes, 40 edits", editedLetters(1, 4000, 2, 40)});
  out.push_back({"2 letters, 600 bytes, 60 edits", editedLetters(2, 600, 2, 60)});
  out.push_back({"3 letters, 8000 bytes, 30 edits", editedLetters(3, 8000, 3, 30)});
  out.push_back({"4 letters, 20000 bytes, 100 edits", editedLetters(4, 20000, 4, 100)});
  out.push_back({"1 letter, 2000 bytes, 20 edits", editedLetters(6, 2000, 1, 20)});
  return out;
}

TEST(BsdiffClassicBytes, PatchesOfTiesAndRunsAreTheClassicBsdiffs) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    BsdiffTest::TempDir dir;
    BsdiffTest::writeBytes(dir.file("old"), row.pair.old);
    BsdiffTest::writeBytes(dir.file("new"), row.pair.next);
    expectClassicPatch(dir.file("old"), dir.file("new"), dir);
  }
}

// The build folder: $KOVA_BUILD_DIR as CTest sets it, else the one this
// test program was built in (it lies in its "tests" folder).
std::filesystem::path buildDir() {
  const char* set = std::getenv("KOVA_BUILD_DIR");
  if (set != nullptr && *set != '\0') {
    return set;
  }
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).parent_path().parent_path();
}

// Two real programs of some megabytes that share most of their code.
TEST(BsdiffClassicBytes, PatchBetweenTheTwoConsoleProgramsIsTheClassicBsdiffs) {
  const std::filesystem::path patchMaker = buildDir() / "apps/patchmaker_cli/sbflPtc";
  const std::filesystem::path uploader = buildDir() / "apps/uploader_cli/sbflupl";
  if (!std::filesystem::is_regular_file(patchMaker) || !std::filesystem::is_regular_file(uploader)) {
    GTEST_SKIP() << "the console programs are not built: " << patchMaker << ", " << uploader;
  }
  BsdiffTest::TempDir dir;
  expectClassicPatch(patchMaker.string(), uploader.string(), dir);
}

}  // namespace
}  // namespace KOVA::Platform
