/*
 * Checks the tool's registration options, its answers through the registry before and after a
 * bundle is set, and the condition for the Python note. The first two tests build a registry and
 * reach the tool by name. The last calls the handler directly with a local bundle, so its cases
 * differ just in the Python path.
 */
#include "tools/workspace_dependencies.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tools/registry.h"

namespace quelt::tools {
namespace {

constexpr std::string_view kNotConfigured =
    "Workspace dependencies are not configured for this Quelt runtime.";
constexpr std::string_view kNoteStart = "The bundled Python has only the standard library";

TEST(WorkspaceDependenciesTest, RegisteredAsDeferredHostTool) {
  auto r = NewRegistry("", "/work", {WithoutHostPersistence()});
  auto entry = r->toolSnapshot("load_workspace_dependencies");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->options.module.name, "host");
  EXPECT_TRUE(entry->options.ReadOnly);
  EXPECT_TRUE(entry->options.Deferred);
  EXPECT_EQ(entry->options.DeferralGroup, "runtime");
  EXPECT_FALSE(entry->options.AutoApprove);
  EXPECT_FALSE(entry->options.RequiresSandbox);
  // Compared as bytes, so even a change of spacing or key order in the schema fails here.
  EXPECT_EQ(entry->def.Function.Parameters.bytes, R"({"properties":{},"type":"object"})");
}

TEST(WorkspaceDependenciesTest, ReadsTheRegistrysCurrentBundle) {
  auto r = NewRegistry("", "/work", {WithoutHostPersistence()});
  // Any arguments, even invalid JSON, are ignored.
  for (const char* arguments : {"{}", "not json", R"({"x":1})"}) {
    TextResult out = r->Execute(Context::Background(), "load_workspace_dependencies", arguments);
    EXPECT_FALSE(out.err);
    EXPECT_EQ(out.text, kNotConfigured) << arguments;
  }
  auto bundle = std::make_shared<runtime::Bundle>();
  bundle->Root = "/rt";
  bundle->Python = "/rt/python/bin/python3";
  // Set after registration and after earlier calls, so the next call passes only if the bundle is
  // read at call time.
  r->SetRuntimeBundle(bundle);
  TextResult out = r->Execute(Context::Background(), "load_workspace_dependencies", "{}");
  // The note follows the bundle's text with nothing between them, so both are matched as one
  // prefix.
  EXPECT_TRUE(out.text.starts_with(runtime::ToolOutput(bundle.get()) + std::string(kNoteStart)))
      << out.text;
}

TEST(WorkspaceDependenciesTest, PythonNoteOnlyForThePythonInsideTheBundle) {
  struct Case {
    const char* name;
    std::string python;
    bool note;
  };
  // The sibling case rules out a plain string prefix test: /rtx/bin/python3 starts with /rt but
  // does not lie below that directory.
  const Case cases[] = {
      {"inside the root", "/rt/dependencies/python/bin/python3", true},
      {"outside the root", "/usr/bin/python3", false},
      {"a sibling with the root as a name prefix", "/rtx/bin/python3", false},
      {"no Python", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Bundle bundle;
    bundle.Root = "/rt";
    bundle.NativeBin = "/rt/bin";
    bundle.Python = c.python;
    const std::string text = loadWorkspaceDependenciesHandler(&bundle);
    EXPECT_TRUE(text.starts_with(bundle.ToolOutput()));
    EXPECT_EQ(text.find(kNoteStart) != std::string::npos, c.note);
    if (c.note) {
      EXPECT_TRUE(text.ends_with("instead of assuming it exists.\n"));
    }
  }
}

}  // namespace
}  // namespace quelt::tools
