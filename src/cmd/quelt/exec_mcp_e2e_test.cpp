// MCP servers in `quelt exec`: the real program with an mcp.json in its working folder naming
// the npm server-everything peer over stdio and over streamable HTTP, against the scripted
// OpenAI-compatible fake on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "mcp/peers_for_test.h"
#include "memory/store.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using testutil::OpenAIStream;

// Whether pid has ended (a zombie awaiting its reaper counts): polls, since a killed process
// ends asynchronously.
bool Gone(int pid) {
  // 500 rounds of 10 ms give the process about five seconds to end.
  for (int i = 0; i < 500; ++i) {
    Result<std::string> stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // An unreadable stat file is taken to mean that the process has been reaped and its /proc
    // entry removed.
    if (!stat.ok()) return true;
    // The state letter follows the command name, which is in parentheses and may itself contain
    // some, so the last one is sought. In "12 (a) b) Z 1" it is the one after b, and two places on
    // stands "Z".
    size_t paren = stat.value().rfind(')');
    if (paren != std::string::npos && stat.value().substr(paren + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Start and Finish are separate so that a test can act on the running program, as the interrupt
// test does. Whatever the program reads at start-up, such as mcp.json, config.json or a skill
// folder, must be written before Start.
class ExecMCPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing peer is reported
    // once with its remedy.
    ASSERT_TRUE(mcp::testing::PeersInstalled()) << "run scripts/setup.sh to install tests/peers";
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    root_ = std::move(home).value();
    home_ = root_->Join("home");
    cwd_ = root_->Join("cwd");
    ASSERT_FALSE(MkdirAll(home_, 0755));
    ASSERT_FALSE(MkdirAll(root_->Join("ws"), 0755));
    ASSERT_FALSE(MkdirAll(cwd_, 0755));
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(fake).value();
  }

  // Launches the program and returns without waiting. The fake's address is read at this point, so
  // a test that replaces fake_ must do so before the call.
  std::unique_ptr<Command> Start(const std::string& query) {
    std::vector<std::string> args = {
        QUELT_BINARY,     "exec",        "--api-key",       "K",       "--api-base",
        fake_->BaseURL(), "--workspace", root_->Join("ws"), "--query", query};
    auto cmd = std::make_unique<Command>(args);
    // PID_FILE matters only to the interrupt test, whose server configuration refers to it by
    // name.
    cmd->SetEnv({"QUELT_HOME=" + home_, "HOME=" + root_->Path(),
                 "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=en_US.UTF-8", "QUELT_LANGUAGE=en-US",
                 "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
                 "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json",
                 "PID_FILE=" + root_->Join("pids")});
    cmd->SetDir(cwd_);
    cmd->SetStdin(Stdio::Null());
    cmd->SetStdout(Stdio::Capture());
    cmd->SetStderr(Stdio::Capture());
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_FALSE(cmd->Start());
    return cmd;
  }

  // Waits for a command from Start and reduces its end to one number: exit code 3 gives 3, death
  // by signal 2 gives -2, and no status gives -100. Captured output is read after this.
  static int Finish(Command& cmd) {
    // A guard against a run that never ends, not a measure of its speed.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(2));
    Error err = cmd.Wait(ctx);
    cancel();
    EXPECT_TRUE(!err || As<ExitError>(err) != nullptr) << err.Message();
    auto status = cmd.Status();
    return status ? (status->signal ? -status->signal : status->code) : -100;
  }

  static OpenAIStream Call(std::string name, std::string args) {
    return OpenAIStream().ToolCall(0, "call_1", name, args).Finish("tool_calls").Done();
  }
  static OpenAIStream Answer(std::string text) {
    return OpenAIStream().Content(text).Finish("stop").Done();
  }

  // The text of the tool message the model was sent in request i.
  std::string ToolMessage(size_t i) {
    auto requests = fake_->Requests();
    if (i >= requests.size()) return "";
    nlohmann::json body = nlohmann::json::parse(requests[i].body, nullptr, false);
    std::string out;
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") != "tool") continue;
      if (m["content"].is_string()) {
        // Contents are joined in order, so a request with several tool messages yields all their
        // text in one string.
        out += m["content"].get<std::string>();
      } else {
        out += m["content"].dump();
      }
    }
    return out;
  }

  std::unique_ptr<testutil::TempHome> root_;
  std::string home_, cwd_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
};

// The configuration alone must make the server's tool callable: request 0 is answered with the
// call, and request 1 must carry the server's result back to the model.
TEST_F(ExecMCPTest, StdioServerToolIsCalled) {
  ASSERT_FALSE(
      WriteFile(cwd_ + "/mcp.json",
                nlohmann::json({{"mcpServers",
                                 {{"everything",
                                   {{"type", "stdio"},
                                    {"command", "node"},
                                    {"args", {mcp::testing::EverythingScript(), "stdio"}}}}}}})
                    .dump(),
                0644));
  fake_->Enqueue(Call("mcp_everything_get-sum", R"({"a":2,"b":3})"));
  fake_->Enqueue(Answer("five"));
  auto cmd = Start("add 2 and 3");
  EXPECT_EQ(Finish(*cmd), 0) << cmd->CapturedStderr();
  EXPECT_NE(ToolMessage(1).find("The sum of 2 and 3 is 5"), std::string::npos) << ToolMessage(1);
}

TEST_F(ExecMCPTest, HTTPServerToolIsCalled) {
  // Declared before the command, so the peer outlives it: locals are destroyed in reverse order.
  mcp::testing::EverythingHTTP peer;
  ASSERT_TRUE(peer.Ready());
  ASSERT_FALSE(WriteFile(
      cwd_ + "/mcp.json",
      nlohmann::json({{"mcpServers", {{"everything", {{"type", "http"}, {"url", peer.URL()}}}}}})
          .dump(),
      0644));
  fake_->Enqueue(Call("mcp_everything_get-sum", R"({"a":2,"b":3})"));
  fake_->Enqueue(Answer("five"));
  auto cmd = Start("add 2 and 3");
  EXPECT_EQ(Finish(*cmd), 0) << cmd->CapturedStderr();
  EXPECT_NE(ToolMessage(1).find("The sum of 2 and 3 is 5"), std::string::npos) << ToolMessage(1);
}

// The model asks for a slow tool and the program is interrupted while waiting for it. The run must
// then die by the signal, and the server process it launched must be gone too.
TEST_F(ExecMCPTest, InterruptDuringALongCallEndsTheRunAndLeavesNoServer) {
  // The server's PID_FILE is written as a reference to the variable that Start sets, so it has to
  // be expanded before it reaches the server; the pids are read from that path below.
  ASSERT_FALSE(WriteFile(cwd_ + "/mcp.json",
                         nlohmann::json({{"mcpServers",
                                          {{"faults",
                                            {{"type", "stdio"},
                                             {"command", "node"},
                                             {"args", {mcp::testing::FakeScript("faults.mjs")}},
                                             {"env", {{"PID_FILE", "$PID_FILE"}}}}}}}})
                             .dump(),
                         0644));
  fake_->Enqueue(Call("mcp_faults_slow", "{}"));
  // Queued only so that a wrongly continued run would get a reply; the interrupt comes before a
  // second request is due.
  fake_->Enqueue(Answer("never"));
  auto cmd = Start("wait");
  // Interrupt once the call has reached the server.
  for (int i = 0; i < 3000 && fake_->Requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The fake records the request before the program has read the reply and passed the call on, so
  // a further pause lets the call get to the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(cmd->Signal(SIGINT));
  int status = Finish(*cmd);
  // A negative value means that the process was ended by SIGINT itself; an exit with an ordinary
  // code would not match.
  EXPECT_EQ(status, -SIGINT) << cmd->CapturedStderr();
  Result<std::string> pids = ReadFile(root_->Join("pids"));
  ASSERT_TRUE(pids.ok());
  int count = 0;
  for (std::string_view line : SplitLines(pids.value())) {
    if (line.empty()) continue;
    // One line stands for one server start. A second line would mean that the server was launched
    // again, even if both processes are gone by now.
    ++count;
    int pid = std::stoi(std::string(line));
    EXPECT_TRUE(Gone(pid)) << "server " << pid << " left running";
  }
  EXPECT_EQ(count, 1) << "the server was restarted";
}

}  // namespace
}  // namespace quelt::cmdquelt

