/*
 * Walks a folder tree depth first with a stack of open listings. run opens the root as the first
 * Level, then keeps reading the deepest Level's next entry. It hands non-folders and too-deep
 * folders to the visitor, and opens each other subfolder through open, which pushes it only when
 * its id is new and the visitor enters it. A Level is popped when its listing ends, and its parent
 * resumes where it stopped.
 */
#include "core/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace KOVA::Core {

namespace {

// O_DIRECTORY makes opening anything but a folder fail with ENOTDIR, which the walk counts as out
// of reach.
constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

struct FileIdHash {
    std::size_t operator()(const FileId& id) const noexcept
    {
        // Spreads the inode with a wrapping 64-bit multiply and folds the device in with XOR;
        // equal ids always hash equal, as the set needs.
        return std::hash<unsigned long long>()(static_cast<unsigned long long>(id.inode) * 0x9E3779B97F4A7C15ull ^
                                               static_cast<unsigned long long>(id.device));
    }
};

// One open level of the walk.
struct Level {
    DIR* list = nullptr;
    FileId id;
    std::string path;

    Level(DIR* opened, FileId folder, std::string text) : list(opened), id(folder), path(std::move(text)) {}
    ~Level()
    {
        if (list != nullptr)
            ::closedir(list);
    }
    // Hands the listing over, so that only one Level ever closes it when the vector of levels
    // grows and moves its elements.
    Level(Level&& other) noexcept : list(std::exchange(other.list, nullptr)), id(other.id), path(std::move(other.path))
    {
    }
    Level& operator=(Level&&) = delete;
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
};

class Walk {
public:
    Walk(FolderVisitor& visitor, std::size_t maxDepth, FolderWalkFailure* failure)
        : visitor_(visitor), maxDepth_(maxDepth), failure_(failure)
    {
    }

    int run(int root)
    {
        // Reopens the root through "." so the walk lists a descriptor of its own, whatever kind
        // the caller's is, and the caller's stays open.
        if (const int error = open(::openat(root, ".", kListFlags), std::string(), true); error != 0)
            return error;
        while (!levels_.empty()) {
            Level& level = levels_.back();
            const WalkedFolder folder{::dirfd(level.list), level.id, level.path, levels_.size() - 1};
            // readdir gives null both at the end of a listing and on failure; errno cleared
            // beforehand tells the two apart.
            errno = 0;
            const dirent* entry = ::readdir(level.list);
            if (entry == nullptr) {
                const int error = errno;
                // A folder removed while it was listed has nothing more in it.
                if (error != 0 && (levels_.size() == 1 || !isOutOfReach(error)))
                    return fail(error, level.path, true);
                levels_.pop_back();
                continue;
            }
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            unsigned char type = entry->d_type;
            // Where d_type is unknown it is looked up without following a link, so a link stays a
            // link; a failed lookup leaves DT_UNKNOWN.
            if (type == DT_UNKNOWN) {
                struct stat status {};
                if (::fstatat(folder.fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0)
                    type = static_cast<unsigned char>(IFTODT(status.st_mode));
            }
            // With maxDepth 1, a folder in the root (listed at depth 0) is opened, but a folder
            // inside it (listed at depth 1) goes to the visitor as a DT_DIR entry.
            if (type != DT_DIR || folder.depth >= maxDepth_) {
                visitor_.entry(folder, name, type);
                continue;
            }
            std::string path = folder.path.empty() ? std::string(name) : folder.path + "/" + name;
            // May move the levels: `level` and `folder` are not used after it.
            if (const int error = open(::openat(folder.fd, name, kListFlags | O_NOFOLLOW), std::move(path), false);
                error != 0)
                return error;
        }
        return 0;
    }

private:
    int fail(int error, std::string path, bool listing)
    {
        if (failure_ != nullptr) {
            failure_->path = std::move(path);
            failure_->listing = listing;
        }
        return error;
    }

    // Takes the folder `fd` just opened (or -1 with errno) as the next
    // level when it is new to the walk and the visitor enters it. 0, or the
    // errno that ends the walk.
    int open(int fd, std::string path, bool root)
    {
        if (fd < 0) {
            const int error = errno;
            return root || !isOutOfReach(error) ? fail(error, std::move(path), false) : 0;
        }
        DIR* list = ::fdopendir(fd);
        if (list == nullptr) {
            const int error = errno;
            ::close(fd);
            return fail(error, std::move(path), true);
        }
        // Owns the listing, and with it the descriptor, on every way out.
        Level level(list, FileId(), std::move(path));
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            const int error = errno;
            return fail(error, std::move(level.path), false);
        }
        level.id = FileId::of(status);
        // A folder already entered, or one the visitor declines, is closed when level goes out of
        // scope. Its id stays in entered_, so it is never offered again.
        if (!entered_.insert(level.id).second ||
            !visitor_.enter(WalkedFolder{fd, level.id, level.path, levels_.size()}))
            return 0;
        levels_.push_back(std::move(level));
        return 0;
    }

    FolderVisitor& visitor_;
    const std::size_t maxDepth_;
    FolderWalkFailure* const failure_;
    std::vector<Level> levels_;
    std::unordered_set<FileId, FileIdHash> entered_;
};

}  // namespace

bool isOutOfReach(int error)
{
    return error == EACCES || error == EPERM || error == ENOENT || error == ENOTDIR || error == ELOOP;
}

// Does nothing, so a visitor that only overrides enter ignores entries.
void FolderVisitor::entry(const WalkedFolder&, const char*, unsigned char) {}

int walkFolderTree(int root, FolderVisitor& visitor, std::size_t maxDepth, FolderWalkFailure* failure)
{
    return Walk(visitor, maxDepth, failure).run(root);
}

}  // namespace KOVA::Core
