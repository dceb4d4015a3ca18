#include "net/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task.h"
#include "net/server_socket.h"
#include "net/server_writer.h"

namespace quelt::net {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using server_detail::After;
using server_detail::ConnWriter;
using server_detail::CtxOr;
using server_detail::Deadline;
using server_detail::FormatSockaddr;
using server_detail::kNoDeadline;
using server_detail::RecvSome;
using server_detail::SendAll;
using server_detail::SetNonBlocking;
using server_detail::Socket;
using server_detail::StatusLine;
using server_detail::Steady;
using server_detail::WaitIO;

// An unread request body up to this size is read away so the connection can be kept.
constexpr int64_t kMaxDrain = 256 << 10;
constexpr size_t kReadChunk = 16 << 10;

size_t ThreadStackBytes(size_t requested) {
  size_t bytes = std::max<size_t>(requested, 64 << 10);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  bytes *= 4;  // sanitizers put red zones around every frame
#endif
  long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) bytes = (bytes + page - 1) / page * page;
  return bytes;
}

// Beast's request parser with our own storage: the head goes straight into strings and a field
// list (Beast's own message type caps a field at 64 KiB, below the head limit), and body bytes
// are copied into the buffer of the read that asked for them.
class RequestParser final : public http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;

  // Where the next body bytes go.
  void SetOutput(char* p, size_t n) {
    out_ = p;
    out_left_ = n;
  }
  size_t OutputLeft() const { return out_left_; }

 private:
  void on_request_impl(http::verb, beast::string_view method_str, beast::string_view target_str,
                       int v, beast::error_code& ec) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_method;
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (head_done_) return;  // trailers are not kept
    fields.emplace_back(std::string(name.data(), name.size()),
                        std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override { head_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t Take(beast::string_view body, beast::error_code& ec) {
    size_t n = std::min(body.size(), out_left_);
    if (n > 0) std::memcpy(out_, body.data(), n);
    out_ += n;
    out_left_ -= n;
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }

  bool head_done_ = false;
  char* out_ = nullptr;
  size_t out_left_ = 0;
};

}  // namespace

// One connection as the server and its watcher see it.
struct ConnState {
  enum class Phase { kIdle, kReading, kActive };

  uint64_t id = 0;
  std::shared_ptr<Socket> sock;
  Phase phase = Phase::kIdle;  // guarded by Server::Impl::mu

  std::mutex mu;
  CancelFunc cancel;  // of the request whose handler runs

  // The peer closed its sending side while the body was still unread: the request is only
  // cancelled once the body has been read (its end is not an error).
  std::atomic<bool> body_done{false};
  std::atomic<bool> peer_closed{false};

  void CancelRequest() {
    CancelFunc c;
    {
      std::lock_guard<std::mutex> lock(mu);
      c = cancel;
    }
    if (c) c();
  }
};

struct Server::Impl {
  ServerOptions opts;
  size_t stack_bytes = 0;
  int accept_wake_fd = -1;  // eventfd, readable once shutdown starts
  int epoll_fd = -1;
  int watcher_wake_fd = -1;
  TaskGroup accept_tasks;
  TaskGroup watcher_task;

  std::mutex shutdown_mu;  // one Shutdown at a time
  mutable std::mutex mu;
  std::condition_variable cv;
  bool shutting_down = false;
  bool stopped = false;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::unordered_map<uint64_t, std::shared_ptr<ConnState>> conns;
  uint64_t next_id = 1;
  size_t threads = 0;  // connection threads not yet finished
  std::optional<pthread_t> last_finished;
  std::vector<std::function<void()>> on_shutdown;

