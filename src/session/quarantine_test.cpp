/*
 * Checks how an answer that cannot be replayed is taken out of a session's history without being
 * lost. preserveQuarantinedOriginals is tested on plain lists, and
 * QuarantineUnsupportedAnthropicHistory on sessions in a store: the current view gets a
 * placeholder for the answer and its tool results, while the archive keeps or regains the
 * originals. Results are compared as lists of message contents, and the archive is read through a
 * fresh manager so that it comes from the store and not from memory.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider/history_hygiene.h"
#include "session/recovery.h"
#include "session/test_helpers.h"

namespace quelt::session {
namespace {

using testing::Contents;
using testing::Msg;

// An Anthropic answer holding a block the program cannot replay, with calls to the given ids.
provider::Message Unsupported(std::string content, std::vector<std::string> call_ids) {
  provider::Message m = Msg("assistant", std::move(content), 100);
  m.RawProtocol = std::string(provider::kProtocolAnthropicMessages);
  m.RawAssistant = json::RawMessage(
      R"({"role":"assistant","content":[{"type":"server_tool_use","id":"srv_1"}]})");
  // The histories below hold a ToolResult for each of these calls, so the quarantine has to take
  // those results out of the current view along with the answer.
  for (std::string& id : call_ids) m.ToolCalls.push_back({id, "function", {"exec", "{}"}});
  return m;
}

provider::Message ToolResult(std::string call_id) {
  provider::Message m = Msg("tool", "result " + call_id, 101);
  m.ToolCallID = std::move(call_id);
  return m;
}

const std::string kPlaceholder(provider::kQuarantinedAnswerText);

TEST(PreserveQuarantinedOriginalsTest, PutsRemovedMessagesBackInPlace) {
  const provider::Message u1 = Msg("user", "u1", 1), u2 = Msg("user", "u2", 2);
  const provider::Message bad = Msg("assistant", "bad", 3), t1 = Msg("tool", "t1", 4),
                          t2 = Msg("tool", "t2", 5), ph = Msg("assistant", "ph", 3);
  const provider::Message x = Msg("assistant", "x", 6);
  // before and after are the current view around a quarantine, archive is what the archive holds
  // at that point, and want is the archive that must come out. In the last case before holds x
  // twice and the archive once, so one more x is put back: messages are matched by count, not by
  // mere presence.
  struct Case {
    const char* name;
    std::vector<provider::Message> before, after, archive;
    std::vector<std::string> want;
  } cases[] = {
      {"archive lacks the answer and its results",
       {u1, bad, t1, t2, u2},
       {u1, ph, u2},
       {u1, u2},
       {"u1", "bad", "t1", "t2", "u2"}},
      {"archive already holds everything",
       {u1, bad, t1, u2},
       {u1, ph, u2},
       {u1, bad, t1, u2},
       {"u1", "bad", "t1", "u2"}},
      {"newest answer missing from the archive",
       {u1, bad, t1},
       {u1, ph},
       {u1},
       {"u1", "bad", "t1"}},
      {"duplicates count separately", {x, x, u2}, {u2}, {x, u2}, {"x", "x", "u2"}},
  };
  for (const Case& c : cases) {
    Result<std::vector<provider::Message>> got =
        preserveQuarantinedOriginals(c.before, c.after, c.archive);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(Contents(*got), c.want) << c.name;
  }
}

class QuarantineTest : public testing::ManagerTest {
 protected:
  struct Views {
    std::vector<std::string> current, archived;
  };
  // The views as a fresh manager reads them back from the store.
  Views Stored(std::string_view id) {
    // Replaces the fixture's manager, so a session taken earlier belongs to the old one and the
    // tests fetch it again before going on.
    manager_ = NewManager(data_.root());
    std::shared_ptr<Session> s = Get(id);
    return {Contents(s->GetMessages(ctx_)), Contents(s->ArchivedMessages(ctx_))};
  }
};

TEST_F(QuarantineTest, ReplayableHistoryIsLeftAlone) {
  std::shared_ptr<Session> s = Get("session_plain");
  provider::Message replayable = Msg("assistant", "fine", 2);
  replayable.RawProtocol = std::string(provider::kProtocolAnthropicMessages);
  // Holds five block kinds that can be replayed, none of them the server_tool_use of Unsupported,
  // so the protocol alone must not trigger the quarantine.
  replayable.RawAssistant = json::RawMessage(
      R"({"role":"assistant","content":[{"type":"text","text":"x"},{"type":"thinking","thinking":"t"},{"type":"tool_use","id":"c"},{"type":"image"},{"type":"redacted_thinking"}]})");
  ASSERT_FALSE(s->Append(ctx_, Msg("user", "hi", 1)));
  ASSERT_FALSE(s->Append(ctx_, replayable));
  // Taken after the appends, so an equal value later shows that the run committed nothing.
  const uint64_t revision = s->Metadata().Revision;
  auto [changed, err] = s->QuarantineUnsupportedAnthropicHistory(ctx_);
  EXPECT_FALSE(changed);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(s->Metadata().Revision, revision);
}

TEST_F(QuarantineTest, IsolatesTheAnswerAndKeepsTheOriginalsArchived) {
  std::shared_ptr<Session> s = Get("session_bad");
  const std::vector<provider::Message> history = {Msg("user", "u1", 1),
                                                  Unsupported("bad", {"a", "b"}), ToolResult("a"),
                                                  ToolResult("b"), Msg("user", "u2", 102)};
  // An archive that lacks the answer and its results, as after a compaction of the archive.
  ASSERT_FALSE(s->ReplaceMessageViews(ctx_, history, {history[0], history[4]}));
  const uint64_t revision = s->Metadata().Revision;

  auto [changed, err] = s->QuarantineUnsupportedAnthropicHistory(ctx_);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_GT(s->Metadata().Revision, revision);
  // Three messages shrink to one placeholder: the results of a and b go too, since the calls they
  // answer are no longer in the view. The archive gets the three back between u1 and u2.
  const std::vector<std::string> want_current = {"u1", kPlaceholder, "u2"};
  const std::vector<std::string> want_archive = {"u1", "bad", "result a", "result b", "u2"};
  EXPECT_EQ(Contents(s->GetMessages(ctx_)), want_current);
  Views stored = Stored("session_bad");
  EXPECT_EQ(stored.current, want_current);
  EXPECT_EQ(stored.archived, want_archive);

  // The placeholder is a plain answer: a second run finds nothing to do.
  s = Get("session_bad");
  auto [again, again_err] = s->QuarantineUnsupportedAnthropicHistory(ctx_);
  EXPECT_FALSE(again);
  EXPECT_FALSE(again_err);
}

TEST_F(QuarantineTest, NewestAnswerIsAppendedToTheArchive) {
  std::shared_ptr<Session> s = Get("session_new");
  ASSERT_FALSE(s->Append(ctx_, Msg("user", "u1", 1)));
  ASSERT_FALSE(s->Append(ctx_, Unsupported("bad", {"a"})));
  ASSERT_FALSE(s->Append(ctx_, ToolResult("a")));
  // Appends reach both views; the archive already holds everything and keeps its content.
  auto [changed, err] = s->QuarantineUnsupportedAnthropicHistory(ctx_);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(err);
  Views stored = Stored("session_new");
  EXPECT_EQ(stored.current, (std::vector<std::string>{"u1", kPlaceholder}));
  EXPECT_EQ(stored.archived, (std::vector<std::string>{"u1", "bad", "result a"}));

  // Second round, with the archive cut down to u1: the bad answer and its result are the newest
  // messages and no later one marks their place, so the originals have to go to the end.
  s = Get("session_new");
  ASSERT_FALSE(s->ReplaceMessageViews(
      ctx_, {Msg("user", "u1", 1), Unsupported("bad2", {"c"}), ToolResult("c")},
      {Msg("user", "u1", 1)}));
  ASSERT_TRUE(s->QuarantineUnsupportedAnthropicHistory(ctx_).first);
  EXPECT_EQ(Stored("session_new").archived, (std::vector<std::string>{"u1", "bad2", "result c"}));
}

}  // namespace
}  // namespace quelt::session
