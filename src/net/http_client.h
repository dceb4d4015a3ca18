// HTTPClient: the one HTTP client of the program, on libcurl.
//
// A client owns one transfer thread that drives every request of the client through a single curl
// multi handle, so requests share a connection pool (HTTP/1.1 keep-alive, HTTP/2 multiplexing).
// `Do` sends a request and returns as soon as the response head has arrived; the body then
// streams through `HTTPResponse::Read`. A request ends promptly when its context ends, also while
// no byte flows, and reports the context's error. Clients are safe for concurrent use and are meant
// to be held for a long time (one per provider, one per route policy).
//
// Connections follow the proxies of the environment unless told otherwise, speak HTTP/2 where a
// TLS server offers it, verify TLS against the system's trust store, and decode gzip and deflate
// bodies. The route options (pinned addresses, connect-to rules, a bound interface, an open-socket
// hook that sees each address before it is dialled) let callers decide where connections go.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/http_types.h"
#include "net/proxy_env.h"

namespace quelt::net {

namespace http_detail {
struct Call;
class Loop;
struct ClientConfig;
}  // namespace http_detail

// A request body produced piece by piece while the request is sent. Read is called from a task
// of the request (never from the client's transfer thread), one call at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills buf with the next bytes and returns how many; 0 at the end of the body. Blocks until
  // some bytes are available; returns ctx's error when ctx ends first (the request was cancelled
  // or already finished). An error fails the request with it.
  virtual Result<size_t> Read(const Context& ctx, std::span<char> buf) = 0;
};

enum class HTTPVersion {
  kAuto,                 // HTTP/2 over TLS when the server offers it (ALPN), else HTTP/1.1
  kHTTP1_1,              // HTTP/1.1 only
  kHTTP2PriorKnowledge,  // HTTP/2 without negotiation, also on cleartext ("h2c")
};

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  Header header;
  // The body when body_source is null. POST, PUT and PATCH always send one (maybe empty).
  std::string body;
  // A body read while it is sent. With content_length -1 it goes out chunked on HTTP/1.1.
  std::shared_ptr<BodySource> body_source;
  int64_t content_length = -1;

  // Limit of the whole exchange, body included; 0 takes the client's.
  std::chrono::nanoseconds timeout{0};
  // How many redirects to follow; 0 returns a redirect answer as it is. Unset: the client's.
  std::optional<int> max_redirects;
  // Largest body Read may deliver; reading past it fails with kBodyTooLarge. -1: no limit.
  // Unset: the client's.
  std::optional<int64_t> max_body_bytes;
  std::optional<HTTPVersion> version;
  // Ask for compressed bodies and decode them. Unset: the client's. A request that sets its own
  // Accept-Encoding header gets the body as sent, never decoded.
  std::optional<bool> decompress;
};

// Where proxies come from.
struct ProxyOptions {
  enum class Mode {
    kEnvironment,  // HTTPS_PROXY, HTTP_PROXY, ALL_PROXY, NO_PROXY (and lower-case forms)
    kNone,         // always direct
    kURL,          // always through url (http, https, socks4, socks5, socks5h; user:pass@ allowed)
  };
  Mode mode = Mode::kEnvironment;
  std::string url;
  // kEnvironment: these settings. Unset: the process environment, read once when the client is
  // made (ReadProxyEnvironment).
  std::optional<ProxyEnvironment> environment;
};

// One address a new connection is about to be opened to.
struct DialAddress {
  // The name the address was found for: the request URL's host, or the proxy's host when the
  // connection goes to a proxy. (Connect-to rules and pinned addresses change the address, not
  // this name.)
  std::string host;
  bool via_proxy = false;
  std::string ip;  // "192.0.2.1", "2001:db8::1"
  uint16_t port = 0;
  bool ipv6 = false;

  // "192.0.2.1:443", "[2001:db8::1]:443".
  std::string Addr() const;
};

// What the open-socket hook decides for one address.
struct DialDecision {
  // Set: the address is not dialled. When no address of the request connects, the request fails
  // with kDialRefused wrapping this error.
  Error refuse;

  static DialDecision Allow() { return {}; }
  static DialDecision Refuse(Error err) { return {std::move(err)}; }
};

// Called for every address before a new connection is opened to it (reused connections were
// checked when they were opened). It runs on the client's transfer thread, so while it blocks no
// other request of this client makes progress: keep it short, or bound it by ctx (the request's
// context).
using OpenSocketHook = std::function<DialDecision(const Context& ctx, const DialAddress& addr)>;

// Answers for host:port come from ips instead of the resolver.
struct PinnedAddress {
  std::string host;
  uint16_t port = 0;
  std::vector<std::string> ips;
};

// Connections for host:port go to to_host:to_port instead (TLS still checks host's name). An
// empty host or a port of 0 matches any; an empty to_host or a to_port of 0 keeps the original.
struct ConnectTo {
  std::string host;
  uint16_t port = 0;
  std::string to_host;
  uint16_t to_port = 0;
};

struct ClientOptions {
  ProxyOptions proxy;
  // Defaults of every request.
  std::chrono::nanoseconds timeout{0};  // 0: none
  int max_redirects = 10;
  int64_t max_body_bytes = -1;
  HTTPVersion version = HTTPVersion::kAuto;
  bool decompress = true;
  std::string user_agent;  // sent unless a request sets its own; empty: none

  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds tcp_keepalive = std::chrono::seconds(30);  // 0: off
  std::chrono::nanoseconds idle_conn_timeout = std::chrono::seconds(90);
  int max_idle_conns = 100;
  // A PEM bundle to trust instead of the system's store; empty: the system's.
  std::string ca_file;

