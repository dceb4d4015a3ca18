/*
 * Turns a parsed JSON Schema tree into a Schema and checks JSON trees against it. SchemaCompiler
 * first walks the keywords, rejecting malformed values and compiling patterns, and only then
 * resolves the references it queued on the way. Both results sit in tables keyed by the address of
 * a schema node, so the tree must stay in place for as long as the Schema is used. SchemaRun walks
 * schema and instance together: Check hands keywords to handlers, which call Check again for
 * subschemas. Given an output list, a run records failures with their locations; without one it
 * stops early where it can.
 */
#include "modelcatalog/schema.h"

#include <cmath>
#include <set>
#include <unordered_set>

#include "base/format.h"
#include "base/url.h"

namespace quelt::modelcatalog {

namespace {

constexpr std::string_view kDialect = "https://json-schema.org/draft/2020-12/schema";
// The same dialect written with an empty fragment.
constexpr std::string_view kDialectWithFragment = "https://json-schema.org/draft/2020-12/schema#";
// References nest through recursive schemas; this bounds a schema that refers to itself without
// consuming any of the instance.
constexpr int kMaxRefDepth = 256;

// A boolean is a whole schema by itself: true accepts every instance, false accepts none.
// ResolveRefs uses this to refuse a reference that lands on some other value, such as the array of
// an enum.
bool IsSchemaNode(const Node& n) { return n.IsObject() || n.IsBool(); }

// Works on the number's text as a decimal, so a bound is not limited to the range of a machine
// integer. The type test comes first because text holds a number only for number nodes.
bool IsNonNegativeInteger(const Node& n) {
  if (!n.IsNumber()) return false;
  Decimal d = ParseDecimal(n.text);
  return d.IsInteger() && !d.negative;
}

// Escapes one member name for a JSON pointer, so that a slash in the name is not read as a
// separator: "a/b" is appended as "/a~1b", and "~" as "/~0". Resolve undoes the same two escapes.
void AppendPointerToken(std::string* out, std::string_view token) {
  out->push_back('/');
  for (char c : token) {
    if (c == '~') {
      out->append("~0");
    } else if (c == '/') {
      out->append("~1");
    } else {
      out->push_back(c);
    }
  }
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the others counts characters:
    // "日本語" is 9 bytes but gives 3. The length keywords of JSON Schema count characters, not
    // bytes.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool HasType(const Node& inst, std::string_view type) {
  switch (inst.kind) {
    case Node::Kind::kNull:
      return type == "null";
    case Node::Kind::kBool:
      return type == "boolean";
    case Node::Kind::kString:
      return type == "string";
    case Node::Kind::kArray:
      return type == "array";
    case Node::Kind::kObject:
      return type == "object";
    case Node::Kind::kNumber:
      // An integer is judged by value rather than spelling, and it also counts as a number, so a
      // numeric instance can match two type names.
      return type == "number" || (type == "integer" && ParseDecimal(inst.text).IsInteger());
  }
  return false;
}

}  // namespace

Keyword KeywordOf(std::string_view key) {
  // Called for every key of every schema node: a switch on the length keeps it to one or two
  // comparisons instead of hashing.
  struct Entry {
    std::string_view name;
    Keyword kw;
  };
  static constexpr Entry kByName[] = {
      {"$schema", Keyword::kSchema},
      {"$ref", Keyword::kRef},
      {"$defs", Keyword::kDefs},
      {"properties", Keyword::kProperties},
      {"allOf", Keyword::kAllOf},
      {"anyOf", Keyword::kAnyOf},
      {"oneOf", Keyword::kOneOf},
      {"not", Keyword::kNot},
      {"if", Keyword::kIf},
      {"then", Keyword::kThen},
      {"else", Keyword::kElse},
      {"items", Keyword::kItems},
      {"additionalProperties", Keyword::kAdditionalProperties},
      {"unevaluatedProperties", Keyword::kUnevaluatedProperties},
      {"propertyNames", Keyword::kPropertyNames},
      {"type", Keyword::kType},
      {"enum", Keyword::kEnum},
      {"const", Keyword::kConst},
      {"required", Keyword::kRequired},
      {"minimum", Keyword::kMinimum},
      {"maximum", Keyword::kMaximum},
      {"exclusiveMinimum", Keyword::kExclusiveMinimum},
      {"exclusiveMaximum", Keyword::kExclusiveMaximum},
      {"multipleOf", Keyword::kMultipleOf},
      {"minLength", Keyword::kMinLength},
      {"maxLength", Keyword::kMaxLength},
      {"minItems", Keyword::kMinItems},
      {"maxItems", Keyword::kMaxItems},
      {"minProperties", Keyword::kMinProperties},
      {"maxProperties", Keyword::kMaxProperties},
      {"uniqueItems", Keyword::kUniqueItems},
      {"pattern", Keyword::kPattern},
      {"title", Keyword::kTitle},
      {"description", Keyword::kDescription},
      {"default", Keyword::kDefault},
      {"examples", Keyword::kExamples},
  };
  // Indexes into kByName by (length, first character), built once.
  static const auto* index = [] {
    // One bucket per pair of length and first character: "type" has length 4 and starts with 't'
    // (116), so it lands in 4 * 128 + 116 = 628, together with "then". A new keyword must be
    // shorter than 32 bytes and start with an ASCII character to fit. The table is never freed, so
    // it stays usable during program exit.
    auto* m = new std::vector<std::vector<const Entry*>>(32 * 128);
    for (const Entry& e : kByName) {
      (*m)[e.name.size() * 128 + static_cast<unsigned char>(e.name[0])].push_back(&e);
    }
    return m;
  }();
  // Keeps the index below inside the table; no name in kByName is empty, that long or starts
  // outside ASCII, so nothing known is turned away.
  if (key.empty() || key.size() >= 32 || static_cast<unsigned char>(key[0]) >= 128) {
    return Keyword::kUnknown;
  }
  for (const Entry* e : (*index)[key.size() * 128 + static_cast<unsigned char>(key[0])]) {
    if (e->name == key) return e->kw;
  }
  return Keyword::kUnknown;
}

std::string SchemaValidationError::Message() const {
  std::string out = "jsonschema validation failed";
  for (const SchemaFailure& f : failures_) {
    out += Sprintf("; at %q (%s): %s", f.instance_location, f.keyword_location, f.message);
  }
  return out;
}

// Fills the pattern and reference tables of the Schema it is given; its other state is needed only
// while compiling. After an error the tables may be half filled, so the Schema must be dropped, as
// compileSchemaAt does.
class SchemaCompiler {
 public:
  explicit SchemaCompiler(Schema* s) : s_(s) {}

