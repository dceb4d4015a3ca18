/*
 * Carries requests for official hosts over the network route that last won a connection race for
 * the host. RoundTrip picks a starting route and a client bound to it; when that client needs a
 * new connection, its hook enters OpenSocket, which may run a race and refuse with a RouteSwitch,
 * and RoundTrip then sends again over the winner. One mutex, mu_, guards settings, preferences,
 * gates, the generation and the current client set, and it is not held while a route is dialled.
 * New settings or changed interfaces start a new generation, which drops the preferences and makes
 * a race already under way discard its result.
 */
#include "cloudnet/official_network.h"

#include <algorithm>

#include "base/format.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/url.h"
#include "cloudnet/network_error.h"
#include "cloudnet/settings.h"
#include "net/proxy_env.h"

namespace quelt::cloudnet {
namespace {

// Applied only while interface routes are added. One proxy plus the default route leaves four
// places, enough for two interfaces with a plain and an encrypted DNS route each.
constexpr size_t kMaxRoutes = 6;
constexpr size_t kMaxRouteListBytes = 4096;
// Counted from the win and not extended by use: only another won race sets a new expiry.
constexpr auto kPreferenceLife = std::chrono::seconds(120);
constexpr auto kNetworkCheckInterval = std::chrono::seconds(2);
// How long a just-won route may open the request's connection without a second race.
constexpr auto kFreshWin = std::chrono::seconds(10);
// Bounds the sends of one request. RoundTrip gives up on the third refusal, so it follows at most
// two switches.
constexpr int kMaxRouteSwitches = 3;

// The request's open-socket hook refused its route because the race chose another one.
class RouteSwitch final : public ErrorBase {
 public:
  RouteSwitch(Route route, std::string ip) : route(std::move(route)), ip(std::move(ip)) {}
  std::string Message() const override { return "official cloud route changed to " + route.name; }
  const Route route;
  const std::string ip;
};

// The result points into the error, so RoundTrip copies the route and address out of it while the
// response that holds the error is still in scope.
const RouteSwitch* FindRouteSwitch(const quelt::Error& err) { return As<RouteSwitch>(err); }

std::string Fingerprint(const std::vector<Interface>& ifaces) {
  std::vector<std::string> parts;
  for (const Interface& i : ifaces) {
    std::string s = Sprintf("%d,%s,%d", i.index, i.name, static_cast<int>(i.flags));
    for (const std::string& a : i.addrs) s += "," + a;
    parts.push_back(std::move(s));
  }
  // Makes the text independent of the order in which the system lists the interfaces. The order of
  // addresses within one interface still counts.
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ";";
    out += p;
  }
  return out;
}

// One route's outcome on its way from the dialling task to the collector in race. Ownership of an
// open connection moves along with it.
struct Attempt {
  Route route;
  Result<std::unique_ptr<Conn>> conn = quelt::Error();
};

}  // namespace

// Has its own mutex, so building a client or closing idle connections does not hold up users of
// mu_. A request that took the shared pointer before a new generation began keeps the old set
// alive until it is done with it.
struct Manager::Clients {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<net::HTTPClient>> by_key;

  void CloseIdle() {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [key, client] : by_key) client->CloseIdleConnections();
  }
};

bool OfficialURL(std::string_view raw_url) {
  Result<url::URL> u = url::Parse(raw_url);
  if (!u.ok()) return false;
  if (u->Scheme != "https" || u->User.has_value()) return false;
  std::string port = u->Port();
  if (!port.empty() && port != "443") return false;
  // A host with a port that is not numeric ("h:x") has no Port() but is no plain host either.
  std::string host = u->Hostname();
  // The host text must equal one of the spellings rebuilt from its parsed parts: "h", "h:443",
  // "[h]" or "[h]:443". With an empty port a bare trailing colon also passes, as in "h:".
  if (u->Host != host && u->Host != host + ":" + port && u->Host != "[" + host + "]" &&
      u->Host != "[" + host + "]:" + port) {
    return false;
  }
  return OfficialHost(AsciiLower(host));
}

