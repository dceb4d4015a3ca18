/*
 * Exercises find_tools through a real registry, from JSON arguments to JSON answer, and then its
 * ranking and tokenizing helpers on their own. DeferralFixture supplies the registry and a run
 * context whose activator records each request and expands it into a shared active set. Calls on
 * one fixture therefore build on each other: a tool activated by one Find is visible to the next.
 * The helper tests use a fixed catalog, so their scores can be worked out by hand.
 */
#include "tools/tool_deferral.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

using testing::CountingTool;
using testing::NewTestRegistry;
using testing::Schema;

// A registry with deferral on, a few deferred families, one visible tool and find_tools, and a
// run whose activator expands activations into a shared active set, recording what it was asked.
struct DeferralFixture {
  std::shared_ptr<Registry> r = NewTestRegistry();
  // Shared with the contexts made by Ctx, so activations outlast a single call and tests can
  // inspect or preset them.
  std::shared_ptr<ToolNameSet> active = std::make_shared<ToolNameSet>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  // One entry per activator call, holding the names it was given. An empty entry means the
  // activator was called with nothing to activate, while an empty outer list means it was not
  // reached.
  std::shared_ptr<std::vector<std::vector<std::string>>> asked =
      std::make_shared<std::vector<std::vector<std::string>>>();
  CountingTool tool;

  DeferralFixture() {
    const auto props = Schema(R"({"type":"object","properties":{"title":{},"cadence":{}}})");
    r->RegisterReadOnlyDeferred("create_schedule", "Create a recurring task.", props, tool.Fn(),
                                "schedules");
    r->RegisterReadOnlyDeferred("delete_schedule", "Delete a recurring task.", props, tool.Fn(),
                                "schedules");
    r->RegisterReadOnlyDeferred("list_schedules", "List recurring tasks.", Schema(), tool.Fn(),
                                "schedules");
    r->RegisterReadOnlyDeferred("create_goal", "Set the goal.", Schema(), tool.Fn(), "goals");
    r->RegisterReadOnlyDeferred("get_goal", "Show the goal.", Schema(), tool.Fn(), "goals");
    r->RegisterReadOnlyDeferred("update_goal", "Change the goal.", Schema(), tool.Fn(), "goals");
    // This tool has no group and a schema without properties, so its answer row lacks both fields.
    // The angle brackets and ampersand in the description are there for the escaping test, and the
    // word "schedules" makes it a weak match for schedule searches.
    r->RegisterReadOnlyDeferred("reminder", "Mentions schedules <soon> & later.",
                                Schema(R"({"type":"object"})"), tool.Fn(), "");
    // The one ordinary tool besides find_tools, used to check that a visible tool can be found by
    // name.
    r->RegisterReadOnly("now", "The time.", Schema(), tool.Fn());
    RegisterFindTools(*r);
    r->SetToolDeferralEnabled(true);
  }

  // The base lets a test add its own settings, such as disabled modules, beneath the active set
  // and the activator.
  Context Ctx(Context base = Background()) const {
    Context ctx = WithActiveDeferredTools(base, active);
    // The lambda holds shared pointers rather than the fixture itself, so it stays valid for as
    // long as some context keeps it.
    return WithDeferredToolActivator(
        ctx, [reg = r, active = active, mu = mu, asked = asked](const std::vector<std::string>& n) {
          std::lock_guard lock(*mu);
          asked->push_back(n);
          return reg->ExpandDeferredActivations(active.get(), n);
        });
  }

  json::Value Find(const std::string& args, Context ctx) const {
    TextResult out = r->Execute(ctx, "find_tools", args);
    EXPECT_TRUE(out.err.ok()) << out.text;
    json::Value doc;
    EXPECT_TRUE(json::Unmarshal(out.text, &doc).ok()) << out.text;
    return doc;
  }
  // Builds a new context on each call but on the same active set, so what an earlier call
  // activated still counts.
  json::Value Find(const std::string& args) const { return Find(args, Ctx()); }
};

std::vector<std::string> MatchNames(const json::Value& doc) {
  std::vector<std::string> out;
  for (const auto& m : doc.at("matches")) out.push_back(m.at("name").get<std::string>());
  return out;
}

std::vector<std::string> Strings(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.get<std::string>());
  return out;
}

