// A web-mode server over an agent of the web profile and in-memory doubles of the tenant store
// and the deployment runtime: construction, the web steps of the request chain, the login
// session and the tenant steps of a chat turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/json.h"
#include "frontend/appserver/event_delivery.h"
#include "frontend/appserver/journal.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "frontend/appserver/web_runs.h"
#include "frontend/appserver/web_stores.h"
#include "net/router.h"
#include "session/sqlite_store.h"
#include "testutil/temp_home.h"

namespace quelt::appserver {
namespace {

// Drives a cloud-mode server, built around an agent of the web profile, through its handler chain
// and checks the replies together with what the doubles recorded. The tenant store answers from
// maps and error switches that a test sets between requests; the deployment double counts work
// taken and given back. Send puts a small test handler or a given one behind the chain, while Chat
// puts the server's own route table there. Make keeps the latest server in the fixture, which
// tears it down before the agent. The last tests call the tenant id, visibility and cookie
// functions directly, without a server.
class FakeTenantStore final : public cloudAuthStore {
 public:
  std::map<std::string, webLogin> logins;  // by token hash
  Error lookupErr;
  bool profiles = false;
  Error ensureErr;
  std::vector<std::string> ensured;
  std::map<std::string, std::string> modes;
  Error modeErr;

  // The login is stored under the hash of the token because FindWebSession is handed a hash, not
  // the value of the cookie.
  void AddLogin(std::string_view token, webLogin login) {
    logins[hashCloudSessionToken(token)] = std::move(login);
  }
  Result<std::optional<webLogin>> FindWebSession(const Context&, std::string_view hash) override {
    if (lookupErr) return lookupErr;
    auto it = logins.find(std::string(hash));
    // An unknown login is a success holding an empty optional, which the chain answers with 401.
    // An error from lookupErr means the store could not tell, and that becomes 503.
    if (it == logins.end()) return std::optional<webLogin>();
    return std::optional<webLogin>(it->second);
  }
  Result<cloudSessionRecord> EnsureSession(const Context&, std::string_view user,
                                           std::string_view session) override {
    // The error is returned before anything is recorded, so ensured lists just the calls that
    // succeeded. ChatTenantSteps counts on this when it expects one entry after two failed turns.
    if (ensureErr) return ensureErr;
    ensured.push_back("session " + std::string(user) + " " + std::string(session));
    return cloudSessionRecord{std::string(session), std::string(user), ""};
  }
  std::set<std::string> owned;  // "user session"
  Error getErr;
  Result<std::optional<cloudSessionRecord>> GetSession(const Context&, std::string_view user,
                                                       std::string_view session) override {
    if (getErr) return getErr;
    // The key uses the public session id, as in "user-1 s1", without the tenant prefix that the
    // agent's session ids carry.
    if (!owned.count(std::string(user) + " " + std::string(session))) {
      return std::optional<cloudSessionRecord>();
    }
    return std::optional<cloudSessionRecord>(
        cloudSessionRecord{std::string(session), std::string(user), ""});
  }
  Error historyErr;
  std::vector<std::string> confirmed;
  Error ConfirmSessionHistory(const Context&, std::string_view user, std::string_view session,
                              std::string_view op) override {
    // Recorded before the error is returned, unlike ensured, so a confirmation that fails still
    // shows up as attempted.
    confirmed.push_back(std::string(user) + " " + std::string(session) + " " + std::string(op));
    return historyErr;
  }
  // Decides which call a chat turn makes: EnsureSession when false, EnsureCloudSessionProfile with
  // the turn's profile when true.
  bool KeepsSessionProfiles() const override { return profiles; }
  Result<cloudSessionRecord> EnsureCloudSessionProfile(const Context&, std::string_view user,
                                                       std::string_view session,
                                                       std::string_view profile) override {
    if (ensureErr) return ensureErr;
    ensured.push_back("profile " + std::string(user) + " " + std::string(session) + " " +
                      std::string(profile));
    return cloudSessionRecord{std::string(session), std::string(user), std::string(profile)};
  }
  Result<std::string> GetUserPermissionMode(const Context&, std::string_view user) override {
    if (modeErr) return modeErr;
    auto it = modes.find(std::string(user));
    // A user without an entry gets "confirm".
    return it == modes.end() ? std::string("confirm") : it->second;
  }
};

class FakeDeployment final : public deploymentRuntime {
 public:
  bool gateway = false;
  bool draining = false;
  int inFlight = 0;
  std::vector<std::string> routed;

