/*
 * Pins the wire format and the rules of replicated checkpoints: exact canonical JSON, fixed
 * digests, validation results, the transfer limit and delta detection. Checkpoint builds a
 * snapshot whose Head matches its content, and the tests then alter it. Any later change leaves
 * Head stale, so a test that is not about the digest has to recompute it before calling Validate.
 * FitsTransfer does not compare Head, so the size tests can skip that.
 */
#include "conversation/replica.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "conversation/test_helpers.h"

namespace quelt::conversation {
namespace {

using Messages = std::vector<Message>;
using testing::Canon;
using testing::Msg;

// Everything but the kind is well formed, so a case that passes another kind fails on the kind
// alone.
Reference Ref(std::string kind = "file") {
  return Reference{
      .ID = std::string(64, 'a'), .Kind = std::move(kind), .Name = "", .ExecutorID = "origin"};
}

// A well-formed checkpoint: head set to its digest.
Snapshot Checkpoint(std::optional<Messages> current, std::optional<Messages> archive,
                    int64_t version = 2) {
  Snapshot s;
  s.SchemaVersion = version;
  s.OperationID = "op-1";
  s.ConversationID = "conv-1";
  s.SourceID = "desk";
  s.Current = std::move(current);
  s.Archive = std::move(archive);
  // Taken after every other member is set, since the digest covers them all. Parent stays empty.
  Result<std::string> digest = s.Digest();
  EXPECT_TRUE(digest.ok());
  s.Head = digest.ok() ? *digest : "";
  return s;
}

TEST(ReplicaRecordsTest, GoldenBytes) {
  // Every member gets a non-default value so that all twelve keys appear and their order is
  // checked.
  Message full;
  full.References = {Reference{
      .ID = std::string(64, 'f'), .Kind = "image", .Name = "图片", .ExecutorID = "cloud"}};
  full.ExecutorID = "exe";
  full.ExecutionTarget = "cloud";
  full.Role = "assistant";
  full.Content = "hi";
  full.RenderedMarkdown = "<p>";
  full.ToolCalls = {provider::ToolCall{.ID = "c1", .Type = "function", .Function = {}}};
  full.ToolCallID = "c0";
  full.Name = "read";
  // Negative on purpose: only zero is left out, not every value that is not positive.
  full.Timestamp = -5;
  full.ToolResultError = true;
  full.RunID = "r1";
  EXPECT_EQ(Canon(full),
            R"({"references":[{"id":")" + std::string(64, 'f') +
                R"(","kind":"image","name":"图片","executor_id":"cloud"}],"executor_id":"exe",)"
                R"("execution_target":"cloud","role":"assistant","content":"hi",)"
                R"("rendered_markdown":"\u003cp\u003e","tool_calls":[{"id":"c1","type":"function",)"
                R"("function":{"name":"","arguments":""}}],"tool_call_id":"c0","name":"read",)"
                R"("timestamp":-5,"tool_result_error":true,"run_id":"r1"})");
  // Role is the one key of a message written even when empty.
  EXPECT_EQ(Canon(Message{}), R"({"role":""})");

  // These pairs fix which keys vanish at their default. A segment from Start 0 with Count 1 is
  // just {"count":1}, and a receipt drops a false conflict while a policy writes its false flags.
  // The revision is the largest uint64_t and must keep all its digits. Absent runs give null,
  // empty runs [].
  const std::vector<std::pair<std::string, std::string>> records = {
      {Canon(Segment{}), "{}"},
      {Canon(Segment{.Start = 0, .Count = 1, .Messages = {}}), R"({"count":1})"},
      {Canon(Delta{}),
       R"({"delta_format":1,"schema_version":0,"operation_id":"","conversation_id":"",)"
       R"("source_id":"","parent":"","head":"","base":"","archive_keep":0})"},
      {Canon(Receipt{.OperationID = "o", .ConversationID = "c", .Head = "h", .Conflict = false}),
       R"({"operation_id":"o","conversation_id":"c","head":"h"})"},
      {Canon(Receipt{.OperationID = "", .ConversationID = "", .Head = "", .Conflict = true}),
       R"({"operation_id":"","conversation_id":"","head":"","conflict":true})"},
      {Canon(Policy{.Enabled = true, .ToolResults = false}),
       R"({"enabled":true,"tool_results":false})"},
      {Canon(Heartbeat{.SchemaVersion = 1, .ExecutorID = "e", .Runs = std::nullopt}),
       R"({"schema_version":1,"executor_id":"e","runs":null})"},
      {Canon(Heartbeat{.SchemaVersion = 1, .ExecutorID = "e", .Runs = std::vector<RunPresence>{}}),
       R"({"schema_version":1,"executor_id":"e","runs":[]})"},
      {Canon(RunPresence{.HistoryHead = "",
                         .ConversationID = "c",
                         .ExecutorID = "e",
                         .RunID = "r",
                         .Revision = 18446744073709551615u,
                         .State = "running",
                         .ObservedAt = 0,
                         .Online = false}),
       R"({"conversation_id":"c","executor_id":"e","run_id":"r",)"
       R"("revision":18446744073709551615,"state":"running","online":false})"},
  };
  for (const auto& [got, want] : records) EXPECT_EQ(got, want);
}

