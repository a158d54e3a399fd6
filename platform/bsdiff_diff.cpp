// bsdiff: the scan that finds the triples, and the whole diff direction.
#define KOVA_BSDIFF_PRIVATE
#include "platform/bsdiff_internal.h"

#include <algorithm>

namespace KOVA::Platform::Bsdiff {

namespace {

// The diff and extra blocks as they fill. The diff block is built over the
// front of the new file itself: the triples so far cover new[0 .. lastScan)
// with diffSize + extraSize == lastScan bytes, and the scan never reads new
// bytes below lastScan again, so the diff bytes overwrite only bytes already
// used. The extra buffer has room for newSize bytes.
struct Blocks {
  std::uint8_t* diff;
  std::int64_t diffSize = 0;
  std::uint8_t* extra;
  std::int64_t extraSize = 0;
};

// Finds the triples that turn `old` into `next`, appends their bytes to
// `blocks` (turning next[0 .. diffSize) into the diff block) and hands each
// triple to `writer` as soon as it is found. Raises what the writer raises.
template <typename Index>
void scanForTriples(MatchSearch<Index>& search, const std::uint8_t* old, std::int64_t oldSize,
                    std::uint8_t* next, std::int64_t newSize, Blocks& blocks,
                    PatchWriter& writer) {
  std::int64_t scanPos = 0;
  std::int64_t matchLen = 0;
  std::int64_t matchPos = 0;
  std::int64_t lastScan = 0;
  std::int64_t lastPos = 0;
  std::int64_t lastOffset = 0;

  while (scanPos < newSize) {
    // oldScore counts the bytes of new[scanPos .. scoredTo) that the
    // previous match's alignment (lastOffset) already reproduces. scoredTo
    // never falls below the scan position at which lastOffset was taken, so
    // scoredTo + lastOffset >= lastPos >= 0.
    std::int64_t oldScore = 0;
    scanPos += matchLen;
    std::int64_t scoredTo = scanPos;
    for (; scanPos < newSize; ++scanPos) {
      matchLen = search.searchLongestMatch(scanPos, matchPos);
      for (; scoredTo < scanPos + matchLen; ++scoredTo) {
        if (scoredTo + lastOffset < oldSize && old[scoredTo + lastOffset] == next[scoredTo]) {
          ++oldScore;
        }
      }
      if ((matchLen == oldScore && matchLen != 0) || matchLen > oldScore + kMatchScoreMargin) {
        break;
      }
      if (scanPos + lastOffset < oldSize && old[scanPos + lastOffset] == next[scanPos]) {
        --oldScore;
      }
    }

    if (matchLen == oldScore && scanPos != newSize) {
      continue;
    }

    // Extend the previous match forward as long as at least half the bytes
    // agree.
    std::int64_t forwardLen = 0;
    {
      std::int64_t score = 0;
      std::int64_t best = 0;
      for (std::int64_t i = 0; lastScan + i < scanPos && lastPos + i < oldSize;) {
        if (old[lastPos + i] == next[lastScan + i]) {
          ++score;
        }
        ++i;
        if (score * 2 - i > best * 2 - forwardLen) {
          best = score;
          forwardLen = i;
        }
      }
    }

    // Extend the new match backward likewise.
    std::int64_t backwardLen = 0;
    if (scanPos < newSize) {
      std::int64_t score = 0;
      std::int64_t best = 0;
      for (std::int64_t i = 1; scanPos >= lastScan + i && matchPos >= i; ++i) {
        if (old[matchPos - i] == next[scanPos - i]) {
          ++score;
        }
        if (score * 2 - i > best * 2 - backwardLen) {
          best = score;
          backwardLen = i;
        }
      }
    }

    // Where the two extensions overlap, cut at the point that keeps the most
    // agreeing bytes.
    if (lastScan + forwardLen > scanPos - backwardLen) {
      const std::int64_t overlap = (lastScan + forwardLen) - (scanPos - backwardLen);
      std::int64_t score = 0;
      std::int64_t best = 0;
      std::int64_t shift = 0;
      for (std::int64_t i = 0; i < overlap; ++i) {
        if (next[lastScan + forwardLen - overlap + i] == old[lastPos + forwardLen - overlap + i]) {
          ++score;
        }
        if (next[scanPos - backwardLen + i] == old[matchPos - backwardLen + i]) {
          --score;
        }
        if (score > best) {
          best = score;
          shift = i + 1;
        }
      }
      forwardLen += shift - overlap;
      backwardLen -= shift;
    }

    // diffOut never passes newRun (diffSize <= lastScan), so each new byte
    // is read before its place can be written.
    const std::uint8_t* newRun = next + lastScan;
    const std::uint8_t* oldRun = old + lastPos;
    std::uint8_t* diffOut = blocks.diff + blocks.diffSize;
    for (std::int64_t i = 0; i < forwardLen; ++i) {
      diffOut[i] = static_cast<std::uint8_t>(newRun[i] - oldRun[i]);
    }
    const std::int64_t extraLen = (scanPos - backwardLen) - (lastScan + forwardLen);
    std::copy_n(next + lastScan + forwardLen, extraLen, blocks.extra + blocks.extraSize);
    blocks.diffSize += forwardLen;
    blocks.extraSize += extraLen;

    writer.writeTriple(forwardLen, extraLen,
                       (matchPos - backwardLen) - (lastPos + forwardLen));

    lastScan = scanPos - backwardLen;
    lastPos = matchPos - backwardLen;
    lastOffset = matchPos - scanPos;
  }
}

}  // namespace

// Sorts the old file, reads the new one, scans and writes the patch. The
// sorter's own working memory is gone before the new file is read, and
// `order` before bzip2 compresses the blocks.
template <typename Index>
void diffAgainstOld(const FileBytes& old, const InputFile& nextFile, const PatchTarget& patch) {
  std::unique_ptr<Index[]> order = allocateArray<Index>(old.size + 1);
  if (!order) {
    throwPatchError(DiffError::kSortAlloc);
  }
  buildSuffixArray(order.get(), old.bytes.get(), old.size);

  FileBytes next = readWholeFile(
      nextFile, {DiffError::kNewOpen, DiffError::kNewSeek, DiffError::kNewAlloc,
                DiffError::kNewRead, DiffError::kNewClose});

  MatchSearch<Index> search(order.get(), old.bytes.get(), old.size, next.bytes.get(), next.size);

  // Only the part the triples fill is ever touched.
  std::unique_ptr<std::uint8_t[]> extra = allocateArray<std::uint8_t>(next.size + 1);
  if (!extra) {
    throwPatchError(DiffError::kBlockAlloc);
  }

  PatchWriter writer(patch, next.size);
  Blocks blocks{next.bytes.get(), 0, extra.get(), 0};
  scanForTriples(search, old.bytes.get(), old.size, next.bytes.get(), next.size, blocks, writer);
  order.reset();  // no longer needed while bzip2 works on the blocks
  writer.finish(blocks.diff, blocks.diffSize, blocks.extra, blocks.extraSize);
}

template void diffAgainstOld<NarrowIndex>(const FileBytes&, const InputFile&,
                                          const PatchTarget&);
template void diffAgainstOld<WideIndex>(const FileBytes&, const InputFile&,
                                        const PatchTarget&);

}  // namespace KOVA::Platform::Bsdiff

