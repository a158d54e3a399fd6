// Failures of bsdiff and bspatch: codes, messages, and what they leave.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>

#include "platform/bsdiff.h"
#include "platform/bsdiff_test_support.h"
#include "core/new_file.h"

namespace KOVA::Platform {
namespace {

namespace DiffError = Bsdiff::DiffError;
namespace PatchError = Bsdiff::PatchError;
using BsdiffTest::Bytes;
using BsdiffTest::Triple;

// The largest int64 value; the rows below put it, or values just under it, where a position plus a
// length would overflow, and expect bspatch to reject the patch rather than carry on with a
// wrapped value.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Each test gets a fresh temporary folder holding two 12-byte inputs and an empty subfolder. The
// patch path and the "missing" path are never created, so tests can check whether a call left
// anything at them.
class BsdiffErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    BsdiffTest::writeBytes(oldPath, BsdiffTest::toBytes("the old file"));
    BsdiffTest::writeBytes(newPath, BsdiffTest::toBytes("the new file"));
    // The folder is a path that exists but is not a regular file; the tests pass it as an input or
    // as the patch path, and then expect it to stay empty.
    std::filesystem::create_directory(folder);
  }

  // Must be declared first: members are initialized in declaration order, and the path strings
  // below call dir.file during their own initialization.
  BsdiffTest::TempDir dir;
  const std::string oldPath = dir.file("old");
  const std::string newPath = dir.file("new");
  const std::string patchPath = dir.file("patch");
  const std::string folder = dir.file("folder");
  // Never created, so any path under it, such as missing + "/patch", has no parent folder.
  const std::string missing = dir.file("missing");
};

// The names in `folder`, hidden temporary ones included.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  // directory_iterator lists every entry except "." and "..", so a temporary file left beside the
  // patch shows up as an extra name when two snapshots are compared.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A call on these paths, and the failure it must raise.
struct PathCase {
  const char* name;
  std::string old, next, patch;
  // The code the raised error must carry; raisesPatchError checks it together with the exact
  // message text.
  int code;
  std::string message;
};

// Unlike the unreadable-path cases below, an empty path makes bsdiff return -1 instead of raising.
TEST_F(BsdiffErrors, EmptyPathReturnsMinusOneAndCreatesNothing) {
  struct Paths {
    const char* name;
    std::string old, next, patch;
  };
  const Paths cases[] = {
      {"old", "", newPath, patchPath},
      {"new", oldPath, "", patchPath},
      {"patch", oldPath, newPath, ""},
  };
  for (const Paths& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Misc::bsdiff(c.old, c.next, c.patch), -1);
    // The real patch path is checked on each row, including the row whose own patch argument is
    // empty, so no row may create it.
    EXPECT_FALSE(std::filesystem::exists(patchPath));
  }
}

TEST_F(BsdiffErrors, UnreadableInputsAndUncreatablePatchRaise) {
  const std::string patchInMissing = missing + "/patch";
  // The messages are pinned exactly: opening an input gives "Open failed :" with a colon, creating
  // the patch gives "Open failed " without one.
  const PathCase cases[] = {
      {"old file missing", missing, newPath, patchPath, DiffError::kOldOpen, "Open failed :" + missing},
      {"old file is a folder", folder, newPath, patchPath, DiffError::kOldOpen, "Open failed :" + folder},
      {"new file missing", oldPath, missing, patchPath, DiffError::kNewOpen, "Open failed :" + missing},
      {"new file is a folder", oldPath, folder, patchPath, DiffError::kNewOpen, "Open failed :" + folder},
      {"patch folder missing", oldPath, newPath, patchInMissing, DiffError::kPatchCreate,
       "Open failed " + patchInMissing},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(BsdiffTest::raisesPatchError([&] { Misc::bsdiff(c.old, c.next, c.patch); },
                                             c.code, c.message));
    // For the first four rows this is patchPath itself; for the last it is the path under the
    // folder that does not exist.
    EXPECT_FALSE(std::filesystem::exists(c.patch));
  }
}

