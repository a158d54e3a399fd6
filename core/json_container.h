// JsonContainer and JsonArrayContainer: loosely typed JSON holders of the
// protocol layer.
//
// JsonContainer is a JSON object held as std::map<std::string, std::any>
// (keys unique, ascending byte order); JsonArrayContainer is a JSON array held
// as std::vector<std::any>. Nested objects and arrays are held as plain maps
// and vectors of std::any, never as containers. Both are value types: copies
// are deep.
//
// What a std::any holds:
//   type held                          read from JSON          written as
//   std::nullptr_t                     null                    null
//   bool                               true, false             boolean
//   int                                integer in int range    integer
//   long                               never                   integer
//   long long                          integer outside int     integer
//   double                             floating-point number   number
//   std::string                        string                  string
//   const char* (not owned)            never                   string (null
//                                                              pointer: null)
//   std::vector<std::any>              array                   array
//   std::map<std::string, std::any>    object                  object
//   anything else, or empty            never                   left out
//
// Integers above the signed 64-bit range keep their bits (a negative
// long long); integer literals beyond 64 bits are read as double.
//
// Writing a container starts from a JSON null and sets one member per entry,
// so a container (or nested map) with no written member is "null", not "{}";
// an empty array is "[]".
//
// Thread: no lock; a value belongs to one thread at a time.
#pragma once

#include <any>
#include <map>
#include <string>
#include <vector>

namespace KOVA::Core {

class JsonContainer {
public:
    using Map = std::map<std::string, std::any>;

    JsonContainer() = default;
    // Parses `text`. An empty text gives an empty container. A top-level
    // object gives its members; an array one member per element under "0",
    // "1", ...; a string, number or boolean one member under ""; null none.
    // Throws the JSON library's parse error (a std::exception whose what()
    // begins "[json.exception.") when the text is not exactly one JSON value
    // or nests objects and arrays deeper than kMaxJsonNesting
    // (core/json_value.h), which is checked before anything is converted.
    // A number beyond the range of double ("1e400") makes the library throw
    // its out_of_range error (id 406) instead; what() begins the same way.
    explicit JsonContainer(const std::string& text);
    // One std::string member per entry.
    JsonContainer(const std::map<std::string, std::string>& values);
    JsonContainer(const Map& values);

    int size() const;
    // A copy of the value under `key`; an empty std::any when absent (the
    // key is not added).
    std::any get(const std::string& key) const;
    // Inserts the key, or replaces its value.
    void set(const std::string& key, std::any value);
    // Removes the key when present.
    void erase(const std::string& key);
    void clear();
    // Every key in ascending byte order.
    std::vector<std::string> keys() const;
    // A copy of the contents.
    Map root() const;
    // The contents themselves, valid while the container lives unchanged.
    const Map& map() const { return contents_; }

    // Compact JSON text (no white space, UTF-8 written as it is); values of
    // types outside the table above are left out silently.
    // Throws the JSON library's type error when a text holds bytes that are
    // not valid UTF-8.
    std::string serialize() const;

private:
    Map contents_;
};

class JsonArrayContainer {
public:
    JsonArrayContainer() = default;
    JsonArrayContainer(const JsonArrayContainer& other) = default;
    // Leaves `other` empty.
    JsonArrayContainer(JsonArrayContainer&& other) noexcept;
    // One element per map.
    JsonArrayContainer(const std::vector<std::map<std::string, std::any>>& maps);
    JsonArrayContainer(const std::vector<std::any>& values);
    ~JsonArrayContainer() = default;

    JsonArrayContainer& operator=(const JsonArrayContainer& other) = default;
    // Leaves `other` empty (unless it is this array).
    JsonArrayContainer& operator=(JsonArrayContainer&& other) noexcept;

    // Compact JSON text, as JsonContainer::serialize; no elements give "[]".
    std::string serialize() const;

private:
    std::vector<std::any> values_;
};

}  // namespace KOVA::Core
