#include "service/upload_metadata.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/constants.h"
#include "core/file_io.h"
#include "core/new_file.h"
#include "core/string_util.h"
#include "platform/machine_info.h"
#include "service/upload_archiver.h"
#include "service/upload_archiver_zip.h"
#include "service/upload_cancel.h"
#include "service/upload_packed_archive.h"

namespace KOVA::Service {
namespace {

namespace fs = std::filesystem;
using KOVA::Core::KOVAJson;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::size_t kSmallestChunk = 4 * kMiB;
// A small file gets a buffer of its own size, not a whole chunk.
constexpr std::size_t kSmallestBuffer = 64 * 1024;
// Files the walk may run ahead of the digests: bounds the folders held open
// for them (each file keeps its folder's descriptor until it is digested).
constexpr std::size_t kMostQueuedDigests = 256;

constexpr const char* kSymlinkRefused = "error: Windows not support symlink";
constexpr const char* kStillWritten = " is still being written by another program; upload again once it has finished.";
constexpr const char* kChangedWhilePacked = " changed while the upload packed it; upload again.";
constexpr const char* kOnlyFilesFoldersLinks =
    ": only files, folders and links can be uploaded. Remove it and upload again.";

std::atomic<std::size_t> chunkSize{kSmallestChunk};

// Sets the chunk size before main, as the digests expect it fixed before any
// thread starts.
const bool chunkSizeSet = [] {
    try {
        getReadBufferSize();
    } catch (const std::exception&) {
        chunkSize = kSmallestChunk;
    }
    return true;
}();

// SHA-1, fetched from the provider once: an implicit fetch at every
// digest's start takes the library's locks.
const EVP_MD* sha1Digest() {
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched ? fetched : EVP_sha1();
}

// A digest context, kept from one file's digest to the next.
class DigestContext {
public:
    DigestContext() : context_(EVP_MD_CTX_new()) {
        if (!context_) throw std::runtime_error("EVP_MD_CTX_new failed");
    }
    ~DigestContext() { EVP_MD_CTX_free(context_); }
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
    EVP_MD_CTX* get() const { return context_; }

private:
    EVP_MD_CTX* context_;
};

// A read buffer that grows to what a file needs, up to the chunk size, and
// is kept for the next file.
class ReadBuffer {
public:
    // Room for one read of the file of `status` (or of a whole chunk).
    unsigned char* forFile(const struct stat& status, std::size_t& size) {
        const std::size_t chunk = readBufferSize();
        size = chunk;
        if (status.st_size >= 0 && static_cast<std::uint64_t>(status.st_size) < chunk)
            size = std::max(kSmallestBuffer, static_cast<std::size_t>(status.st_size) + 1);
        if (size > capacity_) {
            bytes_.reset(new unsigned char[size]);
            capacity_ = size;
        }
        return bytes_.get();
    }

private:
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t capacity_ = 0;
};

// What one read of a file gave: its SHA-1, and the CRC-32 and number of the
// same bytes, which an archive's directory holds for what it packed.
struct FileDigest {
    std::array<unsigned char, kSha1Length> sha1{};
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
};

std::runtime_error notUploadable(const std::string& path, fs::file_type type) {
    const char* kind = "neither a file, a folder nor a link";
    switch (type) {
    case fs::file_type::fifo: kind = "a named pipe"; break;
    case fs::file_type::socket: kind = "a socket"; break;
    case fs::file_type::block: kind = "a block device"; break;
    case fs::file_type::character: kind = "a character device"; break;
    default: break;
    }
    return std::runtime_error(path + " is " + kind + kOnlyFilesFoldersLinks);
}

fs::file_type typeOf(mode_t mode) {
    if (S_ISREG(mode)) return fs::file_type::regular;
    if (S_ISDIR(mode)) return fs::file_type::directory;
    if (S_ISLNK(mode)) return fs::file_type::symlink;
    if (S_ISFIFO(mode)) return fs::file_type::fifo;
    if (S_ISSOCK(mode)) return fs::file_type::socket;
    if (S_ISBLK(mode)) return fs::file_type::block;
    if (S_ISCHR(mode)) return fs::file_type::character;
    return fs::file_type::unknown;
}

fs::file_type typeOfEntry(unsigned char type) {
    switch (type) {
    case DT_REG: return fs::file_type::regular;
    case DT_DIR: return fs::file_type::directory;
    case DT_LNK: return fs::file_type::symlink;
    case DT_FIFO: return fs::file_type::fifo;
    case DT_SOCK: return fs::file_type::socket;
    case DT_BLK: return fs::file_type::block;
    case DT_CHR: return fs::file_type::character;
    default: return fs::file_type::unknown;
    }
}

// Digest, size and (`withCrc`) CRC-32 of what remains to be read of `fd`
// (the file at `path`, for the messages; `status` its fstat), or nullopt
// when `cancel` (when given) was set between two reads.
std::optional<FileDigest> digestOpen(int fd, const std::string& path, const std::atomic<bool>* cancel,
                                     DigestContext& context, ReadBuffer& readBuffer, const struct stat& status,
                                     bool withCrc) {
    if (EVP_DigestInit_ex(context.get(), sha1Digest(), nullptr) != 1)
        throw std::runtime_error("EVP_DigestInit_ex failed");

    std::size_t bufferSize = 0;
    unsigned char* const buffer = readBuffer.forFile(status, bufferSize);
    // Read-ahead advice pays for a file that takes more than one read.
    if (bufferSize == readBufferSize()) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    FileDigest digest;
    uLong crc = crc32_z(0L, Z_NULL, 0);
    for (;;) {
        if (cancel && cancel->load()) return std::nullopt;
        const ssize_t n = ::read(fd, buffer, bufferSize);
        if (n < 0 && errno == EINTR) continue;
        // A read that fails part way must not pass a digest of part of the
        // file off as the file's.
        if (n < 0) throw std::runtime_error("Failed to read file: " + path);
        if (n == 0) break;
        if (EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(n)) != 1)
            throw std::runtime_error("EVP_DigestUpdate failed");
        if (withCrc) crc = crc32_z(crc, buffer, static_cast<z_size_t>(n));
        digest.size += static_cast<std::uint64_t>(n);
        // The whole file in one read, short of the room there was: the read
        // that would say so adds nothing (a file that grows meanwhile is
        // told from the archive by its size or CRC).
        if (digest.size == static_cast<std::uint64_t>(status.st_size) && static_cast<std::size_t>(n) < bufferSize)
            break;
    }
    digest.crc = static_cast<std::uint32_t>(crc);

    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.sha1.data(), &length) != 1 || length != kSha1Length)
        throw std::runtime_error("EVP_digestFinal_ex failed");
    return digest;
}