  Error Run() {
    // The root counts as walked from the start, so a "$ref" to "#" does not walk the whole
    // document a second time.
    walked_.insert(s_->root_);
    if (Error err = Compile(*s_->root_)) return err;
    return ResolveRefs();
  }

  // Walks the schema at n and everything its keywords hold. Within one walk the schema is a
  // tree, so no node comes twice; only the walks that references start are kept apart (in
  // ResolveRefs), which is what ends a schema that refers to itself. Remembering every node
  // instead cost a set entry for each of the ~20,000 nodes of a large request schema.
  Error Compile(const Node& n) {
    if (n.IsBool()) return {};
    if (!n.IsObject()) return NewError("schema must be object or boolean");
    for (const auto& [key, v] : n.members) {
      if (Error err = Keyword(key, v)) return err;
    }
    return {};
  }

 private:
  Error ResolveRefs() {
    // Resolving may reach schemas that no keyword led to; those are compiled then, which may
    // add references in turn.
    std::set<const Node*> done;
    for (bool more = true; more;) {
      more = false;
      // The open references are copied out first because Compile below appends to pending_, which
      // would invalidate iterators into it. What it appends is picked up by the next round, and
      // the loop ends after a round that finds nothing new.
      std::vector<std::pair<const Node*, std::string>> todo;
      for (const auto& [node, ref] : pending_) {
        if (!done.count(node)) todo.emplace_back(node, ref);
      }
      for (const auto& [node, ref] : todo) {
        done.insert(node);
        Result<const Node*> target = Resolve(ref);
        if (!target.ok()) return target.err();
        if (!IsSchemaNode(**target)) return Errorf("$ref %q does not name a schema", ref);
        // A target inside a schema already walked is walked once more: it holds nothing new
        // (its references are done, its patterns compiled), but it does no harm either.
        if (walked_.insert(*target).second) {
          if (Error err = Compile(**target)) return err;
        }
        // Stored under the node that holds the reference text, not under the text, so a run finds
        // its target by address without resolving again.
        s_->refs_[node] = *target;
        more = true;
      }
    }
    return {};
  }

