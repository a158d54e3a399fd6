// Longest-match search over the sorted suffixes of the old file.
#define KOVA_BSDIFF_PRIVATE
#include "platform/bsdiff_internal.h"

#include <algorithm>
#include <bit>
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
    const std::uint64_t differing = wordA ^ wordB;
    if (differing != 0) {
      const int firstBit = std::endian::native == std::endian::little ? std::countr_zero(differing)
                                                                      : std::countl_zero(differing);
      return i + firstBit / 8;
    }
    i += 8;
  }
  while (i < limit && a[i] == b[i]) {
    ++i;
  }
  return i;
}

template <typename Index>
std::int64_t searchLongestMatch(const Index* order, const std::uint8_t* old,
                                std::int64_t oldSize, const std::uint8_t* text,
                                std::int64_t textSize, std::int64_t low, std::int64_t high,
                                std::int64_t& matchPos) {
  // Lengths the text is known to share with the suffixes at low and high.
  // Every suffix sorted between those two shares the smaller of them too, so
  // a comparison starts there: repeated content then costs one pass over
  // the match instead of one per step.
  std::int64_t lowCommon = 0;
  std::int64_t highCommon = 0;
  while (high - low > 1) {
    const std::int64_t mid = low + (high - low) / 2;
    const std::int64_t start = order[mid];
    const std::int64_t rest = oldSize - start;
    const std::int64_t skip = std::min(lowCommon, highCommon);
    const std::int64_t common =
        skip + matchLength(old + start + skip, rest - skip, text + skip, textSize - skip);
    // A suffix that ends inside the text is a proper prefix of it and sorts
    // before it, as in `order`. Counting it as not smaller would turn the
    // search left of the longest match whenever the old file ends in a run
    // the text continues, and the scan would then crawl through such a run
    // one byte per search, in time quadratic in its length.
    bool below;
    if (common == textSize) {
      below = false;
    } else if (common == rest) {
      below = true;
    } else {
      below = old[start + common] < text[common];
    }
    if (below) {
      low = mid;
      lowCommon = common;
    } else {
      high = mid;
      highCommon = common;
    }
  }
  // A bound never replaced by the loop has its shared length still to find.
  const std::int64_t lowStart = order[low];
  const std::int64_t lowLength =
      lowCommon + matchLength(old + lowStart + lowCommon, oldSize - lowStart - lowCommon,
                              text + lowCommon, textSize - lowCommon);
  const std::int64_t highStart = order[high];
  const std::int64_t highLength =
      highCommon + matchLength(old + highStart + highCommon, oldSize - highStart - highCommon,
                               text + highCommon, textSize - highCommon);
  if (lowLength > highLength) {
    matchPos = lowStart;
    return lowLength;
  }
  matchPos = highStart;
  return highLength;
}

template <typename Index>
PairRanges<Index>::PairRanges(const std::uint8_t* old, std::int64_t oldSize)
    : first_(allocateArray<Index>(kPairs + 1)),
      oldSize_(oldSize),
      lastByte_(oldSize > 0 ? old[oldSize - 1] : -1) {
  if (!first_) {
    throwPatchError(DiffError::kSortAlloc);
  }
  std::fill(first_.get(), first_.get() + kPairs + 1, Index{0});
  // Count each pair one entry further on, so the running sum below leaves
  // in first_[p] the number of pairs smaller than p.
  for (std::int64_t i = 0; i + 1 < oldSize; ++i) {
    ++first_[(old[i] << 8 | old[i + 1]) + 1];
  }
  // Entry 0 of `order` is the empty suffix, which sorts before every pair.
  first_[0] = 1;
  for (std::int64_t p = 1; p <= kPairs; ++p) {
    first_[p] = static_cast<Index>(first_[p] + first_[p - 1]);
  }
}

template <typename Index>
void PairRanges<Index>::searchRange(const std::uint8_t* text, std::int64_t textSize,
                                    std::int64_t& low, std::int64_t& high) const {
  low = 0;
  high = oldSize_;
  if (textSize < 2 || oldSize_ < 2) {
    return;
  }
  const int pair = text[0] << 8 | text[1];
  // The one-byte suffix (the last old byte) sorts before the suffixes
  // starting with `pair` when it is not above the pair's first byte, and
  // after them otherwise; the counts above leave it out.
  const std::int64_t before = lastByte_ <= text[0] ? 1 : 0;
  const std::int64_t begin = first_[pair] + before;  // first suffix with the pair
  const std::int64_t end = first_[pair + 1] + before; // first suffix after them
  // Everything before `begin` sorts below the text and everything from `end`
  // above it, so the text's place lies in begin .. end.
  low = std::min(begin - 1, oldSize_ - 1);
  high = std::min(end, oldSize_);
}

template std::int64_t searchLongestMatch<NarrowIndex>(const NarrowIndex*, const std::uint8_t*,
                                                      std::int64_t, const std::uint8_t*,
                                                      std::int64_t, std::int64_t, std::int64_t,
                                                      std::int64_t&);
template std::int64_t searchLongestMatch<WideIndex>(const WideIndex*, const std::uint8_t*,
                                                    std::int64_t, const std::uint8_t*,
                                                    std::int64_t, std::int64_t, std::int64_t,
                                                    std::int64_t&);
template class PairRanges<NarrowIndex>;
template class PairRanges<WideIndex>;

}  // namespace KOVA::Platform::Bsdiff
