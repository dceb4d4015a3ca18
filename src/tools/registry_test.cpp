/*
 * Checks how the registry lists, hides, activates and filters tools. Tests register tools that
 * share counting handlers, change one setting, and compare the names and stamps that come back.
 * With deferral on, a deferred tool moves from the definitions to a catalog until the caller's
 * active set names it; that set belongs to the caller, while the use and activation stamps live in
 * the registry and are shared with its subsets.
 */
#include "tools/registry.h"

#include <gtest/gtest.h>

#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

using testing::CountingTool;
using testing::NewTestRegistry;
using testing::Schema;

// Keeps the given order, so comparing the result with a literal list checks the sorting too.
std::vector<std::string> Names(const std::vector<provider::Tool>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.Function.Name);
  return out;
}

std::vector<std::string> Names(const std::vector<DeferredToolInfo>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Name);
  return out;
}

TEST(RegistryTest, LaterRegistrationWinsAndRestartsDeferredStamps) {
  auto r = NewTestRegistry();
  CountingTool first, second;
  r->Register("x", "first", Schema(), first.Fn("one"));
  // A repeated name replaces description and handler together: there is one definition, and the
  // first handler is not called.
  r->Register("x", "second", Schema(), second.Fn("two"));
  ASSERT_EQ(r->Definitions().size(), 1u);
  EXPECT_EQ(r->Definitions()[0].Function.Description, "second");
  EXPECT_EQ(r->Execute(Background(), "x", "{}").text, "two");
  EXPECT_EQ(first.Calls(), 0);

  r->RegisterDeferred("d", "deferred", Schema(), first.Fn(), "g");
  ToolNameSet active;
  // Gives d its stamps, so the zeros expected below can only come from registering it again.
  r->ExpandDeferredActivations(&active, {"d"});
  r->RegisterDeferred("d", "deferred again", Schema(), first.Fn(), "g");
  for (const auto& def : r->Definitions()) {
    if (def.Function.Name != "d") continue;
    EXPECT_EQ(def.UsedSeq, 0);
    EXPECT_EQ(def.ActivatedSeq, 0);
  }
}

TEST(RegistryTest, DeferralHidesInactiveToolsFromDefinitionsOnly) {
  auto r = NewTestRegistry();
  CountingTool t;
  r->Register("plain", "", Schema(), t.Fn());
  r->RegisterReadOnlyDeferred(
      "hidden", "a hidden tool",
      Schema(R"({"type":"object","properties":{"zeta":{},"Alpha":{},"beta":{}}})"), t.Fn(),
      " grp ");

  // While deferral is off, a deferred tool shows up in both the definitions and the catalog.
  EXPECT_EQ(Names(r->Definitions()), (std::vector<std::string>{"hidden", "plain"}));
  EXPECT_EQ(Names(r->DeferredToolCatalog(false)), (std::vector<std::string>{"hidden"}));

  r->SetToolDeferralEnabled(true);
  EXPECT_TRUE(r->ToolDeferralEnabled());
  EXPECT_EQ(Names(r->Definitions()), (std::vector<std::string>{"plain"}));
  std::vector<DeferredToolInfo> catalog = r->DeferredToolCatalog(false);
  ASSERT_EQ(catalog.size(), 1u);
  // The group " grp " comes back trimmed, and the parameter names are sorted instead of following
  // the schema's order of zeta, Alpha, beta.
  EXPECT_EQ(catalog[0],
            (DeferredToolInfo{"hidden", "a hidden tool", {"Alpha", "beta", "zeta"}, "grp", false}));

  ToolNameSet active{{"hidden", true}};
  EXPECT_EQ(Names(r->DefinitionsForActive(&active)), (std::vector<std::string>{"hidden", "plain"}));
  // The flag decides whether tools that are already active stay in the catalog. With true they are
  // listed and marked Active.
  EXPECT_TRUE(r->DeferredToolCatalogForActive(&active, false).empty());
  ASSERT_EQ(r->DeferredToolCatalogForActive(&active, true).size(), 1u);
  EXPECT_TRUE(r->DeferredToolCatalogForActive(&active, true)[0].Active);

  ToolNameSet excluded{{"plain", true}};
  EXPECT_EQ(Names(r->DefinitionsForActiveExcept(&active, &excluded)),
            (std::vector<std::string>{"hidden"}));
  ToolNameSet excluded_hidden{{"hidden", true}};
  // Exclusion applies even when active tools are asked for, and a null active set is accepted.
  EXPECT_TRUE(r->DeferredToolCatalogForActiveExcept(nullptr, true, &excluded_hidden).empty());
}

