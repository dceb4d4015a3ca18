#include "memory/render.h"

#include "base/strings.h"

namespace quelt::memory {

std::string RenderContext(const Snapshot& snapshot) {
  std::string out;
  if (!snapshot.UserProfile.empty()) {
    out += "## User profile\n";
    for (const std::string& field : ProfileFields()) {
      for (const Entry& e : snapshot.UserProfile) {
        if (e.Category == field) out += "- " + field + ": " + e.Content + "\n";
      }
    }
  }
  if (!snapshot.Facts.empty()) {
    out += "## Facts\n";
    for (const Entry& e : snapshot.Facts) out += "- [" + e.Category + "] " + e.Content + "\n";
  }
  return std::string(TrimSpace(out));
}

Result<std::string> SnapshotJSON(const Snapshot& snapshot) {
  Result<std::string> out = json::Marshal(snapshot);
  if (!out.ok()) return out;
  std::string s = std::move(out.value());
  // Empty lists encode as null; the two top-level keys appear once, outside every string (where
  // a quote would be escaped), so the replacement cannot touch content.
  for (std::string_view key : {"\"user_profile\":null", "\"facts\":null"}) {
    size_t at = s.find(key);
    if (at != std::string::npos) s.replace(at + key.size() - 4, 4, "[]");
  }
  return s;
}

}  // namespace quelt::memory
