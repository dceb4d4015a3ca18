/*
 * Checks the registry of operations and events, and the envelopes it writes, using record kinds
 * declared here plus a few from the real catalogue. The test kinds are registered once while this
 * file is initialised, since the registry is shared by the whole process and refuses a second
 * registration. Envelopes are compared both with literal text and with the output of
 * MarshalTaggedByTable, the slower route that serves as the reference. The death tests attempt
 * their forbidden registrations in a child process, so the tables seen by the other tests stay as
 * they were.
 */
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/conversation_ops.h"
#include "protocol/settings_ops.h"
#include "protocol/turn_events.h"

namespace quelt::protocol {

// Records of the shapes the catalogue uses, registered like the catalogue's own.
struct TestOpTurn : Op {
  std::string ID;
  std::string Text;
};
QUELT_JSON_RECORD(TestOpTurn, (ID, "id"), (Text, "text"));

// Registered under "test_shared", the same tag as TestEventShared, to show that operations and
// events have separate tag tables.
struct TestOpShared : Op {
  std::string ID;
};
QUELT_JSON_RECORD(TestOpShared, (ID, "id"));

// Has no ID member, so KindOpsOf leaves id_field null for it and OpID has to answer with an empty
// string.
struct TestOpNoID : Op {
  int64_t Count = 0;
};
QUELT_JSON_RECORD(TestOpNoID, (Count, "count"));

struct TestEventDelta : Event {
  std::string ID;
  std::string Delta;
};
QUELT_JSON_RECORD(TestEventDelta, (ID, "id", kOmitEmpty), (Delta, "delta"));

// With no members of its own, its envelope consists of the tag alone.
struct TestEventEmpty : Event {};
QUELT_JSON_RECORD(TestEventEmpty, );

struct TestEventShared : Event {
  std::string ID;
};
QUELT_JSON_RECORD(TestEventShared, (ID, "id", kOmitEmpty));

// A plain nested record, not an event. Output disappears at zero, while an empty Notes is written
// as null.
struct TestUsage {
  int64_t Input = 0;
  int64_t Output = 0;
  std::vector<std::string> Notes;
};
QUELT_JSON_RECORD(TestUsage, (Input, "input"), (Output, "output", kOmitEmpty), (Notes, "notes"));

// Embedded in TestEventWide through kEmbed, so session_id and final stand among the event's own
// members and not in a nested object.
struct TestHeader {
  std::string SessionID;
  bool Final = false;
};
QUELT_JSON_RECORD(TestHeader, (SessionID, "session_id"), (Final, "final", kOmitEmpty));

// Supplies inherited members and is not registered itself. Zeta sorts after "type", so the tag
// can't simply be appended at the end of the envelope.
struct TestEventBase : Event {
  std::string ID;
  std::string Zeta;
};
QUELT_JSON_RECORD(TestEventBase, (ID, "id", kOmitEmpty), (Zeta, "zeta"));

// Every kind of member: nested records, maps, unset and empty lists, escapes, raw JSON, numbers,
// an embedded record, a base record, an in-process field and names sorting around "type".
struct TestEventWide : TestEventBase {
  std::string Text;
  TestUsage Usage;
  // The unique_ptr makes the record move-only and gives a nested record that may be absent,
  // written as null.
  std::unique_ptr<TestUsage> Last;
  std::map<std::string, int64_t> Counts;
  std::vector<std::string> Tags;
  // The optional keeps a list that was never set apart from one that is set but empty.
  std::optional<std::vector<std::string>> Labels;
  json::RawMessage Payload;
  double Ratio = 0;
  uint64_t Big = 0;
  bool Done = false;
  TestHeader Header;
  // Written as "Type", which differs from "type" by case alone: the tag must not replace it, and
  // the capital sorts ahead of all the lower-case names.
  std::string Upper;
  // Its member name contains characters that are escaped in the output, so names need the same
  // escaping as values.
  std::string Odd;
  std::string Cache;
};
QUELT_JSON_RECORD_EXTENDS(TestEventWide, TestEventBase, (Text, "text"), (Usage, "usage"),
                          (Last, "last"), (Counts, "counts"), (Tags, "tags"), (Labels, "labels"),
                          (Payload, "payload"), (Ratio, "ratio"), (Big, "big", kOmitEmpty),
                          (Done, "done", kOmitEmpty), (Header, kEmbed), (Upper, "Type"),
                          (Odd, "a<b&c"), (Cache, kInProcessOnly));

// A record with its own member named "type", which the tag replaces.
struct TestEventTyped : Event {
  std::string ID;
  std::string Type;
  double Score = 0;
};
QUELT_JSON_RECORD(TestEventTyped, (ID, "id", kOmitEmpty), (Type, "type"), (Score, "score"));

// Left out of the registrations below, so that an unknown kind is at hand.
struct TestEventUnregistered : Event {
  std::string ID;
};
QUELT_JSON_RECORD(TestEventUnregistered, (ID, "id"));

namespace {

// Initialisers within one source file run in order of definition, so these kinds are registered
// before the start-up strings below are computed and long before a test runs.
const bool kRegistered = [] {
  registerOp<TestOpTurn>("test_turn");
  registerOp<TestOpShared>("test_shared");
  registerOp<TestOpNoID>("test_no_id");
  registerEvent<TestEventDelta>("test_delta");
  registerEvent<TestEventEmpty>("test_empty");
  registerEvent<TestEventShared>("test_shared");
  registerEvent<TestEventWide>("test_wide");
  registerEvent<TestEventTyped>("test_typed");
  return true;
}();

// Read while this file is initialised. Test files are linked ahead of the package's own, so this
// runs before any dynamic initialiser of the package: the catalogue must be complete without one.
const std::string kStartupEnvelope = [] {
  EventAgentMessageDelta delta;
  delta.Delta = "hi";
  Result<std::string> out = MarshalEvent(&delta);
  // A failure returns its message in place of the envelope, so the later comparison shows the
  // reason.
  return out.ok() ? *out : out.err().Message();
}();
// An unregistered kind would leave its side of the blank empty: without OpUserTurn the result
// would be " list_skills".
const std::string kStartupOpTags = [] {
  OpUserTurn turn;
  OpListSkills skills;
  return std::string(OpType(&turn)) + " " + std::string(OpType(&skills));
}();

// Takes the base type, so the kind is found from the record's dynamic type, as it is for real
// callers.
std::string Envelope(const Event& event) {
  Result<std::string> out = MarshalEvent(&event);
  EXPECT_TRUE(out.ok()) << out.err().Message();
  return out.ok() ? *out : "";
}

// Skips the registry: the tag is passed in, and the field table is chosen by the static type T.
// Callers must therefore hand over the concrete record, not an Event.
template <class T>
std::string ByTable(std::string_view tag, const T& record) {
  Result<std::string> out = internal::MarshalTaggedByTable(tag, record);
  EXPECT_TRUE(out.ok()) << out.err().Message();
  return out.ok() ? *out : "";
}

TEST(ProtocolTest, TagsAndTypeNames) {
  ASSERT_TRUE(kRegistered);
  TestOpTurn op;
  TestEventDelta delta;
  EXPECT_EQ(OpType(&op), "test_turn");
  EXPECT_EQ(EventType(&delta), "test_delta");
  EXPECT_EQ(OpType(nullptr), "");
  EXPECT_EQ(EventType(nullptr), "");
  // Unregistered kinds give an empty tag here; only writing an envelope treats them as an error.
  TestEventUnregistered unregistered;
  EXPECT_EQ(EventType(&unregistered), "");
  EventChatRunStarted started;
  EXPECT_EQ(EventType(&started), "");

  // A tag may name both an operation and an event.
  TestOpShared shared_op;
  TestEventShared shared_event;
  EXPECT_EQ(OpType(&shared_op), "test_shared");
  EXPECT_EQ(EventType(&shared_event), "test_shared");

  // The same name whether the record or a reference to it is presented, also through its base.
  const Event& as_base = delta;
  EXPECT_EQ(typeName(delta), "protocol.TestEventDelta");
  EXPECT_EQ(typeName(&as_base), "protocol.TestEventDelta");
  EXPECT_EQ(typeName(&started), "protocol.EventChatRunStarted");
}

TEST(ProtocolTest, CatalogueIsCompleteDuringStaticInitialisation) {
  // Both strings were computed before main. Computing them inside the test would say nothing about
  // the state of the catalogue during start-up.
  EXPECT_EQ(kStartupEnvelope, R"({"delta":"hi","type":"agent_message_delta"})");
  EXPECT_EQ(kStartupOpTags, "user_turn list_skills");
}

TEST(ProtocolTest, IDs) {
  TestOpTurn op;
  EXPECT_EQ(OpID(&op), "");
  op.ID = "op-1";
  EXPECT_EQ(OpID(&op), "op-1");
  TestOpNoID no_id;
  EXPECT_EQ(OpID(&no_id), "");
  EXPECT_EQ(OpID(nullptr), "");

  TestEventDelta delta;
  delta.ID = "old";
  SetEventID(&delta, "op-2");
  EXPECT_EQ(delta.ID, "op-2");
  EXPECT_EQ(EventID(&delta), "op-2");

  // A base record's ID is the record's own.
  TestEventWide wide;
  // KindOpsOf looks for T::ID, which also finds an inherited member, so the derived record needs
  // no ID of its own.
  SetEventID(&wide, "op-3");
  EXPECT_EQ(wide.ID, "op-3");
  EXPECT_EQ(EventID(&wide), "op-3");

  // The unregistered chat-run event still has its id.
  EventChatRunStarted started;
  // Access to the ID works without a registration, although EventType gives an empty tag for this
  // same kind.
  SetEventID(&started, "run-1");
  EXPECT_EQ(EventID(&started), "run-1");

  TestEventEmpty empty;
  // Without an ID member the call changes nothing, and the null event below is ignored in the same
  // way.
  SetEventID(&empty, "op-4");
  EXPECT_EQ(EventID(&empty), "");
  SetEventID(nullptr, "op-5");
  EXPECT_EQ(EventID(nullptr), "");
}

TEST(ProtocolTest, MarshalEventFailures) {
  Result<std::string> nil = MarshalEvent(nullptr);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.err().Message(), "protocol.MarshalEvent: nil event");