  ~Impl() {
    if (accept_wake_fd >= 0) ::close(accept_wake_fd);
    if (watcher_wake_fd >= 0) ::close(watcher_wake_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
  }

  void Log(std::string_view msg) const {
    if (opts.error_log) {
      opts.error_log(msg);
    } else {
      log::Error("http server", "error", msg);
    }
  }

  bool ShuttingDown() const {
    std::lock_guard<std::mutex> lock(mu);
    return shutting_down;
  }

  // Moves a connection to phase; false when it should close instead (the server stops).
  bool EnterPhase(ConnState& c, ConnState::Phase phase) {
    std::lock_guard<std::mutex> lock(mu);
    if (phase == ConnState::Phase::kIdle && shutting_down) return false;
    c.phase = phase;
    return true;
  }

  void AcceptLoop(Listener* l);
  void StartConnection(int fd, std::string remote, bool tcp);
  void ConnectionFinished(uint64_t id);
  void WatchLoop();
};

namespace {

class Connection;

// The body of the request being served, read from the connection.
class ConnBody final : public BodyReader {
 public:
  explicit ConnBody(Connection* c) : c_(c) {}
  Result<size_t> Read(const Context& ctx, std::span<char> buf) override;

 private:
  Connection* c_;
};

class Connection final : public server_detail::WriterConn {
 public:
  Connection(Server::Impl* srv, std::shared_ptr<ConnState> st, std::string remote)
      : srv_(srv), st_(std::move(st)), fd_(st_->sock->fd), remote_(std::move(remote)) {}

  void Serve();

  // WriterConn
  int fd() const override { return fd_; }
  int ProtoMinor() const override { return proto_minor_; }
  std::chrono::nanoseconds WriteTimeout() const override { return srv_->opts.write_timeout; }
  void Log(std::string_view msg) const override { srv_->Log(msg); }
  bool MayKeepAlive() const override {
    // A body that cannot be read away after the handler leaves the connection unusable.
    return keep_alive_ && !srv_->ShuttingDown() && !(BodyPending() && !CanDrain());
  }
  // A read or write failed: the connection cannot go on, and its client is as good as gone, so
  // the request ends now rather than when the watcher notices.
  void MarkBroken() override {
    broken_ = true;
    st_->CancelRequest();
  }
  std::unique_ptr<HijackedConn> TakeOver() override;

 private:
  friend class ConnBody;

  enum class Head { kOk, kClosed, kTooLarge, kBadVersion, kBad };

  Head ReadHead(Deadline deadline);
  // Serves one request; false when the connection must close afterwards.
  bool ServeRequest();
  // Writes a complete error answer of the server itself and asks for the connection to close.
  void ReplyAndClose(int status, std::string_view detail);
  Result<size_t> ReadBody(std::span<char> buf, Deadline deadline);
  void BodyDone();
  bool BodyPending() const { return parser_ && !parser_->is_done(); }
  bool DrainBody();
  // Whether a body left unread can be read away after the handler (see DrainBody).
  bool CanDrain() const;
  // Closes after the client may have sent more than was read: see the definition.
  void LingerClose();

