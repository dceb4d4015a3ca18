// Unicode-aware text helpers shared by every package.
#pragma once

#include <string>
#include <string_view>

namespace quelt {

// s without leading and trailing Unicode white space (invalid bytes are not space).
std::string_view TrimSpace(std::string_view s);
// s with every character mapped to lower case; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);

}  // namespace quelt
