/*
 * Checks copying, projection, quarantine and raw-payload clearing on small hand-built histories.
 * The helpers build one message per role, and each test passes such messages to a function and
 * compares the result with the input or a hand-made expectation. Raw payloads carry a protocol tag
 * or, for older messages, an empty one, and much of the checking turns on that difference. Several
 * tests also compare the source afterwards, since the functions must work on copies.
 */
#include "provider/history_hygiene.h"

#include <gtest/gtest.h>

namespace quelt::provider {
namespace {

// Content is fixed to "answer" whatever the raw payload says, so a test can tell a dropped payload
// from lost text.
Message Assistant(std::string raw, std::string protocol) {
  Message m;
  m.Role = "assistant";
  m.Content = "answer";
  m.RawAssistant = json::RawMessage(std::move(raw));
  m.RawProtocol = std::move(protocol);
  return m;
}

Message Tool(std::string call_id, std::string content = "ok") {
  Message m;
  m.Role = "tool";
  m.ToolCallID = std::move(call_id);
  m.Content = std::move(content);
  return m;
}

Message User(std::string text) {
  Message m;
  m.Role = "user";
  m.Content = std::move(text);
  return m;
}

const std::string kOpenAIRaw = R"({"role":"assistant","content":"hi"})";
// A bare content block, not wrapped in a message object; payloads without a protocol tag may have
// this form.
const std::string kThinkingBlock = R"({"type":"thinking","thinking":"t","signature":"s"})";

TEST(HistoryHygieneTest, QuarantinesUnsupportedAnthropicAnswers) {
  Message bad = Assistant(
      R"({"role":"assistant","content":[{"type":"text","text":"x"},{"type":"server_tool_use","id":"srv_1"},{"type":"tool_use","id":"tu_1","name":"read"}]})",
      "anthropic_messages");
  bad.Timestamp = 1234;
  // The raw answer names call tu_1 while ToolCalls names call_9. Both results must vanish, so ids
  // have to be gathered from both places.
  bad.ToolCalls = {{"call_9", "function", {"read", "{}"}}};
  bad.Metadata["k"] = json::RawMessage("1");
  std::vector<Message> history = {User("before"), bad,           Tool("tu_1"),
                                  Tool("call_9"), Tool("other"), User("after")};

  auto [out, changed] = QuarantineUnsupportedAnthropicHistory(history);
  ASSERT_TRUE(changed);
  // Six messages go in and the two matching tool results go out, leaving four; the bad answer
  // keeps its place as a placeholder.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], history[0]);
  // Whole-message equality also proves that ToolCalls, Metadata and both raw fields are gone,
  // while the timestamp is carried over.
  Message want;
  want.Role = "assistant";
  want.Content = std::string(kQuarantinedAnswerText);
  want.Timestamp = 1234;
  EXPECT_EQ(out[1], want);
  EXPECT_EQ(kQuarantinedAnswerText.size(), 163u);
  EXPECT_EQ(out[2].ToolCallID, "other");
  EXPECT_EQ(out[3], history[5]);
}

// A payload that does not parse is no proof of an unsupported block, so it has to stay, and the
// history must come back equal.
TEST(HistoryHygieneTest, LeavesReplayableAndUnreadableAnswers) {
  std::vector<Message> history = {
      Assistant(R"({"role":"assistant","content":[{"type":"text","text":"x"},)" +
                    std::string(R"({"type":"redacted_thinking","data":"d"}]})"),
                "anthropic_messages"),
      Assistant("{not json", "anthropic_messages"),
      // Only Anthropic payloads are judged.
      Assistant(R"({"content":[{"type":"weird"}]})", "openai_chat_completions"), Tool("a")};
  auto [out, changed] = QuarantineUnsupportedAnthropicHistory(history);
  EXPECT_FALSE(changed);
  EXPECT_EQ(out, history);
}

TEST(HistoryHygieneTest, ProjectsRawPayloadsPerProtocol) {
  std::vector<Message> history = {
      Assistant(kOpenAIRaw, "openai_chat_completions"),
      Assistant(R"({"role":"assistant","content":[]})", "anthropic_messages"),
      Assistant(kThinkingBlock, ""),  // a legacy thinking block
      Assistant(kOpenAIRaw, ""),      // a legacy OpenAI message
      Assistant(R"({"role":"assistant","type":"message"})", ""),
  };
  std::vector<Message> anthropic = ProjectMessagesForProtocol(history, "anthropic_messages");
  EXPECT_TRUE(anthropic[0].RawAssistant.empty());
  EXPECT_TRUE(anthropic[0].RawProtocol.empty());
  EXPECT_FALSE(anthropic[1].RawAssistant.empty());
  EXPECT_EQ(anthropic[2].RawAssistant.bytes, kThinkingBlock);
  // An untagged OpenAI-shaped payload is kept for both protocols; with no tag, only its shape can
  // rule it out.
  EXPECT_FALSE(anthropic[3].RawAssistant.empty());

  std::vector<Message> openai = ProjectMessagesForProtocol(history, "openai_chat_completions");
  EXPECT_EQ(openai[0].RawAssistant.bytes, kOpenAIRaw);
  EXPECT_TRUE(openai[1].RawAssistant.empty());
  EXPECT_TRUE(openai[2].RawAssistant.empty());
  EXPECT_EQ(openai[3].RawAssistant.bytes, kOpenAIRaw);
  // The assistant role alone is not enough for an untagged payload: this one has a type and no
  // content, and is dropped.
  EXPECT_TRUE(openai[4].RawAssistant.empty());
  for (const Message& m : openai) EXPECT_EQ(m.Content, "answer");

  EXPECT_EQ(ProjectMessagesForProtocol(history, "other"), history);
  // The source is never changed.
  EXPECT_EQ(history[1].RawProtocol, "anthropic_messages");
}

TEST(HistoryHygieneTest, SignedThinking) {
  EXPECT_TRUE(HasSignedThinking(Assistant(
      R"({"role":"assistant","content":[{"type":"text"},{"type":"redacted_thinking","data":"x"}]})",
      "anthropic_messages")));
  EXPECT_TRUE(HasSignedThinking(Assistant(kThinkingBlock, "")));
  EXPECT_FALSE(HasSignedThinking(
      Assistant(R"({"role":"assistant","content":[{"type":"text"},{"type":"tool_use","id":"a"}]})",
                "anthropic_messages")));
  EXPECT_FALSE(HasSignedThinking(Assistant(kOpenAIRaw, "openai_chat_completions")));
  EXPECT_FALSE(HasSignedThinking(Assistant("", "")));
  // Valid JSON that is not an object must give false rather than an error.
  EXPECT_FALSE(HasSignedThinking(Assistant("[1]", "")));
}

TEST(HistoryHygieneTest, CloneAndInvalidate) {
  Message m = Assistant(kOpenAIRaw, "openai_chat_completions");
  m.Metadata["nested"] = json::RawMessage(R"({"a":[1,2]})");
  m.ContentParts = {{"image_url", "", ImageURL{"data:image/png;base64,AA", "high"}, std::nullopt}};
  std::vector<Message> source = {m};
  std::vector<Message> clone = CloneMessages(source);
  ASSERT_EQ(clone, source);
  // These edits reach nested values, which a shallow copy would share with the source; the last
  // check compares the source with the untouched m.
  clone[0].Metadata["nested"] = json::RawMessage(R"({"a":[]})");
  clone[0].ContentParts[0].ImageURL->URL = "changed";
  InvalidateRaw(clone[0]);
  EXPECT_TRUE(clone[0].RawAssistant.empty());
  EXPECT_TRUE(clone[0].RawProtocol.empty());
  EXPECT_EQ(source[0], m);
}

}  // namespace
}  // namespace quelt::provider
