/*
 * Carries each MCP message in an HTTP POST and picks the matching answer out of a JSON body or an
 * event stream. `HTTPClient` hands its base class an `HTTPConnection`, which frames messages and
 * keeps the session state. Requests go down through `Send`, which follows redirects, and
 * `RoundTrip`, which adds headers and token for one hop. Replies come back as a `Response` that
 * owns the request's cancel function and counts body bytes. On the way up, `HTTPClient` maps login
 * failures to two fixed errors that callers can test for.
 */
#include "mcp/http_client.h"

#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "mcp/rpc_pending.h"
#include "mcp/wire.h"
#include "net/sse.h"

namespace quelt::mcp {
namespace {

constexpr int kMaxRedirects = 10;
// Bounds the two best-effort requests, the cancel note in `Call` and the DELETE in `Close`. Both
// run on a background context, so without this limit a silent server could hold up the caller.
constexpr std::chrono::seconds kCourtesyTimeout{2};

Error ErrResponseTooLarge() {
  return Errorf("MCP HTTP response exceeds %d bytes", kMaxHTTPResponseBytes);
}

// Empty when the text does not parse or lacks a scheme or host. `authorize` rules out an empty
// origin before comparing, so two unusable URLs never count as the same place.
std::string OriginOf(std::string_view raw) {
  Result<url::URL> u = url::Parse(raw);
  if (!u.ok() || u.value().Scheme.empty() || u.value().Host.empty()) return "";
  return u.value().Scheme + "://" + u.value().Host;
}

// Drops parameters and case: `Text/Event-Stream; charset=utf-8` gives `text/event-stream`.
// `RoundTrip` and `Exchange` both decide by this value and must agree, or a long stream would hit
// the limit meant for plain replies.
std::string MediaType(const net::Header& h) {
  std::string ct = h.Get("Content-Type");
  size_t semi = ct.find(';');
  if (semi != std::string::npos) ct.resize(semi);
  return AsciiLower(TrimSpace(ct));
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The wire of one HTTP session: each request is a POST whose reply is one JSON message or an
// event stream carrying the answer (and perhaps requests of the server, answered by POSTs).
class HTTPConnection final : public Connection {
 public:
  HTTPConnection(std::string url, mcpHTTPRoundTripper rt) : url_(std::move(url)), rt_(rt) {}
  ~HTTPConnection() override { (void)Close(); }

  Result<std::string> Call(const Context& ctx, std::string_view method,
                           std::string params) override {
    if (closed_.load()) return NewError("MCP client is not connected");
    // Ids start at 1, and the atomic increment keeps concurrent calls apart. The same text goes
    // into the request and is what `Handle` compares replies with.
    std::string id = std::to_string(++next_id_);
    Result<std::string> r = Exchange(ctx, id, method, wire::Request(id, method, params));
    if (!r.ok() && ctx.Done()) {
      // `ctx` has already ended, so a note sent under it would be cancelled too. The caller then
      // gets `ctx.Err()` rather than the transport error that the cancellation led to.
      auto [cctx, cancel] = WithTimeout(Background(), kCourtesyTimeout);
      std::string note = Sprintf(R"({"requestId":%s,"reason":%q})", id, ctx.Err().Message());
      (void)Post(cctx, wire::Request("", "notifications/cancelled", note));
      cancel();
      return ctx.Err();
    }
    return r;
  }

  Error Notify(const Context& ctx, std::string_view method, std::string params) override {
    if (closed_.load()) return NewError("MCP client is not connected");
    // The empty id marks a notification, which gets no answer; the HTTP status alone decides
    // success, and the body of a 2xx reply is closed unread.
    Result<std::unique_ptr<mcpHTTPRoundTripper::Response>> resp =
        Post(ctx, wire::Request("", method, params));
    if (!resp.ok()) return resp.err();
    Error err = StatusError(*resp.value(), method);
    resp.value()->Close();
    return err;
  }

  void SetProtocolVersion(std::string_view version) override {
    MutexLock lock(mu_);
    protocol_version_ = std::string(version);
  }

  Error Close() override {
    // The exchange lets one caller through, so an explicit `Close` followed by the destructor
    // sends at most one DELETE.
    if (closed_.exchange(true)) return Error();
    std::string session = SessionID();
    if (session.empty()) return Error();
    // Tell the server the session is over; a server that does not care is fine too.
    net::HTTPRequest req;
    req.method = "DELETE";
    req.url = url_;
    req.header.Set("Mcp-Session-Id", session);
    auto [ctx, cancel] = WithTimeout(Background(), kCourtesyTimeout);
    auto resp = rt_.Send(ctx, std::move(req));
    if (resp.ok()) resp.value()->Close();
    cancel();
    return Error();
  }

 private:
  std::string SessionID() const {
    MutexLock lock(mu_);
    return session_id_;
  }

  Result<std::unique_ptr<mcpHTTPRoundTripper::Response>> Post(const Context& ctx,
                                                              std::string body) {
    net::HTTPRequest req;
    req.method = "POST";
    req.url = url_;
    req.body = std::move(body);
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Accept", "application/json, text/event-stream");
    {
      // The lock covers just the copying of the two strings. `Send` runs after it is released, so
      // a slow server does not block other calls. A header is left out while its value is empty,
      // as the session id is before a reply has supplied one.
      MutexLock lock(mu_);
      if (!session_id_.empty()) req.header.Set("Mcp-Session-Id", session_id_);
      if (!protocol_version_.empty()) req.header.Set("Mcp-Protocol-Version", protocol_version_);
    }
    return rt_.Send(ctx, std::move(req));
  }

  Error StatusError(mcpHTTPRoundTripper::Response& resp, std::string_view method) {
    int status = resp.http().status;
    if (status >= 200 && status < 300) return Error();
    // The body only adds detail to the message. If it cannot be read, the error falls back to the
    // status, so a second failure does not hide the first.
    Result<std::string> body = resp.ReadAll(Background());
    std::string text = body.ok() ? std::string(TrimSpace(body.value())) : std::string();
    if (text.size() > 512) text.resize(512);
    if (text.empty()) return Errorf("sending %q: %s", method, resp.http().Status());
    return Errorf("sending %q: %s: %s", method, resp.http().Status(), text);
  }

  // Handles one message of a reply; sets *answer when it is the answer to id.
  Error Handle(const Context& ctx, std::string_view data, std::string_view id,
               std::string_view method, std::optional<Result<std::string>>* answer) {
    wire::Message msg;
    if (Error err = wire::Decode(data, &msg)) return err;
    switch (wire::KindOf(msg)) {
      case wire::Kind::kResponse:
        // A response to some other id is skipped, not reported: a stream is read further, while a
        // plain reply ends in the "held no answer" error of `Exchange`.
        if (msg.id.bytes != id) return Error();
        // An RPC error is still an answer, so it goes into `*answer` and the returned `Error`
        // stays empty. A non-empty return means the message could not be decoded, and it ends the
        // exchange.
        if (!msg.error.empty()) {
          wire::ErrorObject eo;
          (void)json::Unmarshal(msg.error.bytes, &eo);
          *answer =
              Result<std::string>(MakeError<RPCError>(std::string(method), eo.code, eo.message));
        } else {
          *answer = Result<std::string>(std::move(msg.result.bytes));
        }
        return Error();
      case wire::Kind::kRequest: {
        // Replies at once in a POST of its own, since the server may hold back the awaited answer
        // until it hears from us. A failure of that POST is ignored because the answer can still
        // arrive on the open stream.
        std::string reply =
            msg.method == "ping"
                ? wire::Result(msg.id.bytes, "{}")
                : wire::ErrorReply(msg.id.bytes, wire::kMethodNotFound, "Method not found");
        auto resp = Post(ctx, std::move(reply));
        if (resp.ok()) resp.value()->Close();
        return Error();
      }
      default:
        return Error();
    }
  }

  Result<std::string> Exchange(const Context& ctx, std::string_view id, std::string_view method,
                               std::string body) {
    Result<std::unique_ptr<mcpHTTPRoundTripper::Response>> sent = Post(ctx, std::move(body));
    if (!sent.ok()) return sent.err();
    mcpHTTPRoundTripper::Response& resp = *sent.value();
    if (Error err = StatusError(resp, method)) return err;
    std::string session = resp.http().header.Get("Mcp-Session-Id");
    // Reached only after a 2xx status. A reply without the header leaves the earlier session id in
    // place.
    if (!session.empty()) {
      MutexLock lock(mu_);
      session_id_ = session;
    }
    std::optional<Result<std::string>> answer;
    std::string media = MediaType(resp.http().header);
    if (media == "text/event-stream") {
      net::SSEParser::Options opts;
      opts.max_event_bytes = kMaxHTTPResponseBytes;
      opts.max_line_bytes = kMaxHTTPResponseBytes + 8;  // "data: " and its line end
      net::SSEParser parser(opts);
      std::vector<char> buf(64 * 1024);
      std::vector<net::SSEEvent> events;
      // One read may bring part of an event or several events; the parser lives outside the loop
      // so that a partial one carries over. The loop stops at the answer, not at the end of the
      // stream, so a server may keep the stream open.
      while (!answer) {
        Result<size_t> n = resp.Read(ctx, std::span<char>(buf.data(), buf.size()));
        if (!n.ok()) {
          if (Is(n.err(), ErrEOF)) return NewError("MCP HTTP stream ended without an answer");
          return n.err();
        }
        events.clear();
        if (Error err = parser.Feed(std::string_view(buf.data(), n.value()), &events)) {
          // Gives an oversized event the same error as an oversized plain body.
          if (Is(err, net::ErrSSEEventTooLarge) || Is(err, net::ErrSSELineTooLong)) {
            return ErrResponseTooLarge();
          }
          return err;
        }
        for (const net::SSEEvent& ev : events) {
          // An event without a type counts as `message`, the default of the event stream format.
          if (!ev.event.empty() && ev.event != "message") continue;
          // Resumable servers open a stream with an event that carries only its id.
          if (TrimSpace(ev.data).empty()) continue;
          if (Error err = Handle(ctx, ev.data, id, method, &answer)) return err;
          if (answer) break;
        }
      }
      resp.Close();
      return std::move(*answer);
    }
    Result<std::string> data = resp.ReadAll(ctx);
    if (!data.ok()) return data.err();
    // A plain body is one message. If it is a notification or a server request, `Handle` succeeds
    // without setting `answer`, hence the check that follows.
    if (Error err = Handle(ctx, data.value(), id, method, &answer)) return err;
    if (!answer) return Errorf("MCP HTTP reply to %q held no answer", method);
    return std::move(*answer);
  }

  std::string url_;
  mcpHTTPRoundTripper rt_;
  std::atomic<int64_t> next_id_{0};
  std::atomic<bool> closed_{false};
  mutable Mutex mu_;
  std::string session_id_ QUELT_GUARDED_BY(mu_);
  std::string protocol_version_ QUELT_GUARDED_BY(mu_);
};

}  // namespace

std::map<std::string, std::string> expandHeaders(const std::map<std::string, std::string>& h) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : h) {
    // Expansion needs the `$` in first place and takes the whole rest as the name: `$TOKEN` is
    // looked up, `Bearer $TOKEN` is kept as written. An unset variable yields an empty value, and
    // the header is still sent.
    if (v.starts_with("$")) {
      const char* env = getenv(v.substr(1).c_str());
      out[k] = env ? env : "";
    } else {
      out[k] = v;
    }
  }
  return out;
}

