/*
 * Drives the registry's checks around a tool call through Execute and PrepareExecution, with
 * counting tools as handlers. The boundary tests vary the context and the arguments, and compare
 * the refusal texts. The attribution tests use AttributionFixture, which joins a recording change
 * set and a counting lease to a registry, so that a call shows whether it was leased, measured and
 * recorded. Failures are switched on in the change set or the lock to see which of them end a
 * call.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "tools/background_tasks.h"
#include "tools/file_change_set.h"
#include "tools/registry.h"
#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

using testing::CountingTool;
using testing::NewTestRegistry;
using testing::Schema;

// The identity is passed through as given, so a test can have a workspace and still fail the
// identity check with blank IDs.
Context SandboxContext(SandboxIdentity identity) {
  return WithSandboxIdentity(
      WithSandboxWorkspace(Background(), std::make_shared<testing::NullWorkspace>()), identity);
}

// Covers the ways a tool comes to need a sandbox: its registration, its module, its name, or local
// images in its arguments. "now" has none of these and runs without one.
TEST(SandboxBoundaryTest, WorkspaceToolsNeedASandboxWhenRequired) {
  auto r = NewTestRegistry();
  CountingTool t;
  r->RegisterSandboxReadOnly("read_file", "", Schema(), t.Fn());
  r->RegisterReadOnly("list_dir", "", Schema(), t.Fn());  // a core workspace tool by name
  // Nothing in this call asks for a sandbox; the requirement comes with the workspace module.
  r->Module(WorkspaceModule).Register("edit_file", "", Schema(), t.Fn());
  r->RegisterReadOnly("now", "", Schema(), t.Fn());
  r->RegisterReadOnly("image_gen", "", Schema(), t.Fn());

  EXPECT_EQ(r->Execute(Background(), "read_file", "{}").text, "ok");  // not required: runs

  // Set after the registrations and after a call that ran, so the requirement is shown to apply to
  // tools that are already there.
  r->SetSandboxRequired(true);
  const std::string no_workspace =
      "cloud sandbox boundary violation: refusing to execute workspace tool %q without a sandbox "
      "workspace";
  const std::string no_identity =
      "cloud sandbox boundary violation: refusing to execute workspace tool %q without tenant and "
      "session identity";
  struct Case {
    std::string tool, arguments;
    Context ctx;
    std::string refusal;  // format with %q, or empty when the call runs
  };
  const Case cases[] = {
      {"read_file", "{}", Background(), no_workspace},
      {"list_dir", "{}", Background(), no_workspace},
      {"edit_file", "{}", Background(), no_workspace},
      {"now", "{}", Background(), ""},
      {"image_gen", R"({"image_urls":["https://x/a.png"]})", Background(), ""},
      {"image_gen", R"({"image_urls":["https://x/a.png", " out/b.png"]})", Background(),
       no_workspace},
      {"image_gen", R"({"mask_url":"file:///m.png"})", Background(), no_workspace},
      {"image_gen", R"({"mask_url":" HTTPS://x/m.png"})", Background(), ""},
      {"read_file", "{}", SandboxContext({.UserID = "u", .SessionID = "   "}), no_identity},
      {"read_file", "{}",
       WithSandboxWorkspace(Background(), std::make_shared<testing::NullWorkspace>()), no_identity},
      {"read_file", "{}", SandboxContext({.UserID = " ", .SessionID = "s"}), no_identity},
      {"read_file", "{}", SandboxContext({.UserID = "u", .SessionID = "s"}), ""},
  };
  for (const Case& c : cases) {
    TextResult out = r->Execute(c.ctx, c.tool, c.arguments);
    if (c.refusal.empty()) {
      EXPECT_EQ(out.text, "ok") << c.tool << " " << c.arguments;
      continue;
    }
    const std::string message = Sprintf(c.refusal, c.tool);
    // The text and the error carry the same message, and only the text has the prefix.
    EXPECT_EQ(out.text, "[tool_error]\n" + message) << c.tool << " " << c.arguments;
    EXPECT_EQ(out.err.Message(), message);
  }
  // RequiresSandbox is false for list_dir although Execute refused it above: that refusal came
  // from the list of core names, not from the registration.
  EXPECT_FALSE(r->RequiresSandbox("list_dir"));
  EXPECT_TRUE(r->RequiresSandbox("edit_file"));
  // A bare string is accepted where a list is usual, and arguments that do not parse ask for no
  // sandbox.
  EXPECT_TRUE(r->RequiresSandboxForCall("image_gen", R"({"image_urls":"local.png"})"));
  EXPECT_FALSE(r->RequiresSandboxForCall("image_gen", "not json"));
}

// No sandbox is required here, so these refusals come from the check that precedes the
// requirement.
TEST(SandboxBoundaryTest, HiddenAndDisabledToolsAreUnavailable) {
  auto r = NewTestRegistry();
  CountingTool t;
  r->RegisterReadOnly("x", "", Schema(), t.Fn());
  r->Module(LiteratureModule).RegisterReadOnly("lit", "", Schema(), t.Fn());
  Context hidden = WithValue(Background(), &kHiddenToolsKey, ToolNameSet{{"x", true}});
  EXPECT_EQ(r->Execute(hidden, "x", "{}").text,
            "[tool_error]\ntool \"x\" is unavailable in the current runtime");
  Context disabled = WithDisabledToolModules(Background(), {LiteratureModule});
  EXPECT_EQ(r->Execute(disabled, "lit", "{}").err.Message(),
            "tool \"lit\" is unavailable in the current runtime");
  EXPECT_EQ(r->Execute(disabled, "x", "{}").text, "ok");  // no module: not affected
  // Of the three calls only the last reached the handler; the hidden and the disabled one were
  // stopped before it.
  EXPECT_EQ(t.Calls(), 1);
}

// Without cloud modules the flag can be turned off again. Once they are set, the stored value is
// false || true, so the last request to turn it off has no effect.
TEST(SandboxBoundaryTest, SandboxRequirementStaysWithCloudModules) {
  auto r = NewTestRegistry();
  r->SetSandboxRequired(true);
  r->SetSandboxRequired(false);
  EXPECT_FALSE(r->SandboxRequired());
  r->SetCloudToolModules();
  r->SetSandboxRequired(false);
  EXPECT_TRUE(r->SandboxRequired());
}

// Records what the change set was asked and hands out a fixed baseline.
class recordingChangeSet final : public FileChangeSet {
 public:
  std::string ID() const override { return "cs_1"; }
  quelt::Result<std::shared_ptr<const FileChangeBaseline>> captureOwnedBaseline(
      const Context&) override {
    // Counted before the failure is decided, so a failed capture shows up in the count as well.
    ++captures;
    if (fail_capture) return NewError("capture broke");
    return std::make_shared<const FileChangeBaseline>();
  }
  Error recordOwnedChanges(const Context&, const FileChangeBaseline&) override {
    ++records;
    return fail_record ? NewError("record broke") : Error();
  }
  int captures = 0, records = 0;
  bool fail_capture = false, fail_record = false;
};

// The lock callback keeps a pointer to this fixture, so the fixture must stay in place and outlive
// the calls it makes on the registry.
struct AttributionFixture {
  std::shared_ptr<Registry> r = NewTestRegistry();
  CountingTool tool;
  std::shared_ptr<recordingChangeSet> set = std::make_shared<recordingChangeSet>();
  std::vector<std::string> leases;
  int releases = 0;
  AttributionFixture() {
    r->Register("writer", "", Schema(), tool.Fn());
    r->RegisterReadOnly("reader", "", Schema(), tool.Fn());
    // Registered as read-only on purpose: for exec the arguments, and not this flag, decide
    // whether the call may change files.
    r->RegisterSandboxReadOnly("exec", "", Schema(), tool.Fn());
    r->SetWorkspaceMutationLock(
        [this](const Context&, std::string_view folder) -> quelt::Result<ReleaseFunc> {
          leases.emplace_back(folder);
          // Counting the releases apart from the leases lets a test see that each lease was given
          // back.
          return ReleaseFunc([this] { ++releases; });
        });
  }
  // The session folder is what leads to a lease and the change set is what leads to a baseline, so
  // a call with this context can show both.
  Context Ctx() const { return WithFileChangeSet(WithSessionWorkspace(Background(), "/ws"), set); }
};

// An attributed call takes one lease, one baseline, one recording and one release; any other call
// takes none of them.
TEST(FileAttributionTest, WhichCallsAreAttributed) {
  struct Case {
    std::string tool, arguments;
    bool attributed;
  };
  // The exec rows turn on whether the command may write and whether it stays in the foreground.
  // 600001 ms and 601 s are just over ten minutes and move to the background, but with both fields
  // given timeout_ms wins, so 1000 ms keeps the last make in the foreground.
  const Case cases[] = {
      {"writer", "{}", true},
      {"reader", "{}", false},
      {"exec", R"({"command":"make"})", true},
      {"exec", R"({"action":"run","command":"touch x"})", true},
      {"exec", R"({"command":"ls -la"})", false},
      {"exec", R"({"action":"status","task_id":"bg_1"})", false},
      {"exec", R"({"command":"make","background":true})", false},
      {"exec", R"({"command":"make","timeout_ms":600001})", false},  // moves to the background
      {"exec", R"({"command":"make","timeout":601})", false},
      {"exec", R"({"command":"make","timeout":601,"timeout_ms":1000})", true},
      {"exec", "not json", false},
  };
  for (const Case& c : cases) {
    AttributionFixture f;
    EXPECT_EQ(f.r->Execute(f.Ctx(), c.tool, c.arguments).text, "ok");
    EXPECT_EQ(f.set->captures, c.attributed ? 1 : 0) << c.tool << " " << c.arguments;
    EXPECT_EQ(f.set->records, c.attributed ? 1 : 0) << c.tool << " " << c.arguments;
    EXPECT_EQ(f.leases.size(), c.attributed ? 1u : 0u) << c.tool << " " << c.arguments;
    EXPECT_EQ(f.releases, c.attributed ? 1 : 0);
  }
}

// The lease is taken only for a call that has a session folder and does not hold the lease
// already. Going without it in those cases does not stop the tool.
TEST(FileAttributionTest, LeaseRules) {
  AttributionFixture f;
  // No session workspace: no lease.
  EXPECT_EQ(f.r->Execute(Background(), "writer", "{}").text, "ok");
  EXPECT_TRUE(f.leases.empty());
  // A holder of the lease does not take it again.
  EXPECT_EQ(f.r->Execute(WithWorkspaceMutationLease(f.Ctx()), "writer", "{}").text, "ok");
  EXPECT_TRUE(f.leases.empty());
  EXPECT_EQ(f.r->Execute(f.Ctx(), "writer", "{}").text, "ok");
  EXPECT_EQ(f.leases, (std::vector<std::string>{"/ws"}));

  // A refused lease ends the call before the handler.
  f.r->SetWorkspaceMutationLock([](const Context&, std::string_view) -> quelt::Result<ReleaseFunc> {
    // Replaces the fixture's lock, so this refusal adds nothing to leases.
    return NewError("busy");
  });
  TextResult out = f.r->Execute(f.Ctx(), "writer", "{}");
  // The attribution step returns the error with an empty text; the prefixed text is made from it
  // on the way out of Execute.
  EXPECT_EQ(out.text, "[tool_error]\nacquire workspace mutation lease: busy");
  EXPECT_EQ(out.err.Message(), "acquire workspace mutation lease: busy");
  // The three calls before the refusal ran, and the refused one did not.
  EXPECT_EQ(f.tool.Calls(), 3);
}

// The change set only observes: if it fails before or after the handler, the caller still gets
// "ok" and the failure goes to stderr.
TEST(FileAttributionTest, ChangeSetFailuresDoNotChangeTheResult) {
  AttributionFixture f;
  f.set->fail_capture = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(f.r->Execute(f.Ctx(), "writer", "{}").text, "ok");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quelt: capture tool file baseline failed: tool=writer change_set=cs_1 error=capture "
            "broke\n");
  EXPECT_EQ(f.set->records, 0);  // no baseline, nothing to compare
  f.set->fail_capture = false;
  f.set->fail_record = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(f.r->Execute(f.Ctx(), "writer", "{}").text, "ok");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quelt: record tool file changes failed: tool=writer change_set=cs_1 error=record "
            "broke\n");
  // Only the second call got as far as recording, and the count rises before the failure is
  // returned.
  EXPECT_EQ(f.set->records, 1);
}

// The call is prepared under a live context and run under a canceled one, so it is the context
// given to run that must stop it.
TEST(FileAttributionTest, CanceledContextSkipsTheHandler) {
  AttributionFixture f;
  PreparedExecution prepared = f.r->PrepareExecution(Background(), "writer", "{}");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  TextResult out = prepared.run(ctx);
  EXPECT_TRUE(Is(out.err, Canceled));
  EXPECT_EQ(out.text, "[tool_error]\ncontext canceled");
  EXPECT_EQ(f.tool.Calls(), 0);
}

TEST(FileAttributionTest, RunningADeferredToolStampsItsUse) {
  auto r = NewTestRegistry();
  CountingTool t;
  r->RegisterReadOnlyDeferred("d", "", Schema(), t.Fn(), "g");
  // Draws a number from the same counter that stamps the use, so a stamp made afterwards has to be
  // greater.
  const int64_t before = nextDeferredToolSeq();
  EXPECT_EQ(r->Execute(Background(), "d", "{}").text, "ok");
  // The stamp is read back through the definitions, which shows that running the tool updates what
  // the registry lists.
  EXPECT_GT(r->Definitions()[0].UsedSeq, before);
}

}  // namespace
}  // namespace quelt::tools
