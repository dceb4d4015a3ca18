/*
 * The helper functions are tested directly on hand-built or generated messages, while the fixture
 * tests run whole compactions against a fake OpenAI server, a temporary home folder and a fake
 * clock. A fixture test queues the server's answer before the call, then checks the returned
 * messages, the requests that reached the server and the files left on disk. Expected tails are
 * computed with recentTailStart or completeToolBoundary, so those two need their own checks for
 * the comparisons to mean something.
 */
#include "agent/agentctx/history_compaction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "agent/agentctx/history_test_util.h"
#include "agent/agentctx/token_estimate.h"
#include "agent/agentctx/tool_pairs.h"
#include "base/file.h"
#include "base/strings.h"
#include "provider/openai.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"

namespace quelt::agentctx {
namespace {

using namespace agentctx::testing;
using provider::Message;
using testutil::OpenAIErrorAnswer;
using testutil::OpenAIStream;

// Empty text leaves the content chunk out but still finishes the stream normally, which models a
// successful reply that says nothing.
OpenAIStream Answer(std::string_view text) {
  OpenAIStream s;
  if (!text.empty()) s.Content(text);
  s.Finish("stop").Done();
  return s;
}

// Dropping empty lines removes the one after the final newline, so the count equals the number of
// logged messages.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view l : SplitLines(text)) {
    if (!l.empty()) out.emplace_back(l);
  }
  return out;
}

// The 23 messages put the pruning limit at index 3. Before it stand a long system message, a
// 201-byte result and a 200-byte one, and only the second may change: the first has the wrong role
// and the third is exactly at the limit.
TEST(PruneOldToolResultsTest, OnlyLongToolResultsBeforeTheLastTwenty) {
  std::vector<Message> in = {Msg("system", std::string(500, 's'))};
  Message failed = ToolResult("c1", "exec", std::string(201, 'a'));
  failed.ToolResultError = true;
  // Timestamp and metadata are set here but left out of want, because a pruned message is rebuilt
  // from a few copied fields.
  failed.Timestamp = 7;
  failed.Metadata["k"] = json::RawMessage("true");
  in.push_back(failed);
  in.push_back(ToolResult("c2", "exec", std::string(200, 'b')));
  for (int i = 0; i < 20; ++i)
    in.push_back(ToolResult("t" + std::to_string(i), "exec", std::string(900, 'c')));
  std::vector<Message> out = pruneOldToolResults(in);
  ASSERT_EQ(out.size(), in.size());
  Message want = Msg("tool", "[Result truncated - see memory logs]");
  want.ToolCallID = "c1";
  want.Name = "exec";
  want.ToolResultError = true;
  EXPECT_EQ(out[1], want);
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(out[2], in[2]);
  for (size_t i = 3; i < in.size(); ++i) EXPECT_EQ(out[i], in[i]);
  // Exactly twenty messages are all recent, so even 900-byte results come back whole.
  std::vector<Message> twenty(in.end() - 20, in.end());
  EXPECT_EQ(pruneOldToolResults(twenty), twenty);
}

// Read from the end, the walk takes "same", passes over the blank text, the old summary and the
// three automatic messages, drops both earlier copies of "same", and then takes the long request
// and "first".
TEST(CompactUserRequestsTest, LatestThreeDistinctRealRequests) {
  const std::string long_request(5000, 'q');
  const std::vector<Message> older = {
      Msg("user", "first"),
      Msg("user", long_request),
      Msg("user", "  same  "),
      Msg("assistant", "not a request"),
      Msg("user", "same"),
      Msg("user", "<system-reminder>\n[PLAN MODE]\n</system-reminder>"),
      Msg("user", "[后台任务完成] job 3"),
      Msg("user", "[目标自动继续] goal"),
      Msg("user", "[Conversation Summary]\nold"),
      Msg("user", "   "),
      Msg("user", "same"),
  };
  std::vector<Message> got = compactUserRequests(older);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Content, "first");
  // 5000 bytes are over the 2000-byte limit, and the 500-token budget brings them down to 2000,
  // truncation note included.
  EXPECT_EQ(got[1].Content.size(), 2000u);
  EXPECT_NE(got[1].Content.find("\n[truncated to fit compacted user-message budget]\n"),
            std::string::npos);
  // Comparing the whole message also shows that the carried request has no fields beyond role and
  // trimmed content.
  EXPECT_EQ(got[2], Msg("user", "same"));
}

