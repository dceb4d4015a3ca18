// The app server's construction, chain, route table, console, replies and drain, over recorded
// requests and a real agent; the chain's body limit also over a loopback connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/file.h"
#include "base/path.h"
#include "frontend/appserver/console.h"
#include "frontend/appserver/middleware.h"
#include "frontend/appserver/origin.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/route_table.h"
#include "frontend/appserver/server.h"
#include "net/router.h"
#include "session/sqlite_store.h"
#include "testutil/temp_home.h"

namespace quelt::appserver {
namespace {

using ::testing::HasSubstr;

// Checks the app server from construction to shutdown by building requests in memory and capturing
// each answer in a recorder. One helper sends a request through the server's chain to a handler
// that notes whether it was reached; another goes straight to a route table, past the chain. The
// builder supplies an empty environment when a test gives none, so the machine's own variables
// stay out of those servers. Start-up tests hold a controller and release it partway, while the
// lease tests share a fixture with a real agent over a temporary home.
EnvLookup MapEnv(std::map<std::string, std::string> m) {
  return [m](std::string_view key) -> std::optional<std::string> {
    auto it = m.find(std::string(key));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// Builds with a null agent, so it suits tests that need none. A failed construction is reported as
// a test failure here and yields null. The options are taken by value because Env is filled in and
// the set is then moved into the server.
std::shared_ptr<Server> Build(ServerOptions opts) {
  if (!opts.Env) opts.Env = MapEnv({});
  Result<std::shared_ptr<Server>> s = NewServer(nullptr, "", "", {std::move(opts)});
  EXPECT_TRUE(s.ok()) << s.err().Message();
  return s.ok() ? *s : nullptr;
}

ServerOptions WithEnv(std::map<std::string, std::string> env = {}) {
  ServerOptions o;
  o.Env = MapEnv(std::move(env));
  return o;
}

TEST(NewServerTest, DefaultsAndNormalisation) {
  // Calls NewServer directly with no options at all, so the values below are the constructor's own
  // defaults and not those of the Build helper.
  Result<std::shared_ptr<Server>> bare = NewServer(nullptr, "", "", {});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ((*bare)->Mode(), "server");
  EXPECT_EQ((*bare)->DeploymentSlot(), "single");
  EXPECT_EQ((*bare)->ExecutionRole(), "active");
  EXPECT_EQ((*bare)->WebSessionCookieName(), "quelt_session");
  EXPECT_EQ((*bare)->MaxWebEventStreams(), 256);
  // Without a controller the start-up work ran during construction, and there is no watchdog.
  EXPECT_TRUE((*bare)->Activated());
  EXPECT_EQ((*bare)->StallWatchdog(), nullptr);

  // Modes are trimmed and lowercased, so " Server" becomes "server". An unknown name such as
  // "other" is kept as it is; only the empty one falls back to "server".
  struct Case {
    std::string mode, want;
  } modes[] = {{"desktop ", "desktop"}, {"other", "other"}, {"", "server"}, {" Server", "server"}};
  for (const Case& c : modes) {
    ServerOptions o = WithEnv();
    o.Mode = c.mode;
    EXPECT_EQ(Build(o)->Mode(), c.want) << c.mode;
  }
  // "cloud" is another name for web mode. The function is tested by itself because constructing a
  // web server is refused below.
  EXPECT_EQ(NormalizeMode(" Cloud "), "web");
  EXPECT_EQ(NormalizeMode("WEB"), "web");

  // Web mode needs the web runtime profile, which no agent of this build has.
  ServerOptions web = WithEnv();
  web.Mode = " Cloud ";
  Result<std::shared_ptr<Server>> refused = NewServer(nullptr, "", "", {web});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().Message(),
            "web server requires an Agent constructed with the Web runtime profile");

  // The version "dev" gives way to the trimmed environment value, so " 1.2.3 " shows as "1.2.3". A
  // real version such as " 2.0 " wins over the environment, and with neither the answer stays
  // "dev".
  ServerOptions dev = WithEnv({{"QUELT_DESKTOP_VERSION", " 1.2.3 "}});
  dev.Version = "dev";
  EXPECT_EQ(Build(dev)->AppVersion(), "1.2.3");
  ServerOptions fixed = WithEnv({{"QUELT_DESKTOP_VERSION", "1.2.3"}});
  fixed.Version = " 2.0 ";
  EXPECT_EQ(Build(fixed)->AppVersion(), "2.0");
  EXPECT_EQ(Build(WithEnv())->AppVersion(), "dev");

  // Unlike the mode, an unknown role is not kept: "primary" turns into "active".
  ServerOptions role = WithEnv();
  role.ExecutionRole = "Standby";
  EXPECT_EQ(Build(role)->ExecutionRole(), "standby");
  role.ExecutionRole = "primary";
  EXPECT_EQ(Build(role)->ExecutionRole(), "active");

  // A space or a semicolon cannot stand in a cookie name. Such a name is replaced by the default
  // as a whole and not repaired, so "a;b" does not become "ab".
  for (auto [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"my session", "quelt_session"}, {"a;b", "quelt_session"}, {"sid_1", "sid_1"}}) {
    ServerOptions o = WithEnv();
    o.WebSessionCookieName = name;
    EXPECT_EQ(Build(o)->WebSessionCookieName(), want) << name;
  }
  // Zero and negative limits mean the default of 256, and 1 is the smallest limit that is taken as
  // given.
  for (auto [n, want] : std::vector<std::pair<int64_t, int64_t>>{{0, 256}, {-5, 256}, {1, 1}}) {
    ServerOptions o = WithEnv();
    o.MaxWebEventStreams = n;
    EXPECT_EQ(Build(o)->MaxWebEventStreams(), want);
  }
}

TEST(NewServerTest, StartupWorkWaitsForTheController) {
  startup::Controller controller = startup::New();
  ServerOptions o = WithEnv();
  o.Mode = "desktop";
  o.Startup = controller;
  // The controller is still closed here, so construction must return without having run a single
  // start-up step.
  std::shared_ptr<Server> s = Build(o);
  EXPECT_FALSE(s->Activated());
  EXPECT_TRUE(s->StartupSteps().empty());
  ASSERT_TRUE(s->approvalReady().has_value());
  EXPECT_FALSE(s->approvalReady()->Done());
  // An Error tests true when it holds a failure, so ASSERT_FALSE on one means that the call
  // succeeded. The checks that follow do not wait, so the steps must have run by the time Release
  // returns.
  ASSERT_FALSE(controller.Release([] { return Error(); }));
  EXPECT_TRUE(s->Activated());
  // ElementsAre pins the order as well as the names: state is recovered before connectors and
  // watchdogs start, and "start:final" comes last. A new step has to be added here in its place.
  EXPECT_THAT(s->StartupSteps(),
              ::testing::ElementsAre("recover:appserver state", "start:chat connectors",
                                     "start:stall watchdog", "start:memory watchdog",
                                     "start:activation", "start:journal recorder", "start:final"));
  // Marked twice because opening the gate again must do no harm.
  s->markApprovalReady();
  s->markApprovalReady();
  EXPECT_TRUE(s->approvalReady()->Done());
  s->Shutdown(Background());
  EXPECT_TRUE(s->Closed());
}

// --- Replies -------------------------------------------------------------------------------------

TEST(ReplyTest, WriteJSON) {
  {
    net::ResponseRecorder rec;
    writeJSON(rec, 200, json::Value{{"text", "<a & b>"}});
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.body(), "{\"text\":\"\\u003ca \\u0026 b\\u003e\"}\n");
    EXPECT_EQ(rec.sent_header().Get("Content-Type"), "application/json");
  }
  {
    // A value that cannot be encoded (a number JSON cannot hold) is no silent empty success.
    net::ResponseRecorder rec;
    writeJSON(rec, 200, json::Value{{"ratio", std::nan("")}});
    // The caller asked for 200, so the value has to be encoded before the status is sent;
    // otherwise it would be too late to answer 500.
    EXPECT_EQ(rec.status(), 500);
    EXPECT_EQ(rec.body(),
              "{\"code\":\"response_encoding_failed\",\"error\":\"response could not be "
              "encoded\"}\n");
  }
  {
    // With a request id (web mode) error objects carry it and a code by status.
    net::ResponseRecorder rec;
    // The id is taken from the response's own header, so it has to be set before writeJSON runs.
    // The empty code is then filled in from the status: 409 gives "version_conflict".
    rec.Header().Set(kRequestIDHeader, "http_request_1_2");
    writeJSON(rec, 409, json::Value{{"error", "x"}, {"code", ""}});
    EXPECT_EQ(
        rec.body(),
        "{\"code\":\"version_conflict\",\"error\":\"x\",\"request_id\":\"http_request_1_2\"}\n");
    net::ResponseRecorder ok;
    // An object without an error gains no request id, even though the header holds one.
    ok.Header().Set(kRequestIDHeader, "id");
    writeJSON(ok, 200, json::Value{{"a", 1}});
    EXPECT_EQ(ok.body(), "{\"a\":1}\n");
    net::ResponseRecorder bad;
    // The replacement error body gets the request id as well, but keeps its own code instead of
    // one chosen by status.
    bad.Header().Set(kRequestIDHeader, "id");
    writeJSON(bad, 200, json::Value{{"ratio", std::numeric_limits<double>::infinity()}});
    EXPECT_EQ(bad.body(),
              "{\"code\":\"response_encoding_failed\",\"error\":\"response could not be "
              "encoded\",\"request_id\":\"id\"}\n");
  }
}

TEST(ReplyTest, IdentifiersAndFrames) {
  std::string a = nextOpID("request"), b = nextOpID("request");
  ASSERT_TRUE(a.starts_with("http_request_"));
  // The number after the last underscore is a counter: if the first id ends in 7, the second ends
  // in 8. The exact step of one needs nothing else to draw an id between the two calls.
  uint64_t na = std::stoull(a.substr(a.rfind('_') + 1));
  uint64_t nb = std::stoull(b.substr(b.rfind('_') + 1));
  EXPECT_EQ(nb, na + 1);
  std::string sid = newSessionID();
  EXPECT_TRUE(sid.starts_with("session_")) << sid;
  // The prefix has 8 characters, so a session id is 8 + 13 + 1 + 8 = 30 characters long.
  EXPECT_EQ(sid.size(), std::string("session_").size() + 13 + 1 + 8) << sid;

  net::ResponseRecorder rec;
  writeSSE(rec, json::Value{{"a", "<"}});
  // A value that cannot be encoded writes no frame at all, since half a frame would spoil the
  // stream for its reader.
  writeSSE(rec, json::Value(std::nan("")));
  // A blank comment turns into "keepalive", while " x " below keeps its own spaces, which gives
  // two spaces after the colon.
  writeSSEComment(rec, "   ");
  writeSSEComment(rec, " x ");
  EXPECT_EQ(rec.body(), "data: {\"a\":\"\\u003c\"}\n\n: keepalive\n\n:  x \n\n");
  // Four writes but three flushes: the frame that could not be encoded sent nothing, so it flushed
  // nothing.
  EXPECT_EQ(rec.flushes(), 3);
}

// --- The tokenless rules -------------------------------------------------------------------------

TEST(TokenlessTest, Hosts) {
  // Case, one trailing dot, an empty port and an empty host are all accepted, as is an address
  // such as 127.1.2.3. The last entry is an IPv4 address in hexadecimal: 7f00:1 splits into 7f,
  // 00, 00 and 01, which is 127.0.0.1.
  for (std::string_view host : {"LOCALHOST:1", "localhost.", "127.1.2.3", "[::1]:8080",
                                "[::ffff:127.0.0.1]", "", "localhost:", "[::ffff:7f00:1]"}) {
    EXPECT_TRUE(localRequestHost(host)) << host;
  }
  // Near misses of the accepted forms: two trailing dots, a name under localhost, IPv6 without
  // brackets or with a zone, and a port that is no number. 0177.0.0.1 is refused although some
  // parsers read 0177 as octal for 127.
  for (std::string_view host :
       {"localhost..", "x.localhost", "127.0.0.1.", "::1", "[::1%25lo]", "[::1%lo]", "0177.0.0.1",
        "attacker.example", "attacker.example:8080", "[::2]", "10.0.0.1", "127.0.0.1:x"}) {
    EXPECT_FALSE(localRequestHost(host)) << host;
  }
}

TEST(TokenlessTest, Listeners) {
  EXPECT_TRUE(localListener("tcp", "127.0.0.1:8080"));
  EXPECT_TRUE(localListener("tcp", "[::1]:8080"));
  EXPECT_TRUE(localListener("tcp", "[::ffff:127.0.0.1]:8080"));
  EXPECT_TRUE(localListener("unix", "/tmp/x.sock"));
  // Wildcard addresses listen on every interface, so they are not local even though loopback
  // clients can reach them. An empty host, as in ":8080", means the same.
  EXPECT_FALSE(localListener("tcp", "0.0.0.0:8080"));
  EXPECT_FALSE(localListener("tcp", "[::]:8080"));
  EXPECT_FALSE(localListener("tcp", "192.168.1.5:8080"));
  EXPECT_FALSE(localListener("tcp", ":8080"));
}

// --- The chain -----------------------------------------------------------------------------------

struct Sent {
  int status = 0;
  std::string body;
  net::Header header;
  // Set by the final handler alone. It tells a request that passed the chain from one a step
  // answered itself, such as a 204 for a preflight.
  bool reached = false;
};

// Runs one request through the chain of s in front of a handler that records it was reached.
Sent Through(Server& s, std::string method, std::string target,
             std::vector<std::pair<std::string, std::string>> headers = {},
             int64_t content_length = -2) {
  auto r = net::NewRequest(method, target);
  EXPECT_TRUE(r.ok());
  (*r)->SetHost("127.0.0.1:8080");
  for (auto& [k, v] : headers) {
    // The host belongs to the request and not to its header list, so it is set separately. An
    // empty value replaces the default too, which lets a test send no host.
    if (k == "Host") {
      (*r)->SetHost(v);
    } else {
      (*r)->Header().Add(k, v);
    }
  }
  // -2 means that the length stays as the request was built, so 0 remains usable as a real length.
  // Declaring a length tests the size limit without a body of that size.
  if (content_length != -2) (*r)->SetContentLength(content_length);
  Sent out;
  // The handler refers to out, so h must not be kept beyond this call.
  net::Handler h = s.Handler([&out](net::ResponseWriter& w, net::Request&) {
    out.reached = true;
    w.WriteHeader(200);
  });
  net::ResponseRecorder rec;
  h(rec, **r);
  out.status = rec.status();
  out.body = rec.body();
  out.header = rec.sent_header();
  return out;
}

TEST(ChainTest, TokenServer) {
  ServerOptions o = WithEnv();
  // The token and the origin are configured with spaces around them, yet the requests below use
  // the bare values, so both must be trimmed.
  o.APIToken = " secret ";
  o.AllowedFrontendOrigins = {" https://app.example "};
  std::shared_ptr<Server> s = Build(o);

  // The rows cover where a token may come from, which paths need none, and which origins pass. A
  // "Basic" authorization does not end the search: the token header is still tried. The comparison
  // is exact, so "secreT" and "secre" both fail.
  struct Case {
    std::string name, method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    // 33554433 is one byte over 32 MiB (32 x 1048576 = 33554432). That row sends no token yet gets
    // 413 and not 401, which proves that size is checked before authentication. The 60 MiB upload
    // passes because its path has a larger limit.
    int64_t length;
    int status;
    bool reached;
    // An empty text means that the body is not compared, not that it must be empty.
    std::string body;
  } cases[] = {
      {"no token", "GET", "/api/sessions", {}, -2, 401, false, "{\"error\":\"unauthorized\"}\n"},
      {"bearer", "GET", "/api/sessions", {{"Authorization", "bearer secret"}}, -2, 200, true, ""},
      {"bearer upper",
       "GET",
       "/api/sessions",
       {{"Authorization", "BEARER  secret "}},
       -2,
       200,
       true,
       ""},
      {"other scheme then header",
       "GET",
       "/api/sessions",
       {{"Authorization", "Basic secret"}, {"X-Quelt-API-Token", "secret"}},
       -2,
       200,
       true,
       ""},
      {"query", "GET", "/api/sessions?quelt_api_token=secret", {}, -2, 200, true, ""},
      {"workspace link", "GET", "/workspace/s/a.txt?api_token=secret", {}, -2, 200, true, ""},
      {"wrong", "GET", "/api/sessions", {{"X-Quelt-API-Token", "secreT"}}, -2, 401, false, ""},
      {"prefix", "GET", "/api/sessions", {{"X-Quelt-API-Token", "secre"}}, -2, 401, false, ""},
      {"health outside api", "GET", "/health", {}, -2, 200, true, ""},
      {"backend", "GET", "/api/backend", {}, -2, 200, true, ""},
      {"events channel", "GET", "/api/events/channel", {}, -2, 200, true, ""},
      {"too large before auth",
       "POST",
       "/api/chat",
       {},
       33554433,
       413,
       false,
       "{\"code\":\"request_too_large\",\"error\":\"request body too large\"}\n"},
      {"workspace upload of 60 MiB",
       "PUT",
       "/api/workspace/file",
       {{"X-Quelt-API-Token", "secret"}},
       60LL << 20,
       200,
       true,
       ""},
      {"preflight allowed",
       "OPTIONS",
       "/api/chat",
       {{"Origin", "https://app.example"}},
       -2,
       204,
       false,
       ""},
      {"preflight without origin", "OPTIONS", "/api/chat", {}, -2, 204, false, ""},
      {"preflight refused",
       "OPTIONS",
       "/api/chat",
       {{"Origin", "https://evil.example"}},
       -2,
       403,
       false,
       "origin not allowed\n"},
      {"refused origin",
       "GET",
       "/api/sessions",
       {{"Origin", "https://evil.example"}, {"X-Quelt-API-Token", "secret"}},
       -2,
       403,
       false,
       "origin not allowed\n"},
      {"localhost origin outside web",
       "GET",
       "/health",
       {{"Origin", "http://localhost:5173"}},
       -2,
       200,
       true,
       ""},
      {"same host origin",
       "GET",
       "/health",
       {{"Origin", "http://gw.example:80"}, {"Host", "gw.example:80"}},
       -2,
       200,
       true,
       ""},
      {"null origin outside desktop", "GET", "/health", {{"Origin", "null"}}, -2, 403, false, ""},
      {"file origin outside desktop",
       "GET",
       "/health",
       {{"Origin", "file://"}},
       -2,
       403,
       false,
       ""},
      {"any host with a token",
       "GET",
       "/health",
       {{"Host", "attacker.example"}},
       -2,
       200,
       true,
       ""},
  };
  for (const Case& c : cases) {
    Sent got = Through(*s, c.method, c.target, c.headers, c.length);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.reached, c.reached) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body) << c.name;
    }
    // Every answer that passed the CORS step carries the two lists.
    EXPECT_EQ(got.header.Get("Access-Control-Allow-Methods"), kCORSAllowMethods) << c.name;
  }

  Sent allowed = Through(*s, "OPTIONS", "/api/chat", {{"Origin", " https://app.example "}});
  // The origin is echoed by name because browsers refuse "*" for requests with credentials.
  EXPECT_EQ(allowed.header.Get("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(allowed.header.Get("Access-Control-Allow-Credentials"), "true");
  // The answer depends on the origin, so a shared cache must not hand one site's answer to
  // another.
  EXPECT_EQ(allowed.header.Values("Vary"), std::vector<std::string>{"Origin"});
  // Without an Origin header there is nothing to allow, so both origin headers stay away although
  // the request succeeds.
  Sent plain = Through(*s, "GET", "/health");
  EXPECT_FALSE(plain.header.Has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(plain.header.Has("Access-Control-Allow-Credentials"));
}

TEST(ChainTest, TokenlessServerAnswersOnlyLocalHosts) {
  // No token is configured, so the Host header decides who is answered. The token server above
  // accepts a foreign host on the same /health path.
  std::shared_ptr<Server> s = Build(WithEnv());
  EXPECT_TRUE(Through(*s, "GET", "/api/sessions", {{"Host", "127.0.0.1:9"}}).reached);
  EXPECT_TRUE(Through(*s, "GET", "/api/sessions", {{"Host", "LOCALHOST.:9"}}).reached);
  EXPECT_TRUE(Through(*s, "GET", "/api/sessions", {{"Host", ""}}).reached);
  // OPTIONS is in the list because a preflight is otherwise answered early; the host check has to
  // come before that as well.
  for (std::string method : {"GET", "OPTIONS", "POST"}) {
    Sent refused = Through(*s, method, "/health", {{"Host", "attacker.example:9"}});
    EXPECT_EQ(refused.status, 403) << method;
    EXPECT_EQ(refused.body, "host not allowed\n") << method;
    EXPECT_FALSE(refused.reached);
    // No other step ran: not even CORS.
    EXPECT_FALSE(refused.header.Has("Access-Control-Allow-Methods"));
  }
  // Desktop mode keeps its own rules (it always has a token).
  ServerOptions desktop = WithEnv();
  desktop.Mode = "desktop";
  desktop.APIToken = "t";
  std::shared_ptr<Server> d = Build(desktop);
  EXPECT_TRUE(Through(*d, "GET", "/health", {{"Host", "attacker.example"}}).reached);
  EXPECT_EQ(Through(*d, "GET", "/health", {{"Origin", "null"}}).status, 200);
  EXPECT_EQ(Through(*d, "GET", "/health", {{"Origin", "file://"}}).status, 200);
  EXPECT_EQ(Through(*d, "GET", "/api/health").status, 401);
}

TEST(ChainTest, StartupGateAfterAuthentication) {
  startup::Controller controller = startup::New();
  ServerOptions o = WithEnv();
  o.APIToken = "t";
  o.Startup = controller;
  std::shared_ptr<Server> s = Build(o);
  // The gate is closed, yet the answer is 401 and not 503: only a caller with the token learns
  // that start-up is still under way.
  EXPECT_EQ(Through(*s, "GET", "/api/sessions").status, 401);
  Sent gated = Through(*s, "GET", "/api/sessions", {{"X-Quelt-API-Token", "t"}});
  EXPECT_EQ(gated.status, 503);
  EXPECT_EQ(gated.body, "{\"error\":\"REMOTE_MAINTENANCE\"}\n");
  // This path passes the closed gate, though the token is still sent.
  EXPECT_TRUE(
      Through(*s, "POST", "/api/ssh/verification", {{"X-Quelt-API-Token", "t"}}, 0).reached);
  ASSERT_FALSE(controller.Release([] { return Error(); }));
  // The same server object now lets the request through, so the gate is read for each request and
  // not fixed at construction.
  EXPECT_TRUE(Through(*s, "GET", "/api/sessions", {{"X-Quelt-API-Token", "t"}}).reached);
  // Every tracked request left the stall watchdog when it ended.
  ASSERT_NE(s->StallWatchdog(), nullptr);
  EXPECT_EQ(s->StallWatchdog()->inflight(), 0u);
  s->Shutdown(Background());
}

TEST(ChainTest, PredicatesAsTables) {
  // The scheme is matched without regard to case, and extra spaces are dropped. A missing token,
  // another scheme and a bare word all give an empty string.
  EXPECT_EQ(bearerToken("Bearer abc"), "abc");
  EXPECT_EQ(bearerToken("  bEaReR   abc  "), "abc");
  EXPECT_EQ(bearerToken("Bearer"), "");
  EXPECT_EQ(bearerToken("Basic abc"), "");
  EXPECT_EQ(bearerToken("abc"), "");

  // The limit depends on method and path: PUT on a workspace file gets 64 MiB, while POST on the
  // same path gets 32. For the literature proxy the inner path decides. "%3Fx=1" decodes to a
  // query that is ignored, giving 129 MiB, but a full URL as the inner path does not match and
  // gets 32.
  struct Limit {
    std::string method, target;
    int64_t want;
  } limits[] = {
      {"PUT", "/api/workspace/file", 64LL << 20},
      {"PUT", "/api/cloud-computer/workspace/file", 64LL << 20},
      {"POST", "/api/workspace/file", 32LL << 20},
      {"POST", "/api/literature/assets/upload", 129LL << 20},
      {"POST", "/api/cloud-computer/literature?path=/api/literature/assets/upload%3Fx=1",
       129LL << 20},
      {"POST", "/api/cloud-computer/literature?path=http://h/api/literature/assets/upload",
       32LL << 20},
      {"POST", "/rollout/attachment", 36LL << 20},
      {"GET", "/api/sessions", 32LL << 20},
  };
  for (const Limit& l : limits) {
    auto r = net::NewRequest(l.method, l.target);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(requestBodyLimit(**r), l.want) << l.target;
  }

  // "origin " equals "Origin" once trimmed and lowercased, so the second call adds nothing. The
  // direct Add skips that check, which is why two values remain; the last call again finds its
  // name present.
  net::Header h;
  appendVaryHeader(h, "Origin");
  appendVaryHeader(h, "origin ");
  h.Add("Vary", "Accept, ORIGIN");
  appendVaryHeader(h, "Origin");
  EXPECT_EQ(h.Values("Vary"), (std::vector<std::string>{"Origin", "Accept, ORIGIN"}));

  // A chat POST streams unless the caller asks for a JSON acknowledgement, and the remote-control
  // header turns streaming back on. Ids in paths are checked as well: "t.1" and an empty task id
  // do not count, while a trailing slash after "stream" does no harm.
  struct Stream {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    // The catalog kind is narrower: catalog_only has to be exactly "1". With "true" the request is
    // still an event stream but not a catalog one.
    bool stream, catalog;
  } streams[] = {
      {"POST", "/api/chat", {}, true, false},
      {"POST", "/api/chat", {{"X-Quelt-Chat-Ack", "JSON"}}, false, false},
      {"POST",
       "/api/chat",
       {{"X-Quelt-Chat-Ack", "json"}, {"X-Quelt-Remote-Control", "TRUE"}},
       true,
       false},
      {"GET", "/api/sessions/s1/terminals/t_1", {}, true, false},
      {"GET", "/api/sessions/s1/terminals/t.1", {}, false, false},
      {"GET", "/api/x", {{"Accept", "Text/Event-Stream"}}, true, false},
      {"GET", "/api/chat/events?catalog_only=1", {}, true, true},
      {"GET", "/api/chat/events?catalog_only=true", {}, true, false},
      {"GET", "/api/background/events", {}, true, false},
      {"GET", "/api/background/tasks/7/stream/", {}, true, false},
      {"GET", "/api/background/tasks//stream", {}, false, false},
      {"GET", "/api/sessions", {}, false, false},
  };
  for (const Stream& st : streams) {
    auto r = net::NewRequest(st.method, st.target);
    ASSERT_TRUE(r.ok());
    for (auto& [k, v] : st.headers) (*r)->Header().Add(k, v);
    EXPECT_EQ(isWebEventStreamRequest(**r), st.stream) << st.target;
    EXPECT_EQ(isWebCatalogStreamRequest(**r), st.catalog) << st.target;
  }

  // The configured entry is trimmed, then compared exactly, so a trailing slash makes a different
  // origin. "*" and the empty string match nothing, not even themselves, so neither can open the
  // server to all origins.
  EXPECT_TRUE(configuredFrontendOrigin({" https://a.example "}, "https://a.example"));
  EXPECT_FALSE(configuredFrontendOrigin({"*"}, "*"));
  EXPECT_FALSE(configuredFrontendOrigin({""}, ""));
  EXPECT_FALSE(configuredFrontendOrigin({"https://a.example"}, "https://a.example/"));
}

// --- Routes --------------------------------------------------------------------------------------

TEST(RoutesTest, TablePerMode) {
  // An unknown mode gets the server table, and desktop has two routes more. The web total is 270 +
  // 2 + 61 = 333. These counts are exact, so adding or removing a route means changing them here.
  EXPECT_EQ(RoutesForMode("server").size(), 357u);
  EXPECT_EQ(RoutesForMode("other").size(), 357u);
  EXPECT_EQ(RoutesForMode("desktop").size(), 359u);
  EXPECT_EQ(RoutesForMode("web").size(), 270u + 2 + 61);
  for (std::string mode : {"server", "desktop"}) {
    ServerOptions o = WithEnv();
    o.Mode = mode;
    o.APIToken = "t";
    std::shared_ptr<Server> s = Build(o);
    net::ServeMux mux;
    // Registration returns an error, so this also fails when two patterns clash.
    ASSERT_FALSE(s->RegisterRoutes(mux)) << mode;
    // A second registration on a fresh multiplexer works the same.
    net::ServeMux again;
    ASSERT_FALSE(s->RegisterRoutes(again)) << mode;
  }
}

// Sends the request straight to the multiplexer. No token, host, origin or size check runs, so the
// status comes from route matching or from the route's own handler.
net::ResponseRecorder Route(const net::ServeMux& mux, std::string method, std::string target) {
  auto r = net::NewRequest(method, target);
  EXPECT_TRUE(r.ok());
  net::ResponseRecorder rec;
  mux.ServeHTTP(rec, **r);
  return rec;
}

TEST(RoutesTest, MatchingRules) {
  std::shared_ptr<Server> s = Build(WithEnv());
  net::ServeMux mux;
  ASSERT_FALSE(s->RegisterRoutes(mux));
  net::ResponseRecorder chat = Route(mux, "DELETE", "/api/chat");
  EXPECT_EQ(chat.status(), 405);
  // Substrings are checked because the Allow header lists several methods in one value.
  EXPECT_THAT(chat.sent_header().Get("Allow"), HasSubstr("POST"));
  EXPECT_THAT(chat.sent_header().Get("Allow"), HasSubstr("OPTIONS"));
  // HEAD is served by the GET route's handler.
  net::ResponseRecorder head = Route(mux, "HEAD", "/api/workspace/download");
  // The 400 about session_id comes from the handler itself, which proves that HEAD got that far
  // and was not turned away as a wrong method.
  EXPECT_EQ(head.status(), 400);
  EXPECT_THAT(head.body(), HasSubstr("session_id is required"));
  net::ResponseRecorder mig = Route(mux, "GET", "/api/skill-market/v4/skills/migration");
  // The body names the route that answered, so this tells which pattern matched and not merely
  // that one did.
  EXPECT_THAT(mig.body(), HasSubstr("GET /api/skill-market/v4/skills/migration is not"));
  net::ResponseRecorder unknown = Route(mux, "GET", "/api/nothing-here");
  // OPTIONS is answered on any path, as "/anything" shows below, so an unknown path counts as
  // known under another method. That makes it 405 and not 404.
  EXPECT_EQ(unknown.status(), 405);
  EXPECT_THAT(unknown.sent_header().Get("Allow"), HasSubstr("OPTIONS"));
  net::ResponseRecorder dotted = Route(mux, "POST", "/x/../api/chat");
  // The path cleans to /api/chat, and the client is redirected instead of being served under the
  // uncleaned spelling.
  EXPECT_EQ(dotted.status(), 301);
  net::ResponseRecorder options = Route(mux, "OPTIONS", "/anything");
  EXPECT_EQ(options.status(), 204);
  // Without a write-order service the internal routes do not exist.
  EXPECT_EQ(Route(mux, "POST", "/api/internal/write-orders").status(), 405);
  net::ResponseRecorder placeholder = Route(mux, "POST", "/api/executors/heartbeat");
  // A route that is registered but not available answers 501, which sets it apart from the 405 of
  // an unknown path.
  EXPECT_EQ(placeholder.status(), 501);
  EXPECT_EQ(placeholder.body(),
            "{\"code\":\"not_available\",\"error\":\"POST /api/executors/heartbeat is not "
            "available in this build yet\"}\n");
}

// --- Console -------------------------------------------------------------------------------------

TEST(ConsoleTest, IndexTag) {
  // The tag goes right after the opening head tag, ahead of the title.
  EXPECT_EQ(prepareConsoleIndex("<html><head><title>x</title></head></html>", "desktop"),
            "<html><head>\n<meta name=\"quelt-runtime-mode\" content=\"desktop\" "
            "/><title>x</title></head></html>");
  // Without a head the tag is put in front of the whole page. The unknown mode "odd" is written as
  // "server", so the page does not see a name it may not know.
  EXPECT_EQ(prepareConsoleIndex("<p>x</p>", "odd"),
            "<meta name=\"quelt-runtime-mode\" content=\"server\" />\n<p>x</p>");
  // Tags already present are rewritten in place, both of them, and none is added. Preparing a page
  // a second time therefore does not pile up tags.
  std::string tagged =
      "<head><meta name=\"quelt-runtime-mode\" content=\"web\" /></head>"
      "<meta name=\"quelt-runtime-mode\" content=\"\" />";
  EXPECT_EQ(prepareConsoleIndex(tagged, "desktop"),
            "<head><meta name=\"quelt-runtime-mode\" content=\"desktop\" /></head>"
            "<meta name=\"quelt-runtime-mode\" content=\"desktop\" />");
}

TEST(ConsoleTest, Serving) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  std::string dir = (*home)->Join("dist");
  ASSERT_FALSE(MkdirAll(dir + "/assets", 0755));
  ASSERT_FALSE(WriteFile(dir + "/index.html", "<head></head>"));
  ASSERT_FALSE(WriteFile(dir + "/assets/app.js", "console.log(1)"));
  // This file lies beside dist and not in it, so it serves as the target for the last check of
  // this test.
  ASSERT_FALSE(WriteFile((*home)->Join("secret.txt"), "secret"));

  net::ServeMux empty;
  // A folder that does not exist may be passed in: registration goes through, and the page is
  // simply not found.
  RegisterConsoleRoutes(empty, (*home)->Join("missing"), "server");
  EXPECT_EQ(Route(empty, "GET", "/").status(), 404);

  net::ServeMux mux;
  RegisterConsoleRoutes(mux, " " + dir + " ", "server");
  // No such file exists, so the index is served and the page's own script can handle the path. It
  // is marked no-store because its content depends on the mode the server runs in.
  net::ResponseRecorder index = Route(mux, "GET", "/some/client/route");
  EXPECT_EQ(index.status(), 200);
  EXPECT_EQ(index.body(), "<head>\n<meta name=\"quelt-runtime-mode\" content=\"server\" /></head>");
  EXPECT_EQ(index.sent_header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(Route(mux, "GET", "/assets").body(), index.body());  // a folder
  // HEAD gives the same status as GET but must not send the page.
  net::ResponseRecorder head = Route(mux, "HEAD", "/");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.body(), "");
  net::ResponseRecorder js = Route(mux, "GET", "/assets/app.js");
  EXPECT_EQ(js.body(), "console.log(1)");
  EXPECT_THAT(js.sent_header().Get("Content-Type"), HasSubstr("javascript"));
  // Only the index is marked no-store; an asset carries no cache rule of its own.
  EXPECT_FALSE(js.sent_header().Has("Cache-Control"));
  // These prefixes do not fall back to the index. A mistyped API path would otherwise get a page
  // with status 200, which a client could take for success.
  for (std::string p : {"/api", "/api/x", "/workspace/s/f"}) {
    net::ResponseRecorder api = Route(mux, "GET", p);
    EXPECT_EQ(api.status(), 404) << p;
    EXPECT_EQ(api.body(), "404 page not found\n") << p;
  }
  // A name outside the folder is never served, however it is spelled.
  EXPECT_NE(Route(mux, "GET", "/%2e%2e/secret.txt").body(), "secret");
}

// --- Drain ---------------------------------------------------------------------------------------

TEST(DrainTest, OnlyEventStreamsOfGetRequests) {
  StreamDrain drain;
  // Plays one tracked request to its end and returns how many streams were open and whether the
  // request was cancelled. Both are read before release, because release takes the request out of
  // the count.
  auto run = [&](std::string method, std::string content_type, int status, bool hijack) {
    auto r = net::NewRequest(method, "/x");
    EXPECT_TRUE(r.ok());
    net::ResponseRecorder rec;
    StreamDrain::Tracked t = drain.track(rec, **r);
    // A request that is not tracked comes back without a wrapper, and the plain recorder is used
    // instead.
    net::ResponseWriter& w = t.writer ? *t.writer : rec;
    if (!content_type.empty()) w.Header().Set("Content-Type", content_type);
    if (hijack) {
      EXPECT_FALSE(net::Hijack(w).ok());  // the recorder cannot hand a connection over
    } else {
      w.WriteHeader(status);
      w.Write("data: x\n\n").IgnoreError();
    }
    w.Header().Set("Content-Type", "text/event-stream");  // too late to count
    w.Write("more").IgnoreError();
    size_t open = drain.open();
    bool cancelled = (*r)->Context().Done();
    t.release();
    return std::make_pair(open, cancelled);
  };
  EXPECT_EQ(run("GET", "application/json", 200, false).first, 0u);
  // Parameters after the media type are ignored. Status 101 counts without any content type, since
  // the connection then changes protocol and stays open.
  EXPECT_EQ(run("GET", "text/event-stream; charset=utf-8", 200, false).first, 1u);
  EXPECT_EQ(run("GET", "", 101, false).first, 1u);
  // The hijack fails on a recorder, yet the request counts as open: the attempt itself is what
  // marks it. The status of 0 is not used on this path.
  EXPECT_EQ(run("GET", "", 0, true).first, 1u);
  EXPECT_EQ(run("POST", "text/event-stream", 200, false).first, 0u);
  EXPECT_EQ(drain.open(), 0u);

  // A stream open at the drain is cancelled; one recognised afterwards is never stored.
  auto r = net::NewRequest("GET", "/x");
  ASSERT_TRUE(r.ok());
  net::ResponseRecorder rec;
  StreamDrain::Tracked t = drain.track(rec, **r);
  t.writer->Header().Set("Content-Type", "text/event-stream");
  t.writer->WriteHeader(200);
  EXPECT_FALSE((*r)->Context().Done());
  drain.begin();
  EXPECT_TRUE((*r)->Context().Done());
  // A second begin must be harmless.
  drain.begin();
  std::pair<size_t, bool> late = run("GET", "text/event-stream", 200, false);
  EXPECT_EQ(late.first, 0u);
  // Once the drain has begun, a new stream is cancelled as soon as it is recognised. The count of
  // 0 with a cancelled context shows both halves.
  EXPECT_TRUE(late.second);
  // Releasing a stream that the drain has already cancelled must still work, because its handler
  // ends later than the drain begins.
  t.release();
}

// --- Shutdown and admission ----------------------------------------------------------------------

TEST(ShutdownTest, OperationsAndEarlyReturn) {
  std::shared_ptr<Server> s = Build(WithEnv());
  net::ResponseRecorder rec;
  // This operation is left open on purpose until the end of the test, so that the shutdown has
  // something to wait for.
  Server::AcceptedOperation op = s->acceptOperation(rec, Background());
  ASSERT_TRUE(op.accepted);
  // A client gone does not end an admitted operation.
  auto [req, cancel_req] = WithCancel(Background());
  Server::AcceptedOperation second = s->acceptOperation(rec, req);
  ASSERT_TRUE(second.accepted);
  cancel_req();
  EXPECT_FALSE(second.ctx.Done());
  // Finishing the second operation leaves op as the only one the shutdown still waits for.
  second.done();
  // An operation that never finishes makes the operation step expire: the shutdown returns.
  auto [budget, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
  // With op still open the wait can only end through the 50 ms budget, and Shutdown must
  // nevertheless reach the stopped state.
  s->Shutdown(budget);
  cancel();
  EXPECT_TRUE(s->Stopped());
  EXPECT_TRUE(op.ctx.Done());  // cancelled by the close
  net::ResponseRecorder late;
  // A refused operation has its answer written already: the caller finds 503 and the code in the
  // recorder and must not write another.
  EXPECT_FALSE(s->acceptOperation(late, Background()).accepted);
  EXPECT_EQ(late.status(), 503);
  EXPECT_THAT(late.body(), HasSubstr("\"code\":\"operation_not_accepted\""));
  // The owner may report the end after the server has stopped, so this late call has to be
  // accepted.
  op.done();
}

TEST(ShutdownTest, ControlHandler) {
  std::shared_ptr<Server> s = Build(WithEnv());
  net::Handler control = s->ControlHandler();
  auto serve = [&](net::Handler& h, std::string method, std::string target) {
    auto r = net::NewRequest(method, target);
    EXPECT_TRUE(r.ok());
    (*r)->SetHost("127.0.0.1:1");
    net::ResponseRecorder rec;
    h(rec, **r);
    return rec;
  };
  net::ResponseRecorder health = serve(control, "GET", "/health");
  EXPECT_EQ(health.status(), 200);
  EXPECT_EQ(health.body(), "{\"status\":\"ok\"}\n");
  // No verification handler was passed, so the path does not exist here. The second control
  // handler below is given one and hands the request to it.
  EXPECT_EQ(serve(control, "GET", "/api/ssh/verification").status(), 404);
  net::Handler with =
      s->ControlHandler([](net::ResponseWriter& w, net::Request&) { w.WriteHeader(202); });
  EXPECT_EQ(serve(with, "POST", "/api/ssh/verification").status(), 202);
}

// --- Lease ---------------------------------------------------------------------------------------

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testutil::NewTempHome();
    ASSERT_TRUE(made.ok());
    home_ = std::move(*made);
    cfg_.Home = home_->Path();
    cfg_.Workspace = home_->Join("ws");
    agent_ = agent::NewAgent(cfg_, nullptr, {}, {}, {});
  }
  // The agent is shut down and let go before the database is closed, so it does not work on a
  // closed store. The temporary home is a member and goes later still, after this method has
  // returned.
  void TearDown() override {
    if (agent_) agent_->Shutdown();
    agent_.reset();
    session::CloseDatabase(home_->Join("sessions")).IgnoreError();
  }
  // Unlike Build, this passes the fixture's real agent, which the lease needs. The servers a test
  // makes share that agent, so closing it affects them all.
  std::shared_ptr<Server> Make(std::string mode) {
    ServerOptions o = WithEnv();
    o.Mode = mode;
    Result<std::shared_ptr<Server>> s = NewServer(agent_, cfg_.Workspace, "", {o});
    EXPECT_TRUE(s.ok());
    return *s;
  }
  // Declared first and therefore destroyed last, after the agent whose files lie in it.
  std::unique_ptr<testutil::TempHome> home_;
  config::AgentConfig cfg_;
  std::shared_ptr<agent::Agent> agent_;
};

