/*
 * Converts between JSON text and KOVAJson trees through nlohmann::json. parse checks the nesting
 * depth, lets the library parse, then walks the library tree with fromLibrary to build a KOVAJson.
 * serialize goes the other way: KOVAJsonWriter::toLibrary rebuilds a library tree from the
 * payload, and the library dumps it. Each KOVAJson is a tagged union whose String, Object and
 * Array kinds own a heap pointer. destroy, copyFrom and takeFrom manage those pointers, and the
 * last two require the target to be Null, so constructors and assignments first zero or destroy
 * the target.
 */
#include "core/json_value.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace KOVA::Core {

namespace {

using Library = nlohmann::json;

KOVAJson fromLibrary(const Library& value);

// Binary and discarded library values have no KOVAJson kind; the caller
// leaves them out.
bool representable(const Library& value)
{
    return !value.is_binary() && !value.is_discarded();
}

KOVAJson fromLibrary(const Library& value)
{
    switch (value.type()) {
    case Library::value_t::object: {
        KOVAJson object = KOVAJson::makeObject();
        // items() gives the library's own unique keys, so assigning through operator[] never
        // merges duplicates; binary or discarded members are dropped rather than turned into Null.
        for (const auto& [key, member] : value.items()) {
            if (representable(member))
                object[key] = fromLibrary(member);
        }
        return object;
    }
    case Library::value_t::array: {
        KOVAJson array = KOVAJson::makeArray();
        for (const auto& element : value) {
            if (representable(element))
                array.push_back(fromLibrary(element));
        }
        return array;
    }
    case Library::value_t::string:
        return KOVAJson(value.get_ref<const Library::string_t&>());
    case Library::value_t::boolean:
        return KOVAJson(value.get<bool>());
    case Library::value_t::number_float:
        return KOVAJson(value.get<double>());
    case Library::value_t::number_integer:
        return KOVAJson(value.get<std::int64_t>());
    // Two's-complement conversion, for example 18446744073709551615 becomes -1.
    case Library::value_t::number_unsigned:
        // Above the signed range the 64 bits are kept as they are.
        return KOVAJson(static_cast<std::int64_t>(value.get<std::uint64_t>()));
    // Reached for null; binary and discarded values are filtered out before recursion, and parse
    // passes only objects and arrays at the top.
    default:
        return KOVAJson();
    }
}

}  // namespace

// A friend of KOVAJson, so that its header need not name the library's type.
struct KOVAJsonWriter {
    static Library toLibrary(const KOVAJson::Payload& payload, KOVAJson::Type type)
    {
        switch (type) {
        case KOVAJson::String:
            // A String payload always holds an owned, non-null pointer, so dereferencing it is
            // valid whenever type says String.
            return Library(*payload.text);
        case KOVAJson::Double:
            return Library(payload.number);
        case KOVAJson::Integer:
            return Library(payload.integer);
        case KOVAJson::Boolean:
            return Library(payload.boolean);
        case KOVAJson::Object: {
            Library object = Library::object();
            for (const auto& [key, member] : *payload.object)
                object[key] = toLibrary(member.payload_, member.type_);
            return object;
        }
        case KOVAJson::Array: {
            Library array = Library::array();
            for (const auto& element : *payload.array)
                array.push_back(toLibrary(element.payload_, element.type_));
            return array;
        }
        // Null leaves the switch and falls to the default-constructed library value, which is JSON
        // null.
        case KOVAJson::Null:
            break;
        }
        return Library();
    }
};

// A single linear scan tracks only whether it is inside a string and the current bracket depth.
// For example, "[[1]]" peaks at depth 2, and "[\"[[\"]" peaks at 1.
void checkJsonNesting(const std::string& text)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // The byte after a backslash is consumed, so an escaped quote like \" does not end the
            // string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            // i + 1 is the 1-based byte position. With the limit 512, the 513th opening bracket at
            // index 512 is reported at byte 513.
            if (++depth > kMaxJsonNesting)
                throw Library::parse_error::create(
                    101, i + 1,
                    "syntax error while parsing value - objects and arrays nested deeper than " +
                        std::to_string(kMaxJsonNesting) + " levels",
                    nullptr);
            break;
        case ']':
        case '}':
            // Unbalanced closers are the parser's to report.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
}

KOVAJsonException::KOVAJsonException(std::string_view message) : message_(message) {}

const char* KOVAJsonException::what() const noexcept { return message_.c_str(); }

// Zeroing raw clears the whole union, so a later bitwise copy in copyFrom reads defined bytes.
KOVAJson::KOVAJson() noexcept : type_(Null) { payload_.raw = 0; }

KOVAJson::KOVAJson(std::string text) : type_(String)
{
    payload_.text = new std::string(std::move(text));
}

KOVAJson::KOVAJson(const char* text) : type_(Null)
{
    // The value is zeroed before the test, so a null pointer leaves a clean Null.
    payload_.raw = 0;
    if (text != nullptr) {
        payload_.text = new std::string(text);
        type_ = String;
    }
}

KOVAJson::KOVAJson(std::int64_t value) noexcept : type_(Integer) { payload_.integer = value; }

// Delegating keeps an int an Integer instead of letting overload resolution pick double or bool.
KOVAJson::KOVAJson(int value) noexcept : KOVAJson(static_cast<std::int64_t>(value)) {}

KOVAJson::KOVAJson(double value) noexcept : type_(Double) { payload_.number = value; }

KOVAJson::KOVAJson(bool value) noexcept : type_(Boolean)
{
    // raw is cleared first because a bool fills only part of the union, and copyFrom copies the
    // whole union.
    payload_.raw = 0;
    payload_.boolean = value;
}