  Server::Impl* srv_;
  std::shared_ptr<ConnState> st_;
  int fd_;
  std::string remote_;
  beast::flat_buffer rbuf_;
  std::optional<RequestParser> parser_;
  bool keep_alive_ = false;
  int proto_minor_ = 1;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool hijacked_ = false;
  bool broken_ = false;  // a read or write failed: the connection cannot carry another request
  int64_t declared_body_ = 0;  // the request's Content-Length
  int64_t body_consumed_ = 0;  // body bytes read so far
  ConnWriter* writer_ = nullptr;
};

// A hijacked connection: the socket plus what the server had read past the request head.
class HijackedSocket final : public HijackedConn {
 public:
  HijackedSocket(std::shared_ptr<Socket> sock, std::string buffered, std::string remote)
      : sock_(std::move(sock)), buffered_(std::move(buffered)), remote_(std::move(remote)) {}
  ~HijackedSocket() override { sock_->Close(); }

  Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (closed_.load()) return ErrClosed;
    if (!buffered_.empty()) {
      size_t n = std::min(buf.size(), buffered_.size());
      std::memcpy(buf.data(), buffered_.data(), n);
      buffered_.erase(0, n);
      return n;
    }
    if (ctx.Done()) return ctx.Err();
    auto stop = ctx.AfterDone([s = sock_] { s->Shutdown(); });
    Result<size_t> r = RecvSome(sock_->fd, buf.data(), buf.size(), kNoDeadline);
    if (!r.ok()) return CtxOr(ctx, r.err());
    if (*r == 0 && ctx.Done()) return ctx.Err();
    return r;
  }
  Error Write(const Context& ctx, std::string_view data) override {
    if (closed_.load()) return ErrClosed;
    if (ctx.Done()) return ctx.Err();
    auto stop = ctx.AfterDone([s = sock_] { s->Shutdown(); });
    Error err = SendAll(sock_->fd, data, std::chrono::nanoseconds(0));
    return err ? CtxOr(ctx, err) : Error();
  }
  void CloseWrite() override {
    std::lock_guard<std::mutex> lock(sock_->mu);
    if (sock_->fd >= 0) ::shutdown(sock_->fd, SHUT_WR);
  }
  // Shuts down rather than closes, so it may be called while another thread is blocked in Read
  // or Write (they wake up); the descriptor is released by the destructor.
  void Close() override {
    closed_.store(true);
    sock_->Shutdown();
  }
  int fd() const override { return sock_->fd; }
  std::string TakeBuffered() override { return std::exchange(buffered_, std::string()); }
  const std::string& RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<Socket> sock_;
  std::atomic<bool> closed_{false};
  std::string buffered_;
  std::string remote_;
};

std::unique_ptr<HijackedConn> Connection::TakeOver() {
  hijacked_ = true;
  auto data = rbuf_.data();
  std::string buffered(static_cast<const char*>(data.data()), data.size());
  rbuf_.consume(data.size());
  return std::make_unique<HijackedSocket>(st_->sock, std::move(buffered), remote_);
}

Result<size_t> ConnBody::Read(const Context& ctx, std::span<char> buf) {
  if (buf.empty() || !c_->BodyPending()) return size_t{0};
  if (ctx.Done()) return ctx.Err();
  if (c_->expect_continue_ && !c_->continue_sent_) {
    c_->continue_sent_ = true;
    if (!c_->writer_ || !c_->writer_->head_sent()) {
      Error err = SendAll(c_->fd_, "HTTP/1.1 100 Continue\r\n\r\n", c_->srv_->opts.write_timeout);
      if (err) {
        c_->MarkBroken();
        return err;
      }
    }
  }
  // Ending ctx shuts the socket down so the wait below ends.
  auto stop = ctx.AfterDone([s = c_->st_->sock] { s->Shutdown(); });
  Result<size_t> r = c_->ReadBody(buf, kNoDeadline);
  if (!r.ok()) {
    c_->MarkBroken();
    return CtxOr(ctx, r.err());
  }
  return r;
}

Connection::Head Connection::ReadHead(Deadline deadline) {
  for (;;) {
    if (rbuf_.size() > 0) {
      beast::error_code ec;
      size_t n = parser_->put(rbuf_.data(), ec);
      rbuf_.consume(n);
      if (parser_->is_header_done()) return Head::kOk;
      if (ec == http::error::header_limit) return Head::kTooLarge;
      if (ec == http::error::bad_version) return Head::kBadVersion;
      if (ec && ec != http::error::need_more) return Head::kBad;
      if (rbuf_.size() > srv_->opts.max_header_bytes) return Head::kTooLarge;
    }
    auto space = rbuf_.prepare(kReadChunk);
    Result<size_t> r = RecvSome(fd_, static_cast<char*>(space.data()), space.size(), deadline);
    if (!r.ok() || *r == 0) return Head::kClosed;
    rbuf_.commit(*r);
  }
}

Result<size_t> Connection::ReadBody(std::span<char> buf, Deadline deadline) {
  for (;;) {
    if (parser_->is_done()) return size_t{0};
    if (rbuf_.size() > 0) {
      parser_->SetOutput(buf.data(), buf.size());
      beast::error_code ec;
      size_t n = parser_->put(rbuf_.data(), ec);
      rbuf_.consume(n);
      size_t got = buf.size() - parser_->OutputLeft();
      body_consumed_ += static_cast<int64_t>(got);
      parser_->SetOutput(nullptr, 0);
      if (parser_->is_done()) BodyDone();
      if (got > 0) return got;
      if (parser_->is_done()) return size_t{0};
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) {
        return NewError("http: malformed request body: " + ec.message());
      }
      if (!ec && n > 0) continue;  // a chunk header or trailer was parsed
      if (rbuf_.size() > srv_->opts.max_header_bytes) {
        return NewError("http: chunk header or trailer too long");
      }
    }
    auto space = rbuf_.prepare(kReadChunk);
    QUELT_ASSIGN_OR_RETURN(size_t n,
                           RecvSome(fd_, static_cast<char*>(space.data()), space.size(), deadline));
    if (n == 0) return ErrUnexpectedEOF;
    rbuf_.commit(n);
  }
}