namespace quelt::cmdquelt {
namespace {

// The system prompt of the first model request.
std::string SystemPrompt(testutil::FakeOpenAI& fake) {
  // Only request 0 is examined, and the first system message with string content wins. An empty
  // result means that there was no request or no such message.
  auto requests = fake.Requests();
  if (requests.empty()) return "";
  nlohmann::json body = nlohmann::json::parse(requests[0].body, nullptr, false);
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "system" && m["content"].is_string()) {
      return m["content"].get<std::string>();
    }
  }
  return "";
}

// The same stored fact is tried with memory off and then on, so the setting alone accounts for the
// difference in the prompt.
TEST_F(ExecMCPTest, StoredMemoryReachesTheSystemPromptOnlyWhenEnabled) {
  memory::Store store(home_);
  // Apply takes the snapshot that the batch builds on, so one is read first even though the store
  // is new.
  auto base = store.Snapshot(Background());
  ASSERT_TRUE(base.ok());
  memory::Batch batch;
  batch.Facts = {{"preference", "Prefers tabs", 0.9, ""}};
  ASSERT_FALSE(store.Apply(Background(), base.value(), batch,
                           memory::Source{"", json::RawMessage("[]"), json::RawMessage("{}")},
                           Time::Now()));
  for (bool enabled : {false, true}) {
    ASSERT_FALSE(
        WriteFile(home_ + "/config.json", Sprintf(R"({"memory":{"enabled":%t}})", enabled), 0600));
    // A fresh fake for each round, because SystemPrompt reads request 0 and would otherwise see
    // the first round's prompt again.
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(fake).value();
    fake_->Enqueue(Answer("ok"));
    auto cmd = Start("hello");
    EXPECT_EQ(Finish(*cmd), 0) << cmd->CapturedStderr();
    std::string prompt = SystemPrompt(*fake_);
    // Without this, a run that sent no prompt would pass the disabled round, where the memory text
    // is expected to be absent.
    ASSERT_FALSE(prompt.empty());
    bool has = prompt.find("# Long-term Memory\n## Facts\n- [preference] Prefers tabs") !=
               std::string::npos;
    EXPECT_EQ(has, enabled) << prompt.substr(0, 2000);
  }
}

