// The reply helpers every handler of the app server answers through, and the identifiers that
// handlers invent.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.h"
#include "base/result.h"
#include "net/response_writer.h"

namespace quelt::appserver {

inline constexpr std::string_view kCORSAllowMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
inline constexpr std::string_view kCORSAllowHeaders =
    "Content-Type, Authorization, Cache-Control, X-Quelt-API-Token, X-Quelt-Chat-Ack, "
    "X-Quelt-Account-Username, X-Quelt-Device-ID";
// The response header of a web-mode request id.
inline constexpr std::string_view kRequestIDHeader = "X-Quelt-Request-ID";

// Writes an already encoded body (or its encoding failure) as JSON; see writeJSON.
void writeEncodedJSON(net::ResponseWriter& w, int status, const Result<std::string>& encoded);
// The error fields of web mode: a copy of an object body with "code" (by status, unless it has a
// non-empty string code) and "request_id".
json::Value cloudHTTPErrorFields(const json::Value& body, int status, std::string_view request_id);
// The default code of an error status in web mode.
std::string_view defaultErrorCode(int status);
// A request error in the form of web mode: "error" becomes the fixed text of the status, "code"
// is kept or set by the status, and the response's request id is added; the cause is logged by
// its type only.
void writeWebRequestError(net::ResponseWriter& w, int status, const Error& err, json::Value body);

// Answers status with body as compact, HTML-escaped JSON and a line feed. The body is encoded
// before anything is sent: when it cannot be encoded the failure is logged and the answer is
// 500 {"code": "response_encoding_failed", ...}. With a request id on the response (web mode)
// an error object also gets "code" and "request_id".
void writeJSONValue(net::ResponseWriter& w, int status, const json::Value& body);
template <class T>
void writeJSON(net::ResponseWriter& w, int status, const T& body) {
  if constexpr (std::is_same_v<T, json::Value>) {
    writeJSONValue(w, status, body);
  } else {
    // Records and lists are written as they are, in every mode.
    writeEncodedJSON(w, status, json::MarshalLine(body));
  }
}

// One SSE data frame of value's JSON, flushed; a value that cannot be encoded is dropped.
void writeSSE(net::ResponseWriter& w, const json::Value& value);
// One SSE comment frame (": keepalive" for a blank comment), flushed.
void writeSSEComment(net::ResponseWriter& w, std::string_view comment);
// The two CORS lists (no Allow-Origin: that is the middleware's).
void setCORSHeaders(net::ResponseWriter& w);

// "http_<prefix>_<unix ns>_<n>", n a process-wide counter starting at 1.
std::string nextOpID(std::string_view prefix);
// "session_<unix ms>_<8 hex digits>".
std::string newSessionID();

// The answer of a route whose handler comes with a later part of the program:
// 501 {"code": "not_available", "error": "<pattern> is not available in this build yet"}.
void writeNotAvailable(net::ResponseWriter& w, std::string_view pattern);

}  // namespace quelt::appserver