// Opened without waiting, so that a named pipe where a file was expected
// (put there after the walk listed the file, which then refuses it) cannot
// hang the open. Reads of a regular file are not affected; the caller makes
// the reads of anything else block again (blockingReads). -1 with errno on
// failure.
int openForDigest(int folder, const char* name, int extraFlags) {
    return ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | extraFlags);
}

void blockingReads(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

// The extension of a file name by std::filesystem::path's rules: from its
// last "." on, none when that "." is the name's first character.
std::string_view extensionOf(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
    return name.substr(dot);
}

bool hasText(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The folder text without trailing separators, so that it and one separator
// before a relative path give the entry's path.
std::string folderText(const std::string& folder) {
    std::string text = folder;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// What the metadata records of an entry.
enum class EntryKind { File, FileLink, FolderLink };

// A listing of one folder of the walk, kept open (with the folder's
// descriptor) as long as the walk or a digest of one of its files needs it.
using FolderListing = std::shared_ptr<DIR>;

FolderListing openListing(int fd) {
    DIR* list = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!list) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        errno = error;
        return nullptr;
    }
    return FolderListing(list, [](DIR* d) { ::closedir(d); });
}

// One entry the walk records, in walk order.
struct WalkEntry {
    EntryKind kind = EntryKind::File;
    std::string relative;  // below the root, "/" between names
    FolderListing folder;  // the folder that holds it
    std::string name;      // its name in that folder
};

// The walk behind the records and checkFolderEntries: the entries below the
// root that get a record, in the order of
// std::filesystem::recursive_directory_iterator (the folders' listing
// order, depth first, a folder's contents right after it), with the entries
// left out passed over and the refusals of the header comment raised. Each
// folder is opened once, from its parent's descriptor, never through a
// link (O_NOFOLLOW); nothing below the root is reached by a path. No link is
// followed; with `refuseLinks` (the "W" build) one fails the walk.
class UploadWalk {
public:
    UploadWalk(const std::string& root, bool refuseLinks, const std::atomic<bool>* cancel)
        : root_(root), refuseLinks_(refuseLinks), cancel_(cancel) {
        // The root is opened as the caller names it (a link to it is the
        // caller's choice), as a directory iteration of the path would.
        FolderListing list = openListing(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!list) throw folderError(root, errno);
        levels_.push_back(Level{std::move(list), std::string()});
    }

    // The path of an entry for the messages: the folder as given, then the
    // relative path.
    std::string pathOf(const std::string& relative) const {
        return root_ == "/" ? "/" + relative : root_ + "/" + relative;
    }

    // The next entry with a record, or false at the end of the walk or once
    // `cancel` (when given) is set, which is read before every entry.
    // Raises as the header comment says.
    bool next(WalkEntry& found) {
        while (!levels_.empty()) {
            if (cancel_ && cancel_->load()) return false;
            const Level& level = levels_.back();
            errno = 0;
            const dirent* entry = ::readdir(level.list.get());
            if (!entry) {
                if (errno != 0) throw folderError(pathOf(level.prefix), errno);
                levels_.pop_back();
                continue;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            const int folder = ::dirfd(level.list.get());
            std::string relative = level.prefix + std::string(name);

            fs::file_type type = typeOfEntry(entry->d_type);
            if (type == fs::file_type::unknown) {
                struct stat status {};
                type = ::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 ? typeOf(status.st_mode)
                                                                                          : fs::file_type::not_found;
            }
            const bool isLink = type == fs::file_type::symlink;
            // A link's target is looked at only to tell a link to a folder;
            // one whose target cannot be read (a loop, a missing target) is
            // no link to a folder: it is recorded as "symfile".
            bool isDirectory = type == fs::file_type::directory;
            if (isLink) {
                struct stat target {};
                isDirectory = ::fstatat(folder, entry->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
            }

            const std::string_view extension = extensionOf(name);
            if (hasText(extension, ".DS_Store") || hasText(extension, ".sh") || hasText(extension, ".gitignore")) {
                // A folder left out this way is still walked.
                if (isDirectory && !isLink)
                    enter(folder, entry->d_name, std::move(relative));
                else
                    leftOut_.push_back(std::move(relative));
                continue;
            }
            // A file some writer left under a temporary name when it was
            // killed is none of the build's: the archives leave it out too.
            // One a writer still holds is about to change the folder: what
            // the upload would send could not be the folder as it will be.
            // Folders are no writer's temporaries.
            if ((isLink || !isDirectory) && KOVA::Core::isTemporaryName(name)) {
                if (!isLink && KOVA::Core::isHeldByLiveWriter(pathOf(relative)))
                    throw std::runtime_error(pathOf(relative) + kStillWritten);
                leftOut_.push_back(std::move(relative));
                continue;
            }
            if (isDirectory) {
                if (name == "cache" || name == "propFolder") {
                    leftOut_.push_back(std::move(relative));
                    continue;
                }
                if (!isLink) {
                    enter(folder, entry->d_name, std::move(relative));
                    continue;
                }
                if (refuseLinks_) throw std::runtime_error(kSymlinkRefused);
                found = WalkEntry{EntryKind::FolderLink, std::move(relative), level.list, std::string(name)};
                return true;
            }
            if (isLink) {
                if (refuseLinks_) throw std::runtime_error(kSymlinkRefused);
                found = WalkEntry{EntryKind::FileLink, std::move(relative), level.list, std::string(name)};
                return true;
            }
            // No archiver packs these; a record would describe bytes that
            // are not there. An entry gone since it was listed takes the
            // file's road and fails its open.
            if (type != fs::file_type::regular && type != fs::file_type::not_found)
                throw notUploadable(pathOf(relative), type);
            found = WalkEntry{EntryKind::File, std::move(relative), level.list, std::string(name)};
            return true;
        }
        return false;
    }

    // What the metadata's rules left out, below the root: files and links,
    // and folders not walked with everything below them.
    const std::vector<std::string>& leftOut() const { return leftOut_; }

private:
    struct Level {
        FolderListing list;
        std::string prefix;  // the folder's relative path and "/", "" for the root
    };

    static fs::filesystem_error folderError(const std::string& path, int error) {
        return fs::filesystem_error("cannot walk the folder", fs::path(path),
                                    std::error_code(error, std::generic_category()));
    }

    // Lists the folder `name` of `parent` next, before the rest of the
    // parent. A link put in its place since it was listed is not followed:
    // the open fails.
    void enter(int parent, const char* name, std::string relative) {
        FolderListing list = openListing(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!list) throw folderError(pathOf(relative), errno);
        levels_.push_back(Level{std::move(list), std::move(relative) + "/"});
    }

    const std::string root_;
    const bool refuseLinks_;
    const std::atomic<bool>* const cancel_;
    std::vector<Level> levels_;
    std::vector<std::string> leftOut_;
};

// One record of the walk, kept in walk order while its file is digested.
struct PendingRecord {
    EntryKind kind = EntryKind::File;
    std::string relative;
    std::string linkTarget;  // a link's
    FileDigest digest;       // a file's; a link's target text's CRC-32 and size
    // Until the file is digested: the folder that holds it and its name.
    FolderListing folder;
    std::string name;
    std::exception_ptr error;
    bool cancelled = false;
};

// The records of a walk in walk order; their places stay put as more come.
using Records = std::deque<PendingRecord>;

// Digests the files handed to it on a few threads, in batches of up to
// kDigestBatch records, so that a folder of many small files costs few
// hand-overs. Once a record fails, records after it in walk order are
// passed over: the walk's result is then that failure, or an earlier one.
class DigestPool {
public:
    static constexpr std::size_t kDigestBatch = 64;

    // `withCrc`: the records are to be compared with an archive.
    DigestPool(unsigned threads, const std::atomic<bool>& cancel, const UploadWalk& walk, bool withCrc)
        : cancel_(cancel), walk_(walk), withCrc_(withCrc) {
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }
    ~DigestPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            abandoned_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        join();
    }
    DigestPool(const DigestPool&) = delete;
    DigestPool& operator=(const DigestPool&) = delete;

    // Takes `record`, number `index` in walk order, to digest; hands a batch
    // over when it is full, waiting while kMostQueuedDigests records wait
    // already.
    void submit(PendingRecord* record, std::size_t index) {
        batch_.push_back({record, index});
        if (batch_.size() == kDigestBatch) handOver();
    }

    bool failed() const { return firstFailure_.load() != kNone; }

    // Takes no more records and waits until every record handed over is done.
    void finish() {
        handOver();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
        join();
    }

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    struct Queued {
        PendingRecord* record;
        std::size_t index;
    };

    void handOver() {
        if (batch_.empty()) return;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            room_.wait(lock, [&] { return queued_ < kMostQueuedDigests || abandoned_; });
            queued_ += batch_.size();
            queue_.push_back(std::move(batch_));
        }
        batch_ = {};
        ready_.notify_one();
    }

    void join() {
        for (auto& w : workers_)
            if (w.joinable()) w.join();
    }

    void digest(PendingRecord& record, DigestContext& context, ReadBuffer& buffer) {
        // O_NOFOLLOW: a link put where the walk found a file is not read
        // through.
        const KOVA::Core::Descriptor file(openForDigest(::dirfd(record.folder.get()), record.name.c_str(),
                                                        O_NOFOLLOW));
        record.folder.reset();
        if (file.fd() < 0) throw std::runtime_error("Failed to open file: " + walk_.pathOf(record.relative));
        struct stat status {};
        if (::fstat(file.fd(), &status) != 0)
            throw std::runtime_error("Failed to read file: " + walk_.pathOf(record.relative));
        if (!S_ISREG(status.st_mode)) throw notUploadable(walk_.pathOf(record.relative), typeOf(status.st_mode));
        std::optional<FileDigest> digest =
            digestOpen(file.fd(), walk_.pathOf(record.relative), &cancel_, context, buffer, status, withCrc_);
        if (digest)
            record.digest = *digest;
        else
            record.cancelled = true;
    }

    void work() {
        DigestContext context;
        ReadBuffer buffer;
        for (;;) {
            std::vector<Queued> batch;
            bool abandoned = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
                if (queue_.empty()) return;
                batch = std::move(queue_.front());
                queue_.pop_front();
                queued_ -= batch.size();
                abandoned = abandoned_;
            }
            room_.notify_one();
            for (const auto& [pointer, index] : batch) {
                PendingRecord& record = *pointer;
                if (abandoned || index > firstFailure_.load()) {
                    record.folder.reset();
                    continue;
                }
                try {
                    digest(record, context, buffer);
                } catch (...) {
                    record.error = std::current_exception();
                    std::size_t first = firstFailure_.load();
                    while (index < first && !firstFailure_.compare_exchange_weak(first, index)) {
                    }
                }
            }
        }
    }

    const std::atomic<bool>& cancel_;
    const UploadWalk& walk_;
    const bool withCrc_;
    std::vector<Queued> batch_;  // the walk's, not handed over yet
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<std::vector<Queued>> queue_;
    std::size_t queued_ = 0;  // records in the queue
    bool closed_ = false;
    bool abandoned_ = false;
    std::atomic<std::size_t> firstFailure_{kNone};
    std::vector<std::thread> workers_;
};

