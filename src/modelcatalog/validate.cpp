/*
 * Accepts or refuses a whole catalogue document. Validate reads the bytes into one tree, holds it
 * against the built-in response schema, makes the typed catalogue, then walks the models in order
 * and stops at the first fault. For each model ModelChecks compares the protocol with a fixed
 * table, limits the request schema's keywords and size, compiles it and hands over to
 * validateRulesIn for defaults and reasoning levels. The steps share the tree through a
 * shared_ptr, and their order matters: later ones index and dereference what earlier ones have
 * established.
 */
#include "modelcatalog/validate.h"

#include <map>
#include <mutex>
#include <set>

#include "base/format.h"
#include "modelcatalog/errors.h"

namespace quelt::modelcatalog {

Error validateRulesIn(std::shared_ptr<const Node> doc, const Node& request_schema,
                      const Model& model);

namespace {

constexpr int kDocumentDepth = 128;
// Both limits are inclusive, with the root as depth 0 and node 1: depth 64 and node 10000 pass,
// depth 65 or node 10001 is refused.
constexpr int kSchemaDepth = 64;
constexpr int kSchemaNodes = 10000;
constexpr std::string_view kDialect = "https://json-schema.org/draft/2020-12/schema";
const char* const kProtected[] = {"/model", "/messages", "/input", "/system", "/instructions"};

struct CompiledResponse {
  std::shared_ptr<const Schema> schema;
  Error err;
};

// The function static is initialised once, so concurrent first callers wait for one result. A
// failure is kept as well and comes back on every later call. The object is never deleted, so it
// stays usable while other statics are destroyed at exit.
const CompiledResponse& ResponseSchema() {
  static const CompiledResponse* compiled = [] {
    auto* c = new CompiledResponse;
    Result<Node> doc = decodeJSONDepth(kResponseSchema, kDocumentDepth);
    if (!doc.ok()) {
      c->err = doc.err();
      return c;
    }
    Result<std::shared_ptr<const Schema>> s = compileSchema(*doc);
    if (!s.ok()) {
      c->err = s.err();
    } else {
      c->schema = *s;
    }
    return c;
  }();
  return *compiled;
}

bool OverlapsProtected(std::string_view p) {
  for (const char* q : kProtected) {
    if (pointersOverlap(p, q)) return true;
  }
  return false;
}

struct ProtocolRule {
  std::string_view type, authentication, stream_done, failure;
  bool anthropic_header;
};
constexpr ProtocolRule kProtocolRules[] = {
    {"anthropic_messages", "x-api-key", "message_stop", "invalid Messages authentication/headers",
     true},
    {"openai_chat_completions", "bearer", "[DONE]", "invalid OpenAI authentication/headers", false},
    {"openai_responses", "bearer", "response.completed", "invalid OpenAI authentication/headers",
     false},
};

// Resolves and compiles request pointers once per model.
class Targets {
 public:
  // The schema must be a node of the tree that doc owns: only a reference to it is kept, and doc_
  // is what keeps that reference valid.
  Targets(std::shared_ptr<const Node> doc, const Node& schema)
      : doc_(std::move(doc)), schema_(schema) {}
  Result<const Schema*> Get(std::string_view pointer) {
    auto it = cache_.find(std::string(pointer));
    if (it != cache_.end()) return it->second.get();
    Result<const Node*> node = schemaAt(schema_, pointer);
    if (!node.ok()) return node.err();
    Result<std::shared_ptr<const Schema>> compiled = compileSchemaAt(doc_, *node);
    if (!compiled.ok()) return compiled.err();
    const Schema* s = compiled->get();
    // The cache shares ownership and never drops an entry, so the raw pointer handed out stays
    // valid as long as this Targets. Failures are not cached and are worked out again on the next
    // call.
    cache_.emplace(std::string(pointer), *compiled);
    return s;
  }

