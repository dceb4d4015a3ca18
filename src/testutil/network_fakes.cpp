/*
 * Runs the network peers that client tests talk to, all inside the test process and on loopback: a
 * throwaway certificate authority, a TLS terminator, CONNECT and SOCKS5 proxies, a server that
 * never answers, and a DNS-over-HTTPS handler. The socket fakes share one pattern: New fills an
 * Impl, then starts its Listener, which runs the blocking Serve once per connection. Listener owns
 * the accepted socket; a Serve that dials a backend owns that second socket and registers it while
 * in use. Stopping shuts the registered sockets down, fires a shared wake descriptor and joins the
 * tasks, so Impl members outlive their users. The DNS handler runs on HTTPTestServer's threads
 * instead.
 */
#include "testutil/network_fakes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/file.h"
#include "base/ip.h"
#include "base/task.h"

namespace quelt::testutil {
namespace {

// A listener on 127.0.0.1 that runs serve(fd) for each accepted connection on a task of its own.
// Stop shuts every connection down, wakes the accept loop and joins every task.
class Listener {
 public:
  using ServeFunc = std::function<void(int fd)>;
  ~Listener() { Stop(); }

  // Keeps serve before the accept task starts, because connection tasks call it without a lock.
  // Call it once; on an error no task is running.
  Error Start(ServeFunc serve) {
    serve_ = std::move(serve);
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return ErrnoErr(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 128) != 0) {
      return ErrnoErr(errno);
    }
    // The port was left at 0, so the system picked a free one at bind; getsockname reads it back.
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    tasks_.Go([this] { AcceptLoop(); });
    return Error();
  }

  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

  // Registers another socket of a connection, shut down by Stop.
  void Track(int fd) {
    // A socket must be untracked before it is closed. Otherwise its number could be reused by
    // another socket, which Stop would then shut down.
    std::lock_guard<std::mutex> lock(mu_);
    fds_.insert(fd);
  }
  void Untrack(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    fds_.erase(fd);
  }
  bool Stopped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stopped_;
  }
  // For polling only. Nobody reads the eventfd, so after Stop's single write it stays readable and
  // wakes every task that polls it, however many there are.
  int WakeFD() const { return wake_fd_; }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Returns at once when the listener was never started or has already been stopped, so an
      // explicit Stop followed by the destructor is fine.
      if (stopped_ || listen_fd_ < 0) return;
      stopped_ = true;
      // shutdown makes a blocked recv or send return but keeps the descriptor number taken; the
      // task that owns the socket closes it later.
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    // The lock is released by now because finishing tasks need it in Untrack; holding it across
    // Wait would deadlock.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
    tasks_.Wait();
    // Tasks poll both descriptors, so they are closed only after the last task has ended.
    close(listen_fd_);
    close(wake_fd_);
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before accepting, so a stop wins over a connection that is ready at the same
      // moment.
      if (fds[1].revents) return;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Stop may have gone through fds_ between accept4 and this lock. A socket added now would
        // miss its shutdown and could block its task for good, so it is closed here and not
        // counted.
        if (stopped_) {
          close(fd);
          return;
        }
        fds_.insert(fd);
      }
      accepted_.fetch_add(1);
      // The task owns fd from here on. It untracks before closing so that a reused number never
      // appears in fds_.
      tasks_.Go([this, fd] {
        serve_(fd);
        Untrack(fd);
        close(fd);
      });
    }
  }

  ServeFunc serve_;
  int listen_fd_ = -1, wake_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  bool stopped_ = false;
  // Sockets that Stop has to shut down, both accepted and dialled ones; guarded by mu_, as is
  // stopped_.
  std::set<int> fds_;
  TaskGroup tasks_;
};

