/*
 * Checks the helpers that carry per-call settings inside a Context, plus the approval batch and
 * workflow draft rules built on them. Tests mostly follow one pattern: start from Background(),
 * wrap it with one or more With... calls, and read the value back, with absent, blank or wrongly
 * typed input covered beside the normal case. Wrapping returns a new Context and leaves its parent
 * as it was, so a test can derive several variants from one base. The batch tests also decode the
 * same data from raw JSON message metadata.
 */
#include "tools/context_values.h"

#include <gtest/gtest.h>

#include "tools/approval_batch.h"
#include "tools/planning.h"
#include "tools/project_directories.h"
#include "tools/test_tools.h"
#include "tools/workflow_draft.h"

namespace quelt::tools {
namespace {

TEST(ContextValuesTest, SandboxIdentityIsTrimmedAndNeedsASession) {
  Context ctx = WithSandboxIdentity(Background(), {.UserID = "u", .SessionID = "   "});
  // A session ID of three spaces trims to nothing, and the whole identity is then dropped: the
  // user "u" does not survive on its own.
  EXPECT_EQ(SandboxIdentityFromContext(ctx), SandboxIdentity{});
  ctx =
      WithSandboxIdentity(Background(), {.UserID = " u ", .ProjectID = "\tp", .SessionID = " s\n"});
  // Spaces, tabs and line ends are cut from all three texts, and the leading bool stays false when
  // the caller did not set it.
  EXPECT_EQ(SandboxIdentityFromContext(ctx), (SandboxIdentity{false, "u", "p", "s"}));
  // The bool is set to true here, yet the JSON has just the three IDs, so that flag does not leave
  // the process through Marshal.
  EXPECT_EQ(*json::Marshal(SandboxIdentity{true, "u", "p", "s"}),
            R"({"UserID":"u","ProjectID":"p","SessionID":"s"})");
}

TEST(ContextValuesTest, PermissionMode) {
  struct Case {
    std::string name;
    Context ctx;
    std::string fallback;
    std::string want;
  };
  const Context full = WithPermissionMode(Background(), "full");
  // The rows fix the precedence: planning first, then a stored or live mode, then the fallback,
  // and "confirm" when nothing usable is left. Mode names match by exact letter case, so "Full"
  // counts as not stored. An unknown live mode yields "confirm" with an empty fallback, while the
  // fallback itself is passed through unchecked, as "strange" shows.
  const Case cases[] = {
      {"nothing stored, fallback", Background(), "full", "full"},
      {"nothing stored, no fallback", Background(), "", "confirm"},
      {"stored wins", full, "readonly", "full"},
      {"planning beats a stored mode", WithPlanning(full), "full", "readonly"},
      {"other letter case is not stored", WithPermissionMode(Background(), "Full"), "", "confirm"},
      {"invalid text is not stored", WithPermissionMode(Background(), "yolo"), "readonly",
       "readonly"},
      {"fallback is not checked", Background(), "strange", "strange"},
      {"live mode", WithLivePermissionMode(Background(), [] { return PermissionMode("readonly"); }),
       "full", "readonly"},
      {"live mode in another case",
       WithLivePermissionMode(Background(), [] { return PermissionMode("READONLY"); }), "",
       "confirm"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PermissionModeFromContext(c.ctx, c.fallback), c.want) << c.name;

  // A live mode is read at every call.
  auto mode = std::make_shared<PermissionMode>("full");
  // The lambda holds its own reference to the shared mode, so the assignment below reaches the
  // context without building a new one.
  Context live = WithLivePermissionMode(Background(), [mode] { return *mode; });
  EXPECT_EQ(PermissionModeFromContext(live, ""), "full");
  *mode = "confirm";
  EXPECT_EQ(PermissionModeFromContext(live, ""), "confirm");
}

TEST(ContextValuesTest, FlagsAndTexts) {
  Context ctx = Background();
  // These reads fix the defaults of an empty context: flags are false, the workspace is an empty
  // optional and the call ID is an empty string.
  EXPECT_FALSE(HasWorkspaceMutationLease(ctx));
  EXPECT_FALSE(SecretFreeToolEnvFromContext(ctx));
  EXPECT_FALSE(execApprovalBypassed(ctx));
  EXPECT_FALSE(SessionWorkspaceFromContext(ctx).has_value());
  EXPECT_EQ(ToolCallIDFromContext(ctx), "");
  EXPECT_FALSE(IsPlanning(ctx));

  // Six values are nested into one context, planning innermost and the lease outermost. Reading
  // them all back shows that no wrapper hides one set before it.
  ctx = WithWorkspaceMutationLease(WithSecretFreeToolEnv(contextWithExecApprovalBypass(
      WithToolCallID(WithSessionWorkspace(WithPlanning(ctx), "/w"), "call_1"))));
  EXPECT_TRUE(HasWorkspaceMutationLease(ctx));
  EXPECT_TRUE(SecretFreeToolEnvFromContext(ctx));
  EXPECT_TRUE(execApprovalBypassed(ctx));
  EXPECT_EQ(SessionWorkspaceFromContext(ctx), "/w");
  EXPECT_EQ(ToolCallIDFromContext(ctx), "call_1");
  EXPECT_TRUE(IsPlanning(WithValue(ctx, nullptr, 1)));  // derived contexts keep the flag
}

TEST(ContextValuesTest, ToolOutputSkipsEmptyDeltas) {
  std::vector<std::string> got;
  // The callback refers to the local vector, which is declared first and so outlives the context.
  Context ctx = WithToolOutput(Background(), [&](std::string_view d) { got.emplace_back(d); });
  EmitToolOutput(ctx, "");
  EmitToolOutput(ctx, "abc");
  // With no callback in the context the text is dropped without a failure, which is why "lost" is
  // missing from the result.
  EmitToolOutput(Background(), "lost");
  EXPECT_EQ(got, (std::vector<std::string>{"abc"}));
  // A null callback still gives a context that answers lookups.
  EXPECT_EQ(WithToolOutput(Background(), nullptr).Value(nullptr), nullptr);
}

TEST(ContextValuesTest, ApprovalContextFallsBackToItself) {
  Context approval = WithToolCallID(Background(), "approval");
  Context tool = WithToolCallID(Background(), "tool");
  // Without a stored approval context the helper hands back its argument, so callers need no check
  // for a missing one. Once stored, the approval context replaces the tool's own, call ID
  // included.
  EXPECT_EQ(ToolCallIDFromContext(ApprovalContextFromContext(tool)), "tool");
  EXPECT_EQ(ToolCallIDFromContext(ApprovalContextFromContext(WithApprovalContext(tool, approval))),
            "approval");
}

TEST(ContextValuesTest, DeferredToolsAndHiddenTools) {
  EXPECT_EQ(DeferredToolActivatorFromContext(Background()), nullptr);
  Context ctx = WithDeferredToolActivator(
      Background(), [](const std::vector<std::string>& names) { return names; });
  ASSERT_NE(DeferredToolActivatorFromContext(ctx), nullptr);
  // The getter returns a pointer to the stored function, hence the dereference before the call and
  // the null check above it.
  EXPECT_EQ((*DeferredToolActivatorFromContext(ctx))({"a"}), (std::vector<std::string>{"a"}));

  auto active = std::make_shared<ToolNameSet>();
  // The set is stored through its shared pointer, so a tool activated after this line is still
  // seen by holders of the older context.
  ctx = WithActiveDeferredTools(ctx, active);
  (*active)["x"] = true;  // shared, not copied
  EXPECT_TRUE(IsMember(ActiveDeferredToolsFromContext(ctx).get(), "x"));

  EXPECT_FALSE(HiddenToolsFromContext(Background()).has_value());
  // An empty set reads the same as no set, so callers have one case to handle for nothing hidden.
  EXPECT_FALSE(
      HiddenToolsFromContext(WithValue(Background(), &kHiddenToolsKey, ToolNameSet{})).has_value());
  // Map entries count as members only when their value is true: "b" maps to false and is filtered
  // out, leaving just "a".
  auto hidden = HiddenToolsFromContext(
      WithValue(Background(), &kHiddenToolsKey, ToolNameSet{{"a", true}, {"b", false}}));
  ASSERT_TRUE(hidden.has_value());
  EXPECT_EQ(*hidden, (ToolNameSet{{"a", true}}));
  // A value of another type under the key reads as absent.
  EXPECT_FALSE(HiddenToolsFromContext(WithValue(Background(), &kHiddenToolsKey, 5)).has_value());

  EXPECT_TRUE(PrepareSandbox(Background()).ok());
  // The explicit wrapper gives the stored value the named function type; a bare lambda would be
  // stored under its own closure type.
  Context prepared = WithValue(Background(), &kSandboxPrepareKey,
                               SandboxPrepareFunc([](const Context&) { return NewError("no"); }));
  EXPECT_EQ(PrepareSandbox(prepared).Message(), "no");
}

TEST(ContextValuesTest, PathWithinProject) {
  Context ctx = WithProjectDirectories(Background(), {"/p/other", "/q"});
  struct Case {
    std::string workspace, path;
    bool want;
  };
  // Paths are compared after cleaning and by whole components: "/w/a/../b" becomes "/w/b" and is
  // inside, "/w/../x" becomes "/x" and is outside, and "/w2" merely shares letters with "/w". The
  // extra project directories count as roots even when the workspace is empty. A blank path is
  // refused, and a relative workspace "w" does not match "/w".
  const Case cases[] = {
      {"/w", "/w", true},       {"/w", "/w/a/../b", true},  {"/w", "/w2", false},
      {"/w", "/w/../x", false}, {"/w", "/p/other/f", true}, {"/w", "/q", true},
      {"/w", "/", false},       {"", "/q/x", true},         {"/w", " ", false},
      {"w", "/w", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathWithinProject(ctx, c.workspace, c.path), c.want) << c.workspace << " " << c.path;
  }
  EXPECT_EQ(ProjectDirectoriesFromContext(ctx), (std::vector<std::string>{"/p/other", "/q"}));
  // A blank root contains nothing, rather than being taken as the current directory or "/".
  EXPECT_FALSE(pathWithinRoot("  ", "/a"));
}

TEST(ApprovalBatchTest, ContextHoldsACopy) {
  ApprovalBatchContext batch{"b1", "op", {{"c1", "write_file", "{}", true}}};
  Context ctx = WithApprovalBatchContext(Background(), batch);
  // Clearing the original after storing it would empty the stored batch too if the context merely
  // referred to it.
  batch.ToolCalls.clear();
  auto [got, ok] = ApprovalBatchContextFromContext(ctx);
  ASSERT_TRUE(ok);
  EXPECT_EQ(got.ToolCalls.size(), 1u);
  EXPECT_FALSE(ApprovalBatchContextFromContext(Background()).second);
}

TEST(ApprovalBatchTest, FromMetadata) {
  // The two raw strings join into one JSON array. Each arguments value is itself JSON text inside
  // a JSON string, so it is unescaped once and kept as text, not parsed. In the second call the
  // unknown key "extra" is ignored and the missing approval_required reads as false.
  MessageMetadata meta{
      {"approval_batch_id", json::RawMessage(R"("b1")")},
      {"approval_batch_op_id", json::RawMessage(R"("op_1")")},
      {"approval_batch_manifest",
       json::RawMessage(
           R"([{"tool_call_id":"c1","tool_name":"write_file","arguments":"{\"p\":1}","approval_required":true},)"
           R"({"tool_call_id":"c2","tool_name":"read_file","arguments":"{}","extra":1}])")}};
  auto [batch, ok] = ApprovalBatchContextFromMetadata(meta);
  ASSERT_TRUE(ok);
  EXPECT_EQ(batch, (ApprovalBatchContext{"b1",
                                         "op_1",
                                         {{"c1", "write_file", R"({"p":1})", true},
                                          {"c2", "read_file", "{}", false}}}));

  // An ID without a manifest is not a batch, and neither is a manifest with an empty ID, as the
  // next case shows.
  MessageMetadata no_manifest{{"approval_batch_id", json::RawMessage(R"("b1")")}};
  EXPECT_FALSE(ApprovalBatchContextFromMetadata(no_manifest).second);

  MessageMetadata empty_id = meta;
  empty_id["approval_batch_id"] = json::RawMessage(R"("")");
  EXPECT_FALSE(ApprovalBatchContextFromMetadata(empty_id).second);

  MessageMetadata odd_op = meta;
  odd_op["approval_batch_op_id"] = json::RawMessage("7");
  // The operation ID is read leniently: a number in its place gives an empty string.
  EXPECT_EQ(ApprovalBatchContextFromMetadata(odd_op).first.OpID, "");

  MessageMetadata empty_list{{"approval_batch_manifest", json::RawMessage("[]")}};
  // The second result tells an empty list, which is present, from a value that is no list at all.
  auto [calls, present] = ApprovalBatchManifestFromMetadata(empty_list);
  EXPECT_TRUE(present);
  EXPECT_TRUE(calls.empty());
  MessageMetadata not_list{{"approval_batch_manifest", json::RawMessage(R"({"a":1})")}};
  EXPECT_FALSE(ApprovalBatchManifestFromMetadata(not_list).second);
  EXPECT_EQ(ApprovalBatchIDFromMetadata({{"approval_batch_id", json::RawMessage("3")}}), "");
}

TEST(WorkflowDraftAccessTest, OnlyPlanningPublishWithAPublishFunction) {
  WorkflowDraftAccess access;
  Context with_read = WithWorkflowDraftAccess(WithPlanning(Background()), access);
  // Planning alone is not enough: access without a publish function leaves the tool refused.
  EXPECT_FALSE(planningWorkflowDraftAllowed(with_read, "publish_workflow_draft"));

  // The return type is spelled out because the body returns a bare optional, which has to be
  // converted to the Result type of the function.
  access.Publish = [](uint64_t, const protocol::WorkflowDraft&)
      -> quelt::Result<std::optional<protocol::SessionWorkflowDraft>> {
    return std::optional<protocol::SessionWorkflowDraft>();
  };
  Context planning = WithWorkflowDraftAccess(WithPlanning(Background()), access);
  EXPECT_TRUE(planningWorkflowDraftAllowed(planning, "publish_workflow_draft"));
  // With the same context the read tool is refused, so the tool name decides as well; the last
  // check removes planning and is refused too.
  EXPECT_FALSE(planningWorkflowDraftAllowed(planning, "read_workflow_draft"));
  EXPECT_FALSE(planningWorkflowDraftAllowed(WithWorkflowDraftAccess(Background(), access),
                                            "publish_workflow_draft"));
}

}  // namespace
}  // namespace quelt::tools
