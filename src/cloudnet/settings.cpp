/*
 * Builds the official network's settings from a lookup function and keeps one process-wide copy
 * behind a mutex. Host names are normalized on the way in, which is what lets OfficialHost compare
 * them exactly. Settings() fills the copy from the environment on first use unless InitSettings
 * has already done so. The gateway override is stored beside the settings and seen by
 * GatewayHost() alone; OfficialHost still checks the configured gateway.
 */
#include "cloudnet/settings.h"

#include <memory>
#include <mutex>
#include <optional>

#include "base/ip.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "config/provider_config.h"

namespace quelt::cloudnet {
namespace {

// Removes a single trailing dot, so the fully qualified "gw.test." and "gw.test" compare equal.
std::string NormalHost(std::string_view host) {
  std::string h = AsciiLower(TrimSpace(host));
  if (h.ends_with('.')) h.pop_back();
  return h;
}

std::string HostSetting(const EnvLookup& env, std::string_view name, std::string_view fallback) {
  std::optional<std::string> v = env(name);
  if (v && !TrimSpace(*v).empty()) return NormalHost(*v);
  return NormalHost(fallback);
}

// "name,ip" or "name,ip:port".
std::optional<Resolver> ParseResolver(std::string_view value) {
  size_t comma = value.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  Resolver r;
  r.name = NormalHost(value.substr(0, comma));
  std::string addr(TrimSpace(value.substr(comma + 1)));
  if (r.name.empty() || addr.empty()) return std::nullopt;
  // A bare address is tried before host:port, so the colons of an IPv6 address aren't taken for a
  // port separator. The port then stays at 443.
  if (ParseIP(addr)) {
    r.ip = addr;
    return r;
  }
  Result<HostPort> hp = SplitHostPort(addr);
  if (!hp.ok() || !ParseIP(hp->host)) return std::nullopt;
  // The 16-bit limit refuses anything above 65535, so the cast below loses nothing; zero is
  // refused separately.
  Result<uint64_t> port = ParseUint(hp->port, 10, 16);
  if (!port.ok() || *port == 0) return std::nullopt;
  r.ip = hp->host;
  r.port = static_cast<uint16_t>(*port);
  return r;
}

std::string DefaultGatewayHost() {
  Result<url::URL> u = url::Parse(config::kHalvikAIAPIBase);
  return u.ok() ? NormalHost(u->Hostname()) : "";
}

struct State {
  std::mutex mu;
  std::unique_ptr<NetworkSettings> settings;
  std::optional<std::string> gateway_override;
};
State& GlobalState() {
  // Deliberately left undeleted, so code running during static destruction can still use it.
  static auto* s = new State;
  return *s;
}

}  // namespace

NetworkSettings ReadNetworkSettings(const EnvLookup& env) {
  NetworkSettings s;
  s.web_host = HostSetting(env, "QUELT_OFFICIAL_WEB_HOST", "cloud.halvikai.com");
  s.gateway_host = HostSetting(env, "QUELT_OFFICIAL_GATEWAY_HOST", DefaultGatewayHost());
  s.account_host = HostSetting(env, "QUELT_OFFICIAL_ACCOUNT_HOST", "account.halvikai.com");
  s.account_test_host =
      HostSetting(env, "QUELT_OFFICIAL_ACCOUNT_TEST_HOST", "account-test.halvikai.com");
  s.resolvers[0] = Resolver{"dns.alidns.com", "223.5.5.5", 443};
  s.resolvers[1] = Resolver{"cloudflare-dns.com", "1.1.1.1", 443};
  const std::string_view names[2] = {"QUELT_OFFICIAL_DOH1", "QUELT_OFFICIAL_DOH2"};
  for (size_t i = 0; i < 2; ++i) {
    std::optional<std::string> v = env(names[i]);
    if (!v) continue;
    if (std::optional<Resolver> r = ParseResolver(*v)) s.resolvers[i] = *r;
  }
  s.ca_file = std::string(TrimSpace(env("QUELT_OFFICIAL_CA_FILE").value_or("")));
  return s;
}

const NetworkSettings& Settings() {
  State& st = GlobalState();
  std::lock_guard<std::mutex> lock(st.mu);
  if (!st.settings) {
    st.settings = std::make_unique<NetworkSettings>(ReadNetworkSettings(LookupEnv));
  }
  // Settings are replaced only before use (at start or by a test), so the reference stays valid
  // for as long as anyone reads it.
  return *st.settings;
}

void InitSettings(NetworkSettings settings) {
  State& st = GlobalState();
  std::lock_guard<std::mutex> lock(st.mu);
  // Assigning in place keeps the object's address, so references already handed out by Settings()
  // stay valid.
  if (st.settings) {
    *st.settings = std::move(settings);
  } else {
    st.settings = std::make_unique<NetworkSettings>(std::move(settings));
  }
}

bool OfficialHost(std::string_view host) {
  if (host.empty()) return false;
  for (const std::string& h : Settings().Hosts()) {
    // An empty entry, such as a gateway default that failed to parse, must not match.
    if (!h.empty() && h == host) return true;
  }
  return false;
}

std::string GatewayHost() {
  {
    // The inner block releases the mutex before Settings() locks it again; std::mutex is not
    // recursive, so holding it across that call would deadlock.
    State& st = GlobalState();
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.gateway_override) return *st.gateway_override;
  }
  return Settings().gateway_host;
}

void SetGatewayHost(std::string_view host) {
  State& st = GlobalState();
  std::lock_guard<std::mutex> lock(st.mu);
  st.gateway_override = NormalHost(host);
}

}  // namespace quelt::cloudnet
