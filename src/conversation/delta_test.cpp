/*
 * Checks that a conversation checkpoint survives being sent as a difference. `Diff` turns a base
 * and a next snapshot into a `Delta`, which is encoded to JSON, decoded and applied to the same
 * base, and the result must equal the next snapshot. The other tests pin the JSON form, the errors
 * for altered deltas and the size limit. Snapshots come from `Checkpoint`, which stamps each with
 * its own digest, so a test chains two of them by passing the first one's `Head` as the second
 * one's parent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversation/replica.h"
#include "conversation/test_helpers.h"

namespace quelt::conversation {
namespace {

using Messages = std::vector<Message>;
using testing::Canon;
using testing::Msg;

// An absent window (`std::nullopt`) and an empty one are different inputs, and the cases below use
// both. `Head` is set last because the digest is taken from the fields filled in before it.
Snapshot Checkpoint(std::optional<Messages> current, std::optional<Messages> archive,
                    std::string parent = "") {
  Snapshot s;
  s.SchemaVersion = 2;
  s.OperationID = "op";
  s.ConversationID = "conv";
  s.SourceID = "desk";
  s.Parent = std::move(parent);
  s.Current = std::move(current);
  s.Archive = std::move(archive);
  Result<std::string> digest = s.Digest();
  EXPECT_TRUE(digest.ok());
  s.Head = digest.ok() ? *digest : "";
  return s;
}

// Equal indexes give equal messages, so `Numbered(4)` begins with all of `Numbered(3)`, and
// `Numbered(2, 5)` gives m5 and m6 to continue `Numbered(5)`.
Messages Numbered(int n, int from = 0) {
  Messages out;
  for (int i = from; i < from + n; ++i) out.push_back(Msg("user", "m" + std::to_string(i)));
  return out;
}

// Points at `count` messages of the rebuilt archive from `start`, so `Ref(4, 3)` stands for
// messages 4, 5 and 6.
Segment Ref(int64_t start, int64_t count) {
  return Segment{.Start = start, .Count = count, .Messages = {}};
}
Segment Literal(Messages m) { return Segment{.Start = 0, .Count = 0, .Messages = std::move(m)}; }

TEST(DeltaTest, DiffThenApplyRebuildsNext) {
  const Messages a5 = Numbered(5);
  Messages a7 = a5;
  for (const Message& m : Numbered(2, 5)) a7.push_back(m);
  const Snapshot base = Checkpoint(Messages{Msg("user", "q")}, a5);

  struct Case {
    std::string name;
    // Null stands for having no earlier checkpoint; the delta's `Base` must then be empty.
    const Snapshot* base;
    Snapshot next;
    // Leading archive messages reused from the base; `want_archive` counts those sent after them.
    // For a5 to a7 this is 5 and 2, and for the edited archive, which differs at index 2, it is 2
    // and 1.
    int64_t want_keep;
    size_t want_archive;
    std::vector<Segment> want_current;
  };
  // Message 0 does not follow message 6, so they become two references; the two unknown messages
  // share one literal, and 3 and 4 are adjacent and form one run.
  Messages mixed = {a7[6], a7[0], Msg("assistant", "new"), Msg("user", "newer"), a7[3], a7[4]};
  const std::vector<Case> cases = {
      {"no base: whole archive travels",
       nullptr,
       Checkpoint(Messages{a5[1]}, a5),
       0,
       5,
       {Ref(1, 1)}},
      {"archive extended by two", &base, Checkpoint(Messages{}, a7, base.Head), 5, 2, {}},
      {"current is the last three archive messages",
       &base,
       Checkpoint(Messages{a7[4], a7[5], a7[6]}, a7, base.Head),
       5,
       2,
       {Ref(4, 3)}},
      {"current repeats archive message 0",
       &base,
       Checkpoint(Messages{a7[0]}, a7, base.Head),
       5,
       2,
       {Ref(0, 1)}},
      {"mixed literal and reference runs",
       &base,
       Checkpoint(mixed, a7, base.Head),
       5,
       2,
       {Ref(6, 1), Ref(0, 1), Literal({mixed[2], mixed[3]}), Ref(3, 2)}},
      {"empty current window", &base, Checkpoint(Messages{}, a5, base.Head), 5, 0, {}},
      {"absent current window", &base, Checkpoint(std::nullopt, a5, base.Head), 5, 0, {}},
      {"absent archive",
       &base,
       Checkpoint(Messages{a5[0]}, std::nullopt, base.Head),
       0,
       0,
       {Literal({a5[0]})}},
      {"archive rewritten from the middle",
       &base,
       Checkpoint(Messages{}, Messages{a5[0], a5[1], Msg("user", "edited")}, base.Head),
       2,
       1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Delta> d = Diff(c.base, c.next);
    ASSERT_TRUE(d.ok()) << d.err().Message();
    EXPECT_EQ(d->Base, c.base ? c.base->Head : "");
    EXPECT_EQ(d->Head, c.next.Head);
    EXPECT_EQ(d->ArchiveKeep, c.want_keep);
    EXPECT_EQ(d->Archive.size(), c.want_archive);
    EXPECT_EQ(d->Current, c.want_current);
    // An absent window and an empty one both carry no messages, so only these flags tell them
    // apart.
    EXPECT_EQ(d->NullArchive, !c.next.Archive);
    EXPECT_EQ(d->NullCurrent, !c.next.Current);

    // Through the wire form and back, as a peer receives it.
    Delta received;
    ASSERT_FALSE(json::Unmarshal(Canon(*d), &received));
    Result<Snapshot> rebuilt = received.Apply(c.base);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.err().Message();
    EXPECT_EQ(Canon(*rebuilt), Canon(c.next));
  }
}

TEST(DeltaTest, SegmentWireForm) {
  const Messages a = Numbered(4);
  Result<Delta> d = Diff(nullptr, Checkpoint(Messages{a[0], a[1], a[3]}, a));
  ASSERT_TRUE(d.ok());
  const std::string json = Canon(*d);
  // A run from archive message 0 is written without "start".
  EXPECT_NE(json.find(R"("current":[{"count":2},{"start":3,"count":1}])"), std::string::npos)
      << json;
  EXPECT_TRUE(json.starts_with(R"({"delta_format":1,"schema_version":2,)")) << json;
  EXPECT_EQ(json.find("null_"), std::string::npos);
}

TEST(DeltaTest, ApplyRefusals) {
  const Snapshot base = Checkpoint(Messages{}, Numbered(3));
  const Snapshot next = Checkpoint(Messages{}, Numbered(4), base.Head);
  Result<Delta> good = Diff(&base, next);
  ASSERT_TRUE(good.ok());
  // The unaltered delta has to apply, or the refusals below could come from something other than
  // their change.
  ASSERT_TRUE(good->Apply(&base).ok());

  struct Case {
    std::string name;
    std::function<void(Delta&)> change;
    bool with_base;
    Error want_is;
    std::string want_text;
  };
  const std::string invalid = "invalid conversation delta";
  // The base archive holds three messages and the rebuilt one four. Keeping 4 is therefore one too
  // many, and `Ref(2, 3)` would need index 4 when the last is 3. With `INT64_MAX` messages from 1,
  // start plus count does not fit in `int64_t`, so the bound check has to refuse it without
  // relying on that sum.
  const std::vector<Case> cases = {
      {"format 2", [](Delta& d) { d.DeltaFormat = 2; }, true, ErrProtocol, ""},
      {"other base head", [](Delta& d) { d.Base = std::string(64, '0'); }, true, ErrConflict, ""},
      {"empty delta base with a base", [](Delta& d) { d.Base.clear(); }, true, ErrConflict, ""},
      {"delta base without a base", [](Delta&) {}, false, ErrConflict, ""},
      {"keep beyond the base archive", [](Delta& d) { d.ArchiveKeep = 4; }, true, {}, invalid},
      {"negative keep", [](Delta& d) { d.ArchiveKeep = -1; }, true, {}, invalid},
      {"literal with a count",
       [](Delta& d) {
         d.Current = {Segment{.Start = 0, .Count = 1, .Messages = {Msg("user", "x")}}};
       },
       true,
       {},
       invalid},
      {"literal with a start",
       [](Delta& d) {
         d.Current = {Segment{.Start = 1, .Count = 0, .Messages = {Msg("user", "x")}}};
       },
       true,
       {},
       invalid},
      {"reference past the archive", [](Delta& d) { d.Current = {Ref(2, 3)}; }, true, {}, invalid},
      {"reference starting past the archive",
       [](Delta& d) { d.Current = {Ref(5, 1)}; },
       true,
       {},
       invalid},
      {"reference of nothing", [](Delta& d) { d.Current = {Ref(0, 0)}; }, true, {}, invalid},
      {"negative start", [](Delta& d) { d.Current = {Ref(-1, 2)}; }, true, {}, invalid},
      {"overflowing reference",
       [](Delta& d) { d.Current = {Ref(1, INT64_MAX)}; },
       true,
       {},
       invalid},
      {"tampered content",
       [](Delta& d) { d.Archive[0].Content = "forged"; },
       true,
       {},
       "conversation checkpoint digest mismatch"},
      {"unknown role",
       [](Delta& d) { d.Archive[0].Role = "developer"; },
       true,
       {},
       R"(unsupported conversation role "developer")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delta d = *good;
    c.change(d);
    Result<Snapshot> out = d.Apply(c.with_base ? &base : nullptr);
    ASSERT_FALSE(out.ok());
    if (c.want_is) {
      EXPECT_TRUE(Is(out.err(), c.want_is)) << out.err().Message();
    } else {
      EXPECT_EQ(out.err().Message(), c.want_text);
    }
  }
}

TEST(DeltaTest, OversizeRefusedBeforeBuilding) {
  // One archive message of 1 MiB repeated 17 times by one small delta.
  const Snapshot base = Checkpoint(Messages{}, Messages{Msg("user", std::string(1 << 20, 'x'))});
  // `Head` is left unset and cannot match, so whichever error comes back shows which check stopped
  // the delta: size or digest.
  Delta d;
  d.SchemaVersion = 2;
  d.OperationID = d.ConversationID = d.SourceID = "x";
  d.Base = base.Head;
  d.ArchiveKeep = 1;
  d.Current.assign(17, Ref(0, 1));
  Result<Snapshot> out = d.Apply(&base);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(out.err(), ErrTooLarge)) << out.err().Message();

  // Fourteen copies (with the archive, 15 MiB) still fit; the refusal then comes from the forged
  // head.
  d.Current.assign(14, Ref(0, 1));
  out = d.Apply(&base);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.err().Message(), "conversation checkpoint digest mismatch");

  // A checkpoint over the limit has no delta either.
  Snapshot big = Checkpoint(Messages(17, base.Archive->front()), base.Archive);
  // `Checkpoint` expects the digest of `big` to succeed, so the size refusal comes from `Diff`
  // itself.
  Result<Delta> diff = Diff(&base, big);
  ASSERT_FALSE(diff.ok());
  EXPECT_TRUE(Is(diff.err(), ErrTooLarge));
}

}  // namespace
}  // namespace quelt::conversation
