/*
 * Checks the exact text of logged requests, the choice between full, stubbed and skipped messages,
 * and the keys behind that choice. logRequest gets an in-memory appender and a fixed time, so
 * whole entries can be compared as strings. The first test sends a growing transcript through one
 * log, because what a later entry shows depends on the calls before it. The message writer and the
 * key function are also called directly, without a log.
 */
#include "agent/logs/chat_request_log.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/format.h"

namespace quelt::agent {
namespace {

using provider::Message;

// Collects log entries in memory, one per appender call, so the size of entries tells how many
// requests were written.
struct Captured {
  std::vector<std::string> entries;
  ChatLogAppender appender() {
    // The lambda holds a pointer to this object, so the object must stay in place while the
    // appender is in use.
    return [this](std::string_view workspace, std::string_view text) {
      EXPECT_EQ(workspace, "/ws");
      entries.emplace_back(text);
    };
  }
};

// A name missing from the map reads as unset, not as empty text. The map is captured by copy, so
// the lookup does not depend on the argument's lifetime.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view key) -> std::optional<std::string> {
    auto it = vars.find(std::string(key));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Fixed so that the header's time stamp is known. Header formats it in local time, which lets the
// tests run in any time zone.
const Time kNow = Time::Unix(1772373909, 0);

// The opening shared by all expected entries. The count is the size of the whole request, not the
// number of messages written, and rest must bring its own spacing and newline.
std::string Header(int messages, std::string_view rest) {
  return Sprintf(
      "\n[%s] >>>>>>>> LLM REQUEST >>>>>>>>\nmodel=m1  temperature=0.30  "
      "max_tokens=8192  messages=%d%s",
      kNow.Local().Format(kDateTime), messages, rest);
}

std::vector<provider::Tool> Tools() {
  provider::Tool exec;
  exec.Function.Name = "exec";
  provider::Tool read;
  read.Function.Name = "read_file";
  return {exec, read};
}

// The three requests hold 2, 5 and 7 messages, of which 2, 3 and 1 are written. Each msg[n] index
// still counts from the start of the whole request.
TEST(ChatRequestLogTest, LaterRequestsListOnlyWhatIsNew) {
  Captured out;
  auto log = newChatRequestLog(Env({}));
  std::vector<Message> messages = {Message{.Role = "system", .Content = "be brief"},
                                   Message{.Role = "user", .Content = "list files"}};
  logRequest(log.get(), "/ws", "m1", 0.3, 8192, messages, Tools(), out.appender(), kNow);
  ASSERT_EQ(out.entries.size(), 1u);
  EXPECT_EQ(out.entries[0], Header(2, "  tools=[exec, read_file]\n") +
                                "--- msg[0] role=system ---\nbe brief\n"
                                "--- msg[1] role=user ---\nlist files\n");

  Message assistant{.Role = "assistant", .Content = "running"};
  assistant.ToolCalls = {{.ID = "c1", .Type = "function", .Function = {"exec", R"({"c":"ls"})"}}};
  messages.push_back(assistant);
  // This result has the same id as the assistant's call. The role in the key keeps the two apart,
  // so both are listed as new.
  messages.push_back(
      Message{.Role = "tool", .Content = "a\nb", .ToolCallID = "c1", .Name = "exec"});
  messages.push_back(Message{.Role = "user", .Content = "thanks"});
  logRequest(log.get(), "/ws", "m1", 0.3, 8192, messages, Tools(), out.appender(), kNow);
  ASSERT_EQ(out.entries.size(), 2u);
  // The stubs give content lengths, 7 for "running" and 3 for "a\nb", while the new user message
  // is still written in full.
  EXPECT_EQ(out.entries[1],
            Header(5, "  (2 sent before, not repeated)  tools=unchanged(2)\n") +
                "--- msg[2] role=assistant tool_calls=[exec] (7 chars, content not repeated) ---\n"
                "--- msg[3] role=tool name=exec tool_call_id=c1 (3 chars, content not repeated) "
                "---\n"
                "--- msg[4] role=user ---\nthanks\n");

  // A result whose call id was seen is skipped; a new failed result is a stub marked as an error.
  messages.push_back(Message{.Role = "tool", .Content = "again", .ToolCallID = "c1"});
  messages.push_back(Message{.Role = "tool",
                             .Content = "boom",
                             .ToolCallID = "c2",
                             .Name = "exec",
                             .ToolResultError = true});
  logRequest(log.get(), "/ws", "m1", 0.3, 8192, messages, {}, out.appender(), kNow);
  ASSERT_EQ(out.entries.size(), 3u);
  // Six is the five messages of the previous request plus the second c1 result, though its text
  // "again" was never logged.
  EXPECT_EQ(out.entries[2],
            Header(7, "  (6 sent before, not repeated)  tools=[]\n") +
                "--- msg[6] role=tool name=exec tool_call_id=c2 error (4 chars, content not "
                "repeated) ---\n");
}

TEST(ChatRequestLogTest, FullRequestsAndNoWorkspace) {
  const std::vector<Message> messages = {Message{.Role = "user", .Content = "hi"},
                                         Message{.Role = "assistant", .Content = "hello"}};
  for (const auto& [value, full] : {std::pair{"1", true}, std::pair{"true", false}}) {
    Captured out;
    auto log = newChatRequestLog(Env({{"QUELT_CHATLOG_FULL_REQUESTS", value}}));
    // Without a workspace nothing is written and nothing remembered.
    logRequest(log.get(), "", "m1", 0.3, 8192, messages, Tools(), out.appender(), kNow);
    EXPECT_TRUE(out.entries.empty());
    // Had the call without a workspace remembered the messages, both entries would be short and
    // equal, and the comparison below would fail for "true".
    for (int i = 0; i < 2; ++i) {
      logRequest(log.get(), "/ws", "m1", 0.3, 8192, messages, Tools(), out.appender(), kNow);
    }
    ASSERT_EQ(out.entries.size(), 2u);
    // In full mode the second request repeats the first; otherwise it only counts what was sent.
    EXPECT_EQ(out.entries[1] == out.entries[0], full) << value;
    EXPECT_EQ(out.entries[1].find("(2 sent before, not repeated)  tools=unchanged(2)") !=
                  std::string::npos,
              !full)
        << value;
  }
  // Without a log every request is complete.
  Captured out;
  logRequest(nullptr, "/ws", "m1", 0.3, 8192, messages, Tools(), out.appender(), kNow);
  logRequest(nullptr, "/ws", "m1", 0.3, 8192, messages, Tools(), out.appender(), kNow);
  ASSERT_EQ(out.entries.size(), 2u);
  EXPECT_EQ(out.entries[0], out.entries[1]);
  EXPECT_NE(out.entries[0].find("hello"), std::string::npos);
}

TEST(ChatRequestLogTest, LongTextsAreCut) {
  struct Case {
    Message message;
    std::string want;
  };
  Message call{.Role = "assistant"};
  // 1200 bytes of arguments are cut to 1000. The empty content still leaves a blank line before
  // the call.
  call.ToolCalls = {{.ID = "c9", .Function = {"exec", std::string(1200, 'x')}}};
  // The limits shown are 500 bytes for a system prompt and 3000 for user text. In the third case
  // the last character takes three bytes, 3002 in all; a cut at 3000 would split it, so the whole
  // character goes and 2999 remain.
  const Case cases[] = {
      {Message{.Role = "system", .Content = std::string(10000, 's')},
       "--- msg[0] role=system ---\n" + std::string(500, 's') +
           "\n... [system prompt truncated]\n"},
      {Message{.Role = "user", .Content = std::string(5000, 'u')},
       "--- msg[0] role=user ---\n" + std::string(3000, 'u') + "\n... [truncated]\n"},
      {Message{.Role = "user", .Content = std::string(2999, 'u') + "中"},
       "--- msg[0] role=user ---\n" + std::string(2999, 'u') + "\n... [truncated]\n"},
      {call, "--- msg[0] role=assistant ---\n\n  [tool_call id=c9 name=exec]\n  " +
                 std::string(1000, 'x') + "... [truncated]\n"},
  };
  for (const Case& c : cases) {
    std::string text;
    writeChatRequestMessage(text, 0, c.message);
    EXPECT_EQ(text, c.want);
  }
}

TEST(ChatRequestLogTest, Keys) {
  Message tool{.Role = "tool", .Content = "x", .ToolCallID = "c1"};
  Message assistant{.Role = "assistant", .Content = "y"};
  assistant.ToolCalls = {{.ID = "c1"}};
  using namespace std::string_literals;
  // The s suffix keeps the zero byte and what follows it; as a plain C string the expected key
  // would end after "tool".
  EXPECT_EQ(chatRequestLogKey(tool), "tool\0c1"s);
  EXPECT_EQ(chatRequestLogKey(assistant), "assistant\0c1"s);
  const Message a{.Role = "user", .Content = "same"};
  // The copy differs from a only in its number of content parts, which must be enough to change
  // the key.
  Message b = a;
  b.ContentParts = {{.Type = "text", .Text = "part"}};
  EXPECT_TRUE(chatRequestLogKey(a).starts_with("user\0"s));
  EXPECT_EQ(chatRequestLogKey(a), chatRequestLogKey(Message{.Role = "user", .Content = "same"}));
  EXPECT_NE(chatRequestLogKey(a), chatRequestLogKey(b));
  EXPECT_NE(chatRequestLogKey(a), chatRequestLogKey(Message{.Role = "user", .Content = "other"}));
}

}  // namespace
}  // namespace quelt::agent