// options_ is const, so the defaults are filled into the parameter by a lambda that runs before
// the member is initialised. Functions and values the caller supplied are kept.
Manager::Manager(Options options)
    : options_([&] {
        if (!options.interfaces) options.interfaces = [] { return physicalInterfaces(); };
        if (!options.connect) options.connect = dialRoute;
        if (!options.environment_proxy) {
          options.environment_proxy = [](std::string_view u) {
            return net::ProxyFromEnvironment(u);
          };
        }
        if (!options.all_interfaces) options.all_interfaces = [] { return listInterfaces(); };
        if (options.ca_file.empty()) options.ca_file = Settings().ca_file;
        return options;
      }()),
      clients_(std::make_shared<Clients>()) {}

Manager::~Manager() = default;

std::shared_ptr<Manager> Manager::New(Options options, const EnvLookup& env) {
  auto m = std::make_shared<Manager>(std::move(options));
  std::string mode =
      env("QUELT_OFFICIAL_NETWORK_MODE").value_or("") == "system" ? "system" : "auto";
  {
    std::lock_guard<std::mutex> lock(m->mu_);
    m->mode_ = mode;
  }
  // Expects a JSON object of host to route list. If it cannot be parsed, or Configure rejects it,
  // the manager starts without proxy lists and keeps the mode set above.
  if (std::optional<std::string> routes = env("QUELT_OFFICIAL_PROXY_ROUTES")) {
    std::map<std::string, std::string> proxies;
    if (!json::Unmarshal(*routes, &proxies)) (void)m->Configure(mode, proxies);
  }
  return m;
}

quelt::Error Manager::Configure(std::string_view mode,
                                const std::map<std::string, std::string>& proxies) {
  if (mode != "auto" && mode != "system") return NewError("invalid network mode");
  // Every entry is checked before anything changes, so a rejected configuration leaves the
  // previous one fully in force.
  for (const auto& [host, list] : proxies) {
    if (!OfficialHost(host) || list.size() > kMaxRouteListBytes) {
      return NewError("invalid official proxy configuration");
    }
  }
  std::vector<std::shared_ptr<Clients>> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Applying identical settings again must not start a generation, which would throw away the
    // pooled connections and the remembered winners.
    if (mode_ == mode && proxies_ == proxies) return quelt::Error();
    mode_ = std::string(mode);
    proxies_ = proxies;
    NewGenerationLocked(&old);
  }
  // Runs after mu_ is released, so closing connections does not block other requests.
  for (auto& c : old) c->CloseIdle();
  return quelt::Error();
}

// The caller must hold mu_ and close the sets returned in old after releasing it. A fresh set is
// installed at once, so ClientFor does not meet a null pointer.
void Manager::NewGenerationLocked(std::vector<std::shared_ptr<Clients>>* old) {
  preferred_.clear();
  ++generation_;
  old->push_back(std::move(clients_));
  clients_ = std::make_shared<Clients>();
}

std::string Manager::Mode() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mode_;
}

uint64_t Manager::generation() const {
  std::lock_guard<std::mutex> lock(mu_);
  return generation_;
}

std::optional<std::string> Manager::preferredRoute(const std::string& host) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = preferred_.find(host);
  if (it == preferred_.end() || std::chrono::steady_clock::now() >= it->second.expires) {
    return std::nullopt;
  }
  return it->second.route.name;
}

void Manager::observeNetwork() {
  std::vector<std::shared_ptr<Clients>> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (checked_ && now - *checked_ < kNetworkCheckInterval) return;
    checked_ = now;
    std::string fp = Fingerprint(options_.all_interfaces());
    // With no earlier fingerprint there is nothing to compare, so the first check only records
    // one.
    bool changed = !network_.empty() && fp != network_;
    network_ = fp;
    if (!changed) return;
    NewGenerationLocked(&old);
  }
  for (auto& c : old) c->CloseIdle();
}

