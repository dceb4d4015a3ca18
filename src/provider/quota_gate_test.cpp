/*
 * Exercises the quota gate from the outside, then the functions that turn HTTP answers into
 * APIError values. The gate tests share one pattern: beginQuotaRequest either refuses or hands
 * back a finish function, and the error passed to that function decides whether the gate of the
 * endpoint and key closes, stays closed or opens. A closed gate admits only a context carrying a
 * retry permit, whose request then acts as the probe. The answer tests serve one scripted response
 * from a local server, fetch it with a real client, and compare the status, category and text that
 * the function under test extracts.
 */
#include "provider/quota_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "provider/api_error.h"
#include "testutil/http_test_server.h"

namespace quelt::provider {
namespace {

using std::chrono::seconds;

// Each test run uses its own endpoint, since gates live for the process.
std::string Base(std::string_view test) {
  static std::atomic<int> runs = 0;
  return "https://" + std::string(test) + "-" + std::to_string(++runs) + ".test/v1";
}

// Passed to a finish function, this is the error that closes a gate.
Error QuotaAnswer() { return MakeError<APIError>(NewAPIError(402, "payment required")); }

// A provider whose calls are never made; the quota tests only ask about its gate.
class StubProvider : public Provider {
 public:
  Result<Response> Chat(const Context&, const std::vector<Message>&, const std::vector<Tool>&,
                        const std::string&, int64_t, double) override {
    return NewError("unused");
  }
  Result<std::shared_ptr<StreamReader>> ChatStream(const Context&, const std::vector<Message>&,
                                                   const std::vector<Tool>&, const std::string&,
                                                   int64_t, double) override {
    return NewError("unused");
  }
};

// Adds the base and key by which QuotaBlocked finds a gate. StubProvider alone does not implement
// QuotaGatedProvider, so it serves as the ungated case.
class FakeProvider final : public StubProvider, public QuotaGatedProvider {
 public:
  FakeProvider(std::string base, std::string key) : base_(std::move(base)), key_(std::move(key)) {}
  std::pair<std::string, std::string> QuotaEndpoint() const override { return {base_, key_}; }

