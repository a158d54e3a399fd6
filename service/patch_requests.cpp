/*
 * Builds the paths of the two file-list requests and reads their answers into FileInfoRecord
 * lists. The shared FileListResponse constructor checks success, then walks the "files" array of
 * the content map, making one record per object element. A missing member is caught there and
 * turns the response into a failure with kMissingMemberCode; every other exception leaves the
 * constructor. The two response classes differ only in their log names and in whether downloadUrl
 * is required, and each request takes its parameters through setParams before getPath builds the
 * path.
 */
#include "service/patch_requests.h"

#include <map>
#include <stdexcept>
#include <utility>

#include "core/constants.h"
#include "core/logger.h"
#include "platform/machine_info.h"

namespace KOVA::Protocol {

namespace {

namespace Keys = Core::ResponseKeys;
using Object = std::map<std::string, std::any>;

// Text of the std::range_error that anyToUnsigned raises for an integer out of range.
const std::string kOverMaxText = "the value is over unsigned int max";
// The runtime's texts for a missing key and a short parameter list.
const std::string kMissingKeyText = "invalid map<K, T> key";
const std::string kBadSubscriptText = "invalid vector subscript";

// Looks the key up without inserting it and throws std::out_of_range when it is absent; that is
// the one exception type the constructor catches, so a missing member ends as a failed response
// instead of an exception.
const std::any& member(const Object& entry, const std::string& key)
{
    const auto found = entry.find(key);
    if (found == entry.end())
        throw std::out_of_range(kMissingKeyText);
    return found->second;
}

// `index` counts from zero while the message counts from one: the element at index 2 is reported
// as "file 3".
std::string textMember(const Object& entry, const std::string& key, std::size_t index)
{
    const std::any& value = member(entry, key);
    if (const auto* text = std::any_cast<std::string>(&value))
        return *text;
    throw std::invalid_argument("\"" + key + "\" of file " + std::to_string(index + 1) +
                                " in the file list is not text");
}

void writeError(const std::string& message)
{
    Core::LauncherLogger::getInstance()->writeLog(Core::LauncherLogger::kError, message);
}

std::string platformLetter()
{
    return Platform::Info::getOsName();
}

}  // namespace

// --- responses --------------------------------------------------------------

FileListResponse::FileListResponse(std::shared_ptr<Core::IHTTPResponse> response,
                                   const std::string& className, const std::string& listName,
                                   bool downloadUrlRequired)
    : LauncherResponse(std::move(response))
{
    // A failed status leaves fileList_ empty and keeps the base class's result code.
    if (!isSuccess()) {
        writeError(className + " error");
        return;
    }
    // Only std::out_of_range is caught; std::invalid_argument from textMember and std::range_error
    // from anyToUnsigned pass out of the constructor.
    try {
        readFileList(listName, downloadUrlRequired);
    } catch (const std::out_of_range& missing) {
        writeError(listName + " out_of_range exception: " + missing.what());
        // Records read before the entry that lacked a member stay in fileList_.
        setSuccess(false);
        setResultCode(kMissingMemberCode);
    }
}

FileListResponse::~FileListResponse() = default;

void FileListResponse::readFileList(const std::string& listName, bool downloadUrlRequired)
{
    // Read where they stand: the list may hold a hundred thousand files.
    const std::map<std::string, std::any>& contents = getContentMap();
    const auto found = contents.find(Keys::files);
    if (found == contents.end())
        return;  // no list at all: nothing to read and nothing to report
    static const std::vector<std::any> kNoFiles;
    // The pointer form of any_cast yields null when "files" is not an array, so kNoFiles stands in
    // and the same "size 0" line is logged as for an empty array.
    const auto* listed = std::any_cast<std::vector<std::any>>(&found->second);
    const std::vector<std::any>& files = listed != nullptr ? *listed : kNoFiles;
    if (files.empty())
        writeError(listName + " error - vectorFiles size 0");

    // The reserve also counts elements that are skipped below, so capacity may exceed the records
    // kept.
    fileList_.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto* entry = std::any_cast<Object>(&files[i]);
        if (entry == nullptr)
            continue;
        FileInfoRecord record;
        // Members are read in the order path, fileHash, fileSize, downloadUrl, so the first of
        // them that is missing or malformed decides which exception is raised.
        record.path = textMember(*entry, Keys::path, i);
        record.fileHash = textMember(*entry, Keys::fileHash, i);
        record.fileSize = anyToUnsigned(member(*entry, Keys::fileSize));
        // An optional downloadUrl that is absent stays ""; one that is present but not text still
        // throws.
        if (downloadUrlRequired || entry->count(Keys::downloadUrl) != 0)
            record.downloadUrl = textMember(*entry, Keys::downloadUrl, i);
        fileList_.push_back(std::move(record));
    }
}

