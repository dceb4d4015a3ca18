#include "cloudnet/route_dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/format.h"
#include "base/scope_exit.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/url.h"
#include "cloudnet/network_error.h"
#include "cloudnet/settings.h"

namespace quelt::cloudnet {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(4);
constexpr auto kSystemResolveLimit = std::chrono::milliseconds(800);
constexpr auto kPerAddressLimit = std::chrono::milliseconds(1200);
constexpr size_t kProxyHeadLimit = 64 * 1024;

// A TCP socket. Shutdown (from any task) ends blocked reads and writes; the fd is closed only
// by the destructor, so it is never reused under a task still using it.
class FdConn final : public Conn {
 public:
  FdConn(int fd, std::string ip) : fd_(fd), ip_(std::move(ip)) {}
  ~FdConn() override { close(fd_); }

  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) {
        if (n == 0) return ErrEOF;
        return static_cast<size_t>(n);
      }
      if (errno == EINTR) continue;
      return ErrnoErr(errno);
    }
  }
  quelt::Error Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ErrnoErr(errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return quelt::Error();
  }
  void Shutdown() override { shutdown(fd_, SHUT_RDWR); }
  std::string RemoteIP() const override { return ip_; }

 private:
  int fd_;
  std::string ip_;
};

// A connection whose first bytes are those a reader already took in behind a proxy's answer.
class BufferedConn final : public Conn {
 public:
  BufferedConn(std::unique_ptr<Conn> conn, std::string buffered)
      : conn_(std::move(conn)), buf_(std::move(buffered)) {}
  Result<size_t> Read(std::span<char> out) override {
    if (off_ < buf_.size()) {
      size_t n = std::min(out.size(), buf_.size() - off_);
      std::memcpy(out.data(), buf_.data() + off_, n);
      off_ += n;
      return n;
    }
    return conn_->Read(out);
  }
  quelt::Error Write(std::string_view data) override { return conn_->Write(data); }
  void Shutdown() override { conn_->Shutdown(); }
  std::string RemoteIP() const override { return conn_->RemoteIP(); }

 private:
  std::unique_ptr<Conn> conn_;
  std::string buf_;
  size_t off_ = 0;
};

// Arranges that conn is shut down if ctx ends while a step runs; Disarm reports whether it had
// already fired.
class ShutdownOnDone {
 public:
  ShutdownOnDone(const Context& ctx, Conn* conn)
      : fired_(std::make_shared<std::atomic<bool>>(false)) {
    auto fired = fired_;
    handle_ = ctx.AfterDone([conn, fired] {
      fired->store(true);
      conn->Shutdown();
    });
  }
  // True when the arrangement fired.
  bool Disarm() {
    handle_.Stop();
    return fired_->load();
  }

 private:
  std::shared_ptr<std::atomic<bool>> fired_;
  AfterDoneHandle handle_;
};

quelt::Error ReadFull(Conn& c, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    Result<size_t> r = c.Read(std::span<char>(out + got, n - got));
    if (!r.ok()) return r.err() == ErrEOF ? ErrUnexpectedEOF : r.err();
    got += *r;
  }
  return quelt::Error();
}

// ---- TLS over a Conn ----

int BioWrite(BIO* b, const char* data, int len) {
  auto* c = static_cast<Conn*>(BIO_get_data(b));
  if (c->Write(std::string_view(data, static_cast<size_t>(len)))) return -1;
  return len;
}
int BioRead(BIO* b, char* data, int len) {
  auto* c = static_cast<Conn*>(BIO_get_data(b));
  Result<size_t> r = c->Read(std::span<char>(data, static_cast<size_t>(len)));
  if (!r.ok()) return r.err() == ErrEOF ? 0 : -1;
  return static_cast<int>(*r);
}
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* ConnBioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quelt-conn");
    BIO_meth_set_write(bm, BioWrite);
    BIO_meth_set_read(bm, BioRead);
    BIO_meth_set_ctrl(bm, BioCtrl);
    BIO_meth_set_create(bm, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return bm;
  }();
  return m;
}

std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

