/*
 * Drives Serve directly with hand-built requests and a recorder, over a fake HTTPS broker, an
 * in-memory login store and a fake clock. The fixture starts the broker first, since the API base
 * needs its port, and Make() then wires the fakes into the options. Tests script the broker's
 * answer, make calls, and check both the reply and what the broker recorded. The number of
 * recorded requests matters as much as the replies: it shows which refusals happen before the
 * broker is asked.
 */
#include "frontend/appserver/voice_sessions.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "testutil/http_test_server.h"
#include "testutil/network_fakes.h"

namespace quelt::appserver {
namespace {

// Non-zero and already in canonical lower-case form, so it compares equal after the server has
// parsed it and written it out again.
constexpr std::string_view kLease = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A user id missing from the map gives an error, which Serve answers like a missing login, with
// 401.
class fakeLogins final : public voiceLoginStore {
 public:
  Result<halvikAILogin> GetHalvikAILogin(const Context&, std::string_view user_id) override {
    auto it = logins.find(std::string(user_id));
    if (it == logins.end()) return NewError("no login");
    return it->second;
  }
  std::map<std::string, halvikAILogin> logins;
};

// The web branch over a fake broker on the account API's own HTTPS origin.
class WebVoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testutil::TestCA::New({"localhost"});
    ASSERT_TRUE(ca.ok()) << ca.err().Message();
    ca_ = std::move(*ca);
    auto broker = testutil::NewHTTPSTestServer(*ca_);
    ASSERT_TRUE(broker.ok()) << broker.err().Message();
    broker_ = std::move(*broker);
    base_ = "https://127.0.0.1:" + std::to_string(broker_.Port());
    logins_ = std::make_shared<fakeLogins>();
    // The three users cover the login rules: u1's name differs in case from the allow list's
    // entry, u2 is not on that list, and u3 has a blank token.
    logins_->logins["u1"] = {"u1", "User-B", "tok-1"};
    logins_->logins["u2"] = {"u2", "user-c", "tok-2"};
    logins_->logins["u3"] = {"u3", "nobody", " "};
  }
  // The callbacks capture the fixture, so the object must not outlive the test. Settings are
  // looked up in env_ at each call, which lets a test change them after Make().
  std::unique_ptr<webVoiceSessions> Make(bool web = true) {
    webVoiceOptions o;
    o.web = web;
    o.default_api_base = base_;
    o.origin_allowed = [](const net::Request& r) {
      return r.Header().Get("Origin") == "https://console.test";
    };
    // Keeps the contract Serve relies on: when it returns none, it has already written the 401
    // itself.
    o.require_session = [](net::ResponseWriter& w, net::Request& r) -> std::optional<std::string> {
      std::string user = r.Header().Get("X-User");
      if (user.empty()) {
        w.WriteHeader(401);
        return std::nullopt;
      }
      return user;
    };
    o.logins = logins_;
    o.client_ip = [](const net::Request& r) { return r.Header().Get("X-Client"); };
    o.env = [this](std::string_view key) -> std::optional<std::string> {
      auto it = env_.find(std::string(key));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    o.ca_file = ca_->CAFile();
    o.clock = &clock_;
    return std::make_unique<webVoiceSessions>(std::move(o));
  }
  struct Reply {
    int status;
    std::string body;
    std::string cache;
  };
  // Sets an accepted Origin each time, so tests reach the later checks. An empty user or client
  // leaves that header off.
  Reply Call(webVoiceSessions& v, const std::string& method, const std::string& body = "",
             const std::string& user = "u1", const std::string& client = "") {
    auto r = net::NewRequest(method, "/api/voice/asr/session", body);
    EXPECT_TRUE(r.ok());
    (*r)->Header().Set("Origin", "https://console.test");
    if (!user.empty()) (*r)->Header().Set("X-User", user);
    if (!client.empty()) (*r)->Header().Set("X-Client", client);
    net::ResponseRecorder w;
    v.Serve(w, **r);
    return {w.status(), w.body(), w.sent_header().Get("Cache-Control")};
  }
  json::Value LastBrokerBody() {
    // Parsing runs with exceptions off, so a broken body gives a discarded value that fails the
    // comparison instead of throwing. With no request seen the result is null.
    std::vector<testutil::RecordedRequest> seen = broker_.http->Requests();
    return seen.empty() ? json::Value() : json::Value::parse(seen.back().body, nullptr, false);
  }

  std::shared_ptr<testutil::TestCA> ca_;
  testutil::HTTPSTestServer broker_;
  std::string base_;
  std::shared_ptr<fakeLogins> logins_;
  std::map<std::string, std::string> env_;
  FakeClock clock_;
};

TEST_F(WebVoiceTest, OutsideWebModeNothingIsAsked) {
  std::unique_ptr<webVoiceSessions> vp = Make(false);
  webVoiceSessions& v = *vp;
  Reply get = Call(v, "GET");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(json::Value::parse(get.body), (json::Value{{"enabled", false}}));
  EXPECT_EQ(get.cache, "no-store");
  Reply post = Call(v, "POST");
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.body, "voice unavailable\n");
  EXPECT_EQ(post.cache, "no-store");
  // Neither the GET nor the POST reached the broker: without web mode there is no URL to call.
  EXPECT_TRUE(broker_.http->Requests().empty());
}

