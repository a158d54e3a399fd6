// bspatch against patches made to hurt: huge claimed sizes, negative and
// oversized lengths, seeks outside the old file, cut and damaged bzip2
// streams. Each row ends with its error code (or, for the seeks, the right
// bytes); none leaves a file behind or touches the file already at the new
// path.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include "platform/bsdiff.h"
#include "platform/bsdiff_test_support.h"

namespace KOVA::Platform {
namespace {

namespace PatchError = Bsdiff::PatchError;
using BsdiffTest::Bytes;
using BsdiffTest::bzipCompress;
using BsdiffTest::craftPatch;
using BsdiffTest::rawPatch;

constexpr std::int64_t kGiB = std::int64_t{1} << 30;
const std::string kCorrupt = Bsdiff::kCorruptPatch;

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

Bytes controlOf(const std::vector<BsdiffTest::Triple>& triples) {
  Bytes control;
  for (const auto& t : triples) {
    BsdiffTest::putOffset(control, t.x);
    BsdiffTest::putOffset(control, t.y);
    BsdiffTest::putOffset(control, t.z);
  }
  return control;
}

// The old file of every row: 64 bytes 0, 1, .., 63.
Bytes oldBytes() {
  Bytes old(64);
  for (std::size_t i = 0; i < old.size(); ++i) {
    old[i] = static_cast<std::uint8_t>(i);
  }
  return old;
}

class BspatchHostile : public ::testing::Test {
 protected:
  void SetUp() override { BsdiffTest::writeBytes(oldPath, oldBytes()); }

  // Applies `patch` over an existing new file; the folder must hold the same
  // names afterwards and the existing file its bytes.
  ::testing::AssertionResult failsCleanly(const Bytes& patch, int code) {
    BsdiffTest::writeBytes(patchPath, patch);
    BsdiffTest::writeBytes(newPath, existing);
    const std::set<std::string> before = namesIn(folder);
    bool stop = false;
    ::testing::AssertionResult raised = BsdiffTest::raisesPatchError(
        [&] { Misc::bspatch(oldPath, newPath, patchPath, stop); }, code, kCorrupt);
    if (!raised) {
      return raised;
    }
    if (namesIn(folder) != before) {
      return ::testing::AssertionFailure() << "the folder's files changed";
    }
    if (BsdiffTest::readBytes(newPath) != existing) {
      return ::testing::AssertionFailure() << "the existing new file changed";
    }
    return ::testing::AssertionSuccess();
  }