class TLSConn final : public Conn {
 public:
  TLSConn(std::unique_ptr<Conn> raw, SSL_CTX* ctx, SSL* ssl)
      : raw_(std::move(raw)), ctx_(ctx), ssl_(ssl) {}
  ~TLSConn() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  Result<size_t> Read(std::span<char> buf) override {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    if (rc == 1) return n;
    if (SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN) return ErrEOF;
    return NewError("tls read: " + OpenSSLErrors());
  }
  quelt::Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1) return quelt::Error();
    return NewError("tls write: " + OpenSSLErrors());
  }
  void Shutdown() override { raw_->Shutdown(); }
  std::string RemoteIP() const override { return raw_->RemoteIP(); }
  std::string ALPN() const override {
    const unsigned char* p = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }

 private:
  std::unique_ptr<Conn> raw_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  std::mutex mu_;  // one OpenSSL call at a time
};

// ---- Name resolution ----

Result<std::vector<IP>> SystemResolve(const Context& ctx, const std::string& host) {
  if (std::optional<IP> ip = ParseIP(host)) return std::vector<IP>{*ip};
  if (ctx.Done()) return ctx.Err();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return MakeError<DNSError>(host, gai_strerror(rc));
  std::vector<IP> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      out.push_back(IP::FromBytes(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4)));
    } else if (a->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      out.push_back(IP::FromBytes(std::span<const uint8_t>(sin6->sin6_addr.s6_addr, 16)));
    }
  }
  freeaddrinfo(res);
  if (out.empty()) return MakeError<DNSError>(host, "no such host");
  return out;
}

// The system resolver bounded by limit: the lookup runs on a task of its own so that the route
// gives up in time even though getaddrinfo cannot be interrupted. A lookup that ends in time is
// joined here; one that outlives its caller finishes on its own, holding the last reference to
// its group, which then lets its thread go.
Result<std::vector<IP>> SystemResolveWithin(const Context& ctx, const std::string& host,
                                            std::chrono::nanoseconds limit) {
  if (std::optional<IP> ip = ParseIP(host)) return std::vector<IP>{*ip};
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Result<std::vector<IP>> result = std::vector<IP>{};
    std::shared_ptr<TaskGroup> group;
  };
  auto shared = std::make_shared<Shared>();
  auto group = std::make_shared<TaskGroup>();
  shared->group = group;
  group->Go([shared, host] {
    Result<std::vector<IP>> r = SystemResolve(Background(), host);
    std::unique_lock<std::mutex> lock(shared->mu);
    shared->result = std::move(r);
    shared->done = true;
    shared->cv.notify_all();
    std::shared_ptr<TaskGroup> mine = std::move(shared->group);
    lock.unlock();
  });
  auto rc_ = WithTimeout(ctx, limit);
  const Context rctx = rc_.first;
  AfterDoneHandle wake = rctx.AfterDone([shared] {
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->done || rctx.Done(); });
  std::optional<Result<std::vector<IP>>> result;
  if (shared->done) result = shared->result;
  lock.unlock();
  wake.Stop();
  rc_.second();
  if (result) {
    group->Wait();
    return *result;
  }
  if (ctx.Done()) return ctx.Err();
  return MakeError<DNSError>(host, "i/o timeout");
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// The fields of s between runs of ASCII white space.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

// ---- TCP ----

Result<std::unique_ptr<Conn>> dialTCP(const Context& ctx, std::string_view ip_text, uint16_t port,
                                      const SocketControl& control,
                                      std::chrono::nanoseconds timeout) {
  std::optional<IP> ip = ParseIP(ip_text);
  if (!ip) return Errorf("dial tcp %s: not an IP address", std::string(ip_text));
  bool v4 = ip->To4().has_value();
  sockaddr_storage ss{};
  socklen_t len;
  if (v4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip->To4()->bytes().data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(sin6->sin6_addr.s6_addr, ip->bytes().data(), 16);
    len = sizeof(sockaddr_in6);
  }
  std::string addr = JoinHostPort(ip->String(), std::to_string(port));
  int family = v4 ? AF_INET : AF_INET6;
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Wrap(ErrnoErr(errno), "dial tcp " + addr);
  auto conn = std::make_unique<FdConn>(fd, ip->String());
  if (control) {
    if (quelt::Error err = control(fd, family)) return Wrap(err, "dial tcp " + addr);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int idle = 30;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);

  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return Wrap(ErrnoErr(errno), "dial tcp " + addr);
    auto [dctx, cancel] = WithTimeout(ctx, timeout);
    int wake = eventfd(0, EFD_CLOEXEC);
    if (wake < 0) return Wrap(ErrnoErr(errno), "dial tcp " + addr);
    ScopeExit close_wake([wake] { close(wake); });
    AfterDoneHandle h = dctx.AfterDone([wake] {
      uint64_t v = 1;
      [[maybe_unused]] ssize_t n = write(wake, &v, sizeof v);
    });
    for (;;) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      int rc = poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Wrap(ErrnoErr(errno), "dial tcp " + addr);
      if (fds[0].revents) break;
      if (fds[1].revents) {
        h.Stop();
        cancel();
        if (ctx.Done()) return Wrap(ctx.Err(), "dial tcp " + addr);
        return Wrap(ErrnoErr(ETIMEDOUT), "dial tcp " + addr);
      }
    }
    int so_err = 0;
    socklen_t sl = sizeof so_err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_err, &sl);
    if (so_err != 0) return Wrap(ErrnoErr(so_err), "dial tcp " + addr);
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<Conn>(std::move(conn));
}