 private:
  std::string base_, key_;
};

// Closes the gate of base and key with a quota answer.
void Close(const std::string& base, const std::string& key) {
  // The gate must still be open here, because closing it takes an admitted request. A failed
  // ASSERT returns from this helper only; the calling test carries on.
  auto finish = beginQuotaRequest(Background(), base, key);
  ASSERT_TRUE(finish.ok());
  (*finish)(QuotaAnswer());
}

TEST(QuotaGateTest, QuotaAnswerClosesTheEndpointAndKey) {
  const std::string base = Base("close");
  FakeProvider provider(base, "key-1");
  EXPECT_FALSE(QuotaBlocked(provider));
  Close(base, "key-1");
  EXPECT_TRUE(QuotaBlocked(provider));

  // The refusal is itself an APIError with status 402, so IsQuotaError recognises it just as it
  // does a quota answer that came over the wire.
  auto blocked = beginQuotaRequest(Background(), base, "key-1");
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(IsQuotaError(blocked.err()));
  const APIError* e = As<APIError>(blocked.err());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StatusCode, 402);
  EXPECT_EQ(e->Body, "insufficient_quota");
  // The same origin under another path shares the gate; another key does not.
  std::string other_path = base.substr(0, base.size() - 3) + "/other";
  for (char& c : other_path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(beginQuotaRequest(Background(), other_path, "key-1").ok());
  EXPECT_TRUE(beginQuotaRequest(Background(), base, "key-2").ok());
  // The key-2 request above was begun and never finished; beginning alone must not close anything.
  EXPECT_FALSE(QuotaBlocked(FakeProvider(base, "key-2")));

  // Without QuotaGatedProvider there is no endpoint to look up, and the answer must be "not
  // blocked" rather than a failure.
  StubProvider plain;
  EXPECT_FALSE(QuotaBlocked(plain));
}

TEST(QuotaGateTest, ProbeOpensForEverybody) {
  const std::string base = Base("probe");
  Close(base, "k");
  // Both permits are made after the close, which is what lets them probe; the next test covers a
  // permit that is older than the close.
  Context retry_a = WithQuotaRetry(Background());
  Context retry_b = WithQuotaRetry(Background());
  auto probe = beginQuotaRequest(retry_a, base, "k");
  ASSERT_TRUE(probe.ok());
  // While the probe runs, another retry turn is refused.
  EXPECT_FALSE(beginQuotaRequest(retry_b, base, "k").ok());
  // The permit is spent by the probe: the turn's next request waits for the verdict too.
  EXPECT_FALSE(beginQuotaRequest(retry_a, base, "k").ok());
  (*probe)(Error());
  // The probe finished without an error, so a context with no permit is admitted again.
  EXPECT_TRUE(beginQuotaRequest(Background(), base, "k").ok());
  EXPECT_FALSE(QuotaBlocked(FakeProvider(base, "k")));
}

TEST(QuotaGateTest, PermitMadeBeforeTheCloseCannotOpen) {
  const std::string base = Base("early");
  // The order is the point of this test: the permit is taken while the gate is open, so the later
  // close is news the permit does not cover. Swapping these two lines would turn it into a valid
  // probe.
  Context retry = WithQuotaRetry(Background());
  Close(base, "k");
  EXPECT_FALSE(beginQuotaRequest(retry, base, "k").ok());
}

TEST(QuotaGateTest, FailedProbes) {
  const std::string base = Base("failed");
  Close(base, "k");
  Context retry = WithQuotaRetry(Background());
  // A connection error keeps the gate closed and gives the permit back.
  auto probe = beginQuotaRequest(retry, base, "k");
  ASSERT_TRUE(probe.ok());
  (*probe)(NewError("connection refused"));
  EXPECT_TRUE(QuotaBlocked(FakeProvider(base, "k")));
  // The same context is admitted a second time, which works only because the connection error
  // returned its permit.
  probe = beginQuotaRequest(retry, base, "k");
  ASSERT_TRUE(probe.ok());
  // A quota error spends it for good.
  (*probe)(QuotaAnswer());
  (*probe)(Error());  // later calls change nothing
  // The second call of the finish function carried no error and would have opened the gate if it
  // counted.
  EXPECT_TRUE(QuotaBlocked(FakeProvider(base, "k")));
  EXPECT_FALSE(beginQuotaRequest(retry, base, "k").ok());
}

TEST(QuotaGateTest, RequestsBegunBeforeAProbeChangeNothing) {
  const std::string base = Base("stale");
  // Begun while the gate is open and left running, so that its result arrives after the close and
  // in the middle of the probe.
  auto old_request = beginQuotaRequest(Background(), base, "k");
  ASSERT_TRUE(old_request.ok());
  Close(base, "k");
  auto probe = beginQuotaRequest(WithQuotaRetry(Background()), base, "k");
  ASSERT_TRUE(probe.ok());
  (*old_request)(Error());
  // The old request's success says nothing about the balance after the quota answer, so the gate
  // stays closed until the probe itself reports.
  EXPECT_TRUE(QuotaBlocked(FakeProvider(base, "k")));
  (*probe)(Error());
  EXPECT_FALSE(QuotaBlocked(FakeProvider(base, "k")));
}

TEST(QuotaGateTest, BalanceBlockedAndEndedContexts) {
  const std::string base = Base("balance");
  // No gate of this base has been closed; the refusal comes from the mark on the context alone.
  Context blocked = WithBalanceBlocked(Background());
  EXPECT_TRUE(BalanceBlocked(blocked));
  EXPECT_FALSE(BalanceBlocked(Background()));
  auto r = beginQuotaRequest(blocked, base, "k");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsQuotaError(r.err()));
  // The gate is open here as well. An ended context is refused with Canceled, so a cancelled turn
  // is not reported as a quota problem.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  r = beginQuotaRequest(ctx, base, "k");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.err(), Canceled));
}

// Many retry turns racing at a closed gate: exactly one probes.
TEST(QuotaGateTest, ConcurrentRetryTurnsSendOneProbe) {
  const std::string base = Base("race");
  Close(base, "k");
  constexpr int kTurns = 16;
  std::vector<Context> turns;
  for (int i = 0; i < kTurns; ++i) turns.push_back(WithQuotaRetry(Background()));
  std::atomic<int> admitted = 0;
  // One slot per turn: each thread writes only its own element, so the vector needs no lock while
  // its size stays fixed.
  std::vector<QuotaFinish> finishes(kTurns);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kTurns; ++i) {
      threads.emplace_back([&, i] {
        auto r = beginQuotaRequest(turns[i], base, "k");
        if (r.ok()) {
          ++admitted;
          finishes[i] = *r;
        }
      });
    }
    // Joining before the results are read avoids a data race on finishes, and destroying a thread
    // that is still joinable would terminate the program.
    for (std::thread& t : threads) t.join();
  }
  // No finish function has run yet, so the first admitted probe stays outstanding through all 16
  // attempts and the count cannot rise above one.
  EXPECT_EQ(admitted.load(), 1);
  for (QuotaFinish& f : finishes) {
    // Slots of refused turns are still empty and must be skipped; the admitted one reports success
    // and opens the gate.
    if (f) f(Error());
  }
  EXPECT_FALSE(QuotaBlocked(FakeProvider(base, "k")));
}

