/*
 * Checks the tool-call repair functions through small hand-built histories and replies. User,
 * Call, Assistant, Result and Reply build the input, and Shape and IDs reduce the output to short
 * strings, so that a table row can state a whole expected transcript on one line. The builders
 * share one naming rule: the call with id "a" made by Assistant uses the tool "tool_a", and
 * Result("a") carries that same name. The tests share no state and may run in any order. Where a
 * repair changes something, the tests also look at what must stay the same, such as the input
 * list, the kept results and the outcome of a second pass.
 */
#include "agent/loop/tool_call_repair.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace quelt::agent {
namespace {

using provider::Message;
using provider::ToolCall;

Message User(std::string text) {
  Message m;
  m.Role = "user";
  m.Content = std::move(text);
  return m;
}
// The default arguments are "{}", which count as well formed, so a test that is not about
// arguments never trips the malformed check.
ToolCall Call(std::string id, std::string name = "read_file", std::string args = "{}") {
  return {std::move(id), "function", {std::move(name), std::move(args)}};
}
Message Assistant(std::vector<std::string> ids) {
  Message m;
  m.Role = "assistant";
  m.Content = "working";
  for (std::string& id : ids) m.ToolCalls.push_back(Call(id, "tool_" + id));
  return m;
}
// An empty content stands for "use the default text", so a result with truly empty content cannot
// be built here. The id is moved from last because the name and the default content are both read
// from it first.
Message Result(std::string id, std::string content = "") {
  Message m;
  m.Role = "tool";
  m.Name = "tool_" + id;
  m.Content = content.empty() ? "output of " + id : std::move(content);
  m.ToolCallID = std::move(id);
  return m;
}
// raw is JSON text, not a value: "false" gives the boolean, while "\"false\"" gives a JSON string,
// which toolMessageFailed must not take for a boolean.
Message WithIsError(Message m, std::string raw) {
  m.Metadata["is_error"] = json::RawMessage(std::move(raw));
  return m;
}

// Each message as role:call id (tool results) or role:ids of its calls, with content for
// synthesized results marked.
std::vector<std::string> Shape(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) {
    std::string line = m.Role + ":";
    if (m.Role == "tool") {
      line += m.ToolCallID;
      if (m.Content == kInterruptedToolResultText) line += "(interrupted)";
      // Marks a later duplicate result. No expected shape in the Repairs table contains this mark,
      // so keeping the duplicate in place of the first result fails the row.
      if (m.Content.starts_with("second")) line += "(second)";
    }
    // Each id is followed by a comma, so an empty id still shows: the ids "a", "a" and "" give
    // "a,a,,".
    for (const ToolCall& call : m.ToolCalls) line += call.ID + ",";
    out.push_back(line);
  }
  return out;
}

