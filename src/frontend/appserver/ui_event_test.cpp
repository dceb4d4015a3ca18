// The UI form of agent events as golden cases: the table's shapes, the cuts and the turn end.
#include "frontend/appserver/ui_event.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "protocol/settings_events.h"
#include "protocol/turn_events.h"

namespace quelt::appserver {
namespace {

std::string Line(const protocol::Event* e) {
  auto ev = translateEvent(e);
  if (!ev) return "<none>";
  auto s = encodeUIEvent(*ev);
  return s.ok() ? *s : "<error>";
}

// Builds the cut note as it looks inside encoded JSON: the two newlines are a backslash and an n
// each, while the Chinese text stays unescaped. A check on plain text has to spell real newlines
// instead.
std::string Note(int total, int max) {
  return "\\n\\n[前端展示已截断：原始内容约 " + std::to_string(total) + " 字符，仅保留前 " +
         std::to_string(max) + " 字符。]";
}

TEST(UIEventTest, GoldenCases) {
  protocol::EventAgentMessageDelta delta;
  delta.ID = "op1";
  delta.Delta = "hi <b>";
  protocol::EventAgentReasoningDelta reasoning;
  reasoning.Delta = "thinking";
  protocol::EventSessionListUpdate list;
  protocol::EventAgentStatus status;
  status.Message = "wait";
  protocol::EventAgentStatus retry;
  // Together with the status above, which sets only Message and expects only "message", this shows
  // that the other status keys are written when set and left out at their defaults.
  retry.Message = "again";
  retry.Kind = "retry";
  retry.Attempt = 2;
  retry.MaxAttempts = 5;
  retry.Clear = true;
  protocol::EventError err;
  err.Message = "bad";
  // The largest uint64 value; a detour through a signed integer or a double would change its
  // digits.
  err.ProviderRevision = 18446744073709551615ull;
  protocol::EventToolCallBegin empty_input;
  empty_input.CallID = "c1";
  empty_input.Name = "read_file";
  protocol::EventToolCallBegin obj_input = empty_input;
  // The number is 2^53 + 1, which a double cannot hold, so the expected output has ...992. The
  // keys also come back sorted, "n" before "path".
  obj_input.Input = R"({"path":"a.txt","n":9007199254740993})";
  protocol::EventToolCallBegin raw_input = empty_input;
  raw_input.Input = "not json";
  protocol::EventSubagentDelta sub_blank;
  // A SubagentID of blanks counts as missing and the ID takes its place, giving "op9". When both
  // are blank, as in the next event, the id is written as "".
  sub_blank.SubagentID = "  ";
  sub_blank.ID = "op9";
  sub_blank.Agent = "helper";
  sub_blank.Delta = "x";
  protocol::EventSubagentDelta sub_none;
  sub_none.SubagentID = " ";
  sub_none.ID = "\t";
  protocol::EventTurnComplete usage_end;
  // A turn end carrying usage becomes "result" with the usage as its data; the two turn ends below
  // have none and become "done". FinalText must not show up in either form.
  usage_end.Usage.emplace();
  usage_end.Usage->Model = "m";
  usage_end.FinalText = "never copied";
  protocol::EventTurnComplete outcome_end;
  outcome_end.CompletedAt = 1700000000000;
  outcome_end.Outcome = "completed";
  protocol::EventTurnComplete stop_without_outcome;
  // With no Outcome set, these two values are dropped, and the expected event has neither outcome
  // keys nor completed_at.
  stop_without_outcome.ProviderStopReason = "stop";
  stop_without_outcome.Reason = "x";
  protocol::EventBgTaskStarted bg;
  bg.TaskID = "t1";
  protocol::EventChatRunStarted started;
  started.ID = "op1";
  protocol::EventSkillMarketReady ready;
  protocol::EventAskUserRequest ask;
  ask.CallID = "askuser_1";

  struct Case {
    const protocol::Event* event;
    std::string want;
  } cases[] = {
      {nullptr, R"({"data":null,"event":""})"},
      {&delta, R"({"data":{"text":"hi \u003cb\u003e"},"event":"text_delta"})"},
      {&reasoning, "<none>"},
      {&list, R"({"data":null,"event":"session_list_update"})"},
      {&status, R"({"data":{"message":"wait"},"event":"status"})"},
      {&retry,
       R"({"data":{"attempt":2,"clear":true,"kind":"retry","max_attempts":5,"message":"again"},"event":"status"})"},
      {&err,
       R"({"data":{"message":"bad","provider_revision":18446744073709551615},"event":"error"})"},
      {&empty_input, R"({"data":{"id":"c1","input":null,"name":"read_file"},"event":"tool_use"})"},
      {&obj_input,
       R"({"data":{"id":"c1","input":{"n":9007199254740992,"path":"a.txt"},"name":"read_file"},"event":"tool_use"})"},
      {&raw_input,
       R"({"data":{"id":"c1","input":{"raw":"not json"},"name":"read_file"},"event":"tool_use"})"},
      {&sub_blank, R"({"data":{"agent":"helper","id":"op9","text":"x"},"event":"subagent_delta"})"},
      {&sub_none, R"({"data":{"agent":"","id":"","text":""},"event":"subagent_delta"})"},
      {&usage_end, R"({"data":)" + *json::Marshal(*usage_end.Usage) + R"(,"event":"result"})"},
      {&outcome_end,
       R"({"completed_at":1700000000000,"data":null,"event":"done","outcome":"completed","provider_stop_reason":"","reason":""})"},
      {&stop_without_outcome, R"({"data":null,"event":"done"})"},
      {&bg,
       R"({"data":{"agent_depth":0,"agent_name":"","agent_type":"","command":"","cwd":"","log_path":"","originating_session":"","owner_detached":false,"owner_id":"","pid":0,"started_at":0,"task_id":"t1"},"event":"bg_task_started"})"},
      {&started, R"({"data":null,"event":"incoming_run"})"},
      {&ready, R"({"data":{},"event":"skill_market_ready"})"},
      {&ask,
       R"({"data":{"call_id":"askuser_1","questions":null,"response_token":"","tool_call_id":""},"event":"ask_user_request"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Line(c.event), c.want) << protocol::typeName(c.event);
  }
}

TEST(UIEventTest, CutsAtTheirLimits) {
  // Tool outputs: 6000 characters whole, 6001 cut with the note.
  protocol::EventToolCallEnd end;
  end.CallID = "c";
  // Exactly at the limit, so the text passes whole; one more character below brings the cut and
  // the note.
  end.Output = std::string(6000, 'a');
  EXPECT_EQ(Line(&end), R"({"data":{"content":")" + end.Output +
                            R"(","is_error":false,"tool_use_id":"c"},"event":"tool_result"})");
  end.Output = std::string(6001, 'a');
  EXPECT_EQ(Line(&end), R"({"data":{"content":")" + std::string(6000, 'a') + Note(6001, 6000) +
                            R"(","is_error":false,"tool_use_id":"c"},"event":"tool_result"})");

  // 5000 Chinese characters are 15000 bytes and stay whole.
  std::string chinese;
  // Each of these characters takes three bytes in UTF-8, so the text is over 6000 bytes but under
  // 6000 characters. A limit applied to bytes alone would cut it.
  for (int i = 0; i < 5000; ++i) chinese += "汉";
  EXPECT_EQ(truncateUIEventText(chinese, 6000), chinese);
  // An invalid byte counts as one character and comes out as U+FFFD in a cut text.
  std::string bad = "\xff" + std::string(10, 'b');
  // The text counts 1 + 10 = 11 characters, and the two kept are the replacement character and one
  // b. The literal is split before the b because b is a hex digit and would otherwise be read as
  // part of the \xBD escape.
  EXPECT_EQ(truncateUIEventText(bad, 2),
            "\xEF\xBF\xBD"
            "b\n\n[前端展示已截断：原始内容约 11 字符，仅保留前 2 字符。]");
  // A limit of zero turns cutting off, and the invalid byte then stays as it was.
  EXPECT_EQ(truncateUIEventText(bad, 0), bad);

  // A tool input of 3001 characters of valid JSON is cut, so it is no longer JSON.
  std::string input = "\"" + std::string(2999, 'x') + "\"";
  // 2999 letters and two quotes make 3001 characters, so the cut at 3000 drops just the closing
  // quote. What is left no longer parses, and the "raw" form is expected.
  ASSERT_EQ(input.size(), 3001u);
  auto parsed = parseUIEventToolInput(input);
  EXPECT_EQ(parsed.bytes, R"({"raw":")" + std::string("\\\"") + std::string(2999, 'x') +
                              Note(3001, 3000) + R"(","truncated":true})");
  // Approval arguments are cut at 3000 but never parsed.
  protocol::EventToolApprovalRequest approval;
  approval.Args = R"({"a":1})";
  // The arguments stay a JSON string with escaped quotes; a parsed input would appear as a nested
  // object.
  EXPECT_NE(Line(&approval).find(R"("args":"{\"a\":1}")"), std::string::npos);
}

TEST(UIEventTest, ExtraTopLevelKeysMergeInByteOrder) {
  protocol::EventContextUsageUpdated usage;
  usage.Usage.emplace();
  auto ok = translateEvent(&usage);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(encodeUIEvent(*ok).ok());
  // The extras are passed with "sequence" first, yet must come out after "op_id", and both after
  // "event".
  auto extra = encodeUIEvent(
      *ok, {{"sequence", json::RawMessage("3")}, {"op_id", json::RawMessage("\"o\"")}});
  ASSERT_TRUE(extra.ok());
  // The last match starting at total length minus tail length means that the output ends with this
  // tail. The usage data in front of it is left unchecked.
  EXPECT_EQ(
      extra->rfind(R"(,"event":"context_usage","op_id":"o","sequence":3})"),
      extra->size() - std::string(R"(,"event":"context_usage","op_id":"o","sequence":3})").size());
}

}  // namespace
}  // namespace quelt::appserver