  Error Keyword(const std::string& key, const Node& v) {
    switch (KeywordOf(key)) {
      case Keyword::kSchema:
        // The dialect is checked only where the keyword appears; a schema without "$schema" is
        // accepted.
        if (!v.IsString() || (v.text != kDialect && v.text != kDialectWithFragment)) {
          return NewError("unsupported schema dialect");
        }
        return {};
      case Keyword::kRef:
        if (!v.IsString()) return NewError("$ref must be a string");
        // Resolution waits until the walk is over. The address of v is the key that SchemaRun
        // later looks up in refs_.
        pending_.emplace_back(&v, v.text);
        return {};
      case Keyword::kDefs:
      case Keyword::kProperties:
        if (!v.IsObject()) return Errorf("%s must be an object", key);
        // The member names here are chosen by the schema's writer and are not keywords: a property
        // called "type" is compiled as a subschema, not checked as a type list.
        for (const auto& [name, sub] : v.members) {
          if (Error err = Compile(sub)) return err;
        }
        return {};
      case Keyword::kAllOf:
      case Keyword::kAnyOf:
      case Keyword::kOneOf:
        if (!v.IsArray() || v.items.empty()) return Errorf("%s must be a non-empty array", key);
        for (const Node& sub : v.items) {
          if (Error err = Compile(sub)) return err;
        }
        return {};
      case Keyword::kNot:
      case Keyword::kIf:
      case Keyword::kThen:
      case Keyword::kElse:
      case Keyword::kItems:
      case Keyword::kAdditionalProperties:
      case Keyword::kUnevaluatedProperties:
      case Keyword::kPropertyNames:
        return Compile(v);
      case Keyword::kType:
        if (v.IsString()) return KnownType(v.text) ? Error() : Errorf("unknown type %q", v.text);
        if (!v.IsArray()) return NewError("type must be a string or an array");
        for (const Node& t : v.items) {
          if (!t.IsString() || !KnownType(t.text)) return NewError("invalid type list");
        }
        return {};
      case Keyword::kEnum:
        return v.IsArray() ? Error() : NewError("enum must be an array");
      case Keyword::kRequired:
        if (!v.IsArray()) return NewError("required must be an array");
        for (const Node& r : v.items) {
          if (!r.IsString()) return NewError("required must hold strings");
        }
        return {};
      case Keyword::kMinimum:
      case Keyword::kMaximum:
      case Keyword::kExclusiveMinimum:
      case Keyword::kExclusiveMaximum:
        return v.IsNumber() ? Error() : Errorf("%s must be a number", key);
      case Keyword::kMultipleOf:
        // The first test must stay first, since the other two parse the text as a number. Refusing
        // zero here spares NumberKeyword a check on its divisor.
        if (!v.IsNumber() || ParseDecimal(v.text).negative || ParseDecimal(v.text).IsZero()) {
          return NewError("multipleOf must be a number above 0");
        }
        return {};
      case Keyword::kMinLength:
      case Keyword::kMaxLength:
      case Keyword::kMinItems:
      case Keyword::kMaxItems:
      case Keyword::kMinProperties:
      case Keyword::kMaxProperties:
        return IsNonNegativeInteger(v) ? Error() : Errorf("%s must be a non-negative integer", key);
      case Keyword::kUniqueItems:
        return v.IsBool() ? Error() : NewError("uniqueItems must be a boolean");
      case Keyword::kPattern: {
        if (!v.IsString()) return NewError("pattern must be a string");
        Result<Regexp> re = Regexp::Compile(v.text);
        if (!re.ok()) return re.err();
        // A node can be walked again through a reference; emplace then keeps the entry that is
        // already there.
        s_->patterns_.emplace(&v, std::move(*re));
        return {};
      }
      // Covers "const", which may hold any value, the annotation keywords and unknown keys. Their
      // contents are not walked, so a "$ref" inside an unknown key matters only once some
      // reference leads there.
      default:
        return {};
    }
  }

