// Proxy settings of an environment and the proxy choice they make for a request URL.
//
// The variables are read once into a ProxyEnvironment value (ReadProxyEnvironment) and the
// choice is made from that value, so a client never looks the environment up again while its
// transfers run, and tests pass settings in instead of changing the process environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelt::net {

// What the proxy choice looks at in a request URL.
struct ProxyTarget {
  std::string scheme;  // lower case
  std::string host;    // lower case, without IPv6 brackets
  std::string port;    // the scheme's default (443 for https, else 80) when the URL names none
};

Result<ProxyTarget> ParseProxyTarget(std::string_view url);

// The proxy settings of an environment, each trimmed of surrounding white space.
struct ProxyEnvironment {
  std::string http_proxy;   // for http URLs
  std::string https_proxy;  // for https URLs
  std::string all_proxy;    // for either when its own setting is empty
  // Hosts reached directly, comma-separated: "*" (every host); IP addresses and CIDR prefixes;
  // domain names, which match themselves and their subdomains; ".domain" and "*.domain", which
  // match subdomains only. Addresses and names may carry ":port" (then only that port).
  std::string no_proxy;

  // The proxy for a request to the target: its URL, or "" for a direct connection. Loopback
  // hosts ("localhost", 127.0.0.0/8, ::1) never use a proxy. Fails when the setting that
  // applies is not a usable proxy URL.
  Result<std::string> ProxyFor(const ProxyTarget& target) const;
  // The same for a request URL; fails when the URL does not parse.
  Result<std::string> ProxyFor(std::string_view url) const;
};

// Looks up one environment variable: its value, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads HTTPS_PROXY, HTTP_PROXY, ALL_PROXY and NO_PROXY through lookup, each upper-case name
// before its lower-case form (https_proxy, ...); a blank value counts as unset. When
// REQUEST_METHOD is set (under CGI, where HTTP_PROXY can come from a request's "Proxy:" header)
// only http_proxy is read for http URLs.
ProxyEnvironment ReadProxyEnvironment(const EnvLookup& lookup);
// The same from the process environment.
ProxyEnvironment ReadProxyEnvironment();

// A proxy setting as a URL curl accepts: http, https, socks4, socks4a, socks5 or socks5h, with
// user:pass@ allowed; a bare "host:port" means an http proxy. Fails on anything else.
Result<std::string> NormalizeProxy(std::string_view setting);

// The proxy the process environment names for a request to url: ReadProxyEnvironment() and
// ProxyFor in one call, reading the environment on every call.
Result<std::string> ProxyFromEnvironment(std::string_view url);

}  // namespace quelt::net
