// Loopback fakes of the network between a client and an HTTPS service, for tests of route
// dialling: a per-run test certificate authority, a TLS front that terminates TLS for an
// HTTPTestServer (and counts handshakes), an HTTP CONNECT proxy, a SOCKS5 proxy with user name and
// password, a blackhole that accepts and never answers, and a DNS-over-HTTPS handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "testutil/http_test_server.h"

namespace quelt::testutil {

// A certificate authority made for one test run, and one server certificate it signed for the
// given DNS names and 127.0.0.1 / ::1.
class TestCA {
 public:
  static Result<std::shared_ptr<TestCA>> New(std::vector<std::string> dns_names);
  ~TestCA();
  // A PEM file holding the authority's certificate: the CA file of the clients under test.
  const std::string& CAFile() const { return ca_file_; }
  // The server's certificate and key, PEM.
  const std::string& CertPEM() const { return cert_pem_; }
  const std::string& KeyPEM() const { return key_pem_; }

 private:
  std::string dir_, ca_file_, cert_pem_, key_pem_;
};

// Terminates TLS on 127.0.0.1 and relays the plain bytes to 127.0.0.1:backend_port.
class TLSFront {
 public:
  static Result<std::unique_ptr<TLSFront>> New(const TestCA& ca, uint16_t backend_port);
  ~TLSFront();
  uint16_t Port() const;
  // Completed TLS handshakes.
  int Handshakes() const;
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// HTTPTestServer behind a TLSFront: "https://127.0.0.1:<port>".
struct HTTPSTestServer {
  std::unique_ptr<HTTPTestServer> http;
  std::unique_ptr<TLSFront> tls;
  uint16_t Port() const { return tls->Port(); }
};
Result<HTTPSTestServer> NewHTTPSTestServer(const TestCA& ca);

// An HTTP proxy that answers CONNECT.
class ConnectProxy {
 public:
  enum class Mode {
    kTunnel,       // 200, then bytes both ways
    kTunnelEarly,  // waits for the target's first bytes and sends them with the 200
    kReject407,    // 407 Proxy Authentication Required
    kGarbage,      // an answer that is no HTTP
    kNever,        // reads the request and never answers
  };
  static Result<std::unique_ptr<ConnectProxy>> New(Mode mode = Mode::kTunnel);
  ~ConnectProxy();
  uint16_t Port() const;
  // "host:port" of a CONNECT request goes to 127.0.0.1:to_port; unmapped targets get 502.
  void Map(const std::string& target, uint16_t to_port);
  // The heads of the CONNECT requests read so far.
  std::vector<std::string> Requests() const;
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A SOCKS5 proxy (RFC 1928) that asks for user name and password (RFC 1929).
class Socks5Proxy {
 public:
  static Result<std::unique_ptr<Socks5Proxy>> New(std::string user, std::string password);
  ~Socks5Proxy();
  uint16_t Port() const;
  // Connect requests for "host:port" (by name) go to 127.0.0.1:to_port.
  void Map(const std::string& target, uint16_t to_port);
  // The targets asked for, "host:port", in order.
  std::vector<std::string> Targets() const;
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Accepts connections and never answers.
class Blackhole {
 public:
  static Result<std::unique_ptr<Blackhole>> New();
  ~Blackhole();
  uint16_t Port() const;
  int Connections() const;
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The DNS answers of a fake DNS-over-HTTPS service (RFC 8484 GET on /dns-query).
struct DNSRecord {
  uint16_t type = 1;  // 1 A, 28 AAAA, 5 CNAME
  std::string data;   // the address ("192.0.2.1", "::ffff:127.0.0.1") or the CNAME target
  uint32_t ttl = 60;
};
struct DNSZone {
  // Lower-case "name.:type" ("gw.test.:1") -> the answer records.
  std::map<std::string, std::vector<DNSRecord>> answers;
  std::chrono::milliseconds delay{0};
  bool mismatched_question = false;  // answer for another name
  bool oversized = false;            // a body of 65,537 bytes
  int status = 200;
};
// Serves zone on server's "/dns-query"; counts the queries it answered in *queries.
void ServeDNS(HTTPTestServer& server, std::shared_ptr<DNSZone> zone,
              std::shared_ptr<std::atomic<int>> queries);

}  // namespace quelt::testutil
