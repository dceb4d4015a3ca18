/*
 * Exercises the agent's workspace lookup, content sessions, tenant-limit exemptions, event
 * markers, chat log, runtime adapter and autonomous run context on real agents. The fixture builds
 * each agent from one shared configuration and home, so a session stored by one agent can be found
 * by the next within a test. Tests that depend on this, or on a user setting, must do their steps
 * in the order shown.
 */
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/logs/chat_log.h"
#include "agent/model/provider_state.h"
#include "agent/testing/agent_test_home.h"
#include "base/file.h"
#include "base/path.h"
#include "config/user_config.h"
#include "protocol/conversation_ops.h"
#include "session/ids.h"
#include "testutil/temp_home.h"
#include "tools/test_tools.h"

namespace quelt::agent {
namespace {

class AgentHooksTest : public testing::AgentHomeTest {
 protected:
  // Sets PersonalContent on every call, so a mode chosen for an earlier agent does not leak into a
  // later one.
  std::shared_ptr<Agent> Build(bool personal = false) {
    cfg.PersonalContent = personal;
    return NewAgentWithOptions(cfg, nullptr, {}, {}, {});
  }

  void SetTaskFolder(const std::string& folder) {
    auto result = config::UpdateUserConfig(home->Path(), [&](config::UserConfig& user) {
      // Replaces the whole Desktop section, so other desktop settings fall back to their defaults.
      user.Desktop.emplace();
      user.Desktop->TaskFolder = folder;
      return Error();
    });
    // A fatal assertion returns only from this helper; the calling test goes on, though it is
    // marked as failed.
    ASSERT_FALSE(result.Err) << result.Err.Message();
  }
};

// Walks through the three outcomes of noProjectWorkspace: a fresh session moves to the task
// folder, one with messages stays, and a relative task folder changes nothing.
TEST_F(AgentHooksTest, NoProjectWorkspaceFollowsTheDesktopTaskFolder) {
  auto agent = Build();
  const std::string task_folder = home->Join("tasks");
  SetTaskFolder(task_folder);
  const Context ctx = Background();

  auto fresh = agent->sessions().Get(ctx, "web", "s-fresh");
  auto first = agent->noProjectWorkspace(ctx, *fresh);
  ASSERT_TRUE(first.ok()) << first.err().Message();
  EXPECT_EQ(*first, filepath::Join(task_folder, "s-fresh"));
  // The session is fetched again to show that the choice was stored in its metadata and not merely
  // returned.
  EXPECT_EQ(agent->sessions().Get(ctx, "web", "s-fresh")->Metadata().Workspace, *first);
  EXPECT_EQ(agent->SessionWorkspaceRoot("s-fresh"), *first);

  // A conversation that already holds messages keeps its own folder.
  auto older = agent->sessions().Get(ctx, "web", "s-older");
  provider::Message msg;
  msg.Role = "user";
  msg.Content = "hello";
  // Append answers an Error, which is false on success. This one message is what makes the
  // conversation count as already begun.
  ASSERT_FALSE(older->Append(ctx, msg));
  auto kept = agent->noProjectWorkspace(ctx, *older);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, older->WorkspacePath());