  bool Gateway() const override { return gateway; }
  Result<std::function<void()>> BeginDeploymentWork() override {
    // A refusal leaves the count alone and hands out no release function, so there is nothing to
    // give back.
    if (draining) return errDeploymentDraining;
    ++inFlight;
    // Running the returned function gives the work back. It holds a plain pointer to this double,
    // which must therefore outlive the request.
    return std::function<void()>([this] { --inFlight; });
  }
  void WithRolloutRoute(net::ResponseWriter& w, net::Request& r,
                        const net::Handler& next) override {
    // The request is noted before it is passed on, so routed shows which requests got as far as
    // the router, and in what order.
    routed.push_back(r.Method() + " " + r.Path());
    next(w, r);
  }
};

class WebModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testutil::NewTempHome();
    ASSERT_TRUE(made.ok());
    home_ = std::move(*made);
    cfg_.Home = home_->Path();
    cfg_.Workspace = home_->Join("ws");
    agent::Options o;
    // NewServer refuses an agent of another profile in this mode, so this option is what makes the
    // fixture usable.
    o.RuntimeProfile = std::string(agent::kRuntimeProfileWeb);
    agent_ = agent::NewAgentWithOptions(cfg_, nullptr, {}, {}, std::move(o));
    store_ = std::make_shared<FakeTenantStore>();
    store_->AddLogin("good", {"user-1", "alice"});
  }
  void TearDown() override {
    // The server is let go before the agent it was built on is shut down, and the session database
    // is closed after both, while the home directory holding it still exists.
    server_.reset();
    if (agent_) agent_->Shutdown();
    agent_.reset();
    session::CloseDatabase(home_->Join("sessions")).IgnoreError();
  }

  ServerOptions Options() {
    ServerOptions o;
    o.Mode = "cloud";
    // Every variable reads as unset through this lookup, so the settings of the machine running
    // the test do not reach the server this way.
    o.Env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    o.Services.CloudAuthStore = store_;
    return o;
  }
  // A further call replaces server_, but a test that still holds an earlier pointer keeps that
  // server alive. On failure the result is null, which is why callers assert it before use.
  std::shared_ptr<Server> Make(ServerOptions o) {
    Result<std::shared_ptr<Server>> s = NewServer(agent_, cfg_.Workspace, "", {std::move(o)});
    EXPECT_TRUE(s.ok()) << s.err().Message();
    server_ = s.ok() ? *s : nullptr;
    return server_;
  }

  // The reached flag is set by Send's default handler alone: it stays false when a test passes its
  // own handler or uses Chat. The body is filled just for replies that start with a brace; others
  // are found in raw.
  struct Sent {
    int status = 0;
    json::Value body;
    std::string raw;
    net::Header header;
    bool reached = false;
  };
  // Sends one request through the chain, in front of next (a handler that answers 200 {"ok":
  // true} when none is given).
  Sent Send(Server& s, std::string method, std::string target, std::string cookie = "",
            std::string body = "", net::Handler next = nullptr) {
    Sent out;
    if (!next) {
      // Capturing out by reference works because the handler runs inside this call, before Send
      // returns.
      next = [&out](net::ResponseWriter& w, net::Request&) {
        out.reached = true;
        writeJSON(w, 200, json::Value{{"ok", true}});
      };
    }
    auto r = net::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(r.ok());
    // Another cookie stands in front, so the login is found only if the header is split and
    // searched by name.
    if (!cookie.empty()) (*r)->Header().Set("Cookie", "theme=dark; quelt_session=" + cookie);
    net::ResponseRecorder rec;
    s.Handler(next)(rec, **r);
    out.status = rec.status();
    out.raw = rec.body();
    out.header = rec.Header();
    // Plain text replies such as "404 page not found" are not decoded. Unmarshal returns an error
    // value, so false means success.
    if (!out.raw.empty() && out.raw.front() == '{') {
      EXPECT_FALSE(json::Unmarshal(out.raw, &out.body)) << out.raw;
    }
    return out;
  }
  // POST /api/chat through the chain and the route table, answered with the JSON receipt.
  Sent Chat(Server& s, json::Value body, std::string cookie = "good") {
    auto mux = std::make_shared<net::ServeMux>();
    EXPECT_FALSE(s.RegisterRoutes(*mux));
    auto r = net::NewRequest("POST", "/api/chat", *json::Marshal(body));
    EXPECT_TRUE(r.ok());
    (*r)->Header().Set("X-Quelt-Chat-Ack", "json");
    if (!cookie.empty()) (*r)->Header().Set("Cookie", "quelt_session=" + cookie);
    net::ResponseRecorder rec;
    // The route table is captured by shared pointer. The chat handler runs behind the whole chain,
    // so a refusal may come from either of them.
    s.Handler([mux](net::ResponseWriter& w, net::Request& q) { mux->ServeHTTP(w, q); })(rec, **r);
    Sent out;
    out.status = rec.status();
    out.raw = rec.body();
    out.header = rec.Header();
    if (!out.raw.empty() && out.raw.front() == '{')
      json::Unmarshal(out.raw, &out.body).IgnoreError();
    return out;
  }