// send may take only part of the data, so the loop drops what went out and goes on with the
// remainder. Returns false when the peer is gone, with an unknown part delivered; empty data
// succeeds without a call.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Blocks until exactly n bytes have arrived. An n of 0 succeeds without reading, which the SOCKS5
// code needs for empty fields; false means the stream ended or failed, and out may be partly
// filled.
bool RecvFull(int fd, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Reads up to the end of an HTTP head; what came after it stays in *rest.
bool ReadHead(int fd, std::string* head, std::string* rest) {
  std::string buf;
  char tmp[4096];
  for (;;) {
    // Searches the whole buffer again after each read, because the blank line can be split between
    // two reads.
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      *head = buf.substr(0, end + 4);
      *rest = buf.substr(end + 4);
      return true;
    }
    // Bounds a client that never finishes its head. The check comes before each read, so the
    // buffer can pass 65536 by at most one read of 4096.
    if (buf.size() > 65536) return false;
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

// The caller owns the returned socket and closes it; -1 means that nothing accepted the
// connection.
int DialLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Copies bytes both ways between a and b until either side ends or wake fires.
void Pump(int a, int b, int wake) {
  // Neither socket is closed here; both stay with the caller. The end of one direction ends both,
  // so a half-closed connection is not carried on.
  char buf[16384];
  for (;;) {
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors also set revents; the recv that follows then returns 0 or less and
      // ends the loop.
      if (!fds[i].revents) continue;
      ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!SendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

// ---- Certificates ----

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

// The memory BIO owns the bytes that data points to, so they are copied into out before it is
// freed.
std::string PEMOfCert(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(b);
  return out;
}

// Without a cipher and passphrase the key is written unencrypted, so ServerContext can read it
// back without a password.
std::string PEMOfKey(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(b);
  return out;
}

// The context lets a value refer to keys: "hash" is computed from cert's own key, and "keyid"
// copies the issuer's subject key identifier, which must therefore be there already. X509_add_ext
// stores a copy, so ext is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller frees. A null issuer makes it self-issued. Add
// the extensions first and sign last, because the signature covers them.
X509* NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
              long serial) {
  X509* cert = X509_new();
  // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from one hour ago until seven days from now, so a small clock difference does not make
  // it look not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  (void)issuer_key;
  return cert;
}

SSL_CTX* ServerContext(const TestCA& ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  BIO* cb = BIO_new_mem_buf(ca.CertPEM().data(), static_cast<int>(ca.CertPEM().size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(ca.KeyPEM().data(), static_cast<int>(ca.KeyPEM().size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // The context takes its own references to the certificate and the key, so the local ones can be
  // released below.
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  // Only HTTP/1.1: the server behind the front speaks nothing else.
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void*) -> int {
        // ALPN's wire form is a length byte followed by the name, here 8 and "http/1.1". It is
        // static because OpenSSL still reads the chosen name after the callback has returned.
        static const unsigned char kH1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        if (SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, kH1, sizeof kH1, in,
                                  inlen) == OPENSSL_NPN_NEGOTIATED) {
          return SSL_TLSEXT_ERR_OK;
        }
        // A client that offers only other protocols still completes the handshake, with no
        // protocol selected.
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);
  return ctx;
}

}  // namespace

// ---- TestCA ----

Result<std::shared_ptr<TestCA>> TestCA::New(std::vector<std::string> dns_names) {
  auto ca = std::shared_ptr<TestCA>(new TestCA);
  char tmpl[] = "/tmp/quelt-test-ca-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return ErrnoErr(errno);
  // Recorded at once so that the destructor removes the directory if a later step fails.
  ca->dir_ = tmpl;
  EVP_PKEY* ca_key = NewKey();
  X509* ca_cert = NewCert(ca_key, "Quelt test CA", nullptr, ca_key, 1);
  AddExt(ca_cert, ca_cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca_cert, ca_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must come before the server certificate is built, whose "keyid" extension copies this value.
  AddExt(ca_cert, ca_cert, NID_subject_key_identifier, "hash");
  X509_sign(ca_cert, ca_key, EVP_sha256());

  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, dns_names.empty() ? "localhost" : dns_names[0], ca_cert, ca_key, 2);
  std::string san = "IP:127.0.0.1,IP:::1";
  for (const std::string& n : dns_names) san += ",DNS:" + n;
  AddExt(cert, ca_cert, NID_subject_alt_name, san);
  AddExt(cert, ca_cert, NID_basic_constraints, "CA:FALSE");
  AddExt(cert, ca_cert, NID_ext_key_usage, "serverAuth");
  AddExt(cert, ca_cert, NID_authority_key_identifier, "keyid");
  X509_sign(cert, ca_key, EVP_sha256());

  std::string ca_pem = PEMOfCert(ca_cert);
  ca->cert_pem_ = PEMOfCert(cert);
  ca->key_pem_ = PEMOfKey(key);
  // Only PEM text is kept. The authority's key ends here, so it can sign nothing further.
  X509_free(ca_cert);
  X509_free(cert);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(key);
  // Set before writing, so that the destructor also unlinks a partly written file. Only the
  // authority's certificate goes to disk, for clients to trust; the server's key stays in memory.
  ca->ca_file_ = ca->dir_ + "/ca.pem";
  if (Error err = WriteFile(ca->ca_file_, ca_pem, 0644)) return err;
  return ca;
}

TestCA::~TestCA() {
  // The file goes first because rmdir removes only an empty directory.
  if (!ca_file_.empty()) unlink(ca_file_.c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
}

// ---- TLSFront ----

struct TLSFront::Impl {
  Listener listener;
  SSL_CTX* ctx = nullptr;
  uint16_t backend = 0;
  std::atomic<int> handshakes{0};
  ~Impl() {
    // Serve uses ctx and the counters, so the tasks are joined before any of these is released.
    listener.Stop();
    if (ctx) SSL_CTX_free(ctx);
  }

  // Terminates TLS on fd and relays plain bytes to a new backend connection until either side ends
  // or the listener stops. SSL_free leaves fd open, since SSL_set_fd does not hand over ownership;
  // Listener closes it.
  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
    // Counted before the backend is dialled, so a handshake counts even when the backend refuses
    // the connection.
    handshakes.fetch_add(1);
    int back = DialLoopback(backend);
    if (back < 0) {
      SSL_free(ssl);
      return;
    }
    listener.Track(back);
    char buf[16384];
    for (;;) {
      // Bytes that OpenSSL has already decrypted no longer make fd readable. Polling while some
      // are pending could wait forever, so the loop then goes straight to the read.
      if (SSL_pending(ssl) == 0) {
        pollfd fds[3] = {{fd, POLLIN, 0}, {back, POLLIN, 0}, {listener.WakeFD(), POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[2].revents) break;
        if (fds[1].revents) {
          ssize_t n = recv(back, buf, sizeof buf, 0);
          if (n <= 0) break;
          size_t w = 0;
          // On a blocking socket, without partial writes enabled, this call writes all n bytes or
          // fails, so w needs no check.
          if (SSL_write_ex(ssl, buf, static_cast<size_t>(n), &w) != 1) break;
        }
        // When only the backend had data, SSL_read_ex would block and hold up further backend
        // bytes.
        if (!fds[0].revents) continue;
      }
      size_t n = 0;
      if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) break;
      if (!SendAll(back, std::string_view(buf, n))) break;
    }
    listener.Untrack(back);
    close(back);
    SSL_free(ssl);
  }
};

Result<std::unique_ptr<TLSFront>> TLSFront::New(const TestCA& ca, uint16_t backend_port) {
  // OpenSSL writes to its sockets with write(2): a client that went away must not end the test
  // process with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  auto f = std::unique_ptr<TLSFront>(new TLSFront);
  f->impl_ = std::make_unique<Impl>();
  f->impl_->ctx = ServerContext(ca);
  f->impl_->backend = backend_port;
  // The lambda keeps a raw pointer to the heap-allocated Impl, which stays put when f is moved to
  // the caller. The context and backend port are set before Start because Serve reads them without
  // a lock.
  Impl* impl = f->impl_.get();
  if (Error err = impl->listener.Start([impl](int fd) { impl->Serve(fd); })) return err;
  return f;
}
TLSFront::~TLSFront() = default;
uint16_t TLSFront::Port() const { return impl_->listener.Port(); }
int TLSFront::Handshakes() const { return impl_->handshakes.load(); }
void TLSFront::Stop() { impl_->listener.Stop(); }

Result<HTTPSTestServer> NewHTTPSTestServer(const TestCA& ca) {
  // The plain server comes first because the front needs its port. Requests are decrypted on the
  // way, so tests script and inspect them through s.http; if the front fails to start, s takes the
  // server down with it.
  HTTPSTestServer s;
  Result<std::unique_ptr<HTTPTestServer>> http = NewHTTPTestServer();
  if (!http.ok()) return http.err();
  s.http = std::move(*http);
  Result<std::unique_ptr<TLSFront>> tls = TLSFront::New(ca, s.http->Port());
  if (!tls.ok()) return tls.err();
  s.tls = std::move(*tls);
  return s;
}

// ---- ConnectProxy ----

struct ConnectProxy::Impl {
  Listener listener;
  // The connections' tasks stop before the members they use go.
  ~Impl() { listener.Stop(); }
  // Set before the listener starts and not changed afterwards, so Serve reads it without mu.
  Mode mode = Mode::kTunnel;
  mutable std::mutex mu;
  // Maps the target exactly as the client writes it in the CONNECT line to a loopback port, so no
  // test name is ever resolved. Guarded by mu, because tests may add entries while connections
  // run.
  std::map<std::string, uint16_t> targets;
  std::vector<std::string> requests;

  void Serve(int fd) {
    std::string head, rest;
    if (!ReadHead(fd, &head, &rest)) return;
    std::string target;
    {
      std::lock_guard<std::mutex> lock(mu);
      // The head is recorded in each mode and before any answer, so a client that has its answer
      // can already find its request here.
      requests.push_back(head);
      size_t sp1 = head.find(' ');
      size_t sp2 = head.find(' ', sp1 + 1);
      if (head.compare(0, 8, "CONNECT ") == 0 && sp2 != std::string::npos) {
        // For "CONNECT a.test:443 HTTP/1.1" the spaces are at 7 and 18, which gives the 10
        // characters from 8 on: "a.test:443". Any other method leaves target empty.
        target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      }
    }
    switch (mode) {
      case Mode::kReject407:
        SendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
        return;
      case Mode::kGarbage:
        SendAll(fd, "SSH-2.0-not-a-proxy\r\n\r\n");
        return;
      case Mode::kNever: {
        pollfd fds[2] = {{fd, POLLIN, 0}, {listener.WakeFD(), POLLIN, 0}};
        char sink[256];
        // Swallows what the client sends and answers nothing, until the client closes or the
        // listener stops.
        while (poll(fds, 2, -1) >= 0 && !fds[1].revents) {
          if (recv(fd, sink, sizeof sink, 0) <= 0) return;
        }
        return;
      }
      default:
        break;
    }
    uint16_t port = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = targets.find(target);
      if (it != targets.end()) port = it->second;
    }
    // An unmapped target and a mapped port that refuses both end in the 502 below.
    int back = port ? DialLoopback(port) : -1;
    if (back < 0) {
      SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // Registered before the first read from the target, so Stop can also interrupt the wait for
    // early bytes.
    listener.Track(back);
    std::string answer = "HTTP/1.1 200 Connection Established\r\n\r\n";
    bool ok = true;
    if (mode == Mode::kTunnelEarly) {
      // The target speaks first; its first bytes go out in the same write as the answer.
      char buf[4096];
      // Blocks until the target has sent something, so this mode suits only targets that speak
      // first. The client then finds tunnel bytes directly behind the proxy's head and must not
      // lose them.
      ssize_t n = recv(back, buf, sizeof buf, 0);
      if (n > 0) answer.append(buf, static_cast<size_t>(n));
    }
    // rest holds bytes the client sent right behind its head without waiting for the answer. They
    // go to the target before Pump starts, which keeps the stream in order.
    ok = SendAll(fd, answer) && (rest.empty() || SendAll(back, rest));
    if (ok) Pump(fd, back, listener.WakeFD());
    listener.Untrack(back);
    close(back);
  }
};

Result<std::unique_ptr<ConnectProxy>> ConnectProxy::New(Mode mode) {
  auto p = std::unique_ptr<ConnectProxy>(new ConnectProxy);
  p->impl_ = std::make_unique<Impl>();
  p->impl_->mode = mode;
  Impl* impl = p->impl_.get();
  if (Error err = impl->listener.Start([impl](int fd) { impl->Serve(fd); })) return err;
  return p;
}
ConnectProxy::~ConnectProxy() = default;
uint16_t ConnectProxy::Port() const { return impl_->listener.Port(); }
void ConnectProxy::Map(const std::string& target, uint16_t to_port) {
  // Can be called while the proxy runs; it applies to connections that look their target up
  // afterwards, and a repeated target replaces the earlier port.
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->targets[target] = to_port;
}
std::vector<std::string> ConnectProxy::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}
void ConnectProxy::Stop() { impl_->listener.Stop(); }

// ---- Socks5Proxy ----

struct Socks5Proxy::Impl {
  Listener listener;
  // The connections' tasks stop before the members they use go.
  ~Impl() { listener.Stop(); }
  std::string user, password;
  mutable std::mutex mu;
  std::map<std::string, uint16_t> targets;
  std::vector<std::string> asked;

  // Walks through the SOCKS5 exchange: method choice, user name and password, CONNECT request,
  // then the relay. Each part is read to its exact length, so early tunnel bytes stay in the
  // socket for Pump and no leftover buffer is needed.
  void Serve(int fd) {
    unsigned char hello[2];
    if (!RecvFull(fd, reinterpret_cast<char*>(hello), 2) || hello[0] != 5) return;
    std::string methods(hello[1], '\0');
    if (!RecvFull(fd, methods.data(), methods.size())) return;
    // Only method 2, user name and password, is accepted. A client that offers just "no
    // authentication" gets 0xff, meaning no acceptable method, and is disconnected.
    if (methods.find('\x02') == std::string::npos) {
      SendAll(fd, std::string("\x05\xff", 2));
      return;
    }
    SendAll(fd, std::string("\x05\x02", 2));
    unsigned char ver_ulen[2];
    // The password exchange has its own version number, 1, not the 5 of the protocol around it.
    if (!RecvFull(fd, reinterpret_cast<char*>(ver_ulen), 2) || ver_ulen[0] != 1) return;
    std::string u(ver_ulen[1], '\0');
    if (!RecvFull(fd, u.data(), u.size())) return;
    unsigned char plen;
    if (!RecvFull(fd, reinterpret_cast<char*>(&plen), 1)) return;
    std::string p(plen, '\0');
    if (!RecvFull(fd, p.data(), p.size())) return;
    if (u != user || p != password) {
      SendAll(fd, std::string("\x01\x01", 2));
      return;
    }
    // The explicit length matters: the reply contains a zero byte, at which a string built from
    // the bare literal would end.
    SendAll(fd, std::string("\x01\x00", 2));
    unsigned char req[4];
    // The four bytes are version, command, a reserved byte that is ignored, and address type.
    // Commands other than CONNECT (1) are dropped without a reply.
    if (!RecvFull(fd, reinterpret_cast<char*>(req), 4) || req[0] != 5 || req[1] != 1) return;
    std::string host;
    // Type 3 is a name behind a length byte, type 1 has 4 address bytes and type 4 has 16.
    // Addresses are turned into text, so Map needs their text form.
    if (req[3] == 3) {
      unsigned char len;
      if (!RecvFull(fd, reinterpret_cast<char*>(&len), 1)) return;
      host.assign(len, '\0');
      if (!RecvFull(fd, host.data(), len)) return;
    } else if (req[3] == 1 || req[3] == 4) {
      std::string raw(req[3] == 1 ? 4 : 16, '\0');
      if (!RecvFull(fd, raw.data(), raw.size())) return;
      host = IP::FromBytes(
                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()))
                 .String();
    } else {
      return;
    }
    unsigned char pb[2];
    if (!RecvFull(fd, reinterpret_cast<char*>(pb), 2)) return;
    // The port arrives high byte first: 0x01 0xbb gives 256 + 187 = 443.
    std::string target = JoinHostPort(host, std::to_string((pb[0] << 8) | pb[1]));
    uint16_t port = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded even when no mapping exists, so a test can see what was asked for after a
      // refusal.
      asked.push_back(target);
      auto it = targets.find(target);
      if (it != targets.end()) port = it->second;
    }
    int back = port ? DialLoopback(port) : -1;
    if (back < 0) {
      // Reply code 5 is "connection refused"; a zero IPv4 address and port fill the bound-address
      // fields, 10 bytes in all.
      SendAll(fd, std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      return;
    }
    listener.Track(back);
    if (SendAll(fd, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10))) {
      Pump(fd, back, listener.WakeFD());
    }
    listener.Untrack(back);
    close(back);
  }
};

Result<std::unique_ptr<Socks5Proxy>> Socks5Proxy::New(std::string user, std::string password) {
  auto p = std::unique_ptr<Socks5Proxy>(new Socks5Proxy);
  p->impl_ = std::make_unique<Impl>();
  p->impl_->user = std::move(user);
  p->impl_->password = std::move(password);
  Impl* impl = p->impl_.get();
  if (Error err = impl->listener.Start([impl](int fd) { impl->Serve(fd); })) return err;
  return p;
}
Socks5Proxy::~Socks5Proxy() = default;
uint16_t Socks5Proxy::Port() const { return impl_->listener.Port(); }
void Socks5Proxy::Map(const std::string& target, uint16_t to_port) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->targets[target] = to_port;
}
std::vector<std::string> Socks5Proxy::Targets() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->asked;
}
void Socks5Proxy::Stop() { impl_->listener.Stop(); }