  // A relative task folder is ignored.
  SetTaskFolder("tasks");
  auto relative = agent->sessions().Get(ctx, "web", "s-relative");
  auto own = agent->noProjectWorkspace(ctx, *relative);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(*own, relative->WorkspacePath());
  // Falling back to the session's own folder writes nothing, so a valid task folder set later
  // could still apply.
  EXPECT_EQ(relative->Metadata().Workspace, "");
}

// Both modes are tried because they check ids by different functions: ValidateSessionID in
// ordinary mode, canonicalRunSessionID with personal content.
TEST_F(AgentHooksTest, SessionIDsAreCheckedBeforeAnyLookup) {
  for (bool personal : {false, true}) {
    SCOPED_TRACE(personal ? "personal content" : "ordinary");
    auto agent = Build(personal);
    for (const char* bad : {"../escape", "a/b", "."}) {
      SCOPED_TRACE(bad);
      EXPECT_EQ(agent->SessionWorkspace(bad), "");
      EXPECT_FALSE(agent->webContentSession(bad).ok());
      EXPECT_FALSE(agent->acquireContentSession(bad).ok());
    }
  }
}

// Ordinary mode answers for a session nobody made before, while personal mode refuses it. The
// ordinary agent has to run first, since it creates the session that the personal one finds at the
// end.
TEST_F(AgentHooksTest, PersonalContentNeedsAStoredSession) {
  auto ordinary = Build(false);
  const std::string expected = home->Join("sessions/s-new/workspace");
  EXPECT_EQ(ordinary->SessionWorkspace("s-new"), expected);
  auto content = ordinary->acquireContentSession("s-other");
  ASSERT_TRUE(content.ok());
  content->release();

  auto personal = Build(true);
  auto missing = personal->webContentSession("s-missing");
  ASSERT_FALSE(missing.ok());
  // The error must match ErrNotExist, because callers tell a missing conversation from other
  // failures by it.
  EXPECT_TRUE(Is(missing.err(), ErrNotExist)) << missing.err().Message();
  EXPECT_EQ(personal->SessionWorkspace("s-missing"), "");
  // The session ordinary mode created above is stored, so personal mode finds it.
  EXPECT_EQ(personal->SessionWorkspace("s-new"), expected);
}

TEST_F(AgentHooksTest, TenantLimitExemptionsNest) {
  auto agent = Build();
  // The spaces are deliberate: both calls must count under the same canonical id, bringing the
  // count to 2.
  auto first = agent->exemptSessionFromTenantLimit(" s1 ");
  auto second = agent->exemptSessionFromTenantLimit("s1");
  EXPECT_TRUE(agent->sessionTenantLimitExempt("s1"));
  first();
  // If a repeated release counted again, the count would go from 1 to 0 here and the next check
  // would fail.
  first();  // a release acts once
  EXPECT_TRUE(agent->sessionTenantLimitExempt("s1"));
  second();
  EXPECT_FALSE(agent->sessionTenantLimitExempt("s1"));

  auto invalid = agent->exemptSessionFromTenantLimit("../x");
  EXPECT_FALSE(agent->sessionTenantLimitExempt("../x"));
  // The release for a refused id must still be callable.
  invalid();

  EXPECT_TRUE(TenantLimitExemptFromContext(ContextWithTenantLimitExempt(Background())));
  EXPECT_FALSE(TenantLimitExemptFromContext(Background()));
}

TEST_F(AgentHooksTest, RetriesMergeAndMarkersNeverAnswer) {
  auto agent = Build();
  agent->RetryPendingAutonomousRuns();
  agent->RetryPendingAutonomousRuns();
  // Two requests leave a single pending wake.
  EXPECT_EQ(agent->maintenanceWakeCh().Len(), 1u);

  // The subscription comes before the events, so that they reach this reader.
  auto [events, cancel] = agent->Subscribe();
  // An empty id emits nothing, which is why the first event received below is the one for run-1.
  agent->EmitChatRunStarted("");
  agent->EmitChatRunStarted("run-1");
  agent->EmitSkillMarketCatalogChanged();
  auto marker = events.Recv(Background());
  ASSERT_TRUE(marker.has_value());
  auto* started = dynamic_cast<const protocol::EventChatRunStarted*>(marker->get());
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->ID, "run-1");
  auto changed = events.Recv(Background());
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(protocol::EventType(changed->get()), "skill_market_catalog_changed");

  WakeRunHook hook;
  std::string started_op;
  hook.OnStart = [&](const std::string& op, const std::string&, const std::string&,
                     const std::string&) { started_op = op; };
  agent->SetWakeRunHook(hook);
  // The hook is called on the snapshot, as the agent's own code would do after letting go of the
  // lock.
  agent->wakeRunHookSnapshot().OnStart("bgwake_1", "s", "u", "t");
  EXPECT_EQ(started_op, "bgwake_1");
}

TEST_F(AgentHooksTest, InterruptAndSessionEventsAreWrittenToTheChatLog) {
  auto agent = Build();
  // The folder a session's turns create.
  ASSERT_FALSE(MkdirAll(agent->SessionWorkspace("s-log"), 0755));
  const std::string log_path = filepath::Join(agent->SessionWorkspace("s-log"), "chat.log");
  agent->LogSessionEvent("s-log", "   ", "ignored");
  agent->LogSessionEvent(" ", "SSE_DISCONNECT", "ignored");
  // The log file is first created by a real entry, so its absence shows that both blank calls were
  // dropped.
  EXPECT_FALSE(ReadFile(log_path).ok()) << "a blank section or id writes nothing";

  // A blank source and an empty reason bring out the two default words checked below.
  agent->InterruptSession("s-log", " ", "", "op_1");
  agent->LogSessionEvent("s-log", " SSE_DISCONNECT ", "client went away");
  Result<std::string> text = ReadFile(log_path);
  ASSERT_TRUE(text.ok()) << text.err().Message();
  EXPECT_NE(text->find("INTERRUPT"), std::string::npos);
  EXPECT_NE(text->find("source=unknown reason=interrupt_requested op_id=op_1"), std::string::npos);
  EXPECT_NE(text->find("SSE_DISCONNECT"), std::string::npos);
  EXPECT_NE(text->find("client went away"), std::string::npos);
  // Nothing has run in this session, so it has no owner; the malformed id on the next line takes
  // the early exit instead.
  EXPECT_FALSE(agent->IsSessionExecuting("s-log"));
  EXPECT_FALSE(agent->IsSessionExecuting("../bad"));
}

