// Byte-bounded truncation of UTF-8 text: the result never exceeds the budget and never splits a
// character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quelt::textutil {

// The longest prefix of s of at most n bytes that ends on a character boundary.
std::string PrefixBytes(std::string_view s, int64_t n);
// The longest suffix of s of at most n bytes that starts on a character boundary.
std::string SuffixBytes(std::string_view s, int64_t n);
// s cut to n bytes by keeping its head and tail around marker: head gets half of what the marker
// leaves (rounded down), tail the rest. A marker of n bytes or more is itself cut to n.
std::string MiddleBytes(std::string_view s, int64_t n, std::string_view marker);

}  // namespace quelt::textutil
