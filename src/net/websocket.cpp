// WebSocket connections over Boost.Beast. The only translation unit that includes Beast's
// WebSocket code: it is expensive to compile.
//
// Beast allows one read and one write in flight on a stream, both started from the thread that
// runs the stream's executor. Each connection therefore has a small I/O thread of its own; Read,
// Write and Close post their operation to it and wait for the completion, so callers see a
// blocking interface with contexts and deadlines while Beast answers pings and close frames
// inside the pending read.
#include "net/websocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "base/utf8.h"

namespace quelt::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Socket = asio::generic::stream_protocol::socket;

std::string WebSocketCloseError::Message() const {
  std::string msg = "websocket: closed by peer with status " + std::to_string(code_);
  if (!reason_.empty()) msg += ": " + reason_;
  return msg;
}

std::string CloseReason(std::string_view reason) {
  if (reason.size() <= kMaxCloseReasonBytes) return std::string(reason);
  size_t n = kMaxCloseReasonBytes;
  while (n > 0 && !utf8::RuneStart(static_cast<unsigned char>(reason[n]))) --n;
  return std::string(reason.substr(0, n));
}

namespace {

// True when the comma-separated list in any of the values holds token (case-insensitive).
bool HasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const std::string& v : values) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = TrimSpace(rest.substr(0, comma));
      if (AsciiEqualFold(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The request head again, as Beast's handshake reads it, with the bytes the server had read
// past it (frames a client sent right after its request).
std::string RequestHead(const Request& r, const std::string& buffered) {
  std::string head = r.Method() + " " + r.Target() + " HTTP/1.1\r\n";
  if (!r.Header().Has("Host")) head += "Host: " + r.Host() + "\r\n";
  for (const auto& [name, values] : r.Header()) {
    for (const std::string& v : values) head += name + ": " + v + "\r\n";
  }
  head += "\r\n";
  head += buffered;
  return head;
}

// One posted operation and its completion, waited for by the caller's thread.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;
  beast::flat_buffer buffer;
  bool text = false;
  bool peer_closed = false;
  bool too_big = false;
  int close_code = 0;
  std::string close_reason;

  void Finish(beast::error_code e) {
    std::lock_guard lock(mu);
    ec = e;
    done = true;
    cv.notify_all();
  }
  // Waits for the completion; false when until passed first.
  bool WaitUntil(std::optional<std::chrono::steady_clock::time_point> until) {
    std::unique_lock lock(mu);
    if (!until) {
      cv.wait(lock, [this] { return done; });
      return true;
    }
    return cv.wait_until(lock, *until, [this] { return done; });
  }
  void Wait() { WaitUntil(std::nullopt); }
};

class BeastWebSocket final : public WebSocket {
 public:
  BeastWebSocket(std::unique_ptr<HijackedConn> conn, const WebSocketOptions& opts)
      : conn_(std::move(conn)),
        opts_(opts),
        work_(asio::make_work_guard(ioc_)),
        ws_(ioc_),
        remote_(conn_->RemoteAddr()) {
    ws_.read_message_max(0);  // the limit is ours (ReadPart)
    ws_.auto_fragment(false);
    websocket::permessage_deflate pmd;
    pmd.server_enable = false;
    pmd.client_enable = false;
    ws_.set_option(pmd);
  }

  ~BeastWebSocket() override {
    Drop();
    work_.reset();
    if (io_.joinable()) io_.join();
  }

  // Takes over fd (a duplicate of the connection's socket) and answers the upgrade in head.
  Error Handshake(int family, int fd, const std::string& head) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).assign(asio::generic::stream_protocol(family, 0), fd, ec);
    if (ec) {
      ::close(fd);
      return NewError("websocket: " + ec.message());
    }
    ws_.accept(asio::buffer(head), ec);
    if (ec) return NewError("websocket: handshake failed: " + ec.message());
    io_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  Result<WebSocketMessage> Read(const Context& ctx) override {
    auto op = std::make_shared<Completion>();
    asio::post(ioc_, [this, op] { ReadPart(op); });
    AfterDoneHandle stop = ctx.AfterDone([this] { Drop(); });
    op->Wait();
    stop.Stop();
    // What the peer sent wins over a context that ended meanwhile (the server ends a request's
    // context when its client goes away, which a close frame precedes).
    if (op->peer_closed) {
      return MakeError<WebSocketCloseError>(op->close_code, std::move(op->close_reason));
    }
    if (op->too_big) {
      (void)Close(kCloseMessageTooBig, "");
      return ErrMessageTooBig;
    }
    if (op->ec) return ctx.Done() ? ctx.Err() : Failed(op->ec);
    WebSocketMessage msg;
    msg.type = op->text ? MessageType::kText : MessageType::kBinary;
    msg.data = beast::buffers_to_string(op->buffer.data());
    return msg;
  }

  Error Write(const Context& ctx, MessageType type, std::string_view data) override {
    std::lock_guard writer(write_mu_);
    if (closed_) return ErrClosed;
    auto op = std::make_shared<Completion>();
    bool text = type == MessageType::kText;
    asio::post(ioc_, [this, op, text, data] {
      ws_.text(text);
      ws_.async_write(asio::buffer(data.data(), data.size()),
                      [op](beast::error_code ec, size_t) { op->Finish(ec); });
    });
    return Await(ctx, op);
  }

  Error Close(int code, std::string_view reason) override {
    std::lock_guard writer(write_mu_);
    if (closed_) return {};
    closed_ = true;
    auto op = std::make_shared<Completion>();
    websocket::close_reason cr;
    cr.code = static_cast<std::uint16_t>(code);
    cr.reason = CloseReason(reason);
    asio::post(ioc_, [this, op, cr] {
      ws_.async_close(cr, [op](beast::error_code ec) { op->Finish(ec); });
    });
    Error err = Await(Background(), op);
    Drop();
    return err;
  }

  void Drop() override {
    // Shutting the socket down ends every pending operation with an error; the I/O thread
    // then closes its descriptor.
    conn_->Close();
    asio::post(ioc_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).close(ec);
    });
  }

  const std::string& RemoteAddr() const override { return remote_; }

 private:
  // Reads the next message piece by piece, so that one over the read limit is noticed before
  // more of it is buffered (and before the peer's end of the connection can race the answer).
  void ReadPart(const std::shared_ptr<Completion>& op) {
    ws_.async_read_some(op->buffer, 16384, [this, op](beast::error_code ec, size_t) {
      if (!ec && op->buffer.size() > opts_.read_limit) {
        op->too_big = true;
        op->Finish(ec);
        return;
      }
      if (!ec && !ws_.is_message_done()) {
        ReadPart(op);
        return;
      }
      // The stream's state belongs to this thread: take what the caller needs here. A close
      // frame that arrived counts even when the teardown after it was cut short.
      op->text = ws_.got_text();
      if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
        op->peer_closed = true;
        op->close_code = ws_.reason().code;
        op->close_reason = std::string(ws_.reason().reason.c_str());
      }
      op->Finish(ec);
    });
  }

  Error Failed(const beast::error_code& ec) {
    if (ec == asio::error::eof || ec == websocket::error::closed ||
        ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
        ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
        ec == asio::error::not_connected) {
      return ErrClosed;
    }
    return NewError("websocket: " + ec.message());
  }

  // Waits for a write or close within the write deadline and ctx; either ending first drops
  // the connection (the operation then completes with an error and its data is released).
  Error Await(const Context& ctx, const std::shared_ptr<Completion>& op) {
    std::optional<std::chrono::steady_clock::time_point> until;
    if (opts_.write_timeout.count() > 0) {
      until = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.write_timeout);
    }
    AfterDoneHandle stop = ctx.AfterDone([this] { Drop(); });
    bool in_time = op->WaitUntil(until);
    if (!in_time) {
      Drop();
      op->Wait();
    }
    stop.Stop();
    if (!in_time) {
      closed_ = true;
      return ErrWriteTimeout;
    }
    if (ctx.Done()) {
      closed_ = true;
      return ctx.Err();
    }
    if (op->ec) {
      closed_ = true;
      return Failed(op->ec);
    }
    return {};
  }

  std::unique_ptr<HijackedConn> conn_;
  WebSocketOptions opts_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  websocket::stream<Socket> ws_;
  std::string remote_;
  std::mutex write_mu_;  // one writer at a time; guards closed_
  bool closed_ = false;
  std::thread io_;
};

}  // namespace

