/*
 * Builds the HTTP clients for model endpoints and reads their error answers. An ordinary client
 * follows a plan computed from the API base and the environment; its requests pass through an
 * optional gateway retry, then a fallback to the last address that worked, then the platform
 * client. The guarded client instead checks the URL before sending and the address again when a
 * socket is opened. The remembered addresses are process-wide and sit behind a mutex, so one
 * client can use what another recorded.
 */
#include "provider/http_client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <map>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "cloudnet/official_network.h"
#include "cloudnet/settings.h"
#include "config/provider_config.h"
#include "provider/gateway_dial_error.h"
#include "provider/gateway_errors.h"

namespace quelt::provider {
namespace {

// Applies to one connect, so two gateway attempts spend about 6 seconds connecting at most,
// against 30 for a single default connect.
constexpr auto kGatewayDialAttemptLimit = std::chrono::seconds(3);
constexpr auto kGuardedConnectTimeout = std::chrono::seconds(15);

// mu guards addrs. The transparent comparator lets find take a string_view without building a
// string.
struct LastDialed {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> addrs;
};
// Created on first use and never deleted, so requests that still run while the process exits can
// use the record.
LastDialed& LastDialedAddresses() {
  static auto* l = new LastDialed;
  return *l;
}

// An unset variable reads as "", which matches none of the named modes.
std::string Mode(const config::EnvLookup& env) { return env("QUELT_MODE").value_or(""); }

// The URL's host name, lower-cased, one trailing "." removed.
std::string NormalHostname(const url::URL& u) {
  std::string host = AsciiLower(u.Hostname());
  if (host.ends_with('.')) host.pop_back();
  return host;
}

// The "host:port" a connection for the URL is dialled to, the port defaulted by scheme.
std::string DialAddress(const url::URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = AsciiLower(u.Scheme) == "http" ? "80" : "443";
  return JoinHostPort(AsciiLower(u.Hostname()), port);
}

bool IsIPLiteral(std::string_view host) {
  // Zoned IPv6 literals ("fe80::1%eth0") are literals too.
  return ParseIP(host.substr(0, host.find('%'))).has_value();
}

// A connect that timed out or was refused: the only failures worth a second gateway dial.
bool RefusedOrTimedOutDial(const Error& err) {
  // An error that is not an HTTPError says nothing about the connect phase, so it does not count
  // as a failed dial.
  const auto* h = As<net::HTTPError>(err);
  if (h == nullptr) return false;
  if (h->kind() == net::HTTPErrorKind::kConnectionRefused) return true;
  if (h->kind() != net::HTTPErrorKind::kTimeout) return false;
  // curl reports a connect time-out as a failed connect, or as a time-out whose text names the
  // connection; a time-out of a request already under way is neither.
  constexpr int kCurlCouldntConnect = 7;
  return h->curl_code() == kCurlCouldntConnect ||
         h->detail().find("Connection timed out") != std::string::npos ||
         h->detail().find("Failed to connect") != std::string::npos;
}

// This kind of failure opens the way to the last-address fallback and ends the gateway retry.
bool IsNameLookupError(const Error& err) {
  return net::HTTPErrorKindOf(err) == net::HTTPErrorKind::kDNS;
}

// The transport of newProviderHTTPClient: the platform client, the last-address fallback and,
// in the hosted modes, the gateway dial retry.
class ProviderTransport final : public HTTPTransport {
 public:
  // client_ is built from plan_.options after the argument was moved into plan_, so plan_ must
  // stay declared before client_.
  explicit ProviderTransport(ProviderClientPlan plan)
      : plan_(std::move(plan)), client_(net::NewHTTPClient(plan_.options)) {}

  Result<std::unique_ptr<net::HTTPResponse>> RoundTrip(const Context& ctx,
                                                       net::HTTPRequest req) override {
    Result<url::URL> u = url::Parse(req.url);
    // Without a parsed host there is no key for the fallback or the retry, so the platform client
    // alone decides the result.
    if (!u.ok()) return client_->Do(ctx, std::move(req));
    std::string dial_addr = DialAddress(*u);
    std::string host = AsciiLower(u->Hostname());
    // Captures by reference, which holds because the attempts run before RoundTrip returns. req is
    // passed as const and so stays whole for a second attempt.
    RequestAttempt attempt = [&](const Context& actx) {
      return dialWithLastKnownAddress(actx, req, dial_addr, host);
    };
    // The retry wraps the fallback, so each of its attempts may itself try the remembered address.
    if (plan_.gateway_retry) return retryCloudGatewayDial(ctx, dial_addr, attempt);
    return attempt(ctx);
  }