  BsdiffTest::TempDir dir;
  const std::string folder = dir.file("");
  const std::string oldPath = dir.file("old");
  const std::string newPath = dir.file("new");
  const std::string patchPath = dir.file("patch");
  const Bytes existing = BsdiffTest::toBytes("keep me");
};

struct HostileCase {
  const char* name;
  std::function<Bytes()> patch;
  int code;
};

TEST_F(BspatchHostile, HostilePatchesFailWithTheirCodeAndLeaveNothing) {
  const Bytes empty = bzipCompress({});
  const HostileCase cases[] = {
      // The 32-byte header alone, claiming 2^62 bytes: nothing is allocated
      // for the claim; the missing control block ends it.
      {"header alone claiming 2^62 bytes",
       [&] { return rawPatch({}, {}, {}, std::int64_t{1} << 62, 0, 0); },
       PatchError::kControlCorrupt},
      // A few hundred bytes that claim 20 GiB and say where it comes from,
      // but whose blocks hold almost nothing.
      {"20 GiB claimed through the diff block",
       [&] { return craftPatch({{20 * kGiB, 0, 0}}, Bytes(100, 1), {}, 20 * kGiB); },
       PatchError::kDiffCorrupt},
      {"20 GiB claimed through the extra block",
       [&] { return craftPatch({{0, 20 * kGiB, 0}}, {}, Bytes(100, 2), 20 * kGiB); },
       PatchError::kExtraCorrupt},
      {"largest new size with an empty control block",
       [&] { return craftPatch({}, {}, {}, std::numeric_limits<std::int64_t>::max()); },
       PatchError::kControlCorrupt},
      {"negative control length", [&] { return rawPatch(empty, empty, empty, 4, -1); },
       PatchError::kBadLength},
      {"negative diff length", [&] { return rawPatch(empty, empty, empty, 4, std::nullopt, -9); },
       PatchError::kBadLength},
      {"negative new size", [&] { return craftPatch({}, {}, {}, -1); }, PatchError::kBadLength},
      {"negative x", [&] { return craftPatch({{-8, 12, 0}}, {}, Bytes(12, 0), 4); },
       PatchError::kDiffPastEnd},
      {"negative y", [&] { return craftPatch({{2, -2, 0}}, Bytes(2, 0), {}, 4); },
       PatchError::kExtraPastEnd},
      {"x past the new size", [&] { return craftPatch({{5, 0, 0}}, Bytes(5, 0), {}, 4); },
       PatchError::kDiffPastEnd},
      {"y past the new size, second triple",
       [&] { return craftPatch({{2, 0, 0}, {0, 3, 0}}, Bytes(2, 0), Bytes(3, 0), 4); },
       PatchError::kExtraPastEnd},
      {"seek driven past the 64-bit range",
       [&] {
         const std::int64_t max = std::numeric_limits<std::int64_t>::max();
         return craftPatch({{0, 1, max}, {0, 1, max}, {2, 0, 0}}, Bytes(2, 0), Bytes(2, 0), 4);
       },
       PatchError::kControlCorrupt},
      {"control stream cut short",
       [&] {
         Bytes control = bzipCompress(controlOf({{4, 0, 0}}));
         control.resize(control.size() / 2);
         return rawPatch(control, bzipCompress(Bytes(4, 0)), empty, 4);
       },
       PatchError::kControlCorrupt},
      {"diff stream cut short",
       [&] {
         Bytes diff = bzipCompress(Bytes(4000, 3));
         diff.resize(diff.size() - 10);
         return rawPatch(bzipCompress(controlOf({{4000, 0, 0}})), diff, empty, 4000);
       },
       PatchError::kDiffCorrupt},
      {"diff stream damaged inside",
       [&] {
         Bytes diff = bzipCompress(BsdiffTest::toBytes(std::string(300, 'd') + "tail"));
         for (std::size_t i = 12; i < diff.size() - 6; i += 3) {
           diff[i] ^= 0x5a;
         }
         return rawPatch(bzipCompress(controlOf({{304, 0, 0}})), diff, empty, 304);
       },
       PatchError::kDiffCorrupt},
      {"extra stream missing entirely",
       [&] { return rawPatch(bzipCompress(controlOf({{0, 4, 0}})), empty, {}, 4); },
       PatchError::kExtraCorrupt},
      {"extra stream not bzip2",
       [&] {
         return rawPatch(bzipCompress(controlOf({{0, 4, 0}})), empty, BsdiffTest::toBytes("BZh9junk"),
                         4);
       },
       PatchError::kExtraCorrupt},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(failsCleanly(c.patch(), c.code));
  }
}

TEST_F(BspatchHostile, SeeksOutsideTheOldFileAddNothing) {
  // Diff bytes of 100 added to old bytes: from before the start, from across
  // the end and from far past it. Outside the old file the diff byte itself
  // is the new byte.
  struct SeekCase {
    const char* name;
    std::int64_t seek;  // z of a first, empty triple
    Bytes expected;
  };
  const auto plus100 = [](std::initializer_list<int> old) {
    Bytes bytes;
    for (int b : old) {
      bytes.push_back(static_cast<std::uint8_t>(b + 100));
    }
    return bytes;
  };
  const SeekCase cases[] = {
      {"before the start", -2, plus100({0, 0, 0, 1})},
      {"across the end", 62, plus100({62, 63, 0, 0})},
      {"far past the end", std::int64_t{1} << 40, plus100({0, 0, 0, 0})},
      {"far before the start", -(std::int64_t{1} << 40), plus100({0, 0, 0, 0})},
  };
  for (const SeekCase& c : cases) {
    SCOPED_TRACE(c.name);
    BsdiffTest::writeBytes(patchPath, craftPatch({{0, 0, c.seek}, {4, 0, 0}}, Bytes(4, 100), {}, 4));
    bool stop = false;
    EXPECT_EQ(Misc::bspatch(oldPath, newPath, patchPath, stop), 0);
    EXPECT_EQ(BsdiffTest::readBytes(newPath), c.expected);
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"old", "new", "patch"}));
  }
}

TEST_F(BspatchHostile, ALinkAtTheNewPathIsReplacedNotWrittenThrough) {
  const std::string outside = dir.file("outside");
  BsdiffTest::writeBytes(outside, existing);
  std::filesystem::create_symlink(outside, newPath);
  BsdiffTest::writeBytes(patchPath, craftPatch({{0, 3, 0}}, {}, BsdiffTest::toBytes("abc"), 3));
  bool stop = false;
  EXPECT_EQ(Misc::bspatch(oldPath, newPath, patchPath, stop), 0);
  EXPECT_FALSE(std::filesystem::is_symlink(newPath));
  EXPECT_EQ(BsdiffTest::readBytes(newPath), BsdiffTest::toBytes("abc"));
  EXPECT_EQ(BsdiffTest::readBytes(outside), existing);
}

// A patch that really delivers more than the disk takes: the write fails,
// the partial file goes. Run in a child, whose file size limit (standing in
// for a full disk) does not reach this test program.
TEST_F(BspatchHostile, AFullDiskEndsTheWriteAndLeavesNothing) {
  constexpr std::int64_t kNewSize = 3 << 20;
  BsdiffTest::writeBytes(patchPath, craftPatch({{0, kNewSize, 0}}, {}, Bytes(kNewSize, 7), kNewSize));
  BsdiffTest::writeBytes(newPath, existing);
  const std::set<std::string> before = namesIn(folder);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit cap{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &cap);
    bool stop = false;
    try {
      Misc::bspatch(oldPath, newPath, patchPath, stop);
    } catch (const std::system_error& error) {
      ::_exit(error.code().value());
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), PatchError::kNewWrite);
  EXPECT_EQ(namesIn(folder), before);
  EXPECT_EQ(BsdiffTest::readBytes(newPath), existing);
}

}  // namespace
}  // namespace KOVA::Platform
