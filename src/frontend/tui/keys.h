// The rebindable keys of the chat and tui_keys.json.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace quelt::tui {

// Matching is exact and case-sensitive; keys from the file fit because parseKeyList lowercases
// them.
struct keyBinding {
  std::vector<std::string> keys;
  bool Matches(const std::string& key) const {
    for (const auto& k : keys) {
      if (k == key) return true;
    }
    return false;
  }
};

struct keyMap {
  keyBinding Send, Newline, Quit, Clear, ScrollUp, ScrollDn, ScrollTop, ScrollEnd, Reasoning,
      CycleMode, Find, Search, Editor, PasteImage, EffortDown, EffortUp, Unqueue, Detach;
};

// The member pointer lets one table serve every keyMap: (m.*(a.binding)).keys reads or sets that
// action's keys in m.
struct keyAction {
  const char* name;
  keyBinding keyMap::*binding;
};
const std::vector<keyAction>& keyActions();

keyMap defaultKeys();
// Usable whatever happened to the file: keys holds the defaults wherever an entry was absent or
// refused, and notes says what was refused.
struct loadedKeys {
  keyMap keys;
  bool vim = false;
  std::vector<std::string> notes;
};
// home shortens the path in notes.
loadedKeys loadKeys(const std::string& path, const std::string& home);
Result<std::vector<std::string>> parseKeyList(const json::Value& raw);
std::vector<std::string> keyConflicts(const keyMap& m);
std::string keyLabel(const keyBinding& b);
// -1 for effort_down, +1 for effort_up, else 0.
int effortStep(const keyMap& m, const std::string& key);

}  // namespace quelt::tui
