// The records and tests by which the program recognises and names a failed network connection.
//
// `Error` is a classified network failure with one of five codes; `Classify` gives the code of
// any error by searching its whole chain (joined members included), and `IsTransient` tells the
// turn loop whether a failed model call may be retried. `EstablishmentError` marks a failure to
// open any connection to an official host. Nothing here keeps state.
//
// Inside this namespace `Error` is the classified record; the error handle is `quelt::Error`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quelt::cloudnet {

// The five network error codes.
inline constexpr std::string_view kCodeNetworkCancelled = "NETWORK_CANCELLED";
inline constexpr std::string_view kCodeTLSCertificateError = "TLS_CERTIFICATE_ERROR";
inline constexpr std::string_view kCodeDNSError = "DNS_ERROR";
inline constexpr std::string_view kCodeNetworkTimeout = "NETWORK_TIMEOUT";
inline constexpr std::string_view kCodeNetworkUnavailable = "NETWORK_UNAVAILABLE";

// A classified network failure: "云服务连接失败 (<code>)". Unwrapping yields the cause.
class Error final : public ErrorBase {
 public:
  Error(std::string code, quelt::Error cause) : Code(std::move(code)), cause(std::move(cause)) {}

  std::string Message() const override;
  std::vector<quelt::Error> Unwrap() const override;

  const std::string Code;

 private:
  const quelt::Error cause;
};

// A failure to establish any connection to an official host. Its text is that of Err.
class EstablishmentError final : public ErrorBase {
 public:
  explicit EstablishmentError(quelt::Error err) : Err(std::move(err)) {}

  std::string Message() const override { return Err.Message(); }
  std::vector<quelt::Error> Unwrap() const override;

  const quelt::Error Err;
};

// A failed name lookup that our own resolvers report (the system resolver's failures arrive as
// net::HTTPError of kind kDNS): "lookup <host>: <reason>". Classified as "DNS_ERROR".
class DNSError final : public ErrorBase {
 public:
  DNSError(std::string host, std::string reason)
      : host_(std::move(host)), reason_(std::move(reason)) {}
  const std::string& host() const { return host_; }
  const std::string& reason() const { return reason_; }
  std::string Message() const override { return "lookup " + host_ + ": " + reason_; }

 private:
  std::string host_, reason_;
};

// The code of err; see the order of precedence in the implementation. A success has no code
// and gives "".
std::string Classify(const quelt::Error& err);

// True when the first classified `Error` in err's chain has a retryable code ("DNS_ERROR",
// "NETWORK_TIMEOUT", "NETWORK_UNAVAILABLE"). Unclassified failures are never transient: only
// the network layer decides what may be retried.
bool IsTransient(const quelt::Error& err);

// err classified: an `Error` with code Classify(err) and err as its cause. Success stays
// success.
quelt::Error WrapError(const quelt::Error& err);

// True when err's chain holds an `EstablishmentError`.
bool IsEstablishmentFailure(const quelt::Error& err);

}  // namespace quelt::cloudnet
