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
    // Opened without waiting, so a named pipe in the folder that no program
    // writes to cannot hang the walk (its reads then end at once); reads
    // block as usual afterwards. Regular files are not affected.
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

// SHA-1 of the file at `path` in upper-case hex, or nullopt when `cancel`
// (when given) was set between two reads.
std::optional<std::string> digestFile(const std::string& path, const std::atomic<bool>* cancel) {
    DigestContext context;
    if (EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("EVP_DigestInit_ex failed");

    InputFile file(path);
    if (file.fd() < 0) throw std::runtime_error("Failed to open file: " + path);
    struct stat st {};
    const std::size_t chunk = readBufferSize();
    std::size_t bufferSize = chunk;
    if (::fstat(file.fd(), &st) == 0 && st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) < chunk)
        bufferSize = std::max(kSmallestBuffer, static_cast<std::size_t>(st.st_size) + 1);
    ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[bufferSize]);

    for (;;) {
        if (cancel && cancel->load()) return std::nullopt;
        const ssize_t n = ::read(file.fd(), buffer.get(), bufferSize);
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
    DigestPool(unsigned threads, const std::atomic<bool>& cancel) : cancel_(cancel) {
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
                std::optional<std::string> hash = digestFile(record->digestPath, &cancel_);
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

int collectFileRecords(KOVAJson& files, const std::string& folder, const std::string& platform) {
    using namespace KOVA::Core;
    const std::atomic<bool>& cancel = uploadCancelFlag;
    const std::string root = folderText(folder);
    const bool refuseLinks = platform == "W";

    std::vector<std::unique_ptr<PendingRecord>> records;
    std::exception_ptr walkError;
    bool cancelled = false;
    {
        DigestPool pool(digestThreads(), cancel);
        try {
            for (auto it = fs::recursive_directory_iterator(fs::path(root)); it != fs::recursive_directory_iterator();
                 ++it) {
                if (cancel) {
                    cancelled = true;
                    break;
                }
                // The result is already a failure; walking on cannot change it.
                if (pool.failed()) break;

                const fs::directory_entry& entry = *it;
                const std::string extension = entry.path().extension().string();
                if (hasText(extension, ".DS_Store") || hasText(extension, ".sh") || hasText(extension, ".gitignore"))
                    continue;

                // A link's own status comes from the walk, never through
                // the link. A link whose target's status cannot be read (a
                // loop, too many levels, a missing target) is no link to a
                // folder: it is recorded as "symfile".
                const bool isLink = entry.is_symlink();
                std::error_code unreadableTarget;
                const bool isDirectory = isLink ? entry.is_directory(unreadableTarget) : entry.is_directory();
                // A file some writer left under a temporary name (killed,
                // or still writing) is none of the build's: the archives
                // leave it out too. Folders are no writer's temporaries.
                if ((isLink || !isDirectory) && isTemporaryName(entry.path().filename().string())) continue;
                if (isDirectory) {
                    const std::string name = entry.path().filename().string();
                    if (name == "cache" || name == "propFolder") {
                        it.disable_recursion_pending();
                        continue;
                    }
                    if (isLink) {
                        if (refuseLinks) throw std::runtime_error(kSymlinkRefused);
                        auto pending = std::make_unique<PendingRecord>();
                        pending->index = records.size();
                        pending->record = linkRecord(entry, relativeText(entry.path().string(), root), FileKinds::symdir);
                        records.push_back(std::move(pending));
                    }
                    continue;
                }

                const std::string fullPath = entry.path().string();
                const std::string relative = relativeText(fullPath, root);
                auto pending = std::make_unique<PendingRecord>();
                pending->index = records.size();
                if (isLink) {
                    if (refuseLinks) throw std::runtime_error(kSymlinkRefused);
                    pending->record = linkRecord(entry, relative, FileKinds::symfile);
                    records.push_back(std::move(pending));
                    continue;
                }
                pending->record = KOVAJson::makeObject();
                pending->record[MetadataKeys::fullpath] = relative;
                pending->record[MetadataKeys::size] = static_cast<std::int64_t>(getFileSize(entry.path()));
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

int createMetadata(const std::string& metadataPath, const std::string& folder) {
    using namespace KOVA::Core;
    uploadCancelFlag = false;

    KOVAJson files = KOVAJson::makeArray();
    KOVAJson document = KOVAJson::makeObject();
    if (collectFileRecords(files, folder) != 0) return -1;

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
