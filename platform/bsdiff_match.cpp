// Longest-match search over the sorted suffixes of the old file.
#define KOVA_BSDIFF_PRIVATE
#include "platform/bsdiff_internal.h"

#include <algorithm>
#include <cstring>

namespace KOVA::Platform::Bsdiff {

std::int64_t matchLength(const std::uint8_t* a, std::int64_t aSize, const std::uint8_t* b,
                         std::int64_t bSize) {
  const std::int64_t limit = std::min(aSize, bSize);
  std::int64_t i = 0;
  // Word-wise first: matches in similar game files run to kilobytes.
  while (i + 8 <= limit) {
    std::uint64_t wordA;
    std::uint64_t wordB;
    std::memcpy(&wordA, a + i, sizeof wordA);
    std::memcpy(&wordB, b + i, sizeof wordB);
    if (wordA != wordB) {
      break;
    }
    i += 8;
  }
  while (i < limit && a[i] == b[i]) {
    ++i;
  }
  return i;
}

std::int64_t searchLongestMatch(const std::int64_t* order, const std::uint8_t* old,
                                std::int64_t oldSize, const std::uint8_t* text,
                                std::int64_t textSize, std::int64_t low, std::int64_t high,
                                std::int64_t& matchPos) {
  while (high - low > 1) {
    const std::int64_t mid = low + (high - low) / 2;
    const std::int64_t start = order[mid];
    const std::int64_t rest = oldSize - start;
    const int compared =
        std::memcmp(old + start, text, static_cast<std::size_t>(std::min(rest, textSize)));
    // A suffix that ends inside the text is a proper prefix of it and sorts
    // before it, as in `order`. Counting it as not smaller would turn the
    // search left of the longest match whenever the old file ends in a run
    // the text continues, and the scan would then crawl through such a run
    // one byte per search, in time quadratic in its length.
    if (compared < 0 || (compared == 0 && rest < textSize)) {
      low = mid;
    } else {
      high = mid;
    }
  }
  const std::int64_t lowLength =
      matchLength(old + order[low], oldSize - order[low], text, textSize);
  const std::int64_t highLength =
      matchLength(old + order[high], oldSize - order[high], text, textSize);
  if (lowLength > highLength) {
    matchPos = order[low];
    return lowLength;
  }
  matchPos = order[high];
  return highLength;
}

}  // namespace KOVA::Platform::Bsdiff