 private:
  // Tells whether the peer of a connection is the host itself. A fixed proxy counts as not direct,
  // and so does a failed environment lookup: in doubt nothing is recorded, because a proxy's
  // address stored under the host's name would misdirect a later fallback.
  bool GoesDirect(const std::string& request_url) const {
    if (plan_.options.proxy.mode == net::ProxyOptions::Mode::kNone) return true;
    if (plan_.options.proxy.mode != net::ProxyOptions::Mode::kEnvironment) return false;
    Result<std::string> proxy = net::ProxyFromEnvironment(request_url);
    return proxy.ok() && proxy->empty();
  }

  // Sends the request normally and remembers the peer's address on success. If the name lookup
  // fails, it sends the request once more to the remembered address. When that is impossible or
  // fails too, the caller gets the first error.
  Result<std::unique_ptr<net::HTTPResponse>> dialWithLastKnownAddress(const Context& ctx,
                                                                      const net::HTTPRequest& req,
                                                                      const std::string& dial_addr,
                                                                      const std::string& host) {
    Result<std::unique_ptr<net::HTTPResponse>> r = client_->Do(ctx, req);
    if (r.ok()) {
      // The remote address of a proxied connection is the proxy's, not the host's.
      if (!IsIPLiteral(host) && !(*r)->remote_addr.empty() && GoesDirect(req.url)) {
        recordLastDialedAddress(dial_addr, (*r)->remote_addr);
      }
      return r;
    }
    // Other failures mean the name did resolve, so an older address would not help; a finished
    // context leaves no time for another try.
    if (!IsNameLookupError(r.err()) || ctx.Done()) return r;
    std::optional<std::string> last = lastDialedAddress(dial_addr);
    if (!last) return r;
    Result<HostPort> to = SplitHostPort(*last);
    Result<HostPort> from = SplitHostPort(dial_addr);
    if (!to.ok() || !from.ok()) return r;
    // The 16-bit limit makes the casts to uint16_t below lossless; a port such as 70000 ends the
    // fallback here.
    Result<uint64_t> to_port = ParseUint(to->port, 10, 16);
    Result<uint64_t> from_port = ParseUint(from->port, 10, 16);
    if (!to_port.ok() || !from_port.ok()) return r;

    // The connection goes to the remembered address; TLS still verifies the host's name.
    net::ClientOptions options = plan_.options;
    // Maps, for instance, api.example.com:443 to the remembered address and port. The request's
    // URL keeps its host name.
    options.connect_to.push_back(net::ConnectTo{from->host, static_cast<uint16_t>(*from_port),
                                                to->host, static_cast<uint16_t>(*to_port)});
    // A separate client carries the mapping, so client_ is never pinned to an old address and the
    // next request starts with a normal lookup again.
    std::shared_ptr<net::HTTPClient> fallback = net::NewHTTPClient(std::move(options));
    Result<std::unique_ptr<net::HTTPResponse>> fr = fallback->Do(ctx, req);
    if (fr.ok()) {
      log::Warn("provider host lookup failed; connected to its last address", "addr", dial_addr,
                "last_address", *last, "error", r.err().Message());
      return fr;
    }
    log::Warn("provider host lookup failed and its last address is unreachable", "addr", dial_addr,
              "last_address", *last, "error", r.err().Message(), "fallback_error",
              fr.err().Message());
    // The original lookup error is returned, not fr's. retryCloudGatewayDial recognises it as a
    // lookup failure and does not try again.
    return r;
  }