std::pair<std::vector<Route>, uint64_t> Manager::candidates(const std::string& host) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Route> routes;
  auto it = proxies_.find(host);
  // A configured list replaces the environment's proxy for this host and is not added to it.
  if (it != proxies_.end()) {
    routes = parseProxyRoutes(it->second);
  } else {
    // An empty proxy text still gives a route named "system", for which ClientFor builds a client
    // without a proxy. An unusable setting gives no route, which in "system" mode leaves the list
    // empty.
    Result<std::string> proxy = options_.environment_proxy("https://" + host + "/");
    if (proxy.ok()) {
      Route r;
      r.name = "system";
      r.proxy = *proxy;
      routes.push_back(std::move(r));
    }
  }
  if (mode_ == "auto") {
    if (std::none_of(routes.begin(), routes.end(), [](const Route& r) { return r.Direct(); })) {
      Route r;
      r.name = "default";
      routes.push_back(std::move(r));
    }
    for (const Interface& iface : options_.interfaces()) {
      if (routes.size() >= kMaxRoutes) break;
      Route plain;
      plain.name = Sprintf("interface-%d", iface.index);
      plain.iface = iface;
      routes.push_back(plain);
      // Checked again because the plain route may just have taken the last place.
      if (routes.size() < kMaxRoutes) {
        Route doh = plain;
        doh.name = Sprintf("interface-%d-doh", iface.index);
        doh.encrypted_dns = true;
        routes.push_back(std::move(doh));
      }
    }
  }
  auto pref = preferred_.find(host);
  if (pref != preferred_.end() && std::chrono::steady_clock::now() < pref->second.expires) {
    auto at = std::find_if(routes.begin(), routes.end(),
                           [&](const Route& r) { return r.name == pref->second.route.name; });
    // Moves the remembered route to the front, where it starts without delay, and keeps the order
    // of the others: a, b, c with c preferred becomes c, a, b.
    if (at != routes.end()) std::rotate(routes.begin(), at, at + 1);
  }
  // The generation is read under the same lock as the settings, so race can tell later whether
  // these routes are out of date.
  return {std::move(routes), generation_};
}

Result<Manager::Won> Manager::race(const Context& ctx, std::string_view address) {
  Result<HostPort> hp = SplitHostPort(address);
  if (!hp.ok() || hp->port != "443" || !OfficialHost(hp->host)) {
    return NewError("untrusted cloud dial target");
  }
  const std::string host = hp->host;
  if (ctx.Done()) return ctx.Err();

  // One gate per host lets a single race run at a time. It is a channel with one place: Send takes
  // it and TryRecv frees it. Unlike a mutex, the wait for it ends when ctx does.
  std::shared_ptr<Chan<int>> gate;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& g = gates_[host];
    if (!g) g = std::make_shared<Chan<int>>(1);
    gate = g;
  }
  if (quelt::Error err = gate->Send(ctx, 0)) return ctx.Err() ? ctx.Err() : err;
  ScopeExit release([gate] { (void)gate->TryRecv(); });

  // Read only once the gate is held, so a race that had to wait sees the preference its
  // predecessor left and tries that route first.
  auto [routes, generation] = candidates(host);
  if (routes.empty())
    return MakeError<EstablishmentError>(NewError("no supported system proxy route"));

  auto rc = WithCancel(ctx);
  const Context race_ctx = rc.first;
  // Declared after release and therefore run before it: the losing attempts are cancelled before
  // the next race for this host may begin.
  ScopeExit cancel_race(rc.second);
  // Has room for one result per route, so an attempt can deliver without waiting for the
  // collector.
  Chan<Attempt> results(routes.size());
  const ConnectFunc connect = options_.connect;
  const auto stagger = options_.stagger;
  const auto attempt_timeout = options_.attempt_timeout;
  const std::string addr(address);
  const std::string ca_file = options_.ca_file;
  // Attempts may outlast this call, which returns at the first success, so each task captures
  // copies and does not touch the manager.
  for (size_t i = 0; i < routes.size(); ++i) {
    Route route = routes[i];
    attempts_.Go(
        [i, route, race_ctx, results, connect, stagger, attempt_timeout, addr, host, ca_file] {
          // Start times are fixed multiples of the stagger: at 350 ms route 0 starts at once,
          // route 1 after 350 ms and route 2 after 700 ms. An early failure does not bring the
          // next start forward. If the race ends during the wait, the route is not dialled.
          if (i > 0 && SleepFor(race_ctx, stagger * static_cast<int64_t>(i))) return;
          auto [actx, acancel] = WithTimeout(race_ctx, attempt_timeout);
          TLSSettings tls;
          tls.server_name = host;
          tls.ca_file = ca_file;
          Attempt a{route, connect(actx, addr, route, tls)};
          acancel();
          // A connection the collector can no longer take is closed here (by its destructor).
          if (race_ctx.Done()) return;
          (void)results.Send(race_ctx, std::move(a));
        });
  }

  std::vector<quelt::Error> errors;
  for (size_t n = 0; n < routes.size(); ++n) {
    std::optional<Attempt> a = results.Recv(ctx);
    // An attempt leaves without a result only when the race's context has ended, so an empty
    // receive is reported as the caller's own error, or as a cancellation.
    if (!a) return ctx.Err() ? ctx.Err() : Canceled;
    if (!a->conn.ok()) {
      errors.push_back(a->conn.err());
      continue;
    }
    // Only interface routes record the address reached, because ClientFor pins it. Other routes
    // keep "" here.
    std::string ip = a->route.iface ? (*a->conn)->RemoteIP() : "";
    bool changed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The network or the settings changed while the race ran, so its winner may no longer suit
      // them and must not be stored.
      if (generation != generation_) {
        return NewError("cloud network policy changed during connection");
      }
      auto it = preferred_.find(host);
      auto now = std::chrono::steady_clock::now();
      changed = it == preferred_.end() || now >= it->second.expires ||
                it->second.route.name != a->route.name;
      preferred_[host] =
          Preference{a->route, ip, now + kPreferenceLife, now + kFreshWin, generation_};
    }
    if (changed)
      log::Info("official cloud connection selected", "host", host, "route", a->route.name);
    // The won connection is closed as it goes out of scope: the request dials this route again.
    return Won{a->route, ip};
  }
  // All failures are joined, so Classify can find a certificate failure in one route behind
  // time-outs in others.
  return MakeError<EstablishmentError>(Join(errors));
}