void Connection::BodyDone() {
  st_->body_done.store(true);
  if (st_->peer_closed.load()) st_->CancelRequest();
}

bool Connection::CanDrain() const {
  // A client waiting for "100 Continue" may or may not send the body.
  if (expect_continue_ && !continue_sent_) return false;
  if (parser_->chunked()) return true;  // drained while it stays under the cap
  return declared_body_ - body_consumed_ <= kMaxDrain;
}

bool Connection::DrainBody() {
  if (!CanDrain()) return false;
  char scratch[4096];
  int64_t drained = 0;
  Deadline deadline = After(srv_->opts.read_header_timeout);
  while (!parser_->is_done()) {
    Result<size_t> r = ReadBody(scratch, deadline);
    if (!r.ok()) return false;
    drained += static_cast<int64_t>(*r);
    if (drained > kMaxDrain) return false;
  }
  return true;
}

// Closing a socket that still holds unread bytes makes the kernel reset the connection, and the
// reset can destroy the answer before the client reads it. So: send end of stream first, read
// away what the client still sends for a moment, then close.
void Connection::LingerClose() {
  ::shutdown(fd_, SHUT_WR);
  Deadline deadline = Steady::now() + std::chrono::milliseconds(500);
  char scratch[4096];
  int64_t total = 0;
  while (total < kMaxDrain) {
    Result<size_t> r = RecvSome(fd_, scratch, sizeof scratch, deadline);
    if (!r.ok() || *r == 0) break;
    total += static_cast<int64_t>(*r);
  }
}

void Connection::ReplyAndClose(int status, std::string_view detail) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  if (!detail.empty()) text += ": " + std::string(detail);
  std::string out = StatusLine(status);
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  out += std::to_string(text.size()) + "\r\n\r\n" + text;
  SendAll(fd_, out, std::chrono::seconds(1)).IgnoreError();
}

