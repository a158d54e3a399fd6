#include "service/upload_archiver_zip.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "platform/child_process.h"
#include "service/upload_archiver_runs.h"
#include "service/upload_cancel.h"
#include "service/upload_config.h"

namespace KOVA::Service {
namespace {

namespace fs = std::filesystem;

// zip's temporary name: this prefix and kZipRandom letters or digits.
constexpr std::string_view kZipTemporaryPrefix = "zi";
constexpr std::size_t kZipRandom = 6;

std::string exitText(const KOVA::Platform::ChildExit& exit) {
    if (exit.signal != 0) return "ERROR: zip was ended by signal " + std::to_string(exit.signal) + "\n";
    return "ERROR: zip ended with exit code " + std::to_string(exit.code) + "\n";
}

}  // namespace

bool isZipTemporaryName(std::string_view name) {
    const auto isAlnum = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    return name.size() == kZipTemporaryPrefix.size() + kZipRandom && name.starts_with(kZipTemporaryPrefix) &&
           std::all_of(name.begin() + kZipTemporaryPrefix.size(), name.end(), isAlnum);
}

std::vector<std::string> zipInputNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(textPath(folder))) {
        std::string name = pathText(entry.path().filename());
        if (!name.empty() && name.front() != '.') names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> buildZipArguments(const std::string& zipProgram, const std::string& zipPath,
                                           const std::vector<std::string>& names) {
    std::vector<std::string> argv = {zipProgram, "-ws", "-r", "-y", zipPath};
    // zip stores "./name" as "name"; the prefix keeps a name that starts
    // with "-" from reading as an option.
    for (const std::string& name : names) argv.push_back("./" + name);
    argv.push_back("-x");
    argv.insert(argv.end(), kZipExclusions.begin(), kZipExclusions.end());
    return argv;
}

int compressFolderWithZip(const std::string& zipPath, const std::string& folder, ArchiverCallback outputCallback,
                          ArchiverCallback logCallback) {
    return compressFolderWithZip(kZipProgram, zipPath, folder, std::move(outputCallback), std::move(logCallback));
}

int compressFolderWithZip(const std::string& zipProgram, const std::string& zipPath, const std::string& folder,
                          ArchiverCallback outputCallback, ArchiverCallback logCallback) {
    uploadCancelFlag = false;

    // A run after stopArchiverRuns starts nothing; the start below decides
    // it for a stop that comes meanwhile.
    if (archiverRunsClosed()) return -2;

    // Listed first: a folder that cannot be read leaves the old archive as
    // it was.
    const std::vector<std::string> names = zipInputNames(folder);
    // zip adds to an archive that exists; the archive must hold this folder
    // only.
    const fs::path archive = fs::absolute(textPath(zipPath));
    if (fs::exists(fs::symlink_status(archive))) fs::remove(archive);
    if (logCallback) logCallback("Compressing " + pathText(archive.filename()));

    const std::vector<std::string> argv = buildZipArguments(zipProgram, pathText(archive), names);

    KOVA::Platform::ChildOptions options;
    options.workingDirectory = folder;
    // The lines that came in one pass of the wait go on together, before the
    // next pass: zip writes a line per file, and a folder of many small
    // files must not cost a hand-over (and a console write) per file.
    std::string pending;
    const auto passPending = [&outputCallback, &pending] {
        if (pending.empty()) return;
        std::string text;
        text.swap(pending);
        if (outputCallback) outputCallback(std::move(text));
    };
    const auto pass = [&outputCallback, &passPending](const std::string& line) {
        passPending();
        if (outputCallback) outputCallback(line);
    };
    const auto collect = [&pending](const std::string& line) { pending += line; };
    options.onStdoutLine = collect;
    options.onStderrLine = collect;
    // This thread waits for zip until it ends (upload_archiver.h).
    options.endWithParent = true;
    // zip flushes a line per file: read them a poll interval's worth at a
    // time, so that packing many small files does not wake this thread (and
    // slow zip down) once per file.
    options.readInBatches = true;

    // Counted among this process's archiver runs, so that a console's
    // interrupt waits until zip has ended and its archive is gone.
    ArchiverRunRegistration registration;
    KOVA::Platform::ChildProcess child;
    switch (registration.start(child, argv, std::move(options))) {
        case ArchiverRunRegistration::Start::Started: break;
        case ArchiverRunRegistration::Start::Closed: return -2;
        case ArchiverRunRegistration::Start::Failed:
            pass("ERROR: zip could not be started: " + child.errorText() + "\n");
            return -1;
    }
    const auto exit = child.wait(
        [&passPending] {
            passPending();
            return uploadCancelFlag.load() || archiverRunsClosed();
        },
        kZipPollInterval);
    passPending();
    if (!exit) {
        endArchiver(child);
        // zip removes its temporary file on SIGTERM, but not the empty
        // archive it makes for a moment at its start to see that it can
        // write there. The old archive was removed above: whatever stands at
        // the zip path now is this run's.
        std::error_code ignored;
        fs::remove(archive, ignored);
        return -2;
    }
    if (!exit->succeeded()) {
        pass(exitText(*exit));
        return -1;
    }
    return 0;
}

}  // namespace KOVA::Service
