// Python package indexes: the built-in fallbacks tried when the configured index refuses or fails
// a download, and their order of use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelt::runtime {

// The Aliyun mirror of the Python Package Index, then the official index.
const std::vector<std::string>& FallbackPipIndexURLs();

// The primary index, then the fallbacks: trimmed, blanks dropped, and an index dropped when an
// earlier one names the same address (compared in lower case without trailing slashes).
std::vector<std::string> PipIndexURLs(std::string_view primary);

// The indexes to retry with after the primary: PipIndexURLs without the primary; all of them
// when the primary is blank.
std::vector<std::string> fallbackPipIndexURLs(std::string_view primary);

}  // namespace quelt::runtime
