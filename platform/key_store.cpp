/*
 * Keeps named keys, each holding named text or 32-bit number values, in one JSON document per hive
 * under the store folder, read whole and written whole. The readers (openKey, readValue,
 * valueNames) load and validate the document without locking. writeValues, which createKey also
 * goes through, first refuses text that would not serialize as given, then takes an exclusive
 * flock on a per-hive lock file, reloads, changes and replaces the file. Key paths match with
 * surrounding backslashes dropped and ASCII letters folded. A file that is a link, not regular,
 * unreadable or invalid is reported to standard error and left untouched.
 */
#include "platform/key_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <nlohmann/json.hpp>

#include "platform/misc_files.h"
#include "platform/whole_file.h"

namespace KOVA::Platform::KeyStore {

namespace {

namespace fs = std::filesystem;
using Document = nlohmann::ordered_json;

constexpr const char* kTextType = "REG_SZ";
constexpr const char* kNumberType = "REG_DWORD";
// The largest 32-bit value; larger numbers in a file make the whole document invalid.
constexpr std::uint64_t kMaxNumber = 0xFFFFFFFFu;
// Used both for a hive file and for a lock file that turns out to be a symbolic link (ELOOP).
constexpr const char* kLinkRefused = "is a symbolic link, which the store does not follow; left as it is";

void report(const fs::path& file, const std::string& reason)
{
    std::cerr << "key store: " << file.string() << ": " << reason << std::endl;
}

std::string errnoText(int error) { return std::strerror(error); }

// Folds ASCII only, so bytes of multibyte UTF-8 pass through unchanged.
char foldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Key path without leading and trailing "\", letters folded.
std::string canonicalKey(std::string_view key)
{
    // "\\Software\\App\\" becomes "software\\app". Doubled backslashes inside the path are kept.
    while (!key.empty() && key.front() == '\\')
        key.remove_prefix(1);
    while (!key.empty() && key.back() == '\\')
        key.remove_suffix(1);
    std::string out;
    out.reserve(key.size());
    for (char c : key)
        out.push_back(foldCase(c));
    return out;
}

// Value names, unlike key paths, keep their backslashes; only letter case is ignored.
bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (foldCase(a[i]) != foldCase(b[i]))
            return false;
    }
    return true;
}

bool isValidValue(const Document& value)
{
    // Extra members next to type and data are allowed. A number must be a non-negative integer up
    // to kMaxNumber, so -1 and 1.5 are refused, and any other type tag is refused as well.
    if (!value.is_object() || !value.contains("type") || !value.contains("data"))
        return false;
    const Document& type = value["type"];
    const Document& data = value["data"];
    if (type == kTextType)
        return data.is_string();
    if (type == kNumberType)
        return data.is_number_unsigned() && data.get<std::uint64_t>() <= kMaxNumber;
    return false;
}

bool isValidDocument(const Document& document)
{
    if (!document.is_object())
        return false;
    // A single bad value anywhere rejects the whole document, which makes every read and write of
    // that hive fail.
    for (const auto& [key, values] : document.items()) {
        if (!values.is_object())
            return false;
        for (const auto& [name, value] : values.items()) {
            if (!isValidValue(value))
                return false;
        }
    }
    return true;
}

// The document of a text; nullopt when it is not one.
std::optional<Document> documentFromText(std::string_view text)
{
    // The third argument turns off exceptions, so malformed text comes back as a discarded value
    // instead of throwing.
    Document document = Document::parse(text, nullptr, false);
    if (document.is_discarded() || !isValidDocument(document))
        return std::nullopt;
    return document;
}

// A value that passed isValidValue.
Value valueOf(const Document& value)
{
    if (value["type"] == kTextType)
        return value["data"].get<std::string>();
    // The narrowing keeps the value, because isValidValue already bounded it by kMaxNumber.
    return static_cast<std::uint32_t>(value["data"].get<std::uint64_t>());
}

// The hive's document; an empty one when the file does not exist. On
// failure `error` is the errno of the read, or EBADMSG for a text that is
// not a document.
std::optional<Document> loadDocument(Hive hive, int& error)
{
    const fs::path file = hiveFile(hive);
    const std::optional<std::string> text = readFileToEnd(file, &error, FileKind::RegularNotLink);
    if (!text) {
        // A missing file is an empty store, so the first write creates it.
        if (error == ENOENT)
            return Document::object();
        // ELOOP and EINVAL come from the RegularNotLink read and name a link or a non-regular
        // file; every other errno is reported with its system text.
        report(file, error == ELOOP    ? std::string(kLinkRefused)
                     : error == EINVAL ? "is not a regular file; left as it is"
                                       : "cannot be read: " + errnoText(error));
        return std::nullopt;
    }
    std::optional<Document> document = documentFromText(*text);
    if (!document) {
        error = EBADMSG;
        report(file, "is not a key store document; left as it is");
    }
    return document;
}