void Connection::Serve() {
  bool first = true;
  Deadline accepted = Steady::now();
  for (;;) {
    if (!srv_->EnterPhase(*st_, ConnState::Phase::kIdle)) break;
    Deadline head_deadline = kNoDeadline;
    if (first) {
      head_deadline = accepted + srv_->opts.read_header_timeout;
      if (srv_->opts.read_header_timeout <= std::chrono::nanoseconds::zero()) {
        head_deadline = kNoDeadline;
      }
    }
    if (rbuf_.size() == 0) {
      Deadline wait = first ? head_deadline : After(srv_->opts.idle_timeout);
      if (WaitIO(fd_, POLLIN, wait)) break;
    }
    if (!srv_->EnterPhase(*st_, ConnState::Phase::kReading)) break;
    if (!first) head_deadline = After(srv_->opts.read_header_timeout);
    first = false;
    parser_.emplace();
    parser_->header_limit(
        static_cast<uint32_t>(std::min<size_t>(srv_->opts.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    Head head = ReadHead(head_deadline);
    if (head == Head::kClosed) {
      broken_ = true;  // gone, silent or too slow: nothing to answer
      break;
    }
    if (head == Head::kTooLarge) {
      ReplyAndClose(431, "");
      break;
    }
    if (head == Head::kBadVersion) {
      ReplyAndClose(505, "");
      break;
    }
    if (head == Head::kBad) {
      ReplyAndClose(400, "");
      break;
    }
    if (!ServeRequest()) break;
    if (rbuf_.size() == 0 && rbuf_.capacity() > kReadChunk) rbuf_.shrink_to_fit();
  }
  if (hijacked_) return;
  if (!broken_ && parser_ && !parser_->is_done()) LingerClose();
  st_->sock->Close();
}

bool Connection::ServeRequest() {
  RequestParser& p = *parser_;
  proto_minor_ = p.version % 10;
  Request req;
  req.SetMethod(std::move(p.method));
  req.SetProto(1, proto_minor_);
  req.SetRemoteAddr(remote_);
  std::vector<std::string> hosts;
  for (auto& [name, value] : p.fields) {
    if (AsciiEqualFold(name, "Host")) {
      hosts.push_back(std::move(value));
    } else {
      req.Header().Add(name, std::move(value));
    }
  }
  p.fields.clear();
  if (hosts.size() > 1) {
    ReplyAndClose(400, "too many Host headers");
    return false;
  }
  if (hosts.empty() && proto_minor_ >= 1) {
    ReplyAndClose(400, "missing required Host header");
    return false;
  }
  if (!hosts.empty()) req.SetHost(hosts[0]);
  if (Error err = req.SetTarget(p.target)) {
    ReplyAndClose(400, "malformed request target");
    return false;
  }
  const std::vector<std::string>& te = req.Header().Values("Transfer-Encoding");
  if (!te.empty() && (te.size() > 1 || !AsciiEqualFold(te.front(), "chunked"))) {
    ReplyAndClose(501, "unsupported transfer encoding");
    return false;
  }
  bool chunked = parser_->chunked();
  int64_t content_length =
      chunked ? -1 : static_cast<int64_t>(parser_->content_length().value_or(0));
  req.SetContentLength(content_length);
  declared_body_ = std::max<int64_t>(content_length, 0);
  body_consumed_ = 0;
  std::string expect = req.Header().Get("Expect");
  expect_continue_ = false;
  continue_sent_ = false;
  if (!expect.empty()) {
    if (!AsciiEqualFold(expect, "100-continue") || proto_minor_ == 0) {
      ReplyAndClose(417, "");
      return false;
    }
    expect_continue_ = true;
  }
  keep_alive_ = p.keep_alive();
  int64_t limit = srv_->opts.max_body_bytes;
  if (limit >= 0) {
    if (content_length > limit) {
      ReplyAndClose(413, "");
      return false;
    }
    req.SetBodyLimit(limit);
  }
  bool has_body = !parser_->is_done();
  if (has_body) req.SetBody(std::make_unique<ConnBody>(this));
  if (!has_body && rbuf_.size() == 0) rbuf_.shrink_to_fit();

  auto [ctx, cancel] = WithCancel(srv_->opts.base_context);
  req.SetContext(ctx);
  st_->body_done.store(!has_body);
  st_->peer_closed.store(false);
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->cancel = cancel;
  }
  ConnWriter w(this, req);
  writer_ = &w;
  srv_->EnterPhase(*st_, ConnState::Phase::kActive);
  st_->sock->Watch(srv_->epoll_fd, st_->id);
  bool threw = false;
  try {
    srv_->opts.handler(w, req);
  } catch (const std::exception& e) {
    threw = true;
    srv_->Log(std::string("http: panic serving ") + remote_ + ": " + e.what());
  } catch (...) {
    threw = true;
    srv_->Log("http: panic serving " + remote_ + ": unknown exception");
  }
  st_->sock->Unwatch();
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->cancel = nullptr;
  }
  cancel();
  writer_ = nullptr;
  if (w.hijacked()) return false;
  // A handler that failed midway: the client must not take what was sent for a whole answer.
  if (threw || w.aborted()) {
    if (!w.head_sent()) ReplyAndClose(500, "");
    return false;
  }
  if (w.Finish()) return false;
  if (broken_ || w.close_after()) return false;
  if (BodyPending() && !DrainBody()) return false;
  return keep_alive_ && !srv_->ShuttingDown();
}

struct ConnArgs {
  Server::Impl* srv;
  std::shared_ptr<ConnState> st;
  std::string remote;
};

void* ConnectionMain(void* arg) {
  std::unique_ptr<ConnArgs> a(static_cast<ConnArgs*>(arg));
  Server::Impl* srv = a->srv;
  uint64_t id = a->st->id;
  try {
    Connection c(srv, std::move(a->st), std::move(a->remote));
    c.Serve();
  } catch (const std::exception& e) {
    srv->Log(std::string("http: connection failed: ") + e.what());
  } catch (...) {
    srv->Log("http: connection failed");
  }
  a.reset();
  srv->ConnectionFinished(id);
  return nullptr;
}

}  // namespace