namespace KOVA::Platform::Misc {

namespace {

// Reads the old file and hands the rest to the diff with the index width
// its size needs. Raises what bsdiff raises.
void diffInto(const Bsdiff::InputFile& oldFile, const Bsdiff::InputFile& newFile,
              const Bsdiff::PatchTarget& patch) {
  using namespace KOVA::Platform::Bsdiff;
  const FileBytes old = readWholeFile(
      oldFile, {DiffError::kOldOpen, DiffError::kOldSeek, DiffError::kOldAlloc,
                DiffError::kOldRead, DiffError::kOldClose});
  if (old.size < kNarrowIndexLimit) {
    diffAgainstOld<NarrowIndex>(old, newFile, patch);
  } else {
    diffAgainstOld<WideIndex>(old, newFile, patch);
  }
}

}  // namespace

int bsdiff(const std::string& oldPath, const std::string& newPath,
           const std::string& patchPath) {
  if (oldPath.empty() || newPath.empty() || patchPath.empty()) {
    return -1;
  }
  diffInto(oldPath, newPath, {nullptr, patchPath});
  return 0;
}

int bsdiff(const std::string& oldPath, const std::string& newPath, Core::NewFile& patch,
           const std::string& patchName) {
  if (oldPath.empty() || newPath.empty()) {
    return -1;
  }
  diffInto(oldPath, newPath, {&patch, patchName});
  return 0;
}

int bsdiff(int oldFd, const std::string& oldPath, int newFd, const std::string& newPath,
           Core::NewFile& patch, const std::string& patchName) {
  diffInto({oldPath, oldFd}, {newPath, newFd}, {&patch, patchName});
  return 0;
}

}  // namespace KOVA::Platform::Misc
