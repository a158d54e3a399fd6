// Upload metadata files and the SHA-1 digests of the upload service.
//
// Before an upload each folder that is sent is described in a metadata file
// ("standalone.metadata" for the upload folder, "patch.metadata" for the
// patch folder): compact JSON, members in key order,
//
//   {"files":[RECORD,...],"timestamp":<ms since 1970-01-01 UTC, when the walk ended>}
//
// with one RECORD per file, in walk order (depth first, a directory's
// contents right after it):
//   regular file:  {"fullpath":"dir/name","hash":"<40 upper-case hex>","size":N,"status":"regular"}
//   symbolic link: {"fullpath":...,"size":<bytes of the target text>,
//                   "status":"symdir"|"symfile","symlink":"<target as stored>"}
// "fullpath" is relative to the folder with "/" between parts; "size" is the
// number of bytes the digest read. Directories
// get no record. Left out: entries whose extension (std::filesystem rules:
// ".gitignore" has none) contains ".DS_Store", ".sh" or ".gitignore" (a
// directory left out this way is still walked), directories named
// "cache" or "propFolder" with everything below them, and files and links
// under a temporary name of the tools' own that no writer holds any more
// (Core::isTemporaryName: a killed run left them behind; the archives leave
// them out as well, service/upload_archiver.h). On the Windows build
// (platform letter "W") a symbolic link fails the walk; the macOS build
// ("M", the setting LAUNCHER_PLATFORM) records it as a link, never following
// it: "symdir" when its target is a folder, "symfile" otherwise (a missing
// target, a link to itself and any other target whose status cannot be read
// included).
//
// Digests: OpenSSL EVP SHA-1 over the whole file, read in chunks of the
// process-wide chunk size (4 to 32 MiB by physical memory), written as 40
// upper-case hex digits. The walk digests up to kDigestThreads files at
// once, handed over in batches; the records keep the walk's order whatever
// order the digests finish in, and a failure is reported as the first one
// in walk order. The document is written record by record, never held as a
// tree of all records.
//
// What cannot be described as it stands fails the walk, named by its path
// (the folder as given, then the relative path): a temporary file that a
// live writer still holds (Core::isHeldByLiveWriter; another program, such
// as the patch maker, is still writing the folder) and an entry that is no
// regular file, folder or symbolic link (a named pipe, a socket, a device),
// which no archiver packs. checkFolderEntries makes the same refusals before
// a folder is packed; the walk makes them again for what turned up since.
//
// An upload packs a folder and describes it afterwards. For a folder packed
// in this run the walk is given the archive (PackedArchive), and its records
// must describe what the archive holds: after the digests it reads the
// archive's directory and compares, file by file and link by link, the size
// and the CRC-32 stored there with the size and CRC-32 of the very read that
// gave the record's SHA-1 (for a link, of its target text). Any difference,
// in either direction, fails the walk naming the entry: a file rewritten, put
// there or removed while it was packed, whatever its times say. Each side's
// own rules are taken into account and nothing else is forgiven: what the
// metadata leaves out (the rules above) is not looked for in the archive,
// and what the archiver leaves out (bz.exe: a name on the way matching one
// of kArchiverExclusions; zip: a top-level name starting with ".", or a path
// matching kZipExclusions) is not looked for in the records. Folders are not
// compared: the metadata has no record of them.
//
// Failure: every failure raises (std::runtime_error unless said otherwise):
// a file that cannot be opened ("Failed to open file: <path>"), a read that
// fails part way ("Failed to read file: <path>"), a digest-library failure,
// a symbolic link on "W" ("error: Windows not support symlink"), a live
// writer's file ("<path> is still being written by another program; upload
// again once it has finished."), an entry of another kind ("<path> is
// <kind>: only files, folders and links can be uploaded. Remove it and
// upload again.", <kind> one of "a named pipe", "a socket", "a block
// device", "a character device", "neither a file, a folder nor a link"),
// a difference from the archive
// ("<path> changed while the upload packed it; upload again."), an archive
// that cannot be read ("Failed to read the archive: <path>"), a folder
// that cannot be walked (std::filesystem::filesystem_error), a metadata file
// that cannot be written ("Failed to write metadata file: <path>"). A
// cancelled or failed walk writes nothing and leaves an existing metadata
// file as it was.
//
// The walks open each folder once, from its parent's descriptor and never
// through a link, and reach its files through that descriptor; nothing
// below the folder given is reached by a path, so a link put on the way
// while the walk runs leads nowhere outside it.
//
// Threads: called on the upload tool's job worker; the walk starts its
// digest threads per call and joins them before returning or raising.
// uploadCancelFlag (service/upload_cancel.h) is read before every entry and
// between read chunks, so a stop ends even the digest of a large file.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json_value.h"

