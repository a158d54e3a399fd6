/*
 * Splits a raw request path into percent-decoded segments, percent-encodes single segments, checks
 * whether a segment can name a storage folder, and matches segment lists against route shapes and
 * "*" patterns. decodeSegments cuts on the raw "/" first and only then runs each piece through
 * percentDecode, which reads hex digits with hexValue. matchRoute takes the segments
 * decodeSegments produces. The functions share no state.
 */
#include "request_path.h"

namespace KOVA::Standin {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // A "%" needs two more characters after it: in "a%2" (size 3) the "%" at index 1 gives 1 +
        // 2 >= 3, so the whole path is refused rather than read past its end.
        if (i + 2 >= text.size())
            return std::nullopt;
        const int hi = hexValue(text[i + 1]);
        const int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // High digit times 16 plus low digit, so "%2F" yields 2 * 16 + 15 = 47, which is "/".
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
    }
    return out;
}

}  // namespace

std::string targetPath(std::string_view target)
{
    // When there is no "?", find returns npos and substr keeps the whole target.
    return std::string(target.substr(0, target.find('?')));
}

std::string targetQuery(std::string_view target)
{
    const size_t mark = target.find('?');
    return mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
}

std::optional<std::vector<std::string>> decodeSegments(std::string_view rawPath)
{
    if (rawPath.empty() || rawPath.front() != '/')
        return std::nullopt;
    std::vector<std::string> segments;
    // Starting at 1 skips the leading "/". So "/" alone yields one empty segment, and a trailing
    // "/" adds an empty last segment.
    size_t start = 1;
    while (true) {
        const size_t slash = rawPath.find('/', start);
        const std::string_view piece = rawPath.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        std::optional<std::string> decoded = percentDecode(piece);
        if (!decoded)
            return std::nullopt;
        segments.push_back(std::move(*decoded));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return segments;
}

std::string percentEncodeSegment(std::string_view segment)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : segment) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' ||
                           byte == '.' || byte == '~';
        if (plain) {
            out.push_back(c);
        } else {
            out.push_back('%');
            // The high and low nibbles each pick one digit, so a space (0x20) becomes "%20".
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0x0f]);
        }
    }
    return out;
}

bool isSafeFolderName(std::string_view segment)
{
    if (segment.empty() || segment == "." || segment == "..")
        return false;
    // The explicit length 3 keeps the NUL in the set. Without it the literal would end at the NUL.
    return segment.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<Captures> matchRoute(const std::vector<std::string>& shape,
                                   const std::vector<std::string>& segments)
{
    if (shape.size() != segments.size())
        return std::nullopt;
    Captures captures;
    for (size_t i = 0; i < shape.size(); ++i) {
        const std::string& part = shape[i];
        // Requiring more than two characters makes "{}" a literal part, not an unnamed capture.
        if (part.size() > 2 && part.front() == '{' && part.back() == '}')
            captures[part.substr(1, part.size() - 2)] = segments[i];
        else if (part != segments[i])
            return std::nullopt;
    }
    return captures;
}

bool globMatch(std::string_view pattern, std::string_view text)
{
    // Iterative matcher with one backtrack point: the last "*" seen.
    size_t p = 0;
    size_t t = 0;
    size_t starP = std::string_view::npos;
    size_t starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (starP != std::string_view::npos) {
            // On a mismatch the last "*" absorbs one more character and matching resumes after it.
            // For "a*c" against "abxc", the "c" is tried at "b", then at "x", and then matches at
            // index 3.
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    // Trailing stars match empty text, so "abc*" matches "abc".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

}  // namespace KOVA::Standin