TEST(ToolCallFilesTest, Table) {
  using Paths = std::vector<std::string>;
  struct Case {
    std::string name, args;
    Paths read, modified;
  };
  // The read_file rows cover the fallback from an empty or non-string path to file_path. Invalid
  // JSON and a tool outside the known names give nothing, even if a path is present. The patch row
  // mixes indented headers, a move that yields two names and a header with no path, which is
  // skipped.
  const std::vector<Case> cases = {
      {"read_file", R"({"path":"a.txt"})", {"a.txt"}, {}},
      {"read_file", R"({"path":"","file_path":"b.txt"})", {"b.txt"}, {}},
      {"read_file", R"({"path":3,"file_path":"c.txt"})", {"c.txt"}, {}},
      {"edit_file", R"({"path":"d.txt"})", {}, {"d.txt"}},
      {"write_file", R"({"file_path":"e.txt"})", {}, {"e.txt"}},
      {"write_file", "not json", {}, {}},
      {"exec", R"({"path":"f.txt"})", {}, {}},
      {"apply_patch",
       R"({"patch":"*** Begin Patch\n*** Add File: n.txt\n  *** Update File: u.txt  \n*** Delete File: x.txt\n*** Update File: m.txt\n*** Move to: m2.txt\n*** Move to: \n*** End Patch"})",
       {},
       {"n.txt", "u.txt", "x.txt", "m.txt", "m2.txt"}},
  };
  for (const Case& c : cases) {
    auto [read, modified] = toolCallFiles(c.name, c.args);
    EXPECT_EQ(read, c.read) << c.name << " " << c.args;
    EXPECT_EQ(modified, c.modified) << c.name << " " << c.args;
  }
}

// a.txt is read and later edited, so it may appear only as modified. b.txt is read twice but
// listed once, and the paths from the old summary come first because that message is the oldest.
TEST(CompactedFileListsTest, EarlierSummaryCarriesOverAndModifiedWins) {
  std::vector<Message> older = {
      Msg("user",
          "[Conversation Summary]\nold\n\n<read-files>\n old/r.txt \n\n</read-files>\n\n"
          "<modified-files>\nold/m.txt\n</modified-files>"),
      Assistant({Call("1", "read_file", R"({"path":"a.txt"})"),
                 Call("2", "read_file", R"({"path":"b.txt"})")}),
      Assistant({Call("3", "edit_file", R"({"path":"a.txt"})")}),
      Assistant({Call("4", "read_file", R"({"path":"b.txt"})")}),
  };
  EXPECT_EQ(compactedFileLists(older),
            "\n\n<read-files>\nold/r.txt\nb.txt\n</read-files>\n\n<modified-files>\nold/m.txt\n"
            "a.txt\n</modified-files>");
  // Without file calls there are no tags at all, not an empty pair.
  EXPECT_EQ(compactedFileLists({Msg("user", "hi")}), "");

  std::vector<std::string> paths;
  for (int i = 0; i < 41; ++i) paths.push_back("p" + std::to_string(i));
  // Excluding p40 leaves exactly 40 paths, so the cap drops nothing and p0 stays.
  std::vector<std::string> kept = recentUnique(paths, {"p40"});
  EXPECT_EQ(kept.size(), 40u);
  EXPECT_EQ(kept.front(), "p0");
  EXPECT_EQ(kept.back(), "p39");
  // With nothing excluded there are 41 candidates, and the cap drops the oldest, p0.
  kept = recentUnique(paths, {});
  EXPECT_EQ(kept.front(), "p1");
  EXPECT_EQ(recentUnique({"a", "b", "a"}, {}), (std::vector<std::string>{"b", "a"}));
  // Two blocks with the same tag: the later one wins, and its indented line is trimmed.
  EXPECT_EQ(taggedLines("<t>\nx\n</t> <t>\ny\n z \n</t>", "t"),
            (std::vector<std::string>{"y", "z"}));
  // An opening tag that is never closed counts as no list, not as a list running to the end.
  EXPECT_TRUE(taggedLines("<t>\nx\n", "t").empty());
}