// Up to kDigestThreads, and no more than the processors this process may
// run on (a build machine's job pinned to two cores gains nothing from more
// threads than that, and pays for their switching).
unsigned digestThreads() {
    unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        processors = static_cast<unsigned>(CPU_COUNT(&allowed));
    return std::min(kDigestThreads, processors);
}

// bz.exe's wildcards: "*" any run of characters, "?" one, anything else
// itself.
bool matchesArchiverPattern(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// zip's wildcards under -ws, matched against a whole path: "**" any run of
// characters, "*" any run without "/", "?" one character but "/", "[set]"
// one character of the set (ranges "a-z"; "!" or "^" first: any other).
bool matchesZipPattern(std::string_view pattern, std::string_view path) {
    if (pattern.empty()) return path.empty();
    if (pattern.starts_with("**")) {
        for (std::size_t skip = 0; skip <= path.size(); ++skip)
            if (matchesZipPattern(pattern.substr(2), path.substr(skip))) return true;
        return false;
    }
    if (pattern.front() == '*') {
        for (std::size_t skip = 0; skip <= path.size(); ++skip) {
            if (matchesZipPattern(pattern.substr(1), path.substr(skip))) return true;
            if (skip < path.size() && path[skip] == '/') return false;
        }
        return false;
    }
    if (path.empty()) return false;
    if (pattern.front() == '?') return path.front() != '/' && matchesZipPattern(pattern.substr(1), path.substr(1));
    if (pattern.front() == '[') {
        const std::size_t close = pattern.find(']', 2);
        if (close != std::string_view::npos) {
            std::string_view set = pattern.substr(1, close - 1);
            const bool negated = set.front() == '!' || set.front() == '^';
            if (negated) set.remove_prefix(1);
            bool in = false;
            for (std::size_t i = 0; i < set.size(); ++i) {
                if (i + 2 < set.size() && set[i + 1] == '-') {
                    in = in || (path.front() >= set[i] && path.front() <= set[i + 2]);
                    i += 2;
                } else {
                    in = in || path.front() == set[i];
                }
            }
            return in != negated && path.front() != '/' && matchesZipPattern(pattern.substr(close + 1), path.substr(1));
        }
    }
    return pattern.front() == path.front() && matchesZipPattern(pattern.substr(1), path.substr(1));
}

// Whether the archiver of `archiver` leaves the file or link at `relative`
// out of the archive by its own rules (service/upload_archiver.h,
// service/upload_archiver_zip.h).
bool archiverLeavesOut(PackedArchive::Archiver archiver, std::string_view relative) {
    if (archiver == PackedArchive::Archiver::Zip) {
        // zip is handed the top-level names that do not start with ".".
        if (relative.front() == '.') return true;
        return std::any_of(kZipExclusions.begin(), kZipExclusions.end(),
                           [&](const std::string& pattern) { return matchesZipPattern(pattern, relative); });
    }
    // bz.exe matches every name on the way: a folder left out takes its
    // contents along.
    for (std::size_t start = 0; start <= relative.size();) {
        const std::size_t slash = std::min(relative.find('/', start), relative.size());
        const std::string_view name = relative.substr(start, slash - start);
        for (const std::string& pattern : kArchiverExclusions)
            if (!pattern.empty() && matchesArchiverPattern("*" + pattern, name)) return true;
        start = slash + 1;
    }
    return false;
}

// Whether the walk left the entry at `relative` out by the metadata's rules:
// the entry itself, or a folder it lies in.
bool metadataLeavesOut(const std::unordered_set<std::string_view>& leftOut, std::string_view relative) {
    for (std::size_t end = relative.find('/'); end != std::string_view::npos; end = relative.find('/', end + 1))
        if (leftOut.count(relative.substr(0, end))) return true;
    return leftOut.count(relative) != 0;
}

// Raises "<path> changed while the upload packed it; upload again." for the
// first difference between the archive `packed` and the records: a file or
// link one holds that the other should hold too and does not, or holds as
// something else (a file for a link, another size or CRC-32). What either
// side leaves out by its own rules is not looked for on the other; folders
// and the archive's folder entries are not compared.
void compareWithArchive(const PackedArchive& packed, const UploadWalk& walk, const Records& records) {
    const std::vector<PackedEntry> entries = readCentralDirectory(packed.path);

    std::unordered_map<std::string_view, std::size_t> byPath;
    byPath.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) byPath.emplace(records[i].relative, i);
    const std::unordered_set<std::string_view> leftOut(walk.leftOut().begin(), walk.leftOut().end());
    std::vector<bool> packedToo(records.size(), false);

    for (const PackedEntry& entry : entries) {
        const std::string_view name = entry.name;
        if (name.empty() || name.back() == '/') continue;
        const auto found = byPath.find(name);
        if (found == byPath.end()) {
            if (!metadataLeavesOut(leftOut, name)) throw std::runtime_error(walk.pathOf(entry.name) + kChangedWhilePacked);
            continue;
        }
        const PendingRecord& record = records[found->second];
        packedToo[found->second] = true;
        const bool same = entry.isLink == (record.kind != EntryKind::File) && entry.size == record.digest.size &&
                          entry.crc == record.digest.crc;
        if (!same) throw std::runtime_error(walk.pathOf(record.relative) + kChangedWhilePacked);
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!packedToo[i] && !archiverLeavesOut(packed.archiver, records[i].relative))
            throw std::runtime_error(walk.pathOf(records[i].relative) + kChangedWhilePacked);
    }
}

