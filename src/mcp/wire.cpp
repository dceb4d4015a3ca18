/*
 * Sorts incoming JSON-RPC messages by the members they carry and builds outgoing ones as text.
 * Ids, params and results are spliced in as raw JSON, so callers must pass valid JSON; only method
 * names and error messages are escaped here.
 */
#include "mcp/wire.h"

namespace quelt::mcp::wire {

Kind KindOf(const Message& m) {
  // An id of null counts as no id: with a method the message is then a notification, without one
  // it is invalid.
  bool has_id = !m.id.empty() && m.id.bytes != "null";
  if (!m.method.empty()) return has_id ? Kind::kRequest : Kind::kNotification;
  if (has_id && (!m.result.empty() || !m.error.empty())) return Kind::kResponse;
  return Kind::kInvalid;
}

Error Decode(std::string_view data, Message* out) {
  size_t i = 0;
  while (i < data.size() &&
         (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n'))
    ++i;
  // Rejects arrays and bare values before the JSON decoder sees them.
  if (i == data.size() || data[i] != '{') return NewError("MCP message is not a JSON object");
  return json::Unmarshal(data, out);
}

namespace {
void AppendString(std::string* out, std::string_view s) {
  Error err = json::AppendJSON(out, std::string(s));
  (void)err;
}
}  // namespace

std::string Request(std::string_view id, std::string_view method, std::string_view params) {
  std::string out = R"({"jsonrpc":"2.0",)";
  // Request("7", "ping", "") gives {"jsonrpc":"2.0","id":7,"method":"ping"}; an empty id or params
  // leaves its member out.
  if (!id.empty()) {
    out += R"("id":)";
    out += id;
    out += ',';
  }
  out += R"("method":)";
  AppendString(&out, method);
  if (!params.empty()) {
    out += R"(,"params":)";
    out += params;
  }
  out += '}';
  return out;
}

std::string Result(std::string_view id, std::string_view result) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id;
  out += R"(,"result":)";
  out += result;
  out += '}';
  return out;
}

std::string ErrorReply(std::string_view id, int64_t code, std::string_view message) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id;
  out += R"(,"error":{"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  AppendString(&out, message);
  out += "}}";
  return out;
}

}  // namespace quelt::mcp::wire