// ---- Blackhole ----

struct Blackhole::Impl {
  Listener listener;
  // The connections' tasks stop before the members they use go.
  ~Impl() { listener.Stop(); }
  void Serve(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {listener.WakeFD(), POLLIN, 0}};
    char sink[4096];
    // Reading and discarding keeps the client's writes from blocking on full buffers, so what it
    // runs into is the missing answer.
    while (poll(fds, 2, -1) >= 0 && !fds[1].revents) {
      if (recv(fd, sink, sizeof sink, 0) <= 0) return;
    }
  }
};

Result<std::unique_ptr<Blackhole>> Blackhole::New() {
  auto b = std::unique_ptr<Blackhole>(new Blackhole);
  b->impl_ = std::make_unique<Impl>();
  Impl* impl = b->impl_.get();
  if (Error err = impl->listener.Start([impl](int fd) { impl->Serve(fd); })) return err;
  return b;
}
Blackhole::~Blackhole() = default;
uint16_t Blackhole::Port() const { return impl_->listener.Port(); }
int Blackhole::Connections() const { return impl_->listener.Accepted(); }
void Blackhole::Stop() { impl_->listener.Stop(); }

// ---- DNS over HTTPS ----

namespace {

// DNS puts the high byte first: 0x8180 becomes 81 80.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xffff));
}
// Encodes a dotted name as length-prefixed labels with a zero byte at the end: "a.bc." becomes 1 a
// 2 b c 0. The final dot may be left out with the same result, and an empty name gives the root, a
// single zero.
std::string WireName(const std::string& name) {
  std::string out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<char>(dot - start));
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

}  // namespace

