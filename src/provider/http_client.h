// The HTTP clients of the model providers.
//
// Every provider that talks HTTP to a model endpoint gets its client from one constructor,
// `newProviderHTTPClient`: the environment's proxies as any program would use them, a direct
// connection to the maker's gateway outside the desktop (with one more dial attempt in the
// hosted modes), and a fallback to the last address that worked when a name lookup fails.
// Providers whose settings ask for the public network only get `publicProviderHTTPClient`
// instead: HTTPS URLs of public hosts only, every address checked before it is dialled, no
// redirects followed.
//
// Clients are safe for concurrent use and held by their provider for its lifetime. Error answers
// are read with `ReadErrorBody`, which bounds the body and redacts secrets before any of it can
// become an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/result.h"
#include "config/env_reading.h"
#include "net/http_client.h"
#include "net/transport.h"

namespace quelt::provider {

// The transport the providers share with every other client of the program (net/transport.h).
using HTTPTransport = net::HTTPTransport;
using ClientTransport = net::ClientTransport;

// The host name of the maker's model gateway, lower case: the official network's gateway host
// setting. Tests point it elsewhere.
std::string GatewayHost();
void SetGatewayHost(std::string_view host);

// ---- The provider client ----

// The client of a provider whose API base (trailing "/" removed) is api_base.
std::shared_ptr<HTTPTransport> newProviderHTTPClient(std::string_view api_base);

// How newProviderHTTPClient connects for a base in the current process mode.
struct ProviderClientPlan {
  net::ClientOptions options;
  bool direct = false;         // straight to the gateway, no proxy
  bool gateway_retry = false;  // one more attempt of a refused or timed-out gateway dial
  bool desktop = false;        // carried by the official network's wrapper
  bool proxy_env = false;      // explicitProxyEnvironmentConfigured, for the log of a direct plan
};
// The plan for a base, with the settings (QUELT_MODE, the proxy variables) read once from env.
ProviderClientPlan providerClientPlan(std::string_view api_base,
                                      const config::EnvLookup& env = config::ProcessEnv());
// newProviderHTTPClient for a plan (tests adjust the plan's options).
std::shared_ptr<HTTPTransport> newProviderHTTPClientWithPlan(std::string_view api_base,
                                                             ProviderClientPlan plan);

// The base's host name without port, lower-cased, one trailing "." removed; "" when the trimmed
// base does not parse as a URL.
std::string providerAPIHostname(std::string_view api_base);
// Any of HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy holds more than
// spaces.
bool explicitProxyEnvironmentConfigured(const config::EnvLookup& env = config::ProcessEnv());
// QUELT_MODE is not "desktop" and the base's host is the gateway host.
bool providerAPIRequiresDirectConnection(std::string_view api_base,
                                         const config::EnvLookup& env = config::ProcessEnv());

// The process-wide record of the last remote address ("ip:port") a dial address ("host:port",
// host a name) connected to. Entries are overwritten, never removed.
void recordLastDialedAddress(std::string_view dial_addr, std::string_view remote_addr);
std::optional<std::string> lastDialedAddress(std::string_view dial_addr);

// One attempt of a request, as the retry and fallback steps below repeat it.
using RequestAttempt =
    std::function<Result<std::unique_ptr<net::HTTPResponse>>(const Context& ctx)>;

// At most two attempts of a request to the gateway host on port 443 (dial_addr "host:port"):
// a second one only when the first failed while connecting with a time-out or a refusal. When
// both failed that way the error is a cloudGatewayDialError around the last failure. Requests to
// other addresses are attempted once.
Result<std::unique_ptr<net::HTTPResponse>> retryCloudGatewayDial(const Context& ctx,
                                                                 std::string_view dial_addr,
                                                                 const RequestAttempt& attempt);

// ---- The public-network guard ----

// The two texts of the guard, shown as they are.
inline constexpr std::string_view kPublicAPIBaseNotHTTPS =
    "云端模型服务必须使用不含用户信息的 HTTPS 地址";
inline constexpr std::string_view kPublicAPIBaseNotPublic = "云端模型服务不能访问本机或私有网络";

// None when raw_url is an https URL with a host, without user information or fragment, whose
// host is not local and, when it is an IP literal, is a public address. Host names pass; their
// addresses are checked when they are dialled.
Error ValidatePublicAPIBase(std::string_view raw_url);
// A global unicast address outside the private, loopback, link-local and special-purpose
// ranges; an IPv4-mapped address is judged as its IPv4 address.
bool publicProviderAddress(const IP& ip);

// Resolves a host name to all of its addresses, both families.
using HostResolver = std::function<Result<std::vector<IP>>(const Context& ctx, std::string_view)>;
// The system resolver.
Result<std::vector<IP>> systemResolveHost(const Context& ctx, std::string_view host);

// The guard's decision for one address about to be dialled: refused unless the address itself
// is public and every address its host resolves to is public, so a host with one private
// address is never reached through any of them.
net::DialDecision guardedDial(const Context& ctx, const net::DialAddress& addr,
                              const HostResolver& resolve);

// Checks each request's URL with ValidatePublicAPIBase before sending it through base.
class publicProviderTransport final : public HTTPTransport {
 public:
  explicit publicProviderTransport(std::shared_ptr<HTTPTransport> base) : base(std::move(base)) {}
  Result<std::unique_ptr<net::HTTPResponse>> RoundTrip(const Context& ctx,
                                                       net::HTTPRequest req) override;

 private:
  std::shared_ptr<HTTPTransport> base;
};

// The guarded client: no proxy, every address checked by guardedDial, redirects returned as
// they are.
std::shared_ptr<HTTPTransport> publicProviderHTTPClient();
// The same with another resolver and extra client options (tests pin addresses).
std::shared_ptr<HTTPTransport> publicProviderHTTPClientWith(HostResolver resolve,
                                                            net::ClientOptions options);

// ---- Error bodies ----

// The most of an error answer's body that is ever read.
inline constexpr size_t kMaxErrorBodyBytes = 64 * 1024;

// An error answer's body: at most kMaxErrorBodyBytes of it.
struct ErrorBody {
  // The bytes as received, for parsing. Never put into an error text as they are.
  std::string raw;
  // raw with the secrets and every credential-like part redacted: the only form that may
  // become an error text.
  std::string text;
  // The read failure, when the body could not be read to its end (raw holds what came before).
  Error read_err;
};
// Reads the body of an error answer (secrets: the call's API key, its bearer token).
ErrorBody ReadErrorBody(const Context& ctx, net::HTTPResponse& resp,
                        const std::vector<std::string>& secrets);

}  // namespace quelt::provider
