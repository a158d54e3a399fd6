// The launcher's key store: what the Windows registry holds for the
// launcher, kept as one JSON document per hive.
//
//   $XDG_CONFIG_HOME/skyharbor-launcher/registry/   (default ~/.config/...)
//       HKEY_LOCAL_MACHINE.json    the document of the hive
//       HKEY_LOCAL_MACHINE.lock    lock file of its writers
//       HKEY_CLASSES_ROOT.json / .lock
//
// A document is one JSON object: key path -> object of values, each value
// {"type": "REG_SZ", "data": "<text>"} or {"type": "REG_DWORD", "data":
// <0..4294967295>}. Key paths keep their Windows form
// ("SOFTWARE\Microsoft\Windows"); key paths and value names compare
// without letter case, as the registry does, and a key's stored spelling is
// kept. The unnamed (default)
// value of a key has the name "". A key exists when it is stored or a
// stored key lies below it.
//
// Writing: every change reads the newest document, changes it and replaces
// it whole (a temporary file in the same folder, flushed, then renamed over
// the document) while holding an exclusive flock on the hive's lock file.
// So two processes that write at once never lose each other's values, and a
// reader (which takes no lock) always sees a whole document, old or new.
//
// Links: the lock files and the documents are opened without following a
// link at their own names. A link standing there (or a document that is not
// a regular file) is reported and the call answers Failed, so nothing
// outside the store is created, read or written through it; the link stays
// as it is. The store's folder is taken as the configuration folder names
// it.
//
// Failure: a store that cannot be read or written, or a document that is not
// such an object, makes the call answer Failed and writes one line naming the
// file and the reason to std::cerr. A document that cannot be read is never
// replaced, so nothing already stored is lost; a missing document is an
// empty hive. Nothing raises (except std::bad_alloc).
//
// Texts: a document is UTF-8 text, so a key path, value name or text value
// that is not valid UTF-8 could not be read back as given; a write (or
// create) holding one is refused the same way (Failed, one line on
// std::cerr, EILSEQ) and writes nothing. What a write answers Ok for reads
// back byte for byte.
//
// Threads: any thread, any number of processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace KOVA::Platform::KeyStore {

enum class Hive {
    LocalMachine,  // HKEY_LOCAL_MACHINE
    ClassesRoot,   // HKEY_CLASSES_ROOT
};

// A value: text (REG_SZ) or a 32-bit number (REG_DWORD).
using Value = std::variant<std::string, std::uint32_t>;

enum class Status {
    Ok,
    NoKey,    // the key does not exist (and was not to be created)
    NoValue,  // the key exists, the value does not
    Failed,   // the store could not be read or written (see std::cerr)
};

// One stored key of a document: its path as stored and its values in
// stored order.
struct StoredKey {
    std::string path;
    std::vector<std::pair<std::string, Value>> values;
};

// The keys of a document's text, in stored order; nullopt when the text is
// not a document of the form above (every call reads the hive's file with
// this reader). Never raises (except std::bad_alloc).
std::optional<std::vector<StoredKey>> readDocumentText(std::string_view text);

// "HKEY_LOCAL_MACHINE" or "HKEY_CLASSES_ROOT".
const char* hiveName(Hive hive);

// The store's folder and a hive's document.
std::filesystem::path storeFolder();
std::filesystem::path hiveFile(Hive hive);

// Ok when the key exists ("open"), NoKey when not, Failed when the document
// cannot be read.
Status openKey(Hive hive, std::string_view key);

// Creates the key unless it exists ("create or open"): Ok or Failed. With
// `error`, Failed also stores there the errno of the step that failed
// (EBADMSG for a document that is not the store's, ELOOP for a link,
// EILSEQ for a key path that is not valid UTF-8).
Status createKey(Hive hive, std::string_view key, int* error = nullptr);

// Reads one value into `out`: Ok, NoKey, NoValue or Failed.
Status readValue(Hive hive, std::string_view key, std::string_view name, Value& out);

// The names of the key's values in stored order; NoKey or Failed leave
// `out` empty.
Status valueNames(Hive hive, std::string_view key, std::vector<std::string>& out);

// Writes all `values` into the key in one replacement of the document: all
// are stored or none. With `create` a missing key is made first; without it
// a missing key gives NoKey and nothing is written. Ok or Failed otherwise;
// `error` as for createKey.
Status writeValues(Hive hive, std::string_view key,
                   const std::vector<std::pair<std::string, Value>>& values, bool create,
                   int* error = nullptr);

}  // namespace KOVA::Platform::KeyStore