TEST_F(WebVoiceTest, TheProbeIsCachedThirtySecondsFalseAnswersToo) {
  broker_.http->Handle("GET", "/api/voice/asr/session",
                       testutil::ResponseScript(200).Body(R"({"enabled":true})"));
  std::unique_ptr<webVoiceSessions> vp = Make();
  webVoiceSessions& v = *vp;
  EXPECT_EQ(Call(v, "GET").body, "{\"enabled\":true}\n");
  EXPECT_EQ(Call(v, "GET").body, "{\"enabled\":true}\n");
  // Two GETs but one request, so the second answer came from the kept result.
  EXPECT_EQ(broker_.http->Requests().size(), 1u);
  // A broker that stops offering voice is seen after the 30 seconds, and remembered.
  broker_.http->Handle("GET", "/api/voice/asr/session",
                       testutil::ResponseScript(200).Body(R"({"enabled":false})"));
  // One second past the 30 for which an answer is kept; the fake clock moves without any waiting.
  clock_.Advance(std::chrono::seconds(31));
  EXPECT_EQ(Call(v, "GET").body, "{\"enabled\":false}\n");
  EXPECT_EQ(Call(v, "GET").body, "{\"enabled\":false}\n");
  // A kept false is reused like a kept true: the two GETs after the advance cost one more request,
  // two in all.
  EXPECT_EQ(broker_.http->Requests().size(), 2u);
  // Another broker origin switches voice off without a probe.
  env_["QUELT_ASR_BROKER_URL"] = "https://elsewhere.test";
  // Moves past the keeping time again, so the false below cannot be an old answer being reused.
  clock_.Advance(std::chrono::seconds(31));
  EXPECT_EQ(Call(v, "GET").body, "{\"enabled\":false}\n");
  // The 404 shows that no broker URL was accepted for this origin, rather than that a probe
  // failed.
  EXPECT_EQ(Call(v, "POST").status, 404);
  EXPECT_EQ(broker_.http->Requests().size(), 2u);
}

