/*
 * Builds the error texts and sorts failures for callers. The tests on a model's answer take the
 * first APIError that As finds and read its status, category, body or flags; without one they are
 * false, save IsQuotaError, which falls back to the error's text. IsUnreachable reads transport
 * errors instead and walks the whole tree of causes through AnyInChain, since a join may hold the
 * telling error in any branch.
 */
#include "provider/api_error.h"

#include "base/format.h"
#include "base/strings.h"
#include "cloudnet/network_error.h"
#include "net/http_client.h"
#include "provider/gateway_dial_error.h"
#include "provider/gateway_errors.h"

namespace quelt::provider {
namespace {


// True when pred holds for err or any error it wraps, every member of a joined error included.
template <class Pred>
bool AnyInChain(const Error& err, const Pred& pred) {
  // An empty Error holds no object, so it has to stop here, before *err.get() below.
  if (!err) return false;
  if (pred(*err.get())) return true;
  for (const Error& cause : err.Unwrap()) {
    if (AnyInChain(cause, pred)) return true;
  }
  return false;
}

const net::HTTPError* AsHTTPError(const ErrorBase& e) {
  return dynamic_cast<const net::HTTPError*>(&e);
}

bool IsNameLookupFailure(const ErrorBase& e) {
  if (dynamic_cast<const cloudnet::DNSError*>(&e) != nullptr) return true;
  const net::HTTPError* h = AsHTTPError(e);
  return h != nullptr && h->kind() == net::HTTPErrorKind::kDNS;
}

bool IsGatewayDialFailure(const ErrorBase& e) {
  return dynamic_cast<const cloudGatewayDialError*>(&e) != nullptr;
}

// A network error that reports itself as a time-out of the TLS handshake.
bool IsTLSHandshakeTimeout(const ErrorBase& e) {
  const net::HTTPError* h = AsHTTPError(e);
  return h != nullptr && h->Timeout() &&
         h->Message().find("TLS handshake timeout") != std::string::npos;
}

// The failure happened while connecting: the peer refused, the address was unreachable, or the
// dial hook refused every address.
bool IsDialFailure(const ErrorBase& e) {
  const net::HTTPError* h = AsHTTPError(e);
  if (h == nullptr) return false;
  // Only failures to connect count; a general time-out or a connection lost mid-body falls to
  // default.
  switch (h->kind()) {
    case net::HTTPErrorKind::kConnectionRefused:
    case net::HTTPErrorKind::kConnect:
    case net::HTTPErrorKind::kDialRefused:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string APIError::Message() const {
  // Returns before Body and RequestID are looked at, so neither can appear in the text of a 401.
  if (StatusCode == 401) return "model provider authentication failed (HTTP 401)";
  std::string out = StatusCode == 0 ? "model provider error (status not provided)"
                                    : Sprintf("API error %d", StatusCode);
  if (!Body.empty()) out += ": " + Body;
  // The id is checked again on output because the field is public and can be set directly:
  // "req_1:a.b-c" is printed, "req 1" is left out.
  if (std::string id = catalogDiagnosticID(RequestID); !id.empty()) {
    out += " (request_id=" + id + ")";
  }
  return out;
}

APIError NewAPIError(int status_code, std::string body) {
  APIError e;
  e.StatusCode = status_code;
  e.Body = std::move(body);
  return e;
}

std::string StreamIdleError::Message() const {
  return Sprintf(NoResponse ? "stream idle timeout: no response for %s"
                            : "stream idle timeout: no data for %s",
                 FormatDuration(Idle));
}

bool IsAuthError(const Error& err) {
  const APIError* e = As<APIError>(err);
  return e != nullptr && (e->StatusCode == 401 || e->Category == "authentication_error");
}

bool IsPermissionError(const Error& err) {
  const APIError* e = As<APIError>(err);
  return e != nullptr && (e->StatusCode == 403 || e->Category == "permission_denied");
}

bool IsUnreachable(const Error& err) {
  if (!err || Is(err, Canceled)) return false;
  // An establishment failure is settled here for good: of these only a certificate error gives
  // false, and the tests further down do not see it.
  if (cloudnet::IsEstablishmentFailure(err)) {
    return cloudnet::Classify(err) != cloudnet::kCodeTLSCertificateError;
  }
  // Once the caller's own deadline is in the chain, a slow handshake or failed connect no longer
  // proves the endpoint unreachable. A kConnect error alone gives true; the same error wrapping
  // DeadlineExceeded gives false.
  const bool caller_deadline = Is(err, DeadlineExceeded);
  if (AnyInChain(err, IsNameLookupFailure) || AnyInChain(err, IsGatewayDialFailure)) return true;
  if (!caller_deadline && AnyInChain(err, IsTLSHandshakeTimeout)) return true;
  return !caller_deadline && AnyInChain(err, IsDialFailure);
}

bool IsStreamIdleTimeout(const Error& err) { return As<StreamIdleError>(err) != nullptr; }

bool IsQuotaError(const Error& err) {
  if (!err) return false;
  const APIError* e = As<APIError>(err);
  // With no APIError the wording is all there is to go by; lower-casing lets "API Error 402:
  // payment required" match.
  if (e == nullptr) {
    const std::string text = err.Message();
    return quotaErrorText(text) || AsciiLower(text).find("api error 402") != std::string::npos;
  }
  if (e->StatusCode == 402 || e->Category == "quota_exceeded" || e->Body == "insufficient_quota") {
    return true;
  }
  return quotaErrorBody(e->StatusCode, e->Body);
}

bool IsRequestTooLarge(const Error& err) {
  const APIError* e = As<APIError>(err);
  return e != nullptr && e->StatusCode == 413 && !e->ContextLengthExceeded;
}

bool IsModelNotFound(const Error& err) {
  const APIError* e = As<APIError>(err);
  if (e == nullptr) return false;
  const std::string body = AsciiLower(e->Body);
  if (body.find("model_not_found") != std::string::npos ||
      body.find("no available channel for model") != std::string::npos) {
    return true;
  }
  // The 404 needs both marks, because a not_found_error may also speak of something else, such as
  // "no such route".
  return e->StatusCode == 404 && body.find("not_found_error") != std::string::npos &&
         body.find("model:") != std::string::npos;
}

bool IsRejectedToolCall(const Error& err) {
  const APIError* e = As<APIError>(err);
  return e != nullptr && e->RejectedToolCall;
}

}  // namespace quelt::provider
