// Longest-match search over the sorted suffixes of the old file.
#define KOVA_BSDIFF_PRIVATE
#include "platform/bsdiff_internal.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace KOVA::Platform::Bsdiff {

namespace {

// Where the words at a + i and b + i first differ, or -1 when they agree.
inline std::int64_t firstDifferingByte(const std::uint8_t* a, const std::uint8_t* b,
                                       std::int64_t i) {
  std::uint64_t wordA;
  std::uint64_t wordB;
  std::memcpy(&wordA, a + i, sizeof wordA);
  std::memcpy(&wordB, b + i, sizeof wordB);
  const std::uint64_t differing = wordA ^ wordB;
  if (differing == 0) {
    return -1;
  }
  const int firstBit = std::endian::native == std::endian::little ? std::countr_zero(differing)
                                                                  : std::countl_zero(differing);
  return i + firstBit / 8;
}

// Most comparisons end within this many bytes; beyond it agreement is
// checked in chunks.
constexpr std::int64_t kWordwiseHead = 64;
constexpr std::int64_t kChunk = 256;

}  // namespace

std::int64_t matchLength(const std::uint8_t* a, std::int64_t aSize, const std::uint8_t* b,
                         std::int64_t bSize) {
  const std::int64_t limit = std::min(aSize, bSize);
  std::int64_t i = 0;
  // Word-wise first, which settles the short matches cheaply.
  for (const std::int64_t head = std::min(limit, kWordwiseHead); i + 8 <= head; i += 8) {
    if (const std::int64_t at = firstDifferingByte(a, b, i); at >= 0) {
      return at;
    }
  }
  // A long agreement (a run, a repeated block, a file's unchanged part)
  // goes on through memcmp, which the C library vectorises, until the chunk
  // where it ends.
  while (i + kChunk <= limit && std::memcmp(a + i, b + i, kChunk) == 0) {
    i += kChunk;
  }
  for (; i + 8 <= limit; i += 8) {
    if (const std::int64_t at = firstDifferingByte(a, b, i); at >= 0) {
      return at;
    }
  }
  while (i < limit && a[i] == b[i]) {
    ++i;
  }
  return i;
}

template <typename Index>
MatchSearch<Index>::MatchSearch(const Index* order, const std::uint8_t* old, std::int64_t oldSize,
                                const std::uint8_t* next, std::int64_t newSize)
    : order_(order),
      old_(old),
      oldSize_(oldSize),
      next_(next),
      newSize_(newSize),
      first_(allocateArray<Index>(kPairs + 1)),
      lastByte_(oldSize > 0 ? old[oldSize - 1] : -1),
      loneIndex_(0) {
  if (!first_) {
    throwPatchError(DiffError::kSortAlloc);
  }
  std::fill(first_.get(), first_.get() + kPairs + 1, Index{0});
  // Count each pair one entry further on, so the running sum below leaves
  // in first_[p] the number of pairs smaller than p.
  for (std::int64_t i = 0; i + 1 < oldSize; ++i) {
    ++first_[(old[i] << 8 | old[i + 1]) + 1];
  }
  // Entry 0 of `order` is the empty suffix, which sorts before every other.
  first_[0] = 1;
  for (std::int64_t p = 1; p <= kPairs; ++p) {
    first_[p] = static_cast<Index>(first_[p] + first_[p - 1]);
  }
  if (lastByte_ >= 0) {
    // The one-byte suffix is a proper prefix of the suffixes starting with
    // its byte, so it sorts first among them and after every smaller byte.
    const std::int64_t firstOfByte = std::int64_t{lastByte_} << 8;
    loneIndex_ = first_[firstOfByte];
    for (std::int64_t p = firstOfByte; p <= kPairs; ++p) {
      first_[p] = static_cast<Index>(first_[p] + 1);
    }
  }
  // The shortest period that repeats over a long stretch at the end of the
  // old file, else the final run of one byte (period 1).
  tailStart_ = periodicTailStart(1);
  for (std::int64_t p = 2; p <= kMaxPeriod && oldSize - tailStart_ < kLongTail; ++p) {
    if (const std::int64_t start = periodicTailStart(p); oldSize - start >= kLongTail) {
      period_ = p;
      tailStart_ = start;
    }
  }
}