// The record's "fullpath": the relative path with "/" for every "\\".
std::string fullPathOf(const PendingRecord& record) {
    return record.relative.find('\\') == std::string::npos
               ? record.relative
               : KOVA::Core::StringUtil::replaceAll(record.relative, "\\", "/");
}

KOVAJson recordOf(const PendingRecord& record) {
    using namespace KOVA::Core;
    KOVAJson json = KOVAJson::makeObject();
    json[MetadataKeys::fullpath] = fullPathOf(record);
    json[MetadataKeys::size] = static_cast<std::int64_t>(record.digest.size);
    if (record.kind == EntryKind::File) {
        json[MetadataKeys::hash] = toUpperHex(record.digest.sha1);
        json[MetadataKeys::status] = FileKinds::regular;
    } else {
        json[MetadataKeys::status] = record.kind == EntryKind::FolderLink ? FileKinds::symdir : FileKinds::symfile;
        json[MetadataKeys::symlink] = record.linkTarget;
    }
    return json;
}

// The metadata document of `records`, as KOVAJson::serialize writes the
// document built of them (compact, members in key order, the same escapes
// and the same refusal of text that is not UTF-8), record by record, so
// that no tree of all the records is ever held.
std::string metadataText(const Records& records, std::int64_t timestamp) {
    using namespace KOVA::Core;
    using Json = nlohmann::json;
    // A member's name or a text value, written by the library itself.
    const auto quoted = [](const std::string& text) {
        return Json(text).dump(-1, ' ', false, Json::error_handler_t::strict);
    };
    // The members of a record in key order (fullpath, hash, size, status,
    // symlink), as a JSON object writes them.
    const std::string fullpath = "{" + quoted(MetadataKeys::fullpath) + ":";
    const std::string hash = "," + quoted(MetadataKeys::hash) + ":\"";
    const std::string size = "," + quoted(MetadataKeys::size) + ":";
    const std::string status = "," + quoted(MetadataKeys::status) + ":";
    const std::string regular = status + quoted(FileKinds::regular) + "}";
    const std::string symdir = status + quoted(FileKinds::symdir);
    const std::string symfile = status + quoted(FileKinds::symfile);
    const std::string symlink = "," + quoted(MetadataKeys::symlink) + ":";

    std::string text = "{" + quoted(MetadataKeys::files) + ":[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        const PendingRecord& record = records[i];
        if (i != 0) text += ',';
        text += fullpath;
        text += quoted(fullPathOf(record));
        if (record.kind == EntryKind::File) {
            text += hash;
            text += toUpperHex(record.digest.sha1);
            text += '"';
        }
        text += size;
        text += std::to_string(record.digest.size);
        if (record.kind == EntryKind::File) {
            text += regular;
        } else {
            text += record.kind == EntryKind::FolderLink ? symdir : symfile;
            text += symlink;
            text += quoted(record.linkTarget);
            text += '}';
        }
    }
    text += "]," + quoted(MetadataKeys::timestamp) + ":" + std::to_string(timestamp) + "}";
    return text;
}

