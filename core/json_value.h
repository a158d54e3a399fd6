// KOVAJson: the tree-shaped JSON value of the launcher tools.
//
// A value is one of seven kinds. It owns its content outright: copies are
// deep, nothing is shared between two values, and a moved-from value is Null.
//
//   kind     payload                                    empty value (setType)
//   String   owned std::string (UTF-8 bytes)            ""
//   Double   double                                     0.0
//   Integer  signed 64-bit integer                      0
//   Boolean  bool                                       false
//   Object   owned std::map<std::string, KOVAJson>      {}
//   Array    owned std::vector<KOVAJson>                []
//   Null     nothing                                    -
//
// The kind numbers are part of the interface: the protocol layer carries a
// kind inside a std::any.
//
// Object members are kept in ascending byte order of their keys, each key at
// most once; arrays keep insertion order. Text is read and written through
// nlohmann::json; in between the value holds its own representation.
//
// Nesting: parse refuses text whose objects and arrays nest deeper than
// kMaxJsonNesting levels, before anything is converted. Every walk of a value
// (conversion, copy, destruction, serialisation) recurses once per level, so
// the limit is what keeps an answer from a broken or hostile server from
// exhausting the stack; such text is an ordinary parse failure.
//
// Thread: no lock and no shared state; a value belongs to one thread at a
// time. parse and serialize are reentrant.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace KOVA::Core {

// Deepest nesting of objects and arrays that KOVAJson::parse and
// JsonContainer's text constructor accept: "[[1]]" nests 2 levels.
inline constexpr int kMaxJsonNesting = 512;

// Throws the JSON library's parse error (id 101, at the byte of the first
// bracket too many) when `text` opens objects and arrays more than
// kMaxJsonNesting levels deep. Brackets inside strings do not count. Only the
// nesting is looked at: text that passes may still be invalid JSON. Linear in
// the text, no recursion.
void checkJsonNesting(const std::string& text);

// Raised by KOVAJson::parse with the JSON library's parse-error message.
class KOVAJsonException : public std::exception {
public:
    explicit KOVAJsonException(std::string_view message);
    KOVAJsonException(const KOVAJsonException&) = default;
    KOVAJsonException& operator=(const KOVAJsonException&) = default;
    ~KOVAJsonException() override = default;

    // The held message; valid while the exception lives.
    const char* what() const noexcept override;

private:
    std::string message_;
};

class KOVAJson {
public:
    enum Type : std::int32_t {
        String = 0,
        Double = 1,
        Integer = 2,
        Boolean = 3,
        Object = 4,
        Array = 5,
        Null = 6,
    };

    using ObjectMap = std::map<std::string, KOVAJson>;
    using ArrayVector = std::vector<KOVAJson>;

    KOVAJson() noexcept;
    KOVAJson(std::string text);
    // Keeps a string literal a String rather than letting it decay to bool.
    // A null pointer gives a Null value.
    KOVAJson(const char* text);
    KOVAJson(std::int64_t value) noexcept;
    KOVAJson(int value) noexcept;
    KOVAJson(double value) noexcept;
    KOVAJson(bool value) noexcept;

    static KOVAJson makeObject();
    static KOVAJson makeArray();

    KOVAJson(const KOVAJson& other);
    KOVAJson(KOVAJson&& other) noexcept;
    KOVAJson& operator=(const KOVAJson& other);
    KOVAJson& operator=(KOVAJson&& other) noexcept;
    ~KOVAJson();

    Type getType() const noexcept;

    // Same kind: nothing changes. Otherwise the content is released and the
    // value becomes the empty value of the new kind.
    void setType(Type type);

    // Member access that inserts: a value that is not an Object first becomes
    // an empty Object (old content discarded); an absent key is added holding
    // Null. The reference stays valid while the member and the object live.
    KOVAJson& operator[](const std::string& key);

    // Appends a copy; a value that is not an Array first becomes an empty
    // Array (old content discarded).
    void push_back(KOVAJson value);
    void push_back(std::string text);
    // Keeps a string literal a String. A template, so that it only takes
    // character pointers: push_back(0) does not compile (the literal 0 could
    // be the Integer or the text overload); write push_back(KOVAJson(0)).
    template <typename Text>
        requires std::same_as<Text, const char*> || std::same_as<Text, char*>
    void push_back(Text text)
    {
        push_back(KOVAJson(static_cast<const char*>(text)));
    }

    // The text of a String; "" for every other kind.
    std::string asString() const;
    // Boolean and Integer give their value (an Integer is true when non-zero);
    // every other kind gives false.
    bool asBool() const noexcept;
    // Integer and Boolean give their value (true is 1); every other kind
    // gives 0.
    std::int64_t asInt64() const noexcept;

    // Compact JSON text (no white space, members in key order, UTF-8 written
    // as it is) of an Object or Array; "" for every other kind.
    // Throws the JSON library's type error when a String holds bytes that are
    // not valid UTF-8.
    std::string serialize() const;

    // The value that `text` describes. Only a top-level object or array gives
    // content; any other top-level value gives Null. Integers above the signed
    // 64-bit range keep their bits (and so read negative); integer literals
    // beyond 64 bits arrive as Double.
    // Throws KOVAJsonException when the text is not exactly one JSON value
    // (empty text, comments and trailing text included) or nests deeper than
    // kMaxJsonNesting; nothing partial is returned.
    static KOVAJson parse(const std::string& text);

private:
    friend struct KOVAJsonWriter;

    union Payload {
        std::string* text;
        double number;
        std::int64_t integer;
        bool boolean;
        ObjectMap* object;
        ArrayVector* array;
        std::uint64_t raw;
    };

    void destroy() noexcept;
    void copyFrom(const KOVAJson& other);
    void takeFrom(KOVAJson& other) noexcept;

    Payload payload_;
    Type type_;
};

}  // namespace KOVA::Core
