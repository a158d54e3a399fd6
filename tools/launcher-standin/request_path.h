// Request paths: cutting the path as received into decoded segments, and
// matching them against route shapes.
//
// The clients percent-encode every path segment, so a segment may hold a
// "/" once decoded ("a%2Fb" is one segment "a/b"). Segments are therefore
// cut on the path as received and decoded one by one, never the other way.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KOVA::Standin {

// The path part of a request target (before "?"), and its query (after it,
// empty when there is none).
std::string targetPath(std::string_view target);
std::string targetQuery(std::string_view target);

// Cuts "/a/b%20c/" into {"a", "b c", ""}: one element per "/" after the
// first. Returns nothing when the path does not start with "/" or holds a
// "%" not followed by two hex digits.
std::optional<std::vector<std::string>> decodeSegments(std::string_view rawPath);

// Encodes every byte but letters, digits and "-_.~".
std::string percentEncodeSegment(std::string_view segment);

// True for a segment that may name a folder inside the storage folder: not
// empty, not "." or "..", and free of "/", "\" and NUL.
bool isSafeFolderName(std::string_view segment);

// Route shapes are segment lists; "{name}" captures one segment under that
// name, anything else must equal the segment. Returns the captures, or
// nothing when the segments do not have the shape.
using Captures = std::map<std::string, std::string>;
std::optional<Captures> matchRoute(const std::vector<std::string>& shape,
                                   const std::vector<std::string>& segments);

// Shell-style match where "*" stands for any run of characters ("/"
// included) and every other character for itself.
bool globMatch(std::string_view pattern, std::string_view text);

}  // namespace KOVA::Standin