Error officialAuthError(const Error& err) {
  if (!err) return err;
  // The text is searched as well because an error rebuilt around the login message no longer
  // satisfies `Is`. Returning the fixed object restores that identity for `IsLoginError`.
  if (Is(err, ErrLoginExpired) ||
      err.Message().find(ErrLoginExpired.Message()) != std::string::npos) {
    return ErrLoginExpired;
  }
  if (Is(err, ErrLoginRequired) ||
      err.Message().find(ErrLoginRequired.Message()) != std::string::npos) {
    return ErrLoginRequired;
  }
  return err;
}

bool IsLoginError(const Error& err) {
  return Is(err, ErrLoginRequired) || Is(err, ErrLoginExpired);
}

// ---- round tripper ----

mcpHTTPRoundTripper::Response::Response(std::unique_ptr<net::HTTPResponse> resp, CancelFunc cancel,
                                        AfterDoneHandle binding, bool limited)
    : resp_(std::move(resp)),
      cancel_(std::move(cancel)),
      binding_(std::move(binding)),
      limited_(limited) {}

mcpHTTPRoundTripper::Response::~Response() { Close(); }

// May be called repeatedly, and the destructor calls it, so a `Response` dropped on an early
// return still releases its request. The lifetime hook is stopped before the request is cancelled.
void mcpHTTPRoundTripper::Response::Close() {
  if (closed_) return;
  closed_ = true;
  binding_.Stop();
  if (cancel_) cancel_();
  resp_->Close();
}

