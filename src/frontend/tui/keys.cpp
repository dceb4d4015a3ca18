/*
 * Turns the key file into the bindings the chat uses and describes them back to the user. loadKeys
 * starts from the defaults, lets each valid entry replace the keys of one action, and gathers
 * every problem as a note instead of failing. The table of keyActions ties the names in the file
 * to the fields of keyMap, and loading, conflict checks and the listing all walk it. applyKeys
 * then puts the result into the model and its notes into the history; reloadKeys runs the same
 * path again and prints the listing.
 */
#include "frontend/tui/keys.h"

#include <map>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "frontend/tui/model.h"

namespace quelt::tui {

namespace {

const std::vector<std::pair<std::string, std::string>>& fixedKeys() {
  static const std::vector<std::pair<std::string, std::string>> k = {
      {"esc", "stop / Vim normal mode"},
      {"tab", "complete and queue"},
      {"up", "history"},
      {"down", "history"},
      {"backspace", "delete"},
      {"left", "cursor"},
      {"right", "cursor"},
  };
  return k;
}

// Keys without a branch of their own get the cursor text, which suits left and right; another kind
// of key in fixedKeys needs a branch here too.
std::string Reason(const std::string& key) {
  if (key == "esc") return Text("stop / Vim normal mode");
  if (key == "tab") return Text("complete and queue");
  if (key == "up" || key == "down") return Text("history");
  if (key == "backspace") return Text("delete");
  return Text("cursor");
}

}  // namespace

// The order counts: it is the order of the /keys listing, and it decides which action keyConflicts
// names first. A field of keyMap without an entry here could not be set from the file.
const std::vector<keyAction>& keyActions() {
  static const std::vector<keyAction> a = {
      {"send", &keyMap::Send},
      {"newline", &keyMap::Newline},
      {"quit", &keyMap::Quit},
      {"clear", &keyMap::Clear},
      {"scroll_up", &keyMap::ScrollUp},
      {"scroll_down", &keyMap::ScrollDn},
      {"scroll_top", &keyMap::ScrollTop},
      {"scroll_bottom", &keyMap::ScrollEnd},
      {"toggle_thinking", &keyMap::Reasoning},
      {"cycle_mode", &keyMap::CycleMode},
      {"find", &keyMap::Find},
      {"search_history", &keyMap::Search},
      {"editor", &keyMap::Editor},
      {"paste_image", &keyMap::PasteImage},
      {"effort_down", &keyMap::EffortDown},
      {"effort_up", &keyMap::EffortUp},
      {"unqueue", &keyMap::Unqueue},
      {"clear_attachments", &keyMap::Detach},
  };
  return a;
}

keyMap defaultKeys() {
  keyMap m;
  m.Send.keys = {"enter"};
  m.Newline.keys = {"ctrl+j"};
  m.Quit.keys = {"ctrl+c", "ctrl+d"};
  m.Clear.keys = {"ctrl+l"};
  m.ScrollUp.keys = {"pgup"};
  m.ScrollDn.keys = {"pgdown"};
  m.ScrollTop.keys = {"ctrl+home"};
  m.ScrollEnd.keys = {"ctrl+end"};
  m.Reasoning.keys = {"ctrl+t"};
  m.CycleMode.keys = {"shift+tab"};
  m.Find.keys = {"ctrl+f"};
  m.Search.keys = {"ctrl+r"};
  m.Editor.keys = {"ctrl+g"};
  m.PasteImage.keys = {"ctrl+v"};
  // The second key here and in EffortUp is a single character, which parseKeyList refuses from the
  // file; the defaults do not pass through it.
  m.EffortDown.keys = {"alt+,", "≤"};
  m.EffortUp.keys = {"alt+.", "≥"};
  m.Unqueue.keys = {"alt+up"};
  m.Detach.keys = {"ctrl+x"};
  return m;
}

// Accepts one string or an array of strings, trimmed and lowercased, so " CTRL+G " becomes
// "ctrl+g". One bad key rejects the whole list, while blank entries are skipped and fail only when
// nothing else is left.
Result<std::vector<std::string>> parseKeyList(const json::Value& raw) {
  std::vector<std::string> given;
  if (raw.is_string()) {
    given.push_back(raw.get<std::string>());
  } else if (raw.is_array()) {
    for (const auto& v : raw) {
      if (!v.is_string()) return Errorf(Text("expected a key or a list of keys"));
      given.push_back(v.get<std::string>());
    }
  } else {
    return Errorf(Text("expected a key or a list of keys"));
  }
  std::vector<std::string> out;
  for (const auto& g : given) {
    std::string k = ToLower(TrimSpace(g));
    if (k.empty()) continue;
    for (const auto& [fixed, why] : fixedKeys()) {
      if (k == fixed) return Errorf(Text("%s is reserved (%s)"), k, Reason(k));
    }
    // Counted in code points, not bytes, so a single accented letter or symbol is refused like
    // "f".
    if (utf8::RuneCount(k) == 1) {
      return Errorf(Text("%q alone would stop it from being typed; add ctrl+ or alt+"), k);
    }
    out.push_back(k);
  }
  if (out.empty()) return Errorf(Text("no keys given"));
  return out;
}

// Reports clashes without resolving them: both bindings stay. With find set to "ctrl+l", clear
// comes first in the table and owns the key in the map, so the note names clear, then find.
std::vector<std::string> keyConflicts(const keyMap& m) {
  std::vector<std::string> notes;
  std::map<std::string, std::string> first;
  for (const auto& a : keyActions()) {
    for (const auto& k : (m.*(a.binding)).keys) {
      auto it = first.find(k);
      if (it != first.end()) {
        notes.push_back(
            Sprintf(Text("tui_keys.json: %s is bound to both %s and %s"), k, it->second, a.name));
      } else {
        first[k] = a.name;
      }
    }
  }
  return notes;
}

loadedKeys loadKeys(const std::string& path, const std::string& home) {
  loadedKeys out;
  out.keys = defaultKeys();
  Result<std::string> data = ReadFile(path);
  if (!data.ok()) {
    // A file that does not exist is the normal case and gives the defaults without a note.
    if (!Is(data.err(), ErrNotExist)) {
      out.notes.push_back(Sprintf(Text("cannot read %s: %v"), shortPath(path, home), data.err()));
    }
    return out;
  }
  std::string sp = shortPath(path, home);
  // The last argument turns exceptions off: broken JSON comes back as a discarded value, tested
  // next.
  json::Value doc = json::Value::parse(*data, nullptr, false);
  bool ok = !doc.is_discarded() && doc.is_object();
  // A null counts as absent, here and for "keys". Any other wrong type rejects the whole file, so
  // a valid half is not applied either.
  if (ok && doc.contains("vim") && !doc["vim"].is_boolean() && !doc["vim"].is_null()) ok = false;
  if (ok && doc.contains("keys") && !doc["keys"].is_object() && !doc["keys"].is_null()) ok = false;
  if (!ok) {
    out.notes.push_back(Sprintf(Text("%s is not valid JSON (%v); using the default keys"), sp,
                                doc.is_discarded() ? "invalid JSON" : "unexpected types"));
    return out;
  }
  if (doc.contains("vim") && doc["vim"].is_boolean()) out.vim = doc["vim"].get<bool>();
  if (doc.contains("keys") && doc["keys"].is_object()) {
    std::map<std::string, json::Value> sorted;
    // Sorting by name makes the order of the notes independent of the order in the file.
    for (auto it = doc["keys"].begin(); it != doc["keys"].end(); ++it) sorted[it.key()] = *it;
    for (const auto& [name, raw] : sorted) {
      const keyAction* action = nullptr;
      for (const auto& a : keyActions()) {
        if (name == a.name) action = &a;
      }
      if (!action) {
        out.notes.push_back(Sprintf(Text("%s: unknown action %q"), sp, name));
        continue;
      }
      Result<std::vector<std::string>> keys = parseKeyList(raw);
      if (!keys.ok()) {
        // The action keeps its default keys, and the other entries still apply.
        out.notes.push_back(Sprintf(Text("%s: %s: %v"), sp, name, keys.err()));
        continue;
      }
      (out.keys.*(action->binding)).keys = *keys;
    }
  }
  // Checked only after all entries are in, since a new key may clash with a default or with
  // another entry.
  for (auto& n : keyConflicts(out.keys)) out.notes.push_back(n);
  return out;
}

// Splits each key at "+" and capitalises the parts. Empty parts keep a literal plus: "alt++"
// splits into "alt", "" and "", which join to "Alt++".
std::string keyLabel(const keyBinding& b) {
  std::vector<std::string> labels;
  for (const auto& k : b.keys) {
    std::string label;
    size_t start = 0;
    for (;;) {
      size_t p = k.find('+', start);
      std::string part = k.substr(start, p == std::string::npos ? std::string::npos : p - start);
      if (part == "pgup") {
        part = "PgUp";
      } else if (part == "pgdown") {
        part = "PgDn";
      } else if (!part.empty() && part[0] >= 'a' && part[0] <= 'z') {
        part[0] = static_cast<char>(part[0] - 'a' + 'A');
      }
      label += part;
      if (p == std::string::npos) break;
      label += '+';
      start = p + 1;
    }
    // These stand beside an alt key in the defaults and are left out of the label, so EffortDown
    // reads "Alt+,".
    if (label == "≤" || label == "≥") continue;
    labels.push_back(label);
  }
  std::string out;
  for (size_t i = 0; i < labels.size(); ++i) out += (i ? " / " : "") + labels[i];
  return out;
}

// A key bound to both actions counts as down, which is tested first.
int effortStep(const keyMap& m, const std::string& key) {
  if (m.EffortDown.Matches(key)) return -1;
  if (m.EffortUp.Matches(key)) return 1;
  return 0;
}

}  // namespace quelt::tui