  EventChatRunStarted started;
  started.ID = "run-1";
  Result<std::string> unregistered = MarshalEvent(&started);
  ASSERT_FALSE(unregistered.ok());
  EXPECT_EQ(unregistered.err().Message(),
            "protocol.MarshalEvent: unregistered type protocol.EventChatRunStarted");

  // An encoding failure is the record encoder's own, on either route.
  TestEventWide wide;
  // JSON has no number for NaN, so encoding fails. For a laid-out record marshalTagged then
  // discards the partial text and runs the table route, whose error is the one returned.
  wide.Ratio = std::nan("");
  Result<std::string> nan = MarshalEvent(&wide);
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.err().Message(), json::Marshal(wide).err().Message());

  // So is a failure of the member the tag replaces.
  TestEventTyped typed;
  // Infinity has no JSON number either, so Score makes the encoding fail.
  typed.Score = std::numeric_limits<double>::infinity();
  Result<std::string> inf = MarshalEvent(&typed);
  ASSERT_FALSE(inf.ok());
  EXPECT_EQ(inf.err().Message(), json::Marshal(typed).err().Message());
}

TEST(ProtocolTest, EnvelopeMembersSortedWithType) {
  TestEventDelta delta;
  delta.ID = "op-1";
  delta.Delta = "Hello";
  // Declared as ID then Delta, but written as delta, id, type: envelopes sort by name, unlike the
  // record's own JSON.
  EXPECT_EQ(Envelope(delta), R"({"delta":"Hello","id":"op-1","type":"test_delta"})");

  // An empty delta is still written; an empty id is left out.
  TestEventDelta bare;
  EXPECT_EQ(Envelope(bare), R"({"delta":"","type":"test_delta"})");

  TestEventEmpty empty;
  EXPECT_EQ(Envelope(empty), R"({"type":"test_empty"})");

  TestEventTyped typed;
  typed.Type = "mine";
  typed.Score = 1.5;
  // The record's "mine" is gone and the tag stands in its place, once; the empty ID is omitted.
  EXPECT_EQ(Envelope(typed), R"({"score":1.5,"type":"test_typed"})");

  TestEventWide wide;
  // Order is by byte value, so "Type" precedes the lower-case names and "text" comes before
  // "type". Missing are the zero-valued optional members big, done, final and id, and Cache, which
  // is never written.
  EXPECT_EQ(Envelope(wide),
            R"({"Type":"","a\u003cb\u0026c":"","counts":null,"labels":null,"last":null,)"
            R"("payload":null,"ratio":0,"session_id":"","tags":null,"text":"","type":"test_wide",)"
            R"("usage":{"input":0,"notes":null},"zeta":""})");
}