  std::unique_ptr<testutil::TempHome> home_;
  config::AgentConfig cfg_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<FakeTenantStore> store_;
  std::shared_ptr<Server> server_;
};

TEST_F(WebModeTest, ConstructionNeedsTheWebProfileAndBuildsNoDesktopState) {
  // An agent of the client profile cannot serve tenants, nor can none.
  auto client = agent::NewAgent(cfg_, nullptr, {}, {}, {});
  // An agent of the wrong profile and no agent at all are refused with the same message.
  for (const std::shared_ptr<agent::Agent>& a : {client, std::shared_ptr<agent::Agent>()}) {
    Result<std::shared_ptr<Server>> refused = NewServer(a, cfg_.Workspace, "", {Options()});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.err().Message(),
              "web server requires an Agent constructed with the Web runtime profile");
  }
  // TearDown knows only agent_, so this second agent has to be shut down here.
  client->Shutdown();

  std::shared_ptr<Server> s = Make(Options());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->WebMode());
  EXPECT_FALSE(s->DesktopStore().has_value());
  EXPECT_EQ(s->terminalSessions(), nullptr);
  EXPECT_EQ(s->desktopScheduler(), nullptr);
  EXPECT_EQ(s->webStore(), store_);

  // Whether the instance executes runs: the rollout runtime decides when there is one.
  struct Case {
    // Without a rollout runtime the role decides, and " Standby" shows that it is trimmed and
    // compared without regard to case. With one the role is ignored: "standby" still executes when
    // the runtime is no gateway, and "active" does not when it is.
    std::string role;
    bool rollout, gateway, active;
  } cases[] = {{"active", false, false, true},
               {" Standby", false, false, false},
               {"standby", true, false, true},
               {"active", true, true, false}};
  for (const Case& c : cases) {
    ServerOptions o = Options();
    o.ExecutionRole = c.role;
    if (c.rollout) {
      auto d = std::make_shared<FakeDeployment>();
      d->gateway = c.gateway;
      o.Services.Rollout = d;
    }
    EXPECT_EQ(Make(o)->ExecutionActive(), c.active) << c.role << c.rollout << c.gateway;
  }
}

TEST_F(WebModeTest, StandbyRecordsNoRunsAndShutdownDrainsTheAgent) {
  ServerOptions standby = Options();
  standby.ExecutionRole = "standby";
  std::vector<std::string> steps = Make(standby)->StartupSteps();
  // An instance on standby must not start the recorder; the active one below starts it exactly
  // once.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "start:journal recorder"), 0);
  steps = Make(Options())->StartupSteps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "start:journal recorder"), 1);

  auto turn = [] {
    auto op = std::make_unique<protocol::OpUserTurn>();
    op->ID = "run_after";
    op->Text = "x";
    return op;
  };
  // This shuts down the active server, the last one made. The agent is shared with the fixture, so
  // the submit that follows goes straight to it and shows that the shutdown drained the agent as
  // well.
  server_->Shutdown(Background());
  EXPECT_TRUE(Is(agent_->Submit(Background(), turn()), agent::ErrAgentDraining));
}

