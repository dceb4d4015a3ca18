// How one route to an official host is dialled: a TCP connection made directly, through an HTTP,
// HTTPS or SOCKS5 proxy, or bound to one physical network interface (with the system resolver or
// with DNS over HTTPS sent out of that interface), addresses that are not public refused, and the
// TLS handshake with the official host completed. Also the per-host proxy route lists, which
// interfaces count as physical, and the encrypted-DNS cache.
//
// The connections made here prove a route; the request that follows is sent by the program's
// HTTP client through the same route (see official_network.h), so TLS here is OpenSSL's own
// handshake and never a protocol of ours.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/result.h"
#include "net/http_client.h"

namespace quelt::cloudnet {

// One network interface of the machine.
struct Interface {
  int index = 0;
  std::string name;
  unsigned flags = 0;              // IFF_UP, IFF_LOOPBACK, ...
  std::vector<std::string> addrs;  // "192.0.2.1/24", "fe80::1/64"
  bool addrs_readable = true;
};

// One candidate network path to an official host.
struct Route {
  std::string name;                // in logs and as the preference key
  std::string proxy;               // a proxy URL, "" for none
  std::optional<Interface> iface;  // bound to this interface
  bool encrypted_dns = false;

  bool Direct() const { return proxy.empty() && !iface; }
};

// A connection: a byte stream with blocking reads and writes. Shutdown wakes a blocked read or
// write from another task; the destructor closes.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  virtual quelt::Error Write(std::string_view data) = 0;
  virtual void Shutdown() = 0;
  // The address the connection reached ("192.0.2.1"), "" when unknown.
  virtual std::string RemoteIP() const = 0;
  // The protocol the TLS handshake agreed on ("h2", "http/1.1"); "" for a plain connection.
  virtual std::string ALPN() const { return ""; }
};

// A hook run on each new socket before it connects (family AF_INET or AF_INET6).
using SocketControl = std::function<quelt::Error(int fd, int family)>;

// Connects to ip:port within timeout (and ctx), running control on the socket first.
Result<std::unique_ptr<Conn>> dialTCP(const Context& ctx, std::string_view ip, uint16_t port,
                                      const SocketControl& control,
                                      std::chrono::nanoseconds timeout);

// The TLS settings of one attempt.
struct TLSSettings {
  std::string server_name;
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  std::string ca_file;  // empty: the system's trust store
};

// A certificate the handshake refused.
class CertificateError final : public ErrorBase {
 public:
  explicit CertificateError(std::string detail) : detail_(std::move(detail)) {}
  std::string Message() const override {
    return "tls: certificate verification failed: " + detail_;
  }

 private:
  std::string detail_;
};

// The TLS client handshake on raw; raw is shut down if ctx ends during it.
Result<std::unique_ptr<Conn>> handshake(const Context& ctx, std::unique_ptr<Conn> raw,
                                        const TLSSettings& tls);

// A connection on which bytes reach target ("host:port") through the proxy at proxy_url
// (http, https, socks5, socks5h; user information for the proxy's login). tcp dials the proxy.
using TCPDialer = std::function<Result<std::unique_ptr<Conn>>(
    const Context& ctx, std::string_view host, uint16_t port)>;
Result<std::unique_ptr<Conn>> proxyConnection(const Context& ctx, const TCPDialer& tcp,
                                              std::string_view proxy_url, std::string_view target,
                                              const std::string& ca_file);

// The routes of a proxy route list ("PROXY host:port; DIRECT"), at most 3, named "system-N".
std::vector<Route> parseProxyRoutes(std::string_view text);

// Whether ip is a public address an official host may have.
bool publicAddress(const IP& ip);

// The machine's interfaces (an empty list when they cannot be read).
std::vector<Interface> listInterfaces();
bool eligibleInterface(const Interface& iface);
// Of ifaces, in order, those eligible that are network adapters: they have a device entry under
// sysfs_root/<name>/device (bridges, tunnels, VPNs and veth pairs do not).
std::vector<Interface> physicalInterfacesOf(const std::vector<Interface>& ifaces,
                                            std::string_view sysfs_root);
// physicalInterfacesOf(listInterfaces(), "/sys/class/net").
std::vector<Interface> physicalInterfaces();

// Binds each socket to the interface by name (SO_BINDTODEVICE), whatever interface the routing
// table would choose.
SocketControl interfaceControl(const Interface& iface);

// Resolves an official host through the two encrypted-DNS resolvers sent out of iface, with the
// process-wide cache keyed by interface name and host.
Result<std::vector<IP>> resolvePhysical(const Context& ctx, std::string_view host,
                                        const Interface& iface);
// The encrypted-DNS cache, emptied (tests).
void clearDNSCache();

// One DNS-over-HTTPS query (GET, RFC 8484) for host's records of type (1 A, 28 AAAA) to the
// resolver by its name: the public addresses answered and the smallest TTL of them (60 s when
// none).
struct DNSAnswer {
  std::vector<IP> ips;
  std::chrono::seconds ttl{60};
};
Result<DNSAnswer> dohQuery(const Context& ctx, net::HTTPClient& client,
                           std::string_view resolver_name, std::string_view host, uint16_t type);

// The DNS wire format of the query dohQuery sends, and the reading of an answer to it.
Result<std::string> packDNSQuery(std::string_view host, uint16_t type);
Result<DNSAnswer> parseDNSAnswer(std::string_view body, std::string_view host, uint16_t type);

// Dials one route to address ("host:443") and completes TLS: the manager's default connect.
Result<std::unique_ptr<Conn>> dialRoute(const Context& ctx, std::string_view address,
                                        const Route& route, const TLSSettings& tls);

}  // namespace quelt::cloudnet