TEST(RecentTailStartTest, NewestMessageAloneFillsTheTail) {
  std::vector<Message> h = GeneratedHistory(5, 30);
  h.push_back(Msg("user", std::string(3000, 'u')));  // 1000 tokens
  // The last message's 1000 tokens pass the target of 900 at the first step, so the tail is that
  // message alone.
  EXPECT_EQ(recentTailStart(h, 900), static_cast<int64_t>(h.size()) - 1);
  // A cut between a batch's results moves back to the assistant message that opened it.
  std::vector<Message> batch = GeneratedHistory(2, 30);
  batch.resize(batch.size() - 1);  // ends with the three results of the last round
  batch.back().Content = std::string(3000, 'e');
  // The token count stops at the third result, the last index. The batch is one assistant message
  // and three results, so the cut moves back three places to size - 4.
  EXPECT_EQ(recentTailStart(batch, 900), static_cast<int64_t>(batch.size()) - 4);
  // A target the history cannot reach leaves the cut at 0, which makes everything tail.
  EXPECT_EQ(recentTailStart(h, 1 << 30), 0);
}

// Members are destroyed in reverse order of declaration, so the fixture lets go of the provider
// before the fake server it talks to.
class HistoryCompactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok()) << fake.err().Message();
    fake_ = std::move(*fake);
    // The server has to be running first, because the provider is built with its address.
    provider_ = provider::NewOpenAI("k", fake_->BaseURL(), nullptr);
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
  }
  // Points the workspace at the temporary home, so history logs land there.
  CompactOptions Options(int64_t threshold) const {
    return CompactOptions{
        .Workspace = home_->Path(), .Provider = provider_, .Model = "m", .Threshold = threshold};
  }
  // A body that is not valid JSON makes parse throw, which fails the test instead of hiding a bad
  // request.
  std::vector<nlohmann::json> Sent() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : fake_->Requests()) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  // No test advances this clock, so logs written within one test share the same second and file
  // names can be predicted.
  FakeClock clock_{Time::Unix(1767605412, 0)};
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::shared_ptr<provider::Provider> provider_;
  std::unique_ptr<testutil::TempHome> home_;
};