TEST_F(WebVoiceTest, OpeningASessionPassesOnlyTheGrantsKeys) {
  broker_.http->Handle("POST", "/api/voice/asr/session",
                       testutil::ResponseScript(200).Body(json::Value{
                           {"leaseId", std::string(kLease)},
                           {"sid", "s1"},
                           {"secretOfTheBroker", "x"},
                           {"clientRelayEndpoints", {{{"endpoint", "relay"}, {"port", 443}}}}}
                                                              .dump()));
  // The entries are padded and in another case, yet " USER-B " must match the stored name
  // "User-B".
  env_["QUELT_ASR_ALLOWED_USERS"] = " user-a , USER-B ";
  std::unique_ptr<webVoiceSessions> vp = Make();
  webVoiceSessions& v = *vp;
  Reply ok = Call(v, "POST", "", "u1", "8.8.8.8");
  ASSERT_EQ(ok.status, 200) << ok.body;
  json::Value grant = json::Value::parse(ok.body);
  // The comparison is exact: secretOfTheBroker must be gone, while maxRecordingSeconds and
  // extraInfo appear although the broker sent neither.
  EXPECT_EQ(grant, (json::Value{{"leaseId", std::string(kLease)},
                                {"sid", "s1"},
                                {"maxRecordingSeconds", 0},
                                {"clientRelayEndpoints", {{{"endpoint", "relay"}, {"port", 443}}}},
                                {"extraInfo", json::Value::object()}}));
  std::vector<testutil::RecordedRequest> seen = broker_.http->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer tok-1");
  EXPECT_EQ(LastBrokerBody(),
            (json::Value{
                {"username", "User-B"}, {"transport", "webtransport"}, {"clientIp", "8.8.8.8"}}));
  const std::string conn = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  ASSERT_EQ(Call(v, "POST", json::Value{{"connectionId", conn}}.dump(), "u1", "10.1.2.3").status,
            200);
  EXPECT_EQ(
      LastBrokerBody(),
      (json::Value{{"username", "User-B"}, {"connectionId", conn}, {"transport", "webtransport"}}));

  struct Case {
    std::string body, user;
    int status;
    std::string text;
  };
  // Every row must be refused before the broker is called. In order: a user not on the list, a
  // blank token, an unknown login, an all-zero UUID, an extra key, and a second document after the
  // first.
  for (const Case& c : std::vector<Case>{
           {"", "u2", 403, "voice unavailable\n"},
           {"", "u3", 401, "login required\n"},
           {"", "nobody-at-all", 401, "login required\n"},
           {R"({"connectionId":"00000000-0000-0000-0000-000000000000"})", "u1", 400,
            "invalid voice connection ID\n"},
           {R"({"connectionId":")" + conn + R"(","x":1})", "u1", 400,
            "invalid voice connection ID\n"},
           {R"({"connectionId":")" + conn + R"("} {})", "u1", 400, "invalid voice connection ID\n"},
       }) {
    Reply r = Call(v, "POST", c.body, c.user);
    EXPECT_EQ(r.status, c.status) << c.body << " " << c.user;
    EXPECT_EQ(r.body, c.text) << c.body << " " << c.user;
    EXPECT_EQ(r.cache, "no-store");
  }
  // Still the two successful openings from above; none of the refused calls added a request.
  EXPECT_EQ(broker_.http->Requests().size(), 2u);

  // A grant without a lease, and the broker's refusals.
  broker_.http->Handle("POST", "/api/voice/asr/session",
                       testutil::ResponseScript(200).Body(R"({"sid":"s"})"));
  // A 200 from the broker is not enough: without a valid leaseId the grant is rejected.
  EXPECT_EQ(Call(v, "POST").body, "invalid voice session\n");
  broker_.http->Handle("POST", "/api/voice/asr/session", testutil::ResponseScript(429));
  Reply busy = Call(v, "POST");
  EXPECT_EQ(busy.status, 429);
  // The status is the broker's, the text is the server's own.
  EXPECT_EQ(busy.body, "voice session unavailable\n");
  broker_.http->Handle("POST", "/api/voice/asr/session",
                       testutil::ResponseScript(302).SetHeader("Location", "https://x.test/"));
  // The client does not follow the redirect, and 302 is not among the statuses passed through.
  EXPECT_EQ(Call(v, "POST").status, 502);
}

TEST_F(WebVoiceTest, ClosingASession) {
  broker_.http->Handle("DELETE", "/api/voice/asr/session", testutil::ResponseScript(204));
  env_["QUELT_ASR_ALLOWED_USERS"] = ",";  // refuses everyone, yet closing is never refused
  std::unique_ptr<webVoiceSessions> vp = Make();
  webVoiceSessions& v = *vp;
  Reply done = Call(v, "DELETE", json::Value{{"leaseId", std::string(kLease)}}.dump());
  EXPECT_EQ(done.status, 204);
  EXPECT_EQ(done.body, "");
  // A closing request carries just the name and the lease, without the transport or clientIp of an
  // opening.
  EXPECT_EQ(LastBrokerBody(),
            (json::Value{{"username", "User-B"}, {"leaseId", std::string(kLease)}}));
  // An empty body is refused here, though an opening accepts one, because there is no session to
  // name without a lease.
  EXPECT_EQ(Call(v, "DELETE").body, "invalid voice session ID\n");
  EXPECT_EQ(Call(v, "DELETE", R"({"leaseId":"00000000-0000-0000-0000-000000000000"})").status, 400);
  broker_.http->Handle("DELETE", "/api/voice/asr/session", testutil::ResponseScript(200));
  // Only 204 counts as closed, so even a 200 from the broker is reported as a failure.
  EXPECT_EQ(Call(v, "DELETE", json::Value{{"leaseId", std::string(kLease)}}.dump()).status, 502);
  // Without an accepted origin nothing is asked.
  auto r = net::NewRequest("DELETE", "/api/voice/asr/session", "{}");
  // Built by hand because Call() would add an accepted Origin.
  ASSERT_TRUE(r.ok());
  net::ResponseRecorder w;
  v.Serve(w, **r);
  // The origin is checked before the login, so the reply is 403 although the request names no user
  // either.
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), "origin not allowed\n");
}

}  // namespace
}  // namespace quelt::appserver