net::DialDecision Manager::OpenSocket(const Context& ctx, const std::string& host,
                                      const Route& route, const std::string& ip) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = preferred_.find(host);
    // Name, address and generation must all match, since the calling client is bound to one route
    // and address and may belong to an older generation. The mark is then cleared, so one win
    // opens one connection without a race.
    if (it != preferred_.end() && it->second.route.name == route.name && it->second.ip == ip &&
        it->second.generation == generation_ &&
        std::chrono::steady_clock::now() < it->second.fresh_until) {
      // The request's own connection after the race; any later one races again.
      it->second.fresh_until = {};
      return net::DialDecision::Allow();
    }
  }
  Result<Won> won = race(ctx, JoinHostPort(host, "443"));
  if (!won.ok()) return net::DialDecision::Refuse(won.err());
  if (won->route.name == route.name && won->ip == ip) {
    std::lock_guard<std::mutex> lock(mu_);
    // Looked up again because mu_ was free after the race, and another request may have erased the
    // entry meanwhile.
    auto it = preferred_.find(host);
    if (it != preferred_.end()) it->second.fresh_until = {};
    return net::DialDecision::Allow();
  }
  // The client cannot change its route, so the refusal carries the winner back to RoundTrip. The
  // client built for it finds the win still fresh and normally connects without another race.
  return net::DialDecision::Refuse(MakeError<RouteSwitch>(won->route, won->ip));
}

std::shared_ptr<net::HTTPClient> Manager::ClientFor(const std::string& host, const Route& route,
                                                    const std::string& ip, bool upgrade) {
  std::shared_ptr<Clients> clients;
  {
    std::lock_guard<std::mutex> lock(mu_);
    clients = clients_;
  }
  // Route and address are part of the key, so a pooled connection serves only requests meant for
  // that path. WebSocket upgrades get separate clients because their handshake is made over
  // HTTP/1.1.
  std::string key = host + "|" + route.name + "|" + ip + (upgrade ? "|h1" : "");
  std::lock_guard<std::mutex> lock(clients->mu);
  auto it = clients->by_key.find(key);
  if (it != clients->by_key.end()) return it->second;

  net::ClientOptions o;
  if (route.proxy.empty() || route.iface) {
    o.proxy.mode = net::ProxyOptions::Mode::kNone;
  } else {
    o.proxy.mode = net::ProxyOptions::Mode::kURL;
    o.proxy.url = route.proxy;
    // The proxy resolves the official name, as the race asked it to.
    if (o.proxy.url.starts_with("socks5://")) o.proxy.url.replace(0, 6, "socks5h");
  }
  if (route.iface) {
    o.interface = route.iface->name;
    // Makes curl connect to the address the race proved. Otherwise it would look the name up
    // itself, and for an encrypted DNS route could arrive at a different address.
    if (!ip.empty()) o.pinned.push_back(net::PinnedAddress{host, 443, {ip}});
  }
  o.ca_file = options_.ca_file;
  o.version = upgrade ? net::HTTPVersion::kHTTP1_1 : net::HTTPVersion::kAuto;
  o.connect_timeout = options_.attempt_timeout;
  o.tcp_keepalive = std::chrono::seconds(30);
  // The manager owns the clients and they own this hook, so a strong pointer here would form a
  // cycle and keep all of them alive.
  std::weak_ptr<Manager> self = weak_from_this();
  o.open_socket = [self, host, route, ip](const Context& ctx, const net::DialAddress&) {
    std::shared_ptr<Manager> m = self.lock();
    if (!m) return net::DialDecision::Refuse(ErrClosed);
    return m->OpenSocket(ctx, host, route, ip);
  };
  auto client = net::NewHTTPClient(std::move(o));
  clients->by_key.emplace(key, client);
  return client;
}