void ServeDNS(HTTPTestServer& server, std::shared_ptr<DNSZone> zone,
              std::shared_ptr<std::atomic<int>> queries) {
  // The handler shares ownership of zone and queries, so both live as long as the route. It reads
  // zone on connection threads without a lock, so change it only while no query is running.
  server.HandleFunc("GET", "/dns-query", [zone, queries](const RecordedRequest& req) {
    std::string dns;
    for (std::string_view pair : {std::string_view(req.query)}) {
      size_t at = pair.find("dns=");
      if (at != std::string_view::npos) {
        // The value ends at the next "&" or at the end of the query. Without an "&", npos makes
        // the count so large that substr takes all the rest.
        dns = std::string(pair.substr(at + 4, pair.find('&', at) - at - 4));
      }
    }
    Result<std::string> msg = base64::RawURLEncoding.DecodeString(dns);
    // 17 bytes is the smallest query: a 12-byte header, a one-byte root name, and two bytes each
    // for type and class.
    if (!msg.ok() || msg->size() < 17) return ResponseScript(400);
    // The question: the name's labels from byte 12, then type and class.
    std::string name;
    size_t off = 12;
    while (off < msg->size() && (*msg)[off] != 0) {
      auto len = static_cast<uint8_t>((*msg)[off]);
      name += msg->substr(off + 1, len) + ".";
      off += 1 + len;
    }
    ++off;
    // A label length that points past the message leaves off beyond the end, and this check turns
    // it into a 400 before type and class are read.
    if (off + 4 > msg->size()) return ResponseScript(400);
    std::string question = msg->substr(12, off + 4 - 12);
    uint16_t type = static_cast<uint16_t>((static_cast<uint8_t>((*msg)[off]) << 8) |
                                          static_cast<uint8_t>((*msg)[off + 1]));
    // Malformed queries have returned by now and are not counted; queries answered with an error
    // status or a delay are.
    queries->fetch_add(1);
    ResponseScript script(zone->status);
    script.SetHeader("Content-Type", "application/dns-message");
    if (zone->delay.count() > 0) script.Delay(zone->delay);
    // One DNS message holds at most 65535 bytes, so this body is too long to be one.
    if (zone->oversized) return script.Body(std::string(65537, 'x'));
    std::vector<DNSRecord> records;
    // The key is the name with its final dot, a colon and the numeric type, such as
    // "a.example.:1". A missing key yields a well-formed answer with no records.
    auto it = zone->answers.find(name + ":" + std::to_string(type));
    if (it != zone->answers.end()) records = it->second;
    std::string out;
    Put16(out, 0);
    // Marks a response with recursion desired and available and no error. The four counts that
    // follow are for questions, answers, authority and additional records.
    Put16(out, 0x8180);
    Put16(out, 1);
    Put16(out, static_cast<uint16_t>(records.size()));
    Put16(out, 0);
    Put16(out, 0);
    if (zone->mismatched_question) {
      out += WireName("other.example.");
      Put16(out, type);
      Put16(out, 1);
    } else {
      out += question;
    }
    for (const DNSRecord& r : records) {
      // A compression pointer: the two top bits mark it and the rest, 12, is the offset where the
      // question's name starts. Each record therefore belongs to the name in the question that was
      // written.
      out += std::string("\xc0\x0c", 2);  // the question's name
      Put16(out, r.type);
      Put16(out, 1);
      Put32(out, r.ttl);
      std::string rdata;
      if (r.type == 5) {
        rdata = WireName(r.data);
      } else if (std::optional<IP> ip = ParseIP(r.data)) {
        std::optional<IP> four = ip->To4();
        // Type 1 uses the 4-byte form when the address has one; anything else is written as 16
        // bytes, so an IPv4 address in a type 28 record goes out in its 16-byte form.
        bool as_v4 = r.type == 1 && four.has_value();
        std::optional<IP> sixteen = ip->To16();
        auto bytes = as_v4 ? four->bytes() : sixteen->bytes();
        rdata.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
      // The length is known only after encoding, hence the separate rdata. Data that is no
      // address, in a record that is not type 5, gives length 0.
      Put16(out, static_cast<uint16_t>(rdata.size()));
      out += rdata;
    }
    return script.Body(out);
  });
}

}  // namespace quelt::testutil
