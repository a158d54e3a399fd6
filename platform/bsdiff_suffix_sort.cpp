// The suffix array of the old file, built by libdivsufsort.
#define KOVA_BSDIFF_PRIVATE
#include "platform/bsdiff_internal.h"

#include <divsufsort.h>
#include <divsufsort64.h>

namespace KOVA::Platform::Bsdiff {

namespace {

// The sorter of each width; 0 on success, anything else when it could not
// get its working memory (it needs no more than a few hundred KiB).
int sortSuffixes(const std::uint8_t* text, NarrowIndex* suffixes, std::int64_t size) {
  return divsufsort(text, suffixes, static_cast<saidx_t>(size));
}

int sortSuffixes(const std::uint8_t* text, WideIndex* suffixes, std::int64_t size) {
  return divsufsort64(text, suffixes, static_cast<saidx64_t>(size));
}

}  // namespace

template <typename Index>
void buildSuffixArray(Index* order, const std::uint8_t* old, std::int64_t oldSize) {
  // The sorter leaves out the empty suffix, which sorts before every other.
  order[0] = static_cast<Index>(oldSize);
  if (oldSize > 0 && sortSuffixes(old, order + 1, oldSize) != 0) {
    throwPatchError(DiffError::kSortAlloc);
  }
}

template void buildSuffixArray<NarrowIndex>(NarrowIndex*, const std::uint8_t*, std::int64_t);
template void buildSuffixArray<WideIndex>(WideIndex*, const std::uint8_t*, std::int64_t);

}  // namespace KOVA::Platform::Bsdiff
