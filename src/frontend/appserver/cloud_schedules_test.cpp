/*
 * Tests the account login and the schedule routes through a real Server and router, with the cloud
 * computer replaced by a fake. A request goes through serve into the router, and what the server
 * sends on arrives in FakeCloud, which records it and gives the scripted reply. The tests then
 * compare both ends: the recorded path and body, and the status and JSON the desktop receives. The
 * script and the record live in the fixture's cloud_ member and build up within one test.
 */
#include "frontend/appserver/cloud_schedules.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "config/provider_store.h"
#include "frontend/appserver/server.h"
#include "net/router.h"
#include "session/sqlite_store.h"
#include "testutil/temp_home.h"

namespace quelt::appserver {
namespace {

// The cloud computer's side: records each request and answers as scripted.
struct FakeCloud {
  struct Call {
    std::string method, path;
    json::Value body;
  };
  std::mutex mu;
  std::vector<Call> calls;
  // Given to each successful call until a test replaces it; the starting value is an empty object.
  json::Value reply = json::Value::object();
  // Zero means success. Another value makes later calls fail with that HTTP status.
  int failStatus = 0;

  // The returned function and its clients keep a plain pointer to this object, so it must outlive
  // the server that uses them.
  CloudComputerConnector connector() {
    return
        [this](const Context&, std::string_view) -> Result<std::shared_ptr<CloudComputerClient>> {
          return std::shared_ptr<CloudComputerClient>(std::make_shared<Client>(this));
        };
  }
  struct Client final : CloudComputerClient {
    explicit Client(FakeCloud* c) : cloud(c) {}
    Error jsonLimited(const Context&, std::string_view method, std::string_view path,
                      const json::Value* body, json::Value* result, int64_t,
                      std::chrono::nanoseconds) override {
      std::lock_guard guard(cloud->mu);
      // A missing body is recorded as JSON null, which keeps it apart from an empty object.
      // Recording comes before the failure check, so failed calls are counted too.
      cloud->calls.push_back(
          {std::string(method), std::string(path), body ? *body : json::Value()});
      if (cloud->failStatus) return MakeError<CloudComputerHTTPError>(cloud->failStatus);
      if (result) *result = cloud->reply;
      return Error();
    }
    FakeCloud* cloud;
  };
};

class CloudSchedulesTest : public ::testing::Test {
 protected:
  // Stores an API key provider at the top level and the account login in the "halvikai" profile,
  // so the login has to be found through the profile. The server is then built on that home with
  // the fake connector.
  void SetUp() override {
    auto made = testutil::NewTempHome();
    ASSERT_TRUE(made.ok());
    home_ = std::move(*made);
    config::ProviderConfig cfg;
    cfg.AuthType = "api_key";
    cfg.APIKey = "K";
    cfg.APIBase = "http://127.0.0.1:9/v1";
    cfg.APIType = "openai";
    config::ProviderConfig account;
    account.AuthType = "halvikai";
    // The blanks around the name are deliberate: they show that loading trims it to "Alice".
    account.HalvikAI = config::HalvikAIAuthConfig{.Token = "t", .Username = " Alice "};
    cfg.ProviderProfiles["halvikai"] = account;
    ASSERT_FALSE(config::SaveDesktopProviderConfig(home_->Path(), cfg));
    config::AgentConfig acfg;
    acfg.Home = home_->Path();
    acfg.Workspace = home_->Join("ws");
    agent_ = agent::NewAgent(acfg, nullptr, {}, {}, {});
    ServerOptions o;
    o.Mode = "desktop";
    // Reports each variable as unset, so settings of the machine running the tests do not come in
    // through this hook.
    o.Env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    o.Services.CloudComputer = cloud_.connector();
    Result<std::shared_ptr<Server>> s = NewServer(agent_, acfg.Workspace, "", {o});
    ASSERT_TRUE(s.ok()) << s.err().Message();
    server_ = *s;
    ASSERT_FALSE(server_->RegisterRoutes(mux_));
    // Computed from the lower-case name, yet equal to the id of the stored " Alice ", because both
    // reduce to "alice".
    uid_ = halvikAIUserID("alice");
  }
  // The server goes first, since it was built on the agent. The session database is closed while
  // its folder still exists, before the fixture's temporary home is destroyed.
  void TearDown() override {
    server_.reset();
    if (agent_) agent_->Shutdown();
    agent_.reset();
    session::CloseDatabase(home_->Join("sessions")).IgnoreError();
  }
  std::pair<int, json::Value> serve(const std::string& method, const std::string& target,
                                    const std::string& body = "",
                                    const std::string& username = "") {
    Result<std::unique_ptr<net::Request>> r = net::NewRequest(method, target, body);
    EXPECT_TRUE(r.ok());
    if (!username.empty()) (*r)->Header().Set("X-Quelt-Account-Username", username);
    net::ResponseRecorder w;
    mux_.ServeHTTP(w, **r);
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so a test
    // fails on its expectations instead of on a throw.
    return {w.status(), json::Value::parse(w.body(), nullptr, false)};
  }

