#include "core/json_container.h"

#include "core/json_value.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdint>
#include <optional>
#include <utility>

namespace KOVA::Core {

namespace {

using Library = nlohmann::json;
using AnyMap = std::map<std::string, std::any>;
using AnyVector = std::vector<std::any>;

// Integers that fit an int are held as int, all others as long long.
std::any integerAny(long long value)
{
    if (value >= INT_MIN && value <= INT_MAX)
        return static_cast<int>(value);
    return value;
}

// An empty std::any for binary and discarded values, which the caller leaves
// out. Takes `value` apart as it goes: its texts are moved out and each
// element or member is released once converted, so that a large document
// is never held twice.
std::any toAny(Library& value)
{
    switch (value.type()) {
    case Library::value_t::null:
        return std::nullptr_t{};
    case Library::value_t::boolean:
        return value.get<bool>();
    case Library::value_t::number_integer:
        return integerAny(value.get<std::int64_t>());
    case Library::value_t::number_unsigned: {
        const std::uint64_t number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(INT_MAX))
            return static_cast<int>(number);
        // Above the signed range the 64 bits are kept as they are.
        return static_cast<long long>(number);
    }
    case Library::value_t::number_float:
        return value.get<double>();
    case Library::value_t::string:
        return std::move(value.get_ref<std::string&>());
    case Library::value_t::array: {
        AnyVector elements;
        elements.reserve(value.size());
        for (auto& element : value) {
            std::any converted = toAny(element);
            element = nullptr;
            if (converted.has_value())
                elements.push_back(std::move(converted));
        }
        return elements;
    }
    case Library::value_t::object: {
        AnyMap members;
        for (auto& [key, member] : value.items()) {
            std::any converted = toAny(member);
            member = nullptr;
            if (converted.has_value())
                members.emplace(key, std::move(converted));
        }
        return members;
    }
    default:
        return std::any();
    }
}

std::optional<Library> toLibrary(const std::any& value);

// Starts from null, so a map without a written member stays null.
Library objectToLibrary(const AnyMap& members)
{
    Library object;
    for (const auto& [key, member] : members) {
        if (std::optional<Library> converted = toLibrary(member))
            object[key] = std::move(*converted);
    }
    return object;
}

Library arrayToLibrary(const AnyVector& elements)
{
    Library array = Library::array();
    for (const auto& element : elements) {
        if (std::optional<Library> converted = toLibrary(element))
            array.push_back(std::move(*converted));
    }
    return array;
}

// Nothing for a type outside the container's value set (and an empty any).
std::optional<Library> toLibrary(const std::any& value)
{
    if (const auto* text = std::any_cast<const char*>(&value))
        return *text != nullptr ? Library(*text) : Library();
    if (const auto* text = std::any_cast<std::string>(&value))
        return Library(*text);
    if (const auto* flag = std::any_cast<bool>(&value))
        return Library(*flag);
    if (const auto* number = std::any_cast<int>(&value))
        return Library(*number);
    if (const auto* number = std::any_cast<long>(&value))
        return Library(*number);
    if (const auto* number = std::any_cast<long long>(&value))
        return Library(*number);
    if (const auto* number = std::any_cast<double>(&value))
        return Library(*number);
    if (std::any_cast<std::nullptr_t>(&value) != nullptr)
        return Library();
    if (const auto* elements = std::any_cast<AnyVector>(&value))
        return arrayToLibrary(*elements);
    if (const auto* members = std::any_cast<AnyMap>(&value))
        return objectToLibrary(*members);
    return std::nullopt;
}

std::string dump(const Library& value)
{
    return value.dump(-1, ' ', false, Library::error_handler_t::strict);
}

}  // namespace

JsonContainer::JsonContainer(const std::string& text)
{
    if (text.empty())
        return;
    // Converting recurses once per level, and so do copying and destroying
    // the nested std::any maps: bound the depth before anything is built.
    checkJsonNesting(text);
    Library parsed = Library::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    // items() gives an object's members, an array's elements under their
    // decimal index, a scalar under "" and nothing for null.
    for (auto& entry : parsed.items()) {
        std::any converted = toAny(entry.value());
        entry.value() = nullptr;
        if (converted.has_value())
            contents_.emplace(entry.key(), std::move(converted));
    }
}

JsonContainer::JsonContainer(const std::map<std::string, std::string>& values)
{
    for (const auto& [key, value] : values)
        contents_.emplace(key, value);
}

JsonContainer::JsonContainer(const Map& values) : contents_(values) {}

int JsonContainer::size() const { return static_cast<int>(contents_.size()); }

std::any JsonContainer::get(const std::string& key) const
{
    const auto found = contents_.find(key);
    return found != contents_.end() ? found->second : std::any();
}

void JsonContainer::set(const std::string& key, std::any value)
{
    contents_.insert_or_assign(key, std::move(value));
}

void JsonContainer::erase(const std::string& key) { contents_.erase(key); }

void JsonContainer::clear() { contents_.clear(); }

std::vector<std::string> JsonContainer::keys() const
{
    std::vector<std::string> names;
    names.reserve(contents_.size());
    for (const auto& entry : contents_)
        names.push_back(entry.first);
    return names;
}

JsonContainer::Map JsonContainer::root() const { return contents_; }

std::string JsonContainer::serialize() const { return dump(objectToLibrary(contents_)); }

JsonArrayContainer::JsonArrayContainer(JsonArrayContainer&& other) noexcept
    : values_(std::move(other.values_))
{
    other.values_.clear();
}

JsonArrayContainer::JsonArrayContainer(const std::vector<std::map<std::string, std::any>>& maps)
{
    values_.reserve(maps.size());
    for (const auto& map : maps)
        values_.emplace_back(map);
}

JsonArrayContainer::JsonArrayContainer(const std::vector<std::any>& values) : values_(values) {}

JsonArrayContainer& JsonArrayContainer::operator=(JsonArrayContainer&& other) noexcept
{
    if (this != &other) {
        values_ = std::move(other.values_);
        other.values_.clear();
    }
    return *this;
}

std::string JsonArrayContainer::serialize() const { return dump(arrayToLibrary(values_)); }

}  // namespace KOVA::Core
