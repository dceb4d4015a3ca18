#include "cloudnet/network_error.h"

#include <cerrno>
#include <functional>

#include "cloudnet/route_dial.h"
#include "net/http_client.h"

namespace quelt::cloudnet {
namespace {

// True when pred holds for err or any error it wraps, every member of a joined error included
// (As stops at the first error of a type; a race joins several transport failures).
bool AnyInChain(const quelt::Error& err, const std::function<bool(const ErrorBase&)>& pred) {
  if (!err) return false;
  if (pred(*err.get())) return true;
  for (const quelt::Error& cause : err.Unwrap()) {
    if (AnyInChain(cause, pred)) return true;
  }
  return false;
}

const net::HTTPError* AsHTTPError(const ErrorBase& e) {
  return dynamic_cast<const net::HTTPError*>(&e);
}

bool IsCertificateFailure(const ErrorBase& e) {
  if (dynamic_cast<const CertificateError*>(&e) != nullptr) return true;
  const net::HTTPError* h = AsHTTPError(e);
  return h != nullptr && h->kind() == net::HTTPErrorKind::kTLSCertificate;
}

bool IsNameLookupFailure(const ErrorBase& e) {
  if (dynamic_cast<const DNSError*>(&e) != nullptr) return true;
  const net::HTTPError* h = AsHTTPError(e);
  return h != nullptr && h->kind() == net::HTTPErrorKind::kDNS;
}

// A network error that reports itself as a time-out: a transfer's own time limit, or a socket
// call that gave up with ETIMEDOUT.
bool ReportsTimeout(const ErrorBase& e) {
  if (const net::HTTPError* h = AsHTTPError(e)) return h->Timeout();
  if (const auto* errno_err = dynamic_cast<const ErrnoError*>(&e)) {
    return errno_err->code() == ETIMEDOUT;
  }
  return false;
}

bool TransientCode(std::string_view code) {
  return code == kCodeDNSError || code == kCodeNetworkTimeout || code == kCodeNetworkUnavailable;
}

}  // namespace

std::string Error::Message() const { return "云服务连接失败 (" + Code + ")"; }

std::vector<quelt::Error> Error::Unwrap() const {
  if (!cause) return {};
  return {cause};
}

std::vector<quelt::Error> EstablishmentError::Unwrap() const {
  if (!Err) return {};
  return {Err};
}

// The order is a precedence: a caller's cancellation outranks everything, and a bad certificate
// outranks time-outs, so a race in which one route met a bad certificate and the others timed out
// is reported as the certificate failure the user can act on.
std::string Classify(const quelt::Error& err) {
  if (!err) return "";
  if (const Error* classified = As<Error>(err)) return classified->Code;
  if (Is(err, Canceled)) return std::string(kCodeNetworkCancelled);
  if (AnyInChain(err, IsCertificateFailure)) return std::string(kCodeTLSCertificateError);
  if (AnyInChain(err, IsNameLookupFailure)) return std::string(kCodeDNSError);
  if (Is(err, DeadlineExceeded)) return std::string(kCodeNetworkTimeout);
  if (AnyInChain(err, ReportsTimeout)) return std::string(kCodeNetworkTimeout);
  return std::string(kCodeNetworkUnavailable);
}

bool IsTransient(const quelt::Error& err) {
  const Error* classified = As<Error>(err);
  return classified != nullptr && TransientCode(classified->Code);
}

quelt::Error WrapError(const quelt::Error& err) {
  if (!err) return {};
  return MakeError<Error>(Classify(err), err);
}

bool IsEstablishmentFailure(const quelt::Error& err) {
  return As<EstablishmentError>(err) != nullptr;
}

}  // namespace quelt::cloudnet
