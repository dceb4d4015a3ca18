/*
 * Reads custom model records strictly, validates them, and mends stored JSON documents whose
 * custom_models values have an unusable shape. Decoding and validation are separate steps: the
 * decode hooks reject unknown fields and wrong kinds, but the limits and allowed values are
 * checked only by the validators. Repair is for a document that has already failed to decode. It
 * is loaded into a generic tree, its custom_models values are rewritten, and the new text is
 * decoded again, with the first error standing if that does not help. Warnings are given once for
 * each source and content, tracked in a process-wide set behind a mutex.
 */
#include "config/custom_models.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_set>

#include "base/crypto.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace quelt::config {

// Twins of the records for strict reads: the same fields under the same record names, embedded
// so that the strict decoder reads them through the record tables rather than through the
// records' own decode hooks (which would call back here).
namespace strict_records {
struct CustomReasoningLevel {
  config::CustomReasoningLevel m;
};
QUELT_JSON_RECORD(CustomReasoningLevel, (m, kEmbed));
struct CustomModelReasoning {
  config::CustomModelReasoning m;
};
QUELT_JSON_RECORD(CustomModelReasoning, (m, kEmbed));
struct CustomModel {
  config::CustomModel m;
};
QUELT_JSON_RECORD(CustomModel, (m, kEmbed));
}  // namespace strict_records