  static bool KnownType(std::string_view t) {
    return t == "null" || t == "boolean" || t == "object" || t == "array" || t == "number" ||
           t == "string" || t == "integer";
  }

  Result<const Node*> Resolve(const std::string& ref) {
    // Only a fragment of the same document can be resolved. An empty reference, a file name or a
    // full URL is refused with the fixed text.
    if (ref.empty() || ref[0] != '#') return NewError(std::string(kSchemaLoadingDisabled));
    std::string_view frag = std::string_view(ref).substr(1);
    std::string decoded;
    // Percent escapes are undone before the split at slashes, as a URI fragment asks: the pointer
    // inside must be read in its decoded form.
    Result<std::string> unescaped = url::PathUnescape(frag);
    if (!unescaped.ok()) return unescaped.err();
    decoded = *unescaped;
    const Node* cur = s_->root_;
    if (decoded.empty()) return cur;
    // A fragment that is not a pointer, such as "#name", is refused in the same way as another
    // document.
    if (decoded[0] != '/') return NewError(std::string(kSchemaLoadingDisabled));
    size_t pos = 1;
    for (;;) {
      // Each round takes one token and steps one level down. For "#/properties/a~1b" the tokens
      // are "properties" and "a~1b", and the second is unescaped to the member name "a/b".
      size_t slash = decoded.find('/', pos);
      std::string token = decoded.substr(pos, slash == std::string::npos ? slash : slash - pos);
      std::string name;
      for (size_t i = 0; i < token.size(); ++i) {
        // Both escapes are undone in a single pass, so a character that came out of one is not
        // read again: "~01" becomes "~1" and not "/". A tilde before any other character is kept
        // as it is.
        if (token[i] == '~' && i + 1 < token.size() &&
            (token[i + 1] == '0' || token[i + 1] == '1')) {
          name.push_back(token[i + 1] == '0' ? '~' : '/');
          ++i;
        } else {
          name.push_back(token[i]);
        }
      }
      // The kind of the current node decides how a token is read: "0" is a member name in an
      // object but an index in an array. Scalars have no children, so a pointer that goes on past
      // one fails.
      if (cur->IsObject()) {
        cur = cur->Find(name);
      } else if (cur->IsArray() && !name.empty() &&
                 name.find_first_not_of("0123456789") == std::string::npos &&
                 std::stoull(name) < cur->items.size()) {
        cur = &cur->items[std::stoull(name)];
      } else {
        cur = nullptr;
      }
      if (cur == nullptr) return Errorf("unresolvable $ref %q", ref);
      if (slash == std::string::npos) return cur;
      pos = slash + 1;
    }
  }

  Schema* s_;
  // Holds only the root and the targets of references, not every node below them.
  std::unordered_set<const Node*> walked_;
  // The nodes holding a "$ref", each with its text. Entries are never removed; ResolveRefs tracks
  // by itself which are done.
  std::vector<std::pair<const Node*, std::string>> pending_;
};

// One validation: walks schema and instance together, collecting failures when asked to.
class SchemaRun {
 public:
  // A null out makes a quiet run: Fail, Push and Pop do nothing, and loops may end at the first
  // failure.
  SchemaRun(const Schema& s, std::vector<SchemaFailure>* out) : s_(s), out_(out) {}

  using Evaluated = std::unordered_set<std::string_view>;

