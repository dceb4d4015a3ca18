// Helpers shared by the record tests of this package: encoding to bytes, decoding, golden tables
// and the envelope checks of event kinds. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "protocol/conversation_ops.h"
#include "protocol/protocol.h"

namespace quelt::protocol::testing {

// The JSON bytes of a record; an encoding failure fails the test.
template <class T>
std::string JSON(const T& v) {
  Result<std::string> out = json::Marshal(v);
  EXPECT_TRUE(out.ok()) << out.err().Message();
  return out.ok() ? *out : std::string();
}

// The record read from `data`; a decoding failure fails the test.
template <class T>
T Decode(std::string_view data) {
  T v;
  Error err = json::Unmarshal(data, &v);
  EXPECT_FALSE(err) << err.Message();
  return v;
}

// The bytes of an operation after `fill`; the record's OpID must be the id it was given.
template <class T, class Fill>
std::string Encode(Fill fill) {
  T op;
  fill(op);
  EXPECT_EQ(OpID(&op), op.ID) << typeName(op);
  Result<std::string> out = json::Marshal(op);
  return out.ok() ? *out : "error: " + out.err().Message();
}

template <class T>
std::string Zero() {
  return Encode<T>([](T&) {});
}

// Decodes `in` into a zero-valued record and writes it again.
template <class T>
std::string Reencode(std::string_view in) {
  T op;
  if (Error err = json::Unmarshal(in, &op)) return "error: " + err.Message();
  Result<std::string> out = json::Marshal(op);
  return out.ok() ? *out : "error: " + out.err().Message();
}

struct Golden {
  std::string_view name;
  std::string got;
  std::string_view want;
};

inline void ExpectGolden(const std::vector<Golden>& table) {
  for (const Golden& c : table) EXPECT_EQ(c.got, c.want) << c.name;
}

inline std::string Envelope(const Event& event) {
  Result<std::string> out = MarshalEvent(&event);
  EXPECT_TRUE(out.ok()) << out.err().Message();
  return out.ok() ? *out : "";
}

// One registered event kind: the envelope of its zero-valued record, and the envelope of a record
// with every member set. The filled record is made by decoding its own envelope, so the second
// golden checks the JSON names, the member types and the decoder at once.
struct KindCase {
  std::string_view tag;
  std::string_view zero;
  std::string_view filled;
  void (*check)(const KindCase&);
};

// What CheckKind needs of one record kind; the checks themselves are compiled once, not once per
// kind.
struct KindAccess {
  std::unique_ptr<Event> (*make)();
  Result<std::string> (*plain)(std::string_view tag, const Event& record);
  Error (*decode)(std::string_view data, Event* record);
};

// Both goldens hold for MarshalEvent and for the plain route it stands in for.
inline void CheckKindWith(const KindCase& c, const KindAccess& kind) {
  SCOPED_TRACE(c.tag);
  std::unique_ptr<Event> zero = kind.make();
  EXPECT_EQ(EventType(zero.get()), c.tag);
  EXPECT_EQ(Envelope(*zero), c.zero);
  Result<std::string> plain = kind.plain(c.tag, *zero);
  ASSERT_TRUE(plain.ok()) << plain.err().Message();
  EXPECT_EQ(*plain, c.zero);

  std::unique_ptr<Event> filled = kind.make();
  ASSERT_FALSE(kind.decode(c.filled, filled.get())) << c.filled;
  EXPECT_EQ(Envelope(*filled), c.filled);
  plain = kind.plain(c.tag, *filled);
  ASSERT_TRUE(plain.ok()) << plain.err().Message();
  EXPECT_EQ(*plain, c.filled);
}

template <class T>
void CheckKind(const KindCase& c) {
  CheckKindWith(c, KindAccess{
                       &internal::newRecord<T, Event>,
                       [](std::string_view tag, const Event& record) {
                         return internal::MarshalTaggedByTable(tag, static_cast<const T&>(record));
                       },
                       [](std::string_view data, Event* record) {
                         return json::Unmarshal(data, static_cast<T*>(record));
                       },
                   });
}

template <class T>
constexpr KindCase Kind(std::string_view tag, std::string_view zero, std::string_view filled) {
  return KindCase{tag, zero, filled, &CheckKind<T>};
}

// One operation kind as the catalogue lists it: its tag, its record's type name, and whether it is
// reserved.
struct Registered {
  std::string_view tag;
  std::string_view type;
  bool reserved;
};

// The registration table holds exactly the listed kinds, in order, each making a record of its
// type that OpType names by its tag.
inline void ExpectOpKinds(std::span<const internal::OpKind> kinds,
                          std::span<const Registered> want_table) {
  ASSERT_EQ(kinds.size(), want_table.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    const Registered& want = want_table[i];
    std::unique_ptr<Op> op = kinds[i].make();
    EXPECT_EQ(kinds[i].tag, want.tag);
    EXPECT_EQ(typeName(*op), want.type) << want.tag;
    EXPECT_EQ(OpType(op.get()), want.tag) << want.type;
    EXPECT_EQ(kinds[i].reserved, want.reserved) << want.tag;
  }
}

}  // namespace quelt::protocol::testing