template <typename Index>
std::int64_t MatchSearch<Index>::periodicTailStart(std::int64_t period) const {
  std::int64_t start = std::max<std::int64_t>(0, oldSize_ - period);
  while (start > 0 && old_[start - 1] == old_[start - 1 + period]) {
    --start;
  }
  return start;
}

template <typename Index>
std::int64_t MatchSearch<Index>::textRepeat(std::int64_t pos) {
  const std::int64_t limit = pos + std::min(newSize_ - pos, oldSize_ - tailStart_);
  // A stretch measured from an earlier position holds for any position
  // inside it (those bytes do not change), so a scan measures each once.
  std::int64_t to = pos + period_;
  if (repeatFrom_ <= pos && pos <= repeatTo_) {
    to = std::max(to, repeatTo_);
  }
  if (to < limit) {
    while (to < limit && next_[to] == next_[to - period_]) {
      ++to;
    }
    repeatFrom_ = pos;
    repeatTo_ = to;
  }
  return std::min(to, limit) - pos;
}

template <typename Index>
std::int64_t MatchSearch<Index>::sharedLength(std::int64_t start, std::int64_t known,
                                              std::int64_t pos) {
  const std::int64_t rest = oldSize_ - start;
  if (start >= tailStart_) {
    // The suffix repeats its first period to its end: once that period
    // agrees, the text agrees as far as it repeats with the same period.
    const std::int64_t head = std::min(period_, rest);
    const std::int64_t agreed = matchLength(old_ + start, head, next_ + pos, newSize_ - pos);
    if (agreed < head || rest == head) {
      return agreed;
    }
    return std::min(rest, textRepeat(pos));
  }
  return known + matchLength(old_ + start + known, rest - known, next_ + pos + known,
                             newSize_ - pos - known);
}

template <typename Index>
std::int64_t MatchSearch<Index>::searchLongestMatch(std::int64_t pos, std::int64_t& matchPos) {
  const std::uint8_t* const text = next_ + pos;
  const std::int64_t textSize = newSize_ - pos;
  // Outside order[begin .. end) every suffix differs from the text within
  // its first two bytes, or is the one-byte suffix: smaller below begin
  // (unless that one equals the text's first byte, a prefix of the text),
  // not smaller from end on. A one-byte text is compared in full.
  std::int64_t begin = 0;
  std::int64_t end = oldSize_ + 1;
  std::int64_t equalLone = -1;
  if (textSize >= 2) {
    const int pair = text[0] << 8 | text[1];
    begin = first_[pair];
    end = first_[pair + 1];
    if (lastByte_ == text[0]) {
      equalLone = loneIndex_;
    }
  }
  // Lengths the text is known to share with the suffixes at low and high
  // (lower bounds: a step decided by the table reads nothing).
  std::int64_t low = 0;
  std::int64_t high = oldSize_;
  std::int64_t lowShared = 0;
  std::int64_t highShared = 0;
  while (high - low > 1) {
    const std::int64_t mid = low + (high - low) / 2;
    if (mid < begin || mid >= end) {
      if (mid < begin && mid != equalLone) {
        low = mid;
        lowShared = 0;
      } else {
        high = mid;
        highShared = 0;
      }
      continue;
    }
    // Both places the next step may look at, fetched while this one compares.
    __builtin_prefetch(order_ + (mid + (high - mid) / 2));
    __builtin_prefetch(order_ + (low + (mid - low) / 2));
    const std::int64_t start = order_[mid];
    const std::int64_t shared = sharedLength(start, std::min(lowShared, highShared), pos);
    // Equal over the shorter of the two counts as not smaller.
    if (shared < std::min(oldSize_ - start, textSize) && old_[start + shared] < text[shared]) {
      low = mid;
      lowShared = shared;
    } else {
      high = mid;
      highShared = shared;
    }
  }
  const std::int64_t lowStart = order_[low];
  const std::int64_t lowLength = sharedLength(lowStart, lowShared, pos);
  const std::int64_t highStart = order_[high];
  const std::int64_t highLength = sharedLength(highStart, highShared, pos);
  if (lowLength > highLength) {
    matchPos = lowStart;
    return lowLength;
  }
  matchPos = highStart;
  return highLength;
}

template class MatchSearch<NarrowIndex>;
template class MatchSearch<WideIndex>;

}  // namespace KOVA::Platform::Bsdiff