Result<size_t> mcpHTTPRoundTripper::Response::Read(const Context& ctx, std::span<char> buf) {
  if (!limited_) return resp_->Read(ctx, buf);
  if (exceeded_) return ErrResponseTooLarge();
  // Asks for one byte beyond the allowance to tell a body that ends exactly at the limit from a
  // longer one. With 10 bytes left it asks for up to 11: getting 10 is fine, getting 11 proves the
  // excess.
  size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(remaining_) + 1);
  Result<size_t> n = resp_->Read(ctx, buf.subspan(0, want));
  if (!n.ok()) return n;
  if (static_cast<int64_t>(n.value()) > remaining_) {
    size_t within = static_cast<size_t>(remaining_);
    remaining_ = 0;
    // The bytes within the limit are still delivered; the error comes with the next read. With
    // nothing left to deliver it is returned right away.
    exceeded_ = true;
    if (within == 0) return ErrResponseTooLarge();
    return within;
  }
  remaining_ -= static_cast<int64_t>(n.value());
  return n;
}

Result<std::string> mcpHTTPRoundTripper::Response::ReadAll(const Context& ctx) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    Result<size_t> n = Read(ctx, std::span<char>(buf.data(), buf.size()));
    if (!n.ok()) {
      // End of body is the normal way out. Any other failure discards what was collected, so
      // callers never see a truncated body as success.
      if (Is(n.err(), ErrEOF)) return out;
      return n.err();
    }
    out.append(buf.data(), n.value());
  }
}

