// The suffix sort, its group splitting and the longest-match search,
// checked against brute force.
#define KOVA_BSDIFF_PRIVATE
#include "platform/bsdiff_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string_view>

#include "platform/bsdiff_suffix_sort_test_fixed_pair.h"
#include "platform/bsdiff_test_support.h"

namespace KOVA::Platform::Bsdiff {
namespace {

using BsdiffTest::Bytes;

std::vector<std::int64_t> bruteForceSuffixArray(const Bytes& text) {
  std::vector<std::int64_t> order(text.size() + 1);
  std::iota(order.begin(), order.end(), 0);
  const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
  std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    // string_view compares as unsigned char, and a proper prefix is smaller.
    return view.substr(static_cast<std::size_t>(a)) < view.substr(static_cast<std::size_t>(b));
  });
  return order;
}

std::vector<std::int64_t> suffixArray(const Bytes& text,
                                      std::int64_t keyCacheEntries = kSplitKeyCacheEntries) {
  const auto size = static_cast<std::int64_t>(text.size());
  std::vector<std::int64_t> order(text.size() + 1);
  std::vector<std::int64_t> group(text.size() + 1);
  buildSuffixArray(order.data(), group.data(), text.data(), size, keyCacheEntries);
  return order;
}

// Key cache sizes: none (every key read where it lives), small (large
// groups start uncached and finish cached), and the engine's own.
constexpr std::int64_t kKeyCacheSizes[] = {0, 40, kSplitKeyCacheEntries};

// Bytes as hex pairs, for traces.
std::string hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

Bytes fibonacciWord(std::size_t size) {
  std::string a = "a";
  std::string b = "ab";
  while (b.size() < size) {
    std::string next = b + a;
    a = std::move(b);
    b = std::move(next);
  }
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(size));
}

struct NamedText {
  const char* name;
  Bytes text;
};

TEST(BsdiffSuffixSort, MatchesBruteForceOnStructuredTexts) {
  Bytes periodic;
  for (int i = 0; i < 700; ++i) {
    periodic.push_back(static_cast<std::uint8_t>("abcab"[i % 5]));
  }
  Bytes highBytes;  // byte values above 127 must sort above the low ones
  for (int i = 0; i < 300; ++i) {
    highBytes.push_back(static_cast<std::uint8_t>(i % 3 == 0 ? 0xFF : (i % 3 == 1 ? 0x80 : 0x01)));
  }
  const NamedText cases[] = {
      {"empty", {}},
      {"one byte", BsdiffTest::toBytes("x")},
      {"single zero byte among others", Bytes{3, 0, 7, 3, 7}},
      {"example an early-numbered equal range missorts",
       BsdiffTest::toBytes("ababbababbabbbabbbbbbba")},
      {"run of one letter", Bytes(1000, 'a')},
      {"run of zero bytes", Bytes(517, 0)},
      {"period of five", periodic},
      {"Fibonacci word", fibonacciWord(1500)},
      {"bytes above 127", highBytes},
  };
  for (const NamedText& c : cases) {
    for (std::int64_t cache : kKeyCacheSizes) {
      SCOPED_TRACE(::testing::Message() << c.name << ", key cache " << cache);
      EXPECT_EQ(suffixArray(c.text, cache), bruteForceSuffixArray(c.text));
    }
  }
}

TEST(BsdiffSuffixSort, MatchesBruteForceOnRandomSmallAlphabets) {
  std::mt19937_64 random(20240611);
  const unsigned alphabets[] = {1, 2, 3, 4, 256};
  for (unsigned alphabet : alphabets) {
    for (int round = 0; round < 400; ++round) {
      const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 120)(random);
      const Bytes text = BsdiffTest::randomBytes(random, size, alphabet);
      SCOPED_TRACE(::testing::Message() << "alphabet " << alphabet << ", text "
                                        << hex(text));
      ASSERT_EQ(suffixArray(text, round % 2 == 0 ? 0 : kSplitKeyCacheEntries),
                bruteForceSuffixArray(text));
    }
    // Larger texts take the partition path with deep splits.
    for (int round = 0; round < 3; ++round) {
      const Bytes text = BsdiffTest::randomBytes(random, 4000, alphabet);
      for (std::int64_t cache : kKeyCacheSizes) {
        SCOPED_TRACE(::testing::Message() << "alphabet " << alphabet << ", 4000 bytes, key cache "
                                          << cache);
        ASSERT_EQ(suffixArray(text, cache), bruteForceSuffixArray(text));
      }
    }
  }
}

// One group of members 0 .. n-1 whose keys sit h entries further on in
// `group`, so splitGroup can be watched on its own.
struct SplitFixture {
  std::int64_t h;
  std::vector<std::int64_t> order;
  std::vector<std::int64_t> group;

  explicit SplitFixture(const std::vector<std::int64_t>& keys)
      : h(static_cast<std::int64_t>(keys.size())),
        order(keys.size()),
        group(2 * keys.size(), h - 1) {
    std::iota(order.begin(), order.end(), 0);
    std::copy(keys.begin(), keys.end(), group.begin() + h);
  }
};

