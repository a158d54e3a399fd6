// Suffix sort of the old file: prefix doubling over two-byte buckets
// (Larsson-Sadakane), with groups split on an explicit stack.
//
// `order` holds suffix starts grouped by their first h bytes; `group` holds
// each suffix's group number, the index in `order` of its group's last
// member. A pass doubles h by splitting every unsorted group on the key
// group[suffix + h], the group number of the suffix h bytes further on.
// Group numbers change in place during a pass. That is sound as long as the
// members of one comparison read their keys from one consistent state:
// either all keys of a group are read before any of its numbers changes
// (the key cache), or a split numbers its lesser range completely before
// its equal range and the greater range after both.
#define KOVA_BSDIFF_PRIVATE
#include "platform/bsdiff_internal.h"

#include <algorithm>
#include <utility>

namespace KOVA::Platform::Bsdiff {

namespace {

// Suffixes are first bucketed by their first two bytes, so the doubling
// starts at step 2: a whole pass over every suffix, the most costly one, is
// saved. A suffix of one byte sorts before every longer suffix with the
// same first byte, so it takes the bucket below theirs.
constexpr std::int64_t kPairBuckets = 256 * 257;
constexpr std::int64_t kFirstStep = 2;

inline std::int64_t pairBucket(const std::uint8_t* old, std::int64_t oldSize, std::int64_t i) {
  return old[i] * std::int64_t{257} + (i + 1 < oldSize ? old[i + 1] + 1 : 0);
}

// How many members ahead the key cache asks for a key.
constexpr std::int64_t kKeyPrefetchDistance = 16;

// Keys read from `group` at every use.
struct DirectKeys {
  std::int64_t* order;
  const std::int64_t* group;
  std::int64_t h;

  std::int64_t key(std::int64_t i) const { return group[order[i] + h]; }
  void swap(std::int64_t i, std::int64_t j) { std::swap(order[i], order[j]); }
};

// Keys read once; keys[i - base] belongs to order[i] and moves with it.
struct CachedKeys {
  std::int64_t* order;
  std::int64_t* keys;
  std::int64_t base;