// The folder is called pdf but the skill declares the name pdf-reader, so the test can tell which
// of the two the prompt and load_skill go by.
TEST_F(ExecMCPTest, ProjectSkillsReachThePromptAndLoadSkill) {
  ASSERT_FALSE(MkdirAll(cwd_ + "/.quelt/skills/pdf", 0755));
  ASSERT_FALSE(WriteFile(cwd_ + "/.quelt/skills/pdf/SKILL.md",
                         "---\nname: pdf-reader\ndescription: Read PDFs\nwhen_to_use: a PDF is "
                         "attached\n---\nUse ${SKILL_DIR}/scripts/read.py\n"));
  fake_->Enqueue(Call("load_skill", R"({"name":"pdf-reader"})"));
  fake_->Enqueue(Answer("ok"));
  auto cmd = Start("hello");
  EXPECT_EQ(Finish(*cmd), 0) << cmd->CapturedStderr();
  const std::string prompt = SystemPrompt(*fake_);
  EXPECT_NE(prompt.find("# Skills"), std::string::npos) << prompt.substr(0, 2000);
  // The test writes no such skill; its presence shows that project skills are added to others and
  // do not replace them.
  EXPECT_NE(prompt.find("- **create-workflow**: "), std::string::npos);
  EXPECT_NE(prompt.find("- **pdf-reader**: Read PDFs\n  - When to use: a PDF is attached"),
            std::string::npos)
      << prompt;
  // The skill is filed under its declared name, with its folder in the envelope.
  const std::string dir = cwd_ + "/.quelt/skills/pdf";
  const std::string result = ToolMessage(1);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(
      result.rfind("<skill name=\"pdf-reader\" base_dir=\"" + dir + "\">\n<skill-paths>\n", 0), 0u)
      << result;
  // The placeholder in the skill's text must come back as the absolute folder, since the model
  // needs a path that it can use from any directory.
  EXPECT_NE(result.find("Use " + dir + "/scripts/read.py\n</skill>"), std::string::npos) << result;
}

}  // namespace
}  // namespace quelt::cmdquelt
