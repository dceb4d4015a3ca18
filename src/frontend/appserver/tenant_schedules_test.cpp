/*
 * Runs the schedule handlers against a fake tenant side that keeps a real schedule store over
 * memory for each user. Each call builds a fresh handler and request and records the reply, while
 * the stores live in the shared fake, so a schedule created by one call is seen by the next. The
 * cases cover separation between users, the form of refusals, the change, archive and delete path,
 * and the mapping of scheduler errors to statuses.
 */
#include "frontend/appserver/tenant_schedules.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "desktop/schedule_file_state.h"
#include "frontend/appserver/reply.h"
#include "net/request.h"

namespace quelt::appserver {
namespace {

// Holds the whole saved state as one string that each save replaces. It starts empty, and the
// first create in a test has to work from that.
class MemoryState final : public desktop::ScheduleState {
 public:
  Result<std::string> LoadSchedules() override { return data; }
  Error SaveSchedules(std::string_view d) override {
    data = std::string(d);
    return Error();
  }
  std::string data;
};

// The tenant side: a login read from a header, a real schedule store per user over memory, and a
// scheduler that answers as scripted.
class FakeTenants final : public TenantSchedules, public TenantScheduler {
 public:
  explicit FakeTenants(const Clock& clock) : clock_(clock) {}

  std::optional<std::string> RequireWebSession(net::ResponseWriter& w, net::Request& r) override {
    std::string user = r.Header().Get("X-Test-User");
    if (user.empty()) {
      // Uses the real error writer, so the 401 carries the "auth_required" code that the refusal
      // test looks for.
      writeWebRequestError(w, 401, NewError("no login"), json::Value::object());
      return std::nullopt;
    }
    return user;
  }
  Result<std::shared_ptr<desktop::ScheduleRepository>> StoreForUser(
      const std::string& user) override {
    // The index creates a null entry for a new user, which is filled once; later calls get the
    // same store and so the same schedules.
    auto& store = stores[user];
    if (!store) {
      store = std::make_shared<desktop::ScheduleStore>();
      store->mu = std::make_shared<std::mutex>();
      store->state = std::make_shared<MemoryState>();
      store->clock = &clock_;
    }
    return std::shared_ptr<desktop::ScheduleRepository>(store);
  }
  Result<std::shared_ptr<TenantScheduler>> SchedulerForUser(const std::string&) override {
    if (schedulerMissing) return NewError("no sandbox");
    return std::shared_ptr<TenantScheduler>(shared_from_this_fake());
  }
  Result<desktop::Schedule> RunNow(const Context&, const std::string& id) override {
    // Recorded before the scripted error is returned, so failed runs are counted too.
    runs.push_back(id);
    if (runError) return runError;
    desktop::Schedule s;
    s.ID = id;
    s.Status = "running";
    // Deliberately not "cloud", so the run test shows that the handler rewrites the location in
    // its reply.
    s.ExecutionTarget = "local";
    return s;
  }
  std::shared_ptr<TenantScheduler> shared_from_this_fake() {
    // The aliasing constructor with an empty owner gives a pointer that owns nothing: releasing it
    // never deletes the fake. The fixture's tenants pointer must therefore outlive every scheduler
    // handed out.
    return std::shared_ptr<TenantScheduler>(std::shared_ptr<void>(), this);
  }

  // Only a reference, so the clock must outlive this object and the stores that point to it.
  const Clock& clock_;
  std::map<std::string, std::shared_ptr<desktop::ScheduleStore>> stores;
  bool schedulerMissing = false;
  Error runError;
  std::vector<std::string> runs;
};

class TenantSchedulesTest : public ::testing::Test {
 protected:
  struct Reply {
    int status;
    json::Value body;
  };
  // An empty user sends no login header and an empty id sets no path value.
  Reply Call(const std::string& handler, const std::string& method, const std::string& target,
             const std::string& body, const std::string& user = "u1", const std::string& id = "") {
    auto h = tenantScheduleHandler(handler, tenants, Background());
    EXPECT_TRUE(h) << handler;
    Result<std::unique_ptr<net::Request>> r = net::NewRequest(method, target, body);
    EXPECT_TRUE(r.ok());
    if (!user.empty()) (*r)->Header().Set("X-Test-User", user);
    if (!id.empty()) (*r)->SetPathValue("scheduleId", id);
    net::ResponseRecorder w;
    // Set on the response before the handler runs; refusals are expected to repeat it as
    // "request_id" in their body.
    w.Header().Set(std::string(kRequestIDHeader), "req-1");
    h(w, **r);
    // With exceptions switched off, a body that is not JSON becomes a discarded value and fails
    // the later checks instead of throwing here.
    return {w.status(), json::Value::parse(w.body(), nullptr, false)};
  }
  std::string Create(const json::Value& body, const std::string& user = "u1") {
    Reply r = Call("handleSchedulesCreate", "POST", "/api/schedules", body.dump(), user);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body["schedule"].value("id", "");
  }