TEST(ToolMessageFailedTest, Marks) {
  struct Case {
    const char* name;
    Message message;
    bool failed;
  } cases[] = {
      {"plain result", Result("a"), false},
      {"error flag",
       [] {
         Message m = Result("a");
         m.ToolResultError = true;
         return m;
       }(),
       true},
      {"metadata false beats the content mark",
       WithIsError(Result("a", "[tool_error]\nno such file"), "false"), false},
      {"content mark without metadata", Result("a", "[tool_error]\nno such file"), true},
      {"metadata true", WithIsError(Result("a", "fine"), "true"), true},
      {"metadata that is no boolean is passed over",
       WithIsError(Result("a", "[tool_error]\nx"), "\"false\""), true},
      {"blanks before the mark", Result("a", "  \n [tool_error]\nboom"), true},
      {"cancel line with more lines", Result("a", "[tool exec canceled]\npartial output"), true},
      {"time-out line", Result("a", "[tool exec timed out after 2m0s]\nlast lines"), true},
      {"bracketed first line of another kind", Result("a", "[tool exec finished]\nok"), false},
      {"no blank after tool", Result("a", "[toolexec canceled]"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(toolMessageFailed(c.message), c.failed) << c.name;
}

TEST(ToolArgumentsTest, Errors) {
  struct Case {
    std::string arguments;
    std::string error;  // "" valid; "*" any error
  } cases[] = {
      {"  \n ", "empty arguments"},
      {"null", "arguments are null, not a JSON object"},
      {"[1,2]", "*"},
      {"\"text\"", "*"},
      {"{}", ""},
      {" {\"path\":\"a.txt\"} ", ""},
      {"{\"path\":", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    Error err = toolArgumentsError(c.arguments);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.arguments;
    } else if (c.error == "*") {
      EXPECT_TRUE(err) << c.arguments;
    } else {
      // The exact text matters here, because describeMalformedArguments can pass such a message on
      // to the model as it stands.
      EXPECT_EQ(err.Message(), c.error) << c.arguments;
    }
  }
  EXPECT_FALSE(hasMalformedToolCall({Call("a"), Call("b", "x", "{\"q\":1}")}));
  // One bad call is enough, even when it comes after a well-formed one.
  EXPECT_TRUE(hasMalformedToolCall({Call("a"), Call("b", "x", "{\"q\":")}));
}

// The rewrite goes by id, not by position. Both "dup" calls are malformed, so the object made for
// "[1]" also lands on the earlier " {\"cmd\": " call. The returned error and call still describe
// the first malformed one, calls[1], with its arguments as received.
TEST(SanitizeMalformedToolCallsTest, SharedIdsCarryTheLastSanitizedObject) {
  const std::vector<ToolCall> calls = {Call("good", "list_dir", "{\"path\":\".\"}"),
                                       Call("dup", "exec", " {\"cmd\": "),
                                       Call("dup", "exec", "[1]")};
  auto [sanitized, err, first] = sanitizeMalformedToolCalls(calls);
  EXPECT_EQ(err.Message(), "unexpected end of JSON input");
  EXPECT_EQ(first, calls[1]);
  ASSERT_EQ(sanitized.size(), 3u);
  EXPECT_EQ(sanitized[0], calls[0]);
  // The parser's message is spliced into the JSON unescaped, which works as long as it holds no
  // quote or backslash. The comparison is by text, so the order of the keys counts as well.
  const std::string want =
      R"({"_malformed_tool_call":true,"original_arguments":"[1]","parse_error":")" +
      toolArgumentsError("[1]").Message() + "\"}";
  EXPECT_EQ(sanitized[1].Function.Arguments, want);
  EXPECT_EQ(sanitized[2].Function.Arguments, want);
  EXPECT_EQ(calls[1].Function.Arguments, " {\"cmd\": ") << "input list unchanged";

  auto [same, none, empty] = sanitizeMalformedToolCalls({calls[0]});
  EXPECT_FALSE(none);
  EXPECT_EQ(same, std::vector<ToolCall>{calls[0]});
  EXPECT_EQ(empty, ToolCall{});
}

TEST(DescribeMalformedArgumentsTest, Windows) {
  // Stops in the middle: the whole short text.
  const std::string cut = " {\"path\":\"a.txt\", \"mode\": ";
  // The blanks at both ends of the input are missing from the expected text: the arguments are
  // trimmed before they are shown.
  EXPECT_EQ(describeMalformedArguments(cut, toolArgumentsError(cut)),
            "the arguments end before the JSON object is complete. They end with:\n" +
                std::string("{\"path\":\"a.txt\", \"mode\":"));

  // A stray byte at position 10 of a 200-byte text.
  std::string long_text = "{\"k\":\"vvv\"X" + std::string(189, 'y');
  // The opening {"k":"vvv" fills bytes 0 to 9, so X is byte 10. All ten bytes before it fit in the
  // window, while the text after is cut to 40 bytes counted from X itself.
  ASSERT_EQ(long_text.size(), 200u);
  Error err = toolArgumentsError(long_text);
  ASSERT_TRUE(As<json::SyntaxError>(err));
  EXPECT_EQ(describeMalformedArguments(long_text, err),
            "invalid JSON at byte 10. The text around it, with <<HERE>> at the error:\n" +
                long_text.substr(0, 10) + "<<HERE>>" + long_text.substr(10, 40));

  // Window edges inside three-byte characters move outwards.
  std::string wide = "{\"k\":\"";
  for (int i = 0; i < 30; ++i) wide += "中";
  wide += "\"X ";
  for (int i = 0; i < 20; ++i) wide += "文";
  // The prefix takes 6 bytes and the 30 characters 90, so the closing quote is byte 96 and X is
  // byte 97.
  const size_t error_at = wide.find('X');
  std::string described = describeMalformedArguments(wide, toolArgumentsError(wide));
  std::string around = described.substr(described.find('\n') + 1);
  EXPECT_EQ(around.substr(0, 3), "中") << "window starts on a character";
  // Byte 15 is 6 + 3 * 3, the start of the fourth character; a window starting at 16 or 17 would
  // split it. After the error, 40 bytes would end at 137, inside the character that fills bytes
  // 135 to 137, so the window grows to 41 bytes and ends at 138.
  EXPECT_EQ(around, wide.substr(15, error_at - 15) + "<<HERE>>" + wide.substr(error_at, 41));

  // An error position inside a character moves back to its first byte.
  const std::string inside = "{\"k\":\"中\"}";
  // The text is valid JSON, so no parse would stop here and the error is made by hand. Its offset
  // counts the bytes read up to and including the bad one, hence 8 for index 7. The character
  // begins at byte 6, which is the position reported.
  Error mid = MakeError<json::SyntaxError>("invalid character", 8);  // position 7: 2nd byte of 中
  EXPECT_EQ(describeMalformedArguments(inside, mid),
            "invalid JSON at byte 6. The text around it, with <<HERE>> at the error:\n"
            "{\"k\":\"<<HERE>>中\"}");

  // This error is neither a syntax error with a position nor a cut-off text, so there is no window
  // to show and its message is returned unchanged.
  EXPECT_EQ(describeMalformedArguments("null", Errorf("arguments are null, not a JSON object")),
            "arguments are null, not a JSON object");
}

TEST(MalformedToolCallMessageTest, Localised) {
  EXPECT_EQ(malformedToolCallMessage("zh-CN", 3),
            "模型连续 3 次生成了格式错误的工具参数（不是合法的 JSON），这些工具都没有执行。请发送"
            "「继续」重试，或换一个模型。");
  EXPECT_NE(malformedToolCallMessage("en-US", 3).find("3 times in a row"), std::string::npos);
}

// A result is used up by the first call that takes it. In the row with "x" in two assistant
// messages, the one result goes to the first and the second gets an interrupted one. Inside a
// single message a repeated id needs one result, not two, and an empty id gets none, so that row
// comes back unchanged.
TEST(NormalizeToolCallTranscriptTest, Repairs) {
  struct Case {
    const char* name;
    std::vector<Message> history;
    std::vector<std::string> want;
    bool changed;
  } cases[] = {
      {"valid transcript",
       {User("go"), Assistant({"a", "b"}), Result("a"), Result("b"), User("next")},
       {"user:", "assistant:a,b,", "tool:a", "tool:b", "user:"},
       false},
      {"results out of order and repeated",
       {User("go"), Assistant({"a", "b"}), Result("b"), Result("a"), Result("a", "second a")},
       {"user:", "assistant:a,b,", "tool:a", "tool:b"},
       true},
      {"call without result",
       {User("go"), Assistant({"a"}), User("stop"), Assistant({"b"}), Result("b")},
       {"user:", "assistant:a,", "tool:a(interrupted)", "user:", "assistant:b,", "tool:b"},
       true},
      {"result of no call is dropped, a tool message without id stays",
       {User("go"), Result("ghost"), Assistant({"a"}), Result("a"), Result("")},
       {"user:", "assistant:a,", "tool:a", "tool:"},
       true},
      {"no assistant calls at all",
       {User("go"), Result("x"), Result(""), User("again")},
       {"user:", "tool:", "user:"},
       true},
      {"one id in two assistant messages with one result between",
       {User("go"), Assistant({"x"}), Result("x"), Assistant({"x"})},
       {"user:", "assistant:x,", "tool:x", "assistant:x,", "tool:x(interrupted)"},
       true},
      {"result before its call goes to the first carrier",
       {User("go"), Result("a"), Assistant({"a"})},
       {"user:", "assistant:a,", "tool:a"},
       true},
      {"repeated id and empty id inside one message",
       {User("go"), Assistant({"a", "a", ""}), Result("a")},
       {"user:", "assistant:a,a,,", "tool:a"},
       false},
  };
  for (const Case& c : cases) {
    auto [repaired, changed] = normalizeToolCallTranscript(c.history);
    EXPECT_EQ(Shape(repaired), c.want) << c.name;
    EXPECT_EQ(changed, c.changed) << c.name;
    // A second pass over the repaired list must change nothing. Since the repair runs before every
    // request, a result that kept shifting would rewrite the history each time.
    auto [again, changed_again] = normalizeToolCallTranscript(repaired);
    EXPECT_EQ(again, repaired) << c.name;
    EXPECT_FALSE(changed_again) << c.name;
  }
}

TEST(NormalizeToolCallTranscriptTest, SynthesizedResultAndKeptResults) {
  Message kept = Result("a", "[tool_error]\nno such file");
  // The metadata makes the comparison below strict: a result rebuilt from id, name and content
  // alone would lose it.
  kept.Metadata["is_error"] = json::RawMessage("true");
  std::vector<Message> history = {User("go"), Assistant({"a", "b"}), kept};
  auto [repaired, changed] = normalizeToolCallTranscript(history);
  ASSERT_EQ(repaired.size(), 4u);
  EXPECT_TRUE(changed);
  EXPECT_EQ(repaired[2], kept);
  Message want;
  want.Role = "tool";
  want.ToolCallID = "b";
  // The name comes from the unanswered call, since there is no result to take it from.
  want.Name = "tool_b";
  want.Content = std::string(kInterruptedToolResultText);
  want.ToolResultError = true;
  EXPECT_EQ(repaired[3], want);
  // The interrupted text carries no failure mark of its own, so the error flag is what makes this
  // result count as failed.
  EXPECT_TRUE(toolMessageFailed(repaired[3]));
  EXPECT_EQ(history.size(), 3u) << "input unchanged";
}

TEST(NormalizeToolCallTranscriptTest, ValidHistoryMovedInIsNotCopied) {
  std::vector<Message> history = {User("go"), Assistant({"a"}),
                                  Result("a", std::string(4096, 'x'))};
  // Taken before the move, because history must not be read afterwards. The 4096-byte content
  // lives on the heap, so a move keeps its address and a copy would get a new one.
  const char* content = history[2].Content.data();
  auto [same, changed] = normalizeToolCallTranscript(std::move(history));
  EXPECT_FALSE(changed);
  EXPECT_EQ(same[2].Content.data(), content);
}

// A generated history of many turns, some interrupted, keeps its size law: every call answered
// exactly once.
TEST(NormalizeToolCallTranscriptTest, GeneratedHistory) {
  std::vector<Message> history = {User("start")};
  size_t calls = 0;
  for (int turn = 0; turn < 200; ++turn) {
    std::vector<std::string> ids;
    // Turns make one, two or three calls in rotation, with ids that are unique across the whole
    // history.
    for (int k = 0; k <= turn % 3; ++k)
      ids.push_back("t" + std::to_string(turn) + "_" + std::to_string(k));
    history.push_back(Assistant(ids));
    calls += ids.size();
    for (size_t k = 0; k < ids.size(); ++k) {
      if (turn % 7 == 0 && k == 0) continue;  // interrupted
      history.push_back(Result(ids[k]));
    }
    // On most of these turns this is a duplicate to be dropped. When the turn is also a multiple
    // of 7, the first result was skipped above, so this one is the call's only result and must be
    // kept.
    if (turn % 11 == 0) history.push_back(Result(ids[0], "second"));
    history.push_back(User("more"));
  }
  auto [repaired, changed] = normalizeToolCallTranscript(history);
  EXPECT_TRUE(changed);
  size_t results = 0, interrupted = 0;
  for (size_t i = 0; i < repaired.size(); ++i) {
    if (repaired[i].Role != "tool") continue;
    ++results;
    if (repaired[i].Content == kInterruptedToolResultText) ++interrupted;
  }
  // 200 turns make 66 * 6 + 1 + 2 = 399 calls, and each must end up with one result, real or
  // synthesized.
  EXPECT_EQ(results, calls);
  // Turns 0, 7, ..., 196 lose a result, except 0, 77 and 154 where a later one stands in.
  EXPECT_EQ(interrupted, 26u);
  EXPECT_FALSE(normalizeToolCallTranscript(repaired).second);
}

// Builds the parsed calls and the raw payload from the same ids, so a rename has to reach both.
// The ids go into the raw JSON unescaped and must hold no quote or backslash.
provider::Response Reply(std::vector<std::string> ids) {
  provider::Response reply;
  reply.Content = "calling";
  std::string raw = R"({"role":"assistant","content":"calling","tool_calls":[)";
  for (size_t i = 0; i < ids.size(); ++i) {
    reply.ToolCalls.push_back(Call(ids[i]));
    raw += (i ? "," : "") + std::string(R"({"id":")") + ids[i] +
           R"(","type":"function","function":{"name":"read_file","arguments":"{}"}})";
  }
  reply.RawAssistant = json::RawMessage(raw + "]}");
  reply.RawProtocol = std::string(provider::kProtocolOpenAIChatCompletions);
  return reply;
}

