/*
 * Checks the tool through a test registry and the arithmetic directly. The tool tests put a usage
 * function into the context, execute by name and compare the JSON text, so lookup, calculation and
 * encoding are covered together.
 */
#include "tools/context_remaining.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

TEST(ContextRemainingTest, RegistersDeferredInRuntimeGroup) {
  auto r = testing::NewTestRegistry();
  RegisterContextRemaining(*r);
  auto entry = r->toolSnapshot("get_context_remaining");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->options.module.name, "agent");
  EXPECT_TRUE(entry->options.ReadOnly);
  EXPECT_TRUE(entry->options.Deferred);
  EXPECT_EQ(entry->options.DeferralGroup, "runtime");
  EXPECT_EQ(entry->def.Function.Description,
            "Get the remaining tokens in the current context window.");
  json::Value schema;
  ASSERT_TRUE(json::Unmarshal(entry->def.Function.Parameters.bytes, &schema).ok());
  // Compares parsed values, so the order of keys in the schema text doesn't matter.
  EXPECT_EQ(schema,
            json::Value::parse(
                R"({"type":"object","properties":{},"required":[],"additionalProperties":false})"));
}

TEST(ContextRemainingTest, ReportsTokensLeftOrNull) {
  auto r = testing::NewTestRegistry();
  RegisterContextRemaining(*r);
  // A plain background context carries no usage function, which must give null and not 0.
  EXPECT_EQ(r->Execute(Background(), "get_context_remaining", "{}").text,
            R"({"tokens_left":null})");
  EXPECT_EQ(ContextWindowUsageFromContext(WithContextWindowUsage(Background(), nullptr)), nullptr);

  struct Case {
    int64_t active, autoCompact, full;
    std::string want;
  };
  // In order: active beyond the limit, the nearer of two limits, the full window alone, and no
  // usable limit, where -1 counts as unknown just like 0.
  const Case cases[] = {
      {120000, 100000, 0, R"({"tokens_left":0})"},
      {30000, 100000, 200000, R"({"tokens_left":70000})"},
      {30000, 0, 50000, R"({"tokens_left":20000})"},
      {30000, 0, -1, R"({"tokens_left":null})"},
  };
  for (const Case& c : cases) {
    Context ctx = WithContextWindowUsage(
        Background(), [c] { return ComputeContextWindowUsage(c.active, c.autoCompact, c.full); });
    EXPECT_EQ(r->Execute(ctx, "get_context_remaining", "").text, c.want);
  }
}

TEST(ContextRemainingTest, UsageFlagsTheReachedLimit) {
  // 100000 - 120000 is negative, so it is raised to 0, and that sets the flag.
  EXPECT_EQ(ComputeContextWindowUsage(120000, 100000, 0),
            (ContextWindowUsage{120000, 100000, 0, 0, true}));
  // The compaction limit leaves 90 and the full window 40; the smaller wins, whichever limit it
  // comes from.
  EXPECT_EQ(ComputeContextWindowUsage(10, 100, 50), (ContextWindowUsage{10, 100, 50, 40, false}));
  EXPECT_EQ(ComputeContextWindowUsage(10, 0, 0),
            (ContextWindowUsage{10, 0, 0, std::nullopt, false}));
}

}  // namespace
}  // namespace quelt::tools
