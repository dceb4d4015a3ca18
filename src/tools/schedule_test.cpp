/*
 * Runs the schedule tools through a registry with a fake store behind them, and checks both the
 * text a call answers and the records the store receives. The fixture registers the tools without
 * a store; a test that needs one calls InstallStore first, which works because the store is looked
 * up when a tool is called. Calls go through Run and Execute, so argument decoding, permission
 * modes and the "[tool_error]" form of failures are covered along with the handlers. The fake
 * keeps the created schedules, updates and deleted ids it was given, and setting one of its error
 * fields makes that operation fail.
 */
#include "tools/schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tools/registry.h"
#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

using testing::FakeScheduleRepository;
using testing::NewTestRegistry;

// GoogleTest builds a new fixture for each test, so recorded calls, installed resolvers and
// permission modes do not carry over between tests.
struct ScheduleToolsTest : ::testing::Test {
  std::shared_ptr<Registry> r = NewTestRegistry();
  std::shared_ptr<FakeScheduleRepository> store = std::make_shared<FakeScheduleRepository>();

  void SetUp() override { RegisterSchedules(*r); }
  // The resolver shares ownership of the fake, so a test can change the fake's schedules or errors
  // after installing it and the next call sees the change. Installing again replaces an earlier
  // resolver.
  void InstallStore() {
    r->SetScheduleStoreResolver(
        [store = store](const Context&) -> quelt::Result<std::shared_ptr<ScheduleRepository>> {
          return std::shared_ptr<ScheduleRepository>(store);
        });
  }
  TextResult Run(std::string_view name, std::string_view args) {
    return r->Execute(Background(), name, args);
  }
};

TEST_F(ScheduleToolsTest, Registration) {
  struct Want {
    const char* name;
    bool read_only;
  } wants[] = {{"list_schedules", true},
               {"create_schedule", false},
               {"update_schedule", false},
               {"delete_schedule", false}};
  // The tool name is added to each expectation because the loop would otherwise not tell which row
  // failed.
  for (const Want& w : wants) {
    auto entry = r->toolSnapshot(w.name);
    // Must be an ASSERT: the lines below dereference the entry, and a missing tool has none.
    ASSERT_TRUE(entry) << w.name;
    EXPECT_EQ(entry->options.module.name, "schedules") << w.name;
    EXPECT_TRUE(entry->options.Deferred) << w.name;
    EXPECT_EQ(entry->options.DeferralGroup, "schedules") << w.name;
    EXPECT_EQ(entry->options.ReadOnly, w.read_only) << w.name;
    // Holds for the read-only tool too; listing runs without approval because of ReadOnly, not
    // through this flag.
    EXPECT_FALSE(entry->options.AutoApprove) << w.name;
  }
}

TEST_F(ScheduleToolsTest, WithoutStoreEveryToolIsUnavailable) {
  // The store is resolved before the arguments are looked at, so even a call the handler would
  // refuse reports the missing store.
  const std::pair<const char*, const char*> calls[] = {
      {"list_schedules", "{}"},
      {"create_schedule", R"({"prompt":"  "})"},
      {"update_schedule", R"({"id":"s1","enabled":false})"},
      {"delete_schedule", R"({"id":"s1"})"},
  };
  for (const auto& [name, args] : calls) {
    TextResult got = Run(name, args);
    // A failure is reported twice: the text carries the "[tool_error]" line for the model, while
    // err holds the bare message.
    EXPECT_EQ(got.text, "[tool_error]\nschedule store is unavailable") << name;
    EXPECT_EQ(got.err.Message(), "schedule store is unavailable") << name;
  }
}

TEST_F(ScheduleToolsTest, ResolverIsAskedOnEveryCall) {
  // Installed after registration, it takes effect at once; its error is the call's error.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The counter is shared with the resolver by value, so it stays valid for as long as the
  // registry keeps the resolver.
  r->SetScheduleStoreResolver(
      [calls](const Context&) -> quelt::Result<std::shared_ptr<ScheduleRepository>> {
        calls->fetch_add(1);
        return NewError("cloud schedule tenant identity is required");
      });
  EXPECT_EQ(Run("list_schedules", "{}").err.Message(),
            "cloud schedule tenant identity is required");
  EXPECT_EQ(Run("delete_schedule", R"({"id":"x"})").err.Message(),
            "cloud schedule tenant identity is required");
  // Two calls to different tools give two lookups; a store or an error remembered from the first
  // call would leave the count at 1.
  EXPECT_EQ(calls->load(), 2);

  // Replacing the failing resolver is enough for the next call to succeed, so the earlier error is
  // not kept.
  InstallStore();
  EXPECT_FALSE(Run("list_schedules", "{}").err);
}

