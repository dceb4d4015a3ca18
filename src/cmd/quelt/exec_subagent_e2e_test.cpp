// `quelt exec` with spawn_agent end to end: the real program against the scripted fake model
// server, whose request log shows what the sub-agent and the parent were sent.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using testutil::OpenAIStream;
using Strings = std::vector<std::string>;

// Drives the built program as a child process against a fake model server and checks both what it
// prints and what it sent. SetUp makes a home, a workspace holding a.txt and the server; each test
// then queues replies, calls Run once and reads the request log. Parent and sub-agent draw from
// the same reply queue, so replies must be queued in the order the two will ask, and a request's
// index in the log tells whose it is.
class ExecSubAgentE2ETest : public ::testing::Test {
 protected:
  // MkdirAll and WriteFile return an error that is true on failure, hence ASSERT_FALSE for
  // success.
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    root_ = std::move(home).value();
    home_ = root_->Join("home");
    workspace_ = root_->Join("ws");
    ASSERT_FALSE(MkdirAll(home_, 0755));
    ASSERT_FALSE(MkdirAll(workspace_, 0755));
    ASSERT_FALSE(WriteFile(workspace_ + "/a.txt", "alpha\n", 0644));
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(fake).value();
  }

  // Runs quelt exec to its end; extra are more environment entries.
  std::pair<int, std::string> Run(const std::string& query, Strings extra = {}) {
    Strings args = {QUELT_BINARY,     "exec",        "--api-key", "K",       "--api-base",
                    fake_->BaseURL(), "--workspace", workspace_,  "--query", query};
    Command cmd(args);
    // The gateway and manifest URLs point at the loopback host, so those lookups do not depend on
    // an outside service.
    Strings env = {"QUELT_HOME=" + home_,
                   "HOME=" + root_->Path(),
                   "PATH=/usr/local/bin:/usr/bin:/bin",
                   "LANG=en_US.UTF-8",
                   "QUELT_LANGUAGE=en-US",
                   "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
                   "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json"};
    env.insert(env.end(), extra.begin(), extra.end());
    cmd.SetEnv(env);
    cmd.SetDir(workspace_);
    cmd.SetStdin(Stdio::Null());
    cmd.SetStdout(Stdio::Capture());
    cmd.SetStderr(Stdio::Capture());
    EXPECT_FALSE(cmd.Start());
    // A guard against a run that never ends, not a measure of its speed.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(2));
    Error err = cmd.Wait(ctx);
    cancel();
    // A non-zero exit arrives as an ExitError and is let through, so the test can judge the status
    // itself; any other error, such as the deadline passing, fails here.
    EXPECT_TRUE(!err || As<ExitError>(err) != nullptr) << err.Message();
    std::optional<ExitStatus> status = cmd.Status();
    stderr_ = cmd.CapturedStderr();
    // -1 stands for a child that left no status, which keeps it from passing as success.
    return {status ? status->code : -1, cmd.CapturedStdout()};
  }

  // The parent's first reply in both tests: a single tool call that delegates reading a.txt to an
  // explore sub-agent.
  static OpenAIStream Spawn() {
    return OpenAIStream()
        .ToolCall(0, "call_spawn", "spawn_agent",
                  R"({"agent_type":"explore","task":"read a.txt and report"})")
        .Finish("tool_calls")
        .Usage(10, 5)
        .Done();
  }

  // stderr_ is overwritten by each Run and serves as the failure message when the status is wrong.
  std::unique_ptr<testutil::TempHome> root_;
  std::string home_, workspace_, stderr_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
};

TEST_F(ExecSubAgentE2ETest, ExploreSubAgentAnswersItsParent) {
  fake_->Enqueue(Spawn());
  // Taken by the sub-agent, whose final text becomes the parent's tool result; the reply after it
  // is the parent's closing answer.
  fake_->Enqueue(OpenAIStream().Content("a.txt holds alpha").Finish("stop").Usage(10, 5).Done());
  fake_->Enqueue(
      OpenAIStream().Content("The file holds alpha.").Finish("stop").Usage(10, 5).Done());
  auto [status, out] = Run("what is in a.txt?");
  ASSERT_EQ(status, 0) << stderr_;
  EXPECT_EQ(out, "The file holds alpha.\n");
  std::vector<testutil::RecordedRequest> reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Request 0 is the parent's opening turn, 1 the sub-agent's and 2 the parent's turn with the
  // tool result.
  const std::string& sub = reqs[1].body;
  EXPECT_NE(sub.find("Working directory: "), std::string::npos);
  EXPECT_NE(sub.find("# Response Language"), std::string::npos);
  EXPECT_NE(sub.find("Scope: accept only a small, bounded task"), std::string::npos);
  EXPECT_NE(sub.find("read a.txt and report"), std::string::npos);
  for (std::string tool : {"read_file", "list_dir", "exec", "spawn_agent"}) {
    EXPECT_NE(sub.find("\"name\":\"" + tool + "\""), std::string::npos) << tool;
  }
  // An explore sub-agent is not offered the file-writing tool.
  EXPECT_EQ(sub.find("\"name\":\"write_file\""), std::string::npos);
  // The body is raw JSON, so a newline in the result appears as a backslash and an n, written here
  // with a doubled backslash.
  EXPECT_NE(reqs[2].body.find("[Sub-agent: explore — completed]\\n\\nIMPORTANT: The user cannot "
                              "see this tool result automatically. Relay the substantive "
                              "findings to the user.\\n\\na.txt holds alpha"),
            std::string::npos)
      << reqs[2].body;
}

TEST_F(ExecSubAgentE2ETest, TimedOutSubAgentHandsBackItsFindings) {
  fake_->Enqueue(Spawn());
  // The sub-agent's first turn leaves some text behind before the limit strikes, giving the
  // partial report something to carry.
  fake_->Enqueue(OpenAIStream()
                     .Content("looking at a.txt")
                     .ToolCall(0, "c1", "read_file", R"({"path":"a.txt"})")
                     .Finish("tool_calls")
                     .Usage(10, 5)
                     .Done());
  // The sub-agent's second turn never finishes: the stream stays open until the client leaves, so
  // only the 300 ms limit can end it.
  fake_->Enqueue(OpenAIStream().KeepAliveUntilGone(std::chrono::milliseconds(20)));
  fake_->Enqueue(OpenAIStream().Content("Partly done.").Finish("stop").Usage(10, 5).Done());
  auto [status, out] = Run("what is in a.txt?", {"QUELT_SUBAGENT_TIMEOUT_MS=300"});
  // A sub-agent's timeout reaches the parent as a tool error and does not fail the run.
  ASSERT_EQ(status, 0) << stderr_;
  EXPECT_EQ(out, "Partly done.\n");
  std::vector<testutil::RecordedRequest> reqs = fake_->Requests();
  // Parent, sub-agent twice, then parent again, so index 3 holds the timeout report.
  ASSERT_EQ(reqs.size(), 4u);
  const std::string& parent = reqs[3].body;
  EXPECT_NE(parent.find("[tool_error]\\n[Sub-agent: explore — partial]"), std::string::npos)
      << parent;
  EXPECT_NE(parent.find("sub-agent explore timed out after 300ms"), std::string::npos);
  EXPECT_NE(parent.find("Partial findings (unfinished or unverified): \\nlooking at a.txt"),
            std::string::npos);
}

}  // namespace
}  // namespace quelt::cmdquelt