  // Tells whether inst satisfies schema. When it does and evaluated is not null, the names of the
  // members that were looked at are added there for an enclosing unevaluatedProperties. The names
  // are views into the instance. Callers pass null when they step to a child value, whose members
  // say nothing about the parent's.
  bool Check(const Node& schema, const Node& inst, Evaluated* evaluated, int depth) {
    if (schema.IsBool()) {
      if (!schema.boolean) Fail("", "false schema");
      return schema.boolean;
    }
    // Depth grows with each nested Check, whether through a reference, an item or a property. For
    // {"$ref":"#"} the calls run at depths 0 to 256 and the one at 257 fails instead of recursing
    // forever.
    if (depth > kMaxRefDepth) {
      Fail("$ref", "reference nesting too deep");
      return false;
    }
    bool ok = true;
    Evaluated mine;
    // Every keyword but unevaluatedProperties, in document order; that one needs the others'
    // annotations first.
    const Node* unevaluated = nullptr;
    const Node* if_schema = nullptr;
    for (const auto& [key, v] : schema.members) {
      if (key == "unevaluatedProperties") {
        unevaluated = &v;
        continue;
      }
      if (key == "if") {
        if_schema = &v;
        continue;
      }
      // A quiet run needs only the verdict, which one failure settles; a reporting run goes on to
      // collect the rest.
      if (!out_ && !ok) return false;
      ok &= Keyword(schema, key, v, inst, &mine, depth);
    }
    if (if_schema != nullptr && (out_ || ok))
      ok &= IfThenElse(schema, *if_schema, inst, &mine, depth);
    if (unevaluated != nullptr && inst.IsObject() && (out_ || ok)) {
      Push(kloc_, "unevaluatedProperties");
      for (const auto& [name, value] : inst.members) {
        // With {"allOf":[{"properties":{"a":true}}],"unevaluatedProperties":false} and
        // {"a":1,"b":1}, allOf has put "a" into mine, so only "b" is checked here, and it fails.
        if (mine.count(name)) continue;
        PushToken(iloc_, name);
        if (!Check(*unevaluated, value, nullptr, depth + 1)) {
          ok = false;
          Fail("unevaluatedProperties", Sprintf("unevaluated property %q is not allowed", name));
        }
        Pop(iloc_);
        // The member now counts as evaluated for an enclosing schema as well.
        mine.insert(name);
        if (!out_ && !ok) break;
      }
      Pop(kloc_);
    }
    // Only a schema that passes hands on its names; otherwise a failed anyOf branch could hide a
    // member from unevaluatedProperties.
    if (ok && evaluated != nullptr) evaluated->insert(mine.begin(), mine.end());
    return ok;
  }

 private:
  bool Keyword(const Node& schema, const std::string& key, const Node& v, const Node& inst,
               Evaluated* mine, int depth) {
    if (key == "$ref") {
      auto it = s_.refs_.find(&v);
      if (it == s_.refs_.end()) return true;
      Push(kloc_, key);
      // The target shares mine, so members it evaluates count for the schema that holds the
      // reference.
      bool ok = Check(*it->second, inst, mine, depth + 1);
      Pop(kloc_);
      return ok;
    }
    if (key == "type") {
      bool ok = false;
      if (v.IsString()) {
        ok = HasType(inst, v.text);
      } else {
        for (const Node& t : v.items) ok = ok || HasType(inst, t.text);
      }
      if (!ok) Fail(key, Sprintf("value is not of type %s", v.JSON()));
      return ok;
    }
    if (key == "enum") {
      for (const Node& e : v.items) {
        if (JSONEqual(e, inst)) return true;
      }
      Fail(key, "value is not one of the enumerated values");
      return false;
    }
    if (key == "const") {
      if (JSONEqual(v, inst)) return true;
      Fail(key, Sprintf("value must be %s", v.JSON()));
      return false;
    }
    if (key == "allOf" || key == "anyOf" || key == "oneOf") {
      return Combinator(key, v, inst, mine, depth);
    }
    if (key == "not") {
      // Failures inside are expected here and would mislead, so a quiet run judges the subschema.
      // Its evaluated names are dropped.
      SchemaRun quiet(s_, nullptr);
      if (!quiet.Check(v, inst, nullptr, depth + 1)) return true;
      Fail(key, "value must not validate against the schema in \"not\"");
      return false;
    }
    // The remaining keywords apply to one kind of value and pass for others: "pattern" accepts 12,
    // and "required" accepts an array.
    if (inst.IsNumber()) return NumberKeyword(key, v, inst);
    if (inst.IsString()) return StringKeyword(key, v, inst);
    if (inst.IsArray()) return ArrayKeyword(key, v, inst, depth);
    // The -1 for a key that is no object keyword counts as passing; only 0 is a failure.
    if (inst.IsObject()) return ObjectKeyword(schema, key, v, inst, mine, depth) != 0;
    return true;
  }

