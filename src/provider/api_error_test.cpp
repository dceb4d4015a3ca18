/*
 * Checks the error texts and each classification test against hand-built errors. The helpers API
 * and HTTPErr make the endpoint and transport failures, and tables of named cases run them through
 * the tests, so a new rule is usually one more row. Many rows stand next to a near twin that must
 * give the opposite answer, which pins down the one field that decides. Only IsUnreachable also
 * touches the network, with one real refused connection on loopback.
 */
#include "provider/api_error.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/format.h"
#include "cloudnet/network_error.h"
#include "net/http_client.h"
#include "provider/gateway_dial_error.h"

namespace quelt::provider {
namespace {

using namespace std::chrono_literals;

// Takes a finished APIError, for the cases that must set Category or a flag first; the overload
// below covers those that need only a status and a body.
Error API(APIError e) { return MakeError<APIError>(std::move(e)); }

Error API(int status, std::string body) { return API(NewAPIError(status, std::move(body))); }

// Method and URL are fixed, as the tests vary just the kind, detail and cause. Passing Canceled or
// DeadlineExceeded as the cause puts it in the chain that Is searches.
Error HTTPErr(net::HTTPErrorKind kind, std::string detail, Error cause = Error()) {
  return MakeError<net::HTTPError>(kind, "POST", "https://api.example.test/v1/chat/completions",
                                   std::move(detail), std::move(cause));
}

TEST(APIError, Text) {
  APIError with_id = NewAPIError(500, "boom");
  with_id.RequestID = "req_1:a.b-c";
  // The space makes "req 1" fail the id check, so the expected text ends after the body.
  APIError bad_id = NewAPIError(429, "slow down");
  bad_id.RequestID = "req 1";
  // An empty body and a 129-character id, which the check refuses, leave just "API error 502",
  // with neither colon nor parentheses.
  APIError long_id = NewAPIError(502, "");
  long_id.RequestID = std::string(129, 'a');
  struct Case {
    APIError e;
    std::string want;
  };
  const Case cases[] = {
      {NewAPIError(0, "upstream said no"),
       "model provider error (status not provided): upstream said no"},
      {NewAPIError(0, ""), "model provider error (status not provided)"},
      {NewAPIError(401, "bad key"), "model provider authentication failed (HTTP 401)"},
      {NewAPIError(404, "model_not_found"), "API error 404: model_not_found"},
      {with_id, "API error 500: boom (request_id=req_1:a.b-c)"},
      {bad_id, "API error 429: slow down"},
      {long_id, "API error 502"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.Message(), c.want);

  // A 401 hides even a request id.
  APIError auth = NewAPIError(401, "x");
  auth.RequestID = "r1";
  EXPECT_EQ(auth.Message(), "model provider authentication failed (HTTP 401)");
}

TEST(StreamIdleError, TextAndTest) {
  EXPECT_EQ(StreamIdleError(5min, false).Message(), "stream idle timeout: no data for 5m0s");
  // The flag swaps "no data" for "no response", and 90 seconds print as 1m30s.
  EXPECT_EQ(StreamIdleError(90s, true).Message(), "stream idle timeout: no response for 1m30s");
  Error idle = MakeError<StreamIdleError>(300s, false);
  EXPECT_TRUE(IsStreamIdleTimeout(Errorf("turn: %w", idle)));
  // The same words in a plain error do not count: the type decides, not the text.
  EXPECT_FALSE(IsStreamIdleTimeout(NewError("stream idle timeout: no data for 5m0s")));
}

TEST(Sentinels, MissingFinishReasonIsAnIncompleteStream) {
  Error err = Errorf("catalog: %w", ErrMissingFinishReason);
  EXPECT_TRUE(Is(err, ErrMissingFinishReason));
  EXPECT_TRUE(Is(err, ErrIncompleteStream));
  // The match runs one way only. ErrMissingFinishReason wraps ErrIncompleteStream, so a handler
  // for incomplete streams catches both, while one for the missing reason must not catch every
  // incomplete stream.
  EXPECT_FALSE(Is(ErrIncompleteStream, ErrMissingFinishReason));
  EXPECT_EQ(ErrMissingFinishReason.Message(),
            "catalog stream reached DONE without a finish_reason");
}

TEST(ErrorTests, StatusAndCategoryTests) {
  // Status 400 satisfies neither the 401 nor the 403 test, so in these two errors the category
  // alone must give the match.
  APIError auth_category = NewAPIError(400, "");
  auth_category.Category = "authentication_error";
  APIError denied_category = NewAPIError(400, "");
  denied_category.Category = "permission_denied";
  // Has the same status as the plain 413 row; the overflow flag is what turns the answer to false.
  APIError overflow = NewAPIError(413, "too long");
  overflow.ContextLengthExceeded = true;
  // A row below repeats this status and body without the flag and expects false, which shows that
  // the text is not consulted.
  APIError rejected = NewAPIError(400, "bad tool call");
  rejected.RejectedToolCall = true;

  using Test = bool (*)(const Error&);
  // The function pointer lets one table drive several tests. The name is printed on a mismatch,
  // since the failing line is the same for all rows.
  struct Case {
    const char* name;
    Test test;
    Error err;
    bool want;
  };
  const Case cases[] = {
      {"auth 401", IsAuthError, Errorf("call: %w", API(401, "")), true},
      {"auth category", IsAuthError, API(auth_category), true},
      {"auth plain text", IsAuthError, NewError("API error 401"), false},
      {"auth 403", IsAuthError, API(403, ""), false},
      {"permission 403", IsPermissionError, API(403, ""), true},
      {"permission category", IsPermissionError, API(denied_category), true},
      {"permission 401", IsPermissionError, API(401, ""), false},
      {"too large", IsRequestTooLarge, API(413, "payload too large"), true},
      {"too large overflow", IsRequestTooLarge, API(overflow), false},
      {"too large 400", IsRequestTooLarge, API(400, ""), false},
      {"not found code", IsModelNotFound, API(400, R"({"error":{"code":"Model_Not_Found"}})"),
       true},
      {"no channel", IsModelNotFound, API(503, "No available channel for model x under group y"),
       true},
      {"anthropic 404", IsModelNotFound,
       API(404,
           R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-x"}})"),
       true},
      {"404 without model:", IsModelNotFound,
       API(404, R"({"type":"error","error":{"type":"not_found_error","message":"no such route"}})"),
       false},
      {"not_found_error not 404", IsModelNotFound, API(400, "not_found_error model: x"), false},
      {"rejected", IsRejectedToolCall, Errorf("turn: %w", API(rejected)), true},
      {"not rejected", IsRejectedToolCall, API(400, "bad tool call"), false},
      {"no error", IsAuthError, Error(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.test(c.err), c.want) << c.name;
}

TEST(ErrorTests, IsQuotaError) {
  // A 429 with an empty body says nothing about quota, so this case passes only through the
  // category.
  APIError category = NewAPIError(429, "");
  category.Category = "quota_exceeded";
  // An answer that quotes the request back: the user's message speaks of an insufficient balance
  // while the error itself says "invalid request". Searching the whole body for the wording would
  // wrongly report a quota failure.
  const std::string echo_body =
      R"({"error":{"message":"invalid request"},"messages":[{"role":"user","content":"my balance is insufficient balance"}]})";
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  const Case cases[] = {
      {"no error", Error(), false},
      {"402", API(402, ""), true},
      {"category", API(category), true},
      {"normalised body", API(400, "insufficient_quota"), true},
      {"quota body under 429", API(429, R"({"error":{"code":"insufficient_quota"}})"), true},
      {"echoed request content", API(400, echo_body), false},
      {"plain 500", API(500, "internal error"), false},
      {"plain text 402", NewError("API Error 402: payment required"), true},
      {"plain text wording", Errorf("stream: %w", NewError("账户余额不足")), true},
      {"plain text other", NewError("API error 500"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsQuotaError(c.err), c.want) << c.name;
}

// A loopback port nothing listens on.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, which asks the kernel to pick a free one; getsockname
  // then reads the choice. Closing the socket leaves the port without a listener, though another
  // process could claim it later, so it is used at once.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not compile
  // in a function returning int.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(ErrorTests, IsUnreachable) {
  // A real refused connection.
  auto client = net::NewHTTPClient();
  net::HTTPRequest req;
  // Goes through the real client, so the test also covers the kind of error the client itself
  // gives for a refusal, not just the hand-built ones.
  req.url = Sprintf("http://127.0.0.1:%d/v1/models", ClosedPort());
  auto resp = client->Do(Background(), std::move(req));
  // Fatal, since the next line reads the error of a failed result.
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(IsUnreachable(resp.err())) << resp.err().Message();

  const Error dns = HTTPErr(net::HTTPErrorKind::kDNS, "Could not resolve host: api.example.test");
  const Error refused = HTTPErr(net::HTTPErrorKind::kConnectionRefused, "Connection refused");
  // Joined with the refusal in one row below, where the certificate error must win and give false
  // although a refused connection alone gives true.
  const Error cert = HTTPErr(net::HTTPErrorKind::kTLSCertificate, "SSL certificate problem");
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  // Pairs of rows differ only in the cause: kConnect and the handshake time-out count by
  // themselves but not above DeadlineExceeded. A DNS failure joined with Canceled is false,
  // because cancellation is tested before anything else.
  const Case cases[] = {
      {"dns", Errorf("chat: %w", dns), true},
      {"our resolver", MakeError<cloudnet::DNSError>("api.example.test", "no such host"), true},
      {"gateway dial", MakeError<cloudGatewayDialError>(refused), true},
      {"refused", refused, true},
      {"interface down", HTTPErr(net::HTTPErrorKind::kConnect, "Network is unreachable"), true},
      {"dial under the caller's deadline",
       HTTPErr(net::HTTPErrorKind::kConnect, "Connection timed out", DeadlineExceeded), false},
      {"cancelled wrapping dns", Join(Canceled, dns), false},
      {"cancelled request", HTTPErr(net::HTTPErrorKind::kCanceled, "cancelled", Canceled), false},
      {"establishment", MakeError<cloudnet::EstablishmentError>(refused), true},
      {"establishment bad certificate",
       MakeError<cloudnet::EstablishmentError>(Join(refused, cert)), false},
      {"tls handshake timeout",
       HTTPErr(net::HTTPErrorKind::kTimeout, "net/http: TLS handshake timeout"), true},
      {"other timeout", HTTPErr(net::HTTPErrorKind::kTimeout, "Operation timed out"), false},
      {"tls handshake timeout at the caller's deadline",
       HTTPErr(net::HTTPErrorKind::kTimeout, "TLS handshake timeout", DeadlineExceeded), false},
      {"answered", API(503, "unavailable"), false},
      {"lost mid-body", HTTPErr(net::HTTPErrorKind::kConnectionLost, "Recv failure"), false},
      {"no error", Error(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsUnreachable(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace quelt::provider
