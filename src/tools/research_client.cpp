#include "tools/research_client.h"

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "cloudnet/official_network.h"
#include "net/loopback.h"
#include "tools/context_values.h"
#include "tools/research_errors.h"
#include "tools/web_fetch_guard.h"

namespace quelt::tools {
namespace {

constexpr std::chrono::seconds kCallTimeout{60};
constexpr size_t kSnippetBytes = 200;

struct vuverurureEnvelope {
  int64_t code = 0;
  std::string message;
  json::RawMessage data;
  json::RawMessage request_id;
};
QUELT_JSON_RECORD(vuverurureEnvelope, (code, "code"), (message, "message"), (data, "data"),
                  (request_id, "request_id"));

struct vuverurureCallData {
  std::string tool_name;
  int64_t cost = 0;
  json::RawMessage result;
};
QUELT_JSON_RECORD(vuverurureCallData, (tool_name, "tool_name"), (cost, "cost"), (result, "result"));

struct vuverurureRequestBody {
  json::RawMessage arguments;
  std::string tool_name;
  std::string username;
};
QUELT_JSON_RECORD(vuverurureRequestBody, (arguments, "arguments"), (tool_name, "tool_name"),
                  (username, "username"));

// The text cut at byte n (moved back to a character start) and "..." when longer.
std::string snippet(std::string_view text) {
  if (text.size() <= kSnippetBytes) return std::string(text);
  size_t cut = kSnippetBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::string stringID(const json::RawMessage& raw) {
  if (raw.empty() || raw.bytes.front() != '"') return "";
  std::string s;
  if (json::Unmarshal(raw.bytes, &s)) return "";
  return safeVuverurureID(s);
}

std::string dataRequestID(const json::RawMessage& data) {
  if (data.empty()) return "";
  json::Value v;
  if (json::Unmarshal(data.bytes, &v) || !v.is_object()) return "";
  auto it = v.find("request_id");
  if (it == v.end() || !it->is_string()) return "";
  return safeVuverurureID(it->get_ref<const std::string&>());
}

std::string dataErrorType(const json::RawMessage& data) {
  if (data.empty()) return "";
  json::Value v;
  if (json::Unmarshal(data.bytes, &v) || !v.is_object()) return "";
  auto it = v.find("error_type");
  if (it == v.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string stringValue(const Context& ctx, std::string (*read)(const Context&)) {
  return safeVuverurureID(read(ctx));
}

}  // namespace

std::string vuverurureBaseURLFor(std::string_view value) {
  std::string_view v = TrimSpace(value);
  if (v.empty()) return std::string(kDefaultResearchBase);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

std::string vuverurureBaseURL() {
  const char* v = std::getenv("QUELT_RESEARCH_BASE");
  return vuverurureBaseURLFor(v ? v : "");
}

Error checkResearchBaseTransport(std::string_view base) {
  quelt::Result<url::URL> u = url::Parse(base);
  if (!u.ok()) return {};  // the request fails on its own and sends nothing
  if (AsciiLower(u->Scheme) != "http") return {};
  if (net::isLoopbackHost(AsciiLower(u->Hostname()))) return {};
  return NewError(
      "QUELT_RESEARCH_BASE must use https; plain http is only accepted for a loopback host");
}

std::shared_ptr<net::HTTPTransport> vuverurureHTTPClient() {
  static const std::shared_ptr<net::HTTPTransport> transport =
      cloudnet::DesktopTransport(std::make_shared<net::ClientTransport>(net::NewHTTPClient()));
  return transport;
}

bool signedIn(const std::optional<HalvikAIAuth>& auth) {
  return auth && !auth->Token.empty() && !auth->Username.empty();
}

std::string newVuverurureRequestID() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const std::string bytes = RandomBytes(16);
  std::string out = "quelt_";
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

quelt::Result<std::string> readBodyAtMost(const Context& ctx, net::HTTPResponse& resp,
                                          int64_t limit) {
  std::string out;
  while (static_cast<int64_t>(out.size()) < limit) {
    quelt::Result<std::string> chunk =
        resp.ReadSome(ctx, std::min<size_t>(64 * 1024, static_cast<size_t>(limit - out.size())));
    if (!chunk.ok()) {
      if (Is(chunk.err(), ErrEOF)) break;
      return chunk.err();
    }
    out += *chunk;
  }
  return out;
}

quelt::Result<std::string> callVuverurureTool(const Context& ctx, std::string_view tool,
                                              std::string_view arguments) {
  if (tool == "web_fetch") {
    if (std::shared_ptr<WebFetchGuard> guard = WebFetchGuardFromContext(ctx)) {
      return guard->call(ctx, arguments);
    }
  }
  return callVuverurureToolHTTP(ctx, tool, arguments);
}

quelt::Result<std::string> callVuverurureToolHTTP(const Context& ctx, std::string_view tool,
                                                  std::string_view arguments) {
  std::optional<HalvikAIAuth> auth = HalvikAIAuthFromContext(ctx);
  if (!signedIn(auth)) return errNotLoggedIn;
  const auto start = std::chrono::steady_clock::now();
  const std::string request_id = newVuverurureRequestID();
  const std::string call_id = stringValue(ctx, ToolCallIDFromContext);
  const std::string session_id = stringValue(ctx, SessionIDFromContext);
  log::Info("vuverurure request started", "tool", tool, "request_id", request_id, "tool_call_id",
            call_id, "session_id", session_id);

  const bool web_fetch = tool == "web_fetch";
  std::string server_request_id;
  int http_status = 0;
  int64_t business_code = 0;
  bool envelope_decoded = false;
  vuverurureEnvelope env;

  // The end of a call, on every way out after the start line.
  auto finish = [&](quelt::Result<std::string> outcome) -> quelt::Result<std::string> {
    const int64_t elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
    if (outcome.ok()) {
      log::Info("vuverurure request completed", "tool", tool, "request_id", request_id,
                "tool_call_id", call_id, "session_id", session_id, "server_request_id",
                server_request_id, "http_status", http_status, "business_code", business_code,
                "elapsed_ms", elapsed_ms);
      return outcome;
    }
    const vuverurureToolError* found = asVuverurureToolError(outcome.err());
    vuverurureToolError f;
    if (found) {
      f = *found;
    } else {
      f.Kind = vuverurureErrKind::kUnknown;
      f.Message = sanitizeVuverurureDiagnostic(outcome.err().Message());
    }
    f.RequestID = request_id;
    f.ServerRequestID = server_request_id;
    const bool open_kind =
        f.Kind == vuverurureErrKind::kExecutionFailed || f.Kind == vuverurureErrKind::kUnknown;
    if (web_fetch && open_kind && envelope_decoded && env.code != 200) {
      std::string type = dataErrorType(env.data);
      if (type == "missing_body" || type == "empty_content" || type == "website_blocked" ||
          type == "navigation_timeout") {
        f.FetchReason = type;
      }
    }
    if (web_fetch && open_kind && f.FetchReason.empty()) f.FetchReason = "unknown";
    log::Warn("vuverurure request failed", "tool", tool, "request_id", request_id, "tool_call_id",
              call_id, "session_id", session_id, "server_request_id", server_request_id,
              "http_status", http_status, "business_code", business_code, "elapsed_ms", elapsed_ms,
              "kind", String(f.Kind), "fetch_reason", f.FetchReason);
    return toError(std::move(f));
  };

  const std::string base = vuverurureBaseURL();
  if (base.empty()) {
    return finish(vuverurureUnknownError(
        "research base URL not configured (set QUELT_RESEARCH_BASE or sign in with a HalvikAI "
        "account that has APIBase)"));
  }
  if (Error err = checkResearchBaseTransport(base)) {
    return finish(vuverurureUnknownError("%v", err));
  }
  vuverurureRequestBody body_record;
  body_record.arguments = json::RawMessage(arguments.empty() ? "{}" : std::string(arguments));
  body_record.tool_name = std::string(tool);
  body_record.username = auth->Username;
  quelt::Result<std::string> body = json::Marshal(body_record);
  if (!body.ok()) return finish(vuverurureUnknownError("encode request: %v", body.err()));

  auto [call_ctx, cancel] = WithTimeout(ctx, kCallTimeout);
  net::HTTPRequest req;
  req.method = "POST";
  req.url = base + "/call";
  req.body = *std::move(body);
  req.header.Set("Authorization", "Bearer " + auth->Token);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("X-Request-ID", request_id);
  quelt::Result<std::unique_ptr<net::HTTPResponse>> sent =
      vuverurureHTTPClient()->RoundTrip(call_ctx, std::move(req));
  if (!sent.ok()) {
    cancel();
    if (web_fetch) return finish(webFetchTransportError(sent.err()));
    if (net::HTTPErrorKindOf(sent.err()) == net::HTTPErrorKind::kInvalidRequest) {
      return finish(vuverurureUnknownError("build request: %v", sent.err()));
    }
    return finish(vuverurureUnknownError("call researcher: %v", sent.err()));
  }
  net::HTTPResponse& resp = **sent;
  http_status = resp.status;
  server_request_id = safeVuverurureID(resp.header.Get("X-Request-ID"));
  quelt::Result<std::string> raw = readBodyAtMost(call_ctx, resp, kResearchBodyLimit);
  resp.Close();
  cancel();
  if (!raw.ok()) {
    if (web_fetch) return finish(webFetchTransportError(raw.err()));
    return finish(vuverurureUnknownError("read response: %v", raw.err()));
  }
  const std::string& text = *raw;

  const bool object = !TrimSpace(text).empty() && TrimSpace(text).front() == '{';
  if (!object || json::Unmarshal(text, &env)) {
    env = vuverurureEnvelope{};
    std::string snip = snippet(sanitizeVuverurureDiagnostic(text));
    if (http_status == 401 || http_status == 403) {
      return finish(toError(classifyVuverurureFailure(http_status, snip, "")));
    }
    return finish(vuverurureUnknownError("non-JSON response (HTTP %d): %s", http_status, snip));
  }
  envelope_decoded = true;
  business_code = env.code;
  if (server_request_id.empty()) server_request_id = stringID(env.request_id);
  if (server_request_id.empty()) server_request_id = dataRequestID(env.data);

  if (http_status < 200 || http_status > 299) {
    std::string message(TrimSpace(env.message));
    if (message.empty()) message = vuverurureHTTPJSONMessage(text);
    if (message.empty()) message = std::string(net::StatusText(http_status));
    if (vuverurureEnvelopeHasCode(text) && env.code != 0 && env.code != 200) {
      return finish(toError(classifyVuverurureFailure(env.code, message, env.data.bytes)));
    }
    if (http_status == 400 || http_status == 401 || http_status == 403) {
      return finish(toError(classifyVuverurureFailure(http_status, message, env.data.bytes)));
    }
    vuverurureToolError f;
    f.Kind = vuverurureErrKind::kUnknown;
    f.Code = http_status;
    f.Message = sanitizeVuverurureDiagnostic(message);
    return finish(toError(std::move(f)));
  }
  if (env.code != 200) {
    return finish(toError(classifyVuverurureFailure(env.code, env.message, env.data.bytes)));
  }
  vuverurureCallData data;
  std::string result;
  if (!env.data.empty() && TrimSpace(env.data.bytes).front() == '{' &&
      !json::Unmarshal(env.data.bytes, &data)) {
    result = data.result.bytes;
  } else {
    result = env.data.bytes;
  }
  if (web_fetch && emptyWebFetchResult(result)) {
    vuverurureToolError f;
    f.Kind = vuverurureErrKind::kExecutionFailed;
    f.Code = 200;
    f.Message = "web_fetch returned no extractable content";
    f.FetchReason = "empty_content";
    f.Charged = vuverurureExecutionCharged(env.data.bytes);
    return finish(toError(std::move(f)));
  }
  return finish(std::move(result));
}

}  // namespace quelt::tools