TEST_F(ScheduleToolsTest, ListShowsTheStoreWhole) {
  InstallStore();
  // An empty store must give an empty array, not null or a missing key.
  EXPECT_EQ(Run("list_schedules", "{}").text, "{\n  \"schedules\": []\n}");

  // Fields not named here keep their defaults. Those marked kOmitEmpty, such as time_zone and
  // last_run_at, must then be absent from the text below.
  store->schedules = {Schedule{.ID = "schedule_a",
                               .Title = "Daily <news>",
                               .Cadence = "daily",
                               .Time = "09:00",
                               .Prompt = "Summarise & send",
                               .PermissionMode = "confirm",
                               .Enabled = true,
                               .Status = "idle",
                               .NextRunAt = 1700000000000,
                               .CreatedAt = 1,
                               .UpdatedAt = 2}};
  EXPECT_EQ(Run("list_schedules", "").text,
            R"({
  "schedules": [
    {
      "id": "schedule_a",
      "title": "Daily \u003cnews\u003e",
      "cadence": "daily",
      "time": "09:00",
      "prompt": "Summarise \u0026 send",
      "permission_mode": "confirm",
      "enabled": true,
      "status": "idle",
      "next_run_at": 1700000000000,
      "created_at": 1,
      "updated_at": 2
    }
  ]
})");

  // The fake still holds schedule_a, so this also shows that an error replaces the list instead of
  // being added to it.
  store->listErr = NewError("schedules.json: unexpected end of JSON input");
  EXPECT_EQ(Run("list_schedules", "{}").text,
            "[tool_error]\nschedules.json: unexpected end of JSON input");
}

TEST_F(ScheduleToolsTest, CreatePassesTheArgumentsAsGiven) {
  InstallStore();
  // The spaces, the capital in "Daily" and the unpadded "9:5" are deliberate: the tool must hand
  // them on untouched, since normalising belongs to the store.
  TextResult got =
      Run("create_schedule",
          R"({"title":" Morning ","cadence":"Daily","time":"9:5",)"
          R"("time_zone":"Asia/Shanghai","prompt":" Check mail ","permission_mode":""})");
  ASSERT_FALSE(got.err) << got.text;
  ASSERT_EQ(store->created.size(), 1u);
  // The defaulted comparison covers all fields, so an id, status or enabled flag filled in by the
  // tool itself would fail here.
  EXPECT_EQ(store->created[0], (Schedule{.Title = " Morning ",
                                         .Cadence = "Daily",
                                         .Time = "9:5",
                                         .TimeZone = "Asia/Shanghai",
                                         .Prompt = " Check mail "}));
  // The id comes from the store's reply, as the record sent had none. The empty permission_mode is
  // left out, while status and the zero created_at are written because their fields have no
  // omission rule.
  EXPECT_EQ(got.text, R"({
  "schedule": {
    "id": "schedule_1",
    "title": " Morning ",
    "cadence": "Daily",
    "time": "9:5",
    "time_zone": "Asia/Shanghai",
    "prompt": " Check mail ",
    "enabled": false,
    "status": "",
    "created_at": 0,
    "updated_at": 0
  }
})");

  // A missing title or time reaches the store, which applies its own defaults.
  ASSERT_FALSE(Run("create_schedule", R"({"prompt":"p"})").err);
  EXPECT_EQ(store->created.back(), Schedule{.Prompt = "p"});

  // The store's message reaches the model unchanged, including its inner quotes.
  store->createErr = NewError("invalid schedule time zone: \"Mars/Base\"");
  EXPECT_EQ(Run("create_schedule", R"({"prompt":"p","time_zone":"Mars/Base"})").text,
            "[tool_error]\ninvalid schedule time zone: \"Mars/Base\"");
}

