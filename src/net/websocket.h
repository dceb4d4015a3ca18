// WebSocket server connections on a connection a handler took over (Hijack).
//
// The handler checks what the upgrade needs (credentials, the Origin) itself and then calls
// AcceptWebSocket: the library does no origin check of its own and never negotiates
// compression. A connection has one reader at a time and one writer at a time; writes from many
// producers are serialised here, each with its own deadline. Control frames are handled inside
// Read: a ping that arrives while a read waits is answered, and the peer's close ends the read
// with a WebSocketCloseError.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace quelt::net {

// Close status codes used by this system's handlers.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kClosePolicyViolation = 1008;
inline constexpr int kCloseMessageTooBig = 1009;
inline constexpr int kCloseInternalError = 1011;

// The most bytes a close frame's reason can carry (125 minus the two-byte code).
inline constexpr size_t kMaxCloseReasonBytes = 123;

enum class MessageType { kText, kBinary };

struct WebSocketMessage {
  MessageType type = MessageType::kText;
  std::string data;
};

struct WebSocketOptions {
  // The largest message the peer may send; a longer one ends the connection (status 1009).
  size_t read_limit = 65536;
  // The most one write (a message or the close frame) may take; zero for no limit. A write that
  // takes longer drops the connection.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(5);
};

// A read ended because the peer closed the connection with a close frame.
class WebSocketCloseError final : public ErrorBase {
 public:
  WebSocketCloseError(int code, std::string reason) : code_(code), reason_(std::move(reason)) {}
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }
  std::string Message() const override;

 private:
  int code_;
  std::string reason_;
};

// The peer sent a message longer than the read limit.
inline const Error& ErrMessageTooBig = *new Error(NewError("websocket: read limit exceeded"));
// A write did not finish before its deadline; the connection was dropped.
inline const Error& ErrWriteTimeout = *new Error(NewError("websocket: write deadline exceeded"));

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The next message. One reader at a time. Ending ctx while the read waits drops the
  // connection and returns ctx's error.
  virtual Result<WebSocketMessage> Read(const Context& ctx) = 0;
  // Sends one message; concurrent callers take turns. Ending ctx, or the write deadline,
  // drops the connection.
  virtual Error Write(const Context& ctx, MessageType type, std::string_view data) = 0;
  // Sends a close frame with code and reason (cut with CloseReason), waits for the peer's reply
  // within the write deadline, then drops the connection. Later calls do nothing.
  virtual Error Close(int code, std::string_view reason) = 0;
  // Ends the connection at once, without a closing handshake. Any thread; never blocks.
  virtual void Drop() = 0;
  virtual const std::string& RemoteAddr() const = 0;
};

// True when r asks for a WebSocket upgrade this server can accept (GET, Connection: upgrade,
// Upgrade: websocket, version 13, a key).
bool IsWebSocketUpgrade(const Request& r);

// Completes the upgrade of r: takes the connection over and answers 101. A request that is no
// valid upgrade is answered 400 and fails without taking the connection.
Result<std::unique_ptr<WebSocket>> AcceptWebSocket(ResponseWriter& w, Request& r,
                                                   const WebSocketOptions& opts = {});

// reason cut to the most a close frame carries, on a UTF-8 character boundary.
std::string CloseReason(std::string_view reason);

}  // namespace quelt::net