namespace quelt::tui {

void model::applyKeys(const loadedKeys& k) {
  keys = k.keys;
  // The text area holds its own copy of the newline keys, so it must be set whenever keys changes.
  textarea.insert_newline_keys = keys.Newline.keys;
  for (const auto& n : k.notes) history.push_back(turn{"error", n, "", {}});
  // The file can only switch Vim mode on. A reload leaves a running Vim state as it is and does
  // not end it when the setting is false.
  if (k.vim && !vim) vim = vimState{};
}

std::string model::describeKeys() const {
  std::string out =
      Sprintf(Text("shortcuts (edit %s, then /keys reload):"), shortPath(keysPath, home));
  for (const auto& a : keyActions())
    out += Sprintf("\n  %-18s %s", a.name, keyLabel(keys.*(a.binding)));
  out += "\n" +
         Sprintf(Text("  %-18s %s (/vim toggles; \"vim\": true in the file starts with it on)\n"),
                 "vim", Text("off"));
  out +=
      "example: {\"vim\": true, \"keys\": {\"find\": \"alt+f\", \"editor\": [\"ctrl+g\", "
      "\"ctrl+e\"]}}";
  return out;
}

void model::reloadKeys() {
  applyKeys(loadKeys(keysPath, home));
  appendTurn("system", describeKeys());
}

}  // namespace quelt::tui