// The envelope written member by member is byte for byte the one the plain route gives: encode
// the record, read it back as a table, add "type", write the table sorted.
TEST(ProtocolTest, EnvelopeMatchesPlainRoute) {
  std::vector<std::unique_ptr<Event>> events;

  auto delta = std::make_unique<TestEventDelta>();
  delta->ID = "op-1";
  // Mixes characters that call for escaping with a control character, the line separator U+2028,
  // two bytes that are not valid UTF-8, and multi-byte text. The blank after \x01 also ends that
  // hex escape.
  delta->Delta = "a <b> & \"c\"\n\t\x01 \u2028 \xff\xfe 日本語 \\ /";
  events.push_back(std::move(delta));
  events.push_back(std::make_unique<TestEventDelta>());
  events.push_back(std::make_unique<TestEventEmpty>());

  auto full = std::make_unique<TestEventWide>();
  full->ID = "op-2";
  full->Zeta = "last";
  full->Text = "<script>&amp;</script>";
  full->Usage = {12, 34, {"x", "y<z"}};
  full->Last = std::make_unique<TestUsage>(TestUsage{1, 0, {}});
  // Keys sort as strings, not numbers: "10", "9", "<k>", "a", "b".
  full->Counts = {{"b", 2}, {"a", -1}, {"10", 10}, {"9", 9}, {"<k>", 0}};
  full->Tags = {"t1", "", "t\u00e9"};
  full->Labels = std::vector<std::string>{};
  // Raw JSON with stray blanks, keys out of order and an escaped letter, so both routes must
  // normalise it to the same bytes.
  full->Payload = json::RawMessage(R"( { "z" : [1, 2 , {"<":null}], "a": "\u00e9&" } )");
  full->Ratio = 1e21;
  // The largest value, 18446744073709551615, doesn't fit a double exactly, so a route that read
  // numbers back as doubles would change its digits.
  full->Big = std::numeric_limits<uint64_t>::max();
  full->Done = true;
  full->Header = {"sess-1", true};
  full->Upper = "TYPE";
  full->Odd = "odd";
  full->Cache = "never written";
  events.push_back(std::move(full));
  events.push_back(std::make_unique<TestEventWide>());

  auto small = std::make_unique<TestEventWide>();
  // Together with 1e21 above, this tries the number formatting at a very small and a very large
  // magnitude.
  small->Ratio = 1e-7;
  small->Labels = std::vector<std::string>{"only"};
  small->Counts = {{"", 0}};
  events.push_back(std::move(small));

  auto typed = std::make_unique<TestEventTyped>();
  typed->ID = "op-3";
  typed->Type = "overridden";
  typed->Score = -0.25;
  events.push_back(std::move(typed));

  for (const auto& event : events) {
    SCOPED_TRACE(typeName(event.get()));
    std::string tag(EventType(event.get()));
    std::string want;
    // ByTable needs the concrete type, hence the casts. The four kinds don't derive from one
    // another, so at most one line sets the expected text.
    if (auto* e = dynamic_cast<TestEventDelta*>(event.get())) want = ByTable(tag, *e);
    if (auto* e = dynamic_cast<TestEventEmpty*>(event.get())) want = ByTable(tag, *e);
    if (auto* e = dynamic_cast<TestEventWide*>(event.get())) want = ByTable(tag, *e);
    if (auto* e = dynamic_cast<TestEventTyped*>(event.get())) want = ByTable(tag, *e);
    // Stops the test if an event kind is added to the list without a matching cast above.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(Envelope(*event), want);
  }
}

using ProtocolDeathTest = ::testing::Test;

TEST(ProtocolDeathTest, DuplicateRegistrationStopsStartup) {
  ASSERT_TRUE(kRegistered);
  // TestOpNoID already has a tag, so this call breaks both rules; the expected message shows that
  // the duplicate tag is reported first.
  EXPECT_DEATH(registerOp<TestOpNoID>("test_turn"), "protocol: duplicate op tag \"test_turn\"");
  EXPECT_DEATH(registerEvent<TestEventUnregistered>("test_delta"),
               "protocol: duplicate event tag \"test_delta\"");
  // Here the tag is new and the kind is not, which reaches the second check. The expected text is
  // matched as a regular expression against the child's error output, so its dots match any
  // character.
  EXPECT_DEATH(registerOp<TestOpTurn>("test_turn_again"),
               "protocol: op type protocol.TestOpTurn already registered as \"test_turn\"");
  EXPECT_DEATH(registerEvent<TestEventDelta>("test_delta_again"),
               "protocol: event type protocol.TestEventDelta already registered as "
               "\"test_delta\"");
}

}  // namespace
}  // namespace quelt::protocol
