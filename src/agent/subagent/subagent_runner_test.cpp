/*
 * Runs the sub-agent runner with a real tool registry over a temporary directory and a fake model
 * server. Replies are queued before Run is called, and the tests then compare the returned text
 * and error with what the server received, which events came out and which state was recorded. The
 * cases go from refusals and time limits to a full run and one that expires halfway.
 */
#include "agent/subagent/subagent_runner.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/events/events.h"
#include "agent/turn/language.h"
#include "base/file.h"
#include "base/path.h"
#include "protocol/turn_events.h"
#include "provider/openai.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"
#include "tools/file_read_guard.h"
#include "tools/planning.h"
#include "tools/subagent_outcome.h"

namespace quelt::agent {
namespace {

using namespace std::chrono_literals;
using testutil::OpenAIStream;

// The fixture owns the registry, because the runner holds it only weakly and would report it
// closed once it was gone.
class SubAgentRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    char buf[PATH_MAX];
    // Links in the temporary path are resolved first, since a test later searches the prompt for
    // this exact directory.
    ASSERT_NE(::realpath(home_->Path().c_str(), buf), nullptr);
    ws_ = filepath::Join(buf, "ws");
    ASSERT_FALSE(MkdirAll(ws_, 0755));
    ASSERT_FALSE(WriteFile(filepath::Join(ws_, "a.txt"), "alpha\n"));
    registry_ = tools::NewRegistry(
        filepath::Join(buf, "sys"), ws_,
        {tools::WithoutHostPersistence(),
         tools::WithFileReadGuard(std::make_shared<tools::fileReadGuard>("off"))});
    registry_->SetMode("full");
  }
  // A timeout of 0 leaves the type's own limit in force. Without a provider the runner has no
  // default to fall back on.
  std::shared_ptr<SubAgentRunner> Runner(std::chrono::milliseconds timeout = 0ms,
                                         bool with_provider = true) {
    SubAgentRunnerOptions o;
    o.registry = registry_;
    o.defaultTimeout = timeout;
    o.definitions = [] { return builtinAgentDefs(); };
    // A shared pointer is required here: Run calls shared_from_this when it registers the spawn
    // tool.
    auto r = std::make_shared<SubAgentRunner>(std::move(o));
    if (with_provider)
      r->ConfigureProvider(provider::NewOpenAI("k", fake_->BaseURL(), nullptr), "m");
    return r;
  }

  std::unique_ptr<testutil::TempHome> home_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::shared_ptr<tools::Registry> registry_;
  std::string ws_;
};

TEST_F(SubAgentRunnerTest, RefusalsBeforeAnyEvent) {
  // Each case passes the checks that come before its own, so the message shows which check stopped
  // it. The texts are compared as prefixes because the unknown-type message goes on to list the
  // available names.
  struct Case {
    Context ctx;
    std::string type;
    bool provider;
    std::string want;
  } cases[] = {
      {tools::WithPlanning(Background()), "general", true,
       "Plan mode permits only explore and plan sub-agents; implementation and verification "
       "require execution mode"},
      {Background(), "nope", true, "unknown agent type \"nope\"; available: "},
      {withSubAgentDepth(Background(), 3), "explore", true,
       "maximum agent nesting depth (3) reached — cannot spawn another sub-agent"},
      {Background(), "explore", false, "sub-agent model service is not configured"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.want);
    Chan<MutableEventPtr> events(16);
    tools::SubAgentRunResult r =
        Runner(0ms, c.provider)->Run(ContextWithChatEvents(c.ctx, events), c.type, "task");
    EXPECT_TRUE(r.text.empty());
    EXPECT_TRUE(r.err.Message().starts_with(c.want)) << r.err.Message();
    // No begin event may appear for a refused run, or a listener would wait for an end that does
    // not come.
    EXPECT_FALSE(events.TryRecv());
  }
  EXPECT_EQ(fake_->Requests().size(), 0u);
}