  // Both members are const, so concurrent requests share them without a lock; the fallback changes
  // a copy of the options.
  const ProviderClientPlan plan_;
  const std::shared_ptr<net::HTTPClient> client_;
};

// The common starting point of both kinds of client; the gateway plan and the guarded client
// overwrite the proxy mode and the connect time-out.
net::ClientOptions DefaultTransportOptions() {
  net::ClientOptions o;
  o.proxy.mode = net::ProxyOptions::Mode::kEnvironment;
  o.connect_timeout = std::chrono::seconds(30);
  o.tcp_keepalive = std::chrono::seconds(30);
  o.max_idle_conns = 100;
  o.idle_conn_timeout = std::chrono::seconds(90);
  o.version = net::HTTPVersion::kAuto;
  return o;
}

}  // namespace

std::string GatewayHost() { return cloudnet::GatewayHost(); }

// retryCloudGatewayDial reads the host at request time, while a plan compares it once when it is
// made. Set it before creating clients, or the two can disagree.
void SetGatewayHost(std::string_view host) { cloudnet::SetGatewayHost(host); }

std::string providerAPIHostname(std::string_view api_base) {
  Result<url::URL> u = url::Parse(TrimSpace(api_base));
  if (!u.ok()) return "";
  return NormalHostname(*u);
}

// A variable holding only spaces counts as unset. The result goes into the plan for logging and
// does not choose the route.
bool explicitProxyEnvironmentConfigured(const config::EnvLookup& env) {
  static constexpr std::array<std::string_view, 6> kKeys = {
      "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  for (std::string_view key : kKeys) {
    if (!TrimSpace(env(key).value_or("")).empty()) return true;
  }
  return false;
}

bool providerAPIRequiresDirectConnection(std::string_view api_base, const config::EnvLookup& env) {
  if (Mode(env) == "desktop") return false;
  std::string host = providerAPIHostname(api_base);
  // An API base that does not parse yields "", which must not match a gateway host that happens to
  // be empty.
  return !host.empty() && host == GatewayHost();
}

// For the gateway host, mode "web" or "cloud" gives a direct connection with retry and a 3-second
// connect limit; an unset mode gives a direct connection with the default 30 seconds and no retry.
// In desktop mode, or for another host, the environment's proxies apply. gateway_retry is
// therefore set only together with direct.
ProviderClientPlan providerClientPlan(std::string_view api_base, const config::EnvLookup& env) {
  ProviderClientPlan plan;
  plan.options = DefaultTransportOptions();
  std::string mode = Mode(env);
  if (providerAPIRequiresDirectConnection(api_base, env)) {
    plan.direct = true;
    plan.options.proxy.mode = net::ProxyOptions::Mode::kNone;
    if (mode == "web" || mode == "cloud") {
      plan.gateway_retry = true;
      // Each gateway dial attempt gets its own short limit, so the retry fits in one request.
      plan.options.connect_timeout = kGatewayDialAttemptLimit;
    }
  }
  plan.desktop = mode == "desktop";
  plan.proxy_env = explicitProxyEnvironmentConfigured(env);
  return plan;
}

std::shared_ptr<HTTPTransport> newProviderHTTPClientWithPlan(std::string_view api_base,
                                                             ProviderClientPlan plan) {
  if (plan.direct) {
    log::Info("provider API direct connection enabled", "host", providerAPIHostname(api_base),
              "proxy_env_detected", plan.proxy_env);
  }
  // Read before plan is moved into the transport below.
  bool desktop = plan.desktop;
  std::shared_ptr<HTTPTransport> transport = std::make_shared<ProviderTransport>(std::move(plan));
  // The plan already made the desktop test (on its own environment), so the wrapper is built
  // here rather than by DesktopTransport, which looks at the process environment.
  if (desktop) {
    return std::make_shared<cloudnet::scopedTransport>(cloudnet::Default(), std::move(transport));
  }
  return transport;
}

std::shared_ptr<HTTPTransport> newProviderHTTPClient(std::string_view api_base) {
  return newProviderHTTPClientWithPlan(api_base, providerClientPlan(api_base));
}

// The key is stored as given, so callers must pass the lower-cased form made by DialAddress or
// later lookups miss it.
void recordLastDialedAddress(std::string_view dial_addr, std::string_view remote_addr) {
  LastDialed& l = LastDialedAddresses();
  std::lock_guard<std::mutex> lock(l.mu);
  l.addrs.insert_or_assign(std::string(dial_addr), std::string(remote_addr));
}

std::optional<std::string> lastDialedAddress(std::string_view dial_addr) {
  LastDialed& l = LastDialedAddresses();
  std::lock_guard<std::mutex> lock(l.mu);
  auto it = l.addrs.find(dial_addr);
  if (it == l.addrs.end()) return std::nullopt;
  // Returns a copy made under the lock, so a later overwrite cannot change what the caller holds.
  return it->second;
}

Result<std::unique_ptr<net::HTTPResponse>> retryCloudGatewayDial(const Context& ctx,
                                                                 std::string_view dial_addr,
                                                                 const RequestAttempt& attempt) {
  // A gateway URL with another port, such as 8443, is not retried.
  if (AsciiLower(dial_addr) != GatewayHost() + ":443") return attempt(ctx);
  Error last;
  for (int i = 0; i < 2; ++i) {
    Result<std::unique_ptr<net::HTTPResponse>> r = attempt(ctx);
    if (r.ok()) return r;
    // Once the context has ended, its own error is reported instead of the failed dial, and no
    // further attempt starts.
    if (ctx.Done()) return ctx.Err();
    // Any other failure may have happened after the request reached the server, so repeating it
    // could run the request twice.
    if (IsNameLookupError(r.err()) || !RefusedOrTimedOutDial(r.err())) return r;
    last = r.err();
  }
  // Reached only when both attempts failed while connecting; the error wraps the second failure.
  return MakeError<cloudGatewayDialError>(last);
}

// ---- The public-network guard ----

Error ValidatePublicAPIBase(std::string_view raw_url) {
  Result<url::URL> u = url::Parse(raw_url);
  // The raw text is searched for '#' as well, because a URL ending in a bare '#' has an empty
  // fragment after parsing.
  if (!u.ok() || AsciiLower(u->Scheme) != "https" || u->Hostname().empty() || u->User ||
      !u->Fragment.empty() || !u->RawFragment.empty() || raw_url.find('#') != std::string::npos) {
    return NewError(std::string(kPublicAPIBaseNotHTTPS));
  }
  std::string host = NormalHostname(*u);
  // Works on the normalised name, so "LOCALHOST." is caught as well. These names are refused here
  // without any lookup.
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) {
    return NewError(std::string(kPublicAPIBaseNotPublic));
  }
  // A zone suffix is cut off before parsing, so that a zoned IPv6 literal is judged by its
  // address. For an ordinary host name ip stays empty and the check is left to guardedDial.
  std::optional<IP> ip = ParseIP(std::string_view(host).substr(0, host.find('%')));
  if (ip && !publicProviderAddress(*ip)) return NewError(std::string(kPublicAPIBaseNotPublic));
  return Error();
}

