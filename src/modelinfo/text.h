// Text helpers the model table needs and the runtime does not have yet.
#pragma once

#include <string>
#include <string_view>

namespace quelt::modelinfo::internal {

// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// s with every character mapped to lower case; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);

}  // namespace quelt::modelinfo::internal