TEST(BsdiffSplitGroup, NumbersEachKeyRunByItsLastIndex) {
  std::mt19937_64 random(7);
  const std::size_t sizes[] = {1, 5, 15, 16, 17, 64, 500};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(::testing::Message() << size << " members");
    std::vector<std::int64_t> keys(size);
    for (auto& key : keys) {
      key = std::uniform_int_distribution<std::int64_t>(0, static_cast<std::int64_t>(size) / 3)(random);
    }
    SplitFixture fixture(keys);
    SplitScratch scratch(size % 2 == 0 ? 0 : kSplitKeyCacheEntries);
    splitGroup(fixture.order.data(), fixture.group.data(), 0, fixture.h, fixture.h, scratch);
    EXPECT_TRUE(scratch.stack.empty());
    for (std::size_t member = 0; member < size; ++member) {
      // The group number is the index of the last member with a key <= ours.
      const auto atMost = std::count_if(keys.begin(), keys.end(),
                                        [&](std::int64_t k) { return k <= keys[member]; });
      const auto equal = std::count(keys.begin(), keys.end(), keys[member]);
      EXPECT_EQ(fixture.group[member], atMost - 1) << "member " << member;
      if (equal == 1) {
        EXPECT_EQ(fixture.order[static_cast<std::size_t>(atMost - 1)], -1) << "member " << member;
      }
    }
  }
}

TEST(BsdiffSplitGroup, StackThatCannotGrowRaisesAllocationFailure) {
  std::vector<std::int64_t> keys(200);
  std::iota(keys.rbegin(), keys.rend(), 0);  // distinct keys: deep partitioning
  for (std::int64_t cache : {std::int64_t{0}, kSplitKeyCacheEntries}) {
    SCOPED_TRACE(::testing::Message() << "key cache " << cache);
    SplitFixture fixture(keys);
    SplitScratch scratch(cache, 4);
    EXPECT_TRUE(BsdiffTest::raisesPatchError(
        [&] {
          splitGroup(fixture.order.data(), fixture.group.data(), 0, fixture.h, fixture.h, scratch);
        },
        DiffError::kSortAlloc, ""));
  }
}

// Small alphabets make suffixes that run into the end of the old file and
// are a prefix of the text common; those must not hide a longer match.
TEST(BsdiffMatchSearch, FindsTheLongestMatchOfAnySuffix) {
  std::mt19937_64 random(99);
  for (int round = 0; round < 600; ++round) {
    const unsigned alphabet = round % 3 == 0 ? 1 : (round % 3 == 1 ? 2 : 4);
    const Bytes old = BsdiffTest::randomBytes(
        random, std::uniform_int_distribution<std::size_t>(0, 80)(random), alphabet);
    Bytes text = BsdiffTest::randomBytes(
        random, std::uniform_int_distribution<std::size_t>(0, 20)(random), alphabet);
    const auto oldSize = static_cast<std::int64_t>(old.size());
    const auto textSize = static_cast<std::int64_t>(text.size());
    const std::vector<std::int64_t> order = suffixArray(old);

    std::int64_t matchPos = -1;
    const std::int64_t length = searchLongestMatch(order.data(), old.data(), oldSize, text.data(),
                                                   textSize, 0, oldSize, matchPos);
    std::int64_t longest = 0;
    for (std::int64_t start = 0; start <= oldSize; ++start) {
      longest = std::max(longest, matchLength(old.data() + start, oldSize - start, text.data(),
                                              textSize));
    }
    SCOPED_TRACE(::testing::Message() << "old " << hex(old) << ", text " << hex(text));
    ASSERT_EQ(length, longest);
    ASSERT_GE(matchPos, 0);
    ASSERT_LE(matchPos, oldSize);
    ASSERT_EQ(matchLength(old.data() + matchPos, oldSize - matchPos, text.data(), textSize),
              length);
  }
}

// Any correct suffix sorter yields the same array, so the patch of a fixed
// pair must stay byte for byte what the engine has always written.
TEST(BsdiffFixedPair, PatchBytesStayAsBefore) {
  const BsdiffTest::FixedPair::Pair pair = BsdiffTest::FixedPair::generate();
  BsdiffTest::TempDir dir;
  const std::string oldPath = dir.file("old");
  const std::string newPath = dir.file("new");
  const std::string patchPath = dir.file("patch");
  BsdiffTest::writeBytes(oldPath, pair.oldBytes);
  BsdiffTest::writeBytes(newPath, pair.newBytes);
  ASSERT_EQ(Misc::bsdiff(oldPath, newPath, patchPath), 0);
  EXPECT_EQ(BsdiffTest::readBytes(patchPath), BsdiffTest::FixedPair::kExpectedPatch);
}

}  // namespace
}  // namespace KOVA::Platform::Bsdiff