bool publicProviderAddress(const IP& ip_in) {
  if (ip_in.empty()) return false;
  IP ip = ip_in.To4().value_or(ip_in);
  if (!ip.IsGlobalUnicast() || ip.IsPrivate() || ip.IsLoopback() || ip.IsLinkLocalUnicast()) {
    return false;
  }
  static const auto* kNonPublic = [] {
    auto* nets = new std::vector<IPNet>;
    for (std::string_view cidr :
         {"0.0.0.0/8", "100.64.0.0/10", "192.0.0.0/24", "192.0.2.0/24", "198.18.0.0/15",
          "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4", "2001::/32", "2001:db8::/32",
          "2002::/16", "64:ff9b::/96"}) {
      // The parse result is used unchecked, so each entry in the list must be a valid CIDR.
      nets->push_back(ParseCIDR(cidr)->net);
    }
    return nets;
  }();
  for (const IPNet& net : *kNonPublic) {
    if (net.Contains(ip)) return false;
  }
  return true;
}

Result<std::vector<IP>> systemResolveHost(const Context& ctx, std::string_view host) {
  // The context is consulted only here; getaddrinfo blocks and cannot be cancelled through it.
  if (ctx.Done()) return ctx.Err();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // getaddrinfo needs a terminated string, which a string_view does not promise.
  std::string name(host);
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Errorf("lookup %s: %s", name, gai_strerror(rc));
  std::vector<IP> ips;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      // sin_addr is already in network byte order, so its four bytes can be taken as they stand.
      ips.push_back(
          IP::FromBytes({reinterpret_cast<const uint8_t*>(&sin->sin_addr), IP::kIPv4Len}));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ips.push_back(
          IP::FromBytes({reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), IP::kIPv6Len}));
    }
  }
  freeaddrinfo(res);
  return ips;
}

