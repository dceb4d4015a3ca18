/*
 * Maps operation and event tags to factories, maps their C++ types back to tags, and builds event
 * JSON with the functions stored for each type. addOp and addEvent fill the tables through
 * mutableTables; lookups go through tables, whose first call runs registerCatalog. The tables have
 * no lock, so registration must not overlap with lookups. WriteEnvelope and RetagPlainJSON both
 * produce a tagged object with its members sorted by name.
 */
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "base/format.h"
#include "protocol/catalog.h"
#include "protocol/protocol.h"

namespace quelt::protocol {
namespace {

struct Kind {
  std::string tag;
  internal::KindOps ops;
};

// The four tables. The type tables are keyed by the kind's type identity, which stands one to one
// for its type name; the name is what the texts show.
struct Tables {
  std::unordered_map<std::string, opFactory> opFactories;
  std::unordered_map<std::type_index, Kind> opTagsForType;
  std::unordered_map<std::string, eventFactory> eventFactories;
  std::unordered_map<std::type_index, Kind> eventTagsForType;
};

// Written by registration only.
Tables& mutableTables() {
  static Tables* tables = new Tables();  // never destroyed: read until the process ends
  return *tables;
}

// Read by everything else; the catalogue is registered before the first read.
const Tables& tables() {
  // The static is initialised once while other threads wait, so no lookup sees a half-filled
  // catalogue. Code run by registerCatalog must not call this function, as re-entering the
  // initialiser is undefined behaviour; addOp and addEvent therefore use mutableTables.
  static const Tables* tables = [] {
    internal::registerCatalog();
    return &mutableTables();
  }();
  return *tables;
}

[[noreturn]] void stopStartup(const std::string& message) {
  std::string line = message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::abort();
}

// Rejects a tag or type already taken before changing either map, which keeps tags and types one
// to one. The factory is called once here just to learn the record's dynamic type, so it must
// return an object.
template <class Base, class Factory>
void add(std::unordered_map<std::string, Factory>& factories,
         std::unordered_map<std::type_index, Kind>& tags_for_type, std::string_view kind_word,
         std::string_view tag, Factory factory, internal::KindOps ops) {
  if (factories.contains(std::string(tag))) {
    stopStartup(Sprintf("protocol: duplicate %s tag %q", kind_word, tag));
  }
  std::unique_ptr<Base> sample = factory();
  const std::type_info& type = typeid(*sample);
  if (auto it = tags_for_type.find(type); it != tags_for_type.end()) {
    stopStartup(Sprintf("protocol: %s type %s already registered as %q", kind_word, typeName(type),
                        it->second.tag));
  }
  factories.emplace(std::string(tag), factory);
  tags_for_type.emplace(type, Kind{std::string(tag), ops});
}

// Matches the exact dynamic type, so a class derived from a registered one is not found. The null
// check comes first because typeid on a dereferenced null pointer throws std::bad_typeid.
const Kind* findOp(const Op* op) {
  if (op == nullptr) return nullptr;
  const auto& t = tables().opTagsForType;
  auto it = t.find(typeid(*op));
  return it == t.end() ? nullptr : &it->second;
}

const Kind* findEvent(const Event* event) {
  if (event == nullptr) return nullptr;
  const auto& t = tables().eventTagsForType;
  auto it = t.find(typeid(*event));
  return it == t.end() ? nullptr : &it->second;
}

// The ID field of a record of the given kind; the unregistered chat-run event is known here too.
std::string* eventIDField(Event* event) {
  // A kind registered without an ID accessor falls through to the cast, which yields null for
  // unrelated events and for a null pointer.
  if (const Kind* kind = findEvent(event); kind && kind->ops.id_field) {
    return kind->ops.id_field(event);
  }
  if (auto* started = dynamic_cast<EventChatRunStarted*>(event)) return &started->ID;
  return nullptr;
}

}  // namespace

namespace internal {

void addOp(std::string_view tag, opFactory factory, KindOps ops) {
  Tables& t = mutableTables();
  add<Op>(t.opFactories, t.opTagsForType, "op", tag, factory, ops);
}

void addEvent(std::string_view tag, eventFactory factory, KindOps ops) {
  Tables& t = mutableTables();
  add<Event>(t.eventFactories, t.eventTagsForType, "event", tag, factory, ops);
}

}  // namespace internal

std::string typeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. `full` may view that
  // buffer, so the result is built from copies before it is released.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  std::string_view full = status == 0 && demangled ? demangled.get() : type.name();
  // "quelt::protocol::OpUserTurn" -> "protocol.OpUserTurn": the package is the last namespace.
  size_t name_start = full.rfind("::");
  if (name_start == std::string_view::npos) return std::string(full);
  std::string_view name = full.substr(name_start + 2);
  std::string_view scope = full.substr(0, name_start);
  size_t package_start = scope.rfind("::");
  std::string_view package =
      package_start == std::string_view::npos ? scope : scope.substr(package_start + 2);
  return std::string(package) + "." + std::string(name);
}