std::pair<std::string, bool> mcpHTTPRoundTripper::authorize(net::HTTPRequest& req) const {
  // Without a token function, an `Authorization` from the configured headers stays. With one, it
  // is replaced for the endpoint's own origin and removed for others.
  if (!bearerToken) return {"", false};
  std::string token(TrimSpace(bearerToken()));
  if (!bearerOrigin.empty() && AsciiEqualFold(bearerOrigin, OriginOf(req.url))) {
    if (!token.empty()) {
      req.header.Set("Authorization", "Bearer " + token);
      return {token, false};
    }
    req.header.Del("Authorization");
    // The `true` lets `RoundTrip` read a 401 as "not signed in"; the request itself is still sent,
    // so a server that needs no login works.
    return {"", true};
  }
  req.header.Del("Authorization");
  return {"", false};
}

Result<std::unique_ptr<mcpHTTPRoundTripper::Response>> mcpHTTPRoundTripper::RoundTrip(
    const Context& ctx, const net::HTTPRequest& original) const {
  net::HTTPRequest req = original;
  std::pair<Context, CancelFunc> bound_pair = WithCancel(ctx);
  const Context& bound = bound_pair.first;
  CancelFunc cancel = bound_pair.second;
  // The request ends with whichever comes first, the caller's context or the owner's lifetime.
  // Early returns below must call `release`; on success the `Response` takes over both the hook
  // and the cancel function.
  AfterDoneHandle binding = lifetime.AfterDone(cancel);
  auto release = [&] {
    binding.Stop();
    cancel();
  };
  // Configured headers go in before `authorize`, so that it has the last word on `Authorization`.
  for (const auto& [k, v] : headers) req.header.Set(net::CanonicalHeaderKey(k), v);
  auto [sent_token, missing] = authorize(req);
  // Redirects must surface in `Send`: each hop then comes back through here and the token decision
  // is made anew for its URL.
  req.max_redirects = 0;
  Result<std::unique_ptr<net::HTTPResponse>> resp = base->Do(bound, req);
  if (!resp.ok()) {
    release();
    return resp.err();
  }
  if (resp.value()->status == 401) {
    if (missing) {
      if (onAuthFailure) onAuthFailure(ErrLoginRequired);
      resp.value()->Close();
      release();
      return ErrLoginRequired;
    }
    if (!sent_token.empty()) {
      // A non-empty `sent_token` implies that `bearerToken` is set. Asking again helps only if the
      // token has changed since; the same token would just be refused again.
      std::string renewed(TrimSpace(bearerToken()));
      if (!renewed.empty() && renewed != sent_token) {
        net::HTTPRequest retry = original;
        for (const auto& [k, v] : headers) retry.header.Set(net::CanonicalHeaderKey(k), v);
        // Asks for the token once more, so the retry carries the newest one. If it has vanished by
        // now, nothing is resent and the first 401 stands.
        auto [retry_token, retry_missing] = authorize(retry);
        if (!retry_token.empty()) {
          retry.max_redirects = 0;
          resp.value()->Close();
          resp = base->Do(bound, retry);
          if (!resp.ok()) {
            release();
            return resp.err();
          }
        }
      }
      // For other methods, such as the DELETE of `Close`, the 401 is returned as an ordinary
      // response and does not report an expired login.
      if (resp.value()->status == 401 && original.method == "POST") {
        if (onAuthFailure) onAuthFailure(ErrLoginExpired);
        resp.value()->Close();
        release();
        return ErrLoginExpired;
      }
    }
  }
  bool limited = MediaType(resp.value()->header) != "text/event-stream";
  return std::make_unique<Response>(std::move(resp.value()), cancel, std::move(binding), limited);
}

