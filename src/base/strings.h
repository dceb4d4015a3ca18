// Unicode-aware text helpers shared by every package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelt {

// True for Unicode white space (tab, line feed, vertical tab, form feed, carriage return, space,
// U+0085, U+00A0 and the White_Space separators).
bool IsSpace(char32_t r);
// s without leading and trailing Unicode white space (invalid bytes are not space).
std::string_view TrimSpace(std::string_view s);
// s with every character mapped to lower case; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);

// s with the ASCII letters lower-cased; every other byte unchanged. For protocol tokens (schemes,
// hosts, header values), where Unicode case mapping (ToLower) would be wrong.
std::string AsciiLower(std::string_view s);
// True when a and b are equal once their ASCII letters are lower-cased (HTTP header names and
// tokens, hosts, JSON keys); every other byte must match exactly.
bool AsciiEqualFold(std::string_view a, std::string_view b);

// s with the five characters that are special in HTML text and attributes (& ' < > ") written as
// entities.
std::string HTMLEscape(std::string_view s);

// s without its trailing slashes ("https://h/v1//" gives "https://h/v1", "/" gives "").
std::string_view TrimTrailingSlashes(std::string_view s);

// s with every occurrence of old_text replaced by new_text, left to right and without overlaps;
// s unchanged for an empty old_text.
std::string ReplaceAll(std::string_view s, std::string_view old_text, std::string_view new_text);

// The pieces of text between line feeds: n line feeds give n + 1 pieces, so a text ending in a
// line feed ends in an empty piece and the empty text is one empty piece. The pieces view text.
std::vector<std::string_view> SplitLines(std::string_view text);

}  // namespace quelt