  std::int64_t key(std::int64_t i) const { return keys[i - base]; }
  void swap(std::int64_t i, std::int64_t j) {
    std::swap(order[i], order[j]);
    std::swap(keys[i - base], keys[j - base]);
  }
};

// Sorts a small group by repeated selection of its minimum key; each run of
// equal keys becomes a group of its own. The keys are copied first, since
// each is compared many times.
template <typename Keys>
void selectionSplit(const Keys& source, std::int64_t* order, std::int64_t* group,
                    std::int64_t start, std::int64_t length) {
  std::int64_t keys[kSelectionSortLimit];
  std::int64_t* members = order + start;
  for (std::int64_t i = 0; i < length; ++i) {
    keys[i] = source.key(start + i);
  }
  std::int64_t equal = 0;
  for (std::int64_t k = 0; k < length; k += equal) {
    equal = 1;
    std::int64_t minimum = keys[k];
    for (std::int64_t i = k + 1; i < length; ++i) {
      const std::int64_t key = keys[i];
      if (key < minimum) {
        minimum = key;
        equal = 0;
      }
      if (key == minimum) {
        std::swap(members[k + equal], members[i]);
        std::swap(keys[k + equal], keys[i]);
        ++equal;
      }
    }
    const std::int64_t number = start + k + equal - 1;
    for (std::int64_t i = k; i < k + equal; ++i) {
      group[members[i]] = number;
    }
    if (equal == 1) {
      members[k] = -1;
    }
  }
}

// Gives the finished equal range of a partition its group number.
void numberEqualRange(std::int64_t* order, std::int64_t* group, std::int64_t start,
                      std::int64_t length) {
  const std::int64_t last = start + length - 1;
  for (std::int64_t i = start; i <= last; ++i) {
    group[order[i]] = last;
  }
  if (length == 1) {
    order[start] = -1;
  }
}

// Three-way partition around the key of the middle member. Pushes, to run
// in this order: split the lesser range, number the equal range, split the
// greater range.
template <typename Keys>
void partitionSplit(Keys& keys, std::int64_t start, std::int64_t length, SplitStack& stack) {
  const std::int64_t end = start + length;
  const std::int64_t pivot = keys.key(start + length / 2);
  std::int64_t lessCount = 0;
  std::int64_t equalCount = 0;
  for (std::int64_t i = start; i < end; ++i) {
    const std::int64_t key = keys.key(i);
    lessCount += key < pivot;
    equalCount += key == pivot;
  }
  const std::int64_t lessEnd = start + lessCount;
  const std::int64_t equalEnd = lessEnd + equalCount;

  std::int64_t i = start;
  std::int64_t j = 0;
  std::int64_t k = 0;
  while (i < lessEnd) {
    const std::int64_t key = keys.key(i);
    if (key < pivot) {
      ++i;
    } else if (key == pivot) {
      keys.swap(i, lessEnd + j);
      ++j;
    } else {
      keys.swap(i, equalEnd + k);
      ++k;
    }
  }
  while (lessEnd + j < equalEnd) {
    if (keys.key(lessEnd + j) == pivot) {
      ++j;
    } else {
      keys.swap(lessEnd + j, equalEnd + k);
      ++k;
    }
  }

  if (end > equalEnd) {
    stack.push({equalEnd, end - equalEnd, false});
  }
  stack.push({lessEnd, equalCount, true});
  if (lessEnd > start) {
    stack.push({start, lessCount, false});
  }
}

template <typename Keys>
void splitWith(Keys& keys, std::int64_t* order, std::int64_t* group, std::int64_t start,
               std::int64_t length, SplitStack& stack) {
  stack.push({start, length, false});
  while (!stack.empty()) {
    const SplitStack::Entry entry = stack.pop();
    if (entry.assignEqual) {
      numberEqualRange(order, group, entry.start, entry.length);
    } else if (entry.length < kSelectionSortLimit) {
      selectionSplit(keys, order, group, entry.start, entry.length);
    } else {
      partitionSplit(keys, entry.start, entry.length, stack);
    }
  }
}

}  // namespace

SplitStack::SplitStack(std::size_t maxEntries) : maxEntries_(maxEntries) {
  capacity_ = std::min(kSplitStackInitialEntries, maxEntries_);
  entries_.reset(new (std::nothrow) Entry[capacity_]);
  if (!entries_) {
    throwPatchError(DiffError::kSortAlloc);
  }
}

void SplitStack::push(const Entry& entry) {
  if (size_ == capacity_) {
    grow();
  }
  entries_[size_++] = entry;
}

SplitStack::Entry SplitStack::pop() { return entries_[--size_]; }

void SplitStack::grow() {
  if (capacity_ >= maxEntries_) {
    throwPatchError(DiffError::kSortAlloc);
  }
  const std::size_t wanted =
      capacity_ == 0 ? 1 : (capacity_ > maxEntries_ / 2 ? maxEntries_ : capacity_ * 2);
  std::unique_ptr<Entry[]> larger(new (std::nothrow) Entry[wanted]);
  if (!larger) {
    throwPatchError(DiffError::kSortAlloc);
  }
  std::copy(entries_.get(), entries_.get() + size_, larger.get());
  entries_ = std::move(larger);
  capacity_ = wanted;
}

SplitScratch::SplitScratch(std::int64_t keyCacheEntries, std::size_t maxStackEntries)
    : stack(maxStackEntries), keyCapacity(std::max<std::int64_t>(keyCacheEntries, 0)) {
  if (keyCapacity > 0) {
    keys = allocateArray<std::int64_t>(keyCapacity);
    if (!keys) {
      throwPatchError(DiffError::kSortAlloc);
    }
  }
}

void splitGroup(std::int64_t* order, std::int64_t* group, std::int64_t start,
                std::int64_t length, std::int64_t h, SplitScratch& scratch) {
  DirectKeys direct{order, group, h};
  if (length < kSelectionSortLimit) {  // most groups
    selectionSplit(direct, order, group, start, length);
  } else if (length <= scratch.keyCapacity) {
    std::int64_t* keys = scratch.keys.get();
    // The keys lie scattered over `group`; asking for them ahead keeps many
    // cache misses in flight at once.
    for (std::int64_t i = 0; i < length; ++i) {
      if (i + kKeyPrefetchDistance < length) {
        __builtin_prefetch(&group[order[start + i + kKeyPrefetchDistance] + h]);
      }
      keys[i] = direct.key(start + i);
    }
    CachedKeys cached{order, keys, start};
    splitWith(cached, order, group, start, length, scratch.stack);
  } else {
    splitWith(direct, order, group, start, length, scratch.stack);
  }
}

void buildSuffixArray(std::int64_t* order, std::int64_t* group, const std::uint8_t* old,
                      std::int64_t oldSize, std::int64_t keyCacheEntries) {
  // bucket[b] ends as the index in `order` of the last suffix in two-byte
  // bucket b (order[0] is kept for the empty suffix).
  std::unique_ptr<std::int64_t[]> bucket = allocateArray<std::int64_t>(kPairBuckets);
  if (!bucket) {
    throwPatchError(DiffError::kSortAlloc);
  }
  std::fill(bucket.get(), bucket.get() + kPairBuckets, 0);
  for (std::int64_t i = 0; i < oldSize; ++i) {
    ++bucket[pairBucket(old, oldSize, i)];
  }
  for (std::int64_t b = 1; b < kPairBuckets; ++b) {
    bucket[b] += bucket[b - 1];
  }
  for (std::int64_t b = kPairBuckets - 1; b > 0; --b) {
    bucket[b] = bucket[b - 1];
  }
  bucket[0] = 0;

  for (std::int64_t i = 0; i < oldSize; ++i) {
    order[++bucket[pairBucket(old, oldSize, i)]] = i;
  }
  order[0] = oldSize;
  for (std::int64_t i = 0; i < oldSize; ++i) {
    group[i] = bucket[pairBucket(old, oldSize, i)];
  }
  group[oldSize] = 0;
  for (std::int64_t b = 0; b < kPairBuckets; ++b) {
    const std::int64_t before = b == 0 ? 0 : bucket[b - 1];
    if (bucket[b] == before + 1) {
      order[bucket[b]] = -1;
    }
  }
  order[0] = -1;
  bucket.reset();

  const std::int64_t entries = oldSize + 1;
  SplitScratch scratch(std::min(keyCacheEntries, entries));
  for (std::int64_t h = kFirstStep; order[0] != -entries; h += h) {
    std::int64_t sortedRun = 0;
    std::int64_t i = 0;
    while (i < entries) {
      if (order[i] < 0) {
        sortedRun -= order[i];
        i -= order[i];
      } else {
        if (sortedRun != 0) {
          order[i - sortedRun] = -sortedRun;
        }
        const std::int64_t length = group[order[i]] + 1 - i;
        splitGroup(order, group, i, length, h, scratch);
        i += length;
        sortedRun = 0;
      }
    }
    if (sortedRun != 0) {
      order[i - sortedRun] = -sortedRun;
    }
  }

  for (std::int64_t i = 0; i < entries; ++i) {
    order[group[i]] = i;
  }
}

}  // namespace KOVA::Platform::Bsdiff