// The stored key for `key`: exact match without letter case.
Document* findKey(Document& document, std::string_view key)
{
    // Linear scan: if two stored spellings fold to the same path, the first in document order
    // wins.
    const std::string wanted = canonicalKey(key);
    for (auto& [stored, values] : document.items()) {
        if (canonicalKey(stored) == wanted)
            return &values;
    }
    return nullptr;
}

bool keyExists(Document& document, std::string_view key)
{
    if (findKey(document, key))
        return true;
    // The trailing backslash keeps "a\\bc" from counting as lying below "a\\b". A stored "a\\b\\c"
    // makes "A\\B" exist even without an entry of its own.
    const std::string below = canonicalKey(key) + "\\";
    for (const auto& [stored, values] : document.items()) {
        if (canonicalKey(stored).starts_with(below))
            return true;
    }
    return false;
}

Document* findValue(Document& values, std::string_view name)
{
    for (auto& [stored, value] : values.items()) {
        if (sameName(stored, name))
            return &value;
    }
    return nullptr;
}

// True when the store's writer keeps `text` as it is. A document is UTF-8
// text: the writer would put U+FFFD in place of bytes that are not valid
// UTF-8, and the text would read back as another.
bool storedAsGiven(const std::string& text)
{
    try {
        (void)Document(text).dump(-1, ' ', false, Document::error_handler_t::strict);
        return true;
    } catch (const Document::type_error&) {
        return false;
    }
}

// Why the key path, a value name or a text of `values` cannot be stored as
// given; nullptr when all can.
const char* unstorableText(std::string_view key, const std::vector<std::pair<std::string, Value>>& values)
{
    // Checked before the lock is taken, so a refusal leaves the file untouched.
    if (!storedAsGiven(std::string(key)))
        return "a key path that is not valid UTF-8 is refused; nothing written";
    for (const auto& [name, value] : values) {
        if (!storedAsGiven(name))
            return "a value name that is not valid UTF-8 is refused; nothing written";
        if (const auto* text = std::get_if<std::string>(&value); text && !storedAsGiven(*text))
            return "a text value that is not valid UTF-8 is refused; nothing written";
    }
    return nullptr;
}

Document toDocument(const Value& value)
{
    if (const auto* text = std::get_if<std::string>(&value))
        return Document{{"type", kTextType}, {"data", *text}};
    return Document{{"type", kNumberType}, {"data", std::get<std::uint32_t>(value)}};
}

// Replaces the hive's document with `document` (see whole_file.h).
bool storeDocument(Hive hive, const Document& document, int& error)
{
    const fs::path file = hiveFile(hive);
    // Two-space indent plus a final newline. Mode 0600 limits the file to its owner.
    const std::string text = document.dump(2, ' ', false, Document::error_handler_t::replace) + "\n";
    if ((error = replaceFile(file, text, 0600)) != 0) {
        report(file, "cannot be written: " + errnoText(error));
        return false;
    }
    return true;
}

