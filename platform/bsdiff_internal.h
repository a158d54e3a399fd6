// Building blocks of the diff and patch engine. Private to the engine
// (platform/bsdiff_*.cpp) and its tests; everyone else includes
// platform/bsdiff.h, which also describes the arrays used here.
#pragma once

#if !defined(KOVA_BSDIFF_PRIVATE)
#error "platform/bsdiff_internal.h is private to the diff engine; include platform/bsdiff.h"
#endif

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "platform/bsdiff.h"

namespace KOVA::Platform::Bsdiff {

// ---- Errors ---------------------------------------------------------------

// Raise std::system_error(std::error_code(code, std::iostream_category()),
// message). The message is formatted by printf rules and kept whole (paths
// longer than 255 characters are not cut). Never return.
[[noreturn]] void throwPatchError(int code);
[[noreturn]] void throwPatchError(int code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// ---- Offset encoding ------------------------------------------------------

// Writes `value` sign-and-magnitude into out[0..7]. `value` must not be
// INT64_MIN (no file offset or length comes near it).
void encodeOffset(std::int64_t value, std::uint8_t* out);

// Reads out[0..7] written by encodeOffset; a set sign bit over a zero
// magnitude reads as 0. Every input decodes (the result is never INT64_MIN).
std::int64_t decodeOffset(const std::uint8_t* in);

// ---- Memory and files -----------------------------------------------------

// `count` default-initialised elements (not zeroed, so pages are only
// touched when used), or nullptr when the allocation fails or `count` is
// negative or too large to address.
template <typename T>
std::unique_ptr<T[]> allocateArray(std::int64_t count) {
  if (count < 0 ||
      static_cast<std::uint64_t>(count) > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
    return nullptr;
  }
  return std::unique_ptr<T[]>(new (std::nothrow) T[static_cast<std::size_t>(count)]);
}

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
// An open C stream; closed without a check when dropped on a failure path.
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Closes `file` (which is then empty) and tells whether the C library
// reported success. An empty handle counts as closed.
bool closeFile(FileHandle& file);

// Error codes readWholeFile raises for each step, and the file it names.
struct WholeFileCodes {
  int open;
  int seek;
  int alloc;
  int read;
  int close;
};

struct FileBytes {
  std::unique_ptr<std::uint8_t[]> bytes;  // size + 1 bytes; the last is spare
  std::int64_t size = 0;
};

// Reads the file at `path` whole. Raises codes.open "Open failed :%s" when it
// cannot be opened or is a folder, codes.seek "Seek failed :%s" when its size
// cannot be measured, codes.alloc "Malloc failed :%s", codes.read "Read
// failed :%s" when fewer bytes than measured arrive, codes.close "Close
// failed :%s"; %s is `path`.
FileBytes readWholeFile(const std::string& path, const WholeFileCodes& codes);

// ---- bzip2 blocks -----------------------------------------------------------

// Hands `size` bytes to an open write stream in calls of at most `maxPiece`
// bytes (the pieces continue one stream). Returns BZ_OK, or the status of
// the first call that failed.
int writeBzipBlock(BZFILE* stream, const std::uint8_t* data, std::int64_t size,
                   std::int64_t maxPiece = kMaxBzipCall);

// Reads exactly `size` bytes from an open read stream in calls of at most
// `maxPiece` bytes. Returns false when the stream yields fewer bytes or a
// status other than BZ_OK or BZ_STREAM_END; `data` then holds what arrived.
bool readBzipBlock(BZFILE* stream, std::uint8_t* data, std::int64_t size,
                   std::int64_t maxPiece = kMaxBzipCall);

// ---- Suffix sort ----------------------------------------------------------

// The explicit stack of splitGroup: ranges of `order` still to split, and
// markers that give a finished equal range its group number once everything
// below it has been split. Kept across the groups of one sort, so a sort
// allocates it once and grows it rarely.
class SplitStack {
 public:
  struct Entry {
    std::int64_t start;
    std::int64_t length;
    bool assignEqual;  // false: split the range; true: number it as one group
  };

  // Room for kSplitStackInitialEntries at first, doubled whenever a push
  // finds it full, never beyond `maxEntries`. Raises DiffError::kSortAlloc
  // (empty message) when room cannot be allocated or would pass maxEntries.
  explicit SplitStack(std::size_t maxEntries = std::numeric_limits<std::size_t>::max() /
                                               sizeof(Entry));

  void push(const Entry& entry);  // may raise DiffError::kSortAlloc
  Entry pop();                    // precondition: !empty()
  bool empty() const { return size_ == 0; }

 private:
  void grow();

  std::unique_ptr<Entry[]> entries_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t maxEntries_;
};

// Working memory of splitGroup, allocated once per sort: the split stack
// and a cache of up to `keyCacheEntries` keys (see kSplitKeyCacheEntries).
// Raises DiffError::kSortAlloc when the cache cannot be allocated.
class SplitScratch {
 public:
  explicit SplitScratch(std::int64_t keyCacheEntries = kSplitKeyCacheEntries,
                        std::size_t maxStackEntries =
                            std::numeric_limits<std::size_t>::max() / sizeof(SplitStack::Entry));

  SplitStack stack;
  std::unique_ptr<std::int64_t[]> keys;
  std::int64_t keyCapacity;
};

// Fills order[0 .. oldSize] with the suffix array of old[0 .. oldSize - 1]
// (order[0] = oldSize, the empty suffix). group[0 .. oldSize] is scratch
// space; on return it holds each suffix's rank (the inverse of `order`).
// Both arrays need oldSize + 1 entries. `keyCacheEntries` bounds the key
// cache (0: none; the result is the same either way). Raises
// DiffError::kSortAlloc when the split stack or the key cache cannot be
// allocated or grown.
void buildSuffixArray(std::int64_t* order, std::int64_t* group, const std::uint8_t* old,
                      std::int64_t oldSize,
                      std::int64_t keyCacheEntries = kSplitKeyCacheEntries);

// Sorts the unsorted group order[start .. start + length - 1] by the key
// group[order[k] + h] of each member, gives every resulting subgroup its
// group number (the index of its last member) and marks one-member subgroups
// sorted (order[k] = -1). Every member's key index order[k] + h must be a
// valid index of `group`, which prefix doubling guarantees for groups of two
// or more. A group that fits the key cache has all its keys read before any
// of its numbers changes; a larger one reads them as it goes, splitting the
// lesser range completely before numbering the equal range, and the greater
// range after that, which keeps the numbers it reads consistent. Raises
// DiffError::kSortAlloc when the stack cannot grow.
void splitGroup(std::int64_t* order, std::int64_t* group, std::int64_t start,
                std::int64_t length, std::int64_t h, SplitScratch& scratch);

// ---- Match search ---------------------------------------------------------

// Length of the common prefix of a[0 .. aSize - 1] and b[0 .. bSize - 1].
std::int64_t matchLength(const std::uint8_t* a, std::int64_t aSize, const std::uint8_t* b,
                         std::int64_t bSize);

// Binary search of the sorted suffixes order[low .. high] of `old` for the
// one sharing the longest prefix with text[0 .. textSize - 1]. Suffixes are
// compared with the text in the order of `order` (a proper prefix sorts
// first), so the search ends between the two neighbours of the text's place
// and one of them holds the longest match. Returns that length and sets
// `matchPos` to the suffix's start; on a tie between the two neighbours the
// one at `high` wins.
std::int64_t searchLongestMatch(const std::int64_t* order, const std::uint8_t* old,
                                std::int64_t oldSize, const std::uint8_t* text,
                                std::int64_t textSize, std::int64_t low, std::int64_t high,
                                std::int64_t& matchPos);

// ---- Patch file writer ----------------------------------------------------

// Writes one patch file: the provisional header, the control stream fed one
// triple at a time, then the diff and extra blocks and the final header.
// Not thread-safe; one writer per file. A writer dropped before finish()
// abandons its stream and closes the file without a check, leaving what was
// written.
class PatchWriter {
 public:
  // Creates (truncates) the patch file, writes the header with X = Y = 0 and
  // opens the control stream. Raises DiffError kPatchCreate, kHeaderWrite,
  // kControlOpen.
  PatchWriter(const std::string& patchPath, std::int64_t newSize);
  ~PatchWriter();
  PatchWriter(const PatchWriter&) = delete;
  PatchWriter& operator=(const PatchWriter&) = delete;

  // Appends one triple to the control stream. Raises DiffError
  // kTripleWriteX, kTripleWriteY or kTripleWriteZ.
  void writeTriple(std::int64_t x, std::int64_t y, std::int64_t z);

  // Closes the control stream, writes the diff and extra blocks as one
  // stream each, rewrites the header with the real X and Y and closes the
  // file. Raises DiffError kControlClose .. kPatchClose.
  void finish(const std::uint8_t* diff, std::int64_t diffSize, const std::uint8_t* extra,
              std::int64_t extraSize);

 private:
  // Writes one whole block as its own bzip2 stream; raises the given codes.
  void writeBlock(const std::uint8_t* data, std::int64_t size, int openCode, int writeCode,
                  int closeCode);
  void writeHeader(std::int64_t controlSize, std::int64_t diffSize, int code);

  std::string path_;
  std::int64_t newSize_;
  FileHandle file_;
  BZFILE* stream_ = nullptr;  // the open write stream, if any
};

}  // namespace KOVA::Platform::Bsdiff