Result<std::unique_ptr<mcpHTTPRoundTripper::Response>> mcpHTTPRoundTripper::Send(
    const Context& ctx, net::HTTPRequest req) const {
  for (int hop = 0;; ++hop) {
    Result<std::unique_ptr<Response>> resp = RoundTrip(ctx, req);
    if (!resp.ok()) return resp;
    int status = resp.value()->http().status;
    std::string location = resp.value()->http().header.Get("Location");
    if (!IsRedirect(status) || location.empty()) return resp;
    resp.value()->Close();
    if (refuseRedirects) return NewError("official connector redirect is not allowed");
    // `hop` counts from 0, so ten redirects are followed and the eleventh redirect response fails.
    if (hop >= kMaxRedirects) return Errorf("stopped after %d redirects", kMaxRedirects);
    Result<url::URL> base_url = url::Parse(req.url);
    if (!base_url.ok()) return base_url.err();
    // Resolves a relative `Location` against the URL of this hop, not against the endpoint.
    Result<url::URL> next = base_url.value().Parse(location);
    if (!next.ok()) return next.err();
    req.url = next.value().String();
    // 307 and 308 repeat the method and body; 301, 302 and 303 turn the request into a GET without
    // a body.
    if (status != 307 && status != 308 && req.method != "HEAD") {
      req.method = "GET";
      req.body.clear();
      req.header.Del("Content-Type");
    }
  }
}

// ---- client ----

HTTPClient::HTTPClient(std::string url, mcpHTTPRoundTripper rt)
    : url_(std::move(url)), rt_(std::move(rt)) {}

Error HTTPClient::authError(const Error& err) const {
  if (rt_.bearerToken) return officialAuthError(err);
  return err;
}

Error HTTPClient::ConnectContext(const Context& ctx) {
  // Works on a copy, so the lifetime and callback of this connection do not leak into `rt_` and a
  // later connect starts fresh.
  mcpHTTPRoundTripper rt = rt_;
  rt.lifetime = ctx;
  auto slot = std::make_shared<Mutex>();
  auto recorded = std::make_shared<Error>();
  // Holds the slot by shared pointer because the connection keeps this callback after
  // `ConnectContext` has returned.
  rt.onAuthFailure = [slot, recorded](const Error& err) {
    MutexLock lock(*slot);
    *recorded = err;
  };
  Error err = connectContext(ctx, std::make_shared<HTTPConnection>(url_, rt));
  if (!err) return err;
  {
    MutexLock lock(*slot);
    // The recorded error is preferred since it is the exact login error, whatever the handshake
    // made of it on the way up.
    if (*recorded) return *recorded;
  }
  return authError(err);
}

Result<std::vector<ToolDef>> HTTPClient::ListToolsContext(const Context& ctx) {
  auto r = sdkClient::ListToolsContext(ctx);
  if (!r.ok()) return authError(r.err());
  return r;
}

Result<CallToolResult> HTTPClient::CallTool(const Context& ctx, std::string_view name,
                                            std::string_view arguments) {
  auto r = sdkClient::CallTool(ctx, name, arguments);
  if (!r.ok()) return authError(r.err());
  return r;
}

std::shared_ptr<net::HTTPClient> SharedMCPHTTPClient() {
  // Held through a pointer that is never deleted, so connections closed during program exit can
  // still use the client.
  static std::shared_ptr<net::HTTPClient>* client = [] {
    net::ClientOptions opts;
    opts.max_redirects = 0;
    return new std::shared_ptr<net::HTTPClient>(net::NewHTTPClient(opts));
  }();
  return *client;
}

namespace {
std::shared_ptr<HTTPClient> MakeHTTPClient(std::string url,
                                           const std::map<std::string, std::string>& headers,
                                           TokenFunc token, bool refuse_redirects) {
  mcpHTTPRoundTripper rt;
  rt.refuseRedirects = refuse_redirects;
  rt.base = SharedMCPHTTPClient();
  rt.headers = expandHeaders(headers);
  rt.bearerToken = std::move(token);
  // Must come before `url` is moved from below. An endpoint without a usable origin gives an empty
  // string here, and then no token is sent.
  rt.bearerOrigin = OriginOf(url);
  return std::make_shared<HTTPClient>(std::move(url), std::move(rt));
}
}  // namespace

std::shared_ptr<HTTPClient> newHTTPClient(std::string url,
                                          const std::map<std::string, std::string>& headers,
                                          TokenFunc token) {
  return MakeHTTPClient(std::move(url), headers, std::move(token), false);
}

std::shared_ptr<HTTPClient> NewAuthenticatedHTTPClient(std::string url, TokenFunc token) {
  return MakeHTTPClient(std::move(url), {}, std::move(token), true);
}

}  // namespace quelt::mcp
