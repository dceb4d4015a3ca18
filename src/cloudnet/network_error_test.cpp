/*
 * Checks which code a failure gets, which failures count as transient, and what text and causes
 * the error records expose. The first three tests build error chains by hand, two of them from
 * tables whose rows name the situation they stand for. The last test sends requests over loopback
 * with the program's own HTTP client, so that the hand-built chains are matched by failures that
 * really occur.
 */
#include "cloudnet/network_error.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/context.h"
#include "base/format.h"
#include "net/http_client.h"
#include "testutil/http_test_server.h"

namespace quelt::cloudnet {
namespace {

// Method, URL and detail text are fixed, so a row differs only in kind and cause. Without a cause
// the record carries an empty error handle, which counts as success.
quelt::Error HTTPErr(net::HTTPErrorKind kind, quelt::Error cause = quelt::Error()) {
  return MakeError<net::HTTPError>(kind, "POST", "https://gateway.test/v1/chat/completions",
                                   "failure detail", cause);
}

// Builds the record directly instead of through WrapError, so a test can set a code that disagrees
// with the cause, or one outside the five, such as "SOMETHING_ELSE".
quelt::Error Classified(std::string_view code, quelt::Error cause) {
  return MakeError<Error>(std::string(code), cause);
}

// Rows that join two failures settle the order between them: cancellation beats a time-out, a
// certificate failure beats a deadline, a lookup beats a time-out, and a code already given beats
// whatever else is in the chain. Both `Join(timeout, dns)` and `Join(timeout, cert, timeout)` put
// the weaker failure first, so the position in the chain must not decide.
TEST(NetworkErrorTest, ClassifyFollowsPrecedenceThroughWholeChain) {
  using K = net::HTTPErrorKind;
  const quelt::Error cert = HTTPErr(K::kTLSCertificate);
  const quelt::Error timeout = HTTPErr(K::kTimeout);
  const quelt::Error dns = HTTPErr(K::kDNS);
  struct Case {
    const char* name;
    quelt::Error err;
    std::string_view want;
  } cases[] = {
      {"context canceled", Canceled, kCodeNetworkCancelled},
      {"request cancelled by its context", Wrap(HTTPErr(K::kCanceled, Canceled), "stream"),
       kCodeNetworkCancelled},
      {"cancelled with a time-out joined", Join(timeout, Wrap(Canceled, "route b")),
       kCodeNetworkCancelled},
      {"certificate", Wrap(cert, "dial"), kCodeTLSCertificateError},
      {"certificate beats a deadline", Join(DeadlineExceeded, cert), kCodeTLSCertificateError},
      // The certificate failure is the second transport error of the race: a search that
      // stops at the first HTTPError would miss it.
      {"certificate second among timed-out routes", Join(timeout, cert, timeout),
       kCodeTLSCertificateError},
      {"other TLS failure is no certificate failure", HTTPErr(K::kTLS), kCodeNetworkUnavailable},
      {"curl name lookup", dns, kCodeDNSError},
      {"our resolver", Wrap(MakeError<DNSError>("api.test", "encrypted DNS unavailable"), "dial"),
       kCodeDNSError},
      {"lookup beats a time-out", Join(timeout, dns), kCodeDNSError},
      {"deadline", Errorf("route: %w", DeadlineExceeded), kCodeNetworkTimeout},
      {"request cancelled by its deadline", HTTPErr(K::kCanceled, DeadlineExceeded),
       kCodeNetworkTimeout},
      {"transfer time limit", timeout, kCodeNetworkTimeout},
      {"socket ETIMEDOUT", PathErr("connect", "10.0.0.1:443", ETIMEDOUT), kCodeNetworkTimeout},
      {"refused", HTTPErr(K::kConnectionRefused), kCodeNetworkUnavailable},
      {"errno refused", ErrnoErr(ECONNREFUSED), kCodeNetworkUnavailable},
      {"connection lost", HTTPErr(K::kConnectionLost), kCodeNetworkUnavailable},
      {"plain error", NewError("no supported system proxy route"), kCodeNetworkUnavailable},
      {"classified code wins over the chain", Join(Classified(kCodeDNSError, timeout), Canceled),
       kCodeDNSError},
      {"establishment failure", MakeError<EstablishmentError>(Join(timeout, cert)),
       kCodeTLSCertificateError},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Classify(tc.err), tc.want);
    // Wrapping keeps the classification and the cause.
    quelt::Error wrapped = WrapError(tc.err);
    // The wrapper is itself a classified record, so classifying a second time has to return its
    // code unchanged.
    EXPECT_EQ(Classify(wrapped), tc.want);
    EXPECT_TRUE(Is(wrapped, tc.err));
  }
  // Success stands outside the table because WrapError leaves it as success, so there would be no
  // wrapped record or cause to check.
  EXPECT_EQ(Classify(quelt::Error()), "");
}

// The same failure appears bare and wrapped: a bare time-out gives false, and after WrapError it
// gives true. A retryable cause is therefore not enough without the classified record around it.
// That record may lie deeper in the chain, as the rewrapped lookup shows.
TEST(NetworkErrorTest, OnlyClassifiedRetryableFailuresAreTransient) {
  using K = net::HTTPErrorKind;
  struct Case {
    const char* name;
    quelt::Error err;
    bool want;
  } cases[] = {
      {"bare time-out", HTTPErr(K::kTimeout), false},
      {"bare deadline", DeadlineExceeded, false},
      {"wrapped time-out", WrapError(HTTPErr(K::kTimeout)), true},
      {"wrapped lookup, rewrapped", Wrap(WrapError(HTTPErr(K::kDNS)), "call model"), true},
      {"wrapped refusal", WrapError(HTTPErr(K::kConnectionRefused)), true},
      {"wrapped certificate", WrapError(HTTPErr(K::kTLSCertificate)), false},
      {"wrapped cancellation", WrapError(Canceled), false},
      {"unknown code", Classified("SOMETHING_ELSE", NewError("x")), false},
      {"success", quelt::Error(), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(IsTransient(tc.err), tc.want);
  }
}

TEST(NetworkErrorTest, TextsAndUnwrapping) {
  quelt::Error cause = NewError("dial tcp: lookup api.test: no such host");
  quelt::Error e = Classified(kCodeDNSError, cause);
  EXPECT_EQ(e.Message(), "云服务连接失败 (DNS_ERROR)");
  EXPECT_TRUE(Is(e, cause));

  // Join puts each member's text on its own line, and the establishment record adds nothing of its
  // own, so the expected text is exactly the two lines.
  quelt::Error joined = Join(NewError("route a: refused"), NewError("route b: timed out"));
  quelt::Error est = MakeError<EstablishmentError>(joined);
  EXPECT_EQ(est.Message(), "route a: refused\nroute b: timed out");
  EXPECT_TRUE(Is(est, joined));
  // The marker must be found beneath two layers, the classified record and a plain wrap, because
  // RoundTrip returns its failures through WrapError.
  EXPECT_TRUE(IsEstablishmentFailure(Wrap(WrapError(est), "official request")));
  EXPECT_FALSE(IsEstablishmentFailure(joined));
  EXPECT_FALSE(WrapError(quelt::Error()));

  EXPECT_EQ(MakeError<DNSError>("api.test", "no reachable public address").Message(),
            "lookup api.test: no reachable public address");
}

// The failures our own HTTP client produces classify as the network layer expects.
TEST(NetworkErrorTest, ClassifiesRealTransportFailures) {
  auto server = testutil::NewHTTPTestServer();
  ASSERT_TRUE(server.ok()) << server.err().Message();
  (*server)->Handle("*", "/hang", testutil::ResponseScript(200).Hang());

  // Obtains a port on which nothing listens: bind with port 0 lets the kernel choose a free one,
  // getsockname reads the choice back into addr, and close gives it up. A connection to it is then
  // refused, which the first row needs.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);
  std::string closed = Sprintf("http://127.0.0.1:%d/", ntohs(addr.sin_port));

  net::ClientOptions opts;
  // Without this a proxy set in the environment could take the loopback requests and change the
  // failures they end with.
  opts.proxy.mode = net::ProxyOptions::Mode::kNone;
  auto client = net::NewHTTPClient(opts);
  // The 60 seconds are only a backstop against a hang. The time-limit row must end through its own
  // 200 ms long before that.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  auto [cancelled, cancel_now] = WithCancel(ctx);
  // Cancels only the child context, before any request uses it. The other rows run on its parent,
  // which stays live.
  cancel_now();

  struct Case {
    const char* name;
    Context ctx;
    std::string url;
    std::chrono::nanoseconds timeout;
    std::string_view want;
  } cases[] = {
      {"refused", ctx, closed, std::chrono::nanoseconds(0), kCodeNetworkUnavailable},
      {"request time limit", ctx, (*server)->URL() + "/hang", std::chrono::milliseconds(200),
       kCodeNetworkTimeout},
      {"cancelled", cancelled, (*server)->URL() + "/hang", std::chrono::nanoseconds(0),
       kCodeNetworkCancelled},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    net::HTTPRequest req;
    req.url = tc.url;
    req.timeout = tc.timeout;
    // The hanging route sends its head, so its time limit ends the body instead.
    quelt::Error err;
    auto resp = client->Do(tc.ctx, std::move(req));
    if (resp.ok()) {
      err = (*resp)->ReadAll(tc.ctx).err();
    } else {
      err = resp.err();
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(Classify(err), tc.want) << err.Message();
  }
  cancel();
}

}  // namespace
}  // namespace quelt::cloudnet