 private:
  std::shared_ptr<const Node> doc_;
  const Node& schema_;
  std::map<std::string, std::shared_ptr<const Schema>> cache_;
};

Error CheckValue(Targets& targets, std::string_view pointer, const json::RawMessage& value) {
  Result<const Schema*> target = targets.Get(pointer);
  if (!target.ok()) return target.err();
  if (value.empty()) return NewError("missing or invalid rule value");
  Result<Node> v = decodeJSONDepth(value.bytes, kDocumentDepth);
  if (!v.ok()) return NewError("missing or invalid rule value");
  if (!(*target)->IsValid(*v)) return NewError("rule value violates target schema");
  return {};
}

// entry is the model's object in the document tree read once by Validate, shared by every check
// rather than read again from the model's raw bytes.
Error ModelChecks(const Model& m, const std::shared_ptr<const Node>& doc, const Node* entry) {
  for (const char* key : {"default_policy", "parameter_notes"}) {
    if (entry->Find(key) == nullptr) return Errorf("missing %s", key);
  }
  const Node* caps = entry->Find("capabilities");
  for (const char* key : {"stream_format", "stream_done"}) {
    if (caps == nullptr || caps->Find(key) == nullptr) return Errorf("missing capability %s", key);
  }
  const Node* proto = entry->Find("protocol");
  if (proto == nullptr || proto->Find("headers") == nullptr) {
    return NewError("missing protocol headers");
  }
  const ProtocolRule* rule = nullptr;
  for (const ProtocolRule& r : kProtocolRules) {
    if (r.type == m.Protocol.Type) rule = &r;
  }
  if (rule == nullptr) return NewError("invalid OpenAI authentication/headers");
  const auto& headers = m.Protocol.Headers;
  // The size test refuses additional headers, and count stands before at so that at is reached
  // only when the key exists.
  bool headers_ok = rule->anthropic_header
                        ? headers.size() == 1 && headers.count("anthropic-version") &&
                              headers.at("anthropic-version") == "2023-06-01"
                        : headers.empty();
  if (m.Protocol.Authentication != rule->authentication || !headers_ok) {
    return NewError(std::string(rule->failure));
  }
  if (m.Capabilities.StreamFormat != "sse" || m.Capabilities.StreamDone != rule->stream_done) {
    return NewError("protocol/stream marker mismatch");
  }
  const Node* schema = entry->Find("request_schema");
  if (schema == nullptr) return NewError("invalid request schema JSON");
  const Node* type = schema->Find("type");
  if (!schema->IsObject() || type == nullptr || !type->IsString() || type->text != "object") {
    return NewError("request schema must describe an object");
  }
  // The keyword and size limits come before compiling, so the compiler meets only schemas of
  // allowed keywords and bounded size. One counter, started at 0, serves the whole recursion.
  int count = 0;
  if (Error err = checkSchema(*schema, 0, &count)) return err;
  if (!compileSchemaAt(doc, schema).ok()) return NewError("request schema does not compile");
  return validateRulesIn(doc, *schema, m);
}

}  // namespace

// The character after the shared prefix decides: "/a" and "/a/b" overlap because index 2 of the
// longer one is '/', while "/a" and "/ab" do not. The size test comes first and keeps that index
// in range.
bool pointersOverlap(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto inside = [](std::string_view outer, std::string_view inner) {
    return inner.size() > outer.size() && inner.substr(0, outer.size()) == outer &&
           inner[outer.size()] == '/';
  };
  return inside(a, b) || inside(b, a);
}

Error checkSchema(const Node& node, int depth, int* count) {
  ++*count;
  if (depth > kSchemaDepth || *count > kSchemaNodes) {
    return NewError("request schema complexity limit");
  }
  if (node.IsBool()) return {};
  if (!node.IsObject()) return NewError("schema node must be object or boolean");
  for (const auto& [key, v] : node.members) {
    const Keyword kw = KeywordOf(key);
    // With references refused, subschemas can only be nested in place, where the walk meets and
    // counts them. An unknown keyword is an error rather than something to ignore.
    if (kw == Keyword::kRef || kw == Keyword::kDefs || kw == Keyword::kUnknown) {
      return NewError("unsupported schema keyword");
    }
    if (kw == Keyword::kSchema) {
      if (!v.IsString() || v.text != kDialect) {
        return NewError("unsupported request schema dialect");
      }
    } else if (kw == Keyword::kProperties) {
      if (!v.IsObject()) return NewError("properties must be object");
      // The keys here are request member names, not keywords, so KeywordOf is not asked about
      // them: a member may be called "$ref".
      for (const auto& [name, sub] : v.members) {
        if (Error err = checkSchema(sub, depth + 1, count)) return err;
      }
    } else if (kw == Keyword::kAllOf || kw == Keyword::kAnyOf || kw == Keyword::kOneOf) {
      if (!v.IsArray()) return NewError("schema alternatives must be array");
      for (const Node& sub : v.items) {
        if (Error err = checkSchema(sub, depth + 1, count)) return err;
      }
    } else if (kw == Keyword::kNot || kw == Keyword::kIf || kw == Keyword::kThen ||
               kw == Keyword::kElse || kw == Keyword::kItems ||
               kw == Keyword::kAdditionalProperties || kw == Keyword::kUnevaluatedProperties ||
               kw == Keyword::kPropertyNames) {
      // Each of these keywords holds a single schema, so an array under items fails in the
      // recursive call. Keywords that match no branch pass with their values unread.
      if (Error err = checkSchema(v, depth + 1, count)) return err;
    }
  }
  return {};
}

Result<std::vector<std::string>> pointerParts(std::string_view pointer) {
  // With '~' refused there are no escapes to undo and a member has just one spelling. The
  // duplicate and overlap checks rely on this when they compare pointers as plain text.
  if (pointer.empty() || pointer[0] != '/' || pointer.find('~') != std::string_view::npos) {
    return NewError("invalid object pointer");
  }
  std::vector<std::string> parts;
  size_t pos = 1;
  for (;;) {
    // For "/a/b" the first round yields "a" (pos 1, slash 2); from pos 3 no slash is found and
    // substr with npos takes the rest, "b". Both "/" and "/a/" lead to an empty segment and are
    // refused.
    size_t slash = pointer.find('/', pos);
    std::string_view part =
        pointer.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    if (part.empty()) return NewError("empty pointer segment");
    parts.emplace_back(part);
    if (slash == std::string_view::npos) return parts;
    pos = slash + 1;
  }
}

Result<const Node*> schemaAt(const Node& request_schema, std::string_view pointer) {
  Result<std::vector<std::string>> parts = pointerParts(pointer);
  if (!parts.ok()) return parts.err();
  const Node* cur = &request_schema;
  // Only plain properties are followed. Each parent needs the single type "object", so a type list
  // stops the walk, and a member declared only under allOf is not found. The type of the last
  // schema is not tested.
  for (const std::string& part : *parts) {
    const Node* type = cur->Find("type");
    if (type == nullptr || !type->IsString() || type->text != "object") {
      return NewError("pointer parent is not an explicit object");
    }
    const Node* props = cur->Find("properties");
    if (props == nullptr || !props->IsObject()) return NewError("pointer properties missing");
    cur = props->Find(part);
    if (cur == nullptr) return NewError("pointer target is not declared");
  }
  return cur;
}

Error validateRules(const Node& request_schema, const Model& model) {
  auto doc = std::make_shared<const Node>(request_schema);
  // Taken before the move: moving the shared_ptr leaves the node where it is, so root stays valid
  // while Targets holds the owner.
  const Node* root = doc.get();
  return validateRulesIn(std::move(doc), *root, model);
}

Error validateRulesIn(std::shared_ptr<const Node> doc, const Node& request_schema,
                      const Model& model) {
  Targets targets(std::move(doc), request_schema);
  std::set<std::string> used;
  std::vector<std::string> fixed;
  for (const DefaultRule& rule : model.Defaults) {
    if (!used.insert(rule.Path).second) return NewError("duplicate default path");
    if (Result<std::vector<std::string>> parts = pointerParts(rule.Path); !parts.ok()) {
      return parts.err();
    }
    // An omit rule skips CheckValue below, yet its path must still be declared, so the target is
    // resolved here for every mode.
    if (Result<const Schema*> target = targets.Get(rule.Path); !target.ok()) return target.err();
    if (OverlapsProtected(rule.Path)) {
      // The one permitted protected rule has exactly the path "/model", is fixed and carries the
      // model's own ID as a JSON string; "/model/x" overlaps but is refused. v.ok() is tested
      // before v is dereferenced.
      if (rule.Path != "/model" || rule.Mode != "fixed") return NewError("protected default path");
      Result<Node> v = decodeJSONDepth(rule.Value.bytes, kDocumentDepth);
      if (rule.Value.empty() || !v.ok() || !v->IsString() || v->text != model.ID) {
        return NewError("fixed model must match ID");
      }
    }
    if (rule.Mode != "omit") {
      if (Error err = CheckValue(targets, rule.Path, rule.Value)) return err;
    }
    if (rule.Mode == "fixed") fixed.push_back(rule.Path);
  }
  // A second pass is needed because a fixed rule may stand after the rule it collides with. Omit
  // rules assign nothing and are exempt: beside a fixed "/stream_options", an omit of
  // "/stream_options/include_usage" passes while a default for it fails.
  for (const DefaultRule& a : model.Defaults) {
    if (a.Mode != "fixed") continue;
    for (const DefaultRule& b : model.Defaults) {
      if (&a == &b || b.Mode == "omit") continue;
      if (pointersOverlap(a.Path, b.Path)) return NewError("assignment overlaps fixed default");
    }
  }
  // Reads the list of fixed paths, so it may only run once the loop over the defaults has filled
  // it. Paths from both Set and Omit go through here.
  auto reasoning_path = [&](std::string_view p) -> Error {
    if (OverlapsProtected(p)) return NewError("protected reasoning path");
    for (const std::string& f : fixed) {
      if (pointersOverlap(p, f)) return NewError("reasoning overlaps fixed default");
    }
    Result<const Schema*> target = targets.Get(p);
    return target.ok() ? Error() : target.err();
  };
  std::set<std::string> ids;
  for (const ReasoningLevel& level : model.Reasoning.Levels) {
    if (!ids.insert(level.ID).second) return NewError("duplicate reasoning level");
    for (const auto& [pointer, value] : level.Set) {
      if (Error err = reasoning_path(pointer)) return err;
      if (Error err = CheckValue(targets, pointer, value)) return err;
      for (const auto& [other, unused] : level.Set) {
        if (other != pointer && pointersOverlap(pointer, other)) {
          return NewError("overlapping reasoning assignments");
        }
      }
    }
    for (const std::string& pointer : level.Omit) {
      if (Error err = reasoning_path(pointer)) return err;
    }
  }
  // An empty level list fails here too, as no ID can match.
  if (!ids.count(model.Reasoning.Default)) return NewError("default reasoning level not found");
  return {};
}

Result<Catalog> Validate(std::string_view data) {
  Result<Node> read = decodeJSONDepth(data, kDocumentDepth);
  if (!read.ok()) return NewCatalogError(kStageJSON, "invalid JSON", read.err());
  // The one tree of the document, shared by every check below.
  auto doc = std::make_shared<const Node>(std::move(*read));
  const CompiledResponse& response = ResponseSchema();
  if (response.err) {
    return NewCatalogError(kStageContract, "embedded response schema invalid", response.err);
  }
  if (!response.schema->IsValid(*doc)) {
    return NewCatalogError(kStageContract, "response schema mismatch");
  }
  Result<Catalog> catalog = decodeCatalogTree(data, *doc);
  if (!catalog.ok()) return NewCatalogError(kStageContract, "typed catalog mismatch");
  // Data[i] and items[i] must describe the same model, since the loop below pairs them by index.
  const Node* entries = doc->Find("data");
  // The views point into the IDs held by catalog, so Data must not change while this set is in
  // use.
  std::set<std::string_view> seen;
  for (size_t i = 0; i < catalog->Data.size(); ++i) {
    const Model& m = catalog->Data[i];
    // Tested before ModelChecks, so a repeated ID is reported rather than that model's other
    // faults. Faults of earlier models still come first.
    if (m.ID.empty() || !seen.insert(m.ID).second) {
      return NewCatalogError(kStageContract, "empty or duplicate model ID");
    }
    if (Error err = ModelChecks(m, doc, &entries->items[i])) {
      return NewCatalogError(kStageContract,
                             Sprintf("model[%d]: %s", static_cast<int>(i), err.Message()));
    }
  }
  return catalog;
}

}  // namespace quelt::modelcatalog
