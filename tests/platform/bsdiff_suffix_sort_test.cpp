// The suffix sort and the match search, checked against brute force and the
// search as plainly stated, and the patch of a fixed pair, checked byte for
// byte.
#define KOVA_BSDIFF_PRIVATE
#include "platform/bsdiff_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

// The engine's array for `text`, widened for comparison.
template <typename Index>
std::vector<std::int64_t> suffixArray(const Bytes& text) {
  std::vector<Index> order(text.size() + 1);
  buildSuffixArray(order.data(), text.data(), static_cast<std::int64_t>(text.size()));
  return std::vector<std::int64_t>(order.begin(), order.end());
}

// Runs `check` once with each index width the engine uses.
template <typename Check>
void forEachIndexWidth(Check check) {
  {
    SCOPED_TRACE("32-bit entries");
    check(NarrowIndex{});
  }
  {
    SCOPED_TRACE("64-bit entries");
    check(WideIndex{});
  }
}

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
    SCOPED_TRACE(c.name);
    forEachIndexWidth([&]<typename Index>(Index) {
      EXPECT_EQ(suffixArray<Index>(c.text), bruteForceSuffixArray(c.text));
    });
  }
}

TEST(BsdiffSuffixSort, MatchesBruteForceOnRandomSmallAlphabets) {
  std::mt19937_64 random(20240611);
  const unsigned alphabets[] = {1, 2, 3, 4, 256};
  for (unsigned alphabet : alphabets) {
    for (int round = 0; round < 400; ++round) {
      const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 120)(random);
      const Bytes text = BsdiffTest::randomBytes(random, size, alphabet);
      SCOPED_TRACE(::testing::Message() << "alphabet " << alphabet << ", text " << hex(text));
      const auto expected = bruteForceSuffixArray(text);
      ASSERT_EQ(round % 2 == 0 ? suffixArray<NarrowIndex>(text) : suffixArray<WideIndex>(text),
                expected);
    }
    // Larger texts reach the sorter's recursive stages.
    for (int round = 0; round < 3; ++round) {
      const Bytes text = BsdiffTest::randomBytes(random, 4000, alphabet);
      SCOPED_TRACE(::testing::Message() << "alphabet " << alphabet << ", 4000 bytes");
      const auto expected = bruteForceSuffixArray(text);
      forEachIndexWidth([&]<typename Index>(Index) {
        ASSERT_EQ(suffixArray<Index>(text), expected);
      });
    }
  }
}

// The search as plainly stated: bisect the whole array, a suffix moving low
// only when a byte comparison over the shorter of it and the text finds it
// smaller (a suffix that is a prefix of the text is not); then the longer
// match of the two neighbours, high on a tie.
std::int64_t plainSearch(const std::vector<std::int64_t>& order, const Bytes& old,
                         const std::uint8_t* text, std::int64_t textSize, std::int64_t& matchPos) {
  const auto oldSize = static_cast<std::int64_t>(old.size());
  std::int64_t low = 0;
  std::int64_t high = oldSize;
  while (high - low > 1) {
    const std::int64_t mid = low + (high - low) / 2;
    const std::int64_t rest = oldSize - order[static_cast<std::size_t>(mid)];
    const int compared = std::memcmp(old.data() + order[static_cast<std::size_t>(mid)], text,
                                     static_cast<std::size_t>(std::min(rest, textSize)));
    (compared < 0 ? low : high) = mid;
  }
  const auto shared = [&](std::int64_t at) {
    const std::int64_t start = order[static_cast<std::size_t>(at)];
    return matchLength(old.data() + start, oldSize - start, text, textSize);
  };
  const bool lowWins = shared(low) > shared(high);
  matchPos = order[static_cast<std::size_t>(lowWins ? low : high)];
  return shared(lowWins ? low : high);
}

// Searches every text at increasing positions, as a scan does, once with each
// index width, and expects the plain search's answer at each.
void expectPlainAnswers(const Bytes& old, const std::vector<Bytes>& texts,
                        std::mt19937_64& random) {
  const auto oldSize = static_cast<std::int64_t>(old.size());
  const std::vector<std::int64_t> plainOrder = bruteForceSuffixArray(old);
  forEachIndexWidth([&]<typename Index>(Index) {
    std::vector<Index> order(old.size() + 1);
    buildSuffixArray(order.data(), old.data(), oldSize);
    for (const Bytes& text : texts) {
      const auto textSize = static_cast<std::int64_t>(text.size());
      MatchSearch<Index> search(order.data(), old.data(), oldSize, text.data(), textSize);
      // Every position, or some skipped as the scan skips over a match.
      const bool skipping = random() % 2 == 0;
      for (std::int64_t pos = 0; pos < textSize; pos += skipping ? 1 + random() % 4 : 1) {
        std::int64_t plainPos = -1;
        const std::int64_t plainLength =
            plainSearch(plainOrder, old, text.data() + pos, textSize - pos, plainPos);
        std::int64_t matchPos = -1;
        const std::int64_t length = search.searchLongestMatch(pos, matchPos);
        ASSERT_EQ(length, plainLength) << "old " << hex(old) << ", text " << hex(text)
                                       << " from " << pos;
        ASSERT_EQ(matchPos, plainPos) << "old " << hex(old) << ", text " << hex(text)
                                      << " from " << pos;
      }
    }
  });
}