TEST_F(ScheduleToolsTest, ArgumentsTheToolRefuses) {
  InstallStore();
  // A prompt of only spaces, tabs and newlines counts as missing, and so does a blank id. Wrong
  // types fail earlier, in decoding: {"prompt":7} reports the type and not "prompt is required".
  struct Case {
    const char* name;
    const char* args;
    const char* err;
  } cases[] = {
      {"create_schedule", R"({"title":"t","prompt":" \t\n"})", "prompt is required"},
      {"create_schedule", R"({"title":"t"})", "prompt is required"},
      {"create_schedule", R"({"prompt":7})",
       "parse args: json: cannot unmarshal number into Go struct field "
       "createScheduleArgs.prompt of type string"},
      {"create_schedule", "[]", "parse args: tool arguments are not a JSON object"},
      {"update_schedule", R"({"id":"   ","enabled":true})", "id is required"},
      {"update_schedule", R"({"enabled":true})", "id is required"},
      {"delete_schedule", R"({"id":" "})", "id is required"},
      {"delete_schedule", "{}", "id is required"},
  };
  for (const Case& c : cases) {
    TextResult got = Run(c.name, c.args);
    EXPECT_EQ(got.err.Message(), c.err) << c.name << " " << c.args;
    EXPECT_EQ(got.text, std::string("[tool_error]\n") + c.err) << c.name << " " << c.args;
  }
  // A store is installed in this test, so the empty records prove that the refusals come before
  // any store call.
  EXPECT_TRUE(store->created.empty());
  EXPECT_TRUE(store->updates.empty());
  EXPECT_TRUE(store->deleted.empty());
}

TEST_F(ScheduleToolsTest, PermissionModeMatchesInAnyCaseAndRefusesOthers) {
  InstallStore();
  // The updates below need a stored "s1", since the fake answers "schedule not found" for an
  // unknown id.
  store->schedules = {Schedule{.ID = "s1"}};
  // Only letter case is forgiven. " confirm" shows that spaces are not trimmed, and "fullconfirm"
  // that the whole word has to match.
  struct Case {
    const char* given;
    const char* sent;  // null: refused
  } cases[] = {
      {"", ""},
      {"full", "full"},
      {"FULL", "full"},
      {"Confirm", "confirm"},
      {"cOnFiRm", "confirm"},
      {"READONLY", "readonly"},
      {"ReadOnly", "readonly"},
      {"admin", nullptr},
      {"read-only", nullptr},
      {" confirm", nullptr},
      {"fullconfirm", nullptr},
  };
  for (const Case& c : cases) {
    // Marshalling adds the quotes, so the same text serves as the JSON argument and as the quoted
    // mode in the expected error.
    const std::string mode = json::Marshal(std::string(c.given)).value();
    // The fake collects calls across all rows, so a refused row is judged by unchanged sizes and
    // not by empty lists.
    const size_t created = store->created.size();
    const size_t updates = store->updates.size();
    TextResult create = Run("create_schedule", R"({"prompt":"p","permission_mode":)" + mode + "}");
    TextResult update = Run("update_schedule", R"({"id":"s1","permission_mode":)" + mode + "}");
    if (c.sent == nullptr) {
      const std::string want =
          "invalid permission_mode " + mode + ": use \"full\", \"confirm\" or \"readonly\"";
      EXPECT_EQ(create.err.Message(), want);
      EXPECT_EQ(update.err.Message(), want);
      EXPECT_EQ(store->created.size(), created) << c.given;
      EXPECT_EQ(store->updates.size(), updates) << c.given;
      continue;
    }
    // Stops the test on failure, because back() below needs at least one recorded call.
    ASSERT_FALSE(create.err) << c.given << ": " << create.text;
    ASSERT_FALSE(update.err) << c.given << ": " << update.text;
    EXPECT_EQ(store->created.back().PermissionMode, c.sent);
    EXPECT_EQ(store->updates.back().second.PermissionMode, c.sent);
  }
}