void Server::Impl::StartConnection(int fd, std::string remote, bool tcp) {
  if (tcp) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  auto st = std::make_shared<ConnState>();
  st->sock = std::make_shared<Socket>(fd);
  {
    std::lock_guard<std::mutex> lock(mu);
    if (shutting_down) return;  // st's socket closes the descriptor
    st->id = next_id++;
    conns[st->id] = st;
    ++threads;
  }
  uint64_t id = st->id;
  auto args = std::make_unique<ConnArgs>(ConnArgs{this, std::move(st), std::move(remote)});
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t t;
  int rc = ::pthread_create(&t, &attr, ConnectionMain, args.get());
  ::pthread_attr_destroy(&attr);
  if (rc == 0) {
    args.release();  // the thread owns them now
    return;
  }
  Log("http: cannot start a connection thread: " + ErrnoErr(rc).Message());
  args.reset();
  std::lock_guard<std::mutex> lock(mu);
  conns.erase(id);
  --threads;
  cv.notify_all();
}

void Server::Impl::ConnectionFinished(uint64_t id) {
  std::optional<pthread_t> previous;
  {
    std::lock_guard<std::mutex> lock(mu);
    conns.erase(id);
    // Each finished thread joins the one that finished before it, so at most one is left for
    // Shutdown to join.
    previous = last_finished;
    last_finished = ::pthread_self();
    --threads;
    cv.notify_all();
  }
  if (previous) ::pthread_join(*previous, nullptr);
}

void Server::Impl::AcceptLoop(Listener* l) {
  std::chrono::milliseconds backoff(0);
  bool tcp = l->Network() == "tcp";
  for (;;) {
    pollfd fds[2] = {{l->fd(), POLLIN, 0}, {accept_wake_fd, POLLIN, 0}};
    int timeout = backoff.count() > 0 ? static_cast<int>(backoff.count()) : -1;
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) {
      Log("http: accept poll: " + ErrnoErr(errno).Message());
      return;
    }
    if (fds[1].revents) return;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd =
        ::accept4(l->fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED) continue;
      // Out of descriptors or memory: wait a little and try again, as the cause may pass.
      Log("http: accept: " + ErrnoErr(e).Message());
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    std::string remote = tcp ? FormatSockaddr(reinterpret_cast<sockaddr*>(&ss)) : "@";
    StartConnection(fd, std::move(remote), tcp);
  }
}

