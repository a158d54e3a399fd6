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
// the previous version are not reported. The previous folder is never
// enumerated, only looked up.
//
// The walk decides every entry's outcome (the SHA-1 comparisons included)
// before it writes anything, then logs each entry's lines and makes its
// files in the order decided. A name in the patch folder that two entries
// would make (a patch "x.bin_patch" of a changed x.bin and a new entry named
// x.bin_patch, or a folder holding one) ends the run with -108 and an error
// text naming both, before anything is written. A stop ends the walk before
// the next entry in either pass.
//
// Reading: every file the walk reads (a digest's, a copy's source, the
// engine's old and new files) is opened below its version folder one name
// at a time without following links, and without waiting (a named pipe is
// never waited on). A link at the file's own name is followed only where the
// walk compares through it (a link to a file whose previous twin exists);
// a previous file that can be reached only through a link to a folder counts
// as absent. The decision pass keeps the folders on the way to its entry
// open, in each version (one descriptor per level), so a folder is opened
// once each time the walk comes to it, not once for each of its files. The write pass reads a file only when it is still the regular
// file (device and inode) that the decision found; anything else there ends
// the run with an error naming the entry (a copy -1, a patch -108 with the
// engine's code for its old or new file, 1 or 7), and nothing of what
// replaced it is read. A previous twin that is no regular file (a folder, a
// named pipe) digests to "" and its patch fails as the engine's "Open
// failed :" of that file, -108.
//
// Writing: every file is made under a temporary name beside its target in a
// folder opened from the patch folder one name at a time without following
// links, and renamed onto its name when whole. Subfolders are made as
// needed; a link standing where a subfolder or a file belongs (left by an
// earlier run) is replaced, never written through. Files of an earlier run
// at other names stay; a patch whose writing failed leaves no file at its
// name (an earlier run's file there is removed too). A copy is readable by
// its owner alone until it is whole and takes its source's bits; a patch
// has no permission bit that its current or previous file lacks. Before the
// first write the patch folder is checked once more against the version
// folders (-103), and the temporary files that runs killed part way (or cut
// off by a power loss) left anywhere below the patch folder are removed; a
// live writer's, every name of the user's own, and anything in a version
// folder (however the patch folder reaches it), stay.
//
// Platform 1 (macOS builds) also logs " name checking.." for every entry,
// ignores changed files whose extension holds ".DS_Store", ".sh" or
// ".gitignore", and copies a symbolic link that is new, points elsewhere
// than its previous twin, or replaces a previous file or folder, as a link
// (logged "(added) <full path> n/total"); a link to a file is then also
// compared through its target like any file, except where the previous twin
// is a folder: there is nothing to patch against, and the link is new.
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
