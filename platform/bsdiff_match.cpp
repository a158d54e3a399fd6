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
    const auto compared = static_cast<std::size_t>(std::min(oldSize - start, textSize));
    if (std::memcmp(old + start, text, compared) < 0) {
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