namespace {

// An unknown key fails the read instead of being skipped, so a misspelt field name surfaces as an
// error.
constexpr json::DecodeOptions kStrict{.disallow_unknown_fields = true};

// Moves *v into the twin instead of starting from an empty record, so members the JSON does not
// mention keep the values they had.
template <class Strict, class T>
Error DecodeStrictInto(std::string_view data, T* v) {
  Strict strict{std::move(*v)};
  Error err = json::Unmarshal(data, &strict, kStrict);
  *v = std::move(strict.m);
  // The move back has happened even when err is set, as *v would otherwise be left moved-from.
  // After a failure *v may hold the fields read up to that point.
  return err;
}

// The decode hook shared by the three records: the value is read on its own under the strict
// rules, and a failure is kept by the outer read as any of its own mismatches would be.
template <class Strict, class T>
void DecodeStrictHook(json::Reader& r, T& v) {
  const json::Kind kind = r.Peek();
  // Null is consumed and v stays as it was; it does not clear a record filled in earlier.
  if (kind == json::Kind::kNull) {
    r.ReadNull();
    return;
  }
  if (kind != json::Kind::kObject) {
    r.Mismatch<T>();
    return;
  }
  if (Error err = DecodeStrictInto<Strict>(r.RawValue(), &v)) r.SaveError(std::move(err));
}

bool Contains(std::span<const std::string_view> table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

// These two roots hold a value directly and have nothing beneath them; the other allowed roots are
// objects with members.
bool IsScalarRoot(std::string_view root) {
  return root == "reasoning_effort" || root == "enable_thinking";
}

// A value a level may set: a JSON text, boolean or number.
bool IsScalarJSON(const json::RawMessage& value) {
  // Looks only at the first byte after the whitespace, so the value must already be valid JSON.
  // Null, objects and arrays start with other bytes and are refused, as is blank text.
  size_t i = value.bytes.find_first_not_of(" \t\r\n");
  if (i == std::string::npos) return false;
  char c = value.bytes[i];
  return c == '"' || c == 't' || c == 'f' || c == '-' || (c >= '0' && c <= '9');
}

Error ValidateLevel(const std::string& id, const std::string& name,
                    const CustomReasoningLevel& level) {
  if (!Contains(allowedEfforts, name)) return Errorf("模型 %s 不支持思考强度 %q", id, name);
  if (level.Set.empty() && level.Omit.empty()) {
    return Errorf("模型 %s 的 %s 档位没有请求参数", id, name);
  }
  // Set and omit share a single limit, so it bounds their total and not each list.
  if (level.Set.size() + level.Omit.size() > kMaxReasoningLevelPaths) {
    return Errorf("模型 %s 的 %s 档位参数过多", id, name);
  }
  for (const auto& [path, value] : level.Set) {
    // Passing true demands a path down to a member; the omit loop passes false, which also lets a
    // whole root such as "/thinking" be removed.
    if (Error err = validateReasoningPath(path, true)) {
      return Errorf("模型 %s 的 %s 档位: %w", id, name, err);
    }
    if (!IsScalarJSON(value)) {
      return Errorf("模型 %s 的 %s 档位参数 %s 必须是字符串、布尔值或数字", id, name, path);
    }
  }
  for (const std::string& path : level.Omit) {
    if (Error err = validateReasoningPath(path, false)) {
      return Errorf("模型 %s 的 %s 档位: %w", id, name, err);
    }
    // Compares complete paths, so setting "/thinking/x" while omitting "/thinking" is not counted
    // as a clash.
    if (level.Set.contains(path))
      return Errorf("模型 %s 的 %s 档位同时设置和删除 %s", id, name, path);
  }
  return {};
}

Error ValidateReasoning(const std::string& id, const CustomModelReasoning& reasoning) {
  if (reasoning.Levels.empty() || reasoning.Levels.size() > kMaxReasoningLevels ||
      !Contains(allowedEfforts, reasoning.Default)) {
    return Errorf("模型 %s 的 reasoning.default 或 levels 无效", id);
  }
  // The default can be a known effort and still be absent here: levels "low" and "high" with
  // default "max" pass the check above and fail this one.
  if (!reasoning.Levels.contains(reasoning.Default)) {
    return Errorf("模型 %s 的默认思考强度不在 levels 中", id);
  }
  for (const auto& [name, level] : reasoning.Levels) {
    QUELT_RETURN_IF_ERROR(ValidateLevel(id, name, level));
  }
  return {};
}

// ---- The repair of stored documents ----

// A generic JSON tree that keeps numbers exactly as written. Object members are kept in
// ascending key order, one per key (a later duplicate replaces an earlier one).
struct Node {
  enum class Kind { kLiteral, kString, kArray, kObject };
  // A fresh Node is a literal without text, which is not valid JSON until decoding or a builder
  // fills it in.
  Kind kind = Kind::kLiteral;
  std::string text;  // a literal's JSON text (number, true, false, null) or a string's value
  std::string key;   // the member's key, for the members of an object
  std::vector<Node> items;

  bool IsNull() const { return kind == Kind::kLiteral && text == "null"; }
  // The result points into items and is invalidated by changes to that vector.
  const Node* Member(std::string_view name) const {
    for (const Node& m : items) {
      if (m.key == name) return &m;
    }
    return nullptr;
  }
};

void DecodeJSON(json::Reader& r, Node& n) {
  switch (r.Peek()) {
    case json::Kind::kObject:
      n.kind = Node::Kind::kObject;
      r.ForEachMember([&](std::string_view key) {
        // Reading into member comes back to this function for the nested value, so the tree is
        // built by recursion.
        Node member;
        member.key.assign(key);
        r.Read(member);
        n.items.push_back(std::move(member));
      });
      // Stable, so that among equal keys the last one read ends up last and wins.
      std::stable_sort(n.items.begin(), n.items.end(),
                       [](const Node& a, const Node& b) { return a.key < b.key; });
      // Goes from the back and erases the earlier of two equal neighbours. With a=1, a=2, a=3 it
      // first drops a=2, then a=1, and a=3 remains. Objects with fewer than two members skip the
      // loop.
      for (size_t i = n.items.size(); i-- > 1;) {
        if (n.items[i - 1].key == n.items[i].key) n.items.erase(n.items.begin() + (i - 1));
      }
      return;
    case json::Kind::kArray:
      n.kind = Node::Kind::kArray;
      r.ForEachElement([&] {
        n.items.emplace_back();
        r.Read(n.items.back());
      });
      return;
    case json::Kind::kString:
      n.kind = Node::Kind::kString;
      r.StringValue(&n.text);
      return;
    default:
      n.kind = Node::Kind::kLiteral;
      // The source text is copied without passing through a numeric type, so 1.0 does not turn
      // into 1 and long numbers lose no digits.
      n.text.assign(r.RawValue());
      return;
  }
}

void EncodeJSON(json::Writer& w, const Node& n) {
  switch (n.kind) {
    case Node::Kind::kLiteral:
      w.RawJSON(n.text);
      return;
    case Node::Kind::kString:
      w.String(n.text);
      return;
    case Node::Kind::kArray:
    case Node::Kind::kObject: {
      // Members are written in stored order, which is sorted by key, so a repaired document may
      // list its keys in another order than the original and has no duplicates.
      const bool object = n.kind == Node::Kind::kObject;
      w.out().push_back(object ? '{' : '[');
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i > 0) w.out().push_back(',');
        if (object) {
          w.String(n.items[i].key);
          w.out().push_back(':');
        }
        EncodeJSON(w, n.items[i]);
      }
      w.out().push_back(object ? '}' : ']');
      return;
    }
  }
}

