// MCP clients: one session with one server, over a child's standard streams (`StdioClient`) or
// streamable HTTP (`HTTPClient`). Both rest on `sdkClient`, our own JSON-RPC 2.0 session: it
// performs the initialisation handshake (client "quelt" "0.1.0", no client capabilities, since
// no roots, sampling or elicitation are offered), pages tool and resource listings by cursor,
// calls tools, reads resources, answers the server's "ping" and refuses every other server
// request with "method not found". One session serves concurrent calls: each request has its
// own id and the wire's one reader hands each answer to its caller. A call whose context ends
// before its answer sends "notifications/cancelled".
//
// Protocol revisions: the client offers 2025-11-25 and accepts a server that answers with
// 2025-11-25, 2025-06-18, 2025-03-26 or 2024-11-05.
//
// Errors: a JSON-RPC error answer is an `RPCError`; the caller's own cancellation is the
// context's error; everything else (a child that exited, a broken pipe, an undecodable or
// oversized message, a deadline without an answer) is a failure of the transport. The manager
// restarts a stdio server only after a transport failure (`IsTransportFailure`).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "mcp/types.h"

namespace quelt::mcp {

inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
inline constexpr std::string_view kClientName = "quelt";
inline constexpr std::string_view kClientVersion = "0.1.0";
// Handshakes, whole tool listings, and requests whose context has no deadline.
inline constexpr std::chrono::seconds kRequestTimeout{90};

// Whether the client speaks a revision the server answered with.
bool SupportedProtocolVersion(std::string_view version);

// A JSON-RPC error answer of the server.
class RPCError final : public ErrorBase {
 public:
  RPCError(std::string method, int64_t code, std::string message)
      : method_(std::move(method)), code_(code), message_(std::move(message)) {}
  int64_t code() const { return code_; }
  const std::string& message() const { return message_; }
  std::string Message() const override;

 private:
  std::string method_;
  int64_t code_;
  std::string message_;
};

// True when err stands for a broken transport rather than an answer of the server or the
// caller's own cancellation: a deadline that passed without an answer counts as broken.
bool IsTransportFailure(const Error& err);

// One connected wire of a session: requests with ids, notifications, and closing. A wire that
// broke fails every waiting and later request with the failure.
class Connection {
 public:
  virtual ~Connection() = default;
  // Sends a request and waits for its result (the raw JSON of "result").
  virtual Result<std::string> Call(const Context& ctx, std::string_view method,
                                   std::string params) = 0;
  virtual Error Notify(const Context& ctx, std::string_view method, std::string params) = 0;
  // Called once the handshake agreed on a revision.
  virtual void SetProtocolVersion(std::string_view /*version*/) {}
  // Idempotent.
  virtual Error Close() = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<CallToolResult> CallTool(const Context& ctx, std::string_view name,
                                          std::string_view arguments) = 0;
  virtual Error Close() = 0;
  virtual Error Connect() = 0;
  virtual Result<std::vector<ToolDef>> ListTools() = 0;
};

class ConnectionInfoProvider {
 public:
  virtual ~ConnectionInfoProvider() = default;
  virtual mcp::ConnectionInfo ConnectionInfo() const = 0;
};

class ResourceClient {
 public:
  virtual ~ResourceClient() = default;
  virtual Result<std::vector<Resource>> ListResources(const Context& ctx) = 0;
  virtual Result<ReadResourceResult> ReadResource(const Context& ctx, std::string_view uri) = 0;
};

// A client the manager can connect under a context of its choosing and bind to its lifetime.
class ContextClient : public Client {
 public:
  virtual Error ConnectContext(const Context& ctx) = 0;
  virtual Result<std::vector<ToolDef>> ListToolsContext(const Context& ctx) = 0;
  // The context under which Connect and ListTools run and connections live.
  virtual void SetLifetime(Context lifetime) = 0;
};

// The session holder both clients share.
class sdkClient : public ContextClient, public ConnectionInfoProvider, public ResourceClient {
 public:
  sdkClient() : lifetime_(Background()) {}
  ~sdkClient() override;

  Error Connect() override { return ConnectContext(Lifetime()); }
  Result<std::vector<ToolDef>> ListTools() override { return ListToolsContext(Lifetime()); }
  Result<std::vector<ToolDef>> ListToolsContext(const Context& ctx) override;
  Result<CallToolResult> CallTool(const Context& ctx, std::string_view name,
                                  std::string_view arguments) override;
  Result<std::vector<Resource>> ListResources(const Context& ctx) override;
  Result<ReadResourceResult> ReadResource(const Context& ctx, std::string_view uri) override;
  mcp::ConnectionInfo ConnectionInfo() const override;
  Error Close() override;
  void SetLifetime(Context lifetime) override;
  Context Lifetime() const;

 protected:
  // Performs the handshake over conn and installs it as the session (closing the one it
  // replaces); conn is closed when the handshake fails.
  Error connectContext(const Context& parent, std::shared_ptr<Connection> conn);

 private:
  Result<std::shared_ptr<Connection>> currentSession() const;

  mutable Mutex mu_;
  Context lifetime_ QUELT_GUARDED_BY(mu_);
  std::shared_ptr<Connection> session_ QUELT_GUARDED_BY(mu_);
  mcp::ConnectionInfo info_ QUELT_GUARDED_BY(mu_);
};

// Converts a "tools/call" result's JSON.
Result<CallToolResult> convertCallToolResult(std::string_view result_json);

}  // namespace quelt::mcp
