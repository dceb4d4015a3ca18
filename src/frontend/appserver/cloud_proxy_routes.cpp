// The desktop's way to the maker's cloud through this process: the routes of the official
// network (mode and proxy routes per official host), and one forwarded request to the account
// service or the model gateway on an allowed path with the application's own authorization.
// Nothing of a forwarded request or of its answer is logged.
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "cloudnet/network_error.h"
#include "cloudnet/official_network.h"
#include "cloudnet/settings.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "net/http_client.h"
#include "net/transport.h"

namespace quelt::appserver {
namespace {

// 32768 bytes is 32 KiB. It is set on the request before the read in handleDesktopCloudNetwork.
constexpr int64_t kMaxCloudNetworkBody = 32768;
constexpr int64_t kMaxAccountRequestBody = 1 << 20;
// 2 << 20 is 2097152 bytes, or 2 MiB. The same number is given to the outgoing request and
// compared again with the size of the answer that was read.
constexpr int64_t kMaxAccountAnswer = 2 << 20;
constexpr std::chrono::seconds kAccountRequestTimeout{30};

struct cloudNetworkRequest {
  std::string Mode;
  // A request without this key decodes to no value, which handleDesktopCloudNetwork passes on as
  // an empty map.
  std::optional<std::map<std::string, std::string>> Proxies;
};
QUELT_JSON_RECORD(cloudNetworkRequest, (Mode, "mode"), (Proxies, "proxies"));

struct accountRequest {
  std::string Target;
  std::string Path;
  std::string Method;
  std::string Authorization;
  // Kept as raw JSON, so the handler can forward the bytes without knowing the shape of each cloud
  // call.
  json::RawMessage Body;
};
QUELT_JSON_RECORD(accountRequest, (Target, "target"), (Path, "path"), (Method, "method"),
                  (Authorization, "authorization"), (Body, "body"));

// One JSON object of known keys and nothing after it.
template <class T>
bool decodeStrict(std::string_view body, T* out) {
  json::DecodeOptions options;
  options.disallow_unknown_fields = true;
  Result<json::Value> doc = json::DecodeDocument(body, 10000);
  // Anything but an object at the top, such as an array or a number, is refused before the typed
  // decode.
  if (!doc.ok() || !doc->is_object()) return false;
  // Unmarshal gives back an error that tests true on failure, so the negation yields true for
  // success.
  return !json::Unmarshal(body, out, options);
}

// Matches whole paths, not prefixes: "/v1/quelt/models" is found while "/v1/quelt/models/" is not.
// The transparent comparator allows lookups by string_view, and the set is allocated once and not
// freed, so no destructor runs at exit.
const std::set<std::string, std::less<>>& desktopHalvikAIAuthPaths() {
  static const auto* paths = new std::set<std::string, std::less<>>{
      "/api/user/self",
      "/api/log/self/stat",
      "/v1/quelt/usage/daily",
      "/v1/quelt/models",
      "/api/pricing",
      "/api/quelt/announcements",
      "/api/quelt/announcements/version",
      "/api/quelt/announcements/dismiss",
      "/api/quelt/activities/catalog",
      "/api/quelt/activities/mine",
      "/api/quelt/activities/free-model",
      "/api/quelt/activities/free-model/claim",
      "/api/quelt/activities/invite-model",
      "/api/quelt/activities/invite-model/claim",
  };
  return *paths;
}

// The comparison is case-sensitive: "GET" passes, while "get" and an empty method are refused.
bool allowedAccountMethod(std::string_view method) {
  for (std::string_view m : {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE"}) {
    if (m == method) return true;
  }
  return false;
}

}  // namespace

// Turns a target name and a caller's path into a full URL, or nullopt when a check fails. Scheme
// and host come from the base chosen here; the caller supplies no more than a path and a query.
std::optional<std::string> desktopAuthURL(std::string_view target, std::string_view path) {
  std::string base;
  if (target == "halvikai") {
    base = "https://" + cloudnet::GatewayHost();
  } else if (target == "account") {
    // The environment variable takes precedence over the configured account host, but its value
    // must still pass the OfficialURL check below.
    base = Getenv("QUELT_AUTH_API_BASE");
    if (base.empty()) base = "https://" + cloudnet::Settings().account_host;
  } else {
    return std::nullopt;
  }
  Result<url::URL> parsed_base = url::Parse(base);
  if (!parsed_base.ok() || !cloudnet::OfficialURL(base)) return std::nullopt;
  if (path.empty() || path[0] != '/') return std::nullopt;
  Result<url::URL> ref = url::Parse(path);
  // The reference may hold nothing but a path and a query. The raw text is searched for '#' as
  // well, because an empty fragment as in "/v1/x#" leaves Fragment empty, and a leading "//" would
  // introduce a host.
  if (!ref.ok() || !ref->Scheme.empty() || !ref->Host.empty() || ref->User ||
      !ref->Fragment.empty() || !ref->Opaque.empty() || path.find('#') != std::string_view::npos ||
      path.starts_with("//")) {
    return std::nullopt;
  }
  const std::string& decoded = ref->Path;
  if (decoded.empty() || decoded[0] != '/' || decoded.find('\\') != std::string::npos) {
    return std::nullopt;
  }
  std::string clean = filepath::Clean(decoded);
  // Refuses paths that cleaning would change, apart from one trailing slash. "/v1/a/../b" cleans
  // to "/v1/b" and is refused, while "/v1/a/" cleans to "/v1/a" and matches once the slash is put
  // back. Without this a path could pass the prefix test below and still lead elsewhere.
  if (clean != decoded && clean + "/" != decoded) return std::nullopt;
  if (target == "halvikai") {
    if (!desktopHalvikAIAuthPaths().contains(decoded)) return std::nullopt;
  } else if (!decoded.starts_with("/v1/")) {
    // For the account target a prefix is enough, so new paths below "/v1/" need no change here;
    // "/v1" without the slash is refused.
    return std::nullopt;
  }
  // Assembled from checked parts instead of joined strings, so a path or query in the base is
  // dropped. The query is carried over as it was written.
  url::URL out;
  out.Scheme = parsed_base->Scheme;
  out.Host = parsed_base->Host;
  out.Path = decoded;
  out.RawQuery = ref->RawQuery;
  return out.String();
}

// Gives nullptr in web mode as well as for a name outside the table, so the caller must test the
// result before using it.
net::Handler Server::cloudProxyHandler(std::string_view handler) {
  if (WebMode()) return nullptr;
  using Method = RouteMethod;
  static const std::pair<std::string_view, Method> kHandlers[] = {
      {"handleDesktopCloudNetwork", &Server::handleDesktopCloudNetwork},
      {"handleDesktopCloudAuthRequest", &Server::handleDesktopCloudAuthRequest},
  };
  return boundHandler(kHandlers, handler);
}

void Server::handleDesktopCloudNetwork(net::ResponseWriter& w, net::Request& r) {
  if (!DesktopMode()) return net::NotFound(w, r);
  r.SetBodyLimit(kMaxCloudNetworkBody);
  Result<std::string> body = r.ReadAll(r.Context());
  cloudNetworkRequest req;
  const std::shared_ptr<cloudnet::Manager> manager = cloudnet::Default();
  // The order matters: the body must have been read before it is dereferenced, and the request
  // decoded and the manager present before Configure runs. Any failure, including an error from
  // Configure, ends in the same 400.
  if (!body.ok() || !decodeStrict(*body, &req) || !manager ||
      manager->Configure(req.Mode, req.Proxies.value_or(std::map<std::string, std::string>()))) {
    return writeJSON(w, 400, json::Value{{"error", "invalid network configuration"}});
  }
  // Answers with the mode the manager reports after the change, not with the text of the request.
  writeJSON(w, 200, json::Value{{"mode", manager->Mode()}});
}

// Checks the request in order of body, path and method, and opens no connection until all three
// pass. The cloud's answer then goes back with its own status and body.
void Server::handleDesktopCloudAuthRequest(net::ResponseWriter& w, net::Request& r) {
  if (!DesktopMode()) return net::NotFound(w, r);
  r.SetBodyLimit(kMaxAccountRequestBody);
  Result<std::string> body = r.ReadAll(r.Context());
  accountRequest req;
  if (!body.ok() || !decodeStrict(*body, &req)) {
    return writeJSON(w, 400, json::Value{{"error", "invalid account request"}});
  }
  std::optional<std::string> target = desktopAuthURL(req.Target, req.Path);
  if (!target) return writeJSON(w, 400, json::Value{{"error", "account path not allowed"}});
  if (!allowedAccountMethod(req.Method)) {
    return writeJSON(w, 400, json::Value{{"error", "account method not allowed"}});
  }
  // One limit of 30 seconds spans both the round trip and the reading of the answer, since both
  // use this context.
  auto [ctx, cancel] = WithTimeout(r.Context(), kAccountRequestTimeout);
  // Calls the cancel function on each later return. It holds a reference, so it must stay declared
  // after cancel and be destroyed before it.
  struct canceller {
    CancelFunc& f;
    ~canceller() { f(); }
  } release{cancel};
  net::HTTPRequest out;
  out.method = req.Method;
  out.url = *target;
  out.body = req.Body.bytes;
  out.header.Set("Content-Type", "application/json");
  // Authorization and the content type are the headers set here; those of the incoming request are
  // not copied.
  if (!req.Authorization.empty()) out.header.Set("Authorization", req.Authorization);
  // desktopAuthURL has checked this one address and not where a redirect might point, so the limit
  // is zero.
  out.max_redirects = 0;
  out.max_body_bytes = kMaxAccountAnswer;
  net::ClientOptions options;
  options.ca_file = cloudnet::Settings().ca_file;
  std::shared_ptr<net::HTTPTransport> transport = cloudnet::DesktopTransport(
      std::make_shared<net::ClientTransport>(net::NewHTTPClient(options)));
  Result<std::unique_ptr<net::HTTPResponse>> answer = transport->RoundTrip(ctx, std::move(out));
  // Reached when no answer came at all. An error status sent by the cloud is an answer and takes
  // the path below.
  if (!answer.ok()) {
    return writeJSON(w, 502,
                     json::Value{{"error", "暂时无法连接账号服务，请稍后重试"},
                                 {"code", cloudnet::Classify(answer.err())}});
  }
  Result<std::string> data = (*answer)->ReadAll(ctx);
  // An answer above the limit is turned into a 502 and not passed on cut short.
  if (!data.ok() || static_cast<int64_t>(data->size()) > kMaxAccountAnswer) {
    return writeJSON(
        w, 502, json::Value{{"code", "AUTH_RESPONSE_INVALID"}, {"error", "账号服务响应读取失败"}});
  }
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader((*answer)->status);
  w.Write(*data).IgnoreError();
}

}  // namespace quelt::appserver