TEST(ReplicaDigestTest, GoldenDigests) {
  // Digests computed independently (sha256sum) over the expected canonical bytes.
  Snapshot empty_current = Checkpoint(Messages{}, std::nullopt);
  // The head is inserted from the object, since this comparison is about the layout; the next one
  // fixes the value.
  EXPECT_EQ(Canon(empty_current),
            R"({"schema_version":2,"operation_id":"op-1","conversation_id":"conv-1",)"
            R"("source_id":"desk","parent":"","head":")" +
                empty_current.Head + R"(","current":[],"archive":null})");
  // A fixed value catches a change of key order, omission or escaping, which Digest and Validate
  // alone would not, as both would change together.
  EXPECT_EQ(empty_current.Head, "9dfab741d2fbfe5645f20a9262de3cccf808d99daedd9ab4ec37ffc864c8cb06");

  // The absent window differs from the empty one.
  Snapshot null_current = Checkpoint(std::nullopt, std::nullopt);
  // Here "current" encodes as null instead of [], which is enough to change the digest.
  EXPECT_NE(null_current.Head, empty_current.Head);

  // The head is left out of the digest, so a well-formed checkpoint digests to its own head.
  Result<std::string> again = empty_current.Digest();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, empty_current.Head);

  // Text is digested in its escaped form.
  Message m = Msg("user", "a<b>&c\u2028d\b\f\x01");
  EXPECT_EQ(Canon(m), R"({"role":"user","content":"a\u003cb\u003e\u0026c\u2028d\b\f\u0001"})");
  EXPECT_EQ(Sha256Hex(Canon(m)),
            "1a74f492b99832e04b9eb7b9d793c345bf15cfe63c228e9854f767ef61fba504");
  // A lone 0xff byte is not valid UTF-8 and is encoded as the replacement character.
  EXPECT_EQ(Canon(Msg("user", "\xff")), R"({"role":"user","content":"\ufffd"})");
}