// A diff that fails after its patch was started leaves the patch path as
// it was and no temporary file beside it; one whose patch path holds a
// folder fails when the whole patch would take its name.
TEST_F(BsdiffErrors, AFailedDiffLeavesThePatchPathAsItWas) {
  const Bytes earlier = BsdiffTest::toBytes("a patch of an earlier run");
  const PathCase cases[] = {
      {"new file missing", oldPath, missing, patchPath, DiffError::kNewOpen, "Open failed :" + missing},
      {"new file is a folder", oldPath, folder, patchPath, DiffError::kNewOpen, "Open failed :" + folder},
      {"a folder at the patch path", oldPath, newPath, folder, DiffError::kPatchCreate, "Open failed " + folder},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten before each row, so a row that truncated or replaced the patch shows up as a byte
    // difference.
    BsdiffTest::writeBytes(patchPath, earlier);
    // Snapshot of the temporary folder's names; comparing it with the names after the call catches
    // a temporary file left behind or a new file created.
    const std::set<std::string> before = namesIn(dir.file(""));
    EXPECT_TRUE(BsdiffTest::raisesPatchError([&] { Misc::bsdiff(c.old, c.next, c.patch); },
                                             c.code, c.message));
    EXPECT_EQ(BsdiffTest::readBytes(patchPath), earlier);
    EXPECT_EQ(namesIn(dir.file("")), before);
    // For the row whose patch path is the folder, this shows that no temporary file was put inside
    // the folder either.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
}

// A link at the patch path is replaced by the patch; the file it points at
// keeps its bytes.
TEST_F(BsdiffErrors, ALinkAtThePatchPathIsReplacedNotWrittenThrough) {
  const std::string outside = dir.file("outside");
  BsdiffTest::writeBytes(outside, BsdiffTest::toBytes("outside"));
  std::filesystem::create_symlink(outside, patchPath);
  // The diff must succeed even though patchPath starts as a symlink to another file.
  ASSERT_EQ(Misc::bsdiff(oldPath, newPath, patchPath), 0);
  EXPECT_FALSE(std::filesystem::is_symlink(patchPath));
  EXPECT_EQ(BsdiffTest::readBytes(outside), BsdiffTest::toBytes("outside"));
  bool stop = false;
  // Applying the new patch to the old file must rebuild the new file, so the file that replaced
  // the link holds a complete patch.
  ASSERT_EQ(Misc::bspatch(oldPath, dir.file("rebuilt"), patchPath, stop), 0);
  EXPECT_EQ(BsdiffTest::readBytes(dir.file("rebuilt")), BsdiffTest::readBytes(newPath));
}

// Into a NewFile the caller started: committed when whole, left for the
// caller to drop when the diff fails.
TEST_F(BsdiffErrors, ANewFileOfTheCallerIsCommittedOnlyWhenThePatchIsWhole) {
  ASSERT_EQ(Misc::bsdiff(oldPath, newPath, patchPath), 0);
  const Bytes expected = BsdiffTest::readBytes(patchPath);
  // Removed so that only the NewFile form below can produce the bytes at the other path.
  std::filesystem::remove(patchPath);
  const std::string given = dir.file("given");
  int error = 0;
  {
    // The NewFile lives only inside this block; the file at "given" is checked after the block
    // ends.
    std::optional<Core::NewFile> patch = Core::NewFile::create(std::filesystem::path(given), 0666, error);
    ASSERT_TRUE(patch.has_value()) << error;
    // This overload writes into the caller's NewFile; the last argument is the name used with it.
    ASSERT_EQ(Misc::bsdiff(oldPath, newPath, *patch, given), 0);
  }
  EXPECT_EQ(BsdiffTest::readBytes(given), expected) << "the same bytes as the path form";

  // Taken before the failing NewFile is created. The equality check after its block shows that the
  // uncommitted file, once dropped, left no name behind.
  const std::set<std::string> before = namesIn(dir.file(""));
  {
    std::optional<Core::NewFile> patch = Core::NewFile::create(std::filesystem::path(dir.file("failed")), 0666, error);
    ASSERT_TRUE(patch.has_value()) << error;
    EXPECT_TRUE(BsdiffTest::raisesPatchError([&] { Misc::bsdiff(oldPath, missing, *patch, "failed"); },
                                             DiffError::kNewOpen, "Open failed :" + missing));
    // The same uncommitted NewFile can be passed again, and an empty old path still returns -1
    // here.
    EXPECT_EQ(Misc::bsdiff("", newPath, *patch, "failed"), -1);
  }
  EXPECT_EQ(namesIn(dir.file("")), before);
}

// bspatch raises kEmptyPath with "filename null" for an empty path in any of its three positions,
// where bsdiff returns -1.
TEST_F(BsdiffErrors, BspatchEmptyPathRaisesFilenameNull) {
  bool stop = false;
  const std::function<void()> calls[] = {
      [&] { Misc::bspatch("", newPath, patchPath, stop); },
      [&] { Misc::bspatch(oldPath, "", patchPath, stop); },
      [&] { Misc::bspatch(oldPath, newPath, "", stop); },
  };
  for (const auto& call : calls) {
    EXPECT_TRUE(BsdiffTest::raisesPatchError(call, PatchError::kEmptyPath, "filename null"));
  }
}

// Patches that cannot be applied. Each row runs against the old file
// "the old file" (12 bytes) and a new path that already holds a file, which
// must come through unchanged.
struct BadPatchCase {
  const char* name;
  // Built lazily, so each row's bytes are only made when the loop reaches that row.
  std::function<Bytes()> patch;  // contents of the patch file
  int code;
  std::string message;
};

// The BSDIFF40 magic followed by three offsets, with no blocks after them.
Bytes headerOnly(std::int64_t x, std::int64_t y, std::int64_t newSize) {
  Bytes file = BsdiffTest::toBytes("BSDIFF40");
  BsdiffTest::putOffset(file, x);
  BsdiffTest::putOffset(file, y);
  BsdiffTest::putOffset(file, newSize);
  return file;
}

// Writes each triple as three uncompressed offsets in the order x, y, z; callers compress the
// result themselves when they need a bzip2 control block.
Bytes controlOf(const std::vector<Triple>& triples) {
  Bytes control;
  for (const Triple& t : triples) {
    BsdiffTest::putOffset(control, t.x);
    BsdiffTest::putOffset(control, t.y);
    BsdiffTest::putOffset(control, t.z);
  }
  return control;
}

TEST_F(BsdiffErrors, CorruptPatchesRaiseAndLeaveTheNewFileAlone) {
  using BsdiffTest::bzipCompress;
  using BsdiffTest::craftPatch;
  const std::string corrupt = Bsdiff::kCorruptPatch;
  // Ten diff bytes for the row whose control block ends inside its only triple.
  const Bytes ten(10, 1);
  const BadPatchCase cases[] = {
      {"empty file", [] { return Bytes{}; }, PatchError::kHeaderShort, corrupt},
      {"cut inside the header",
       [] {
         Bytes file = headerOnly(0, 0, 0);
         // 20 bytes stops partway through the three header offsets that follow the 8-byte magic.
         file.resize(20);
         return file;
       },
       PatchError::kHeaderShort, corrupt},
      {"wrong magic",
       [] {
         Bytes file = craftPatch({}, {}, {}, 0);
         // Replaces the last character of the magic, so every other byte of a well-formed patch is
         // unchanged.
         file[7] = '9';
         return file;
       },
       PatchError::kBadMagic, corrupt},
      {"negative control length",
       [] { return BsdiffTest::rawPatch(bzipCompress({}), bzipCompress({}), bzipCompress({}), 0, -1); },
       PatchError::kBadLength, corrupt},
      {"negative new size", [] { return craftPatch({}, {}, {}, -5); }, PatchError::kBadLength, corrupt},
      {"block offsets past the 64-bit range",
       [] { return BsdiffTest::rawPatch({}, {}, {}, 0, kMax - 40, 100); }, PatchError::kBadLength,
       corrupt},
      {"control block not bzip2",
       [] { return BsdiffTest::rawPatch(Bytes(40, 'c'), bzipCompress({}), bzipCompress({}), 10); },
       PatchError::kControlCorrupt, corrupt},
      {"control block ends inside a triple",
       [&] {
         Bytes control = controlOf({{10, 0, 0}});
         // A triple takes 24 bytes; keeping 16 leaves x and y but cuts off z.
         control.resize(16);
         return BsdiffTest::rawPatch(bzipCompress(control), bzipCompress(ten), bzipCompress({}), 10);
       },
       PatchError::kControlCorrupt, corrupt},
      {"control block ends before new size is reached",
       [&] { return craftPatch({{5, 0, 0}}, Bytes(5, 0), {}, 10); }, PatchError::kControlCorrupt,
       corrupt},
      {"x past new size", [&] { return craftPatch({{11, 0, 0}}, Bytes(11, 0), {}, 10); },
       PatchError::kDiffPastEnd, corrupt},
      {"x negative", [&] { return craftPatch({{-4, 14, 0}}, {}, Bytes(14, 0), 10); },
       PatchError::kDiffPastEnd, corrupt},
      {"x near the 64-bit limit", [&] { return craftPatch({{kMax, 0, 0}}, {}, {}, 10); },
       PatchError::kDiffPastEnd, corrupt},
      {"diff block shorter than x", [&] { return craftPatch({{10, 0, 0}}, Bytes(6, 0), {}, 10); },
       PatchError::kDiffCorrupt, corrupt},
      {"y past new size", [&] { return craftPatch({{4, 7, 0}}, Bytes(4, 0), Bytes(7, 0), 10); },
       PatchError::kExtraPastEnd, corrupt},
      {"y negative", [&] { return craftPatch({{4, -1, 0}}, Bytes(4, 0), {}, 10); },
       PatchError::kExtraPastEnd, corrupt},
      {"extra block shorter than y", [&] { return craftPatch({{4, 6, 0}}, Bytes(4, 0), Bytes(2, 0), 10); },
       PatchError::kExtraCorrupt, corrupt},
      {"old position driven past the 64-bit range",
       [&] { return craftPatch({{0, 1, kMax}, {0, 1, kMax}, {8, 0, 0}}, Bytes(8, 0), Bytes(2, 0), 10); },
       PatchError::kControlCorrupt, corrupt},
  };
  // Written to the new path before each row; reading the same bytes back afterwards shows that a
  // failed patch never touched the existing file.
  const Bytes existing = BsdiffTest::toBytes("keep me");
  for (const BadPatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    BsdiffTest::writeBytes(patchPath, c.patch());
    BsdiffTest::writeBytes(newPath, existing);
    bool stop = false;
    EXPECT_TRUE(BsdiffTest::raisesPatchError([&] { Misc::bspatch(oldPath, newPath, patchPath, stop); },
                                             c.code, c.message));
    EXPECT_EQ(BsdiffTest::readBytes(newPath), existing);
  }
}

TEST_F(BsdiffErrors, BspatchFileFailuresNameTheFile) {
  // One triple that copies 3 extra bytes, "abc", to make a 3-byte new file. It is well formed, so
  // each row fails only because of its path.
  const Bytes good = BsdiffTest::craftPatch({{0, 3, 0}}, {}, BsdiffTest::toBytes("abc"), 3);
  BsdiffTest::writeBytes(patchPath, good);
  const std::string newInMissing = missing + "/new";
  // Each message names the path that failed: "fopen(...)" for the patch, "Open failed :" for the
  // old file, and "Create failed :" for the new file.
  const PathCase cases[] = {
      {"patch file missing", oldPath, newPath, missing, PatchError::kPatchOpen, "fopen(" + missing + ")"},
      {"old file missing", missing, newPath, patchPath, PatchError::kOldOpen, "Open failed :" + missing},
      {"old file is a folder", folder, newPath, patchPath, PatchError::kOldOpen, "Open failed :" + folder},
      {"new file's folder missing", oldPath, newInMissing, patchPath, PatchError::kNewCreate,
       "Create failed :" + newInMissing},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool stop = false;
    EXPECT_TRUE(BsdiffTest::raisesPatchError([&] { Misc::bspatch(c.old, c.next, c.patch, stop); },
                                             c.code, c.message));
  }
}

TEST_F(BsdiffErrors, StopFlagEndsPatchBeforeTheFirstTriple) {
  struct Case {
    const char* name;
    Bytes patch;
    bool raises;
  };
  const Case cases[] = {
      {"new size above 0", BsdiffTest::craftPatch({{0, 3, 0}}, {}, BsdiffTest::toBytes("abc"), 3), true},
      {"new size 0 completes", BsdiffTest::craftPatch({}, {}, {}, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BsdiffTest::writeBytes(patchPath, c.patch);
    BsdiffTest::writeBytes(newPath, BsdiffTest::toBytes("keep me"));
    // Set before the call. With a new size of 3, the patch stops with kStopped and the existing
    // file stays as it was. With a new size of 0 there are no triples to stop before, so the patch
    // completes and writes an empty file.
    bool stop = true;
    if (c.raises) {
      EXPECT_TRUE(BsdiffTest::raisesPatchError(
          [&] { Misc::bspatch(oldPath, newPath, patchPath, stop); }, PatchError::kStopped,
          "stop patch"));
      EXPECT_EQ(BsdiffTest::readBytes(newPath), BsdiffTest::toBytes("keep me"));
    } else {
      EXPECT_EQ(Misc::bspatch(oldPath, newPath, patchPath, stop), 0);
      EXPECT_TRUE(BsdiffTest::readBytes(newPath).empty());
    }
    EXPECT_TRUE(stop) << "the flag is only read";
  }
}

// Diff bytes whose old position lies before the old file or at or past its
// end are copied unchanged; the others get the old byte added.
TEST_F(BsdiffErrors, OldBytesOutsideTheOldFileAddNothing) {
  const Bytes old = {10, 20, 30, 40};
  BsdiffTest::writeBytes(oldPath, old);
  // Triple 1 adds old[0..3] and moves to -2; triple 2 covers -2 .. 1 and
  // moves back to 2; triple 3 covers 2 .. 5 and appends "xy".
  const std::vector<Triple> triples = {{4, 0, -6}, {4, 0, 0}, {4, 2, 0}};
  // Three triples of 4 diff bytes each give twelve 1s; each new byte is 1 plus the old byte when
  // the old position lies inside the old file, else just 1.
  const Bytes diff(12, 1);
  // Triple 3 covers old positions 2, 3, 4 and 5, giving 31, 41, 1 and 1, and then appends the
  // extra bytes 'x' and 'y', for 14 bytes in all.
  const Bytes expected = {11, 21, 31, 41, 1, 1, 11, 21, 31, 41, 1, 1, 'x', 'y'};
  BsdiffTest::writeBytes(patchPath, BsdiffTest::craftPatch(triples, diff, BsdiffTest::toBytes("xy"), 14));
  bool stop = false;
  ASSERT_EQ(Misc::bspatch(oldPath, newPath, patchPath, stop), 0);
  EXPECT_EQ(BsdiffTest::readBytes(newPath), expected);
}

TEST_F(BsdiffErrors, DataAfterTheLastTripleIsIgnored) {
  const std::vector<Triple> triples = {{0, 3, 0}, {5, 5, 5}};  // second triple never read
  // The new size is 3, so the first triple's three extra bytes fill the file and the loop stops
  // there. The extra block's remaining five bytes and the diff block are never read.
  BsdiffTest::writeBytes(patchPath, BsdiffTest::craftPatch(triples, Bytes(9, 0),
                                                           BsdiffTest::toBytes("abcdefgh"), 3));
  bool stop = false;
  ASSERT_EQ(Misc::bspatch(oldPath, newPath, patchPath, stop), 0);
  EXPECT_EQ(BsdiffTest::readBytes(newPath), BsdiffTest::toBytes("abc"));
}

}  // namespace
}  // namespace KOVA::Platform
