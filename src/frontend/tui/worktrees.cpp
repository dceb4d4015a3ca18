// The chat's record of session worktrees (tui_worktrees.json), read at start.
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "frontend/tui/model.h"

namespace quelt::tui {

std::map<std::string, std::string> loadWorktrees(const std::string& path) {
  std::map<std::string, std::string> out;
  if (path.empty()) return out;
  Result<std::string> data = ReadFile(path);
  if (!data.ok()) return out;
  json::Value doc = json::Value::parse(*data, nullptr, false);
  if (!doc.is_object()) return out;
  // Entries that are not a folder name are skipped; the rest of the file still counts.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

}  // namespace quelt::tui
