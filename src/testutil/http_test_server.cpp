/*
 * Serves scripted HTTP/1.1 answers on a loopback port, with one accept loop and one task per
 * connection. A connection task parses a request, finds its route, records the request, gets a
 * script from the handler and plays the script's steps to the socket, then repeats while the
 * connection may stay open. Test threads and tasks share the routes, the recorded requests and the
 * set of open sockets under one mutex. Blocking steps also watch a stop context, so Stop can
 * interrupt them, wait for the tasks and then close the listening socket.
 */
#include "testutil/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "base/task.h"

namespace quelt::testutil {

// ---- Gate --------------------------------------------------------------------------------------

struct Gate::State {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

// Copies of a gate share this state, so the copy stored in a script step and the one kept by the
// test open together.
Gate::Gate() : s_(std::make_shared<State>()) {}

void Gate::Open() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->open = true;
  s_->cv.notify_all();
}

bool Gate::IsOpen() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->open;
}

Error Gate::Wait(const Context& ctx) const {
  State* s = s_.get();
  // The callback takes the mutex before notifying, so a cancellation cannot fall between the
  // waiter's check of its condition and its going to sleep. The handle is declared before the lock
  // below, so on return the mutex is released first and a callback running at that moment can
  // finish.
  AfterDoneHandle wake = ctx.AfterDone([s] {
    std::lock_guard<std::mutex> lock(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(s->mu);
  s->cv.wait(lock, [&] { return s->open || ctx.Done(); });
  // An open gate wins over a context that is done as well.
  if (s->open) return Error();
  return ctx.Err();
}

// ---- ResponseScript ----------------------------------------------------------------------------

ResponseScript::ResponseScript(int status) : status_(status) {}

ResponseScript& ResponseScript::SetHeader(std::string_view key, std::string value) {
  // Adds rather than replaces, so repeated calls with one key send several header lines.
  header_.Add(key, std::move(value));
  return *this;
}

ResponseScript& ResponseScript::Chunked() {
  chunked_ = true;
  return *this;
}

ResponseScript& ResponseScript::ContentLength(int64_t n) {
  content_length_ = n;
  return *this;
}

ResponseScript& ResponseScript::Gzip() {
  gzip_ = true;
  return *this;
}

ResponseScript& ResponseScript::CloseConnection() {
  close_ = true;
  return *this;
}

ResponseScript& ResponseScript::Body(std::string data, std::chrono::nanoseconds delay) {
  // The delay becomes a step of its own ahead of the bytes. As a first step it also holds back the
  // response head, which goes out with the first body bytes or a SendHead step.
  if (delay.count() > 0) Delay(delay);
  steps_.push_back({Step::Kind::kBody, std::move(data), {}, std::nullopt});
  return *this;
}

ResponseScript& ResponseScript::Event(std::string_view event, std::string_view data,
                                      std::chrono::nanoseconds delay) {
  // Marks the answer as an event stream. It then gets the text/event-stream type unless the script
  // sets one, and chunked framing unless a content length is given.
  sse_ = true;
  std::string text;
  if (!event.empty()) text += "event: " + std::string(event) + "\n";
  size_t start = 0;
  // Each line of data needs its own "data: " prefix, or a newline in it would end the field.
  // "a\nb" becomes "data: a\ndata: b\n", and empty data still gives one empty data line.
  for (;;) {
    size_t nl = data.find('\n', start);
    text += "data: " + std::string(data.substr(start, nl - start)) + "\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // The blank line ends the event; a client does not dispatch it before that.
  text += "\n";
  return Body(std::move(text), delay);
}

ResponseScript& ResponseScript::Delay(std::chrono::nanoseconds d) {
  steps_.push_back({Step::Kind::kDelay, "", d, std::nullopt});
  return *this;
}

ResponseScript& ResponseScript::WaitFor(Gate gate) {
  steps_.push_back({Step::Kind::kWait, "", {}, std::move(gate)});
  return *this;
}

ResponseScript& ResponseScript::Signal(Gate gate) {
  steps_.push_back({Step::Kind::kSignal, "", {}, std::move(gate)});
  return *this;
}

ResponseScript& ResponseScript::SendHead() {
  steps_.push_back({Step::Kind::kHead, "", {}, std::nullopt});
  return *this;
}

ResponseScript& ResponseScript::Hang() {
  steps_.push_back({Step::Kind::kHang, "", {}, std::nullopt});
  return *this;
}

ResponseScript& ResponseScript::DropAfter(size_t n) {
  drop_after_ = n;
  return *this;
}

ResponseScript& ResponseScript::CloseAtOnce() {
  close_at_once_ = true;
  return *this;
}

// ---- the server --------------------------------------------------------------------------------

namespace {

struct Route {
  std::string method, path;
  HTTPTestServer::HandlerFunc fn;
};

// Compresses the body steps as one gzip stream: each chunk ends on a flush point so the client
// can decode it before the next arrives; the stream's end goes out after the last step.
void GzipSteps(std::vector<std::string*>& chunks, std::string* tail) {
  z_stream z{};
  // Adding 16 to the window bits selects the gzip wrapper instead of the zlib one.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  auto run = [&](const std::string& in, int flush) {
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char buf[16384];
    // A completely filled buffer can mean that more output is pending, so deflate runs again until
    // it leaves space.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    return out;
  };
  for (std::string* c : chunks) *c = run(*c, Z_SYNC_FLUSH);
  *tail = run("", Z_FINISH);
  deflateEnd(&z);
}

// Reads requests from one connection.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // One line without its CRLF; false at the end of the stream, or when the bytes cannot be
  // HTTP (a control byte, as in a TLS handshake, or an endless line).
  bool Line(std::string* line) {
    for (;;) {
      // The bytes before the CRLF are checked even when no CRLF has arrived yet, so a binary
      // handshake is refused at once instead of being waited on. A CR is let through because its
      // LF may come with the next recv.
      size_t nl = buf_.find("\r\n");
      size_t scan = std::min(nl, buf_.size());
      for (size_t i = checked_; i < scan; ++i) {
        auto c = static_cast<unsigned char>(buf_[i]);
        if (c < 0x20 && c != '\t' && c != '\r') return false;
      }
      checked_ = scan;
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        checked_ = 0;
        return true;
      }
      // The limit is tested when the buffer holds no complete line, so a peer that sends no CRLF
      // cannot grow the buffer without end.
      if (buf_.size() > kMaxLine || !Fill()) return false;
    }
  }

  // Appends to out, which lets the chunks of a body gather in one string. Bytes past n stay
  // buffered for the next line or request.
  bool Exactly(size_t n, std::string* out) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    out->append(buf_, 0, n);
    buf_.erase(0, n);
    // The buffer now starts at bytes that have not been checked, so the mark goes back to zero.
    checked_ = 0;
    return true;
  }

 private:
  bool Fill() {
    char tmp[16384];
    ssize_t n;
    do {
      n = recv(fd_, tmp, sizeof tmp, 0);
    } while (n < 0 && errno == EINTR);
    // Zero is the peer's orderly close, and also what a blocked recv returns once Stop shuts the
    // socket down.
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  static constexpr size_t kMaxLine = 64 * 1024;
  int fd_;
  std::string buf_;
  size_t checked_ = 0;  // bytes of buf_ known to hold no control byte
};

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could kill the test process.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sends the pieces in order with as few system calls as the socket allows and no copy of them.
bool SendAllV(int fd, std::initializer_list<std::string_view> pieces) {
  // Room for four non-empty pieces, which is the limit for a call.
  std::array<iovec, 4> iov{};
  size_t count = 0;
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    iov[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
  }
  size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = count - first;
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Steps over what went out: whole pieces, then part of the next one.
    auto left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    // Pieces of 3, 5 and 2 bytes with 5 bytes sent: the first is done, 2 bytes of the second are
    // gone, and the next call starts there with 3 left.
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// State shared by the accept loop, the connection tasks and the public methods. The mutex guards
// the stopped flag, the routes, the requests, the socket set and the accept count; the condition
// variable announces new requests to WaitForRequests.
struct HTTPTestServer::Impl {
  int listen_fd = -1;
  int wake_fd = -1;
  Context stop_ctx;
  CancelFunc stop;
  TaskGroup tasks;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopped = false;
  std::vector<Route> routes;
  std::vector<RecordedRequest> requests;
  std::set<int> conns;  // open connection sockets; closed under mu
  int accepted = 0;

  ~Impl() {
    if (listen_fd >= 0) close(listen_fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  void AcceptLoop() {
    for (;;) {
      // The loop waits on the listener and the eventfd together, so Stop can end it while no
      // client is connecting. The eventfd is not read, so it stays ready once written.
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      // Turns off Nagle's algorithm, so small script steps leave when written instead of waiting
      // for earlier data to be acknowledged.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int id;
      {
        std::lock_guard<std::mutex> lock(mu);
        // A connection accepted after Stop went through the socket set would miss its shutdown,
        // and its task could block in recv while Stop waits for it. The check and the insert share
        // one lock to rule that out.
        if (stopped) {
          close(fd);
          return;
        }
        conns.insert(fd);
        id = ++accepted;
      }
      tasks.Go([this, fd, id] {
        Serve(fd, id);
        // Removing the descriptor and closing it under the mutex keeps Stop from shutting down a
        // number that the system has already given to another socket.
        std::lock_guard<std::mutex> lock(mu);
        conns.erase(fd);
        close(fd);
      });
    }
  }

  std::optional<HandlerFunc> Find(const std::string& method, const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    const Route* best = nullptr;
    int best_score = -1;
    for (const Route& r : routes) {
      bool path_ok = r.path == path || r.path == "*";
      // GET routes answer HEAD too (without the body).
      bool method_ok =
          r.method == method || r.method == "*" || (method == "HEAD" && r.method == "GET");
      if (!path_ok || !method_ok) continue;
      // An exact path outweighs an exact method. For PUT /a, a route ("*", "/a") scores 2 and
      // beats ("PUT", "*") with 1. On a tie the later registration wins.
      int score = (r.path == path ? 2 : 0) + (r.method == method ? 1 : 0);
      if (score >= best_score) {
        best = &r;
        best_score = score;
      }
    }
    if (!best) return std::nullopt;
    // Returns a copy of the handler, so it can run without the lock and survives a route being
    // replaced meanwhile.
    return best->fn;
  }

  // Reads one request; false when the connection ended or the request was malformed.
  static bool ReadRequest(Reader& in, int fd, RecordedRequest* req) {
    std::string line;
    do {
      if (!in.Line(&line)) return false;
    } while (line.empty());  // tolerate stray CRLF between requests
    size_t sp1 = line.find(' ');
    // The target is what lies between the first and the last space; a line with fewer than two
    // spaces is malformed.
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    req->method = line.substr(0, sp1);
    req->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req->proto = line.substr(sp2 + 1);
    std::string path = req->target;
    if (auto scheme = path.find("://"); scheme != std::string::npos && path[0] != '/') {
      auto slash = path.find('/', scheme + 3);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    if (auto q = path.find('?'); q != std::string::npos) {
      req->query = path.substr(q + 1);
      path.resize(q);
    }
    req->path = path;
    for (;;) {
      if (!in.Line(&line)) return false;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) return false;
      req->header.Add(Trim(std::string_view(line).substr(0, colon)),
                      std::string(Trim(std::string_view(line).substr(colon + 1))));
    }
    // A client that sends this header may hold its body back until the interim answer arrives, so
    // it has to go out before the body is read.
    if (AsciiEqualFold(req->header.Get("Expect"), "100-continue")) {
      if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
    // Chunked framing is looked at before Content-Length, which is ignored when both are present.
    if (AsciiLower(req->header.Get("Transfer-Encoding")).find("chunked") != std::string::npos) {
      for (;;) {
        if (!in.Line(&line)) return false;
        // The size is hexadecimal, and strtoul stops at a ';' extension. "5", "hello", "0" and a
        // blank line give the body "hello"; the Line call after the data takes up its CRLF.
        size_t size = std::strtoul(line.c_str(), nullptr, 16);
        if (size == 0) {
          do {  // trailers up to the blank line
            if (!in.Line(&line)) return false;
          } while (!line.empty());
          return true;
        }
        if (!in.Exactly(size, &req->body) || !in.Line(&line)) return false;
      }
    }
    if (std::string cl = req->header.Get("Content-Length"); !cl.empty()) {
      return in.Exactly(std::strtoull(cl.c_str(), nullptr, 10), &req->body);
    }
    // With neither framing header the request has no body, and bytes that follow belong to the
    // next request.
    return true;
  }

  void Serve(int fd, int id) {
    Reader in(fd);
    for (;;) {
      RecordedRequest req;
      req.connection = id;
      if (!ReadRequest(in, fd, &req)) return;
      std::optional<HandlerFunc> handler = Find(req.method, req.path);
      {
        std::lock_guard<std::mutex> lock(mu);
        // Recorded before the handler runs and the answer is sent, so a test that has its answer
        // also finds the request in the list. A request that fails to parse is not recorded.
        requests.push_back(req);
        cv.notify_all();
      }
      ResponseScript script(404);
      if (handler) {
        // The handler runs without the server's mutex, so it may block or call back into methods
        // such as Requests.
        script = (*handler)(req);
      } else {
        script.SetHeader("Content-Type", "text/plain; charset=utf-8").Body("404 page not found\n");
      }
      if (!Answer(fd, req, script)) return;
    }
  }

  // Runs a script; false when the connection must close afterwards.
  bool Answer(int fd, const RecordedRequest& req, ResponseScript& s) {
    // The client sees the connection close without a single response byte.
    if (s.close_at_once_) return false;
    bool head_only = req.method == "HEAD";
    // A stream or a hang has no length to announce: with one the client would take the body as
    // complete.
    bool hangs = std::any_of(s.steps_.begin(), s.steps_.end(), [](const auto& st) {
      return st.kind == ResponseScript::Step::Kind::kHang;
    });
    bool chunked = s.chunked_ || ((s.sse_ || hangs) && !s.content_length_);

    std::vector<std::string*> chunks;
    for (auto& step : s.steps_) {
      if (step.kind == ResponseScript::Step::Kind::kBody) chunks.push_back(&step.data);
    }
    std::string tail;
    // Compression comes before the length is summed, because Content-Length counts the encoded
    // bytes. It rewrites the step data in place, in this request's own copy of the script.
    if (s.gzip_) GzipSteps(chunks, &tail);
    int64_t length = static_cast<int64_t>(tail.size());
    for (const std::string* c : chunks) length += static_cast<int64_t>(c->size());
    // An explicit length replaces the real one even when they differ; one larger than the body
    // leaves the client waiting for bytes until the connection closes.
    if (s.content_length_) length = *s.content_length_;

    bool head_sent = false;
    // Sends the head once, at the first step that needs it. Later calls do nothing, so earlier
    // delays and waits hold the head back too.
    auto send_head = [&] {
      if (head_sent) return true;
      head_sent = true;
      std::string_view reason = net::StatusText(s.status_);
      std::string head = "HTTP/1.1 " + std::to_string(s.status_) + " " +
                         std::string(reason.empty() ? "status code" : reason) + "\r\n";
      net::Header h = s.header_;
      if (s.sse_ && !h.Has("Content-Type")) h.Set("Content-Type", "text/event-stream");
      if (s.gzip_) h.Set("Content-Encoding", "gzip");
      if (chunked) {
        // 204 and 304 answers have no body, so no length is added for them. A Content-Length
        // header set by the script is kept.
        h.Set("Transfer-Encoding", "chunked");
      } else if (!h.Has("Content-Length") && s.status_ != 204 && s.status_ != 304) {
        h.Set("Content-Length", std::to_string(length));
      }
      if (s.close_) h.Set("Connection", "close");
      for (const auto& [k, values] : h) {
        for (const std::string& v : values) head += k + ": " + v + "\r\n";
      }
      head += "\r\n";
      return SendAll(fd, head);
    };

    size_t sent = 0;  // body bytes written, framing excluded
    auto send_body = [&](const std::string& data) {
      if (!send_head()) return false;
      // An empty piece must not be framed, since a chunk of size zero would end a chunked body
      // early. HEAD gets the head without the body.
      if (head_only || data.empty()) return true;
      std::string_view piece = data;
      bool drop = false;
      // With a drop after 5 bytes and steps "abc" and "defg", the first goes out whole and the
      // second is cut to "de", because 3 + 4 reaches 5.
      if (s.drop_after_ && sent + piece.size() >= *s.drop_after_) {
        piece = piece.substr(0, *s.drop_after_ - sent);
        drop = true;
      }
      char size_line[32] = "";
      // The announced size is that of the full piece even when it is cut. The client then waits
      // for bytes that do not come and sees a truncated chunk rather than a clean end.
      if (chunked) std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
      sent += piece.size();
      return SendAllV(fd, {size_line, piece, chunked && !drop ? "\r\n" : ""}) && !drop;
    };

    for (auto& step : s.steps_) {
      using Kind = ResponseScript::Step::Kind;
      switch (step.kind) {
        case Kind::kBody:
          if (!send_body(step.data)) return false;
          break;
        case Kind::kDelay:
          // SleepFor reports an error when the server stops, which ends the script early.
          if (SleepFor(stop_ctx, step.delay)) return false;
          break;
        case Kind::kWait:
          if (step.gate->Wait(stop_ctx)) return false;
          break;
        case Kind::kSignal:
          step.gate->Open();
          break;
        case Kind::kHead:
          if (!send_head()) return false;
          break;
        case Kind::kHang:
          // The head goes out before the hang, so the client has a response whose body does not
          // end until Stop.
          send_head();
          stop_ctx.Wait();
          return false;
      }
    }
    // Sends the end of the gzip stream. Without gzip the tail is empty, and the call still sends
    // the head for a script that had no body steps.
    if (!send_body(tail)) return false;
    if (chunked && !head_only && !SendAll(fd, "0\r\n\r\n")) return false;
    // A body shorter than announced can only end with the connection.
    if (s.drop_after_ || (!chunked && !head_only && static_cast<int64_t>(sent) < length))
      return false;
    // True keeps the connection for another request; either side can ask for it to close.
    return !s.close_ && !AsciiEqualFold(req.header.Get("Connection"), "close");
  }
};

HTTPTestServer::HTTPTestServer() : impl_(std::make_unique<Impl>()) {}

HTTPTestServer::~HTTPTestServer() { Stop(); }

Result<std::unique_ptr<HTTPTestServer>> NewHTTPTestServer() {
  auto server = std::make_unique<HTTPTestServer>();
  HTTPTestServer::Impl& impl = *server->impl_;
  impl.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl.listen_fd < 0) return Wrap(ErrnoErr(errno), "test server socket");
  int one = 1;
  setsockopt(impl.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the system picks a free one and servers in parallel tests do not
  // collide. getsockname below reads it back.
  if (bind(impl.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      listen(impl.listen_fd, 128) < 0) {
    return Wrap(ErrnoErr(errno), "test server listen");
  }
  socklen_t len = sizeof addr;
  getsockname(impl.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  server->port_ = ntohs(addr.sin_port);
  impl.wake_fd = eventfd(0, EFD_CLOEXEC);
  if (impl.wake_fd < 0) return Wrap(ErrnoErr(errno), "test server eventfd");
  std::tie(impl.stop_ctx, impl.stop) = WithCancel(Background());
  // Started last, because the loop uses both descriptors and its tasks use the stop context. The
  // reference stays valid when the server pointer moves, as Impl lives on the heap.
  impl.tasks.Go([&impl] { impl.AcceptLoop(); });
  return server;
}

std::string HTTPTestServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HTTPTestServer::Handle(std::string method, std::string path, ResponseScript script) {
  // The script is copied for each request, so one registration can answer many, and gzip rewriting
  // one copy does not affect the next.
  HandleFunc(std::move(method), std::move(path),
             [script = std::move(script)](const RecordedRequest&) { return script; });
}

void HTTPTestServer::HandleFunc(std::string method, std::string path, HandlerFunc fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& routes = impl_->routes;
  // Registering the same method and path again replaces the old route and moves it to the end,
  // where it wins ties in Find.
  std::erase_if(routes, [&](const Route& r) { return r.method == method && r.path == path; });
  routes.push_back({std::move(method), std::move(path), std::move(fn)});
}

std::vector<RecordedRequest> HTTPTestServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

Error HTTPTestServer::WaitForRequests(const Context& ctx, size_t n) const {
  Impl* impl = impl_.get();
  // Notifies under the mutex for the same reason as in Gate::Wait: the waiter must not miss a
  // cancellation just before it sleeps.
  AfterDoneHandle wake = ctx.AfterDone([impl] {
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(impl->mu);
  impl->cv.wait(lock, [&] { return impl->requests.size() >= n || ctx.Done(); });
  // Enough requests count as success even if the context is done by then.
  if (impl->requests.size() >= n) return Error();
  return ctx.Err();
}

int HTTPTestServer::Connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->accepted;
}

void HTTPTestServer::Stop() {
  Impl& impl = *impl_;
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    // A repeated call returns here, so the destructor can call Stop after a test already did.
    if (impl.stopped) return;
    impl.stopped = true;
    // Wakes readers blocked in recv and writers blocked in send; the sockets are closed by
    // their threads.
    for (int fd : impl.conns) shutdown(fd, SHUT_RDWR);
  }
  // Cancelling releases scripts that sleep, hang or wait on a gate, which shutting down sockets
  // does not wake. This check and the next allow for a server whose setup failed halfway.
  if (impl.stop) impl.stop();
  if (impl.wake_fd >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(impl.wake_fd, &one, sizeof one);
    (void)ignored;
  }
  // The tasks use the listener, the sockets and this object, so they have to finish before
  // anything is closed or freed.
  impl.tasks.Wait();
  // Connections still waiting in the backlog are refused rather than left hanging.
  close(impl.listen_fd);
  // Marks the descriptor as closed, so that ~Impl does not close the same number again after it
  // may have been reused.
  impl.listen_fd = -1;
}

}  // namespace quelt::testutil