TEST(FindToolsTest, RegistersAsReadOnlyCoreTool) {
  DeferralFixture f;
  auto entry = f.r->toolSnapshot("find_tools");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->options.module.name, "agent");
  EXPECT_TRUE(entry->options.ReadOnly);
  EXPECT_FALSE(entry->options.Deferred);
  EXPECT_FALSE(entry->options.AutoApprove);
  EXPECT_FALSE(entry->options.RequiresSandbox);
  json::Value schema;
  // The schema is compared as parsed JSON, so this test does not depend on the order of keys or on
  // spacing.
  ASSERT_TRUE(json::Unmarshal(entry->def.Function.Parameters.bytes, &schema).ok());
  EXPECT_EQ(schema, json::Value::parse(R"({"type":"object","properties":{
      "query":{"type":"string","description":"Keywords matched against tool names, descriptions, parameters and groups, such as 'spawn agent', 'schedule', or 'install mcp'."},
      "names":{"type":"array","items":{"type":"string"},"description":"Optional exact tool names to activate when known."},
      "limit":{"type":"integer","description":"Maximum number of matching tools to return. Defaults to 8."}}})"));
}

TEST(FindToolsTest, RefusesCallsItCannotServe) {
  DeferralFixture f;
  struct Case {
    std::string args;
    bool withActivator;
    std::string error;
  };
  // The first three cases reach the same message by different routes: a limit alone, names and a
  // query that are blank after trimming, and no text at all. The array fails earlier, in decoding.
  // The last case has a valid query and fails only for want of an activator.
  const Case cases[] = {
      {R"({"limit":5})", true, "query or names is required"},
      {R"({"query":"   ","names":[" ",""]})", true, "query or names is required"},
      {"", true, "query or names is required"},
      {"[1]", true, "parse args: tool arguments are not a JSON object"},
      {R"({"query":"goal"})", false, "tool deferral activation is not available in this context"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Without the activator the context still carries the active set, so the missing activator is
    // the only difference from a working run.
    Context ctx = c.withActivator ? f.Ctx() : WithActiveDeferredTools(Background(), f.active);
    TextResult out = f.r->Execute(ctx, "find_tools", c.args);
    EXPECT_EQ(out.err.Message(), c.error);
    EXPECT_EQ(out.text, "[tool_error]\n" + c.error);
  }
  // Checked after all cases: none of the refused calls reached the activator or changed the active
  // set.
  EXPECT_TRUE(f.asked->empty());
  EXPECT_TRUE(f.active->empty());
}

TEST(FindToolsTest, LimitDefaultsToEightAndStopsAtTwenty) {
  auto r = NewTestRegistry();
  CountingTool t;
  // Twenty-five tools exceed the upper limit of 20, so a limit of 50 must really be cut. The
  // two-digit numbers make name order equal to number order.
  for (int i = 0; i < 25; ++i) {
    r->RegisterReadOnlyDeferred(Sprintf("bulk_%02d", i), "bulk work", Schema(), t.Fn(), "");
  }
  RegisterFindTools(*r);
  r->SetToolDeferralEnabled(true);
  // This activator returns the names without storing them anywhere, so each case starts again with
  // all 25 tools inactive.
  Context ctx =
      WithDeferredToolActivator(Background(), [](const std::vector<std::string>& n) { return n; });
  const std::pair<std::string, size_t> cases[] = {
      {R"({"query":"bulk"})", 8},
      {R"({"query":"bulk","limit":0})", 8},
      {R"({"query":"bulk","limit":-3})", 8},
      {R"({"query":"bulk","limit":3})", 3},
      {R"({"query":"bulk","limit":50})", 20},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(args);
    TextResult out = r->Execute(ctx, "find_tools", args);
    json::Value doc;
    ASSERT_TRUE(json::Unmarshal(out.text, &doc).ok()) << out.text;
    EXPECT_EQ(doc.at("matches").size(), want);
    // Every tool scores 25 + 10 = 35 for "bulk", so the order falls to the names and bulk_00 comes
    // first.
    EXPECT_EQ(doc.at("matches").at(0).at("name"), "bulk_00");
  }
}

TEST(FindToolsTest, NamedToolsAreAskedForOnceAndActivatedWithTheirGroup) {
  DeferralFixture f;
  json::Value doc = f.Find(R"({"names":[" get_goal ","get_goal",""]})");
  ASSERT_EQ(f.asked->size(), 1u);
  // The padded name, the repeat and the blank shrink to one request. The group is added by the
  // activator, which is why three names come back for one asked.
  EXPECT_EQ(f.asked->at(0), (std::vector<std::string>{"get_goal"}));
  EXPECT_EQ(MatchNames(doc), (std::vector<std::string>{"get_goal"}));
  EXPECT_EQ(Strings(doc.at("activated")),
            (std::vector<std::string>{"create_goal", "get_goal", "update_goal"}));
  EXPECT_EQ(doc.at("matches").at(0).at("activated"), true);
  EXPECT_EQ(doc.at("matches").at(0).at("available"), true);
  EXPECT_EQ(doc.at("catalog_ok"), true);
  EXPECT_EQ(doc.at("query"), "");

  // Once active, the goal tools are visible: naming one again activates nothing.
  doc = f.Find(R"({"names":["update_goal"]})");
  // The activator is still called, with an empty list, because update_goal became active along
  // with get_goal in the first call. The match now comes from the visible definitions.
  EXPECT_EQ(f.asked->back(), std::vector<std::string>{});
  EXPECT_EQ(MatchNames(doc), (std::vector<std::string>{"update_goal"}));
  EXPECT_EQ(doc.at("matches").at(0).at("activated"), false);
  EXPECT_EQ(doc.at("matches").at(0).at("available"), true);
  EXPECT_EQ(doc.at("activated"), json::Value::array());
}

TEST(FindToolsTest, VisibleToolByNameIsAvailableWithoutActivation) {
  DeferralFixture f;
  json::Value doc = f.Find(R"({"names":["now"]})");
  EXPECT_EQ(f.asked->size(), 1u);
  EXPECT_TRUE(f.asked->at(0).empty());
  ASSERT_EQ(MatchNames(doc), (std::vector<std::string>{"now"}));
  EXPECT_EQ(doc.at("matches").at(0).at("available"), true);
  EXPECT_EQ(doc.at("matches").at(0).at("activated"), false);
  // A row made from a visible definition has an empty group, and empty groups are left out of the
  // answer.
  EXPECT_FALSE(doc.at("matches").at(0).contains("group"));
  EXPECT_EQ(doc.at("activated"), json::Value::array());
  EXPECT_TRUE(f.active->empty());
}

TEST(FindToolsTest, SeparatorsOnlyMatchNothingAndEmptyCatalogIsReported) {
  DeferralFixture f;
  // The query is not blank, so the call is accepted, but it yields no tokens and every row scores
  // 0. The catalog itself still has rows, so catalog_ok remains true.
  json::Value doc = f.Find(R"({"query":"?!"})");
  EXPECT_EQ(doc.at("matches"), json::Value::array());
  EXPECT_EQ(doc.at("activated"), json::Value::array());
  EXPECT_EQ(doc.at("catalog_ok"), true);
  EXPECT_EQ(doc.at("query"), "?!");

  // Marking all deferred tools active by hand empties the catalog of inactive tools. The word
  // "goal" then finds nothing, since visible tools are added by exact name alone and "missing"
  // names none.
  for (const auto& row : f.r->DeferredToolCatalog(true)) (*f.active)[row.Name] = true;
  doc = f.Find(R"({"query":"goal","names":["missing"]})");
  EXPECT_EQ(doc.at("catalog_ok"), false);
  EXPECT_EQ(doc.at("matches"), json::Value::array());
}

TEST(FindToolsTest, HiddenToolsNeverMatch) {
  DeferralFixture f;
  CountingTool t;
  // Only this tool is registered under SchedulesModule. The fixture's own schedule tools share its
  // group but not that registration, so disabling the module hides this one and leaves them
  // searchable.
  f.r->Module(SchedulesModule)
      .RegisterReadOnlyDeferred("pause_schedule", "Pause a recurring task.", Schema(), t.Fn(),
                                "schedules");
  Context ctx = f.Ctx(WithDisabledToolModules(Background(), {SchedulesModule}));
  json::Value doc = f.Find(R"({"query":"schedule","names":["pause_schedule"]})", ctx);
  // The three schedule tools score 35 each and are ordered by name; reminder scores 10 for its
  // description. The hidden tool is absent although it was also asked for by name.
  EXPECT_EQ(MatchNames(doc), (std::vector<std::string>{"create_schedule", "delete_schedule",
                                                       "list_schedules", "reminder"}));
  doc = f.Find(R"({"query":"schedule","names":["pause_schedule"]})");
  // With the module enabled the same request gives pause_schedule 1000 + 25 + 10 = 1035, which
  // puts it first.
  EXPECT_EQ(MatchNames(doc).front(), "pause_schedule");
}

TEST(FindToolsTest, AnswerIsIndentedInKeyOrderWithEscapedMarkup) {
  DeferralFixture f;
  TextResult out = f.r->Execute(f.Ctx(), "find_tools", R"({"query":" soon  ","limit":1})");
  ASSERT_TRUE(out.err.ok()) << out.text;
  // The answer is compared character by character, so a change in indentation, member order or
  // escaping fails here. The query comes back trimmed, and the row omits its empty parameters and
  // group.
  EXPECT_EQ(out.text, R"({
  "activated": [
    "reminder"
  ],
  "catalog_ok": true,
  "matches": [
    {
      "name": "reminder",
      "description": "Mentions schedules \u003csoon\u003e \u0026 later.",
      "activated": true,
      "available": true
    }
  ],
  "next_step": "Already available tools can be called directly. Newly activated tools are available in the next model call.",
  "query": "soon"
})");
  // The activation must reach the run's shared set, not just the text of the answer.
  EXPECT_TRUE(IsMember(f.active.get(), "reminder"));
}

