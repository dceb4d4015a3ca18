// Unicode-aware text helpers shared by every package.
#pragma once

#include <string>
#include <string_view>

namespace quelt {

// True for Unicode white space (tab, line feed, vertical tab, form feed, carriage return, space,
// U+0085, U+00A0 and the White_Space separators).
bool IsSpace(char32_t r);
// s without leading and trailing Unicode white space (invalid bytes are not space).
std::string_view TrimSpace(std::string_view s);
// s with every character mapped to lower case; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);

// s with the ASCII letters lower-cased; every other byte unchanged.
std::string AsciiLower(std::string_view s);

}  // namespace quelt
