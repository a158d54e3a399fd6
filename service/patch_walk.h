// The patch folder walk: the second step of LauncherPatchMakerTool
// (postProcess, defined in patch_walk.cpp).
//
// One pass over the current-version folder; for each regular file below it,
// by its path relative to that folder:
//   no previous file at prePath/relative       copied whole to
//                                              patchPath/relative   "(added)"
//   previous file present, extension holding
//   an ignored pattern (platform 1 only)       nothing              "(ignored)"
//   previous file of another SHA-1             BSDIFF40 patch at
//                                              patchPath/relative_patch
//                                                                   "(modified)"
//   previous file of the same SHA-1            nothing              "(same)"
// Each line is "n/total (word) name", n counting the files numbered so far.
// An entry whose path relative to the current folder holds "cache" is left
// out without a line; the folder's own path is not looked at. Files only in
// the previous version are not reported. Subfolders of the patch folder are
// created as needed; nothing in it is deleted, except a patch file whose
// writing failed. The previous folder is never enumerated, only looked up.
//
// Platform 1 (macOS builds) also logs " name checking.." for every entry,
// ignores changed files whose extension holds ".DS_Store", ".sh" or
// ".gitignore", and copies a symbolic link that is new, points elsewhere
// than its previous twin, or replaces a previous file or folder, as a link
// (logged "(added) <full path> n/total"); a link to a file is then also
// compared through its target like any file.
//
// Folder texts given with trailing separators work as without them.
#pragma once

#include <iterator>
#include <string>
#include <vector>

namespace KOVA::Service {

// The one pattern that leaves an entry out of the walk.
inline const std::vector<std::string> kExcludedPatterns{"cache"};
// Extensions of files that platform 1 never patches.
inline const std::vector<std::string> kIgnoredPatterns{".DS_Store", ".sh", ".gitignore"};

// The first pattern of [first, last) that occurs in `relativePath`
// (case-sensitive substring search), or `last`.
template <typename Iterator>
Iterator findExcludedPattern(Iterator first, Iterator last, const std::string& relativePath)
{
    for (; first != last; ++first) {
        if (relativePath.find(*first) != std::string::npos)
            return first;
    }
    return last;
}

// `folder` without trailing separators ("/" stays "/").
std::string folderText(std::string folder);

// The part of `entryText` below `folder` (a folderText): the folder and the
// separator after it cut off. Throws std::out_of_range when `entryText` does
// not lie below `folder`.
std::string relativeEntryPath(const std::string& folder, const std::string& entryText);

}  // namespace KOVA::Service