TEST_F(ScheduleToolsTest, UpdateSendsOnlyWhatWasGiven) {
  InstallStore();
  // Starts enabled, so that the explicit false sent next makes a visible difference in the reply.
  store->schedules = {Schedule{.ID = "s1", .Title = "old", .Enabled = true}};

  TextResult got = Run("update_schedule", R"({"id":"s1","enabled":false})");
  ASSERT_FALSE(got.err) << got.text;
  ASSERT_EQ(store->updates.size(), 1u);
  EXPECT_EQ(store->updates[0].first, "s1");
  // An optional holding false is not the same as an empty one: false switches the schedule off,
  // while an empty one keeps the stored flag. The texts that were not given stay empty, which also
  // means keep.
  EXPECT_EQ(store->updates[0].second, ScheduleUpdate{.Enabled = false});
  // The reply is the whole stored schedule after the change: the title "old" is kept and only
  // enabled differs.
  EXPECT_EQ(got.text, R"({
  "schedule": {
    "id": "s1",
    "title": "old",
    "cadence": "",
    "time": "",
    "prompt": "",
    "enabled": false,
    "status": "",
    "created_at": 0,
    "updated_at": 0
  }
})");

  ASSERT_FALSE(Run("update_schedule",
                   R"({"id":"s1","title":"New","cadence":"weekly","time":"10:30",)"
                   R"("time_zone":"UTC","prompt":"Do it"})")
                   .err);
  EXPECT_EQ(store->updates[1].second, (ScheduleUpdate{.Title = "New",
                                                      .Cadence = "weekly",
                                                      .Time = "10:30",
                                                      .TimeZone = "UTC",
                                                      .Prompt = "Do it"}));
  // With "enabled" missing from the arguments the flag must stay unset; a default of false would
  // switch off a schedule whenever its title is edited.
  EXPECT_FALSE(store->updates[1].second.Enabled.has_value());

  // The id goes to the store as given; the store reports what it cannot find.
  EXPECT_EQ(Run("update_schedule", R"({"id":" s1 "})").text,
            "[tool_error]\nschedule not found:  s1 ");
  // The fake notes the call even though the lookup fails, which makes the untrimmed id visible
  // here.
  EXPECT_EQ(store->updates.back().first, " s1 ");
}

TEST_F(ScheduleToolsTest, DeleteAnswersPlainText) {
  InstallStore();
  TextResult got = Run("delete_schedule", R"({"id":" schedule_9 "})");
  EXPECT_FALSE(got.err);
  // The double space is one from the message and one from the id, which is used as given; only the
  // check for a blank id ignores spaces.
  EXPECT_EQ(got.text, "deleted schedule  schedule_9 ");
  EXPECT_EQ(store->deleted, std::vector<std::string>{" schedule_9 "});

  store->deleteErr = NewError("write schedules.json: no space left on device");
  EXPECT_EQ(Run("delete_schedule", R"({"id":"s"})").text,
            "[tool_error]\nwrite schedules.json: no space left on device");
}

TEST_F(ScheduleToolsTest, PermissionModesOfTheRegistry) {
  // Changing tools wait for approval in "confirm" and are refused in "readonly"; listing runs in
  // every mode.
  InstallStore();
  std::vector<std::string> asked;
  // Refuses each request and notes the tool's name. It refers to the local list, so no tool may be
  // run through this registry after the test body ends.
  r->SetApprovalFn([&asked](const Context&, std::string_view name, std::string_view) {
    asked.emplace_back(name);
    return false;
  });
  r->SetMode("confirm");
  // Succeeds although the approval function would refuse, so listing does not ask.
  EXPECT_FALSE(Run("list_schedules", "{}").err);
  for (const char* name : {"create_schedule", "update_schedule", "delete_schedule"}) {
    // The same arguments satisfy the id check and the prompt check, so the failure cannot come
    // from a missing field.
    EXPECT_TRUE(Run(name, R"({"id":"s","prompt":"p"})").err) << name;
  }
  // One request per changing tool, in call order.
  EXPECT_EQ(asked,
            (std::vector<std::string>{"create_schedule", "update_schedule", "delete_schedule"}));

  r->SetMode("readonly");
  EXPECT_FALSE(Run("list_schedules", "{}").err);
  for (const char* name : {"create_schedule", "update_schedule", "delete_schedule"}) {
    EXPECT_TRUE(Run(name, R"({"id":"s","prompt":"p"})").err) << name;
  }
  // Still the three requests from "confirm": in "readonly" the tools are refused without asking
  // the user.
  EXPECT_EQ(asked.size(), 3u);
  // Checked once for both modes: no refused call reached the store.
  EXPECT_TRUE(store->created.empty());
  EXPECT_TRUE(store->updates.empty());
  EXPECT_TRUE(store->deleted.empty());
}

}  // namespace
}  // namespace quelt::tools