TEST(ReplicaValidateTest, Cases) {
  // When want_is and want_text are both empty, the checkpoint must validate.
  struct Case {
    std::string name;
    std::function<void(Snapshot&)> change;
    // True recomputes Head after the change, so that the changed member is what gets judged and
    // not a stale digest. The two head cases set it to false because the mismatch is what they
    // test.
    bool refresh_head;
    Error want_is;          // compared with Is
    std::string want_text;  // compared with the text when want_is is empty
  };
  // Lengths are tried on both sides of the limit: a source id of 256 bytes passes and 257 fails.
  // The case with two bad roles expects the one from the current window, which proves the order of
  // the checks, and its quote must come out escaped in the message.
  const std::vector<Case> cases = {
      {"well formed", [](Snapshot&) {}, true, {}, ""},
      {"version 0", [](Snapshot& s) { s.SchemaVersion = 0; }, true, ErrProtocol, ""},
      {"version 3", [](Snapshot& s) { s.SchemaVersion = 3; }, true, ErrProtocol, ""},
      {"empty operation id",
       [](Snapshot& s) { s.OperationID.clear(); },
       true,
       {},
       "invalid conversation checkpoint identity"},
      {"256-byte source id", [](Snapshot& s) { s.SourceID = std::string(256, 's'); }, true, {}, ""},
      {"257-byte source id",
       [](Snapshot& s) { s.SourceID = std::string(257, 's'); },
       true,
       {},
       "invalid conversation checkpoint identity"},
      {"257-byte conversation id",
       [](Snapshot& s) { s.ConversationID = std::string(257, 'c'); },
       true,
       {},
       "invalid conversation checkpoint identity"},
      {"version 1 with a reference",
       [](Snapshot& s) {
         // The reference itself is well formed, so the failure can only come from the version.
         s.SchemaVersion = 1;
         (*s.Archive)[0].References = {Ref()};
       },
       true, ErrProtocol, ""},
      {"version 2 with a reference",
       [](Snapshot& s) { (*s.Archive)[0].References = {Ref()}; },
       true,
       {},
       ""},
      {"bad reference kind", [](Snapshot& s) { (*s.Current)[0].References = {Ref("disk")}; }, true,
       ErrRestrictedContent, ""},
      {"257 references",
       [](Snapshot& s) { (*s.Current)[0].References.assign(257, Ref()); },
       true,
       {},
       "too many attachment references"},
      {"developer role",
       [](Snapshot& s) { (*s.Archive)[0].Role = "developer"; },
       true,
       {},
       R"(unsupported conversation role "developer")"},
      {"current window checked before the archive",
       [](Snapshot& s) {
         (*s.Archive)[0].Role = "developer";
         (*s.Current)[0].Role = "a\"b";
       },
       true,
       {},
       R"(unsupported conversation role "a\"b")"},
      {"head of other content",
       [](Snapshot& s) { (*s.Current)[0].Content = "changed"; },
       false,
       {},
       "conversation checkpoint digest mismatch"},
      {"empty head",
       [](Snapshot& s) { s.Head.clear(); },
       false,
       {},
       "conversation checkpoint digest mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, with one message in each list, because the changes index element 0
    // of either.
    Snapshot s = Checkpoint(Messages{Msg("user", "q")}, Messages{Msg("system", "s")});
    c.change(s);
    if (c.refresh_head) {
      Result<std::string> digest = s.Digest();
      // A failed ASSERT leaves the whole test, so later cases would not run; the EXPECT checks
      // below let the loop go on.
      ASSERT_TRUE(digest.ok());
      s.Head = *digest;
    }
    Error err = s.Validate();
    if (c.want_is) {
      EXPECT_TRUE(Is(err, c.want_is)) << err.Message();
    } else if (c.want_text.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.want_text);
    }
  }
}