// ---- TLS ----

Result<std::unique_ptr<Conn>> handshake(const Context& ctx, std::unique_ptr<Conn> raw,
                                        const TLSSettings& tls) {
  if (ctx.Done()) return ctx.Err();
  SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
  if (sctx == nullptr) return NewError("tls: " + OpenSSLErrors());
  SSL_CTX_set_min_proto_version(sctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, nullptr);
  if (!tls.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(sctx, tls.ca_file.c_str(), nullptr) != 1) {
      SSL_CTX_free(sctx);
      return NewError("tls: CA file " + tls.ca_file + ": " + OpenSSLErrors());
    }
  } else {
    SSL_CTX_set_default_verify_paths(sctx);
  }
  std::string alpn;
  for (const std::string& p : tls.alpn) {
    alpn.push_back(static_cast<char>(p.size()));
    alpn += p;
  }
  if (!alpn.empty()) {
    SSL_CTX_set_alpn_protos(sctx, reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
  }
  SSL* ssl = SSL_new(sctx);
  Conn* raw_ptr = raw.get();
  BIO* bio = BIO_new(ConnBioMethod());
  BIO_set_data(bio, raw_ptr);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_tlsext_host_name(ssl, tls.server_name.c_str());
  if (ParseIP(tls.server_name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), tls.server_name.c_str());
  } else {
    SSL_set1_host(ssl, tls.server_name.c_str());
  }
  auto conn = std::make_unique<TLSConn>(std::move(raw), sctx, ssl);

  ShutdownOnDone guard(ctx, raw_ptr);
  ERR_clear_error();
  int rc = SSL_connect(ssl);
  bool fired = guard.Disarm();
  if (rc == 1 && !fired) return std::unique_ptr<Conn>(std::move(conn));
  if (rc != 1) {
    long verify = SSL_get_verify_result(ssl);
    std::string detail = OpenSSLErrors();
    if (fired && ctx.Err()) return ctx.Err();
    if (verify != X509_V_OK) {
      return MakeError<CertificateError>(X509_verify_cert_error_string(verify));
    }
    if (detail.empty()) detail = "handshake failed";
    return NewError("tls: " + detail);
  }
  return ctx.Err() ? ctx.Err() : NewError("tls: handshake interrupted");
}

// ---- Proxies ----