Result<std::unique_ptr<net::HTTPResponse>> Manager::RoundTrip(const Context& ctx,
                                                              net::HTTPRequest req) {
  if (!OfficialURL(req.url)) return NewError("untrusted cloud endpoint");
  // Comes before the preference is read, so a winner from a network that has since changed is
  // dropped first.
  observeNetwork();
  Result<url::URL> u = url::Parse(req.url);
  const std::string host = AsciiLower(u->Hostname());
  const bool upgrade = AsciiEqualFold(req.header.Get("Upgrade"), "websocket");

  // The route to start with: the preferred one, else the first candidate.
  Route route;
  std::string ip;
  bool have_route = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = preferred_.find(host);
    if (it != preferred_.end() && std::chrono::steady_clock::now() < it->second.expires) {
      route = it->second.route;
      ip = it->second.ip;
      have_route = true;
    }
  }
  if (!have_route) {
    // This route is still unproved. When its client opens a connection, the hook runs the race and
    // may switch the request to another route.
    std::vector<Route> routes = candidates(host).first;
    if (!routes.empty()) {
      route = routes.front();
      have_route = true;
    }
  }
  quelt::Error failure;
  std::shared_ptr<net::HTTPClient> client;
  if (!have_route) {
    failure = MakeError<EstablishmentError>(NewError("no supported system proxy route"));
  } else {
    for (int switches = 0;; ++switches) {
      client = ClientFor(host, route, ip, upgrade);
      // req is not moved, because a refused route means sending the same request again with
      // another client.
      Result<std::unique_ptr<net::HTTPResponse>> resp = client->Do(ctx, req);
      if (resp.ok()) return resp;
      const RouteSwitch* sw = FindRouteSwitch(resp.err());
      // Only a RouteSwitch leads to another send. Any other failure ends the loop and is left to
      // the caller to retry or not.
      if (sw == nullptr || switches + 1 >= kMaxRouteSwitches) {
        failure = resp.err();
        break;
      }
      route = sw->route;
      ip = sw->ip;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Forgets the winner after a failure, so the next request for this host starts from the
    // ordinary candidate order.
    preferred_.erase(host);
  }
  if (client) client->CloseIdleConnections();
  std::string code = Classify(failure);
  log::Warn("official cloud connection failed", "host", host, "code", code);
  return WrapError(failure);
}

Result<std::unique_ptr<net::HTTPResponse>> scopedTransport::RoundTrip(const Context& ctx,
                                                                      net::HTTPRequest req) {
  if (OfficialURL(req.url)) return manager_->RoundTrip(ctx, std::move(req));
  return next_->RoundTrip(ctx, std::move(req));
}

namespace {
// Allocated once and not destroyed, like the slot below, so both stay usable while static objects
// are torn down at exit.
std::mutex& DefaultMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<Manager>& DefaultSlot() {
  static auto* m = new std::shared_ptr<Manager>;
  return *m;
}
}  // namespace

std::shared_ptr<Manager> Default() {
  std::lock_guard<std::mutex> lock(DefaultMu());
  // Built under the lock, so concurrent first callers share one manager. Manager::New must
  // therefore not call Default, which would lock the same mutex twice.
  if (!DefaultSlot()) DefaultSlot() = Manager::New();
  return DefaultSlot();
}

void InitDefault() { (void)Default(); }

std::shared_ptr<net::HTTPTransport> DesktopTransport(std::shared_ptr<net::HTTPTransport> next) {
  // Decided once per call, when the transport is built. Outside desktop mode no manager is created
  // here.
  if (Getenv("QUELT_MODE") != "desktop") return next;
  return std::make_shared<scopedTransport>(Default(), std::move(next));
}

}  // namespace quelt::cloudnet