  bool NumberKeyword(const std::string& key, const Node& v, const Node& inst) {
    if (key != "minimum" && key != "maximum" && key != "exclusiveMinimum" &&
        key != "exclusiveMaximum" && key != "multipleOf") {
      return true;
    }
    Decimal a = ParseDecimal(inst.text);
    Decimal b = ParseDecimal(v.text);
    int c = CompareDecimal(a, b);
    bool ok = true;
    if (key == "minimum") ok = c >= 0;
    if (key == "maximum") ok = c <= 0;
    if (key == "exclusiveMinimum") ok = c > 0;
    if (key == "exclusiveMaximum") ok = c < 0;
    if (key == "multipleOf") {
      long double q = a.ToLongDouble() / b.ToLongDouble();
      ok = std::isfinite(q) && q == std::floor(q);
    }
    if (!ok) Fail(key, Sprintf("%s fails %s %s", inst.text, key, v.text));
    return ok;
  }

  bool StringKeyword(const std::string& key, const Node& v, const Node& inst) {
    if (key == "minLength" || key == "maxLength") {
      Decimal limit = ParseDecimal(v.text);
      // The length is compared as a decimal because the limit is kept as text and may exceed any
      // integer type.
      Decimal len = ParseDecimal(std::to_string(CodePoints(inst.text)));
      int c = CompareDecimal(len, limit);
      bool ok = key == "minLength" ? c >= 0 : c <= 0;
      if (!ok) Fail(key, Sprintf("string length fails %s %s", key, v.text));
      return ok;
    }
    if (key == "pattern") {
      auto it = s_.patterns_.find(&v);
      if (it == s_.patterns_.end() || it->second.MatchString(inst.text)) return true;
      Fail(key, Sprintf("value does not match pattern %q", v.text));
      return false;
    }
    return true;
  }

  bool ArrayKeyword(const std::string& key, const Node& v, const Node& inst, int depth) {
    if (key == "minItems" || key == "maxItems") {
      int c = CompareDecimal(ParseDecimal(std::to_string(inst.items.size())), ParseDecimal(v.text));
      bool ok = key == "minItems" ? c >= 0 : c <= 0;
      if (!ok) Fail(key, Sprintf("array length fails %s %s", key, v.text));
      return ok;
    }
    if (key == "uniqueItems") {
      if (!v.boolean) return true;
      for (size_t i = 0; i < inst.items.size(); ++i) {
        // Compares each pair once, so n items take up to n * (n - 1) / 2 comparisons: 6 for 4
        // items.
        for (size_t j = i + 1; j < inst.items.size(); ++j) {
          if (JSONEqual(inst.items[i], inst.items[j])) {
            Fail(key, "array items are not unique");
            return false;
          }
        }
      }
      return true;
    }
    if (key == "items") {
      bool ok = true;
      Push(kloc_, key);
      for (size_t i = 0; i < inst.items.size(); ++i) {
        PushToken(iloc_, std::to_string(i));
        // The &= does not short-circuit, so a reporting run still checks the items after a failed
        // one.
        ok &= Check(v, inst.items[i], nullptr, depth + 1);
        Pop(iloc_);
        if (!out_ && !ok) break;
      }
      Pop(kloc_);
      return ok;
    }
    return true;
  }

