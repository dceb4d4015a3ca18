/*
 * Parses the JSON text of one tool call into a tree that has at most one member per folded key,
 * and answers lookups from it. The constructor does the parsing and fills a State, which copies of
 * the object then share as const. Find and String read the tree directly, while Decode goes
 * through canonicalText, which writes the tree back to text on first use. Both paths therefore
 * start from the same folded members.
 */
#include "tools/tool_arguments.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/strings.h"

namespace quelt::tools {

struct ToolArguments::State {
  std::string raw;
  std::unique_ptr<json::Value> object;  // null: not a JSON object
  // Both fields are mutable because s_ points to a const State; canonical is written inside the
  // call_once guarded by this flag.
  mutable std::once_flag canonical_once;
  mutable std::string canonical;
};

const Error ToolArguments::ErrNotObject = NewError("tool arguments are not a JSON object");

namespace {

// A key as the record decoder compares keys with field names: ASCII letters without regard to
// case, and the Kelvin sign and the long s as k and s.
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    // The Kelvin sign takes three bytes in UTF-8 and the long s two, so i skips the extra bytes
    // here and the loop adds the last step. Near the end of the key substr returns a shorter
    // piece, which simply does not match.
    if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else {
      char c = key[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c);
    }
  }
  return out;
}

// Reads any JSON value; objects keep one member per folded key, the last one written, so that every
// later reader sees exactly one candidate for a name.
void readFolded(json::Reader& r, json::Value& v);

struct foldedDocument {
  json::Value value;
};

void DecodeJSON(json::Reader& r, foldedDocument& doc) { readFolded(r, doc.value); }

void readFolded(json::Reader& r, json::Value& v) {
  switch (r.Peek()) {
    case json::Kind::kArray: {
      json::Value array = json::Value::array();
      auto* elements = array.get_ptr<json::Value::array_t*>();
      r.ForEachElement([&] {
        // The recursion grows only the element's own value, never this array, so the reference
        // from back() stays valid while it is filled.
        elements->emplace_back();
        readFolded(r, elements->back());
      });
      v = std::move(array);
      return;
    }
    case json::Kind::kObject: {
      json::Value object = json::Value::object();
      auto* members = object.get_ptr<json::Value::object_t*>();
      std::unordered_map<std::string, std::string> spelling;  // folded key -> key kept
      r.ForEachMember([&](std::string_view key) {
        std::string name(key);
        auto [it, inserted] = spelling.try_emplace(foldKey(name), name);
        // For {"action":"a","Action":"b"} the second key finds "action" under the same folded key,
        // erases that member and records "Action", leaving {"Action":"b"}. Without the erase both
        // spellings would stay in the object.
        if (!inserted) {
          members->erase(it->second);
          it->second = name;
        }
        json::Value& slot = (*members)[name];
        slot = nullptr;
        readFolded(r, slot);
      });
      v = std::move(object);
      return;
    }
    default:
      r.Read(v);
      return;
  }
}

}  // namespace

ToolArguments::ToolArguments() : ToolArguments(std::string()) {}

ToolArguments::ToolArguments(std::string raw) {
  auto s = std::make_shared<State>();
  s->raw = std::move(raw);
  std::string_view trimmed = TrimSpace(s->raw);
  // Text that starts with anything but a brace cannot be an object, so "[1]" and "null" are turned
  // away before parsing. Text such as "{" passes here and is rejected by Unmarshal.
  if (!trimmed.empty() && trimmed.front() == '{') {
    foldedDocument doc;
    if (json::Unmarshal(s->raw, &doc).ok() && doc.value.is_object()) {
      s->object = std::make_unique<json::Value>(std::move(doc.value));
    }
  }
  s_ = std::move(s);
}

const std::string& ToolArguments::Raw() const { return s_->raw; }
bool ToolArguments::IsObject() const { return s_->object != nullptr; }
const json::Value* ToolArguments::Object() const { return s_->object.get(); }

const json::Value* ToolArguments::Find(std::string_view name) const {
  if (!s_->object) return nullptr;
  const auto& members = s_->object->get_ref<const json::Value::object_t&>();
  // The exact spelling is tried first as the cheap case. The scan below folds every key until one
  // fits, and because the tree keeps one member per folded key it cannot find a second candidate.
  if (auto it = members.find(std::string(name)); it != members.end()) return &it->second;
  const std::string folded = foldKey(name);
  for (const auto& [key, value] : members) {
    if (foldKey(key) == folded) return &value;
  }
  return nullptr;
}

std::string ToolArguments::String(std::string_view name) const {
  const json::Value* v = Find(name);
  if (!v || !v->is_string()) return {};
  return v->get<std::string>();
}

// Requires an object, which Decode checks before calling. Copies on different threads may arrive
// together, so call_once lets one of them write the text while the others wait.
const std::string& ToolArguments::canonicalText() const {
  std::call_once(s_->canonical_once, [this] {
    quelt::Result<std::string> text = json::Marshal(*s_->object);
    s_->canonical = text.ok() ? *std::move(text) : std::string("{}");
  });
  return s_->canonical;
}

}  // namespace quelt::tools