TEST(ReplicaValidateTest, ReferenceRules) {
  struct Case {
    std::string name;
    Reference ref;
    bool ok;
  };
  const std::string hex(64, '0');
  // The first case sits exactly on the limits, a 4096-byte name and a 256-byte executor id. Each
  // of the others breaks a single rule, so a failure points to that rule.
  const std::vector<Case> cases = {
      {"plain", {hex, "literature", std::string(4096, 'n'), std::string(256, 'e')}, true},
      {"short id", {std::string(63, '0'), "url", "", "e"}, false},
      {"upper-case id", {std::string(64, 'A'), "url", "", "e"}, false},
      {"long name", {hex, "url", std::string(4097, 'n'), "e"}, false},
      {"no executor", {hex, "url", "", ""}, false},
      {"257-byte executor", {hex, "url", "", std::string(257, 'e')}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Reference> refs = {c.ref};
    Error err = ValidateReferences(refs);
    EXPECT_EQ(!err, c.ok);
    if (!c.ok) {
      // With one reference the count limit cannot be the cause, so every refusal has to be this
      // error.
      EXPECT_TRUE(Is(err, ErrRestrictedContent));
    }
  }
  // Exactly 256 references are accepted, and so are identical ones: nothing asks for distinct ids.
  // The 257 case is in the table above.
  EXPECT_FALSE(ValidateReferences(std::vector<Reference>(256, Ref())));
}

// Pads the content of the last message of `list` so that the checkpoint's canonical JSON is
// exactly `bytes` long.
void PadTo(Snapshot& s, std::vector<Message>& list, size_t bytes) {
  // The list must belong to s, because the size is measured through s.
  const size_t now = Canon(s).size();
  ASSERT_LE(now, bytes);
  // Each 'x' adds one byte, as it needs no escaping. The content must not be empty beforehand, or
  // the first 'x' would also bring in the omitted "content" key and overshoot the size.
  list.back().Content.append(bytes - now, 'x');
  ASSERT_EQ(Canon(s).size(), bytes);
}

TEST(ReplicaTransferTest, LimitIsExactlySixteenMebibytes) {
  // 16 * 1024 * 1024 = 16777216, written out so that a change of the constant is noticed.
  ASSERT_EQ(kMaxTransferBytes, 16777216);
  struct Shape {
    std::string name;
    std::optional<Messages> current, archive;
    bool pad_current;
  };
  // The shapes vary what surrounds the messages: null for an absent list, brackets for a present
  // one, and commas between messages, two of them for three messages. A miscount of any of these
  // by one byte would show at the limit.
  const std::vector<Shape> shapes = {
      {"one current message, absent archive", Messages{Msg("user", "a")}, std::nullopt, true},
      {"absent current, several archive messages", std::nullopt,
       Messages{Msg("user", "a"), Msg("assistant", "b"), Msg("user", "c")}, false},
      {"both present", Messages{Msg("user", "a"), Msg("user", "b")}, Messages{Msg("tool", "c")},
       false},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Snapshot s = Checkpoint(shape.current, shape.archive);
    // Padding leaves Head out of date but still 64 characters long, so the measured size is right.
    PadTo(s, shape.pad_current ? *s.Current : *s.Archive, kMaxTransferBytes);
    Result<bool> fits = s.FitsTransfer();
    ASSERT_TRUE(fits.ok());
    EXPECT_TRUE(*fits);
    (shape.pad_current ? *s.Current : *s.Archive).back().Content.push_back('x');
    // One byte more, 16777217 in all, must no longer fit.
    fits = s.FitsTransfer();
    ASSERT_TRUE(fits.ok());
    EXPECT_FALSE(*fits);
  }
  // The head counts.
  Snapshot s = Checkpoint(Messages{Msg("user", "a")}, std::nullopt);
  PadTo(s, *s.Current, kMaxTransferBytes);
  // Grows the head from 64 to 65 characters, which alone pushes a checkpoint at the limit over it.
  s.Head.push_back('0');
  EXPECT_FALSE(*s.FitsTransfer());
}

TEST(ReplicaIsDeltaTest, Payloads) {
  Result<std::string> delta = json::Marshal(Delta{});
  // Both payloads come from the real encoder, so this also fails if "delta_format" stops being the
  // first key of a delta.
  Result<std::string> snapshot = json::Marshal(Checkpoint(std::nullopt, std::nullopt));
  ASSERT_TRUE(delta.ok() && snapshot.ok());
  EXPECT_TRUE(IsDelta(*delta));
  EXPECT_FALSE(IsDelta(*snapshot));
  // The bare prefix is enough, though it is not complete JSON. Without the colon, or with a space
  // after the brace, it no longer matches.
  EXPECT_TRUE(IsDelta(R"({"delta_format":)"));
  EXPECT_FALSE(IsDelta(R"({"delta_format")"));
  EXPECT_FALSE(IsDelta(R"({ "delta_format":1})"));
  EXPECT_FALSE(IsDelta(""));
}

}  // namespace
}  // namespace quelt::conversation