Result<std::unique_ptr<Conn>> proxyConnection(const Context& ctx, const TCPDialer& tcp,
                                              std::string_view proxy_url, std::string_view target,
                                              const std::string& ca_file) {
  Result<url::URL> u = url::Parse(proxy_url);
  if (!u.ok()) return u.err();
  std::string scheme = AsciiLower(u->Scheme);
  std::string host = u->Hostname();
  std::string port_text = u->Port();
  Result<HostPort> tgt = SplitHostPort(target);
  if (!tgt.ok()) return tgt.err();
  Result<uint64_t> tport = ParseUint(tgt->port, 10, 16);
  if (!tport.ok()) return tport.err();

  if (scheme == "socks5" || scheme == "socks5h") {
    if (port_text.empty()) port_text = "1080";
    Result<uint64_t> port = ParseUint(port_text, 10, 16);
    if (!port.ok()) return port.err();
    Result<std::unique_ptr<Conn>> c = tcp(ctx, host, static_cast<uint16_t>(*port));
    if (!c.ok()) return c.err();
    std::unique_ptr<Conn> conn = std::move(*c);
    ShutdownOnDone guard(ctx, conn.get());
    auto fail = [&](quelt::Error err) -> quelt::Error {
      if (guard.Disarm() && ctx.Err()) return ctx.Err();
      return Wrap(
          err, "socks connect tcp " + JoinHostPort(host, port_text) + "->" + std::string(target));
    };
    bool auth = u->User.has_value();
    std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    if (quelt::Error err = conn->Write(hello)) return fail(err);
    char reply[2];
    if (quelt::Error err = ReadFull(*conn, reply, 2)) return fail(err);
    if (reply[0] != 5) return fail(NewError("unexpected protocol version"));
    if (reply[1] == 2 && auth) {
      const std::string& user = u->User->Username();
      const std::string& pass = u->User->Password();
      if (user.size() > 255 || pass.size() > 255)
        return fail(NewError("user name or password too long"));
      std::string req = "\x01";
      req.push_back(static_cast<char>(user.size()));
      req += user;
      req.push_back(static_cast<char>(pass.size()));
      req += pass;
      if (quelt::Error err = conn->Write(req)) return fail(err);
      char st[2];
      if (quelt::Error err = ReadFull(*conn, st, 2)) return fail(err);
      if (st[1] != 0) return fail(NewError("username/password authentication failed"));
    } else if (reply[1] != 0) {
      return fail(NewError("no acceptable authentication methods"));
    }
    if (tgt->host.size() > 255) return fail(NewError("host name too long"));
    std::string creq("\x05\x01\x00\x03", 4);
    creq.push_back(static_cast<char>(tgt->host.size()));
    creq += tgt->host;
    creq.push_back(static_cast<char>(*tport >> 8));
    creq.push_back(static_cast<char>(*tport & 0xff));
    if (quelt::Error err = conn->Write(creq)) return fail(err);
    char head[4];
    if (quelt::Error err = ReadFull(*conn, head, 4)) return fail(err);
    if (head[0] != 5) return fail(NewError("unexpected protocol version"));
    if (head[1] != 0) return fail(Errorf("unknown error code %d", static_cast<int>(head[1])));
    size_t rest;
    switch (head[3]) {
      case 1:
        rest = 4 + 2;
        break;
      case 4:
        rest = 16 + 2;
        break;
      case 3: {
        char l;
        if (quelt::Error err = ReadFull(*conn, &l, 1)) return fail(err);
        rest = static_cast<unsigned char>(l) + 2;
        break;
      }
      default:
        return fail(NewError("unknown address type"));
    }
    std::string skip(rest, '\0');
    if (quelt::Error err = ReadFull(*conn, skip.data(), rest)) return fail(err);
    if (guard.Disarm()) return ctx.Err() ? ctx.Err() : Canceled;
    return conn;
  }

  if (scheme == "http" || scheme == "https") {
    if (port_text.empty()) port_text = scheme == "http" ? "80" : "443";
    Result<uint64_t> port = ParseUint(port_text, 10, 16);
    if (!port.ok()) return port.err();
    Result<std::unique_ptr<Conn>> c = tcp(ctx, host, static_cast<uint16_t>(*port));
    if (!c.ok()) return c.err();
    std::unique_ptr<Conn> conn = std::move(*c);
    Conn* raw = conn.get();
    ShutdownOnDone guard(ctx, raw);
    if (scheme == "https") {
      TLSSettings proxy_tls;
      proxy_tls.server_name = host;
      proxy_tls.alpn = {"http/1.1"};
      proxy_tls.ca_file = ca_file;
      Result<std::unique_ptr<Conn>> t = handshake(ctx, std::move(conn), proxy_tls);
      if (!t.ok()) {
        guard.Disarm();
        return t.err();
      }
      conn = std::move(*t);
    }
    std::string req =
        "CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(target) + "\r\n";
    if (u->User) {
      std::string cred = u->User->Username() + ":" + u->User->Password();
      req += "Proxy-Authorization: Basic " + base64::StdEncoding.EncodeToString(cred) + "\r\n";
    }
    req += "\r\n";
    auto fail = [&](quelt::Error err) -> quelt::Error {
      if (guard.Disarm() && ctx.Err()) return ctx.Err();
      return err;
    };
    if (quelt::Error err = conn->Write(req)) return fail(err);
    std::string buf;
    size_t end = std::string::npos;
    char tmp[4096];
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kProxyHeadLimit) return fail(NewError("proxy tunnel response invalid"));
      Result<size_t> n = conn->Read(tmp);
      if (!n.ok()) return fail(NewError("proxy tunnel response invalid"));
      buf.append(tmp, *n);
    }
    std::string_view status_line(buf.data(), buf.find("\r\n"));
    std::vector<std::string_view> parts = SplitOn(status_line, ' ');
    if (parts.size() < 2 || !StartsWith(parts[0], "HTTP/1.") || parts[1].size() != 3) {
      return fail(NewError("proxy tunnel response invalid"));
    }
    Result<uint64_t> code = ParseUint(parts[1], 10, 16);
    if (!code.ok()) return fail(NewError("proxy tunnel response invalid"));
    if (*code != 200) return fail(NewError("proxy tunnel rejected"));
    if (guard.Disarm()) return ctx.Err() ? ctx.Err() : Canceled;
    std::string rest = buf.substr(end + 4);
    if (!rest.empty())
      return std::unique_ptr<Conn>(
          std::make_unique<BufferedConn>(std::move(conn), std::move(rest)));
    return conn;
  }
  return NewError("unsupported proxy protocol");
}

