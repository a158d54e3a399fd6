// LauncherPatchToolConfig: the patch-file maker's configuration.
//
// On top of the shared settings it holds the three folders of a patch run:
//   prePath    the previous version's files    "-prePath",   -101 when missing
//   nextPath   the current version's files     "-nextPath",  -102 when missing
//   patchPath  where patch files are written   "-patchPath", -103 when missing
// Each defaults to a folder beside the running executable, which the
// constructor creates (one level) when it is absent; a folder given by
// switch must already exist. The patch folder may be neither version folder,
// nor lie inside one, nor hold one, nor reach one through a folder below it:
// the walk would read its own output back as part of the version, or write
// over the versions' files. The folders are compared as the file system
// finds them (device and inode of the folders, of the parents ".." leads
// to, and of every folder below them), so a link, a bind mount or "." is no
// way round it; that too is -103, with patchFolderProblem's text. A switch that is absent keeps
// the folder as it was (the default, or the value of an earlier parse).
//
// Held by value next to its tool (a console program keeps it as a global, so
// the default folders exist before main runs). No lock: the front end parses
// only while no job runs, and the job reads the folders afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/new_file.h"
#include "service/tool_config.h"

namespace KOVA::Service {

struct LauncherPatchToolConfig : LauncherToolConfig {
    static constexpr int kMissingPrePath = -101;
    static constexpr int kMissingNextPath = -102;
    static constexpr int kMissingPatchPath = -103;

    static inline const std::string kDefaultPreFolder = "Pre_Version_Folder";
    static inline const std::string kDefaultNextFolder = "Cur_Version_Folder";
    static inline const std::string kDefaultPatchFolder = "Patch_Files_Folder";
    // Appended to a folder's text when the parse refuses it.
    static inline const std::string kMissingFolderText = " directory does not exist!";

    // Sets the three folders to their defaults beside the executable and
    // creates those that do not exist. Throws std::filesystem::filesystem_error
    // when one cannot be created.
    LauncherPatchToolConfig();

    // Same as the array form.
    int parse(std::vector<char*> arguments) override;

    // The base parse, then the three folder switches. Returns 0, or the code
    // of the first folder (in the order prePath, nextPath, patchPath) whose
    // text is not empty and names nothing that exists; errorText then holds
    // that text followed by kMissingFolderText. A file counts as existing.
    // When all three exist, a patch folder refused by patchFolderProblem
    // gives kMissingPatchPath with that text.
    int parse(int argc, char** argv) override;

    // Why patchPath may not receive the patch files, or "" when it may: it
    // is prePath or nextPath, lies inside one of them, holds one, or a
    // folder below it is one of theirs. Compared as folders, not as text:
    // device and inode of each folder, of the folders above it (reached by
    // ".."), and of every folder below it that a walk entering folders
    // without following links reaches, mounts crossed (Core::walkFolderTree:
    // one descriptor per level, however wide the trees). Folders with an
    // empty text are not compared, nor are folders out of reach for what
    // they are (no permission, gone, no longer a folder:
    // Core::isOutOfReach), which the walk, the writer and the sweep, opening
    // them the same way, cannot enter either. A folder that could not be
    // opened or read for any other reason, above all a want of descriptors
    // or memory (EMFILE, ENFILE, ENOMEM), is a problem, since a folder left
    // unseen could be a version folder:
    //   "<folder> could not be opened to compare the patch folder with the
    //   version folders: Too many open files; nothing is written until
    //   every folder can be compared!"
    // ("read" for a listing that failed; <folder> is the text of the folder
    // as given, followed by the names below it or by ".." for those above).
    // Reads the file system; never throws but std::bad_alloc.
    std::string patchFolderProblem() const;

    struct PatchFolderCheck {
        std::string problem;  // patchFolderProblem's text
        // Every folder of both version folders' trees, as compared above,
        // sorted by device and inode: where the patch folder's writer and
        // its sweep must never go. Whole when `problem` is empty; not to be
        // used otherwise.
        std::vector<Core::FileId> versionFolders;
    };
    // patchFolderProblem, with the version folders it compared.
    PatchFolderCheck checkPatchFolder() const;

    std::filesystem::path prePath;
    std::filesystem::path nextPath;
    std::filesystem::path patchPath;
};

}  // namespace KOVA::Service
