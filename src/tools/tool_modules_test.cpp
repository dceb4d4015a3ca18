/*
 * Checks which registrations survive with cloud mode off and on, when modules count as ready,
 * which options a registrar stamps and which tools a context hides. The tests register a dummy
 * tool function under various names and then inspect the registry; no tool is run. An Error
 * converts to true when it holds a failure, so EXPECT_FALSE on a validation means it found
 * nothing. Steps within a test build on the same registry, so their order matters.
 */
#include "tools/tool_modules.h"

#include <gtest/gtest.h>

#include "tools/ask_user.h"
#include "tools/registry.h"
#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

using testing::CountingTool;
using testing::NewTestRegistry;
using testing::Schema;

// Readiness only compares the pointer with null, so a downloader that overrides nothing is enough.
class nullDownloader final : public MarketplacePluginDownloader {};

// With cloud mode off, acceptModuleLocked returns true before looking at the module, so both a
// tool without one and a host tool get in.
TEST(ToolModulesTest, WithoutCloudModulesEverythingRegisters) {
  auto r = NewTestRegistry();
  CountingTool t;
  r->Register("bare", "", Schema(), t.Fn());
  r->Module(HostModule).Register("install_skill", "", Schema(), t.Fn());
  EXPECT_TRUE(r->HasRegisteredTool("bare"));
  EXPECT_TRUE(r->HasRegisteredTool("install_skill"));
  EXPECT_FALSE(r->ValidateToolModules());
}

TEST(ToolModulesTest, CloudModulesRefuseHostAndUndeclaredTools) {
  auto r = NewTestRegistry({WithCloudToolModules()});
  EXPECT_TRUE(r->SandboxRequired());
  CountingTool t;
  r->Module(HostModule).Register("install_skill", "", Schema(), t.Fn());
  EXPECT_FALSE(r->HasRegisteredTool("install_skill"));
  // A host tool is refused without a recorded error, unlike the two refusals below.
  EXPECT_FALSE(r->ValidateToolModules());

  ::testing::internal::CaptureStderr();
  // The two calls cover both ways to be incomplete: "x" has no module at all, while "half" has a
  // name but a null ready function.
  r->Register("x", "", Schema(), t.Fn());
  r->Module(ToolModule{"half", false, false, nullptr}).Register("y", "", Schema(), t.Fn());
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // Matches only the message and the first field, so the rest of the log line may change freely.
  EXPECT_NE(logged.find("msg=\"tool module registration rejected\" tool=x"), std::string::npos)
      << logged;
  EXPECT_FALSE(r->HasRegisteredTool("x"));
  EXPECT_FALSE(r->HasRegisteredTool("y"));
  // Errors are joined in the order of registration, one per line.
  EXPECT_EQ(r->ValidateToolModules().Message(),
            "tool \"x\" has no complete capability module declaration\n"
            "tool \"y\" has no complete capability module declaration");

  // Earlier refusals do not stop a properly declared tool from being accepted.
  r->Module(CoreModule).RegisterReadOnly("now", "", Schema(), t.Fn());
  EXPECT_TRUE(r->HasRegisteredTool("now"));
}

// Registers one tool of each kind before the switch: host-only, undeclared and complete. Only the
// last may remain.
TEST(ToolModulesTest, SwitchingCloudModulesOnDropsRefusedTools) {
  auto r = NewTestRegistry();
  CountingTool t;
  r->Module(HostModule).Register("install_mcp", "", Schema(), t.Fn());
  r->Register("bare", "", Schema(), t.Fn());
  r->Module(CoreModule).Register("kept", "", Schema(), t.Fn());
  ::testing::internal::CaptureStderr();
  // Stderr is captured here just to keep the expected log entry out of the test output.
  r->SetCloudToolModules();
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r->HasRegisteredTool("install_mcp"));
  EXPECT_FALSE(r->HasRegisteredTool("bare"));
  EXPECT_TRUE(r->HasRegisteredTool("kept"));
  // install_mcp was dropped too, but only the undeclared tool leaves an error.
  EXPECT_EQ(r->ValidateToolModules().Message(),
            "tool \"bare\" has no complete capability module declaration");
  // The second sweep sees only "kept", so the error for "bare" is not recorded again.
  r->SetCloudToolModules();  // again: nothing more
  EXPECT_EQ(r->ValidateToolModules().Message(),
            "tool \"bare\" has no complete capability module declaration");
}