// ---- Route lists ----

std::vector<Route> parseProxyRoutes(std::string_view text) {
  std::vector<Route> routes;
  for (std::string_view part : SplitOn(text, ';')) {
    if (routes.size() >= 3) break;
    std::vector<std::string> fields = Fields(part);
    if (fields.empty()) continue;
    Route r;
    if (fields.size() == 1 && fields[0] == "DIRECT") {
      // A direct route.
    } else if (fields.size() == 2) {
      std::string scheme;
      if (fields[0] == "HTTP" || fields[0] == "PROXY") {
        scheme = "http";
      } else if (fields[0] == "HTTPS") {
        scheme = "https";
      } else if (fields[0] == "SOCKS5") {
        scheme = "socks5";
      } else {
        continue;
      }
      std::string raw = scheme + "://" + fields[1];
      Result<url::URL> u = url::Parse(raw);
      if (!u.ok() || u->Hostname().empty() || u->Port().empty() || u->User || !u->Path.empty() ||
          !u->RawQuery.empty() || u->ForceQuery || !u->Fragment.empty()) {
        continue;
      }
      r.proxy = raw;
    } else {
      continue;
    }
    r.name = Sprintf("system-%d", static_cast<int>(routes.size()));
    routes.push_back(std::move(r));
  }
  return routes;
}

// ---- Addresses ----

bool publicAddress(const IP& ip_in) {
  if (ip_in.size() != 4 && ip_in.size() != 16) return false;
  IP ip = ip_in.To4().value_or(ip_in);
  if (!ip.IsGlobalUnicast() || ip.IsPrivate() || ip.IsLoopback() || ip.IsLinkLocalUnicast()) {
    return false;
  }
  static const auto* kNonPublic = [] {
    auto* nets = new std::vector<IPNet>;
    for (std::string_view cidr :
         {"0.0.0.0/8", "100.64.0.0/10", "192.0.0.0/24", "192.0.2.0/24", "198.18.0.0/15",
          "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4", "2001:db8::/32"}) {
      nets->push_back(ParseCIDR(cidr)->net);
    }
    return nets;
  }();
  for (const IPNet& net : *kNonPublic) {
    if (net.Contains(ip)) return false;
  }
  return true;
}

// ---- Interfaces ----

std::vector<Interface> listInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<Interface> out;
  std::map<std::string, size_t> by_name;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    std::string name = a->ifa_name ? a->ifa_name : "";
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      Interface i;
      i.name = name;
      i.index = static_cast<int>(if_nametoindex(name.c_str()));
      i.flags = a->ifa_flags;
      it = by_name.emplace(name, out.size()).first;
      out.push_back(std::move(i));
    }
    Interface& iface = out[it->second];
    if (a->ifa_addr == nullptr) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    IP ip, mask;
    if (family == AF_INET) {
      ip = IP::FromBytes(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr),
          4));
      if (a->ifa_netmask) {
        mask = IP::FromBytes(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(
                                         &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr),
                                     4));
      }
    } else {
      ip = IP::FromBytes(std::span<const uint8_t>(
          reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr.s6_addr, 16));
      if (a->ifa_netmask) {
        mask = IP::FromBytes(std::span<const uint8_t>(
            reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr.s6_addr, 16));
      }
    }
    int ones = IPMask::FromBytes(mask.bytes()).Size().first;
    iface.addrs.push_back(ip.String() + "/" + std::to_string(ones));
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end(),
            [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return out;
}

