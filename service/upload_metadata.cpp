#include "service/upload_metadata.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/constants.h"
#include "core/file_io.h"
#include "core/new_file.h"
#include "core/string_util.h"
#include "platform/machine_info.h"
#include "service/upload_cancel.h"

namespace KOVA::Service {
namespace {

namespace fs = std::filesystem;
using KOVA::Core::KOVAJson;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::size_t kSmallestChunk = 4 * kMiB;
// A small file gets a buffer of its own size, not a whole chunk.
constexpr std::size_t kSmallestBuffer = 64 * 1024;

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

class InputFile {
public:
    // Opened without waiting, so that a named pipe where a file was expected
    // (put there after the walk listed the file, which then refuses it)
    // cannot hang the open; reads block as usual afterwards. Regular files
    // are not affected.
    explicit InputFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
        if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
    ~InputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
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

// Whether the status changed at or after `mark` (see changeMarkNow).
bool changedSince(const struct stat& status, const timespec& mark) {
    return status.st_ctim.tv_sec > mark.tv_sec ||
           (status.st_ctim.tv_sec == mark.tv_sec && status.st_ctim.tv_nsec >= mark.tv_nsec);
}

// SHA-1 of what remains to be read of `fd` (the file at `path`, for the
// messages) in upper-case hex, or nullopt when `cancel` (when given) was
// set between two reads.
std::optional<std::string> digestOpen(int fd, const std::string& path, const std::atomic<bool>* cancel) {
    DigestContext context;
    if (EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("EVP_DigestInit_ex failed");

    struct stat st {};
    const std::size_t chunk = readBufferSize();
    std::size_t bufferSize = chunk;
    if (::fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) < chunk)
        bufferSize = std::max(kSmallestBuffer, static_cast<std::size_t>(st.st_size) + 1);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[bufferSize]);

    for (;;) {
        if (cancel && cancel->load()) return std::nullopt;
        const ssize_t n = ::read(fd, buffer.get(), bufferSize);
        if (n < 0 && errno == EINTR) continue;
        // A read that fails part way must not pass a digest of part of the
        // file off as the file's.
        if (n < 0) throw std::runtime_error("Failed to read file: " + path);
        if (n == 0) break;
        if (EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(n)) != 1)
            throw std::runtime_error("EVP_DigestUpdate failed");
    }

    std::array<unsigned char, kSha1Length> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != kSha1Length)
        throw std::runtime_error("EVP_digestFinal_ex failed");
    return toUpperHex(digest);
}

// SHA-1 of the file at `path`, as digestOpen.
std::optional<std::string> digestFile(const std::string& path, const std::atomic<bool>* cancel) {
    InputFile file(path);
    if (file.fd() < 0) throw std::runtime_error("Failed to open file: " + path);
    return digestOpen(file.fd(), path, cancel);
}

// The digest of a regular file the walk listed. Refused when what is open
// is no regular file (something was put in its place since the walk looked)
// and, with `packedSince`, when its status changed at or after the mark by
// the time its last byte was read.
std::optional<std::string> digestListedFile(const std::string& path, const std::atomic<bool>& cancel,
                                            const std::optional<timespec>& packedSince) {
    InputFile file(path);
    if (file.fd() < 0) throw std::runtime_error("Failed to open file: " + path);
    struct stat status {};
    if (::fstat(file.fd(), &status) != 0) throw std::runtime_error("Failed to read file: " + path);
    if (!S_ISREG(status.st_mode)) throw notUploadable(path, typeOf(status.st_mode));
    std::optional<std::string> hash = digestOpen(file.fd(), path, &cancel);
    if (hash && packedSince) {
        if (::fstat(file.fd(), &status) != 0) throw std::runtime_error("Failed to read file: " + path);
        if (changedSince(status, *packedSince)) throw std::runtime_error(path + kChangedWhilePacked);
    }
    return hash;
}

// One record of the walk, kept in walk order while its digest is made.
struct PendingRecord {
    std::size_t index = 0;
    KOVAJson record;
    std::string digestPath;  // empty: the record needs no digest
    std::string hash;
    std::exception_ptr error;
    bool cancelled = false;
};