// A suffix that runs into the end of the old file and is a prefix of the
// text is not smaller, yet sorts below the longer suffixes that share its
// bytes, so the plain search may end off the longest match ("b" of "bab"
// for "ba", not "bab"). The engine's search decides steps from a table of
// byte pairs, skips bytes the bounds share and measures the old file's final
// run by length, and must still end on the very suffix the plain one does,
// or patch bytes would change. Small alphabets and runs make such suffixes
// common.
TEST(BsdiffMatchSearch, EndsOnTheSameSuffixAsThePlainSearch) {
  std::mt19937_64 random(99);
  {
    SCOPED_TRACE("bab, ba");
    expectPlainAnswers(BsdiffTest::toBytes("bab"), {BsdiffTest::toBytes("ba")}, random);
    std::int64_t matchPos = -1;
    const Bytes old = BsdiffTest::toBytes("bab");
    EXPECT_EQ(plainSearch(bruteForceSuffixArray(old), old, old.data(), 2, matchPos), 1);
    EXPECT_EQ(matchPos, 2);
  }
  for (int round = 0; round < 240; ++round) {
    const unsigned alphabets[] = {1, 2, 4, 256};
    const unsigned alphabet = alphabets[round % 4];
    const Bytes old = BsdiffTest::randomBytes(
        random, std::uniform_int_distribution<std::size_t>(0, 160)(random), alphabet);
    std::vector<Bytes> texts;
    for (int textRound = 0; textRound < 4; ++textRound) {
      Bytes text;
      if (textRound < 2 && !old.empty()) {
        // A piece of the old file, running to its end or stopping inside.
        const std::size_t from =
            std::uniform_int_distribution<std::size_t>(0, old.size() - 1)(random);
        const std::size_t to = textRound == 0 ? old.size() : std::uniform_int_distribution<std::size_t>(from, old.size())(random);
        text.assign(old.begin() + static_cast<std::ptrdiff_t>(from),
                    old.begin() + static_cast<std::ptrdiff_t>(to));
      }
      BsdiffTest::append(text, BsdiffTest::randomBytes(
                                   random, std::uniform_int_distribution<std::size_t>(0, 20)(random),
                                   alphabet));
      if (text.empty()) {
        text.push_back(0);  // the scan never searches for nothing
      }
      texts.push_back(std::move(text));
    }
    SCOPED_TRACE(::testing::Message() << "round " << round);
    expectPlainAnswers(old, texts, random);
  }
  // Old files ending in a run of one byte or a repeated pattern, short or
  // long, that the texts carry on past or stop short of, in the same phase
  // or another, with other bytes around.
  const auto repeated = [](const Bytes& pattern, std::int64_t length, std::size_t phase) {
    Bytes out;
    for (std::int64_t i = 0; i < length; ++i) {
      out.push_back(pattern[(phase + static_cast<std::size_t>(i)) % pattern.size()]);
    }
    return out;
  };
  const Bytes patterns[] = {{2}, {1, 2}, {1, 2, 3}, {1, 2, 1, 3}, {0, 0, 0x80, 0x3F}};
  for (const Bytes& pattern : patterns) {
    const auto period = static_cast<std::int64_t>(pattern.size());
    for (const std::int64_t tail : {period, period + 1, std::int64_t{300}}) {
      Bytes old = BsdiffTest::randomBytes(random, 40, 4);
      BsdiffTest::append(old, repeated(pattern, tail, 0));
      for (const std::int64_t textLength : {tail - 1, tail, tail + 1, 2 * tail + 3}) {
        Bytes text = BsdiffTest::randomBytes(random, 5, 4);
        BsdiffTest::append(text, repeated(pattern, textLength, 0));
        BsdiffTest::append(text, BsdiffTest::randomBytes(random, 8, 4));
        Bytes otherPhase = repeated(pattern, textLength, 1);
        otherPhase.push_back(7);
        SCOPED_TRACE(::testing::Message() << "pattern " << hex(pattern) << ", tail of " << tail
                                          << ", text of " << textLength);
        const std::vector<Bytes> texts = {text, otherPhase, repeated(pattern, textLength + 1, 0)};
        expectPlainAnswers(old, texts, random);
        expectPlainAnswers(repeated(pattern, tail, 0), texts, random);
      }
    }
  }
}

// matchLength compares eight bytes at a time, and past its first 64 bytes
// checks chunks of 256 before it looks for the word that differs; the first
// difference may sit at any place of a word or a chunk, or in the bytes
// after the last whole word.
TEST(BsdiffMatchSearch, MatchLengthStopsAtTheFirstDifference) {
  Bytes base;
  for (std::size_t i = 0; i < 64 + 2 * 256 + 13; ++i) {
    base.push_back(static_cast<std::uint8_t>("0123456789abcdefghijklmnopq"[i % 27]));
  }
  for (std::size_t at = 0; at <= base.size(); ++at) {
    Bytes other = base;
    if (at < other.size()) {
      other[at] = static_cast<std::uint8_t>(other[at] ^ 0x80);
    }
    SCOPED_TRACE(::testing::Message() << "difference at " << at);
    const auto size = static_cast<std::int64_t>(base.size());
    EXPECT_EQ(matchLength(base.data(), size, other.data(), size), static_cast<std::int64_t>(at));
    // The shorter side bounds the length.
    EXPECT_EQ(matchLength(base.data(), size, other.data(), static_cast<std::int64_t>(at) / 2),
              static_cast<std::int64_t>(at) / 2);
  }
}

// Any correct suffix sorter yields the same array, so the patch of a fixed
// pair must stay byte for byte the one the classic bsdiff writes.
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

  // Old files of 2 GiB and more take 64-bit entries; the bytes are the same.
  const FileBytes old = readWholeFile(oldPath, {1, 2, 3, 4, 5});
  diffAgainstOld<WideIndex>(old, newPath, {nullptr, patchPath});
  EXPECT_EQ(BsdiffTest::readBytes(patchPath), BsdiffTest::FixedPair::kExpectedPatch);
}

}  // namespace
}  // namespace KOVA::Platform::Bsdiff