TEST_F(WebModeTest, LoginSessionAndRequestIDs) {
  std::shared_ptr<Server> s = Make(Options());
  ASSERT_TRUE(s);
  // This login exists but names no user. It must be treated like an unknown session, not as a
  // signed-in user with an empty id.
  store_->AddLogin("orphan", {"", ""});

  // Health needs no login; every response names its request.
  Sent health = Send(*s, "GET", "/api/health");
  EXPECT_TRUE(health.reached);
  EXPECT_EQ(health.status, 200);
  const std::string id = health.header.Get("X-Quelt-Request-ID");
  EXPECT_TRUE(id.starts_with("http_request_")) << id;
  EXPECT_EQ(health.raw, "{\"ok\":true}\n");
  // Two requests in a row must get different ids.
  EXPECT_NE(Send(*s, "GET", "/api/health").header.Get("X-Quelt-Request-ID"), id);

  struct Case {
    std::string name, cookie;
    int status;
    std::string code, error;
    // True where a cookie was sent but leads to no user: the reply then clears it with Max-Age=0.
    // Without a cookie there is nothing to clear, and a valid one is left alone.
    bool expire;
  } cases[] = {
      {"no cookie", "", 401, "auth_required", "please login first", false},
      {"unknown session", "stale", 401, "auth_required", "please login first", true},
      {"session without a user", "orphan", 401, "auth_required", "please login first", true},
      {"signed in", "good", 200, "", "", false},
  };
  for (const Case& c : cases) {
    Sent got = Send(*s, "GET", "/api/sessions", c.cookie);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.reached, c.status == 200) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(got.body.value("code", ""), c.code) << c.name;
      EXPECT_EQ(got.body.value("error", ""), c.error) << c.name;
      // The id in the body equals the one in the header, so an error a user sees can be matched
      // with its request.
      EXPECT_EQ(got.body.value("request_id", ""), got.header.Get("X-Quelt-Request-ID")) << c.name;
    }
    EXPECT_EQ(got.header.Get("Set-Cookie"),
              c.expire ? "quelt_session=; Path=/; Max-Age=0; HttpOnly" : "")
        << c.name;
  }

  // A store that cannot answer, and no store at all: the login cannot be confirmed.
  store_->lookupErr = NewError("connection refused");
  Sent failing = Send(*s, "GET", "/api/sessions", "good");
  EXPECT_EQ(failing.status, 503);
  // The whole body is compared, which also proves that the store's own text, "connection refused",
  // does not reach the user.
  EXPECT_EQ(failing.body, (json::Value{{"code", "session_unavailable"},
                                       {"error", "暂时无法确认登录状态，请稍后重试"},
                                       {"request_id", failing.header.Get("X-Quelt-Request-ID")}}));
  EXPECT_FALSE(failing.reached);
  ServerOptions bare = Options();
  bare.Services.CloudAuthStore = nullptr;
  // This server replaces the one in the fixture, while s keeps the first alive for the request
  // further down.
  Sent missing = Send(*Make(bare), "GET", "/api/sessions", "good");
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.body.value("code", ""), "session_unavailable");

  // A route no web list admits: refused before any login is asked for.
  Sent disabled = Send(*s, "GET", "/api/skill-market/config");
  EXPECT_EQ(disabled.status, 404);
  EXPECT_EQ(disabled.body.value("code", ""), "capability_disabled");
  EXPECT_FALSE(disabled.body.value("request_id", "").empty());
}

TEST_F(WebModeTest, TheEventChannelFindsTheSameLogin) {
  auto r = net::NewRequest("GET", "/api/events/channel");
  ASSERT_TRUE(r.ok());
  (*r)->Header().Set("Cookie", "quelt_session=good");
  const std::string identity = webEventRequestIdentity(r->get(), store_.get(), "quelt_session");
  EXPECT_TRUE(identity.starts_with("web:")) << identity;
  (*r)->Header().Set("Cookie", "quelt_session=stale");
  // A login that is not found gives an empty identity, not an error, so a caller has to test for
  // the empty string.
  EXPECT_EQ(webEventRequestIdentity(r->get(), store_.get(), "quelt_session"), "");
}

TEST_F(WebModeTest, DeploymentDrainingStandbyAndRouting) {
  // A single instance on standby serves health and the console only.
  ServerOptions standby = Options();
  standby.ExecutionRole = "standby";
  std::shared_ptr<Server> s = Make(standby);
  ASSERT_TRUE(s);
  struct Case {
    std::string method, target;
    bool passes;
  } cases[] = {{"GET", "/", true},
               {"GET", "/api/health", true},
               {"GET", "/api/deployment/status", true},
               {"GET", "/console/app.js", true},
               {"GET", "/api/sessions", false},
               {"POST", "/health", false}};
  for (const Case& c : cases) {
    // A valid login goes with each request, so a refusal here comes from standby and not from the
    // login step. "POST /health" shows that the method counts as well as the path.
    Sent got = Send(*s, c.method, c.target, "good");
    EXPECT_EQ(got.reached, c.passes) << c.method << " " << c.target;
    if (!c.passes) {
      EXPECT_EQ(got.status, 503) << c.target;
      // Both the header and the retryable field tell a client that the refusal is temporary.
      EXPECT_EQ(got.header.Get("Retry-After"), "5");
      EXPECT_EQ(got.body.value("code", ""), "deployment_standby");
      EXPECT_EQ(got.body.value("retryable", false), true);
    }
  }

  // With a deployment runtime: mutating work is admitted and given back, refused while draining
  // (without a request id), and every admitted request goes through its router.
  auto d = std::make_shared<FakeDeployment>();
  ServerOptions o = Options();
  o.ExecutionRole = "standby";  // the runtime, not the role, decides
  o.Services.Rollout = d;
  s = Make(o);
  // Starts at -1 so that a handler that did not run can be told from one that saw no work in
  // flight.
  int seen_in_flight = -1;
  // The handler reads the count in the middle of the request: 1 while it runs, and 0 again once
  // the chain has returned.
  Sent posted =
      Send(*s, "POST", "/api/chat", "good", "{}", [&](net::ResponseWriter& w, net::Request&) {
        seen_in_flight = d->inFlight;
        w.WriteHeader(204);
      });
  EXPECT_EQ(posted.status, 204);
  EXPECT_EQ(seen_in_flight, 1);
  EXPECT_EQ(d->inFlight, 0);
  EXPECT_EQ(Send(*s, "GET", "/api/sessions", "").status, 401);  // refused work is given back too
  EXPECT_EQ(d->inFlight, 0);

  d->draining = true;
  Sent drained = Send(*s, "POST", "/api/chat", "good", "{}");
  EXPECT_EQ(drained.status, 503);
  EXPECT_EQ(drained.header.Get("Retry-After"), "5");
  EXPECT_EQ(drained.raw,
            "{\"code\":\"deployment_draining\",\"error\":\"服务正在交接，请稍后重试\"}\n");
  EXPECT_EQ(drained.header.Get("X-Quelt-Request-ID"), "");
  // Draining stops the chat turn, while a read with a valid login still gets through.
  EXPECT_TRUE(Send(*s, "GET", "/api/sessions", "good").reached);
  // Four requests were sent to this server and two were routed. The one without a login and the
  // one refused while draining are absent, so routing comes after both of those steps.
  EXPECT_EQ(d->routed, (std::vector<std::string>{"POST /api/chat", "GET /api/sessions"}));
}