TEST(RegistryTest, ExpandingOneMemberActivatesItsGroup) {
  auto r = NewTestRegistry();
  CountingTool t;
  r->RegisterDeferred("g_b", "", Schema(), t.Fn(), "group");
  r->RegisterDeferred("g_a", "", Schema(), t.Fn(), "group");
  r->RegisterDeferred("g_c", "", Schema(), t.Fn(), "group");
  r->RegisterDeferred("other", "", Schema(), t.Fn(), "else");

  ToolNameSet active{{"g_c", true}};
  r->ExpandDeferredActivations(&active, {"g_c"});  // stamps g_c as activated earlier
  std::map<std::string, provider::Tool> before;
  // Copies the definitions by name, because the next expansion changes the stamps in the registry.
  for (auto& d : r->Definitions()) before[d.Function.Name] = d;

  std::vector<std::string> activated = r->ExpandDeferredActivations(&active, {" g_b "});
  // The whole group is returned in sorted order, including g_c, which was active before, although
  // the tools were registered as b, a, c. The padded name is trimmed before the lookup.
  EXPECT_EQ(activated, (std::vector<std::string>{"g_a", "g_b", "g_c"}));
  EXPECT_TRUE(IsMember(&active, "g_a"));
  EXPECT_FALSE(IsMember(&active, "other"));

  std::map<std::string, provider::Tool> after;
  for (auto& d : r->Definitions()) after[d.Function.Name] = d;
  // Use and activation stamps are compared with each other, so both must come from one rising
  // sequence. Separate counters would make this maximum meaningless.
  const int64_t highest = std::max({before["g_a"].UsedSeq, before["g_b"].UsedSeq,
                                    before["g_c"].UsedSeq, before["g_c"].ActivatedSeq});
  EXPECT_GT(after["g_b"].UsedSeq, highest);       // the named tool: a new use stamp
  EXPECT_GT(after["g_a"].ActivatedSeq, highest);  // an inactive sibling: a new activation
  EXPECT_GT(after["g_b"].ActivatedSeq, highest);
  EXPECT_EQ(after["g_c"].ActivatedSeq, before["g_c"].ActivatedSeq);  // already active: kept
  EXPECT_EQ(after["g_c"].UsedSeq, before["g_c"].UsedSeq);
}

TEST(RegistryTest, ExpandingUnknownOrPlainToolsChangesNothing) {
  auto r = NewTestRegistry();
  CountingTool t;
  r->Register("plain", "", Schema(), t.Fn());
  ToolNameSet active{{"x", true}};
  // Neither name can be activated: one tool is not deferred, the other is not registered. The
  // caller's set must come back unchanged.
  EXPECT_TRUE(r->ExpandDeferredActivations(&active, {"plain", "missing"}).empty());
  EXPECT_EQ(active, (ToolNameSet{{"x", true}}));
  EXPECT_TRUE(r->ExpandDeferredActivations(nullptr, {"missing"}).empty());
}

TEST(RegistryTest, RetainOnly) {
  auto r = NewTestRegistry();
  CountingTool t;
  r->Register("read_file", "", Schema(), t.Fn());
  r->Register("write_file", "", Schema(), t.Fn());

  // One unknown name cancels the whole call: the unknown names come back sorted, blanks are
  // ignored, and write_file stays registered.
  EXPECT_EQ(r->RetainOnly({"read_file", "zz", "aa", " "}), (std::vector<std::string>{"aa", "zz"}));
  EXPECT_TRUE(r->HasRegisteredTool("write_file"));

  // Names are trimmed and duplicates are harmless. An empty result means that the filter was
  // applied.
  EXPECT_TRUE(r->RetainOnly({"  read_file\t", "read_file"}).empty());
  EXPECT_TRUE(r->HasRegisteredTool("read_file"));
  EXPECT_FALSE(r->HasRegisteredTool("write_file"));
}