// Digests the records handed to it on a few threads. Once a record fails,
// records after it in walk order are passed over: the walk's result is then
// that failure, or an earlier one.
class DigestPool {
public:
    DigestPool(unsigned threads, const std::atomic<bool>& cancel, const std::optional<timespec>& packedSince)
        : cancel_(cancel), packedSince_(packedSince) {
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }
    ~DigestPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            abandoned_ = true;
        }
        ready_.notify_all();
        join();
    }
    DigestPool(const DigestPool&) = delete;
    DigestPool& operator=(const DigestPool&) = delete;

    void submit(PendingRecord* record) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(record);
        }
        ready_.notify_one();
    }

    bool failed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return firstFailure_ != kNone;
    }

    // Takes no more records and waits until every record handed over is done.
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
        join();
    }

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    void join() {
        for (auto& w : workers_)
            if (w.joinable()) w.join();
    }

    void work() {
        for (;;) {
            PendingRecord* record = nullptr;
            bool skip = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
                if (queue_.empty()) return;
                record = queue_.front();
                queue_.pop_front();
                skip = abandoned_ || record->index > firstFailure_;
            }
            if (skip) continue;
            try {
                std::optional<std::string> hash = digestListedFile(record->digestPath, cancel_, packedSince_);
                if (hash)
                    record->hash = std::move(*hash);
                else
                    record->cancelled = true;
            } catch (...) {
                record->error = std::current_exception();
                std::lock_guard<std::mutex> lock(mutex_);
                firstFailure_ = std::min(firstFailure_, record->index);
            }
        }
    }

    const std::atomic<bool>& cancel_;
    const std::optional<timespec> packedSince_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<PendingRecord*> queue_;
    bool closed_ = false;
    bool abandoned_ = false;
    std::size_t firstFailure_ = kNone;
    std::vector<std::thread> workers_;
};