TEST_F(WebModeTest, ChatTenantSteps) {
  std::shared_ptr<Server> s = Make(Options());
  ASSERT_TRUE(s);
  // The mode is looked up by the user id of the login, "user-1", not by the name "alice".
  store_->modes["user-1"] = "readonly";

  // The user's own computer is reached through the desktop application.
  Sent local = Chat(*s, {{"message", "hi"}, {"execution_target", "local"}});
  EXPECT_EQ(local.status, 409);
  EXPECT_EQ(local.body.value("code", ""), "desktop_required");
  EXPECT_FALSE(local.body.value("request_id", "").empty());

  Sent profile = Chat(*s, {{"message", "hi"}, {"agent_profile", "chemistry"}});
  EXPECT_EQ(profile.status, 400);
  EXPECT_EQ(profile.body.value("code", ""), "invalid_agent_profile");
  EXPECT_EQ(profile.body.value("error", ""), "无效的任务模式");

  // The login is user-1, named alice. Each context contradicts just one of the two, so either
  // field alone is enough for a refusal.
  for (json::Value lit : {json::Value{{"paper_id", "p"}, {"account_id", "user-2"}},
                          json::Value{{"paper_id", "p"}, {"username", "bob"}}}) {
    Sent paper = Chat(*s, {{"message", "hi"}, {"literature_context", lit}});
    EXPECT_EQ(paper.status, 403) << lit.dump();
    EXPECT_EQ(paper.body.value("error", ""), "文献账号已变化，请重新选择文献");
  }
  // These refusals must come before any conversation record is made, or a rejected turn would
  // leave one behind.
  EXPECT_TRUE(store_->ensured.empty());

  // Conversation records: a profile conflict keeps its code, any other failure is unavailable.
  store_->ensureErr = NewError("agent_profile_busy");
  Sent busy = Chat(*s, {{"message", "hi"}, {"session_id", "s1"}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body.value("code", ""), "agent_profile_busy");
  store_->ensureErr = NewError("disk on fire");
  Sent down = Chat(*s, {{"message", "hi"}, {"session_id", "s1"}});
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body.value("code", ""), "agent_profile_unavailable");
  EXPECT_EQ(down.raw.find("disk on fire"), std::string::npos);
  store_->ensureErr = Error();

  // The permission mode cannot be read: the generic reply of a 500.
  store_->modeErr = NewError("pq: relation does not exist");
  Sent mode = Chat(*s, {{"message", "hi"}, {"session_id", "s1"}});
  EXPECT_EQ(mode.status, 500);
  EXPECT_EQ(mode.body.value("code", ""), "request_failed");
  EXPECT_EQ(mode.body.value("error", ""), "操作未能完成，请稍后重试");
  EXPECT_EQ(mode.raw.find("pq:"), std::string::npos);
  store_->modeErr = Error();
  // Of the three turns for s1 only the last is listed, since the two before it failed inside the
  // store.
  EXPECT_EQ(store_->ensured, (std::vector<std::string>{"session user-1 s1"}));

  // A store that keeps agent profiles is asked with the turn's profile; the turn then reaches
  // the agent, which has no model provider here.
  store_->profiles = true;
  store_->ensured.clear();
  // No session id is sent, so the turn falls back to the session "web-ui", as the recorded call
  // shows.
  Sent through = Chat(*s, {{"message", "hi"}, {"agent_profile", "bioinformatics"}});
  EXPECT_EQ(store_->ensured, (std::vector<std::string>{"profile user-1 web-ui bioinformatics"}));
  // This 401 is not the login's: the store was already asked on behalf of user-1. It comes from
  // the agent having no model provider and shares the code "auth_required".
  EXPECT_EQ(through.status, 401) << through.raw;
  EXPECT_EQ(through.body.value("code", ""), "auth_required");
}

