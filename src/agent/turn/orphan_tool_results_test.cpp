/*
 * Checks the padding of unanswered tool calls on stored sessions: each case writes a history, pads
 * it, reopens the store and compares the history read back with the original plus the expected
 * additions. Small builders make the messages and Summary flattens them into comparable strings.
 */
#include "agent/turn/orphan_tool_results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/testing/session_store_test_fixture.h"

namespace quelt::agent {
namespace {

provider::Message Plain(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}
provider::Message Calls(std::vector<std::string> ids) {
  provider::Message m = Plain("assistant", "");
  // Id "a" becomes a call of function "tool_a" with empty JSON arguments, so a padded result can
  // be traced to its call by name.
  for (std::string& id : ids) m.ToolCalls.push_back({id, "function", {"tool_" + id, "{}"}});
  return m;
}
provider::Message Result(std::string id) {
  // The content is built before the id is moved away. Name stays unset, so a real result sums up
  // as "tool:a::done a" and a padded one as "tool:a:tool_a:" with the stopped text.
  provider::Message m = Plain("tool", "done " + id);
  m.ToolCallID = std::move(id);
  return m;
}

// Each message as role:tool call id:content.
std::vector<std::string> Summary(const std::vector<provider::Message>& messages) {
  std::vector<std::string> out;
  for (const provider::Message& m : messages) {
    out.push_back(m.Role + ":" + m.ToolCallID + ":" + m.Name + ":" + m.Content);
  }
  return out;
}

using PadOrphanToolResultsTest = testing::SessionStoreTest;

// In the last case "x" stays unanswered, because a later assistant message has calls of its own;
// the plain "summary" after that one does not hide it.
TEST_F(PadOrphanToolResultsTest, FillsOnlyMissingResultsOfTheLastCallingAnswer) {
  const std::string stopped(kOrphanToolResultText);
  struct Case {
    const char* name;
    std::vector<provider::Message> history;
    std::vector<std::string> added;
  } cases[] = {
      {"interrupted while two of three calls ran",
       {Plain("user", "go"), Calls({"a", "b", "c"}), Result("a"), Result("c")},
       {"tool:b:tool_b:" + stopped}},
      {"every call answered", {Plain("user", "go"), Calls({"a"}), Result("a")}, {}},
      {"no calls at all", {Plain("user", "go"), Plain("assistant", "hi")}, {}},
      {"only the last calling answer counts",
       {Calls({"x"}), Plain("user", "again"), Calls({"a", "b"}), Plain("assistant", "summary")},
       {"tool:a:tool_a:" + stopped, "tool:b:tool_b:" + stopped}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A session id per case keeps the histories apart.
    const std::string id = "session_pad" + std::to_string(n++);
    std::shared_ptr<session::Session> s = Open(id);
    ASSERT_FALSE(s->ReplaceMessagesAndArchive(ctx_, c.history));
    padOrphanToolResults(ctx_, s.get());
    Reopen();
    std::vector<std::string> want = Summary(c.history);
    want.insert(want.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(Summary(Open(id)->GetMessages(ctx_)), want) << c.name;
  }
  // Passes by returning without touching the null session.
  padOrphanToolResults(ctx_, nullptr);
}

}  // namespace
}  // namespace quelt::agent