namespace KOVA::Service {

inline constexpr std::size_t kSha1Length = 20;

// Files digested at the same time by one walk.
inline constexpr unsigned kDigestThreads = 4;

// The archive a folder was packed into in this run, and the archiver that
// packed it (its rules decide what it leaves out).
struct PackedArchive {
    enum class Archiver { Bz, Zip };
    std::string path;  // UTF-8
    Archiver archiver = Archiver::Bz;
};

// Walks `folder` as the metadata walk does, without digests, and raises for
// a live writer's temporary file or an entry that is no file, folder or
// link where the walk would describe it (the texts above), or for a folder
// that cannot be walked. For a folder about to be packed or described.
// uploadCancelFlag is not read: the walk reads no file's bytes.
void checkFolderEntries(const std::string& folder);

// Writes the metadata file at `metadataPath` for `folder` (both UTF-8; a
// trailing "/" on the folder is ignored), replacing any file there. Clears
// uploadCancelFlag first. `packedInto`: the archive this run packed the
// folder into, if it did; the records must describe it. Returns 0 when the
// file was written, -1 when the walk was cancelled (nothing written). Raises
// as described above, writing nothing.
int createMetadata(const std::string& metadataPath, const std::string& folder,
                   const std::optional<PackedArchive>& packedInto = std::nullopt);

// Appends the records of `folder` to the array `files`, for the running
// platform (Info::getOsName()). Returns 0 when the walk completed, -2 when
// uploadCancelFlag ended it (`files` is then left as it was). Raises as
// described above, leaving `files` as it was.
int collectFileRecords(KOVA::Core::KOVAJson& files, const std::string& folder);

// The same for the platform letter `platform` (only "W" refuses symbolic
// links), comparing the records with the archive `packedInto` when given.
int collectFileRecords(KOVA::Core::KOVAJson& files, const std::string& folder, const std::string& platform,
                       const std::optional<PackedArchive>& packedInto = std::nullopt);

// 40 upper-case hex digits of the SHA-1 of the file at `path` (UTF-8).
// Used for the metadata records and the digests of the upload form. Raises
// std::runtime_error with the reason.
std::string getFileHash(const std::string& path);

// The digest routine behind getFileHash: reads the file once, in chunks of
// the process-wide chunk size. Not stopped by uploadCancelFlag.
std::string calculateSha1(const std::string& path);

// Two upper-case hex digits per byte, high nibble first: 40 characters.
std::string toUpperHex(const std::array<unsigned char, kSha1Length>& digest);

// The read chunk size for this machine's physical memory (sysinfo), stored
// as the process-wide chunk size. Raises std::runtime_error "Unable to
// determine system memory size." when the memory cannot be queried. The
// chunk size is set once before main runs; when the query fails then, the
// smallest chunk size is used.
std::size_t getReadBufferSize();

// The chunk size for `totalPhysicalMemory` bytes: below 4 GiB 4 MiB, below
// 8 GiB 8 MiB, below 16 GiB 16 MiB, otherwise 32 MiB.
std::size_t readBufferSizeFor(std::uint64_t totalPhysicalMemory);

// The process-wide chunk size in use.
std::size_t readBufferSize();

}  // namespace KOVA::Service