TEST(FindToolsTest, MatchesCarryParametersAndGroup) {
  DeferralFixture f;
  json::Value doc = f.Find(R"({"names":["create_schedule"]})");
  ASSERT_EQ(MatchNames(doc), (std::vector<std::string>{"create_schedule"}));
  const json::Value& m = doc.at("matches").at(0);
  // The schema lists title before cadence, but the names are reported in sorted order.
  EXPECT_EQ(Strings(m.at("parameters")), (std::vector<std::string>{"cadence", "title"}));
  EXPECT_EQ(m.at("group"), "schedules");
  EXPECT_EQ(m.at("description"), "Create a recurring task.");
}

// Rows built by hand, without a registry, so the ranking tests depend on nothing but the search
// function.
std::vector<DeferredToolInfo> Catalog() {
  return {
      {"create_schedule", "Create a recurring task.", {"cadence", "title"}, "schedules", false},
      {"delete_schedule", "Delete a recurring task.", {}, "schedules", false},
      {"list_schedules", "List recurring tasks.", {}, "schedules", false},
      {"reminder", "Mentions schedules soon.", {}, "", false},
      {"spawn_agent", "Start a sub-agent.", {"agent_type", "prompt"}, "agents", false},
  };
}

std::vector<std::string> Names(const std::vector<DeferredToolInfo>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Name);
  return out;
}

