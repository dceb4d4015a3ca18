// An environment lookup backed by a map, for code that reads its settings through an injectable
// lookup: tests pass one instead of changing the process environment, which other threads read.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::testutil {

// Looks names up in vars; a name that is not there is unset.
inline std::function<std::optional<std::string>(std::string_view)> MapEnv(
    std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace quelt::testutil
