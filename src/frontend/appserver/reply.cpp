/*
 * Turns handler results and failures into HTTP replies and event-stream frames, and makes up
 * operation and session ids. A JSON value gains error fields when the response carries a request
 * id, is encoded in full, then goes through writeEncodedJSON, which picks the wanted status or a
 * 500, to writeBody. The request id header must therefore be set before a helper is called. The
 * stream helpers bypass that path and set neither status nor headers, which is left to their
 * caller. The only shared state is the atomic counter behind nextOpID.
 */
#include "frontend/appserver/reply.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "session/ids.h"

namespace quelt::appserver {
namespace {

std::atomic<uint64_t> opIDSeq{0};

// Headers come before WriteHeader, which sends them; a header set after it would not reach the
// client.
void writeBody(net::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(text).IgnoreError();  // a dead client is noticed through its request context
}

}  // namespace

std::string_view defaultErrorCode(int status) {
  switch (status) {
    case 400:
    case 422:
      return "invalid_request";
    case 401:
      return "auth_required";
    case 403:
      return "permission_denied";
    case 404:
      return "resource_not_found";
    case 405:
      return "method_not_allowed";
    case 409:
      return "version_conflict";
    case 413:
      return "request_too_large";
    case 428:
      return "precondition_required";
    case 429:
      return "capacity_reached";
    case 502:
    case 503:
    case 504:
      return "dependency_unavailable";
    default:
      return "request_failed";
  }
}

// A body {"error": "x"} with status 404 gains "code": "resource_not_found"; a numeric or empty
// code is replaced the same way. Any "request_id" already in the body is overwritten.
json::Value cloudHTTPErrorFields(const json::Value& body, int status, std::string_view request_id) {
  if (!body.is_object()) return body;
  json::Value out = body;
  auto code = out.find("code");
  if (code == out.end() || !code->is_string() || code->get_ref<const std::string&>().empty()) {
    out["code"] = std::string(defaultErrorCode(status));
  }
  out["request_id"] = std::string(request_id);
  return out;
}

void writeEncodedJSON(net::ResponseWriter& w, int status, const Result<std::string>& encoded) {
  if (encoded.ok()) {
    writeBody(w, status, *encoded);
    return;
  }
  // Sending the status with an empty body would report success with nothing in it.
  log::Error("response could not be encoded", "error", encoded.err());
  json::Value failure = {{"code", "response_encoding_failed"},
                         {"error", "response could not be encoded"}};
  std::string request_id = w.Header().Get(kRequestIDHeader);
  // The failure already has a non-empty code, so only the request id is added here.
  if (!request_id.empty()) failure = cloudHTTPErrorFields(failure, 500, request_id);
  Result<std::string> text = json::MarshalLine(failure);
  // If even this small object cannot be encoded, the client still gets the 500, with an empty
  // body.
  writeBody(w, 500, text.ok() ? *text : std::string());
}

void writeJSONValue(net::ResponseWriter& w, int status, const json::Value& body) {
  std::string request_id = w.Header().Get(kRequestIDHeader);
  // Successes, and bodies that are not objects, go out unchanged even in web mode: an array sent
  // with 404 stays an array.
  if (!request_id.empty() && status >= 400 && body.is_object()) {
    writeEncodedJSON(w, status, json::MarshalLine(cloudHTTPErrorFields(body, status, request_id)));
    return;
  }
  writeEncodedJSON(w, status, json::MarshalLine(body));
}

void writeSSE(net::ResponseWriter& w, const json::Value& value) {
  Result<std::string> text = json::Marshal(value);
  if (!text.ok()) return;
  // The blank line ends the SSE event; without it the client would keep waiting for more fields.
  w.Write("data: " + *text + "\n\n").IgnoreError();
  net::Flush(w).IgnoreError();
}

// Only the start of the text gets the colon, so comment must be a single line; a second line would
// be read as a field.
void writeSSEComment(net::ResponseWriter& w, std::string_view comment) {
  std::string_view text = TrimSpace(comment).empty() ? std::string_view("keepalive") : comment;
  w.Write(": " + std::string(text) + "\n\n").IgnoreError();
  net::Flush(w).IgnoreError();
}

void setCORSHeaders(net::ResponseWriter& w) {
  w.Header().Set("Access-Control-Allow-Methods", std::string(kCORSAllowMethods));
  w.Header().Set("Access-Control-Allow-Headers", std::string(kCORSAllowHeaders));
}

std::string nextOpID(std::string_view prefix) {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // fetch_add returns the old value, so the first id ends in 1. The counter keeps ids apart when
  // two calls read the same clock value, and the time separates them from those of an earlier
  // process.
  uint64_t n = opIDSeq.fetch_add(1) + 1;
  return Sprintf("http_%s_%d_%d", prefix, now, n);
}

std::string newSessionID() { return session::NewSessionID(); }

void writeNotAvailable(net::ResponseWriter& w, std::string_view pattern) {
  writeJSON(w, 501,
            json::Value{{"code", "not_available"},
                        {"error", std::string(pattern) + " is not available in this build yet"}});
}

}  // namespace quelt::appserver