// Holds the hive's writer lock for its lifetime.
class WriterLock {
public:
    explicit WriterLock(Hive hive)
    {
        // The store folder is created on the first write; readers find no file and see an empty
        // store.
        const fs::path folder = storeFolder();
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) {
            error_ = ec.value();
            report(folder, "cannot be made: " + ec.message());
            return;
        }
        const fs::path lockFile = folder / (std::string(hiveName(hive)) + ".lock");
        // O_NOFOLLOW makes a link in the lock file's place fail with ELOOP instead of locking its
        // target.
        fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            error_ = errno;
            report(lockFile, error_ == ELOOP ? std::string(kLinkRefused) : "cannot be opened: " + errnoText(error_));
            return;
        }
        // Blocks until other writers of this hive release the lock, and retries when a signal
        // interrupts the wait.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = errno;
                report(lockFile, "cannot be locked: " + errnoText(error_));
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~WriterLock()
    {
        // Closing the descriptor releases the flock, so the lock lasts exactly as long as this
        // object.
        if (fd_ >= 0)
            ::close(fd_);  // drops the lock
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    bool held() const { return fd_ >= 0; }
    // The errno of the step that failed when the lock is not held.
    int error() const { return error_; }

private:
    // -1 whenever the lock is not held, including after any failed step of the constructor.
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace

std::optional<std::vector<StoredKey>> readDocumentText(std::string_view text)
{
    const std::optional<Document> document = documentFromText(text);
    if (!document)
        return std::nullopt;
    std::vector<StoredKey> keys;
    // Keys and values keep the file's order, because the document type preserves insertion order.
    for (const auto& [path, values] : document->items()) {
        StoredKey& key = keys.emplace_back();
        key.path = path;
        for (const auto& [name, value] : values.items())
            key.values.emplace_back(name, valueOf(value));
    }
    return keys;
}

const char* hiveName(Hive hive)
{
    // Every hive other than ClassesRoot maps to the second name.
    return hive == Hive::ClassesRoot ? "HKEY_CLASSES_ROOT" : "HKEY_LOCAL_MACHINE";
}

fs::path storeFolder() { return Misc::configHome() / "skyharbor-launcher" / "registry"; }

fs::path hiveFile(Hive hive) { return storeFolder() / (std::string(hiveName(hive)) + ".json"); }

Status openKey(Hive hive, std::string_view key)
{
    int error = 0;
    std::optional<Document> document = loadDocument(hive, error);
    if (!document)
        return Status::Failed;
    // Ok also when the key exists only as the parent of a deeper stored key.
    return keyExists(*document, key) ? Status::Ok : Status::NoKey;
}

Status createKey(Hive hive, std::string_view key, int* error) { return writeValues(hive, key, {}, true, error); }

Status readValue(Hive hive, std::string_view key, std::string_view name, Value& out)
{
    int error = 0;
    std::optional<Document> document = loadDocument(hive, error);
    if (!document)
        return Status::Failed;
    Document* values = findKey(*document, key);
    // A key that exists only as a parent has no values, so it answers NoValue, not NoKey.
    if (!values)
        return keyExists(*document, key) ? Status::NoValue : Status::NoKey;
    const Document* value = findValue(*values, name);
    if (!value)
        return Status::NoValue;
    out = valueOf(*value);
    return Status::Ok;
}

Status valueNames(Hive hive, std::string_view key, std::vector<std::string>& out)
{
    // Cleared first, so on any failure out is left empty.
    out.clear();
    int error = 0;
    std::optional<Document> document = loadDocument(hive, error);
    if (!document)
        return Status::Failed;
    Document* values = findKey(*document, key);
    if (!values)
        return keyExists(*document, key) ? Status::Ok : Status::NoKey;
    for (const auto& [name, value] : values->items())
        out.push_back(name);
    return Status::Ok;
}

Status writeValues(Hive hive, std::string_view key,
                   const std::vector<std::pair<std::string, Value>>& values, bool create, int* error)
{
    // error is written only on Failed; Ok and NoKey leave it as it was.
    int failure = 0;
    const auto failed = [&] {
        if (error != nullptr)
            *error = failure;
        return Status::Failed;
    };
    if (const char* refusal = unstorableText(key, values)) {
        failure = EILSEQ;
        report(hiveFile(hive), refusal);
        return failed();
    }
    WriterLock lock(hive);
    if (!lock.held()) {
        failure = lock.error();
        return failed();
    }
    // Reloaded under the lock, so the changes of a writer that finished meanwhile are kept and not
    // overwritten.
    std::optional<Document> document = loadDocument(hive, failure);
    if (!document)
        return failed();

    Document* stored = findKey(*document, key);
    if (!stored) {
        // Without create, a key that exists only as a parent still gets an entry of its own here.
        if (!create && !keyExists(*document, key))
            return Status::NoKey;
        // The stored spelling keeps letter case but drops surrounding backslashes:
        // "\\Software\\App\\" is stored as "Software\\App".
        std::string_view spelling = key;
        while (!spelling.empty() && spelling.front() == '\\')
            spelling.remove_prefix(1);
        while (!spelling.empty() && spelling.back() == '\\')
            spelling.remove_suffix(1);
        stored = &((*document)[std::string(spelling)] = Document::object());
    } else if (values.empty()) {
        // Opening an existing key with no values rewrites nothing.
        return Status::Ok;  // an existing key opened: nothing to write
    }

    for (const auto& [name, value] : values) {
        // An existing value keeps its stored spelling and position; a new name is appended after
        // the others.
        if (Document* old = findValue(*stored, name))
            *old = toDocument(value);
        else
            (*stored)[name] = toDocument(value);
    }
    return storeDocument(hive, *document, failure) ? Status::Ok : failed();
}

}  // namespace KOVA::Platform::KeyStore