activeChatRun TenantRun(std::string op, std::string user, std::string session) {
  activeChatRun run;
  run.OpID = std::move(op);
  run.SessionID = session;
  // The user must be read here before the move on the next line. In the other order the session id
  // would be derived from a moved-from string.
  run.AgentSessionID = cloudAgentSessionID(user, session);
  run.UserID = std::move(user);
  run.Origin = std::string(kOriginDetached);
  return run;
}

TEST_F(WebModeTest, RunsAreReadOnlyByTheirOwner) {
  std::shared_ptr<Server> s = Make(Options());
  ASSERT_TRUE(s);
  store_->AddLogin("bob", {"user-2", "bob"});
  store_->owned = {"user-1 s1", "user-2 s2"};
  // The call returns an error value, so false means the run was registered.
  ASSERT_FALSE(s->chatRuns().startActiveChatRun(TenantRun("op-alice", "user-1", "s1")));
  ASSERT_FALSE(s->chatRuns().startActiveChatRun(TenantRun("op-bob", "user-2", "s2")));
  // A run whose record names no user but whose session carries alice's prefix is hers too.
  activeChatRun unowned = TenantRun("op-legacy", "", "s1");
  unowned.AgentSessionID = cloudAgentSessionID("user-1", "s1");
  ASSERT_FALSE(s->chatRuns().startActiveChatRun(unowned));

  auto mux = std::make_shared<net::ServeMux>();
  ASSERT_FALSE(s->RegisterRoutes(*mux));
  net::Handler routes = [mux](net::ResponseWriter& w, net::Request& q) { mux->ServeHTTP(w, q); };

  // Bob gets the same 404 text for alice's run as alice does for an unknown one, so the reply does
  // not reveal that the run exists. Without a login the answer is 401.
  struct Case {
    std::string cookie, target;
    int status;
    std::string contains;
  } cases[] = {
      {"good", "/api/chat/snapshot?op_id=op-alice", 200, "\"session_id\":\"s1\""},
      {"bob", "/api/chat/snapshot?op_id=op-alice", 404, "404 page not found"},
      {"good", "/api/chat/snapshot?op_id=op-unknown", 404, "404 page not found"},
      {"bob", "/api/chat/events?op_id=op-alice&after_sequence=0", 404, "404 page not found"},
      {"", "/api/chat/snapshot?op_id=op-alice", 401, "please login first"},
  };
  for (const Case& c : cases) {
    Sent got = Send(*s, "GET", c.target, c.cookie, "", routes);
    EXPECT_EQ(got.status, c.status) << c.cookie << " " << c.target << " " << got.raw;
    EXPECT_NE(got.raw.find(c.contains), std::string::npos) << c.target << " " << got.raw;
    // The agent's session id, with its tenant prefix, is internal and must not appear in any of
    // these replies.
    EXPECT_EQ(got.raw.find(cloudAgentSessionID("user-1", "s1")), std::string::npos) << got.raw;
  }

  // A run in a session the store does not give the user: like a conversation that is not there.
  store_->owned.erase("user-1 s1");
  // The run itself is still alice's; only the conversation is gone from the store. That gives a
  // JSON 404 with its own code, unlike the plain text for a run that is not hers.
  Sent lost = Send(*s, "GET", "/api/chat/snapshot?op_id=op-alice", "good", "", routes);
  EXPECT_EQ(lost.status, 404);
  EXPECT_EQ(lost.body.value("code", ""), "resource_not_found");
  // The fake returns this error before it looks at ownership. A store that fails must be reported
  // as such and not as a conversation that does not exist.
  store_->getErr = NewError("timeout");
  EXPECT_EQ(Send(*s, "GET", "/api/chat/snapshot?op_id=op-alice", "good", "", routes)
                .body.value("code", ""),
            "storage_unavailable");

  // The listing: the user's own runs, under their public ids.
  Sent listed = Send(*s, "GET", "/api/chat/runs", "good", "", routes);
  ASSERT_EQ(listed.status, 200) << listed.raw;
  std::vector<std::string> ops;
  for (const json::Value& run : listed.body["runs"]) {
    ops.push_back(run.value("op_id", ""));
    EXPECT_EQ(run.value("session_id", ""), "s1");
  }
  // Sorted first, so the comparison does not depend on the order of the listing.
  std::sort(ops.begin(), ops.end());
  EXPECT_EQ(ops, (std::vector<std::string>{"op-alice", "op-legacy"}));
  // A run_id on the listing is refused, not ignored.
  EXPECT_EQ(Send(*s, "GET", "/api/chat/runs?run_id=x", "good", "", routes).status, 400);
}

