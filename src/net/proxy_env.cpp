/*
 * Turns proxy variables into a choice of proxy for one request. ReadProxyEnvironment collects the
 * settings as trimmed text without checking them; ParseProxyTarget reduces a URL to lower-case
 * scheme, host and port. ProxyFor then picks the setting for the scheme, rules out loopback and
 * no_proxy hosts, and only at the end has NormalizeProxy check the setting, so a bad one causes an
 * error only for requests that would use it.
 */
#include "net/proxy_env.h"

#include <algorithm>
#include <initializer_list>

#include "base/file.h"
#include "base/format.h"
#include "base/ip.h"
#include "base/strings.h"
#include "base/url.h"

namespace quelt::net {

namespace {

bool NoProxyMatches(std::string_view list, const ProxyTarget& u) {
  // Stays empty for a host name, so address and CIDR entries match only hosts written as
  // addresses; no name is resolved here.
  std::optional<IP> host_ip = ParseIP(u.host);
  size_t start = 0;
  // The last entry sets start to size + 1, which ends the loop: for "a,b" start runs 0, 2, 4. An
  // empty list makes one pass over an empty entry.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string entry = AsciiLower(TrimSpace(list.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (Result<ParsedCIDR> cidr = ParseCIDR(entry); cidr.ok()) {
      if (host_ip && cidr->net.Contains(*host_ip)) return true;
      // An entry that parsed as a prefix is finished here and is never tried as a name.
      continue;
    }
    std::string phost = entry, pport;
    if (Result<HostPort> hp = SplitHostPort(entry); hp.ok()) {
      if (hp->host.empty()) continue;
      phost = hp->host;
      pport = hp->port;
    }
    // u.port already holds the scheme's default, so "host:443" matches an https URL that names no
    // port.
    bool port_ok = pport.empty() || pport == u.port;
    if (std::optional<IP> pip = ParseIP(phost)) {
      if (host_ip && *pip == *host_ip && port_ok) return true;
      continue;
    }
    // "*.x" becomes ".x", and the leading dot then marks an entry for subdomains only. Other names
    // get a dot added, so "a.b" matches "x.a.b" but not "xa.b"; match_self remembers to accept
    // "a.b" too.
    if (phost.rfind("*.", 0) == 0) phost.erase(0, 1);
    bool match_self = phost.front() != '.';
    if (match_self) phost.insert(phost.begin(), '.');
    bool suffix = u.host.size() >= phost.size() &&
                  u.host.compare(u.host.size() - phost.size(), phost.size(), phost) == 0;
    if ((suffix || (match_self && u.host == phost.substr(1))) && port_ok) return true;
  }
  return false;
}

// The first of keys with a value that is not blank, trimmed; "" when none has one.
std::string FirstSet(const EnvLookup& lookup, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    std::optional<std::string> v = lookup(k);
    if (!v) continue;
    std::string_view trimmed = TrimSpace(*v);
    // trimmed points into v, which ends with this iteration, so the result has to be a copy.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

}  // namespace

Result<ProxyTarget> ParseProxyTarget(std::string_view url) {
  QUELT_ASSIGN_OR_RETURN(url::URL u, url::Parse(url));
  ProxyTarget out;
  out.scheme = AsciiLower(u.Scheme);
  out.host = AsciiLower(u.Hostname());
  out.port = u.Port();
  if (out.port.empty()) out.port = out.scheme == "https" ? "443" : "80";
  return out;
}

Result<std::string> ProxyEnvironment::ProxyFor(const ProxyTarget& target) const {
  std::string proxy = target.scheme == "https"  ? https_proxy
                      : target.scheme == "http" ? http_proxy
                                                : "";
  // Also covers schemes other than http and https, which have no setting of their own.
  if (proxy.empty()) proxy = all_proxy;
  if (proxy.empty()) return std::string();
  if (target.host == "localhost") return std::string();
  if (std::optional<IP> ip = ParseIP(target.host); ip && ip->IsLoopback()) return std::string();
  if (NoProxyMatches(no_proxy, target)) return std::string();
  return NormalizeProxy(proxy);
}

Result<std::string> ProxyEnvironment::ProxyFor(std::string_view url) const {
  QUELT_ASSIGN_OR_RETURN(ProxyTarget target, ParseProxyTarget(url));
  return ProxyFor(target);
}

ProxyEnvironment ReadProxyEnvironment(const EnvLookup& lookup) {
  ProxyEnvironment e;
  e.https_proxy = FirstSet(lookup, {"HTTPS_PROXY", "https_proxy"});
  // Under CGI, HTTP_PROXY may come from the request's "Proxy:" header: only the lower-case
  // form, which no request can set, is trusted there.
  e.http_proxy = FirstSet(lookup, {"REQUEST_METHOD"}).empty()
                     ? FirstSet(lookup, {"HTTP_PROXY", "http_proxy"})
                     : FirstSet(lookup, {"http_proxy"});
  e.all_proxy = FirstSet(lookup, {"ALL_PROXY", "all_proxy"});
  e.no_proxy = FirstSet(lookup, {"NO_PROXY", "no_proxy"});
  return e;
}

ProxyEnvironment ReadProxyEnvironment() { return ReadProxyEnvironment(LookupEnv); }

Result<std::string> NormalizeProxy(std::string_view setting) {
  std::string proxy(TrimSpace(setting));
  Result<url::URL> u = url::Parse(proxy);
  // A bare "proxy:3128" lands here whether the parser rejects it or finds no scheme or host in it.
  // If the retry fails too, u keeps the first result, and that one is reported.
  if (!u.ok() || u->Scheme.empty() || u->Host.empty()) {
    if (Result<url::URL> retry = url::Parse("http://" + proxy); retry.ok()) {
      proxy = "http://" + proxy;
      u = std::move(retry);
    }
  }
  if (!u.ok()) return Errorf("invalid proxy address %q: %w", std::string(setting), u.err());
  static const char* const kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  std::string scheme = AsciiLower(u->Scheme);
  bool known = std::any_of(std::begin(kSchemes), std::end(kSchemes),
                           [&](const char* s) { return scheme == s; });
  if (!known || u->Hostname().empty()) {
    return Errorf("invalid proxy address %q: unsupported proxy", std::string(setting));
  }
  return proxy;
}

Result<std::string> ProxyFromEnvironment(std::string_view url) {
  return ReadProxyEnvironment().ProxyFor(url);
}

}  // namespace quelt::net