  // 1 valid, 0 invalid, -1 not an object keyword.
  int ObjectKeyword(const Node& schema, const std::string& key, const Node& v, const Node& inst,
                    Evaluated* mine, int depth) {
    if (key == "required") {
      bool ok = true;
      for (const Node& r : v.items) {
        if (inst.Find(r.text) == nullptr) {
          ok = false;
          Fail(key, Sprintf("missing property %q", r.text));
          if (!out_) break;
        }
      }
      return ok;
    }
    if (key == "minProperties" || key == "maxProperties") {
      int c =
          CompareDecimal(ParseDecimal(std::to_string(inst.members.size())), ParseDecimal(v.text));
      bool ok = key == "minProperties" ? c >= 0 : c <= 0;
      if (!ok) Fail(key, Sprintf("property count fails %s %s", key, v.text));
      return ok;
    }
    if (key == "properties") {
      bool ok = true;
      Push(kloc_, key);
      for (const auto& [name, value] : inst.members) {
        // The instance's members drive the loop, so a declared property that is absent is not an
        // error here; that is the job of "required".
        const Node* sub = v.Find(name);
        if (sub == nullptr) continue;
        PushToken(kloc_, name);
        PushToken(iloc_, name);
        bool one = Check(*sub, value, nullptr, depth + 1);
        // Undone in the reverse order of the pushes, because both locations share the one stack in
        // marks_.
        Pop(iloc_);
        Pop(kloc_);
        ok &= one;
        mine->insert(name);
        if (!out_ && !ok) break;
      }
      Pop(kloc_);
      return ok;
    }
    if (key == "additionalProperties") {
      // Only the "properties" beside this keyword exempts a name. Names declared inside an allOf
      // branch or behind a reference are still treated as additional; unevaluatedProperties is the
      // one that sees through those.
      const Node* props = schema.Find("properties");
      bool ok = true;
      Push(kloc_, key);
      for (const auto& [name, value] : inst.members) {
        if (props != nullptr && props->Find(name) != nullptr) continue;
        PushToken(iloc_, name);
        if (!Check(v, value, nullptr, depth + 1)) {
          ok = false;
          Fail(key, Sprintf("additional property %q is not allowed", name));
        }
        Pop(iloc_);
        mine->insert(name);
        if (!out_ && !ok) break;
      }
      Pop(kloc_);
      return ok;
    }
    if (key == "propertyNames") {
      bool ok = true;
      Push(kloc_, key);
      for (const auto& [name, value] : inst.members) {
        // The name is wrapped in a string node so that any schema can judge it, for example by
        // "pattern" or "maxLength".
        Node name_node;
        name_node.kind = Node::Kind::kString;
        name_node.text = name;
        PushToken(iloc_, name);
        ok &= Check(v, name_node, nullptr, depth + 1);
        Pop(iloc_);
        if (!out_ && !ok) break;
      }
      Pop(kloc_);
      return ok;
    }
    return -1;
  }

  bool Combinator(const std::string& key, const Node& v, const Node& inst, Evaluated* mine,
                  int depth) {
    Push(kloc_, key);
    bool ok = true;
    if (key == "allOf") {
      for (size_t i = 0; i < v.items.size(); ++i) {
        PushToken(kloc_, std::to_string(i));
        // Unlike the alternatives below, each branch must pass, so it runs in this run and its own
        // failures are reported.
        ok &= Check(v.items[i], inst, mine, depth + 1);
        Pop(kloc_);
        if (!out_ && !ok) break;
      }
    } else {
      size_t passed = 0;
      for (size_t i = 0; i < v.items.size(); ++i) {
        // An alternative may fail while the whole passes, so its failures are not reported; one
        // summary failure is made below if needed.
        SchemaRun quiet(s_, nullptr);
        // Every passing alternative adds its annotations, so all of them are tried.
        if (quiet.Check(v.items[i], inst, mine, depth + 1)) ++passed;
        // Two matches already settle oneOf as failed, and a failed schema hands on no names, so
        // the others can be skipped.
        if (key == "oneOf" && passed > 1) break;
      }
      ok = key == "anyOf" ? passed > 0 : passed == 1;
      if (!ok) {
        // Taken off first because Fail appends the keyword itself; the location ends in "/anyOf"
        // once, not twice.
        Pop(kloc_);
        Fail(key, key == "anyOf" ? "value matches none of the alternatives"
                                 : Sprintf("value matches %d alternatives, not exactly one",
                                           static_cast<int>(passed)));
        return false;
      }
    }
    Pop(kloc_);
    return ok;
  }

