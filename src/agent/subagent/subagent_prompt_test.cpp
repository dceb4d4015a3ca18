/*
 * Pins down the two texts a sub-agent is built from: the system prompt, made from a type's own
 * prompt, a directory and a language, and the transcript made from the parent's messages. Both
 * come back as plain strings, so the checks compare exact openings, endings and sizes, and a moved
 * blank line or renamed label fails them.
 */
#include "agent/subagent/subagent_prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace quelt::agent {
namespace {

TEST(SubAgentPromptTest, SystemPromptSections) {
  const std::string text = buildSubAgentSystemPrompt("You explore.", "/w", "en-US");
  EXPECT_TRUE(
      text.starts_with("You explore.\n\nWorking directory: /w\n\n# Response Language\n\n"
                       "Write all new user-visible progress updates, questions, "
                       "summaries, and final answers in English. "));
  EXPECT_TRUE(
      text.ends_with("merely because this preference changed.\n\nScope: accept only a "
                     "small, bounded task that can return a concrete conclusion in one "
                     "assignment. If the assignment is too broad, say so without starting "
                     "it, explain which part is too large, and suggest smaller tasks. "
                     "Nested delegation may only narrow the assigned scope."));
  // Without a language argument the prompt asks for Simplified Chinese.
  EXPECT_NE(buildSubAgentSystemPrompt("b", "/w").find("final answers in Simplified Chinese. "),
            std::string::npos);
  EXPECT_NE(buildSubAgentSystemPrompt("b", "/w", "pt-BR").find("in Brazilian Portuguese. "),
            std::string::npos);
}

TEST(SubAgentPromptTest, InheritedContextRendering) {
  provider::Message sys{.Role = "system", .Content = "secret system"};
  provider::Message user{.Role = "user", .Content = "find x"};
  provider::Message asst{.Role = "assistant", .Content = "looking"};
  asst.ToolCalls.push_back({.ID = "c1", .Function = {.Name = "read_file", .Arguments = "{}"}});
  provider::Message ok{.Role = "tool", .Content = "data", .Name = "read_file"};
  // A tool message of 3001 bytes whose byte 3000 falls inside a character.
  provider::Message big{.Role = "tool", .Content = std::string(2999, 'a') + "界", .Name = "exec"};
  big.ToolResultError = true;
  // The system message is dropped from the transcript, and ToolResultError decides between the
  // "(ok)" and "(error)" labels.
  const std::string text = inheritParentContext({sys, user, asst, ok, big});
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_TRUE(
      text.starts_with("[User]\nfind x\n\n[Assistant]\nlooking\n[Tool Call: read_file]\n"
                       "{}\n\n[Tool Result: read_file (ok)]\ndata\n\n"
                       "[Tool Result: exec (error)]\n"));
  // The cut moves back to the start of the three-byte character instead of splitting it, so 2999
  // letters remain before the marker.
  EXPECT_NE(text.find(std::string(2999, 'a') + "...[truncated]"), std::string::npos);

  // 200 messages of 1000 letters exceed 200000 bytes, well past the overall cap.
  std::vector<provider::Message> many(
      200, provider::Message{.Role = "user", .Content = std::string(1000, 'u')});
  const std::string capped = inheritParentContext(many);
  EXPECT_TRUE(capped.ends_with("\n...[context truncated due to length]"));
  // The cap counts the transcript alone; the marker is added on top of the 100000 bytes.
  EXPECT_EQ(capped.size(), 100000 + std::string("\n...[context truncated due to length]").size());
  EXPECT_TRUE(inheritParentContext({}).empty());
}

}  // namespace
}  // namespace quelt::agent