  // Route.
  std::vector<PinnedAddress> pinned;
  std::vector<ConnectTo> connect_to;
  std::string interface;  // bind every connection to this network interface (by name)
  std::string doh_url;    // resolve names with this DNS-over-HTTPS service
  OpenSocketHook open_socket;
};

// What went wrong with a request.
enum class HTTPErrorKind {
  kCanceled,           // the caller's context ended (Is Canceled or DeadlineExceeded)
  kTimeout,            // the request's or the client's time limit, or a connect time-out
  kDNS,                // a name (of the host or the proxy) could not be resolved
  kConnectionRefused,  // the peer refused the connection
  kConnect,            // any other failure to connect (unreachable, bound interface unusable)
  kDialRefused,        // the open-socket hook refused every address (wraps the hook's error)
  kTLSCertificate,     // the peer's certificate failed verification
  kTLS,                // any other TLS failure
  kProxy,              // the proxy refused the tunnel or failed its handshake
  kTooManyRedirects,
  kUnexpectedEOF,   // the body ended before its announced end (Is ErrUnexpectedEOF)
  kConnectionLost,  // the connection failed while sending or receiving
  kProtocol,        // the peer's answer broke HTTP (or its content encoding)
  kBodyTooLarge,    // the body exceeded max_body_bytes
  kBodySource,      // the request's BodySource failed (wraps its error)
  kInvalidRequest,  // bad URL, unsupported scheme, bad header
  kClosed,          // the response was closed, or the client is gone (Is ErrClosed)
  kOther,
};

std::string_view HTTPErrorKindName(HTTPErrorKind kind);

// A failed request: `Get "https://host/path": <detail>`. Found with As<HTTPError>.
class HTTPError final : public ErrorBase {
 public:
  HTTPError(HTTPErrorKind kind, std::string method, std::string url, std::string detail,
            Error cause = Error(), int curl_code = 0);
  HTTPErrorKind kind() const { return kind_; }
  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  // curl's text (or ours) without the method and URL.
  const std::string& detail() const { return detail_; }
  // curl's result code, 0 when the failure was not curl's.
  int curl_code() const { return curl_code_; }
  // A time limit ended the request: kTimeout, or a caller's context that passed its deadline.
  bool Timeout() const;

  std::string Message() const override;
  std::vector<Error> Unwrap() const override;

 private:
  HTTPErrorKind kind_;
  std::string method_, url_, detail_;
  Error cause_;
  int curl_code_;
};

// The kind of the first HTTPError in err's chain; nullopt when there is none.
std::optional<HTTPErrorKind> HTTPErrorKindOf(const Error& err);

// A response whose head has arrived. The body streams through Read until ErrEOF: each read
// returns as soon as any bytes are there, so a stream of server-sent events is consumed by
// feeding every ReadSome result to an incremental parser until ErrEOF. Destroying or closing the
// response ends its transfer if it is still running. Read and Close may be called from different
// tasks.
class HTTPResponse {
 public:
  ~HTTPResponse();
  HTTPResponse(const HTTPResponse&) = delete;
  HTTPResponse& operator=(const HTTPResponse&) = delete;

  int status = 0;
  std::string status_text;  // reason phrase as sent, else the standard one ("OK")
  std::string proto;        // "HTTP/1.1", "HTTP/2"
  Header header;
  std::string url;          // after redirects
  std::string remote_addr;  // "ip:port" of the connection (of the proxy, behind one)
  // Announced body length; -1 when unknown or when the body is decoded.
  int64_t content_length = -1;
  // The body was sent compressed and is delivered decoded (Content-Encoding and Content-Length
  // were removed from header).
  bool uncompressed = false;

  // "200 OK".
  std::string Status() const;

  // Copies the next body bytes into buf, waiting until at least one is there. Returns how many;
  // ErrEOF at the end of the body; the transfer's error when it failed (after the bytes that came
  // before the failure); ctx's error when ctx ends first (the transfer goes on).
  Result<size_t> Read(const Context& ctx, std::span<char> buf);
  // Like Read, returning up to max bytes as a string.
  Result<std::string> ReadSome(const Context& ctx, size_t max = 64 * 1024);
  // Reads the rest of the body.
  Result<std::string> ReadAll(const Context& ctx);
  // Ends the transfer if it is still running; later reads fail with kClosed. Idempotent.
  void Close();

  // Made by HTTPClient::Do.
  HTTPResponse(std::shared_ptr<http_detail::Loop> loop, std::shared_ptr<http_detail::Call> call);

 private:
  std::shared_ptr<http_detail::Loop> loop_;
  std::shared_ptr<http_detail::Call> call_;
  bool released_ = false;  // guarded by the call's mutex
};

class HTTPClient {
 public:
  explicit HTTPClient(ClientOptions options);
  // Stops accepting requests. Responses still open keep their transfers (and the transfer
  // thread) until they are closed; the last one to go joins the thread.
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends req and waits for the response head. Any status is a response, not an error; errors
  // are transport failures (HTTPError), the context's end included.
  Result<std::unique_ptr<HTTPResponse>> Do(const Context& ctx, HTTPRequest req);

  // Closes the pooled connections no request uses. With requests in flight, the pool is
  // dropped once the last of them ends.
  void CloseIdleConnections();

  const ClientOptions& options() const;

 private:
  std::shared_ptr<const http_detail::ClientConfig> config_;
  std::shared_ptr<http_detail::Loop> loop_;
};

std::shared_ptr<HTTPClient> NewHTTPClient(ClientOptions options = {});

}  // namespace quelt::net