TEST_F(WebModeTest, HistoryBarrierAndWakeRuns) {
  std::shared_ptr<Server> s = Make(Options());
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->chatRuns().startActiveChatRun(TenantRun("op-1", "user-1", "s1")));
  protocol::RunState done;
  done.RunID = "op-1";
  done.State = "completed";
  // Copied before the barrier runs, because the barrier changes the state it is given.
  protocol::RunState running = done;
  running.State = "running";
  // A completed run whose history is not confirmed is marked as still cleaning up, with a reason.
  // A running one is left as it is.
  s->withCloudHistoryBarrier(done);
  s->withCloudHistoryBarrier(running);
  EXPECT_TRUE(done.CleanupPending);
  EXPECT_EQ(done.Reason, "session_history_save_pending");
  EXPECT_FALSE(running.CleanupPending);
  s->chatRuns().journals().confirmRunHistory("user-1", "s1", "op-1");
  // A fresh state is needed: done already carries the pending mark, so reusing it would not show
  // what the barrier does after the confirmation.
  protocol::RunState saved;
  saved.RunID = "op-1";
  saved.State = "completed";
  s->withCloudHistoryBarrier(saved);
  EXPECT_FALSE(saved.CleanupPending);

  // A wake run of a tenant's session is listed under the session's public id.
  s->chatRuns().wakeRunStarted("bgwake_1", cloudAgentSessionID("user-1", "s9"), "user-1", "m");
  std::optional<activeChatRun> wake = s->chatRuns().activeChatRunFor("bgwake_1");
  ASSERT_TRUE(wake);
  EXPECT_EQ(wake->SessionID, "s9");
  EXPECT_EQ(wake->agentSessionID(), cloudAgentSessionID("user-1", "s9"));
  EXPECT_TRUE(wake->Replayable);
}

// The events of a run's journal up to its terminal line, waiting for the live ones.
std::vector<std::string> EventsToTheEnd(chatRunJournalManager& journals, const std::string& op) {
  // Starting after sequence 0 replays the journal from its beginning; lines written later arrive
  // on the live channel.
  journalSubscription sub = journals.subscribe(op, 0);
  std::vector<std::string> lines = sub.replay;
  // If the replay already holds the terminal line there is nothing to wait for. Otherwise the loop
  // reads until the channel yields nothing more, and with no deadline on the context a run that
  // did not end would block the test.
  if (!sub.terminal && sub.live) {
    while (std::optional<std::string> line = sub.live->Recv(Background())) lines.push_back(*line);
  }
  if (sub.cancel) sub.cancel();
  std::vector<std::string> events;
  for (const std::string& line : lines) {
    json::Value v;
    // Lines that fail to decode are skipped. A code in the data is added to the event name, which
    // gives "error:session_history_save_failed".
    if (!json::Unmarshal(line, &v)) {
      std::string code =
          v.contains("data") && v["data"].is_object() ? v["data"].value("code", "") : "";
      events.push_back(v.value("event", "") + (code.empty() ? "" : ":" + code));
    }
  }
  return events;
}

