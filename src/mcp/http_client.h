// `HTTPClient`: MCP over streamable HTTP to one endpoint. Every message is a POST that accepts
// both a JSON reply and an event stream; the session id the server hands out is kept and sent;
// no standalone GET stream is opened. Every request, a redirected one included, passes through
// `mcpHTTPRoundTripper`, which sets the configured headers, sends the account's bearer token
// only to the endpoint's own origin, retries once with a renewed token after a 401, turns a
// missing or refused login into `ErrLoginRequired` / `ErrLoginExpired`, binds the request to the
// owner's lifetime and limits a plain reply to 4 MiB. One event of an event stream (one JSON-RPC
// message) is held to the same 4 MiB; streams themselves are unlimited in length and events.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "mcp/client.h"
#include "net/http_client.h"

namespace quelt::mcp {

inline constexpr int64_t kMaxHTTPResponseBytes = 4194304;

inline const Error& ErrLoginRequired =
    *new Error(NewError("当前未登录，无法连接插件中的官方 MCP 服务。请登录 HalvikAI 账号后重试。"));
inline const Error& ErrLoginExpired = *new Error(
    NewError("HalvikAI 登录已失效，插件中的官方 MCP 服务未接受当前登录。请重新登录 HalvikAI "
             "账号后重试。"));

// The current bearer token (empty when nobody is signed in); called on every request.
using TokenFunc = std::function<std::string()>;

// A copy of headers with every "$NAME" value replaced by our environment's NAME.
std::map<std::string, std::string> expandHeaders(const std::map<std::string, std::string>& h);

// The matching login error, or err unchanged.
Error officialAuthError(const Error& err);
bool IsLoginError(const Error& err);

// The per-request steps every HTTP request of a session passes through.
struct mcpHTTPRoundTripper {
  std::shared_ptr<net::HTTPClient> base;
  std::map<std::string, std::string> headers;  // already expanded
  TokenFunc bearerToken;
  std::string bearerOrigin;  // scheme://host of the endpoint; empty: no token is ever sent
  Context lifetime = Background();
  std::function<void(const Error&)> onAuthFailure;
  bool refuseRedirects = false;

  // A response whose body reads are limited (unless it is an event stream) and whose request
  // stays bound to the lifetime until it is closed.
  class Response;
  // Sends req, following redirects (each hop through these steps) unless refused.
  Result<std::unique_ptr<Response>> Send(const Context& ctx, net::HTTPRequest req) const;

 private:
  Result<std::unique_ptr<Response>> RoundTrip(const Context& ctx,
                                              const net::HTTPRequest& req) const;
  // Sets or removes Authorization; returns {token sent, token missing for our origin}.
  std::pair<std::string, bool> authorize(net::HTTPRequest& req) const;
};

class mcpHTTPRoundTripper::Response {
 public:
  Response(std::unique_ptr<net::HTTPResponse> resp, CancelFunc cancel, AfterDoneHandle binding,
           bool limited);
  ~Response();
  net::HTTPResponse& http() { return *resp_; }
  // Reads the next bytes; past the limit "MCP HTTP response exceeds 4194304 bytes".
  Result<size_t> Read(const Context& ctx, std::span<char> buf);
  Result<std::string> ReadAll(const Context& ctx);
  void Close();

 private:
  std::unique_ptr<net::HTTPResponse> resp_;
  CancelFunc cancel_;
  AfterDoneHandle binding_;
  bool limited_;
  int64_t remaining_ = kMaxHTTPResponseBytes;
  bool exceeded_ = false;
  bool closed_ = false;
};

class HTTPClient final : public sdkClient {
 public:
  HTTPClient(std::string url, mcpHTTPRoundTripper rt);
  Error ConnectContext(const Context& ctx) override;
  Result<std::vector<ToolDef>> ListToolsContext(const Context& ctx) override;
  Result<CallToolResult> CallTool(const Context& ctx, std::string_view name,
                                  std::string_view arguments) override;

 private:
  Error authError(const Error& err) const;

  std::string url_;
  mcpHTTPRoundTripper rt_;
};

// A client the manager makes (it follows redirects); headers may be empty, and so may token.
std::shared_ptr<HTTPClient> newHTTPClient(std::string url,
                                          const std::map<std::string, std::string>& headers,
                                          TokenFunc token);
// A client of an official connector: sends the token and refuses every redirect.
std::shared_ptr<HTTPClient> NewAuthenticatedHTTPClient(std::string url, TokenFunc token);

// The HTTP client every MCP HTTP session shares (no overall time-out, redirects ours).
std::shared_ptr<net::HTTPClient> SharedMCPHTTPClient();

}  // namespace quelt::mcp
