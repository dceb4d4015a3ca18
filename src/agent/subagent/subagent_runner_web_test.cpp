/*
 * Checks which provider and model a sub-agent ends up with when several sources could supply them.
 * Two fake servers stand behind the sources: one is the runner's configured default, the other
 * serves whichever source a test adds through the context or the options. The server that got the
 * request therefore shows which source won. The tests also count admissions, releases and provider
 * lookups, and make sure that refused runs emit no events.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/events/events.h"
#include "agent/model/provider_state.h"
#include "agent/services/runtime_adapter.h"
#include "agent/subagent/subagent_runner.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "config/provider_config.h"
#include "modelcatalog/catalog.h"
#include "provider/openai.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"
#include "tools/context_values.h"
#include "tools/file_read_guard.h"

namespace quelt::agent {
namespace {

using testutil::OpenAIStream;

// A tenant's cloud workspace: nothing is run in it here; it only says where files persist.
class FakeSandboxWorkspace final : public tools::SandboxWorkspace,
                                   public SandboxStorageInstructionsSource {
 public:
  // Each command and file operation fails, so a test that came to depend on one would get an error
  // instead of quietly using the host's files.
  Result<tools::SandboxCommandResult> Exec(const Context&, std::string_view) override {
    return NewError("not in this test");
  }
  Result<std::string> ListDir(const Context&, std::string_view) override {
    return NewError("not in this test");
  }
  Result<std::string> ReadFile(const Context&, std::string_view) override {
    return NewError("not in this test");
  }
  Error Remove(const Context&, std::string_view) override { return NewError("not in this test"); }
  Error WriteFile(const Context&, std::string_view, std::string_view) override {
    return NewError("not in this test");
  }
  // Run finds this method through a dynamic_cast on the workspace, which is why the class also
  // derives from the instructions interface.
  std::string SandboxStorageInstructions() override { return "Keep results under /data/out."; }
};

// A provider that notes the reasoning effort each call is made with, and passes the call on.
class EffortRecorder final : public provider::Provider {
 public:
  // The wrapped provider must not be null, since both kinds of call are forwarded without a check.
  explicit EffortRecorder(std::shared_ptr<provider::Provider> next) : next_(std::move(next)) {}
  Result<provider::Response> Chat(const Context& ctx, const std::vector<provider::Message>& m,
                                  const std::vector<provider::Tool>& t, const std::string& model,
                                  int64_t max_tokens, double temperature) override {
    // Noted before forwarding, so a call that then fails is recorded as well.
    note(ctx);
    return next_->Chat(ctx, m, t, model, max_tokens, temperature);
  }
  Result<std::shared_ptr<provider::StreamReader>> ChatStream(
      const Context& ctx, const std::vector<provider::Message>& m,
      const std::vector<provider::Tool>& t, const std::string& model, int64_t max_tokens,
      double temperature) override {
    note(ctx);
    return next_->ChatStream(ctx, m, t, model, max_tokens, temperature);
  }
  std::vector<std::string> efforts() {
    // Returns a copy made under the lock, so the caller's list does not change if another call is
    // noted later.
    std::lock_guard lock(mu_);
    return efforts_;
  }

 private:
  void note(const Context& ctx) {
    std::lock_guard lock(mu_);
    // The effort is read from the call's context because that is where Run puts it; it is not
    // among the arguments.
    efforts_.push_back(provider::ReasoningEffortFromContext(ctx));
  }
  std::shared_ptr<provider::Provider> next_;
  std::mutex mu_;
  std::vector<std::string> efforts_;
};

// Where a sub-agent's provider and model come from: the parent turn's, its own resolved one
// under a maintenance lease, or a tenant's in a cloud sandbox.
class SubAgentRunnerSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
    // Both servers are created the same way; only the provider that points at them gives them
    // their roles.
    for (auto* fake : {&default_, &other_}) {
      auto f = testutil::NewFakeOpenAI();
      ASSERT_TRUE(f.ok());
      *fake = std::move(*f);
    }
    char buf[PATH_MAX];
    ASSERT_NE(::realpath(home_->Path().c_str(), buf), nullptr);
    const std::string ws = filepath::Join(buf, "ws");
    ASSERT_FALSE(MkdirAll(ws, 0755));
    registry_ = tools::NewRegistry(
        filepath::Join(buf, "sys"), ws,
        {tools::WithoutHostPersistence(),
         tools::WithFileReadGuard(std::make_shared<tools::fileReadGuard>("off"))});
    // Run passes this mode to bindRunPermission when it sets up the run's permissions.
    registry_->SetMode("full");
  }
  // The registry and definitions are overwritten whatever the caller passes, so a test fills in
  // only the hooks it is about.
  std::shared_ptr<SubAgentRunner> Runner(SubAgentRunnerOptions o = {}) {
    o.registry = registry_;
    o.definitions = [] { return builtinAgentDefs(); };
    auto r = std::make_shared<SubAgentRunner>(std::move(o));
    // A default is configured in each test, so a run that missed its intended source would show up
    // at the default server and not fail for lack of a provider.
    r->ConfigureProvider(provider::NewOpenAI("k", default_->BaseURL(), nullptr), "default-model");
    return r;
  }
  Context Base() {
    // All contexts share one event channel, which is why the tests drain it to count.
    return tools::WithSessionID(ContextWithChatEvents(Background(), events_), "s1");
  }
  // A web turn's context: the tenant's provider, workspace and identity, as given.
  Context Tenant(bool provider, bool workspace, tools::SandboxIdentity who) {
    // Each argument can take away one thing a sandbox run needs, so a case can fail for a single
    // reason.
    Context ctx = Base();
    if (provider) {
      config::ProviderConfig cfg;
      cfg.AuthType = "api_key";
      cfg.APIKey = "tenant-key";
      // The tenant's requests go to the second server, apart from the runner's default.
      cfg.APIBase = other_->BaseURL();
      cfg.APIType = "openai";
      cfg.Model = "tenant-model";
      ctx = WithProviderConfig(ctx, cfg);
    }
    if (workspace) ctx = tools::WithSandboxWorkspace(ctx, std::make_shared<FakeSandboxWorkspace>());
    return tools::WithSandboxIdentity(ctx, who);
  }
  // Counting empties the channel, so each call reports only the events that arrived since the one
  // before.
  size_t Emitted() {
    size_t n = 0;
    while (events_.TryRecv()) ++n;
    return n;
  }
  // A body without a model field gives an empty string, which then fails the comparison in the
  // test.
  static std::string ModelOf(const testutil::RecordedRequest& req) {
    return json::Value::parse(req.body, nullptr, false).value("model", "");
  }

  std::unique_ptr<testutil::TempHome> home_;
  std::unique_ptr<testutil::FakeOpenAI> default_, other_;
  std::shared_ptr<tools::Registry> registry_;
  Chan<MutableEventPtr> events_{64};
};

TEST_F(SubAgentRunnerSourcesTest, ACloudSandboxRunIsRefusedWithoutItsTenant) {
  // This is the flag Run reads to demand a tenant and to skip its own provider lookup.
  registry_->SetSandboxRequired(true);
  std::atomic<int> resolved{0};
  SubAgentRunnerOptions o;
  // Would succeed if it were called, so only the counter can reveal a lookup.
  o.independentRuntime = [&](const Context&) -> Result<providerRuntimeSnapshot> {
    ++resolved;
    return providerRuntimeSnapshot{};
  };
  auto runner = Runner(std::move(o));
  const tools::SandboxIdentity full{.UserID = "u1", .SessionID = "s1"};
  // Used where the identity is not the point of the case, so that the provider or workspace is the
  // only thing missing.
  struct Case {
    Context ctx;
    std::string want;
  } cases[] = {
      {Tenant(false, true, full), "web sub-agent requires a tenant provider"},
      {Tenant(true, false, full), "web sub-agent requires a sandbox workspace"},
      {Tenant(true, true, {.UserID = " ", .SessionID = "s1"}),
       "web sub-agent requires tenant and session identity"},
      {Tenant(true, true, {.UserID = "u1"}), "web sub-agent requires tenant and session identity"},
  };
  // The cases follow the order of the checks in Run: provider, workspace, then identity. The user
  // ID of a single space tests trimming, and the last case leaves the session ID empty.
  for (const Case& c : cases) {
    tools::SubAgentRunResult r = runner->Run(c.ctx, "explore", "look");
    ASSERT_TRUE(r.err) << c.want;
    EXPECT_EQ(r.err.Message(), c.want);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(Emitted(), 0u) << c.want;
  }
  // A cloud sandbox never resolves a provider of its own.
  EXPECT_EQ(resolved.load(), 0);
  // The state is recorded only after these checks, so refused runs leave no entry in the session's
  // list.
  EXPECT_TRUE(runner->listStates("s1").empty());
}

TEST_F(SubAgentRunnerSourcesTest, ATenantRunUsesTheTenantsProviderAndNamesItsPersistentFiles) {
  registry_->SetSandboxRequired(true);
  // Only the tenant's server has a reply queued.
  other_->Enqueue(OpenAIStream().Content("found it").Finish("stop").Done());
  auto runner = Runner();
  tools::SubAgentRunResult r =
      runner->Run(Tenant(true, true, {.UserID = "u1", .SessionID = "s1"}), "explore", "look");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.text, "found it");
  EXPECT_TRUE(default_->Requests().empty());
  std::vector<testutil::RecordedRequest> reqs = other_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(ModelOf(reqs[0]), "tenant-model");
  // The key must be the tenant's, not the "k" of the default provider.
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Bearer tenant-key");
  const json::Value body = json::Value::parse(reqs[0].body, nullptr, false);
  // The system prompt is the first message of the request.
  const std::string system = body["messages"][0].value("content", "");
  // The blank line and heading come from Run, the sentence below them from the fake workspace.
  EXPECT_NE(system.find("\n\n# Persistent files\nKeep results under /data/out."), std::string::npos)
      << system;
}

TEST_F(SubAgentRunnerSourcesTest, TheParentTurnsProviderIsUsedFirst) {
  other_->Enqueue(OpenAIStream().Content("from the parent's provider").Finish("stop").Done());
  std::atomic<int> resolved{0};
  SubAgentRunnerOptions o;
  // Returns an error, so a lookup would fail the run as well as raise the counter.
  o.independentRuntime = [&](const Context&) -> Result<providerRuntimeSnapshot> {
    ++resolved;
    return NewError("not to be asked");
  };
  auto runner = Runner(std::move(o));
  // Provider and model are separate context values: Run takes the provider in its first branch and
  // the model later. Without the second value the request would name "default-model".
  Context ctx = contextWithActiveProvider(ContextWithActiveModel(Base(), "parent-model"),
                                          provider::NewOpenAI("k", other_->BaseURL(), nullptr));
  tools::SubAgentRunResult r = runner->Run(ctx, "explore", "look");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(resolved.load(), 0);
  ASSERT_EQ(other_->Requests().size(), 1u);
  EXPECT_EQ(ModelOf(other_->Requests()[0]), "parent-model");
}

TEST_F(SubAgentRunnerSourcesTest, AnIndependentSubAgentResolvesItsModelUnderAMaintenanceLease) {
  other_->Enqueue(OpenAIStream().Content("done alone").Finish("stop").Done());
  std::atomic<int> leased{0}, released{0};
  CancelFunc lease_cancel;
  // Keeps the context the lookup was given, so it can be examined after the run has ended.
  Context seen;
  auto model = std::make_shared<modelcatalog::Model>();
  model->ID = "catalog-model";
  model->ContextWindow.value = 32000;
  model->InputModalities = {"text", "image"};
  // Differs from the "low" set on the parent's context below, so the recorded value shows which of
  // the two was used.
  model->Reasoning.Default = "high";
  auto recorder =
      std::make_shared<EffortRecorder>(provider::NewOpenAI("k", other_->BaseURL(), nullptr));
  SubAgentRunnerOptions o;
  // Admission comes before the lookup. The returned function is the release that Run must call
  // when it ends.
  o.independentAdmission = [&](CancelFunc cancel) -> Result<std::function<void()>> {
    ++leased;
    lease_cancel = std::move(cancel);
    return std::function<void()>([&] { ++released; });
  };
  o.independentRuntime = [&](const Context& ctx) -> Result<providerRuntimeSnapshot> {
    seen = ctx;
    providerRuntimeSnapshot s;
    s.provider = recorder;
    s.model = "catalog-model";
    s.catalogModel = model;
    return s;
  };
  auto runner = Runner(std::move(o));
  tools::SubAgentRunResult r =
      runner->Run(provider::WithReasoningEffort(Base(), "low"), "explore", "look");
  ASSERT_FALSE(r.err) << r.err.Message();
  // There is one entry because the single reply ends the loop after one model call.
  EXPECT_EQ(r.text, "done alone");
  // The catalogue model's own effort, not the parent's.
  EXPECT_EQ(recorder->efforts(), (std::vector<std::string>{"high"}));
  EXPECT_EQ(leased.load(), 1);
  // One release for one admission: the scope guard in Run calls it on the way out.
  EXPECT_EQ(released.load(), 1);
  EXPECT_TRUE(lease_cancel) << "a drain can cancel the sub-agent through its lease";
  // The lease's context is the one the model was resolved in, and it ends with the sub-agent.
  EXPECT_TRUE(seen.Done());
  EXPECT_TRUE(default_->Requests().empty());
  ASSERT_EQ(other_->Requests().size(), 1u);
  const json::Value body = json::Value::parse(other_->Requests()[0].body, nullptr, false);
  EXPECT_EQ(body.value("model", ""), "catalog-model");
}

TEST_F(SubAgentRunnerSourcesTest, ARefusedLeaseStopsTheSubAgentBeforeItStarts) {
  std::atomic<int> resolved{0};
  SubAgentRunnerOptions o;
  // With the refusal Run returns before it reaches the lookup, so the counter must stay at zero.
  o.independentAdmission = [](CancelFunc) -> Result<std::function<void()>> {
    return NewError("maintenance in progress");
  };
  o.independentRuntime = [&](const Context&) -> Result<providerRuntimeSnapshot> {
    ++resolved;
    return providerRuntimeSnapshot{};
  };
  auto runner = Runner(std::move(o));
  tools::SubAgentRunResult r = runner->Run(Base(), "explore", "look");
  ASSERT_TRUE(r.err);
  // The message arrives unchanged: the "sub-agent ... failed" wrapping is added only to errors
  // from the loop and its cleanup.
  EXPECT_EQ(r.err.Message(), "maintenance in progress");
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(resolved.load(), 0);
  EXPECT_EQ(Emitted(), 0u);
}

}  // namespace
}  // namespace quelt::agent