// The view points into a table entry that lives until the process ends, so it stays valid after
// `op` is gone. Null and unregistered operations give an empty view.
std::string_view OpType(const Op* op) {
  const Kind* kind = findOp(op);
  return kind ? std::string_view(kind->tag) : std::string_view();
}

std::string_view EventType(const Event* event) {
  const Kind* kind = findEvent(event);
  return kind ? std::string_view(kind->tag) : std::string_view();
}

// An empty result can mean a null or unregistered operation, a kind without an ID accessor, or an
// ID that is itself empty.
std::string OpID(const Op* op) {
  const Kind* kind = findOp(op);
  if (!kind || !kind->ops.id_field) return "";
  return *kind->ops.id_field(const_cast<Op*>(op));
}

std::string EventID(const Event* event) {
  const std::string* id = eventIDField(const_cast<Event*>(event));
  return id ? *id : "";
}

// Does nothing, and reports nothing, when the event has no known ID field.
void SetEventID(Event* event, std::string_view id) {
  if (std::string* field = eventIDField(event)) field->assign(id);
}

Result<std::string> MarshalEvent(const Event* event) {
  if (event == nullptr) return NewError("protocol.MarshalEvent: nil event");
  const Kind* kind = findEvent(event);
  if (kind == nullptr) {
    return Errorf("protocol.MarshalEvent: unregistered type %s", typeName(event));
  }
  return kind->ops.marshal(kind->tag, *event);
}

namespace internal {

// Reads the plain object into a map sorted by key, then sets the tag over any `type` member:
// {"b":1,"a":2} with tag "x" becomes {"a":2,"b":1,"type":"x"}.
Result<std::string> RetagPlainJSON(std::string_view tag, Result<std::string> plain) {
  if (!plain.ok()) return plain.err();
  std::map<std::string, json::RawMessage> members;
  if (Error err = json::Unmarshal(*plain, &members)) {
    return Errorf("protocol.marshalTagged: %w", err);
  }
  QUELT_ASSIGN_OR_RETURN(std::string tag_json, json::Marshal(std::string(tag)));
  members.insert_or_assign("type", json::RawMessage(std::move(tag_json)));
  return json::Marshal(members);
}

EnvelopeLayout SortLayout(std::vector<MemberWriter> members) {
  EnvelopeLayout layout;
  for (const MemberWriter& m : members) {
    if (m.name == "type") {
      layout.shadowed = m.write;
    } else {
      layout.members.push_back(m);
    }
  }
  // The null writer marks the tag's place, which WriteEnvelope looks for; sorting puts it, for
  // example, after `id` and before `usage`.
  layout.members.push_back(MemberWriter{"type", nullptr});
  std::sort(layout.members.begin(), layout.members.end(),
            [](const MemberWriter& a, const MemberWriter& b) { return a.name < b.name; });
  return layout;
}

Error WriteEnvelope(std::string* out, const EnvelopeLayout& layout, std::string_view tag,
                    const void* record) {
  out->reserve(128);
  json::Writer w(out, json::Writer::Options{});
  out->push_back('{');
  bool first = true;
  // A member writer returns whether it wrote anything, and `first` stays true until one does. If
  // `a` is omitted and `type` follows, the tag gets no leading comma.
  for (const MemberWriter& m : layout.members) {
    if (m.write == nullptr) {
      if (!first) out->push_back(',');
      w.Key("type", true);
      w.String(tag);
      first = false;
    } else if (m.write(w, record, first)) {
      first = false;
    }
  }
  out->push_back('}');
  if (layout.shadowed != nullptr && !w.err()) {
    // The tag replaces this member, but a member that cannot be encoded still fails the envelope.
    std::string discarded;
    json::Writer scratch(&discarded, json::Writer::Options{});
    layout.shadowed(scratch, record, true);
    return scratch.err();
  }
  return w.err();
}

}  // namespace internal

// The JSON codecs of the records in "protocol/protocol.h", compiled once here.
QUELT_JSON_INSTANTIATE(EventChatRunStarted);

}  // namespace quelt::protocol