TEST(ToolModulesTest, CloudBindings) {
  auto r = NewTestRegistry({WithCloudToolModules()});
  CountingTool t;
  r->Module(LiteratureModule).RegisterReadOnly("lit", "", Schema(), t.Fn());
  r->Module(WorkspaceModule).RegisterReadOnly("read_file", "", Schema(), t.Fn());
  r->Module(CoreModule).RegisterReadOnly("now", "", Schema(), t.Fn());

  // With the other two disabled, only the "agent" module is left to check, and it is ready without
  // a binding.
  EXPECT_EQ(r->ValidateCloudToolBindings({LiteratureModule, WorkspaceModule}), Error());
  Error err = r->ValidateCloudToolBindings({WorkspaceModule});
  EXPECT_EQ(err.Message(), "capability \"literature\" has no runtime binding");

  // The resolver fails whenever it is called, yet the module becomes ready: readiness asks only
  // whether one is set.
  r->SetLiteratureStoreResolver(
      [](const Context&) -> quelt::Result<std::shared_ptr<LiteratureStore>> {
        return NewError("none");
      });
  EXPECT_FALSE(r->ValidateCloudToolBindings({WorkspaceModule}));
  // Cloud mode already made the sandbox required, so only the workspace itself is lacking.
  EXPECT_EQ(r->ValidateCloudToolBindings({}).Message(),
            "capability \"workspace\" has no runtime binding");
  r->SetSandboxBinding(std::make_shared<testing::NullWorkspace>());
  EXPECT_FALSE(r->ValidateCloudToolBindings({}));
  // Setting null removes the binding, and the module becomes unready again.
  r->SetSandboxBinding(nullptr);
  EXPECT_TRUE(r->ValidateCloudToolBindings({}));
}

// Calls the readiness functions directly, without cloud mode, so the sandbox is not required until
// the test says so.
TEST(ToolModulesTest, Readiness) {
  auto r = NewTestRegistry();
  EXPECT_TRUE(CoreModule.ready(*r));
  EXPECT_TRUE(HostModule.ready(*r));
  EXPECT_TRUE(HostModule.hostOnly);
  EXPECT_TRUE(WorkspaceModule.workspace && PDFModule.workspace);
  EXPECT_FALSE(BrowserModule.ready(*r));
  r->SetInAppBrowserFn(
      [](const Context&, const InAppBrowserRequest&) -> quelt::Result<json::RawMessage> {
        return json::RawMessage("{}");
      });
  EXPECT_TRUE(BrowserModule.ready(*r));
  EXPECT_FALSE(SchedulesModule.ready(*r));
  r->SetScheduleStoreResolver(
      [](const Context&) -> quelt::Result<std::shared_ptr<ScheduleRepository>> {
        return NewError("none");
      });
  EXPECT_TRUE(SchedulesModule.ready(*r));
  EXPECT_FALSE(PluginLifecycleModule.ready(*r));
  r->SetMarketplacePluginDownloader(std::make_shared<nullDownloader>());
  EXPECT_TRUE(PluginLifecycleModule.ready(*r));
  // Walks through both conditions of workspaceModule: neither holds, then the sandbox is required
  // but absent, then both hold.
  EXPECT_FALSE(PDFModule.ready(*r));
  r->SetSandboxRequired(true);
  EXPECT_FALSE(PDFModule.ready(*r));
  r->SetSandboxBinding(std::make_shared<testing::NullWorkspace>());
  EXPECT_TRUE(PDFModule.ready(*r));
  EXPECT_TRUE(WorkspaceModule.ready(*r));
}

