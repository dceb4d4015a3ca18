// Small text helpers of the provider package (the base runtime has no string utilities yet).
#pragma once

#include <string>
#include <string_view>

namespace quelt::provider::internal {

// s without Unicode white space at either end.
std::string_view TrimSpace(std::string_view s);
// s with ASCII letters lower-cased; other bytes unchanged.
std::string AsciiLower(std::string_view s);

}  // namespace quelt::provider::internal
