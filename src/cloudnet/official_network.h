// The official cloud network of desktop mode: the one process-wide connection manager that
// carries every HTTPS request to the maker's official hosts.
//
// For a new connection the manager races several routes (the configured or environment proxy, a
// direct connection, connections bound to each physical interface with the system resolver and
// with encrypted DNS), starting them 350 ms apart, remembers the winner per host for two minutes
// and starts afresh when the interfaces or the user's network settings change. Every failure
// comes back classified (network_error.h).
//
// The requests themselves are sent by net::HTTPClient (curl), which cannot take over a
// connection that is already open. So the race proves a route: its connection is closed, and the
// request connects again through the won route (one client per host and route, whose pool then
// serves later requests). A request that needs a new connection triggers the race from the
// client's open-socket hook; a request on a pooled connection runs no race at all.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/file.h"
#include "base/result.h"
#include "base/task.h"
#include "cloudnet/route_dial.h"
#include "net/http_client.h"
#include "net/transport.h"

namespace quelt::cloudnet {

// Whether raw_url is an official URL: https, no user information (not even an empty name),
// port empty or 443, host (lower-cased) in the official host table.
bool OfficialURL(std::string_view raw_url);

class Manager final : public net::HTTPTransport, public std::enable_shared_from_this<Manager> {
 public:
  using InterfacesFunc = std::function<std::vector<Interface>()>;
  using ConnectFunc = std::function<Result<std::unique_ptr<Conn>>(
      const Context& ctx, std::string_view address, const Route& route, const TLSSettings& tls)>;
  // The proxy the environment names for an https URL: its URL, "" for none; an error for an
  // unusable setting.
  using EnvironmentProxyFunc = std::function<Result<std::string>(std::string_view url)>;

  struct Options {
    InterfacesFunc interfaces;               // default: physicalInterfaces
    ConnectFunc connect;                     // default: dialRoute
    EnvironmentProxyFunc environment_proxy;  // default: the process environment
    InterfacesFunc all_interfaces;           // for the network fingerprint; default: listInterfaces
    std::chrono::nanoseconds stagger = std::chrono::milliseconds(350);
    std::chrono::nanoseconds attempt_timeout = std::chrono::seconds(4);
    std::string ca_file;  // default: Settings().ca_file
  };

  // With the initial values; QUELT_OFFICIAL_NETWORK_MODE and QUELT_OFFICIAL_PROXY_ROUTES read
  // from env.
  static std::shared_ptr<Manager> New(Options options, const EnvLookup& env);
  static std::shared_ptr<Manager> New(const EnvLookup& env = LookupEnv) {
    return New(Options{}, env);
  }
  ~Manager() override;

  // Applies the user's network settings: mode "auto" or "system", and proxy route lists per
  // official host (each at most 4096 bytes).
  quelt::Error Configure(std::string_view mode, const std::map<std::string, std::string>& proxies);
  std::string Mode() const;

  Result<std::unique_ptr<net::HTTPResponse>> RoundTrip(const Context& ctx,
                                                       net::HTTPRequest req) override;

  // ---- The parts the tests drive ----

  // The candidate routes for host and the current generation.
  std::pair<std::vector<Route>, uint64_t> candidates(const std::string& host);
  struct Won {
    Route route;
    std::string ip;  // the address an interface route reached
  };
  // The connection race for address ("host:443"); the won connection is closed.
  Result<Won> race(const Context& ctx, std::string_view address);
  uint64_t generation() const;
  // The route name preferred for host, if its preference has not expired.
  std::optional<std::string> preferredRoute(const std::string& host) const;
  // Checks the interfaces (at most every 2 s) and starts a new generation when they changed.
  void observeNetwork();

  explicit Manager(Options options);

 private:
  struct Preference {
    Route route;
    std::string ip;
    std::chrono::steady_clock::time_point expires;
    // Until then a new connection through this route needs no race: it was just won.
    std::chrono::steady_clock::time_point fresh_until;
    uint64_t generation = 0;
  };
  struct Clients;  // the HTTP clients of one generation

  std::shared_ptr<net::HTTPClient> ClientFor(const std::string& host, const Route& route,
                                             const std::string& ip, bool upgrade);
  net::DialDecision OpenSocket(const Context& ctx, const std::string& host, const Route& route,
                               const std::string& ip);
  void NewGenerationLocked(std::vector<std::shared_ptr<Clients>>* old);

  const Options options_;

  std::map<std::string, std::shared_ptr<Chan<int>>, std::less<>> gates_;
  mutable std::mutex mu_;
  std::string mode_ = "auto";
  std::map<std::string, std::string> proxies_;
  std::map<std::string, Preference, std::less<>> preferred_;
  uint64_t generation_ = 0;
  std::string network_;
  std::optional<std::chrono::steady_clock::time_point> checked_;
  std::shared_ptr<Clients> clients_;

  TaskGroup attempts_;  // the race's attempts; each ends with its race
};

// The process's manager, built by InitDefault at start (or on first use).
std::shared_ptr<Manager> Default();
void InitDefault();

// The transport of every client that may reach an official host: in desktop mode (QUELT_MODE
// exactly "desktop") official URLs go through Default and everything else through next; in
// every other mode next itself.
std::shared_ptr<net::HTTPTransport> DesktopTransport(std::shared_ptr<net::HTTPTransport> next);

// Official URLs through manager, the rest through next.
class scopedTransport final : public net::HTTPTransport {
 public:
  scopedTransport(std::shared_ptr<Manager> manager, std::shared_ptr<net::HTTPTransport> next)
      : manager_(std::move(manager)), next_(std::move(next)) {}
  Result<std::unique_ptr<net::HTTPResponse>> RoundTrip(const Context& ctx,
                                                       net::HTTPRequest req) override;

 private:
  std::shared_ptr<Manager> manager_;
  std::shared_ptr<net::HTTPTransport> next_;
};

}  // namespace quelt::cloudnet