// Follows one successful compaction from end to end. The threshold of 20000 gives a tail target of
// 2000 tokens.
TEST_F(HistoryCompactionTest, SummarisesAllButTheTailAndKeepsTheSystemPrompt) {
  const std::vector<Message> history = GeneratedHistory(30, 3000);
  const int64_t threshold = 20000;
  // Guards the setup: below the threshold no compaction would run and the checks below would fail
  // for the wrong reason.
  ASSERT_GE(EstimateTokens(history), threshold);
  // The answer is padded with spaces to show that the summary is trimmed before the file lists are
  // added.
  fake_->Enqueue(Answer("  ## User requests and intent\n- update files  "));

  Result<CompactResult> got = CompactMessagesWithThresholdContext(
      Background(), history, home_->Path(), provider_, "m", threshold, clock_);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->Summarized) << got->SummaryErr.Message();
  EXPECT_TRUE(got->Pruned);
  EXPECT_FALSE(got->SummaryErr);
  const std::vector<Message>& out = got->Messages;

  // The system prompt stays first, untouched; the summary follows.
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0], history[0]);
  EXPECT_TRUE(out[1].Content.starts_with(
      "[Conversation Summary]\n## User requests and intent\n- update files\n\n<read-files>\n"));
  EXPECT_NE(out[1].Content.find("\n/w/in0.txt\n"), std::string::npos);
  // f0.txt directly after the opening tag shows that the list runs from oldest to newest.
  EXPECT_NE(out[1].Content.find("<modified-files>\n/w/f0.txt\n"), std::string::npos);
  EXPECT_NE(out[1].Content.find("</modified-files>"), std::string::npos);
  // The tail is the history's own end, message for message, from where 10 % of the threshold
  // is reached, at the start of a whole batch.
  const int64_t cut = recentTailStart(history, threshold / 10);
  // A cut beyond 1 means that at least one message after the system prompt is summarised.
  ASSERT_GT(cut, 1);
  std::vector<Message> tail(history.begin() + cut, history.end());
  EXPECT_GE(EstimateTokens(tail), threshold / 10);
  // A cut already at a batch boundary is left where it is, so this proves that no batch was split.
  EXPECT_EQ(completeToolBoundary(history, cut), cut);
  // Also keeps the unsigned subtraction for carried below from wrapping.
  ASSERT_GT(out.size(), tail.size() + 2);
  EXPECT_EQ(std::vector<Message>(out.end() - tail.size(), out.end()), tail);
  // Between summary and tail: the latest three requests of the summarised part, oldest first.
  const size_t carried = out.size() - 2 - tail.size();
  EXPECT_EQ(carried, 3u);
  EXPECT_TRUE(out[2].Content.starts_with("request "));
  EXPECT_LT(EstimateTokens(out), EstimateTokens(history) / 4);

  // One transcript request without the system prompt in its transcript.
  std::vector<nlohmann::json> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["messages"][0]["role"], "system");
  // Index 0 is the summary request's own system message, so the transcript is at index 1.
  const std::string transcript = sent[0]["messages"][1]["content"];
  EXPECT_TRUE(transcript.starts_with("Summarize this conversation:\n\n[user] request 0"));
  EXPECT_EQ(transcript.find("Quelt runtime"), std::string::npos);

  // The log holds the whole conversation before compaction, HTML-escaped, private to the user.
  EXPECT_EQ(got->LogFile, home_->Path() + "/memory/logs/history_" +
                              clock_.Now().Local().Format("20060102_150405") + ".jsonl");
  Result<std::string> log = ReadFile(got->LogFile);
  ASSERT_TRUE(log.ok());
  std::vector<std::string> lines = Lines(*log);
  ASSERT_EQ(lines.size(), history.size());
  Message first;
  ASSERT_FALSE(json::Unmarshal(lines[1], &first));
  EXPECT_EQ(first, history[1]);
  struct stat st {};
  ASSERT_EQ(stat(got->LogFile.c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Both ways of failing, a reply without text and a rejected request, must end in pruned messages,
// a reported error and a history log that was still written.
TEST_F(HistoryCompactionTest, SummaryFailuresFallBackToPrunedResults) {
  struct Case {
    std::string name;
    testutil::ResponseScript answer;
    std::string want_err;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"empty answer", Answer("").Script(), "summarize conversation: summary returned no text"});
  cases.push_back({"auth failure", OpenAIErrorAnswer(401, R"({"error":{"message":"bad key"}})"),
                   "summarize conversation: "});
  const std::vector<Message> history = GeneratedHistory(30, 3000);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Enqueue(std::move(c.answer));
    CompactResult got = CompactHistory(Background(), history, Options(20000), clock_);
    EXPECT_TRUE(got.Pruned);
    EXPECT_FALSE(got.Summarized);
    ASSERT_TRUE(got.SummaryErr);
    // Only the start is compared, since the wording after it for the rejected request is not
    // pinned down here.
    EXPECT_TRUE(got.SummaryErr.Message().starts_with(c.want_err)) << got.SummaryErr.Message();
    EXPECT_EQ(got.Messages, pruneOldToolResults(history));
    // Shows that pruning really changed something; the comparison above would also hold if both
    // sides had been left untouched.
    EXPECT_EQ(got.Messages[4].Content, "[Result truncated - see memory logs]");
    EXPECT_FALSE(got.LogFile.empty());
  }
  // Two cases and two requests: neither failure is retried.
  EXPECT_EQ(Sent().size(), 2u);
}

// The context is cancelled before the call, so no request may leave. Is has to find Canceled
// through the wrapping that summarizeBeforeTail adds.
TEST_F(HistoryCompactionTest, CancelledContextComesBackAsSummaryError) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  CompactResult got = CompactHistory(ctx, GeneratedHistory(30, 3000), Options(20000), clock_);
  EXPECT_TRUE(Is(got.SummaryErr, Canceled));
  EXPECT_TRUE(got.Pruned);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(HistoryCompactionTest, NothingOlderThanTheTail) {
  // Under 10 % of the threshold: nothing to summarise, no request, no error.
  const std::vector<Message> history = GeneratedHistory(4, 300);
  CompactResult got = CompactHistory(Background(), history, Options(80000), clock_);
  EXPECT_TRUE(got.Pruned);
  EXPECT_FALSE(got.Summarized);
  EXPECT_FALSE(got.SummaryErr);
  EXPECT_EQ(got.Messages, pruneOldToolResults(history));
  EXPECT_TRUE(Sent().empty());
  // A system prompt followed by one huge message: the tail starts right after the system prompt.
  std::vector<Message> two = {Msg("system", "s"), Msg("user", std::string(90000, 'x'))};
  // The target is 100 tokens, which the user message passes alone, so the cut is 1. That equals
  // the start after the system prompt and leaves nothing between them.
  got = CompactHistory(Background(), two, Options(1000), clock_);
  EXPECT_FALSE(got.SummaryErr);
  // Two messages are within the last twenty, so pruning returns them as they were.
  EXPECT_EQ(got.Messages, two);
}