void Server::Impl::WatchLoop() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_fd, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Log("http: connection watcher: " + ErrnoErr(errno).Message());
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) return;  // the wake descriptor: the server stops
      std::shared_ptr<ConnState> c;
      {
        std::lock_guard<std::mutex> lock(mu);
        auto it = conns.find(id);
        if (it != conns.end()) c = it->second;
      }
      if (!c) continue;
      if (events[i].events & (EPOLLHUP | EPOLLERR)) {
        c->CancelRequest();
        continue;
      }
      // The peer stopped sending. With body bytes still unread that may be the end of an
      // upload, so the request ends only once its body was read.
      c->peer_closed.store(true);
      if (c->body_done.load()) c->CancelRequest();
    }
  }
}

Result<std::unique_ptr<Server>> NewServer(ServerOptions options) {
  if (!options.handler) return NewError("http: server without a handler");
  auto impl = std::make_unique<Server::Impl>();
  impl->opts = std::move(options);
  impl->stack_bytes = ThreadStackBytes(impl->opts.thread_stack_bytes);
  impl->accept_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->watcher_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl->accept_wake_fd < 0 || impl->watcher_wake_fd < 0 || impl->epoll_fd < 0) {
    return Errorf("http: server: %w", ErrnoErr(errno));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(impl->epoll_fd, EPOLL_CTL_ADD, impl->watcher_wake_fd, &ev) != 0) {
    return Errorf("http: server: %w", ErrnoErr(errno));
  }
  Server::Impl* raw = impl.get();
  impl->watcher_task.Go([raw] { raw->WatchLoop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Shutdown(ctx).IgnoreError();
}

Error Server::Serve(std::unique_ptr<Listener> listener) {
  if (!listener) return NewError("http: nil listener");
  if (Error err = SetNonBlocking(listener->fd())) return err;
  Listener* l = listener.get();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->shutting_down) return ErrServerClosed;
    impl_->listeners.push_back(std::move(listener));
  }
  Impl* impl = impl_.get();
  impl_->accept_tasks.Go([impl, l] { impl->AcceptLoop(l); });
  return Error();
}

void Server::RegisterOnShutdown(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->on_shutdown.push_back(std::move(fn));
}

size_t Server::OpenConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->conns.size();
}

Error Server::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> serial(s.shutdown_mu);
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopped) return Error();
    s.shutting_down = true;
    callbacks = std::move(s.on_shutdown);
  }
  uint64_t one = 1;
  if (::write(s.accept_wake_fd, &one, sizeof one) < 0) {
    s.Log("http: shutdown: " + ErrnoErr(errno).Message());
  }
  s.accept_tasks.Wait();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.listeners.clear();
  }
  for (auto& fn : callbacks) fn();

  Error result;
  {
    auto wake = ctx.AfterDone([&s] {
      std::lock_guard<std::mutex> lock(s.mu);
      s.cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(s.mu);
    for (auto& [id, c] : s.conns) {
      if (c->phase == ConnState::Phase::kIdle) c->sock->Shutdown();
    }
    s.cv.wait(lock, [&] { return s.threads == 0 || ctx.Done(); });
    if (s.threads > 0) {
      // Out of time: end every request and unblock every socket, then wait for the threads.
      result = ctx.Err();
      std::vector<std::shared_ptr<ConnState>> left;
      for (auto& [id, c] : s.conns) left.push_back(c);
      lock.unlock();
      for (auto& c : left) {
        c->CancelRequest();
        c->sock->Shutdown();
      }
      lock.lock();
      s.cv.wait(lock, [&] { return s.threads == 0; });
    }
  }
  std::optional<pthread_t> last;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    last = std::exchange(s.last_finished, std::nullopt);
  }
  if (last) ::pthread_join(*last, nullptr);
  if (::write(s.watcher_wake_fd, &one, sizeof one) < 0) {
    s.Log("http: shutdown: " + ErrnoErr(errno).Message());
  }
  s.watcher_task.Wait();
  std::lock_guard<std::mutex> lock(s.mu);
  s.stopped = true;
  return result;
}

}  // namespace quelt::net
