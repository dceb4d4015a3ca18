/*
 * Sends HTTP requests through libcurl and lets the caller pull the response body piece by piece.
 * Do fills a Call, SetUp checks the request and configures its curl handle, and the Call is then
 * posted to the Loop that carries out the transfer. Do waits on the Call's condition variable
 * until the response head arrives, and HTTPResponse::Read later drains the Call's buffer in the
 * same way. Both sides share the Call under its mutex. A response holds the Loop and the Call by
 * shared pointer, so it may outlive the client, and closing it releases the Call.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "net/curl_lazy.h"
#include "net/curl_loop.h"

namespace quelt::net {

namespace {

// curl's global setup must run before other curl use and is not thread-safe in older libraries, so
// clients built at the same time share one run.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Colons separate the fields of curl's address lists, so "::1" becomes "[::1]". Names, IPv4
// addresses and hosts already in brackets pass unchanged.
std::string BracketIPv6(const std::string& host) {
  return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

}  // namespace

namespace http_detail {
namespace {

// curl options are variadic and take a long, a pointer or a curl_off_t, with no conversion. T is
// passed on as deduced, so callers must write 1L or cast; a plain int would be the wrong type.
template <class T>
void SetOpt(CURL* e, CURLoption opt, T value) {
  curl_detail::EasySetopt(e, opt, value);
}

// Prepares the curl handle of a call. Fails with kInvalidRequest.
Error SetUp(Call& c, const HTTPRequest& req) {
  const ClientConfig& cfg = *c.config;
  const ClientOptions& opt = cfg.options;
  auto invalid = [&](std::string detail) {
    return c.Fail(HTTPErrorKind::kInvalidRequest, std::move(detail));
  };
  // A method follows the same token grammar as a field name. It ends up in the request line, where
  // a space or line break would change the request.
  if (!ValidHeaderFieldName(c.method)) return invalid(Sprintf("invalid method %q", c.method));
  Result<ProxyTarget> parts = ParseProxyTarget(c.url);
  if (!parts.ok()) return invalid(Sprintf("parse URL: %s", parts.err().Message()));
  if (parts->scheme != "http" && parts->scheme != "https") {
    return invalid(Sprintf("unsupported protocol scheme %q", parts->scheme));
  }
  if (parts->host.empty()) return invalid("no host in request URL");

  // An empty string means a direct connection. A bad proxy URL given to the constructor surfaces
  // here, as a kProxy failure of each call.
  Result<std::string> proxy = std::string();
  switch (opt.proxy.mode) {
    case ProxyOptions::Mode::kEnvironment:
      proxy = cfg.env.ProxyFor(*parts);
      break;
    case ProxyOptions::Mode::kNone:
      break;
    case ProxyOptions::Mode::kURL:
      proxy = cfg.fixed_proxy;
      break;
  }
  if (!proxy.ok()) return c.Fail(HTTPErrorKind::kProxy, proxy.err().Message(), proxy.err());
  c.via_proxy = !proxy->empty();
  c.dial_host = parts->host;
  if (c.via_proxy) {
    if (Result<ProxyTarget> pp = ParseProxyTarget(*proxy); pp.ok()) c.dial_host = pp->host;
  }

  for (const auto& [key, values] : req.header) {
    if (!ValidHeaderFieldName(key)) return invalid(Sprintf("invalid header field name %q", key));
    for (const std::string& v : values) {
      // A line break would end this field and start another, and a NUL would cut the value short
      // at c_str().
      if (v.find_first_of("\r\n", 0) != std::string::npos || v.find('\0') != std::string::npos) {
        return invalid(Sprintf("invalid header field value for %q", key));
      }
      // "Name;" is curl's way to send a field with an empty value.
      std::string line = v.empty() ? key + ";" : key + ": " + v;
      c.headers = curl_slist_append(c.headers, line.c_str());
    }
  }
  // POST, PUT and PATCH count as having a body even when it is empty, so curl still announces a
  // length of 0. A DELETE without a body takes the HTTPGET branch below.
  bool has_body =
      c.source || !c.body.empty() || c.method == "POST" || c.method == "PUT" || c.method == "PATCH";
  // curl adds fields the caller did not ask for; an empty "Name:" suppresses one.
  if (!req.header.Has("Accept")) c.headers = curl_slist_append(c.headers, "Accept:");
  // Otherwise curl may send "Expect: 100-continue" for larger bodies and hold them back while it
  // waits for the server's go-ahead.
  if (!req.header.Has("Expect")) c.headers = curl_slist_append(c.headers, "Expect:");
  if (has_body && !req.header.Has("Content-Type")) {
    c.headers = curl_slist_append(c.headers, "Content-Type:");
  }

  CURL* e = curl_easy_init();
  if (!e) return c.Fail(HTTPErrorKind::kOther, "cannot create a curl handle");
  c.easy = e;
  SetOpt(e, CURLOPT_URL, c.url.c_str());
  SetOpt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  SetOpt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Without this curl would collapse "/./" and "/../" in the path before sending it.
  SetOpt(e, CURLOPT_PATH_AS_IS, 1L);
  SetOpt(e, CURLOPT_NOSIGNAL, 1L);
  // A cancelled transfer must not wait for a name lookup in progress.
  SetOpt(e, CURLOPT_QUICK_EXIT, 1L);
  // curl gets the bare address of the Call here and for its callbacks, so the Call must stay alive
  // until curl is finished with the handle.
  SetOpt(e, CURLOPT_PRIVATE, static_cast<void*>(&c));
  SetOpt(e, CURLOPT_ERRORBUFFER, c.errbuf);
  SetOpt(e, CURLOPT_HEADERFUNCTION, &Loop::OnHeader);
  SetOpt(e, CURLOPT_HEADERDATA, static_cast<void*>(&c));
  SetOpt(e, CURLOPT_WRITEFUNCTION, &Loop::OnWrite);
  SetOpt(e, CURLOPT_WRITEDATA, static_cast<void*>(&c));
  SetOpt(e, CURLOPT_OPENSOCKETFUNCTION, &Loop::OnOpenSocket);
  SetOpt(e, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&c));
  // curl does not copy this list, which is why it is kept on the Call.
  SetOpt(e, CURLOPT_HTTPHEADER, c.headers);

  if (c.method == "HEAD") {
    SetOpt(e, CURLOPT_NOBODY, 1L);
  } else if (!has_body) {
    SetOpt(e, CURLOPT_HTTPGET, 1L);
    // HTTPGET selects a request without a body; this changes just the word sent, for example to
    // DELETE.
    if (c.method != "GET") SetOpt(e, CURLOPT_CUSTOMREQUEST, c.method.c_str());
  } else {
    SetOpt(e, CURLOPT_POST, 1L);
    if (c.source) {
      SetOpt(e, CURLOPT_READFUNCTION, &Loop::OnRead);
      SetOpt(e, CURLOPT_READDATA, static_cast<void*>(&c));
      SetOpt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.content_length));
    } else {
      SetOpt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
      // The size is set explicitly because curl would otherwise stop at the first NUL. curl keeps
      // this pointer without copying, so c.body must not change during the transfer.
      SetOpt(e, CURLOPT_POSTFIELDS, c.body.data());
    }
    if (c.method != "POST") SetOpt(e, CURLOPT_CUSTOMREQUEST, c.method.c_str());
  }

  // With 0 curl does not follow, and the 3xx response itself is returned.
  if (c.max_redirects > 0) {
    SetOpt(e, CURLOPT_FOLLOWLOCATION, 1L);
    SetOpt(e, CURLOPT_MAXREDIRS, static_cast<long>(c.max_redirects));
  }
  if (c.decode) {
    SetOpt(e, CURLOPT_ACCEPT_ENCODING, "");  // every encoding this curl decodes
  } else {
    SetOpt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  switch (req.version.value_or(opt.version)) {
    case HTTPVersion::kAuto:
      // Offers HTTP/2 over TLS and uses HTTP/1.1 for plain http.
      SetOpt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      break;
    case HTTPVersion::kHTTP1_1:
      SetOpt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      break;
    case HTTPVersion::kHTTP2PriorKnowledge:
      SetOpt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
      break;
  }
  if (!opt.user_agent.empty() && !req.header.Has("User-Agent")) {
    SetOpt(e, CURLOPT_USERAGENT, opt.user_agent.c_str());
  }

  // The proxy is decided here, NO_PROXY included: curl must not consult the environment again.
  SetOpt(e, CURLOPT_PROXY, proxy->c_str());
  SetOpt(e, CURLOPT_NOPROXY, "");
  // Keeps a proxy's reply to CONNECT away from OnHeader, where it could pass for the server's
  // response head.
  SetOpt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  auto ms = [](std::chrono::nanoseconds d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  if (opt.connect_timeout.count() > 0) {
    // The conversion truncates, and curl reads 0 as its own default timeout. 500 microseconds
    // becomes 0 ms, so it is raised to 1.
    SetOpt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, ms(opt.connect_timeout)));
  }
  if (opt.tcp_keepalive.count() > 0) {
    long secs = std::max(1L, ms(opt.tcp_keepalive) / 1000);
    SetOpt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    SetOpt(e, CURLOPT_TCP_KEEPIDLE, secs);
    SetOpt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  // curl reads 0 as no age limit, so a timeout under one second is raised to 1.
  SetOpt(e, CURLOPT_MAXAGE_CONN, std::max(1L, ms(opt.idle_conn_timeout) / 1000));
  // This is a minimum; newer TLS versions stay allowed.
  SetOpt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!opt.ca_file.empty()) SetOpt(e, CURLOPT_CAINFO, opt.ca_file.c_str());

  // Both lists belong to the client's config, and curl uses them in place rather than copying
  // them.
  if (cfg.pinned) SetOpt(e, CURLOPT_RESOLVE, cfg.pinned);
  if (cfg.connect_to) SetOpt(e, CURLOPT_CONNECT_TO, cfg.connect_to);
  if (!opt.interface.empty()) {
    // The "if!" prefix makes curl take the value as an interface name and never as a host name.
    std::string iface = "if!" + opt.interface;
    SetOpt(e, CURLOPT_INTERFACE, iface.c_str());  // curl copies strings
  }
  if (!opt.doh_url.empty()) SetOpt(e, CURLOPT_DOH_URL, opt.doh_url.c_str());
  return Error();
}

}  // namespace
}  // namespace http_detail

using http_detail::Call;
using http_detail::Loop;

// ---- HTTPError ---------------------------------------------------------------------------------

std::string_view HTTPErrorKindName(HTTPErrorKind kind) {
  switch (kind) {
    case HTTPErrorKind::kCanceled:
      return "canceled";
    case HTTPErrorKind::kTimeout:
      return "timeout";
    case HTTPErrorKind::kDNS:
      return "dns";
    case HTTPErrorKind::kConnectionRefused:
      return "connection refused";
    case HTTPErrorKind::kConnect:
      return "connect";
    case HTTPErrorKind::kDialRefused:
      return "dial refused";
    case HTTPErrorKind::kTLSCertificate:
      return "tls certificate";
    case HTTPErrorKind::kTLS:
      return "tls";
    case HTTPErrorKind::kProxy:
      return "proxy";
    case HTTPErrorKind::kTooManyRedirects:
      return "too many redirects";
    case HTTPErrorKind::kUnexpectedEOF:
      return "unexpected eof";
    case HTTPErrorKind::kConnectionLost:
      return "connection lost";
    case HTTPErrorKind::kProtocol:
      return "protocol";
    case HTTPErrorKind::kBodyTooLarge:
      return "body too large";
    case HTTPErrorKind::kBodySource:
      return "body source";
    case HTTPErrorKind::kInvalidRequest:
      return "invalid request";
    case HTTPErrorKind::kClosed:
      return "closed";
    case HTTPErrorKind::kOther:
      return "other";
  }
  // Reached for a value outside the enum. The switch has no default, so compilers can warn when a
  // new kind is left out.
  return "other";
}

HTTPError::HTTPError(HTTPErrorKind kind, std::string method, std::string url, std::string detail,
                     Error cause, int curl_code)
    : kind_(kind),
      method_(std::move(method)),
      url_(std::move(url)),
      detail_(std::move(detail)),
      cause_(std::move(cause)),
      curl_code_(curl_code) {}

bool HTTPError::Timeout() const {
  // A deadline on the caller's own context is reported as kCanceled with DeadlineExceeded as its
  // cause, and it counts as a timeout too.
  return kind_ == HTTPErrorKind::kTimeout ||
         (kind_ == HTTPErrorKind::kCanceled && Is(cause_, DeadlineExceeded));
}

std::string HTTPError::Message() const {
  // "Get", "Post": the method as the operation of a URL error is written.
  std::string op = AsciiLower(method_);
  // "GET" is lowered to "get" and then becomes "Get". The range check leaves a method that starts
  // with a digit or symbol alone.
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return Sprintf("%s %q: %s", op, url_, detail_);
}

std::vector<Error> HTTPError::Unwrap() const {
  // Exposing the cause lets Is and As look through an HTTPError to the error beneath it.
  if (!cause_) return {};
  return {cause_};
}

std::optional<HTTPErrorKind> HTTPErrorKindOf(const Error& err) {
  if (const HTTPError* e = As<HTTPError>(err)) return e->kind();
  return std::nullopt;
}

std::string DialAddress::Addr() const {
  return (ipv6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

// ---- HTTPResponse
// ----------------------------------------------------------------------------------

HTTPResponse::HTTPResponse(std::shared_ptr<Loop> loop, std::shared_ptr<Call> call)
    : loop_(std::move(loop)), call_(std::move(call)) {}

HTTPResponse::~HTTPResponse() { Close(); }

std::string HTTPResponse::Status() const { return std::to_string(status) + " " + status_text; }

void HTTPResponse::Close() {
  {
    std::lock_guard<std::mutex> lock(call_->mu);
    // The flag makes Close repeatable, so the destructor can follow an explicit Close. The lock is
    // dropped before ReleaseCall runs.
    if (released_) return;
    released_ = true;
  }
  http_detail::ReleaseCall(call_, http_detail::ClosedError(*call_));
}

Result<size_t> HTTPResponse::Read(const Context& ctx, std::span<char> buf) {
  Call* c = call_.get();
  AfterDoneHandle wake;  // declared before the lock: stopped only after the lock is released
  std::unique_lock<std::mutex> lock(c->mu);
  bool watching = false;
  for (;;) {
    // The order of checks matters. A stopped call fails at once, but buffered bytes are handed out
    // before a transfer error, the end of the body or a cancelled context is reported.
    if (c->stop) return c->stop;
    size_t avail = c->buf.size() - c->buf_off;
    if (avail > 0 || buf.empty()) {
      size_t n = std::min(avail, buf.size());
      std::memcpy(buf.data(), c->buf.data() + c->buf_off, n);
      c->buf_off += n;
      // buf_off marks what has been read. Space is given back once everything is consumed, which
      // avoids shifting the remaining bytes on each read.
      if (c->buf_off == c->buf.size()) {
        c->buf.clear();
        c->buf_off = 0;
      }
      bool post = c->recv_paused && !c->resume_posted &&
                  c->buf.size() - c->buf_off <= http_detail::kRecvLowWater;
      // Set under the lock so that later reads do not post a second resume. It is asked for when
      // the unread rest has fallen to the low-water mark, not after each read.
      if (post) c->resume_posted = true;
      lock.unlock();
      if (post) loop_->Post(Loop::Op::kResume, call_);
      return n;
    }
    if (c->done) {
      if (c->err) return c->err;
      return ErrEOF;
    }
    if (ctx.Done()) return ctx.Err();
    if (!watching) {
      watching = true;
      // The callback takes the same mutex, so registering it with the lock held could deadlock if
      // it ran at once. State may change while unlocked, hence the fresh pass through the checks.
      lock.unlock();
      wake = ctx.AfterDone([c] {
        // Taking the mutex keeps the notification from falling between the ctx.Done() check and
        // the wait, where it would be lost.
        std::lock_guard<std::mutex> g(c->mu);
        c->cv.notify_all();
      });
      lock.lock();
      continue;
    }
    c->cv.wait(lock);
  }
}

Result<std::string> HTTPResponse::ReadSome(const Context& ctx, size_t max) {
  // At least one byte, because Read answers an empty buffer with 0, which says nothing about the
  // end of the body.
  std::string out(std::max<size_t>(max, 1), '\0');
  QUELT_ASSIGN_OR_RETURN(size_t n, Read(ctx, out));
  out.resize(n);
  return out;
}

Result<std::string> HTTPResponse::ReadAll(const Context& ctx) {
  std::string out;
  for (;;) {
    Result<std::string> part = ReadSome(ctx);
    if (!part.ok()) {
      // The end of the body is the success case here. On another error the bytes gathered so far
      // are dropped.
      if (Is(part.err(), ErrEOF)) return out;
      return part.err();
    }
    out += *part;
  }
}

// ---- HTTPClient --------------------------------------------------------------------------------

HTTPClient::HTTPClient(ClientOptions options) {
  GlobalInit();
  auto cfg = std::make_shared<http_detail::ClientConfig>();
  if (options.proxy.mode == ProxyOptions::Mode::kEnvironment) {
    cfg->env = options.proxy.environment ? *options.proxy.environment : ReadProxyEnvironment();
  }
  if (options.proxy.mode == ProxyOptions::Mode::kURL) {
    // A constructor cannot return an error, so the Result is stored as it is and checked in SetUp.
    cfg->fixed_proxy = NormalizeProxy(options.proxy.url);
  }
  for (const PinnedAddress& p : options.pinned) {
    std::string entry = p.host + ":" + std::to_string(p.port) + ":";
    for (size_t i = 0; i < p.ips.size(); ++i) {
      entry += (i ? "," : "") + BracketIPv6(p.ips[i]);
    }
    cfg->pinned = curl_slist_append(cfg->pinned, entry.c_str());
  }
  for (const ConnectTo& t : options.connect_to) {
    // Port 0 is written as an empty field, which curl takes as any port on the left and an
    // unchanged port on the right: "a.test::[::1]:8443".
    std::string entry = BracketIPv6(t.host) + ":" + (t.port ? std::to_string(t.port) : "") + ":" +
                        BracketIPv6(t.to_host) + ":" + (t.to_port ? std::to_string(t.to_port) : "");
    cfg->connect_to = curl_slist_append(cfg->connect_to, entry.c_str());
  }
  // Moved last, since the loops above still read options; from here on the values are in
  // cfg->options.
  cfg->options = std::move(options);
  loop_ = std::make_shared<Loop>(cfg->options.max_idle_conns);
  config_ = std::move(cfg);
}

HTTPClient::~HTTPClient() = default;

const ClientOptions& HTTPClient::options() const { return config_->options; }

void HTTPClient::CloseIdleConnections() { loop_->Post(Loop::Op::kCloseIdle, nullptr); }

Result<std::unique_ptr<HTTPResponse>> HTTPClient::Do(const Context& ctx, HTTPRequest req) {
  auto c = std::make_shared<Call>();
  const ClientOptions& opt = config_->options;
  c->loop = loop_.get();
  c->config = config_;
  c->method = req.method.empty() ? "GET" : req.method;
  c->url = req.url;
  if (!loop_->ok()) return c->Fail(HTTPErrorKind::kOther, "cannot create a curl multi handle");
  // A context that is already done fails before a handle is created or anything is sent.
  if (ctx.Done()) {
    Error cause = ctx.Err();
    return c->Fail(HTTPErrorKind::kCanceled, cause.Message(), cause);
  }
  // Must come before SetUp, which gives curl a pointer into c->body. The header, version and
  // length it reads from req are untouched by these moves.
  c->body = std::move(req.body);
  c->source = std::move(req.body_source);
  c->max_body = req.max_body_bytes.value_or(opt.max_body_bytes);
  c->max_redirects = std::max(0, req.max_redirects.value_or(opt.max_redirects));
  // A caller who sets Accept-Encoding is taken to handle the encoding, so the body is delivered as
  // received.
  c->decode = req.decompress.value_or(opt.decompress) && !req.header.Has("Accept-Encoding");
  QUELT_RETURN_IF_ERROR(http_detail::SetUp(*c, req));

  c->timeout = req.timeout.count() > 0 ? req.timeout : opt.timeout;
  c->caller_ctx = ctx;
  // The call's context ends with the caller's. With no positive timeout in the request or the
  // client it has no deadline but can still be cancelled.
  std::tie(c->ctx, c->cancel) =
      c->timeout.count() > 0 ? WithTimeout(ctx, c->timeout) : WithCancel(ctx);
  if (c->source) c->pump.Go([p = c.get()] { http_detail::Pump(p); });
  c->on_ctx_done = c->ctx.AfterDone([p = c.get()] { http_detail::OnContextDone(p); });
  // Posted last: from here the loop may use the call at the same time, so its fields must already
  // be filled in.
  loop_->Post(Loop::Op::kAdd, c);

  Error err;
  http_detail::Head head;
  {
    std::unique_lock<std::mutex> lock(c->mu);
    // Waits for the head, not the body. done without a head means the transfer failed early, and
    // stop takes precedence even over a head that has arrived.
    c->cv.wait(lock, [&] { return c->head_ready || c->done || c->stop; });
    if (c->stop) {
      err = c->stop;
    } else if (c->head_ready) {
      head = std::move(c->head);
    } else {
      err = c->err ? c->err : c->Fail(HTTPErrorKind::kOther, "transfer ended without a response");
    }
  }
  if (err) {
    // No response object exists on this path, so the call is released here; otherwise
    // HTTPResponse::Close does it.
    http_detail::ReleaseCall(c, err);
    return err;
  }
  auto resp = std::make_unique<HTTPResponse>(loop_, c);
  resp->status = head.status;
  resp->status_text = std::move(head.status_text);
  resp->proto = std::move(head.proto);
  resp->header = std::move(head.header);
  resp->url = std::move(head.url);
  resp->remote_addr = std::move(head.remote_addr);
  resp->content_length = head.content_length;
  resp->uncompressed = head.uncompressed;
  return resp;
}

std::shared_ptr<HTTPClient> NewHTTPClient(ClientOptions options) {
  return std::make_shared<HTTPClient>(std::move(options));
}

}  // namespace quelt::net