bool eligibleInterface(const Interface& iface) {
  if ((iface.flags & IFF_UP) == 0 || (iface.flags & IFF_LOOPBACK) != 0) return false;
  if (AsciiLower(iface.name).find("loopback") != std::string::npos) return false;
  if (!iface.addrs_readable) return false;
  for (const std::string& a : iface.addrs) {
    Result<ParsedCIDR> c = ParseCIDR(a);
    if (!c.ok()) continue;
    if (!c->ip.IsLoopback() && !c->ip.IsLinkLocalUnicast() && !c->ip.IsUnspecified()) return true;
  }
  return false;
}

std::vector<Interface> physicalInterfacesOf(const std::vector<Interface>& ifaces,
                                            std::string_view sysfs_root) {
  std::vector<Interface> out;
  for (const Interface& i : ifaces) {
    if (!eligibleInterface(i)) continue;
    if (i.name.empty() || i.name.find('/') != std::string::npos || i.name == "." ||
        i.name == "..") {
      continue;
    }
    std::string device = std::string(sysfs_root) + "/" + i.name + "/device";
    struct stat st;
    if (stat(device.c_str(), &st) != 0) continue;
    out.push_back(i);
  }
  return out;
}

std::vector<Interface> physicalInterfaces() {
  return physicalInterfacesOf(listInterfaces(), "/sys/class/net");
}

SocketControl interfaceControl(const Interface& iface) {
  std::string name = iface.name;
  return [name](int fd, int) -> quelt::Error {
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                   static_cast<socklen_t>(name.size())) != 0) {
      return Wrap(ErrnoErr(errno), "bind to interface " + name);
    }
    return quelt::Error();
  };
}

// ---- Dialling a route ----

Result<std::unique_ptr<Conn>> dialRoute(const Context& ctx, std::string_view address,
                                        const Route& route, const TLSSettings& tls) {
  Result<HostPort> hp = SplitHostPort(address);
  if (!hp.ok()) return hp.err();
  Result<uint64_t> port = ParseUint(hp->port, 10, 16);
  if (!port.ok()) return port.err();
  SocketControl control;
  if (route.iface) control = interfaceControl(*route.iface);
  TCPDialer tcp = [control](const Context& c, std::string_view host,
                            uint16_t p) -> Result<std::unique_ptr<Conn>> {
    Result<std::vector<IP>> ips = SystemResolve(c, std::string(host));
    if (!ips.ok()) return ips.err();
    quelt::Error last;
    for (const IP& ip : *ips) {
      Result<std::unique_ptr<Conn>> conn = dialTCP(c, ip.String(), p, control, kConnectTimeout);
      if (conn.ok()) return conn;
      last = conn.err();
      if (c.Done()) break;
    }
    return last;
  };

  if (route.iface) {
    Result<std::vector<IP>> ips = route.encrypted_dns
                                      ? resolvePhysical(ctx, hp->host, *route.iface)
                                      : SystemResolveWithin(ctx, hp->host, kSystemResolveLimit);
    if (!ips.ok()) return ips.err();
    quelt::Error last;
    bool any_public = false;
    for (const IP& ip : *ips) {
      if (!publicAddress(ip)) continue;
      any_public = true;
      auto [actx, cancel] = WithTimeout(ctx, kPerAddressLimit);
      Result<std::unique_ptr<Conn>> raw =
          dialTCP(actx, ip.String(), static_cast<uint16_t>(*port), control, kConnectTimeout);
      if (raw.ok()) {
        Result<std::unique_ptr<Conn>> t = handshake(actx, std::move(*raw), tls);
        cancel();
        if (t.ok()) return t;
        last = t.err();
      } else {
        cancel();
        last = raw.err();
      }
      if (ctx.Done()) return ctx.Err();
    }
    if (!any_public) return MakeError<DNSError>(hp->host, "no reachable public address");
    return last;
  }

  Result<std::unique_ptr<Conn>> raw =
      route.proxy.empty() ? tcp(ctx, hp->host, static_cast<uint16_t>(*port))
                          : proxyConnection(ctx, tcp, route.proxy, address, Settings().ca_file);
  if (!raw.ok()) return raw.err();
  return handshake(ctx, std::move(*raw), tls);
}

}  // namespace quelt::cloudnet