bool hasText(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The folder text without trailing separators, so that cutting it and one
// separator off an entry's path leaves the relative path.
std::string folderText(const std::string& folder) {
    std::string text = folder;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string relativeText(const std::string& fullPath, const std::string& folder) {
    const std::size_t cut = folder == "/" ? 1 : folder.size() + 1;
    return KOVA::Core::StringUtil::replaceAll(fullPath.substr(std::min(cut, fullPath.size())), "\\", "/");
}

KOVAJson linkRecord(const fs::directory_entry& entry, const std::string& relative, const std::string& kind) {
    using namespace KOVA::Core;
    const std::string target = fs::read_symlink(entry.path()).string();
    KOVAJson record = KOVAJson::makeObject();
    record[MetadataKeys::fullpath] = relative;
    record[MetadataKeys::size] = static_cast<std::int64_t>(target.size());
    record[MetadataKeys::status] = kind;
    record[MetadataKeys::symlink] = target;
    return record;
}

// What the metadata records of an entry.
enum class EntryKind { File, FileLink, FolderLink };

// The walk behind the records and checkFolderEntries: the entries below the
// root that get a record, in walk order (depth first), with the entries
// left out passed over and the refusals of the header comment raised. No
// link is followed; with `refuseLinks` (the "W" build) one fails the walk.
class UploadWalk {
public:
    UploadWalk(const std::string& root, bool refuseLinks, const std::atomic<bool>* cancel)
        : it_(fs::path(root)), refuseLinks_(refuseLinks), cancel_(cancel) {}

    // The next entry with a record and its kind, or nullptr at the end of
    // the walk or once `cancel` (when given) is set, which is read before
    // every entry. Raises as the header comment says.
    const fs::directory_entry* next(EntryKind& kind) {
        if (started_) ++it_;
        started_ = true;
        for (; it_ != fs::recursive_directory_iterator(); ++it_) {
            if (cancel_ && cancel_->load()) return nullptr;
            const fs::directory_entry& entry = *it_;
            const std::string extension = entry.path().extension().string();
            if (hasText(extension, ".DS_Store") || hasText(extension, ".sh") || hasText(extension, ".gitignore"))
                continue;

            // A link's own status comes from the walk, never through the
            // link. A link whose target's status cannot be read (a loop,
            // too many levels, a missing target) is no link to a folder: it
            // is recorded as "symfile".
            const fs::file_type type = entry.symlink_status().type();
            const bool isLink = type == fs::file_type::symlink;
            std::error_code unreadableTarget;
            const bool isDirectory = isLink ? entry.is_directory(unreadableTarget) : type == fs::file_type::directory;
            const std::string name = entry.path().filename().string();
            // A file some writer left under a temporary name when it was
            // killed is none of the build's: the archives leave it out too.
            // One a writer still holds is about to change the folder: what
            // the upload would send could not be the folder as it will be.
            // Folders are no writer's temporaries.
            if ((isLink || !isDirectory) && KOVA::Core::isTemporaryName(name)) {
                if (!isLink && KOVA::Core::isHeldByLiveWriter(entry.path()))
                    throw std::runtime_error(entry.path().string() + kStillWritten);
                continue;
            }
            if (isDirectory) {
                if (name == "cache" || name == "propFolder") {
                    it_.disable_recursion_pending();
                    continue;
                }
                if (!isLink) continue;
                if (refuseLinks_) throw std::runtime_error(kSymlinkRefused);
                kind = EntryKind::FolderLink;
                return &entry;
            }
            if (isLink) {
                if (refuseLinks_) throw std::runtime_error(kSymlinkRefused);
                kind = EntryKind::FileLink;
                return &entry;
            }
            // No archiver packs these; a record would describe bytes that
            // are not there. An entry gone since it was listed takes the
            // file's road and fails its open.
            if (type != fs::file_type::regular && type != fs::file_type::not_found)
                throw notUploadable(entry.path().string(), type);
            kind = EntryKind::File;
            return &entry;
        }
        return nullptr;
    }

private:
    fs::recursive_directory_iterator it_;
    const bool refuseLinks_;
    const std::atomic<bool>* const cancel_;
    bool started_ = false;
};

unsigned digestThreads() {
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    return std::min(kDigestThreads, processors);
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
    return *digestFile(path, nullptr);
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

timespec changeMarkNow() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

void checkFolderEntries(const std::string& folder) {
    UploadWalk walk(folderText(folder), false, nullptr);
    EntryKind kind = EntryKind::File;
    while (walk.next(kind) != nullptr) {
    }
}

int collectFileRecords(KOVAJson& files, const std::string& folder, const std::string& platform,
                       const std::optional<timespec>& packedSince) {
    using namespace KOVA::Core;
    const std::atomic<bool>& cancel = uploadCancelFlag;
    const std::string root = folderText(folder);
    const bool refuseLinks = platform == "W";

    std::vector<std::unique_ptr<PendingRecord>> records;
    std::exception_ptr walkError;
    bool cancelled = false;
    {
        DigestPool pool(digestThreads(), cancel, packedSince);
        try {
            UploadWalk walk(root, refuseLinks, &cancel);
            for (;;) {
                // The result is already a failure; walking on cannot change it.
                if (pool.failed()) break;
                EntryKind kind = EntryKind::File;
                const fs::directory_entry* entry = walk.next(kind);
                if (entry == nullptr) {
                    cancelled = cancel;
                    break;
                }

                const std::string fullPath = entry->path().string();
                const std::string relative = relativeText(fullPath, root);
                auto pending = std::make_unique<PendingRecord>();
                pending->index = records.size();
                if (kind != EntryKind::File) {
                    pending->record = linkRecord(*entry, relative,
                                                 kind == EntryKind::FolderLink ? FileKinds::symdir : FileKinds::symfile);
                    // Gone or put there again since it was read: either way
                    // not what the archive holds.
                    struct stat status {};
                    if (packedSince && (::lstat(fullPath.c_str(), &status) != 0 || changedSince(status, *packedSince)))
                        throw std::runtime_error(fullPath + kChangedWhilePacked);
                    records.push_back(std::move(pending));
                    continue;
                }
                pending->record = KOVAJson::makeObject();
                pending->record[MetadataKeys::fullpath] = relative;
                pending->record[MetadataKeys::size] = static_cast<std::int64_t>(getFileSize(entry->path()));
                pending->record[MetadataKeys::status] = FileKinds::regular;
                pending->digestPath = fullPath;
                PendingRecord* submitted = pending.get();
                records.push_back(std::move(pending));
                pool.submit(submitted);
            }
        } catch (...) {
            walkError = std::current_exception();
        }
        pool.finish();
    }

    if (cancelled || std::any_of(records.begin(), records.end(), [](const auto& r) { return r->cancelled; }))
        return -2;
    for (const auto& r : records)
        if (r->error) std::rethrow_exception(r->error);
    if (walkError) std::rethrow_exception(walkError);

    for (auto& r : records) {
        if (!r->digestPath.empty()) r->record[MetadataKeys::hash] = std::move(r->hash);
        files.push_back(std::move(r->record));
    }
    return 0;
}

int createMetadata(const std::string& metadataPath, const std::string& folder,
                   const std::optional<timespec>& packedSince) {
    using namespace KOVA::Core;
    uploadCancelFlag = false;

    KOVAJson files = KOVAJson::makeArray();
    KOVAJson document = KOVAJson::makeObject();
    if (collectFileRecords(files, folder, KOVA::Platform::Info::getOsName(), packedSince) != 0) return -1;

    document[MetadataKeys::files] = std::move(files);
    document[MetadataKeys::timestamp] = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());

    const std::string text = document.serialize();
    const std::vector<char> bytes(text.begin(), text.end());
    std::error_code ec;
    try {
        writeFileBytes(bytes, fs::path(metadataPath), ec);
    } catch (const std::exception&) {
        ec = std::make_error_code(std::errc::io_error);
    }
    if (ec) throw std::runtime_error("Failed to write metadata file: " + metadataPath);
    return 0;
}

}  // namespace KOVA::Service