  bool IfThenElse(const Node& schema, const Node& if_schema, const Node& inst, Evaluated* mine,
                  int depth) {
    SchemaRun quiet(s_, nullptr);
    Evaluated if_eval;
    bool cond = quiet.Check(if_schema, inst, &if_eval, depth + 1);
    const char* branch = cond ? "then" : "else";
    const Node* next = schema.Find(branch);
    // A passing condition counts its members as evaluated even without a "then". With "if" testing
    // that k is 1 and "then" declaring x, {"k":1,"x":2} leaves both evaluated, while k = 2 leaves
    // neither.
    if (cond) mine->insert(if_eval.begin(), if_eval.end());
    if (next == nullptr) return true;
    Push(kloc_, branch);
    bool ok = Check(*next, inst, mine, depth + 1);
    Pop(kloc_);
    return ok;
  }

  void Fail(std::string_view keyword, std::string message) {
    if (out_ == nullptr) return;
    std::string kloc = kloc_;
    // An empty keyword means the schema itself failed, as false does, so the location stays at
    // that schema.
    if (!keyword.empty()) AppendPointerToken(&kloc, keyword);
    out_->push_back(
        SchemaFailure{iloc_, std::move(kloc), std::string(keyword), std::move(message)});
  }
  void Push(std::string& loc, std::string_view token) {
    if (out_ == nullptr) return;
    // Remembers the length before the token, so that Pop can cut it off again without searching
    // for the slash. Every Push needs one Pop on the same string, last pushed first.
    marks_.push_back(loc.size());
    AppendPointerToken(&loc, token);
  }
  void PushToken(std::string& loc, std::string_view token) { Push(loc, token); }
  void Pop(std::string& loc) {
    if (out_ == nullptr) return;
    loc.resize(marks_.back());
    marks_.pop_back();
  }

  const Schema& s_;
  std::vector<SchemaFailure>* out_;
  std::string iloc_;
  std::string kloc_;
  std::vector<size_t> marks_;
};

// Each call makes its own run, so the Schema is only read and calls can go on side by side.
bool Schema::IsValid(const Node& instance) const {
  SchemaRun run(*this, nullptr);
  return run.Check(*root_, instance, nullptr, 0);
}

Error Schema::Validate(const Node& instance) const {
  std::vector<SchemaFailure> failures;
  SchemaRun run(*this, &failures);
  if (run.Check(*root_, instance, nullptr, 0)) return {};
  // Keeps the promise that a validation error carries at least one failure.
  if (failures.empty()) failures.push_back({"", "", "", "value is not valid"});
  return Error(std::make_shared<SchemaValidationError>(std::move(failures)));
}

Result<std::shared_ptr<const Schema>> compileSchema(const Node& schema) {
  auto doc = std::make_shared<const Node>(schema);
  // Taken before doc is moved: in a single call the order of the two arguments would be
  // unspecified, and get() could see an emptied pointer.
  const Node* root = doc.get();
  return compileSchemaAt(std::move(doc), root);
}

Result<std::shared_ptr<const Schema>> compileSchemaAt(std::shared_ptr<const Node> doc,
                                                      const Node* root) {
  auto s = std::make_shared<Schema>(std::move(doc), root);
  SchemaCompiler compiler(s.get());
  if (Error err = compiler.Run()) return err;
  // From here on the Schema is shared as const, so the tables filled by the compiler no longer
  // change.
  return std::shared_ptr<const Schema>(std::move(s));
}

}  // namespace quelt::modelcatalog