// The target text of the link `name` in `folder` (the file at `path`, for
// the message).
std::string linkTarget(int folder, const std::string& name, const std::string& path) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
        if (n < 0)
            throw fs::filesystem_error("cannot read the link", fs::path(path),
                                       std::error_code(errno, std::generic_category()));
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

}  // namespace

std::size_t readBufferSizeFor(std::uint64_t totalPhysicalMemory) {
    if (totalPhysicalMemory < 4 * kGiB) return 4 * kMiB;
    if (totalPhysicalMemory < 8 * kGiB) return 8 * kMiB;
    if (totalPhysicalMemory < 16 * kGiB) return 16 * kMiB;
    return 32 * kMiB;
}

std::size_t getReadBufferSize() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0 || info.totalram == 0)
        throw std::runtime_error("Unable to determine system memory size.");
    const std::uint64_t total = static_cast<std::uint64_t>(info.totalram) * std::max<std::uint64_t>(1, info.mem_unit);
    const std::size_t size = readBufferSizeFor(total);
    chunkSize = size;
    return size;
}

std::size_t readBufferSize() {
    return chunkSize.load();
}

std::string toUpperHex(const std::array<unsigned char, kSha1Length>& digest) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * kSha1Length);
    for (unsigned char byte : digest) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

std::string calculateSha1(const std::string& path) {
    const KOVA::Core::Descriptor file(openForDigest(AT_FDCWD, path.c_str(), 0));
    if (file.fd() < 0) throw std::runtime_error("Failed to open file: " + path);
    struct stat status {};
    if (::fstat(file.fd(), &status) != 0) throw std::runtime_error("Failed to read file: " + path);
    if (!S_ISREG(status.st_mode)) blockingReads(file.fd());
    DigestContext context;
    ReadBuffer buffer;
    return toUpperHex(digestOpen(file.fd(), path, nullptr, context, buffer, status, false)->sha1);
}