// The runner's 120000 ms beats the type's 30000 ms, the type's value holds when the runner has
// none, and with neither the limit is 600 s.
TEST_F(SubAgentRunnerTest, TimeLimits) {
  AgentDef def{.Name = "t", .TimeoutMs = 30000};
  EXPECT_EQ(Runner(120000ms)->timeoutFor(def), 120000ms);
  EXPECT_EQ(Runner()->timeoutFor(def), 30000ms);
  EXPECT_EQ(Runner()->timeoutFor(AgentDef{.Name = "t"}), 600000ms);
}

TEST_F(SubAgentRunnerTest, ExploreRunsItsOwnLoop) {
  // A reply that stops without a tool call ends the loop at once, which is why exactly one request
  // is expected.
  fake_->Enqueue(OpenAIStream().Content("a.txt says alpha").Finish("stop").Usage(5, 1).Done());
  auto runner = Runner();
  Chan<MutableEventPtr> events(64);
  Context ctx = tools::WithSessionID(ContextWithChatEvents(Background(), events), "s1");
  tools::SubAgentRunResult r = runner->Run(ctx, "explore", "read a.txt");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.text, "a.txt says alpha");
  std::vector<testutil::RecordedRequest> reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& body = reqs[0].body;
  EXPECT_NE(body.find("Working directory: " + ws_), std::string::npos);
  EXPECT_NE(body.find("# Response Language"), std::string::npos);
  EXPECT_NE(body.find("Scope: accept only a small, bounded task"), std::string::npos);
  // The spawn tool is offered because this child runs at depth 1, below the limit of 3. The write
  // tool is missing because the type does not allow it.
  for (std::string tool : {"read_file", "list_dir", "exec", "spawn_agent"}) {
    EXPECT_NE(body.find("\"name\":\"" + tool + "\""), std::string::npos) << tool;
  }
  EXPECT_EQ(body.find("\"name\":\"write_file\""), std::string::npos);
  std::vector<std::string> kinds;
  while (auto e = events.TryRecv()) kinds.push_back(std::string(protocol::EventType(e->get())));
  ASSERT_GE(kinds.size(), 2u);
  // Run emits these two around the loop, so they must come first and last.
  EXPECT_EQ(kinds.front(), "subagent_begin");
  EXPECT_EQ(kinds.back(), "subagent_end");
  std::vector<protocol::SubagentState> states = runner->listStates("s1");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].Status, "done");
  EXPECT_EQ(states[0].Outcome, "completed");
}

TEST_F(SubAgentRunnerTest, TimeoutKeepsPartialFindings) {
  fake_->Enqueue(OpenAIStream()
                     .Content("looking at a.txt")
                     .ToolCall(0, "c1", "read_file", "{\"path\":\"a.txt\"}")
                     .Finish("tool_calls")
                     .Usage(5, 1)
                     .Done());
  // The second reply sends nothing but keep-alives, so the 300 ms run out after the first reply's
  // text and tool call have been handled.
  fake_->Enqueue(OpenAIStream().KeepAliveUntilGone(20ms));
  auto runner = Runner(300ms);
  Chan<MutableEventPtr> events(64);
  // The language is set because the expected failure texts are English; without it Run would use
  // zh-CN.
  Context ctx = tools::WithSessionID(
      contextWithResponseLanguage(ContextWithChatEvents(Background(), events), "en-US"), "s1");
  tools::SubAgentRunResult r = runner->Run(ctx, "explore", "read a.txt");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(r.err, tools::ErrSubagentPartial));
  // The sub-agent's deadline is not the parent's: the parent's loop must not end on it.
  EXPECT_FALSE(Is(r.err, DeadlineExceeded));
  EXPECT_NE(r.err.Message().find("sub-agent explore timed out after 300ms"), std::string::npos)
      << r.err.Message();
  EXPECT_TRUE(r.text.starts_with("Sub-agent task incomplete: sub-agent explore timed out"))
      << r.text;
  EXPECT_NE(r.text.find("\n\nPartial findings (unfinished or unverified): \nlooking at a.txt"),
            std::string::npos)
      << r.text;
  // This word occurs only in the file's contents, so the findings include the tool's result and
  // not just the assistant's text.
  EXPECT_NE(r.text.find("alpha"), std::string::npos);
  EXPECT_EQ(runner->listStates("s1")[0].Outcome, "partial");
}

}  // namespace
}  // namespace quelt::agent
