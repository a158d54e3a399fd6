// Folder trees walked depth first below an open root, holding one open
// folder per level, whatever the width of the tree.
//
// walkFolderTree visits the root and every folder below it that it reaches
// without following links, each folder (by device and inode) once:
//
//   root/           listed through one open descriptor while anything
//     a/            below it is walked; so is a/ while a/b/ is walked
//       b/          ...
//     c/            opened only once a/ and all below it are done
//
// Descriptors: one per level from the root down to the folder being
// listed, and one more while a subfolder is opened: the depth of the tree
// plus two at most. Siblings waiting their turn hold none. Memory: one
// listing buffer per open level, and the device and inode of every folder
// entered (the once-only rule).
//
// Order: pre-order in listing order (the file system's, unsorted), as
// std::filesystem::recursive_directory_iterator gives it: a subfolder is
// entered where its name comes in its folder's listing, before the entries
// that follow it.
//
// Follows: the root is the descriptor the caller opened (a link to it was
// the caller's choice). Below it, every folder is opened from its parent
// with O_DIRECTORY|O_NOFOLLOW: a link to a folder is no folder of the tree
// (it is an entry), and a mount point shows the folder mounted there, as a
// path through it would.
//
// Failures: a folder below the root that cannot be opened or listed for
// what it is stays out of the walk, and the walk goes on: no permission
// (EACCES, EPERM; any walk of this project opening it the same way is
// refused alike), gone since its name was listed (ENOENT), or no longer a
// folder (ENOTDIR, ELOOP: a file or link took its name). Any other failure
// to open, identify or list a folder, the root's included and above all a
// want of descriptors or memory (EMFILE, ENFILE, ENOMEM), which says nothing
// about the folder and would leave a part of the tree unseen, ends the walk
// and is its result (the root's every failure is). Nothing raises but
// std::bad_alloc and what the visitor raises.
//
// Threads: any; one walk is used by one thread.
#pragma once

#include <cstddef>
#include <string>

#include "core/new_file.h"

namespace KOVA::Core {

// A folder of the walk, as the visitor is shown it. Valid during the call.
struct WalkedFolder {
    int fd;                   // the folder opened for reading, for *at calls; the walk's
    FileId id;                // its device and inode
    const std::string& path;  // below the root, "/" between names; "" for the root
    std::size_t depth;        // 0 for the root, 1 for a folder in it, ...
};

class FolderVisitor {
public:
    virtual ~FolderVisitor() = default;
    // A folder reached for the first time, opened, before anything in it:
    // true lists it (its entries and subfolders follow), false leaves it
    // unlisted and nothing below it is reached through it.
    virtual bool enter(const WalkedFolder& folder) = 0;
    // Every entry of a listed folder but ".", ".." and the folders the walk
    // opens, with its type as a dirent d_type (looked up, not following
    // links, where the listing does not tell it; DT_UNKNOWN when that fails).
    // `name` is one path component, valid during the call. The entry may be
    // removed from `folder` here.
    virtual void entry(const WalkedFolder& folder, const char* name, unsigned char type);
};

// Where a walk ended.
struct FolderWalkFailure {
    std::string path;      // the folder, below the root as WalkedFolder::path
    bool listing = false;  // false: opening or identifying it failed; true: listing it
};

// True for an errno of opening or listing a folder that says the folder is
// out of the walk's reach for what it is (EACCES, EPERM, ENOENT, ENOTDIR,
// ELOOP: the folders a walk passes by); false for every other, which says
// the walk could not look (EMFILE, ENFILE, ENOMEM, ...). For callers that
// open a folder themselves (a root, a parent) and keep the same rule.
bool isOutOfReach(int error);

// No limit on the depth of the folders opened.
inline constexpr std::size_t kEveryDepth = static_cast<std::size_t>(-1);

// Walks the tree below the folder `root` (a descriptor of any kind that
// names a folder, O_PATH included; not closed, not moved) as the header
// comment says, showing each folder to `visitor`. Folders deeper than
// `maxDepth` are not opened: they are entries (DT_DIR) of their folder.
// 0 when the walk went through, or the errno that ended it, with `failure`
// (when given) telling where.
int walkFolderTree(int root, FolderVisitor& visitor, std::size_t maxDepth = kEveryDepth,
                   FolderWalkFailure* failure = nullptr);

}  // namespace KOVA::Core
