// The JSON-RPC 2.0 messages of MCP as they travel, decoded with raw members so that results,
// schemas and "_meta" objects keep the server's bytes. Internal to the package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quelt::mcp::wire {

struct Message {
  std::string jsonrpc;
  json::RawMessage id;
  std::string method;
  json::RawMessage params;
  json::RawMessage result;
  json::RawMessage error;
};
QUELT_JSON_RECORD(Message, (jsonrpc, "jsonrpc"), (id, "id", kOmitEmpty),
                  (method, "method", kOmitEmpty), (params, "params", kOmitEmpty),
                  (result, "result", kOmitEmpty), (error, "error", kOmitEmpty));

struct ErrorObject {
  int64_t code = 0;
  std::string message;
};
QUELT_JSON_RECORD(ErrorObject, (code, "code"), (message, "message"));

enum class Kind { kInvalid, kRequest, kNotification, kResponse };
Kind KindOf(const Message& m);

// Decodes one message; an error when it is not a JSON object.
Error Decode(std::string_view data, Message* out);
// One request or notification (id empty) with params as raw JSON.
std::string Request(std::string_view id, std::string_view method, std::string_view params);
std::string Result(std::string_view id, std::string_view result);
std::string ErrorReply(std::string_view id, int64_t code, std::string_view message);

inline constexpr int64_t kMethodNotFound = -32601;

}  // namespace quelt::mcp::wire