TEST_F(LeaseTest, Outcomes) {
  // Server mode takes part in no maintenance: nothing is asked.
  std::shared_ptr<Server> plain = Make("server");
  // A callable comes back even though no lease is taken, so callers can release without asking
  // which mode they run in.
  Result<std::function<void()>> none = plain->acquireMaintenanceWorkLease(Background(), {"http"});
  ASSERT_TRUE(none.ok());
  (*none)();

  std::shared_ptr<Server> desktop = Make("desktop");
  Result<std::function<void()>> held = desktop->acquireMaintenanceWorkLease(Background(), {"http"});
  ASSERT_TRUE(held.ok()) << held.err().Message();
  (*held)();
  (*held)();  // once

  // A caller gone before the answer is judged gets no lease.
  auto [gone, cancel] = WithCancel(Background());
  cancel();
  // The agent is still open at this point, so the cancelled context alone causes the refusal.
  Result<std::function<void()>> late = desktop->acquireMaintenanceWorkLease(gone, {});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.err().Message(), "MAINTENANCE_UNAVAILABLE");

  // A closed agent refuses.
  ASSERT_FALSE(agent_->Close());
  // The context is a live one this time, so the closed agent is the cause. The message is the same
  // as for a cancelled caller, and a client cannot tell the two apart by it.
  Result<std::function<void()>> closed = desktop->acquireMaintenanceWorkLease(Background(), {});
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.err().Message(), "MAINTENANCE_UNAVAILABLE");
}

TEST_F(LeaseTest, DesktopMutationsHoldALease) {
  std::shared_ptr<Server> desktop = Make("desktop");
  // Closing the agent makes the lease visible from outside: a request that takes one now fails,
  // and a request that takes none still gets through.
  ASSERT_FALSE(agent_->Close());
  // The lease of a mutating skill request is refused once the agent is closed.
  Sent got = Through(*desktop, "POST", "/api/skills/x", {}, 0);
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.body,
            "{\"code\":\"agent_profile_switch_pending\",\"error\":\"MAINTENANCE_UNAVAILABLE\"}\n");
  // Reading skills and posting to chat are both reached despite the closed agent, so neither asks
  // for this lease on its way through the chain.
  EXPECT_TRUE(Through(*desktop, "GET", "/api/skills").reached);
  EXPECT_TRUE(Through(*desktop, "POST", "/api/chat", {}, 0).reached);
}

}  // namespace
}  // namespace quelt::appserver
