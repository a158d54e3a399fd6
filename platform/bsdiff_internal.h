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
#include <optional>
#include <string>
#include <utility>

#include "platform/bsdiff.h"
#include "core/new_file.h"

namespace KOVA::Platform::Bsdiff {

using Core::NewFile;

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

// A file the engine reads whole: by its path, or, when `fd` is not -1, from
// that descriptor, which the caller opened and checked and keeps (it is
// read from its start and not closed). `path` names the file in messages.
struct InputFile {
  InputFile(std::string name, int descriptor = -1) : path(std::move(name)), fd(descriptor) {}
  std::string path;
  int fd;
};

// Reads `file` whole. Raises codes.open "Open failed :%s" when it cannot be
// opened or is a folder, codes.seek "Seek failed :%s" when its size cannot
// be measured, codes.alloc "Malloc failed :%s", codes.read "Read failed :%s"
// when fewer bytes than measured arrive, codes.close "Close failed :%s"; %s
// is its path.
FileBytes readWholeFile(const InputFile& file, const WholeFileCodes& codes);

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

// Entries of `order` and of the match search: NarrowIndex for an old file
// below kNarrowIndexLimit bytes (every entry, 0 .. oldSize, fits with room),
// WideIndex from there on. Both are instantiated; nothing else is.
using NarrowIndex = std::int32_t;
using WideIndex = std::int64_t;
inline constexpr std::int64_t kNarrowIndexLimit = std::numeric_limits<NarrowIndex>::max();

// Fills order[0 .. oldSize] with the suffix array of old[0 .. oldSize - 1]:
// order[0] = oldSize (the empty suffix), then the starts of the other
// suffixes from smallest to largest (a proper prefix sorts first, bytes
// compare unsigned). `order` needs oldSize + 1 entries and oldSize must be
// a valid Index. Raises DiffError::kSortAlloc (empty message) when the
// sorter cannot get its working memory.
template <typename Index>
void buildSuffixArray(Index* order, const std::uint8_t* old, std::int64_t oldSize);

// ---- Match search ---------------------------------------------------------

// Length of the common prefix of a[0 .. aSize - 1] and b[0 .. bSize - 1].
std::int64_t matchLength(const std::uint8_t* a, std::int64_t aSize, const std::uint8_t* b,
                         std::int64_t bSize);

// Binary search of the sorted suffixes order[low .. high] of `old` for the
// one sharing the longest prefix with text[0 .. textSize - 1] (textSize >=
// 1). Suffixes are compared with the text in the order of `order` (a proper
// prefix sorts first), so the search ends on the two neighbours of the
// text's place (low the last suffix below the text, high the next one, or
// the last two when the text sorts above all), and one of them holds the
// longest match. Returns that length and sets
// `matchPos` to the suffix's start; on a tie the one at `high` wins.
// Precondition: order[low] sorts below the text (or low is 0) and order[high]
// does not (or high is oldSize), which searchRange's answers meet.
template <typename Index>
std::int64_t searchLongestMatch(const Index* order, const std::uint8_t* old,
                                std::int64_t oldSize, const std::uint8_t* text,
                                std::int64_t textSize, std::int64_t low, std::int64_t high,
                                std::int64_t& matchPos);

// Where in `order` the suffixes starting with each two-byte pair lie, so a
// search starts on the few entries that can hold the text's place instead of
// on the whole array. The search then ends on the same two neighbours, and
// finds the same match, as one over 0 .. oldSize. 65 537 entries of Index.
template <typename Index>
class PairRanges {
 public:
  // Counts the pairs of old[0 .. oldSize - 1]. Raises DiffError::kSortAlloc
  // when the table cannot be allocated.
  PairRanges(const std::uint8_t* old, std::int64_t oldSize);

  // The low and high bounds for searchLongestMatch of a text of `textSize`
  // bytes (textSize >= 1).
  void searchRange(const std::uint8_t* text, std::int64_t textSize, std::int64_t& low,
                   std::int64_t& high) const;

 private:
  static constexpr std::int64_t kPairs = 256 * 256;
  // first_[p]: the index in `order` of the first suffix starting with pair
  // p (or where it would be); first_[p + 1] - first_[p] suffixes start with
  // it once the lone last byte is accounted for, see searchRange.
  std::unique_ptr<Index[]> first_;
  std::int64_t oldSize_;
  int lastByte_;  // old[oldSize - 1], the only one-byte suffix; -1 if empty
};

// ---- Diff -----------------------------------------------------------------

// Where a patch goes: into `file`, a NewFile the caller started, or, when
// `file` is null, into a NewFile the writer starts beside `path` once the
// inputs have been read. `path` names the patch in messages.
struct PatchTarget {
  NewFile* file;
  std::string path;
};

// The diff once the old file is read: sorts it with Index entries, reads
// the new file, scans, and writes and commits the patch; every failure as
// bsdiff raises it. bsdiff picks Index by the old file's size; tests call
// either.
template <typename Index>
void diffAgainstOld(const FileBytes& old, const InputFile& next, const PatchTarget& patch);

// ---- Patch file writer ----------------------------------------------------

// Writes one patch file: the provisional header, the control stream fed one
// triple at a time, then the diff and extra blocks and the final header,
// and commits it. Not thread-safe; one writer per file. A writer dropped
// before finish() abandons its stream and leaves the NewFile uncommitted: a
// NewFile of its own is removed with what was written, the caller's is the
// caller's to drop.
class PatchWriter {
 public:
  // Starts the patch file (a NewFile of its own unless the target gives
  // one), writes the header with X = Y = 0 and opens the control stream.
  // Raises DiffError kPatchCreate, kHeaderWrite, kControlOpen.
  PatchWriter(const PatchTarget& target, std::int64_t newSize);
  ~PatchWriter();
  PatchWriter(const PatchWriter&) = delete;
  PatchWriter& operator=(const PatchWriter&) = delete;

  // Appends one triple to the control stream. Raises DiffError
  // kTripleWriteX, kTripleWriteY or kTripleWriteZ.
  void writeTriple(std::int64_t x, std::int64_t y, std::int64_t z);

  // Closes the control stream, writes the diff and extra blocks as one
  // stream each, rewrites the header with the real X and Y, closes the
  // stream's file and commits the NewFile. Raises DiffError kControlClose ..
  // kPatchClose, and kPatchCreate when the patch cannot take the target's
  // name (a folder stands there).
  void finish(const std::uint8_t* diff, std::int64_t diffSize, const std::uint8_t* extra,
              std::int64_t extraSize);

 private:
  // Writes one whole block as its own bzip2 stream; raises the given codes.
  void writeBlock(const std::uint8_t* data, std::int64_t size, int openCode, int writeCode,
                  int closeCode);
  void writeHeader(std::int64_t controlSize, std::int64_t diffSize, int code);

  std::string path_;
  std::int64_t newSize_;
  std::optional<NewFile> own_;  // the NewFile when the target gave none
  NewFile* patch_ = nullptr;    // the NewFile written, own_ or the caller's
  FileHandle file_;             // a stream over a duplicate of patch_'s descriptor
  BZFILE* stream_ = nullptr;    // the open write stream, if any
};

}  // namespace KOVA::Platform::Bsdiff