// Runs for each socket about to be opened and refuses on any doubt: an unreadable address, a
// missing host name, a failed lookup or an empty answer. The address itself is judged first, which
// spares a lookup when it is already unacceptable.
net::DialDecision guardedDial(const Context& ctx, const net::DialAddress& addr,
                              const HostResolver& resolve) {
  std::optional<IP> ip = ParseIP(addr.ip);
  if (!ip || addr.host.empty()) {
    return net::DialDecision::Refuse(NewError("invalid provider address"));
  }
  // The address curl is about to dial is checked itself, so a second lookup that answers
  // differently can never lead to an unchecked address.
  if (!publicProviderAddress(*ip)) {
    return net::DialDecision::Refuse(NewError("provider address is not public"));
  }
  Result<std::vector<IP>> resolved = resolve(ctx, addr.host);
  if (!resolved.ok() || resolved->empty()) {
    return net::DialDecision::Refuse(NewError("provider DNS unavailable"));
  }
  for (const IP& other : *resolved) {
    if (!publicProviderAddress(other)) {
      return net::DialDecision::Refuse(NewError("provider address is not public"));
    }
  }
  return net::DialDecision::Allow();
}

Result<std::unique_ptr<net::HTTPResponse>> publicProviderTransport::RoundTrip(
    const Context& ctx, net::HTTPRequest req) {
  // The socket check sees an address and a host but not the scheme or user information, so the URL
  // is checked here, before base receives the request.
  QUELT_RETURN_IF_ERROR(ValidatePublicAPIBase(req.url));
  return base->RoundTrip(ctx, std::move(req));
}

// Overwrites the options the guard depends on, whatever the caller set, including any open_socket
// of its own; the remaining options pass through.
std::shared_ptr<HTTPTransport> publicProviderHTTPClientWith(HostResolver resolve,
                                                            net::ClientOptions options) {
  // Through a proxy, the dialled address would be the proxy's, and guardedDial would judge that
  // instead of the provider's.
  options.proxy.mode = net::ProxyOptions::Mode::kNone;
  options.connect_timeout = kGuardedConnectTimeout;
  options.tcp_keepalive = std::chrono::seconds(30);
  // A redirect followed inside the client would bypass the URL check in publicProviderTransport.
  options.max_redirects = 0;
  options.doh_url.clear();
  // The closure owns the resolver, so it lives as long as the client that calls it.
  options.open_socket = [resolve = std::move(resolve)](const Context& ctx,
                                                       const net::DialAddress& addr) {
    return guardedDial(ctx, addr, resolve);
  };
  auto base = std::make_shared<ClientTransport>(net::NewHTTPClient(std::move(options)));
  return std::make_shared<publicProviderTransport>(std::move(base));
}

std::shared_ptr<HTTPTransport> publicProviderHTTPClient() {
  return publicProviderHTTPClientWith(systemResolveHost, DefaultTransportOptions());
}

// ---- Error bodies ----

ErrorBody ReadErrorBody(const Context& ctx, net::HTTPResponse& resp,
                        const std::vector<std::string>& secrets) {
  ErrorBody out;
  std::array<char, 8192> buf;
  while (out.raw.size() < kMaxErrorBodyBytes) {
    // Trims the last read to the room left: with 65,530 bytes held, 6 more are requested. A longer
    // body is cut at 65,536 bytes and leaves read_err empty.
    size_t want = std::min(buf.size(), kMaxErrorBodyBytes - out.raw.size());
    Result<size_t> n = resp.Read(ctx, std::span<char>(buf.data(), want));
    if (!n.ok()) {
      // End of stream is the normal finish. Any other failure is kept in read_err, and the bytes
      // already received stay in raw.
      if (!Is(n.err(), ErrEOF)) out.read_err = n.err();
      break;
    }
    out.raw.append(buf.data(), *n);
  }
  // Redaction runs over the joined body, so a secret split between two reads is still seen whole.
  // It also runs after a failed read.
  out.text = redactErrorText(out.raw, secrets);
  return out;
}

}  // namespace quelt::provider