// ---- Answers ----

struct Answer {
  int status;
  std::string body;
  net::Header header;
};

// Serves the answer from a local server and returns what fn makes of the live response. fn takes
// the context, the response and the secrets, the shape that catalogHTTPError and
// unexpectedJSONResponse share. The setup is checked with EXPECT because ASSERT needs a function
// returning void.
template <class F>
Error Interpret(const Answer& a, F fn, const std::vector<std::string>& secrets = {}) {
  auto server = testutil::NewHTTPTestServer();
  EXPECT_TRUE(server.ok());
  testutil::ResponseScript script(a.status);
  for (const auto& [k, values] : a.header) {
    for (const std::string& v : values) script.SetHeader(k, v);
  }
  script.Body(a.body);
  (*server)->Handle("*", "*", script);
  // Without a proxy, settings of the machine cannot divert the request away from the local server.
  auto client = net::NewHTTPClient({.proxy = {.mode = net::ProxyOptions::Mode::kNone}});
  auto [ctx, cancel] = WithTimeout(Background(), seconds(60));
  net::HTTPRequest req;
  req.url = (*server)->URL() + "/v1/chat/completions";
  auto resp = client->Do(ctx, req);
  EXPECT_TRUE(resp.ok());
  // Runs before cancel, since fn works with the same context and may still be reading the
  // response.
  Error err = fn(ctx, **resp, secrets);
  cancel();
  return err;
}

TEST(GatewayAnswerTest, CatalogHTTPErrors) {
  struct Case {
    Answer answer;
    // The expected status can differ from the one served: source_restricted arrives as 400 and is
    // reported as 403.
    int status;
    std::string category, body;
    bool context_overflow = false;
  };
  // A known code or type in the JSON decides the category; otherwise the status does, so a 429
  // without a code becomes rate_limited and an HTML 502 becomes upstream_unavailable. The text is
  // not always the upstream's: the HTML page gives way to a general sentence, and "no such model"
  // to the code.
  const Case cases[] = {
      {{403, R"({"error":{"code":"account_restricted","message":"acct"}})", {}},
       403,
       "account_restricted",
       "acct"},
      {{400, R"({"detail":{"code":"source_restricted","message":"region"}})", {}},
       403,
       "source_restricted",
       "source_restricted: region"},
      {{400,
        R"({"error":{"type":"invalid_request_error","code":"context_length_exceeded","message":"too long"}})",
        {}},
       400,
       "context_overflow",
       "model context length exceeded",
       true},
      {{429, R"({"error":{"message":"slow down"}})", {}}, 429, "rate_limited", "slow down"},
      {{400, R"({"error":{"type":"timeout_error","message":"late"}})", {}},
       400,
       "upstream_timeout",
       "late"},
      {{502, "<html><body>Bad gateway</body></html>", {}},
       502,
       "upstream_unavailable",
       "model provider request failed"},
      {{403, "", {}}, 403, "", "request rejected by the model service"},
      {{404, R"({"error":{"code":"model_not_found","message":"no such model"}})", {}},
       404,
       "model_not_found",
       "model_not_found"},
      {{422, R"({"error":{"type":"model_refusal","message":"no"}})", {}},
       422,
       "model_refusal",
       "no"},
      {{402, R"({"error":{"message":"insufficient balance"}})", {}},
       402,
       "quota_exceeded",
       "insufficient_quota"},
  };
  for (const Case& c : cases) {
    Error err = Interpret(c.answer, catalogHTTPError);
    const APIError* e = As<APIError>(err);
    // ASSERT rather than EXPECT, because the lines below dereference e; the served body names the
    // failing row.
    ASSERT_NE(e, nullptr) << c.answer.body;
    EXPECT_EQ(e->StatusCode, c.status) << c.answer.body;
    EXPECT_EQ(e->Category, c.category) << c.answer.body;
    EXPECT_EQ(e->Body, c.body) << c.answer.body;
    EXPECT_EQ(e->ContextLengthExceeded, c.context_overflow) << c.answer.body;
  }
}

