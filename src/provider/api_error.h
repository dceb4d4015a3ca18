// The errors a model call produces and the tests by which callers classify a failure: the turn
// loop chooses between retrying, a user-facing message and stopping with them, and the agent
// core asks IsQuotaError before unattended work. Callers classify only through these tests.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace quelt::provider {

// An error reported by a model endpoint or gateway. Build one with NewAPIError, fill the fields
// the answer gives, and hand it on as MakeError<APIError>(std::move(e)). Texts taken from an
// endpoint never hold the call's API key.
class APIError final : public ErrorBase {
 public:
  // A cleaned-up reason that may be shown to the user; set and read only inside this package.
  std::string displayDetail;
  // The HTTP status, or the one an error envelope implies; 0 when none is known.
  int StatusCode = 0;
  // The response body or a normalised reason ("insufficient_quota", "model_not_found", ...).
  std::string Body;
  // The error kind ("authentication_error", "quota_exceeded", "context_overflow", ...).
  std::string Category;
  // The endpoint's request id, when it passed the diagnostic-id check.
  std::string RequestID;
  // The endpoint's sanitised retry hint: delta seconds or an HTTP date.
  std::string RetryAfter;
  // The conversation is too long for the model.
  bool ContextLengthExceeded = false;
  // The gateway rejected a tool call the model produced.
  bool RejectedToolCall = false;

  // "API error 500: <body> (request_id=<id>)"; a 401 is only
  // "model provider authentication failed (HTTP 401)".
  std::string Message() const override;
};

APIError NewAPIError(int status_code, std::string body);

// A streamed answer that stopped arriving: no response head at all (NoResponse), or a body that
// stopped.
class StreamIdleError final : public ErrorBase {
 public:
  StreamIdleError(std::chrono::nanoseconds idle, bool no_response)
      : Idle(idle), NoResponse(no_response) {}

  // "stream idle timeout: no data for 5m0s".
  std::string Message() const override;

  const std::chrono::nanoseconds Idle;
  const bool NoResponse;
};

// Sentinels of catalog streams (compared by identity, may be wrapped).
inline const Error ErrIncompleteStream = NewError("catalog stream ended before DONE");
inline const Error ErrInvalidStreamJSON = NewError("invalid catalog stream JSON");
inline const Error ErrIncompleteCatalogToolCall = NewError("incomplete catalog tool call");
// Also matches ErrIncompleteStream.
inline const Error ErrMissingFinishReason =
    WrapWithText("catalog stream reached DONE without a finish_reason", {ErrIncompleteStream});

// The tests below look through wrapped errors; "an APIError" is the first one in the chain.

// An APIError with status 401 or category "authentication_error".
bool IsAuthError(const Error& err);
// An APIError with status 403 or category "permission_denied".
bool IsPermissionError(const Error& err);
// The endpoint could not be reached at all (as opposed to answering with an error). A cancelled
// call never counts, nor does the expiry of the caller's deadline.
bool IsUnreachable(const Error& err);
// The error is or wraps a StreamIdleError.
bool IsStreamIdleTimeout(const Error& err);
// The account has no quota or balance left.
bool IsQuotaError(const Error& err);
// A 413 that is not an over-long conversation (that one is handled by compaction).
bool IsRequestTooLarge(const Error& err);
// The endpoint does not know the model.
bool IsModelNotFound(const Error& err);
// The gateway rejected a tool call the model produced.
bool IsRejectedToolCall(const Error& err);

}  // namespace quelt::provider