TEST(ToolModulesTest, RegistrarKinds) {
  auto r = NewTestRegistry();
  CountingTool t;
  ModuleRegistrar g = r->Module(CoreModule).Deferred("g");
  g.RegisterReadOnly("ro", "", Schema(), t.Fn());
  // Asks for group "h" through a registrar bound to "g"; the check below expects "g".
  g.RegisterDeferred("other_group", "", Schema(), t.Fn(), "h");
  // Plain Register, so the sandbox requirement checked below can come only from the module's
  // workspace flag.
  r->Module(WorkspaceModule).Register("edit_file", "", Schema(), t.Fn());
  r->Module(CoreModule).RegisterAutoApprovedDeferred("pub", "", Schema(), t.Fn(), " wf ");

  auto ro = r->toolSnapshot("ro");
  ASSERT_TRUE(ro);
  EXPECT_TRUE(ro->options.ReadOnly);
  EXPECT_TRUE(ro->options.Deferred);
  EXPECT_EQ(ro->options.DeferralGroup, "g");
  EXPECT_EQ(ro->options.module.name, "agent");
  EXPECT_EQ(r->toolSnapshot("other_group")->options.DeferralGroup, "g");
  EXPECT_TRUE(r->toolSnapshot("edit_file")->options.RequiresSandbox);
  auto pub = r->toolSnapshot("pub");
  EXPECT_TRUE(pub->options.AutoApprove && pub->options.Deferred && !pub->options.ReadOnly);
  // The group was given as " wf " and passes through the registrar unchanged, so the surrounding
  // spaces are removed on the registry's side.
  EXPECT_EQ(pub->options.DeferralGroup, "wf");
}

TEST(ToolModulesTest, HiddenTools) {
  auto r = NewTestRegistry();
  CountingTool t;
  r->Module(LiteratureModule).RegisterReadOnly("lit", "", Schema(), t.Fn());
  r->Module(SchedulesModule).RegisterReadOnly("sched", "", Schema(), t.Fn());
  // Has no module, so disabling modules cannot hide it; only the ask_user rule in HiddenTools
  // does.
  r->RegisterReadOnly("ask_user", "", Schema(), t.Fn());

  // No handler is set yet, which alone hides ask_user.
  EXPECT_EQ(r->HiddenTools(Background()), (ToolNameSet{{"ask_user", true}}));
  r->SetAskUserFn([](const Context&, const std::vector<protocol::AskUserQuestion>&)
                      -> quelt::Result<std::map<std::string, std::string>> {
    return std::map<std::string, std::string>{};
  });
  EXPECT_TRUE(r->HiddenTools(Background()).empty());
  // The handler is still set, so being unattended is enough by itself to hide the tool.
  EXPECT_EQ(r->HiddenTools(WithAskUserUnattended(Background())), (ToolNameSet{{"ask_user", true}}));

  // The nested call must add to the inner one's set: were it replaced, "lit" would be visible
  // again.
  Context ctx = WithDisabledToolModules(WithDisabledToolModules(Background(), {LiteratureModule}),
                                        {SchedulesModule});
  EXPECT_TRUE(ModuleDisabled(ctx, LiteratureModule));
  EXPECT_EQ(r->HiddenTools(ctx), (ToolNameSet{{"lit", true}, {"sched", true}}));
  // The entry for "y" is false and is absent from the expected result, so only names mapped to
  // true count as hidden.
  Context extra = WithValue(ctx, &kHiddenToolsKey, ToolNameSet{{"x", true}, {"y", false}});
  EXPECT_EQ(r->HiddenTools(extra), (ToolNameSet{{"lit", true}, {"sched", true}, {"x", true}}));
  // A module without a name is never disabled, even in a context that disables others.
  EXPECT_FALSE(ModuleDisabled(ctx, ToolModule{}));
}

}  // namespace
}  // namespace quelt::tools