TEST(GatewayAnswerTest, CatalogDiagnosticsAndSecrets) {
  // The message carries two credentials. The first is handed over as a known secret, while the
  // second can be recognised only by its token= form; neither may reach the error text.
  Answer a{500,
           R"({"error":{"message":"upstream said key sk-abc-0123456789 and token=tok-9 was bad"}})",
           {{"X-Request-ID", "gw-req-1"}, {"Retry-After", "0120"}}};
  Error err = Interpret(a, catalogHTTPError, {"sk-abc-0123456789"});
  const APIError* e = As<APIError>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->RequestID, "gw-req-1");
  // The header value "0120" comes out without its leading zero.
  EXPECT_EQ(e->RetryAfter, "120");
  EXPECT_EQ(err.Message().find("sk-abc"), std::string::npos);
  EXPECT_EQ(err.Message().find("tok-9"), std::string::npos);
  EXPECT_EQ(e->Category, "upstream_unavailable");
}

TEST(GatewayAnswerTest, UnexpectedJSON) {
  struct Case {
    std::string body;
    int status;
    std::string category, body_want;
  };
  // Each answer is served with status 200, so the verdict rests on the body. A status of 0 stands
  // for a body with no recognised error, a numeric code such as 503 becomes the status, and
  // insufficient_quota outranks the rate_limit_error type beside it, giving 402 and not 429.
  const Case cases[] = {
      // Request content echoed in a normal answer is not a quota verdict.
      {R"({"choices":[{"message":{"content":"your insufficient balance"}}]})", 0,
       "unknown_provider_error", "expected event stream, received JSON"},
      {R"({"error":{"type":"rate_limit_error","code":"insufficient_quota"}})", 402,
       "quota_exceeded", "insufficient_quota"},
      {R"({"message":"Insufficient balance, please top up"})", 402, "quota_exceeded",
       "insufficient_quota"},
      {R"({"code":503,"message":"busy"})", 503, "upstream_unavailable", "busy"},
      {"not json", 0, "unknown_provider_error", "expected event stream, received JSON"},
  };
  for (const Case& c : cases) {
    Error err =
        Interpret({200, c.body, {{"Content-Type", "application/json"}, {"Request-ID", "r-2"}}},
                  unexpectedJSONResponse);
    const APIError* e = As<APIError>(err);
    ASSERT_NE(e, nullptr) << c.body;
    EXPECT_EQ(e->StatusCode, c.status) << c.body;
    EXPECT_EQ(e->Category, c.category) << c.body;
    EXPECT_EQ(e->Body, c.body_want) << c.body;
    // Served as Request-ID here and as X-Request-ID in the test above; both names are read.
    EXPECT_EQ(e->RequestID, "r-2") << c.body;
  }
}

}  // namespace
}  // namespace quelt::provider