TEST(SearchDeferredToolsTest, RanksByScoreThenName) {
  struct Case {
    std::string query;
    std::vector<std::string> names;
    int64_t limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // 35 each for the schedule tools, 10 for a description that mentions schedules.
      {"schedule", {}, 8, {"create_schedule", "delete_schedule", "list_schedules", "reminder"}},
      // A named tool scores 1000 on top of its token points.
      {"schedule",
       {"list_schedules"},
       8,
       {"list_schedules", "create_schedule", "delete_schedule", "reminder"}},
      // A token equal to a name adds 135: above two tokens that only touch a name.
      {"reminder create schedule", {}, 2, {"reminder", "create_schedule"}},
      // Parameter names and groups are searched, repeats count.
      {"prompt agents", {}, 8, {"spawn_agent"}},
      {"CADENCE", {}, 8, {"create_schedule"}},
      {"", {"spawn_agent", "unknown"}, 8, {"spawn_agent"}},
      {"?!", {}, 8, {}},
  };
  // For "reminder create schedule", reminder scores 135 + 10 = 145 and create_schedule 35 + 35 =
  // 70, which leaves delete_schedule at 35 outside the limit of 2. For "prompt agents",
  // spawn_agent earns 10 from a parameter and 10 from its group, because its name holds "agent"
  // but not "agents".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Names(searchDeferredTools(Catalog(), c.query, c.names, c.limit)), c.want);
  }
}

TEST(SearchDeferredToolsTest, TokensAndNames) {
  // The cases cover letters and digits outside ASCII: the Chinese word stays whole, the capital Ä
  // is lowered, and the Arabic digit belongs to its token. Hyphen and underscore do not split
  // install-mcp_x, but the comma does end it.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"Spawn Agent", {"spawn", "agent"}},
      {"  install-mcp_x,list ", {"install-mcp_x", "list"}},
      {"日程 Schedule!", {"日程", "schedule"}},
      {"ÄBC٣", {"äbc٣"}},
      {"?!", {}},
      {"", {}},
  };
  for (const auto& [query, want] : cases) {
    EXPECT_EQ(tokenizeToolSearch(query), want) << query;
  }
  EXPECT_EQ(normalizeNameList({" b ", "a", "b", "", "  "}), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace quelt::tools