TEST_F(AgentHooksTest, RuntimeAdapterFollowsTheProfile) {
  auto client = Build();
  EXPECT_FALSE(client->runtimeAdapter()->RequiresSandbox());
  auto workspace = std::make_shared<tools::testing::NullWorkspace>();
  client->SetSandboxWorkspace(workspace);
  EXPECT_TRUE(client->runtimeAdapter()->RequiresSandbox());
  EXPECT_TRUE(client->ToolsRegistry()->SandboxRequired());
  EXPECT_EQ(client->ToolsRegistry()->SandboxBinding(), workspace);
  // Taking the workspace away must undo both registry settings, the requirement and the binding.
  client->SetSandboxWorkspace(nullptr);
  EXPECT_FALSE(client->ToolsRegistry()->SandboxRequired());
  EXPECT_EQ(client->ToolsRegistry()->SandboxBinding(), nullptr);

  Options options;
  options.RuntimeProfile = "web";
  auto web = NewAgentWithOptions(cfg, nullptr, {}, {}, std::move(options));
  EXPECT_TRUE(web->ToolsRegistry()->SandboxRequired()) << "a web agent always needs a sandbox";
  // The same call that frees the client agent leaves the web agent requiring a sandbox, only with
  // no workspace bound to it.
  web->SetSandboxWorkspace(nullptr);
  EXPECT_TRUE(web->runtimeAdapter()->RequiresSandbox());
  EXPECT_TRUE(web->ToolsRegistry()->SandboxRequired());
  EXPECT_EQ(web->ToolsRegistry()->SandboxBinding(), nullptr);
}

TEST_F(AgentHooksTest, AutonomousRunContextNeedsTenantAuthorityInASandbox) {
  auto agent = Build();
  // The address of cfg is just a handy unique key; the value marks the context, so that finding it
  // again shows the context came back with its values.
  const Context ctx = WithValue(Background(), &cfg, 1);
  Result<Context> plain = agent->autonomousRunContext(ctx, "", "");
  ASSERT_TRUE(plain.ok());
  EXPECT_NE(plain->ValueAs<int>(&cfg), nullptr) << "no sandbox, no resolver: the same context";

  agent->SetSandboxWorkspace(std::make_shared<tools::testing::NullWorkspace>());
  struct Case {
    std::string user, session;
    AutonomousRunContextResolver resolver;
    std::string want_err;
  };
  config::ProviderConfig tenant;
  tenant.AuthType = "api_key";
  // Each case gets one check further than the one before: identity, resolver, provider, then a
  // resolver error passed through, and at last success.
  const std::vector<Case> cases = {
      {"", "s", nullptr, "web autonomous run requires tenant and session identity"},
      {"u", "s", nullptr, "web autonomous run requires tenant authority resolver"},
      {"u", "s", [](const Context& c, const std::string&, const std::string&) { return c; },
       "web autonomous run requires tenant provider"},
      {"u", "s",
       [](const Context&, const std::string&, const std::string&) -> Result<Context> {
         return NewError("tenant gone");
       },
       "tenant gone"},
      {"u", "s",
       [tenant](const Context& c, const std::string&, const std::string&) {
         return WithProviderConfig(c, tenant);
       },
       ""},
  };
  for (const Case& c : cases) {
    agent->SetAutonomousRunContextResolver(c.resolver);
    Result<Context> got = agent->autonomousRunContext(ctx, c.user, c.session);
    // An empty want_err stands for success.
    EXPECT_EQ(got.ok() ? "" : got.err().Message(), c.want_err);
  }
}

}  // namespace
}  // namespace quelt::agent