std::string getFileHash(const std::string& path) {
    try {
        return calculateSha1(path);
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
}

int collectFileRecords(KOVAJson& files, const std::string& folder) {
    return collectFileRecords(files, folder, KOVA::Platform::Info::getOsName());
}

void checkFolderEntries(const std::string& folder) {
    UploadWalk walk(folderText(folder), false, nullptr);
    WalkEntry entry;
    while (walk.next(entry)) {
    }
}

namespace {

// The records of a folder in walk order, with the walk (its root and what
// it left out).
struct FolderRecords {
    std::unique_ptr<UploadWalk> walk;
    Records records;
};

// The records of `folder` for the platform letter `platform`, with CRC-32s
// when `withCrc`; nullopt when `cancel` ended the walk. Raises as the header
// comment says.
std::optional<FolderRecords> walkFolder(const std::string& folder, const std::string& platform, bool withCrc,
                                        const std::atomic<bool>& cancel) {
    FolderRecords result;
    result.walk = std::make_unique<UploadWalk>(folderText(folder), platform == "W", &cancel);
    UploadWalk& walk = *result.walk;
    Records& records = result.records;
    std::exception_ptr walkError;
    bool cancelled = false;
    {
        DigestPool pool(digestThreads(), cancel, walk, withCrc);
        try {
            WalkEntry entry;
            for (;;) {
                // The result is already a failure; walking on cannot change it.
                if (pool.failed()) break;
                if (!walk.next(entry)) {
                    cancelled = cancel.load();
                    break;
                }
                PendingRecord& pending = records.emplace_back();
                pending.kind = entry.kind;
                pending.relative = std::move(entry.relative);
                if (entry.kind != EntryKind::File) {
                    pending.linkTarget =
                        linkTarget(::dirfd(entry.folder.get()), entry.name, walk.pathOf(pending.relative));
                    const std::string& target = pending.linkTarget;
                    pending.digest.size = target.size();
                    pending.digest.crc = static_cast<std::uint32_t>(crc32_z(
                        crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(target.data()), target.size()));
                    continue;
                }
                pending.folder = std::move(entry.folder);
                pending.name = std::move(entry.name);
                pool.submit(&pending, records.size() - 1);
            }
        } catch (...) {
            walkError = std::current_exception();
        }
        pool.finish();
    }

    if (cancelled || std::any_of(records.begin(), records.end(), [](const auto& r) { return r.cancelled; }))
        return std::nullopt;
    for (const auto& r : records)
        if (r.error) std::rethrow_exception(r.error);
    if (walkError) std::rethrow_exception(walkError);
    return result;
}

}  // namespace

int collectFileRecords(KOVAJson& files, const std::string& folder, const std::string& platform,
                       const std::optional<PackedArchive>& packedInto) {
    std::optional<FolderRecords> described = walkFolder(folder, platform, packedInto.has_value(), uploadCancelFlag);
    if (!described) return -2;
    if (packedInto) compareWithArchive(*packedInto, *described->walk, described->records);
    for (const PendingRecord& r : described->records) files.push_back(recordOf(r));
    return 0;
}

int createMetadata(const std::string& metadataPath, const std::string& folder,
                   const std::optional<PackedArchive>& packedInto) {
    uploadCancelFlag = false;

    std::optional<FolderRecords> described =
        walkFolder(folder, KOVA::Platform::Info::getOsName(), packedInto.has_value(), uploadCancelFlag);
    if (!described) return -1;
    if (packedInto) compareWithArchive(*packedInto, *described->walk, described->records);
    const Records& records = described->records;
    const std::int64_t timestamp =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string text = metadataText(records, timestamp);

    std::error_code ec;
    try {
        KOVA::Core::writeFileText(text, fs::path(metadataPath), ec);
    } catch (const std::exception&) {
        ec = std::make_error_code(std::errc::io_error);
    }
    if (ec) throw std::runtime_error("Failed to write metadata file: " + metadataPath);
    return 0;
}

}  // namespace KOVA::Service