std::vector<FileInfoRecord> FileListResponse::getFileList() const { return fileList_; }

std::vector<FileInfoRecord> FileListResponse::takeFileList()
{
    // The vector left behind is empty, so a second call returns no records.
    return std::exchange(fileList_, {});
}

unsigned int FileListResponse::anyToUnsigned(const std::any& value)
{
    // A negative number is out of range just as a large one is: read as
    // unsigned it would pass for a size near 4 GiB. The container holds an
    // integer above the signed 64-bit range as a negative long long, so that
    // case is refused here too.
    if (const auto* small = std::any_cast<int>(&value)) {
        if (*small < 0)
            throw std::range_error(kOverMaxText);
        return static_cast<unsigned int>(*small);
    }
    if (const auto* large = std::any_cast<long long>(&value)) {
        // 4294967295 passes and 4294967296 throws; a negative long long also covers integers above
        // the signed 64-bit range.
        if (*large < 0 || *large > static_cast<long long>(kMaxFileSize))
            throw std::range_error(kOverMaxText);
        return static_cast<unsigned int>(*large);
    }
    // A double, text, Boolean or empty value reads as 0 rather than raising.
    return 0;
}

void FileListResponse::anyToArray(const std::any* value, std::vector<std::any>& out)
{
    // Cleared first, so a null or non-array value leaves `out` empty instead of holding an earlier
    // call's elements.
    out.clear();
    if (value == nullptr)
        return;
    if (const auto* array = std::any_cast<std::vector<std::any>>(value))
        out = *array;
}

// The last argument is true, so every entry must carry a text downloadUrl.
LauncherFileInfoResponse::LauncherFileInfoResponse(std::shared_ptr<Core::IHTTPResponse> response)
    : FileListResponse(std::move(response), "LauncherFileInfoResponse", "setLastLauncherFileInfo", true)
{
}

LauncherFileInfoResponse::~LauncherFileInfoResponse() = default;

// The last argument is false, so downloadUrl is read only where an entry carries one.
LauncherGameInfoResponse::LauncherGameInfoResponse(std::shared_ptr<Core::IHTTPResponse> response)
    : FileListResponse(std::move(response), "LauncherGameInfoResponse", "setGameInfoList", false)
{
}

LauncherGameInfoResponse::~LauncherGameInfoResponse() = default;

// --- requests ---------------------------------------------------------------

LauncherFileInfo::~LauncherFileInfo() = default;

void LauncherFileInfo::setParams(const std::vector<std::string>& params)
{
    // Checked before indexing so an empty list raises std::out_of_range instead of reading past
    // the end.
    if (params.empty())
        throw std::out_of_range(kBadSubscriptText);
    version_ = params[0];
}

std::string LauncherFileInfo::getPath() const
{
    // Pieces in order: the version through pathSegment, platformLetter(), then getIP().
    return "/versions/" + pathSegment(version_) + "/platform/" + platformLetter() + "/ip/" + getIP();
}

LauncherGameInfo::~LauncherGameInfo() = default;

void LauncherGameInfo::setParams(const std::vector<std::string>& params)
{
    if (params.empty())
        throw std::out_of_range(kBadSubscriptText);
    appId_ = params[0];
    // With a single parameter, appId_ is already assigned when this throws.
    if (params.size() < 2)
        throw std::out_of_range(kBadSubscriptText);
    version_ = params[1];
}

std::string LauncherGameInfo::getPath() const
{
    return "/apps/" + pathSegment(appId_) + "/versions/" + pathSegment(version_) + "/platform/" +
           platformLetter() + "/ip/" + getIP();
}

}  // namespace KOVA::Protocol