KOVAJson KOVAJson::makeObject()
{
    KOVAJson value;
    value.setType(Object);
    return value;
}

KOVAJson KOVAJson::makeArray()
{
    KOVAJson value;
    value.setType(Array);
    return value;
}

KOVAJson::KOVAJson(const KOVAJson& other) : type_(Null)
{
    payload_.raw = 0;
    copyFrom(other);
}

KOVAJson::KOVAJson(KOVAJson&& other) noexcept : type_(Null)
{
    payload_.raw = 0;
    takeFrom(other);
}

KOVAJson& KOVAJson::operator=(const KOVAJson& other)
{
    if (this != &other) {
        // Copy first: `other` may live inside this value's own tree.
        KOVAJson copy(other);
        destroy();
        takeFrom(copy);
    }
    return *this;
}

KOVAJson& KOVAJson::operator=(KOVAJson&& other) noexcept
{
    if (this != &other) {
        // Detach first: `other` may live inside this value's own tree.
        KOVAJson taken(std::move(other));
        destroy();
        takeFrom(taken);
    }
    return *this;
}

KOVAJson::~KOVAJson() { destroy(); }

KOVAJson::Type KOVAJson::getType() const noexcept { return type_; }

void KOVAJson::setType(Type type)
{
    // The early return lets operator[] and push_back keep the existing members of an Object or
    // Array.
    if (type == type_)
        return;
    // The old content is released before allocating. If new throws, type_ is still Null from
    // destroy, so the value stays consistent.
    destroy();
    switch (type) {
    case String:
        payload_.text = new std::string();
        break;
    case Double:
        payload_.number = 0.0;
        break;
    case Integer:
        payload_.integer = 0;
        break;
    case Boolean:
        payload_.boolean = false;
        break;
    case Object:
        payload_.object = new ObjectMap();
        break;
    case Array:
        payload_.array = new ArrayVector();
        break;
    case Null:
        break;
    }
    type_ = type;
}

KOVAJson& KOVAJson::operator[](const std::string& key)
{
    setType(Object);
    // std::map::operator[] inserts a default-constructed member, that is Null, for an absent key.
    return (*payload_.object)[key];
}

void KOVAJson::push_back(KOVAJson value)
{
    setType(Array);
    payload_.array->push_back(std::move(value));
}

void KOVAJson::push_back(std::string text) { push_back(KOVAJson(std::move(text))); }


std::string KOVAJson::asString() const
{
    return type_ == String ? *payload_.text : std::string();
}

bool KOVAJson::asBool() const noexcept
{
    switch (type_) {
    case Boolean:
        return payload_.boolean;
    case Integer:
        return payload_.integer != 0;
    default:
        return false;
    }
}

std::int64_t KOVAJson::asInt64() const noexcept
{
    switch (type_) {
    case Integer:
        return payload_.integer;
    case Boolean:
        return payload_.boolean ? 1 : 0;
    default:
        return 0;
    }
}

std::string KOVAJson::serialize() const
{
    // Strings, numbers, booleans and Null give "" instead of a JSON scalar.
    if (type_ != Object && type_ != Array)
        return std::string();
    // An indent of -1 means compact output, false keeps non-ASCII bytes as they are, and strict
    // makes invalid UTF-8 throw type_error.
    return KOVAJsonWriter::toLibrary(payload_, type_)
        .dump(-1, ' ', false, Library::error_handler_t::strict);
}

KOVAJson KOVAJson::parse(const std::string& text)
{
    Library parsed;
    try {
        checkJsonNesting(text);
        // The arguments reject comments, and allow_exceptions makes trailing text or empty input
        // throw rather than return a discarded value.
        parsed = Library::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& error) {
        // Nesting errors, parse errors and the out_of_range error for numbers like 1e400 all leave
        // as KOVAJsonException with the library's what() text.
        throw KOVAJsonException(error.what());
    }
    if (!parsed.is_object() && !parsed.is_array())
        return KOVAJson();
    return fromLibrary(parsed);
}

void KOVAJson::destroy() noexcept
{
    switch (type_) {
    case String:
        delete payload_.text;
        break;
    case Object:
        delete payload_.object;
        break;
    case Array:
        delete payload_.array;
        break;
    default:
        break;
    }
    // Resetting to Null makes a second destroy harmless and establishes the precondition of
    // copyFrom and takeFrom.
    payload_.raw = 0;
    type_ = Null;
}

// Precondition: this value is Null (owns nothing).
void KOVAJson::copyFrom(const KOVAJson& other)
{
    switch (other.type_) {
    case String:
        payload_.text = new std::string(*other.payload_.text);
        break;
    case Object:
        // Copying the map copy-constructs each member KOVAJson, which recurses once per nesting
        // level.
        payload_.object = new ObjectMap(*other.payload_.object);
        break;
    case Array:
        payload_.array = new ArrayVector(*other.payload_.array);
        break;
    default:
        // Scalar kinds own nothing, so a bitwise copy of the union is complete.
        payload_ = other.payload_;
        break;
    }
    type_ = other.type_;
}

// Precondition: this value is Null (owns nothing).
void KOVAJson::takeFrom(KOVAJson& other) noexcept
{
    // The pointer moves without allocating. Resetting other to Null keeps its destructor from
    // freeing what this value now owns.
    payload_ = other.payload_;
    type_ = other.type_;
    other.payload_.raw = 0;
    other.type_ = Null;
}

}  // namespace KOVA::Core