TEST_F(WebModeTest, ARunEndsForItsFollowersOnceItsHistoryIsConfirmed) {
  std::shared_ptr<Server> s = Make(Options());
  ASSERT_TRUE(s);
  // A failed confirmation adds an error event between result and done. Followers still get their
  // done, so they do not wait forever, but the history stays pending.
  struct Case {
    std::string name;
    Error historyErr;
    std::vector<std::string> want;
    bool pending;
  } cases[] = {
      {"saved", Error(), {"run_started", "result", "done"}, false},
      {"not confirmed",
       NewError("write lost"),
       {"run_started", "result", "error:session_history_save_failed", "done"},
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    store_->historyErr = c.historyErr;
    store_->confirmed.clear();
    // Each case takes a new run id, since the journal of the first run has already ended.
    const std::string op = "op-" + std::to_string(++n);
    ASSERT_FALSE(s->chatRuns().startActiveChatRun(TenantRun(op, "user-1", "s1")));
    protocol::EventTurnComplete end;
    end.ID = op;
    end.Usage.emplace();
    // The end of the turn sets off the confirmation with the store, and the closing events depend
    // on its outcome. They are therefore read with a helper that can wait for live lines.
    s->chatRuns().recordChatRunJournalEvent(end);
    EXPECT_EQ(EventsToTheEnd(s->chatRuns().journals(), op), c.want) << c.name;
    // One attempt is recorded in both cases, so a failure is not followed by another try here.
    EXPECT_EQ(store_->confirmed, (std::vector<std::string>{"user-1 s1 " + op})) << c.name;
    EXPECT_EQ(s->chatRuns().journals().historyPending(op), c.pending) << c.name;
    EXPECT_FALSE(s->chatRuns().activeChatRunFor(op)) << c.name;  // a detached run is done
  }
}

TEST(WebRunsTest, VisibilityToAUser) {
  const std::string alice = cloudAgentSessionPrefix("user-1");
  // The literal pins how the prefix is derived. With a different derivation, sessions stored under
  // the old prefix would no longer match their user.
  EXPECT_EQ(alice, "u_c6c289e49e9c05b2__");
  // The prefix and the user on the record must not disagree. An empty user leaves the decision to
  // the prefix, and what follows the prefix must be a valid id, so an empty rest and "../x" are
  // both refused.
  struct Case {
    std::string name, agentSession, runUser;
    std::optional<std::string> visibleAs;
  } cases[] = {
      {"own session", alice + "s1", "user-1", "s1"},
      {"own session, no user on the record", alice + "s1", "", "s1"},
      {"another user's record", alice + "s1", "user-2", std::nullopt},
      {"another user's session", cloudAgentSessionPrefix("user-2") + "s1", "", std::nullopt},
      {"no prefix", "s1", "", std::nullopt},
      {"nothing after the prefix", alice, "", std::nullopt},
      {"an invalid rest", alice + "../x", "", std::nullopt},
  };
  for (const Case& c : cases) {
    activeChatRun run;
    run.OpID = "op";
    // The full id is put in SessionID, and AgentSessionID stays empty. The visible copy has the
    // full id in AgentSessionID and the short one in SessionID.
    run.SessionID = c.agentSession;
    run.UserID = c.runUser;
    std::optional<activeChatRun> seen = cloudVisibleActiveChatRun("user-1", run);
    // Must stop the test on a mismatch, because the block below reads the expected id without
    // checking that there is one.
    ASSERT_EQ(seen.has_value(), c.visibleAs.has_value()) << c.name;
    if (seen) {
      EXPECT_EQ(seen->SessionID, *c.visibleAs) << c.name;
      EXPECT_EQ(seen->AgentSessionID, c.agentSession) << c.name;
      // Filled in from the asking user even when the record named none.
      EXPECT_EQ(seen->UserID, "user-1") << c.name;
    }
  }

  // A scoped listing maps run states too, and fails whole when one is not the user's.
  activeChatRun run;
  run.SessionID = alice + "s1";
  protocol::RunState state;
  state.SessionID = alice + "s1";
  auto mapped = cloudVisibleScopedChatRuns("user-1", {run}, {state});
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->first.at(0).SessionID, "s1");
  EXPECT_EQ(mapped->second.at(0).SessionID, "s1");
  protocol::RunState foreign = state;
  foreign.SessionID = cloudAgentSessionPrefix("user-2") + "s1";
  // One foreign state empties the whole result although the run and the first state are alice's,
  // so a caller cannot mistake a partial list for a complete one.
  EXPECT_FALSE(cloudVisibleScopedChatRuns("user-1", {run}, {state, foreign}));
}

TEST(WebStoresTest, TenantSessionIDsAndStandbyPaths) {
  // "u_" and 16 hex digits of the SHA-256 of the trimmed user id.
  EXPECT_EQ(cloudAgentSessionID(" user-1 ", " s1 "), "u_c6c289e49e9c05b2__s1");
  // A blank session id becomes "web-ui", the same default a chat turn without a session id gets.
  EXPECT_EQ(cloudAgentSessionID("user-1", "  "), "u_c6c289e49e9c05b2__web-ui");

  auto r = net::NewRequest("GET", "/");
  ASSERT_TRUE(r.ok());
  (*r)->Header().Add("Cookie", "a=1; quelt_session=\"tok\"");
  (*r)->Header().Add("Cookie", "quelt_session=later");
  // The name occurs in two Cookie headers: the first one wins, and the quotes around its value are
  // removed.
  EXPECT_EQ(requestCookie(**r, "quelt_session"), "tok");
  EXPECT_EQ(requestCookie(**r, "a"), "1");
  // Names must match in full; the start of "quelt_session" is not enough.
  EXPECT_EQ(requestCookie(**r, "quelt"), "");
}

}  // namespace
}  // namespace quelt::appserver