Node StringNode(std::string text) {
  Node n;
  n.kind = Node::Kind::kString;
  n.text = std::move(text);
  return n;
}

// A model holding only `id`, as an object with the single key "id".
Node ModelNode(std::string id) {
  Node member = StringNode(std::move(id));
  member.key = "id";
  Node n;
  n.kind = Node::Kind::kObject;
  n.items.push_back(std::move(member));
  return n;
}

// Replaces text entries by models holding their trimmed ids; drops (and counts) ids that are
// invalid or taken already, whether by an object entry or an earlier text entry.
size_t normalizeStoredModelEntries(std::vector<Node>& entries) {
  // Object ids are gathered in a pass of their own so that an object wins over a text entry even
  // when the text comes first. For "a", {"id":"a"}, " b ", "b" the result holds the object a and a
  // new model b, and 2 entries are dropped.
  std::unordered_set<std::string> taken;
  for (const Node& e : entries) {
    if (e.kind != Node::Kind::kObject) continue;
    const Node* id = e.Member("id");
    if (id != nullptr && id->kind == Node::Kind::kString) taken.emplace(TrimSpace(id->text));
  }
  std::vector<Node> out;
  out.reserve(entries.size());
  size_t dropped = 0;
  for (Node& e : entries) {
    // Anything that is not text is passed on untouched, including numbers and nulls, and is left
    // for the later strict decode to judge.
    if (e.kind != Node::Kind::kString) {
      out.push_back(std::move(e));
      continue;
    }
    std::string id(TrimSpace(e.text));
    // The probe model has only an ID, so of all the validator's rules just the ID ones can fail.
    if (ValidateCustomModel(CustomModel{.ID = id}) || taken.contains(id)) {
      ++dropped;
      continue;
    }
    // The copy into taken must come before id is moved into the new node.
    taken.insert(id);
    out.push_back(ModelNode(std::move(id)));
  }
  entries = std::move(out);
  return dropped;
}

// The type of a decoded value as the note names it.
std::string_view DecodedTypeName(const Node& v) {
  if (v.kind == Node::Kind::kObject) return "map[string]interface {}";
  return v.text == "true" || v.text == "false" ? "bool" : "json.Number";
}

struct ValueRepair {
  std::string note;  // empty: left unchanged
  bool remove = false;
};

ValueRepair repairCustomModelsValue(Node& v) {
  if (v.IsNull()) return {};
  if (v.kind == Node::Kind::kArray) {
    // Counted before normalising, because no text entries are left afterwards. A list without text
    // is returned with no note, which marks it as needing no repair.
    size_t texts = std::count_if(v.items.begin(), v.items.end(),
                                 [](const Node& e) { return e.kind == Node::Kind::kString; });
    if (texts == 0) return {};
    size_t dropped = normalizeStoredModelEntries(v.items);
    return {Sprintf("%d model ID string(s) converted, %d invalid or duplicate ID string(s) dropped",
                    texts, dropped)};
  }
  if (v.kind == Node::Kind::kString) {
    std::vector<Node> entries;
    // "a, b" followed by a line with b gives three ids, of which two become models and one is
    // dropped as a duplicate.
    for (std::string& id : splitStoredModelIDs(v.text))
      entries.push_back(StringNode(std::move(id)));
    size_t dropped = normalizeStoredModelEntries(entries);
    // The key is carried over, since this node is a member of its parent object and would be
    // written without its name otherwise.
    v = Node{.kind = Node::Kind::kArray, .key = std::move(v.key), .items = std::move(entries)};
    return {Sprintf("string read as %d model ID(s), %d dropped", v.items.size(), dropped)};
  }
  return {Sprintf("unsupported %s value removed", DecodedTypeName(v)), true};
}