  // Declared before tenants, which takes a reference to it: members are built in this order and
  // destroyed in reverse. The fixed time keeps results independent of the real clock.
  FakeClock clock{Time::UnixMilli(1800000000000)};
  std::shared_ptr<FakeTenants> tenants = std::make_shared<FakeTenants>(clock);
};

TEST_F(TenantSchedulesTest, EachUserSeesOnlyTheirOwnCloudSchedules) {
  const std::string id = Create({{"title", "Digest"}, {"prompt", "sum up"}, {"time", "08:30"}});
  // A second user's schedule, there to show that the list below still holds just one entry.
  Create({{"title", "Other"}, {"prompt", "x"}}, "u2");
  Reply list = Call("handleSchedulesList", "GET", "/api/schedules", "");
  ASSERT_EQ(list.status, 200) << list.body.dump();
  ASSERT_EQ(list.body["schedules"].size(), 1u) << list.body.dump();
  const json::Value& s = list.body["schedules"][0];
  EXPECT_EQ(s["id"], id);
  EXPECT_EQ(s["execution_target"], "cloud");
  // Passes when the field is absent as well as when it is present but empty.
  EXPECT_FALSE(s.contains("account_id") && !s["account_id"].get<std::string>().empty());
  EXPECT_FALSE(list.body.contains("cloud_error"));
}

TEST_F(TenantSchedulesTest, RefusalsInTheWebForm) {
  // The one valid schedule. Its id is used in the update and archive rows, and it must come
  // through all of them unchanged.
  const std::string id = Create({{"title", "Digest"}, {"prompt", "sum up"}});
  struct Case {
    std::string handler, method, body, user, id;
    int status;
    json::Value want;  // keys that must match
  } cases[] = {
      {"handleSchedulesList", "GET", "", "", "", 401, {{"code", "auth_required"}}},
      {"handleSchedulesCreate",
       "POST",
       "not json",
       "u1",
       "",
       400,
       {{"error", "invalid request body"}}},
      {"handleSchedulesCreate",
       "POST",
       R"({"prompt":"  "})",
       "u1",
       "",
       400,
       {{"error", "prompt is required"}}},
      {"handleSchedulesCreate",
       "POST",
       R"({"prompt":"p","execution_target":"local"})",
       "u1",
       "",
       409,
       {{"code", "schedule_location_fixed"}}},
      {"handleSchedulesCreate",
       "POST",
       R"({"prompt":"p","permission_mode":"ask"})",
       "u1",
       "",
       400,
       {{"error", "请求参数无效，请检查后重试"},
        {"code", "invalid_request"},
        {"request_id", "req-1"}}},
      {"handleSchedulesCreate",
       "POST",
       R"({"prompt":"p","time_zone":"Local"})",
       "u1",
       "",
       400,
       {{"error", "请求参数无效，请检查后重试"}, {"request_id", "req-1"}}},
      {"handleSchedulesUpdate",
       "PATCH",
       R"({"title":"x"})",
       "u1",
       "missing",
       404,
       {{"error", "资源不存在或无权访问"},
        {"code", "resource_not_found"},
        {"request_id", "req-1"}}},
      {"handleSchedulesUpdate",
       "PATCH",
       R"({"execution_target":"local"})",
       "u1",
       id,
       409,
       {{"code", "schedule_location_fixed"}}},
      // Another user's schedule is not there for this one.
      {"handleSchedulesArchive", "POST", "{}", "u2", id, 404, {{"code", "resource_not_found"}}},
      {"handleSchedulesArchive", "POST", "", "u1", id, 400, {{"error", "invalid request body"}}},
  };
  for (const Case& c : cases) {
    Reply got = Call(c.handler, c.method, "/api/schedules", c.body, c.user, c.id);
    EXPECT_EQ(got.status, c.status) << c.handler << " " << c.body << " " << got.body.dump();
    // Only the keys named in want are compared, so a reply may hold further fields.
    for (const auto& [key, value] : c.want.items()) {
      EXPECT_EQ(got.body[key], value) << c.handler << " " << c.body << " " << got.body.dump();
    }
  }
  // None of the refusals reached the store.
  Reply list = Call("handleSchedulesList", "GET", "/api/schedules", "");
  ASSERT_EQ(list.body["schedules"].size(), 1u);
  // The schedule was created without a mode and reads "full"; neither the refused "ask" nor the
  // refused archive left a trace.
  EXPECT_EQ(list.body["schedules"][0]["permission_mode"], "full");
  EXPECT_EQ(list.body["schedules"][0].value("archived_at", 0), 0);
}

TEST_F(TenantSchedulesTest, ChangesArchiveAndDelete) {
  const std::string id = Create({{"title", "Digest"}, {"prompt", "sum up"}});
  // Sends the mode in capitals to check the lower-casing, and names the location it already has,
  // which is allowed.
  Reply patched = Call("handleSchedulesUpdate", "PATCH", "/api/schedules",
                       R"({"permission_mode":"READONLY","execution_target":"cloud"})", "u1", id);
  ASSERT_EQ(patched.status, 200) << patched.body.dump();
  EXPECT_EQ(patched.body["schedule"]["permission_mode"], "readonly");
  EXPECT_EQ(patched.body["schedule"]["execution_target"], "cloud");
  // No time is sent, yet the reply must carry a positive archived_at.
  Reply archived = Call("handleSchedulesArchive", "POST", "/api/schedules", "{}", "u1", id);
  ASSERT_EQ(archived.status, 200) << archived.body.dump();
  EXPECT_GT(archived.body["schedule"].value("archived_at", 0), 0);
  Reply gone = Call("handleSchedulesDelete", "DELETE", "/api/schedules", "", "u1", id);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, (json::Value{{"ok", true}}));
  EXPECT_EQ(Call("handleSchedulesList", "GET", "/api/schedules", "").body["schedules"].size(), 0u);
}

// Each row scripts the fake scheduler and gives the expected answer. The last error is neither the
// stopped text nor the already-running error, so it takes the handler's general 404.
TEST_F(TenantSchedulesTest, RunsStartOnTheTenantsScheduler) {
  struct Case {
    bool missing;
    Error runError;
    int status;
    json::Value want;
  } cases[] = {
      {false, Error(), 200, {{"ok", true}}},
      {true,
       Error(),
       503,
       {{"error", "cloud tenant scheduler is unavailable"},
        {"code", "sandbox_scheduler_unavailable"}}},
      {false,
       NewError("schedule runtime is stopped"),
       503,
       {{"error", "cloud tenant scheduler is stopped"}, {"code", "sandbox_scheduler_unavailable"}}},
      {false,
       desktop::ErrScheduleAlreadyRunning,
       409,
       {{"error", "schedule is already running"}, {"code", "schedule_already_running"}}},
      {false,
       NewError("schedule not found: s9"),
       404,
       {{"error", "资源不存在或无权访问"}, {"code", "resource_not_found"}}},
  };
  for (const Case& c : cases) {
    // Both fields are set for every row, so nothing scripted for one row carries over to the next.
    tenants->schedulerMissing = c.missing;
    tenants->runError = c.runError;
    Reply got = Call("handleSchedulesRun", "POST", "/api/schedules", "", "u1", "s9");
    EXPECT_EQ(got.status, c.status) << got.body.dump();
    for (const auto& [key, value] : c.want.items()) {
      EXPECT_EQ(got.body[key], value) << got.body.dump();
    }
    if (c.status == 200) {
      EXPECT_EQ(got.body["schedule"]["execution_target"], "cloud");
    }
  }
  // Five rows, but the one with the scheduler missing never reaches RunNow, which leaves four.
  EXPECT_EQ(tenants->runs.size(), 4u);
  // Without a login the session check answers 401 before a scheduler is looked up.
  EXPECT_EQ(Call("handleSchedulesRun", "POST", "/api/schedules", "", "").status, 401);
}

}  // namespace
}  // namespace quelt::appserver