std::vector<std::string> IDs(const provider::Response& reply) {
  std::vector<std::string> out;
  for (const ToolCall& call : reply.ToolCalls) out.push_back(call.ID);
  return out;
}

// A new id takes the first free suffix from 2 upwards. With c1 in the history and the reply c1,
// c1_2, the first call cannot become c1_2 because a later call of the same reply holds that id, so
// it becomes c1_3.
TEST(UniqueReplyToolCallIDsTest, Renames) {
  const std::vector<Message> history = {User("go"), Assistant({"c1"}), Result("c1"), User("again")};
  struct Case {
    const char* name;
    std::vector<std::string> reply_ids;
    std::vector<std::string> want_ids;
    std::vector<std::string> changes;
  } cases[] = {
      {"fresh ids", {"c2", "c3"}, {"c2", "c3"}, {}},
      {"reused id skips a taken candidate", {"c1", "c1_2"}, {"c1_3", "c1_2"}, {"c1 -> c1_3"}},
      {"repeat within the reply", {"c", "c"}, {"c", "c_2"}, {"c -> c_2"}},
      {"empty id is left alone", {"", "c1"}, {"", "c1_2"}, {"c1 -> c1_2"}},
  };
  for (const Case& c : cases) {
    const provider::Response reply = Reply(c.reply_ids);
    auto [used, changes] = uniqueReplyToolCallIDs(history, reply);
    EXPECT_EQ(IDs(used), c.want_ids) << c.name;
    EXPECT_EQ(changes, c.changes) << c.name;
    EXPECT_EQ(IDs(reply), c.reply_ids) << c.name << ": reply as received is unchanged";
    if (!c.changes.empty()) {
      // The quotes around the id make this a match on the whole id rather than on part of a longer
      // one.
      EXPECT_NE(used.RawAssistant.bytes.find("\"" + c.want_ids.back() + "\""), std::string::npos)
          << c.name << ": raw payload carries the new id";
    }
  }
}

// The raw payload is valid JSON but an array, with no tool_calls to rewrite. Renaming just the
// parsed calls would leave them at odds with the payload, so the colliding c1 stays in both and no
// change is reported.
TEST(UniqueReplyToolCallIDsTest, UnrewritableRawKeepsTheReply) {
  const std::vector<Message> history = {Assistant({"c1"}), Result("c1")};
  provider::Response reply = Reply({"c1"});
  reply.RawAssistant = json::RawMessage("[\"not an assistant object\"]");
  auto [used, changes] = uniqueReplyToolCallIDs(history, reply);
  EXPECT_EQ(IDs(used), std::vector<std::string>{"c1"});
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(used.RawAssistant, reply.RawAssistant);

  // A reply without calls and without a raw payload passes through with nothing to rename.
  auto [plain, none] = uniqueReplyToolCallIDs(history, provider::Response{});
  EXPECT_TRUE(plain.ToolCalls.empty());
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace quelt::agent
