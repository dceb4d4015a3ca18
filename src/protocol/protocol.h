// The vocabulary front ends exchange with the agent: operations (`Op`, requests to the agent) and
// events (`Event`, notifications from it). Each concrete operation or event is a plain record with
// a JSON field table (QUELT_JSON_RECORD), registered once at start-up under a snake_case tag:
//
//   struct EventAgentMessageDelta : Event {
//     std::string ID;
//     std::string Delta;
//   };
//   QUELT_JSON_RECORD(EventAgentMessageDelta, (ID, "id", kOmitEmpty), (Delta, "delta"));
//   ...
//   registerEvent<EventAgentMessageDelta>("agent_message_delta");   // in the start-up tables
//
// The registry gives the tag of any record and writes an event as its envelope: the record's own
// members plus "type" holding the tag, all members sorted by name. Registration happens before
// anything reads the tables; afterwards they never change and are read from any task without
// locks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "base/json.h"
#include "base/result.h"
#include "protocol/envelope_layout.h"

namespace quelt::protocol {

// The base of every operation record; it only marks a record as an operation. A submitter builds
// one on the heap and the agent's dispatcher owns it from submission on.
struct Op {
  virtual ~Op() = default;
};

// The base of every event record, likewise a marker. Events are shared read-only by every
// subscriber that receives them.
struct Event {
  virtual ~Event() = default;
};

// Makes a new, zero-valued record of one kind.
using opFactory = std::unique_ptr<Op> (*)();
using eventFactory = std::unique_ptr<Event> (*)();

// The one event that is never registered: a chat run started. It is produced and consumed inside
// the process (run journal, stream translation) and never written as an envelope.
struct EventChatRunStarted : Event {
  std::string ID;
};
QUELT_JSON_RECORD(EventChatRunStarted, (ID, "id", kOmitEmpty));
QUELT_JSON_EXTERN(EventChatRunStarted);

// The tag of an operation or event; empty when it is absent or its kind is not registered.
std::string_view OpType(const Op* op);
std::string_view EventType(const Event* event);

// The record's string field `ID`; empty when the record is absent or has no such field.
std::string OpID(const Op* op);
std::string EventID(const Event* event);

// Overwrites the event's `ID`; does nothing when the event is absent or has no string `ID`.
void SetEventID(Event* event, std::string_view id);

// The envelope JSON of an event: its members and "type", sorted by name. Fails with
// "protocol.MarshalEvent: nil event", "protocol.MarshalEvent: unregistered type %s", or the
// record's own encoding failure.
Result<std::string> MarshalEvent(const Event* event);

// The type name of a record kind: the kind's name after its package, "protocol.OpUserTurn".
std::string typeName(const std::type_info& type);
template <class R>
requires std::is_polymorphic_v<R> std::string typeName(const R& record) {
  return typeName(typeid(record));
}
template <class R>
requires std::is_polymorphic_v<R> std::string typeName(const R* record) {
  return record ? typeName(typeid(*record)) : std::string();
}

// The envelope JSON of any record under `tag`.
template <class T>
Result<std::string> marshalTagged(std::string_view tag, const T& record) {
  if constexpr (internal::LaidOutRecord<T>) {
    std::string out;
    if (!internal::WriteEnvelope(&out, internal::LayoutOf<T>(), tag, &record)) return out;
    // Let the plain route report the failure, so that it is the error that route gives.
    return internal::MarshalTaggedByTable(tag, record);
  } else {
    return internal::MarshalTaggedByTable(tag, record);
  }
}

namespace internal {

// What the registry keeps of one kind besides its factory.
struct KindOps {
  // The kind's `ID` field, or nullptr when it has none.
  std::string* (*id_field)(void* record) = nullptr;
  // The envelope of a record of this kind (events only).
  Result<std::string> (*marshal)(std::string_view tag, const Event& record) = nullptr;
};

template <class T, class Base>
KindOps KindOpsOf() {
  KindOps ops;
  if constexpr (requires { requires std::is_same_v<decltype(T::ID), std::string>; }) {
    ops.id_field = [](void* record) { return &static_cast<T*>(static_cast<Base*>(record))->ID; };
  }
  if constexpr (std::is_same_v<Base, Event>) {
    ops.marshal = [](std::string_view tag, const Event& record) {
      return marshalTagged(tag, static_cast<const T&>(record));
    };
  }
  return ops;
}

void addOp(std::string_view tag, opFactory factory, KindOps ops);
void addEvent(std::string_view tag, eventFactory factory, KindOps ops);

// The factory of one record kind, shared by the registry and the start-up tables.
template <class T, class Base>
std::unique_ptr<Base> newRecord() {
  return std::make_unique<T>();
}

}  // namespace internal

// Add a record kind to the registry under `tag`; start-up only. A tag registered twice, or a kind
// registered under a second tag, stops the program: both are defects of the program itself.
template <class T>
void registerOp(std::string_view tag) {
  static_assert(std::is_base_of_v<Op, T>, "an operation record derives from protocol::Op");
  internal::addOp(tag, &internal::newRecord<T, Op>, internal::KindOpsOf<T, Op>());
}

template <class T>
void registerEvent(std::string_view tag) {
  static_assert(std::is_base_of_v<Event, T>, "an event record derives from protocol::Event");
  internal::addEvent(tag, &internal::newRecord<T, Event>, internal::KindOpsOf<T, Event>());
}

}  // namespace quelt::protocol