bool IsWebSocketUpgrade(const Request& r) {
  const Header& h = r.Header();
  return r.Method() == "GET" && HasToken(h.Values("Connection"), "upgrade") &&
         HasToken(h.Values("Upgrade"), "websocket") &&
         TrimSpace(h.Get("Sec-WebSocket-Version")) == "13" &&
         !TrimSpace(h.Get("Sec-WebSocket-Key")).empty();
}

Result<std::unique_ptr<WebSocket>> AcceptWebSocket(ResponseWriter& w, Request& r,
                                                   const WebSocketOptions& opts) {
  if (!IsWebSocketUpgrade(r)) {
    if (!r.Header().Get("Sec-WebSocket-Version").empty() &&
        TrimSpace(r.Header().Get("Sec-WebSocket-Version")) != "13") {
      w.Header().Set("Sec-WebSocket-Version", "13");
    }
    WriteError(w, "Bad Request", 400);
    return NewError("websocket: not a websocket upgrade request");
  }
  Result<std::unique_ptr<HijackedConn>> conn = Hijack(w);
  if (!conn.ok()) return conn.err();
  std::string head = RequestHead(r, (*conn)->TakeBuffered());

  // Beast drives a socket of its own: a duplicate of the connection's descriptor, so the
  // HijackedConn keeps its ownership and the server can still shut the connection down.
  int fd = (*conn)->fd();
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return ErrnoErr(errno);
  int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return ErrnoErr(errno);
  auto ws = std::make_unique<BeastWebSocket>(std::move(conn).value(), opts);
  if (Error e = ws->Handshake(addr.ss_family, dup_fd, head)) return e;
  return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace quelt::net