TEST(RegistryTest, AllowList) {
  auto r = NewTestRegistry();
  CountingTool t;
  r->Register("a", "", Schema(), t.Fn());
  r->Register("b", "", Schema(), t.Fn());
  // The list removes tools already registered, here a, and also governs later registrations.
  r->SetToolAllowlist({"b", " c"});
  EXPECT_EQ(Names(r->Definitions()), (std::vector<std::string>{"b"}));
  r->Register("c", "", Schema(), t.Fn());  // names are kept as given: "c" is not " c"
  r->Register(" c", "", Schema(), t.Fn());
  // A space (0x20) sorts before letters, so " c" comes ahead of "b".
  EXPECT_EQ(Names(r->Definitions()), (std::vector<std::string>{" c", "b"}));

  // An empty list allows nothing; it does not lift the restriction. Registering b again therefore
  // has no visible effect.
  r->SetToolAllowlist({});
  EXPECT_TRUE(r->Definitions().empty());
  r->Register("b", "", Schema(), t.Fn());
  EXPECT_TRUE(r->Definitions().empty());
}

TEST(RegistryTest, DefinitionsAreSortedByBytes) {
  auto r = NewTestRegistry();
  CountingTool t;
  for (const char* name : {"beta", "Zulu", "alpha", "_x", "Alpha"}) {
    r->Register(name, "", Schema(), t.Fn());
  }
  // In byte order capitals come first, and the underscore (0x5F) falls between 'Z' (0x5A) and 'a'
  // (0x61).
  EXPECT_EQ(Names(r->Definitions()),
            (std::vector<std::string>{"Alpha", "Zulu", "_x", "alpha", "beta"}));
  const provider::Tool def = r->Definitions()[0];
  EXPECT_EQ(def.Type, "function");
  EXPECT_EQ(def.Function.Parameters.bytes, Schema().bytes);
}

TEST(RegistryTest, SubsetSharesServicesAndHoldsOnlyKnownTools) {
  auto r = NewTestRegistry();
  CountingTool t;
  r->Register("a", "", Schema(), t.Fn());
  r->RegisterDeferred("d", "", Schema(), t.Fn(), "g");
  r->SetMode("confirm");
  r->SetApprovalFn([](const Context&, std::string_view, std::string_view) { return true; });
  r->SetWorkspaceMutationLock(
      [](const Context&, std::string_view) -> quelt::Result<ReleaseFunc> { return ReleaseFunc(); });
  r->SetToolDeferralEnabled(true);
  r->SetSandboxRequired(true);

  // The unregistered name is skipped without an error.
  std::shared_ptr<Registry> sub = r->Subset({"a", "d", "missing"});
  EXPECT_EQ(Names(sub->Definitions()), (std::vector<std::string>{"a", "d"}));  // deferral off
  EXPECT_FALSE(sub->ToolDeferralEnabled());
  EXPECT_EQ(sub->Mode(), "confirm");
  EXPECT_TRUE(sub->ApprovalFn());
  // The mutation lock is not carried over, although mode, approval function and sandbox
  // requirement are. Code that runs a subset must set its own lock if it needs one.
  EXPECT_FALSE(sub->WorkspaceMutationLock());
  EXPECT_TRUE(sub->SandboxRequired());
  EXPECT_EQ(sub->BackgroundTaskStore(), r->BackgroundTaskStore());
  EXPECT_EQ(&sub->ReadGuard(), &r->ReadGuard());

  // The deferred stamps are shared with the parent.
  ToolNameSet active;
  sub->ExpandDeferredActivations(&active, {"d"});
  // Deferral is still on in the parent, so d is listed here only because the active set now holds
  // it.
  for (const auto& def : r->DefinitionsForActive(&active)) {
    if (def.Function.Name == "d") {
      EXPECT_GT(def.UsedSeq, 0);
    }
  }
}

TEST(RegistryTest, EffectiveUserRoot) {
  auto r = NewTestRegistry();
  EXPECT_EQ(r->EffectiveUserRoot(Background()), "/work");
  // An empty session workspace counts as none and falls back to the registry's own root.
  EXPECT_EQ(r->EffectiveUserRoot(WithSessionWorkspace(Background(), "")), "/work");
  EXPECT_EQ(r->EffectiveUserRoot(WithSessionWorkspace(Background(), "/s")), "/s");
}

}  // namespace
}  // namespace quelt::tools
