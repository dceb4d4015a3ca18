// How an event envelope is written without a second pass: for each record kind, the record's
// JSON members (embedded records flattened) once sorted by name with "type" among them, each with
// a function that writes that member straight from the record. Internal to the protocol package;
// included by "protocol/protocol.h" for its templates.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/result.h"

namespace quelt::protocol::internal {

// Writes `,"name":value` (without the comma when `first`) unless the member is left out by its
// "when empty" rule; true when something was written.
using WriteMemberFn = bool (*)(json::Writer& w, const void* record, bool first);

struct MemberWriter {
  std::string_view name;
  WriteMemberFn write;  // nullptr: the envelope's "type" member
};

// The envelope's members in ascending byte order of their names.
struct EnvelopeLayout {
  std::vector<MemberWriter> members;
  // The record's own member named "type", which the tag replaces.
  WriteMemberFn shadowed = nullptr;
};

// The rest of the plain route once the record is encoded (`plain`, or its encoding failure).
Result<std::string> RetagPlainJSON(std::string_view tag, Result<std::string> plain);

// The plain route, kept as the definition of the envelope's bytes and for records without a
// field table: encode the record, read it back as a table of raw members, set "type", and write
// the table with its keys sorted.
template <class T>
Result<std::string> MarshalTaggedByTable(std::string_view tag, const T& record) {
  return RetagPlainJSON(tag, json::Marshal(record));
}

// Writes the member F of a Root record unless its "when empty" rule leaves it out.
template <class Root, class F>
bool WriteMember(json::Writer& w, const void* record, bool first) {
  const Root& r = *static_cast<const Root*>(record);
  if (F::Omitted(r)) return false;
  if (!first) w.out().push_back(',');
  F::Write(w, r);
  return true;
}

// Sorts the members and puts "type" in its place, taking over a member of that name.
EnvelopeLayout SortLayout(std::vector<MemberWriter> members);

template <json::Record T>
const EnvelopeLayout& LayoutOf() {
  static const EnvelopeLayout layout = [] {
    std::vector<MemberWriter> members;
    json::VisitFields<T>([&](auto field) {
      using F = decltype(field);
      members.push_back({F::kName, &WriteMember<T, F>});
    });
    return SortLayout(std::move(members));
  }();
  return layout;
}

// Writes the envelope of `record` by `layout` to *out; on failure *out is left unspecified and the
// writer's first error is returned.
Error WriteEnvelope(std::string* out, const EnvelopeLayout& layout, std::string_view tag,
                    const void* record);

// Records the sorted route serves: a field table, and no codec of their own that could write
// something other than an object.
template <class T>
concept LaidOutRecord = json::Record<T>;

}  // namespace quelt::protocol::internal
