// How an event envelope is written without a second pass: for each record kind, the record's
// JSON members (embedded records flattened) once sorted by name with "type" among them, each with
// a function that writes that member straight from the record. Internal to the protocol package;
// included by "protocol/protocol.h" for its templates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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

// Reaches the record that holds a member: the root itself, or a record embedded in it.
template <class Root>
struct RootAccess {
  using Owner = Root;
  static const Root& Get(const Root& r) { return r; }
};

template <class Root, class Outer, size_t I>
struct EmbedAccess {
  using OuterRecord = typename Outer::Owner;
  using Owner = typename std::tuple_element_t<I, json::internal::FieldsOf<OuterRecord>>::Member;
  static const Owner& Get(const Root& r) {
    return std::get<I>(json::internal::kRecordOf<OuterRecord>.fields).Get(Outer::Get(r));
  }
};

template <class Root, class Access, size_t I>
bool WriteMember(json::Writer& w, const void* record, bool first) {
  using R = typename Access::Owner;
  constexpr const auto& f = std::get<I>(json::internal::kRecordOf<R>.fields);
  using F = std::remove_cvref_t<decltype(f)>;
  const auto& m = f.Get(Access::Get(*static_cast<const Root*>(record)));
  if constexpr (F::kOmitEmpty) {
    if (json::internal::IsEmpty(m)) return false;
  }
  if (!first) w.out().push_back(',');
  w.Key(f.name, f.plain_name);
  json::internal::EncodeAny(w, m);
  return true;
}

template <class Root, class Access>
void CollectMembers(std::vector<MemberWriter>& out) {
  using R = typename Access::Owner;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          using F = std::tuple_element_t<I, json::internal::FieldsOf<R>>;
          if constexpr (F::kSkip) {
          } else if constexpr (F::kEmbed) {
            CollectMembers<Root, EmbedAccess<Root, Access, I>>(out);
          } else {
            out.push_back({std::get<I>(json::internal::kRecordOf<R>.fields).name,
                           &WriteMember<Root, Access, I>});
          }
        }(),
        ...);
  }
  (std::make_index_sequence<json::internal::kFieldCount<R>>{});
}

// Sorts the members and puts "type" in its place, taking over a member of that name.
EnvelopeLayout SortLayout(std::vector<MemberWriter> members);

template <class T>
const EnvelopeLayout& LayoutOf() {
  static_assert(json::internal::CheckRecord<T>());
  static const EnvelopeLayout layout = [] {
    std::vector<MemberWriter> members;
    CollectMembers<T, RootAccess<T>>(members);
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
concept LaidOutRecord = json::internal::HasRecordDecl<T> && !json::internal::HasEncodeHook<T> &&
                        !json::internal::TextMarshaler<T>;

}  // namespace quelt::protocol::internal