// Searches the whole tree, at any depth. The path is extended on the way down, giving notes such
// as "$.x[0].custom_models: ..." that say where a change was made. The value of custom_models
// itself is repaired but not searched further.
void repairCustomModelsIn(Node& n, const std::string& path, std::vector<std::string>& notes) {
  if (n.kind == Node::Kind::kArray) {
    for (size_t i = 0; i < n.items.size(); ++i) {
      repairCustomModelsIn(n.items[i], path + "[" + std::to_string(i) + "]", notes);
    }
    return;
  }
  if (n.kind != Node::Kind::kObject) return;
  for (size_t i = 0; i < n.items.size();) {
    Node& member = n.items[i];
    std::string member_path = path + "." + member.key;
    if (member.key != "custom_models") {
      repairCustomModelsIn(member, member_path, notes);
      ++i;
      continue;
    }
    ValueRepair repair = repairCustomModelsValue(member);
    if (!repair.note.empty()) notes.push_back(member_path + ": " + repair.note);
    if (repair.remove) {
      // The index stays put after an erase because the next member has moved into this slot;
      // advancing would skip it.
      n.items.erase(n.items.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

std::string JoinNotes(const std::vector<std::string>& notes) {
  std::string out;
  for (const std::string& note : notes) {
    if (!out.empty()) out += "; ";
    out += note;
  }
  return out;
}

// Sources and contents already warned about: the source name, a zero byte and the SHA-256 of
// the unrepaired bytes.
struct WarnedRepairs {
  // Guards keys, which only grows: one entry for each distinct pair of source and content.
  std::mutex mu;
  std::set<std::string> keys;
};

WarnedRepairs& warnedStoredRepairs() {
  static WarnedRepairs* warned = new WarnedRepairs();  // never destroyed: used until exit
  return *warned;
}

// True the first time a source is seen with this content. Reading an unchanged file again gives
// false, while an edit that leaves it malformed changes the hash and gives true. The hash is
// computed before the lock is taken, to keep the locked part short.
bool FirstWarning(std::string_view source, std::string_view data) {
  std::string key(source);
  key.push_back('\0');
  key += Sha256(data);
  WarnedRepairs& warned = warnedStoredRepairs();
  std::lock_guard<std::mutex> lock(warned.mu);
  return warned.keys.insert(std::move(key)).second;
}

}  // namespace

// Compared byte for byte, so "High" is not accepted.
constexpr std::string_view kAllowedEfforts[] = {"off",  "minimal", "low", "medium",
                                                "high", "xhigh",   "max"};
constexpr std::string_view kAllowedReasoningRoots[] = {"reasoning_effort", "reasoning",
                                                       "thinking",         "enable_thinking",
                                                       "output_config",    "chat_template_kwargs"};
// The spans refer to the arrays above, which have static storage. Being constexpr they need no
// run-time initialisation and can be used from other static initialisers.
constexpr std::span<const std::string_view> allowedEfforts = kAllowedEfforts;
constexpr std::span<const std::string_view> allowedReasoningRoots = kAllowedReasoningRoots;

void DecodeJSON(json::Reader& r, CustomReasoningLevel& v) {
  DecodeStrictHook<strict_records::CustomReasoningLevel>(r, v);
}
void DecodeJSON(json::Reader& r, CustomModelReasoning& v) {
  DecodeStrictHook<strict_records::CustomModelReasoning>(r, v);
}
void DecodeJSON(json::Reader& r, CustomModel& v) {
  DecodeStrictHook<strict_records::CustomModel>(r, v);
}

// Unlike the decode hook, this gives the error straight to the caller instead of saving it in a
// reader.
Error strictModelJSON(std::string_view data, CustomModel* v) {
  return DecodeStrictInto<strict_records::CustomModel>(data, v);
}
Error strictModelJSON(std::string_view data, CustomModelReasoning* v) {
  return DecodeStrictInto<strict_records::CustomModelReasoning>(data, v);
}
Error strictModelJSON(std::string_view data, CustomReasoningLevel* v) {
  return DecodeStrictInto<strict_records::CustomReasoningLevel>(data, v);
}

Error validateReasoningPath(std::string_view path, bool set) {
  std::vector<std::string_view> parts;
  // The leading slash makes the first part empty: "/thinking/x" splits into "", "thinking" and
  // "x", and "/enable_thinking" into two parts. A path with no leading slash therefore fails the
  // next check on its first part.
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 2 || parts.size() > 3 || !parts[0].empty() ||
      !Contains(allowedReasoningRoots, parts[1])) {
    return Errorf("不允许修改参数路径 %q", path);
  }
  const bool scalar = IsScalarRoot(parts[1]);
  // A directly valued root must stand alone, and an object root needs a member when something is
  // set. "/thinking" is thus refused for set but accepted for omit.
  if ((scalar && parts.size() == 3) || (set && !scalar && parts.size() == 2)) {
    return Errorf("参数路径 %q 的层级无效", path);
  }
  // Starts at 1 because part 0 is known to be empty by now. "/thinking/" gets this far and fails
  // on its empty last part.
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i].find_first_of("~.[]") != std::string_view::npos) {
      return Errorf("参数路径 %q 无效", path);
    }
  }
  return {};
}