// The threshold of 0 must be read as 80000. Taken literally, it would make even this small history
// compact and write a log.
TEST_F(HistoryCompactionTest, UnderThresholdWritesNothing) {
  const std::vector<Message> history = GeneratedHistory(2, 100);
  Result<CompactResult> got = CompactMessagesWithThresholdContext(
      Background(), history, home_->Path(), provider_, "m", 0, clock_);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->Pruned);
  EXPECT_EQ(got->Messages, history);
  EXPECT_TRUE(got->LogFile.empty());
  // Checks the folder as well as the empty LogFile, so a log left behind unreported would be
  // noticed.
  EXPECT_FALSE(Stat(home_->Path() + "/memory").ok());
}

// The clock stands still, so all three calls start from the same name: the first gets it plain,
// the next two get _1 and _2.
TEST_F(HistoryCompactionTest, LogsOfTheSameSecondNeverOverwriteEachOther) {
  const std::vector<Message> a = {Msg("user", "<a> & b")};
  const std::vector<Message> b = {Msg("user", "second")};
  auto [first, err1] = writeHistoryLog(a, home_->Path(), clock_);
  auto [second, err2] = writeHistoryLog(b, home_->Path(), clock_);
  auto [third, err3] = writeHistoryLog(b, home_->Path(), clock_);
  ASSERT_FALSE(err1);
  ASSERT_FALSE(err2);
  ASSERT_FALSE(err3);
  const std::string stem =
      home_->Path() + "/memory/logs/history_" + clock_.Now().Local().Format("20060102_150405");
  EXPECT_EQ(first, stem + ".jsonl");
  EXPECT_EQ(second, stem + "_1.jsonl");
  EXPECT_EQ(third, stem + "_2.jsonl");
  // Reading the first log after the later ones were written shows that its content survived. Angle
  // brackets and the ampersand are stored as Unicode escapes, and the line ends with a newline.
  EXPECT_EQ(*ReadFile(first), "{\"role\":\"user\",\"content\":\"\\u003ca\\u003e \\u0026 b\"}\n");
  EXPECT_EQ(*ReadFile(second), "{\"role\":\"user\",\"content\":\"second\"}\n");
  for (const std::string& p : {first, second, third}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  // A workspace that cannot hold the folder.
  ASSERT_FALSE(WriteFile(home_->Join("file"), "x", 0644));
  auto [none, err] = writeHistoryLog(a, home_->Join("file"), clock_);
  // The path is empty because the failure came before any log file was created.
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(err.Message().starts_with("create log dir: "));
}

TEST_F(HistoryCompactionTest, CompressOlderMessagesKeepsTwentyAndTheSystemPrompt) {
  // Exactly twenty messages is the largest size returned as it is, so no answer is queued for this
  // call.
  std::vector<Message> twenty = GeneratedHistory(3, 100);
  twenty.resize(20);
  Result<std::vector<Message>> same =
      compressOlderMessages(Background(), twenty, provider_, "m", clock_);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, twenty);

  const std::vector<Message> history = GeneratedHistory(10, 500);
  fake_->Enqueue(Answer("compressed"));
  Result<std::vector<Message>> got =
      compressOlderMessages(Background(), history, provider_, "m", clock_);
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ((*got)[0], history[0]);
  EXPECT_TRUE((*got)[1].Content.starts_with("[Conversation Summary]\ncompressed"));
  // The last 20 messages, moved back to a whole batch.
  const int64_t cut = completeToolBoundary(history, static_cast<int64_t>(history.size()) - 20);
  // The tail may hold more than twenty messages, so its length is taken from the computed cut.
  std::vector<Message> tail(history.begin() + cut, history.end());
  EXPECT_EQ(std::vector<Message>(got->end() - tail.size(), got->end()), tail);
  // This form of compaction leaves no history log behind, even when it succeeds.
  EXPECT_FALSE(Stat(home_->Path() + "/memory").ok());

  // The same rejection that CompactHistory turns into pruned messages comes back here as an error.
  fake_->Enqueue(OpenAIErrorAnswer(401, R"({"error":{"message":"bad key"}})"));
  got = compressOlderMessages(Background(), history, provider_, "m", clock_);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.err().Message().starts_with("summarize conversation: "));
}

}  // namespace
}  // namespace quelt::agentctx
