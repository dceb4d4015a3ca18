/*
 * Checks what ReadContinuationEvidence gathers from a JSON Lines transcript: which of the given
 * calls have a tool result, and whether an assistant message follows. Each transcript is joined
 * from the line constants below, so the order of the pieces is what a case varies. A separate test
 * covers a line that cannot be decoded.
 */
#include "session/continuation_evidence.h"

#include <gtest/gtest.h>

namespace quelt::session {
namespace {

const std::vector<ContinuationCall> kCalls = {
    {.ToolCallID = "c1", .ToolName = "exec", .Args = R"({"cmd":"ls"})"},
    {.ToolCallID = "c2", .ToolName = "read_file", .Args = R"({"path":"a"})"},
};

// The arguments of c1 carry leading spaces and a newline that kCalls lacks, and c2 has no type,
// yet the batch must still match. In the raw string \n stays a JSON escape, so the batch remains
// one transcript line.
std::string Batch(std::string_view batch_id) {
  return std::string(R"({"role":"assistant","tool_calls":[)"
                     R"({"id":"c1","type":"function","function":{"name":"exec","arguments":"  {\"cmd\":\"ls\"}\n"}},)"
                     R"({"id":"c2","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}}],)"
                     R"("metadata":{"approval_batch_id":")") +
         std::string(batch_id) + "\"}}\n";
}
const std::string kResults =
    R"({"role":"tool","tool_call_id":"c1","content":"x"})"
    "\n"
    R"({"role":"tool","tool_call_id":"c2","content":"y"})"
    "\n";
const std::string kAnswer = R"({"role":"assistant","content":"done"})" "\n";
const std::string kUser = R"({"role":"user","content":"go"})" "\n";

TEST(ContinuationEvidenceTest, Table) {
  struct Case {
    std::string name;
    std::string transcript;
    std::string batch_id;
    std::vector<ContinuationCall> calls;
    std::set<std::string> results;
    bool after;
  };
  // These calls carry IDs alone. With an empty batch ID they select the results-only mode, which
  // reports no assistant message even when kAnswer follows; the same empty ID with the full kCalls
  // does report one.
  const std::vector<ContinuationCall> results_only = {{.ToolCallID = "c1"}, {.ToolCallID = "c2"}};
  const Case cases[] = {
      {"continued", kUser + Batch("b1") + kResults + kAnswer, "b1", kCalls, {"c1", "c2"}, true},
      {"not answered yet", kUser + Batch("b1") + kResults, "b1", kCalls, {"c1", "c2"}, false},
      {"results before the batch", kResults + Batch("b1"), "b1", kCalls, {}, false},
      {"another batch", Batch("b2") + kResults + kAnswer, "b1", kCalls, {}, false},
      {"no batch id", Batch("b2") + kResults + kAnswer, "", kCalls, {"c1", "c2"}, true},
      {"results only", kResults + kAnswer, "", results_only, {"c1", "c2"}, false},
      // Results-only mode stops at the last result, before the line that would not decode.
      {"results only stops", kResults + "{not json", "", results_only, {"c1", "c2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [evidence, err] = ReadContinuationEvidence(c.transcript, c.batch_id, c.calls);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(evidence.ToolResults, c.results);
    EXPECT_EQ(evidence.AssistantAfter, c.after);
  }
}

TEST(ContinuationEvidenceTest, MalformedLineEndsTheScan) {
  auto [evidence, err] =
      ReadContinuationEvidence(Batch("b1") + kResults + "{oops\n" + kAnswer, "b1", kCalls);
  EXPECT_TRUE(err);
  // Results read before the bad line are returned along with the error, while kAnswer after it is
  // never reached.
  EXPECT_EQ(evidence.ToolResults, (std::set<std::string>{"c1", "c2"}));
  EXPECT_FALSE(evidence.AssistantAfter);
}

}  // namespace
}  // namespace quelt::session