Error ValidateCustomModel(const CustomModel& model) {
  const std::string& id = model.ID;
  // The length limit is in bytes, so an ID in a multi-byte script reaches it with fewer
  // characters. Outer whitespace is refused, not trimmed, which means callers holding raw text
  // must trim first.
  if (id.empty() || TrimSpace(id) != id || id.size() > kMaxCustomModelIDBytes ||
      id.find_first_of("\r\n") != std::string::npos) {
    return NewError("模型 ID 无效");
  }
  // The combination is compared as one string, so "image,text" is refused. An empty input or
  // output passes as not given, and so does a context window of 0 below.
  if (!model.Input.empty() && model.Input != "text" && model.Input != "image" &&
      model.Input != "text,image") {
    return Errorf("模型 %s 的 input 必须是 text、image 或 text,image", id);
  }
  if (!model.Output.empty() && model.Output != "text" && model.Output != "image") {
    return Errorf("模型 %s 的 output 必须是 text 或 image", id);
  }
  if (model.ContextWindow < 0) return Errorf("模型 %s 的 context_window 不能为负数", id);
  if (model.Reasoning) return ValidateReasoning(id, *model.Reasoning);
  return {};
}

Error validateCustomModels(const std::vector<CustomModel>& models) {
  std::unordered_set<std::string> seen;
  for (const CustomModel& model : models) {
    // Validating first makes the duplicate check exact: an ID with outer spaces is already
    // rejected and cannot pass as different from its trimmed form.
    QUELT_RETURN_IF_ERROR(ValidateCustomModel(model));
    if (!seen.insert(model.ID).second) return Errorf("模型 %s 重复", model.ID);
  }
  return {};
}

std::vector<std::string> splitStoredModelIDs(std::string_view text) {
  std::vector<std::string> ids;
  // A final piece ending at the end of the text sets start to size + 1 and ends the loop.
  // "a,,b\r\n" gives a and b, since the empty pieces between separators are skipped. Duplicates
  // are kept for the caller to deal with.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find_first_of(",\n\r", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view id = TrimSpace(text.substr(start, end - start));
    if (!id.empty()) ids.emplace_back(id);
    start = end + 1;
  }
  return ids;
}

// A default result, with repaired false, means there is nothing to use: the text is not valid
// JSON, no custom_models value needed a change, or writing the tree failed. Otherwise the whole
// document is written anew, not just the changed values.
StoredRepair repairStoredCustomModels(std::string_view data) {
  Node root;
  if (json::Unmarshal(data, &root)) return {};
  std::vector<std::string> notes;
  repairCustomModelsIn(root, "$", notes);
  if (notes.empty()) return {};
  Result<std::string> bytes = json::Marshal(root);
  if (!bytes.ok()) return {};
  return {std::move(bytes).value(), std::move(notes), true};
}

namespace internal {

Error RepairAndDecode(std::string_view data, std::string_view source, const Error& decode_err,
                      const std::function<Error(std::string_view)>& decode) {
  StoredRepair repair = repairStoredCustomModels(data);
  // The error from the second decode is dropped in favour of decode_err, which describes the text
  // as stored. The view passed to decode refers to repair.bytes and ends with this call, so decode
  // must copy what it wants to keep.
  if (!repair.repaired || decode(repair.bytes)) return decode_err;
  // Reached only once the repaired text has decoded, so a repair that did not help is neither
  // logged nor remembered.
  if (FirstWarning(source, data)) {
    log::Warn("config: repaired malformed custom_models", "file", source, "repairs",
              JoinNotes(repair.notes), "decode_error", decode_err.Message());
  }
  return {};
}

}  // namespace internal
}  // namespace quelt::config