  std::unique_ptr<testutil::TempHome> home_;
  std::shared_ptr<agent::Agent> agent_;
  FakeCloud cloud_;
  std::shared_ptr<Server> server_;
  net::ServeMux mux_;
  std::string uid_;
};

TEST_F(CloudSchedulesTest, AccountAndUserID) {
  Result<CloudAccount> account = localCloudAccount(home_->Path());
  ASSERT_TRUE(account.ok()) << account.err().Message();
  EXPECT_EQ(account->Username, "Alice");
  EXPECT_EQ(account->UserID, uid_);
  // The text form of a UUID has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(uid_.size(), 36u);
  EXPECT_EQ(halvikAIUserID(" ALICE "), uid_);
  EXPECT_EQ(halvikAIUserID(""), "");
  EXPECT_EQ(localCloudAccount(home_->Join("nobody")).err().Message(), "HalvikAI login required");
}

TEST_F(CloudSchedulesTest, ProxyRewritesPathsBodiesAndReplies) {
  // The slash in "a/b" shows that the id stays one path segment: it is escaped on the way in and
  // must leave again as "a%2Fb", without the prefix and user id.
  const std::string cloud_id = "cloud-schedule:" + uid_ + ":a/b";
  cloud_.reply = {{"ok", true}, {"schedule", {{"id", "s1"}, {"title", "T"}}}};
  auto [status, body] = serve("PATCH", "/api/schedules/" + url::PathEscape(cloud_id),
                              R"({"title":"x","id":"z","account_id":"q"})");
  EXPECT_EQ(status, 200) << body.dump();
  // The cloud replied with the bare "s1"; the desktop sees it with the prefix and account put in
  // front.
  EXPECT_EQ(body["schedule"]["id"], "cloud-schedule:" + uid_ + ":s1");
  EXPECT_EQ(body["schedule"]["account_id"], uid_);
  EXPECT_EQ(body["schedule"]["execution_target"], "cloud");
  ASSERT_EQ(cloud_.calls.size(), 1u);
  EXPECT_EQ(cloud_.calls[0].method, "PATCH");
  EXPECT_EQ(cloud_.calls[0].path, "/api/schedules/a%2Fb");
  // Of the three keys sent, "id" and "account_id" are removed and only the title reaches the
  // cloud.
  EXPECT_EQ(cloud_.calls[0].body, (json::Value{{"title", "x"}}));

  // Run and archive keep their suffix; a deletion sends {} whatever the body.
  serve("POST", "/api/schedules/" + url::PathEscape("cloud-schedule:" + uid_ + ":s1") + "/run");
  serve("DELETE", "/api/schedules/" + url::PathEscape("cloud-schedule:" + uid_ + ":s1"),
        R"({"title":"ignored"})");
  ASSERT_EQ(cloud_.calls.size(), 3u);
  EXPECT_EQ(cloud_.calls[1].path, "/api/schedules/s1/run");
  EXPECT_EQ(cloud_.calls[2].method, "DELETE");
  EXPECT_EQ(cloud_.calls[2].body, json::Value::object());

  // A cloud creation: the user name must match; the target may not change later.
  EXPECT_EQ(serve("POST", "/api/schedules", R"({"prompt":"p","execution_target":"cloud"})", "alice")
                .first,
            409);
  // The header is compared with regard to case, unlike the user id: "alice" above gets 409
  // although it gives the same id as "Alice".
  EXPECT_EQ(serve("POST", "/api/schedules", R"({"prompt":"p","execution_target":"cloud"})", "Alice")
                .first,
            200);
  EXPECT_EQ(cloud_.calls.back().path, "/api/schedules");
  auto [moved, moved_body] =
      serve("PATCH", "/api/schedules/" + url::PathEscape("cloud-schedule:" + uid_ + ":s1"),
            R"({"execution_target":"local"})");
  EXPECT_EQ(moved, 409);
  EXPECT_EQ(moved_body["error"], "云端任务创建后不能改为本地任务");
  // Another account's id, or none after the account.
  for (std::string bad : {std::string("cloud-schedule:other:s1"), "cloud-schedule:" + uid_ + ":"}) {
    auto [st, b] = serve("PATCH", "/api/schedules/" + url::PathEscape(bad), "{}");
    EXPECT_EQ(st, 404) << bad;
    EXPECT_EQ(b["error"], "任务不存在或账号已切换");
  }
  // The cloud's failure status is passed on.
  cloud_.failStatus = 503;
  auto [failed, failed_body] = serve(
      "POST", "/api/schedules/" + url::PathEscape("cloud-schedule:" + uid_ + ":s1") + "/archive",
      "{}");
  EXPECT_EQ(failed, 503);
  EXPECT_EQ(failed_body["code"], "cloud_schedule_unavailable");
}

// Local schedules come first and the cloud's follow in the same list. When the cloud fails, the
// local one is still returned, with an error text beside it.
TEST_F(CloudSchedulesTest, ListAppendsCloudSchedules) {
  ASSERT_EQ(serve("POST", "/api/schedules", R"({"prompt":"local"})").first, 200);
  cloud_.reply = {{"schedules", json::Value::array({{{"id", "c1"}, {"prompt", "cloud"}}})}};
  auto [status, body] = serve("GET", "/api/schedules");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(body["schedules"].size(), 2u);
  EXPECT_EQ(body["schedules"][0]["execution_target"], "local");
  EXPECT_EQ(body["schedules"][1]["id"], "cloud-schedule:" + uid_ + ":c1");
  EXPECT_FALSE(body.contains("cloud_error"));
  cloud_.failStatus = 500;
  auto [st, failed] = serve("GET", "/api/schedules");
  EXPECT_EQ(failed["schedules"].size(), 1u);
  EXPECT_EQ(failed["cloud_error"], "云端任务暂时无法加载；本地任务仍可使用");
}

}  // namespace
}  // namespace quelt::appserver
