/*
 * Checks the two pairing functions on small hand-written histories, and the repair also on a
 * generated history that must come back unchanged.
 */
#include "agent/agentctx/tool_pairs.h"

#include <gtest/gtest.h>

#include "agent/agentctx/history_test_util.h"

namespace quelt::agentctx {
namespace {

using namespace agentctx::testing;
using provider::Message;

TEST(CompleteToolBoundaryTest, Cases) {
  // The batch opens at index 3; A is answered at 4 and B at 6. A cutoff of 6 leaves index 6 out,
  // so B is still open and the cut moves to 3, while a cutoff of 7 takes it in and stays.
  const std::vector<Message> two_calls = {Msg("system", "s"),
                                          Msg("user", "u"),
                                          Msg("assistant", "a"),
                                          Assistant({Call("A", "read_file"), Call("B", "exec")}),
                                          ToolResult("A", "read_file", "ra"),
                                          Msg("user", "more"),
                                          ToolResult("B", "exec", "rb"),
                                          Msg("assistant", "done")};
  // A opens at 0 and is answered at 5, while B opens and closes inside it at 2 and 3, so the start
  // has to stay with the oldest open batch.
  const std::vector<Message> nested = {
      Assistant({Call("A", "read_file")}), Msg("user", "u"), Assistant({Call("B", "exec")}),
      ToolResult("B", "exec", "rb"),       Msg("user", "v"), ToolResult("A", "read_file", "ra")};
  struct Case {
    std::string name;
    const std::vector<Message>* messages;
    int64_t cutoff;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"second call unanswered at cutoff", &two_calls, 6, 3},
      {"all calls answered", &two_calls, 7, 7},
      {"cut right after the batch opened", &two_calls, 4, 3},
      {"cutoff past the end", &two_calls, 20, 20},
      {"cutoff zero", &two_calls, 0, 0},
      {"negative cutoff", &two_calls, -3, -3},
      {"opening message at index 0", &nested, 2, 0},
      {"later batch does not move the start", &nested, 5, 0},
      {"all answered in nested", &nested, 6, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(completeToolBoundary(*c.messages, c.cutoff), c.want) << c.name;
  }
}

TEST(FixOrphanPairsTest, DropsOrphanResultsAndPlacesPlaceholders) {
  Message untracked = Msg("tool", "no id");
  // The result for gone has no call and is dropped, A gets a placeholder ahead of B's real result,
  // and the tool message without an id stays.
  const std::vector<Message> in = {
      Msg("user", "[Conversation Summary]\nearlier"),
      ToolResult("gone", "exec", "result of a summarised call"),
      Assistant({Call("A", "read_file"), Call("B", "exec")}),
      ToolResult("B", "exec", "rb"),
      untracked,
  };
  const std::vector<Message> copy = in;
  Message placeholder = Msg("tool", "[Result from earlier — see conversation summary above]");
  placeholder.ToolCallID = "A";
  placeholder.Name = "read_file";
  EXPECT_EQ(fixOrphanPairsInMessages(in),
            (std::vector<Message>{in[0], in[2], placeholder, in[3], untracked}));
  // The repair must leave its input as it was.
  EXPECT_EQ(in, copy);

  const std::vector<Message> consistent = GeneratedHistory(3, 50);
  EXPECT_EQ(fixOrphanPairsInMessages(consistent), consistent);
}

}  // namespace
}  // namespace quelt::agentctx
