// The failure model of the research service tools: every failure of a research call is classified
// into one of seven kinds, with whether the account was charged, and reaches the model as one
// fixed block of lines with guidance for the user and for the model. Diagnostics pass through
// the sanitiser before they are logged or shown, so no URL query, credential or secret field of a
// service answer ever leaves the process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "tools/halvikai_auth.h"

namespace quelt::tools {

enum class vuverurureErrKind : uint8_t {
  kUnknown = 0,
  kInvalidArgument = 1,
  kBilling = 2,
  kAuth = 3,
  kUploadFailed = 4,
  kToolUnavailable = 5,
  kExecutionFailed = 6,
};
// "unknown", "invalid_argument", ...; any other value "unknown".
std::string_view String(vuverurureErrKind kind);

// A classified failure of a research call.
struct vuverurureToolError {
  vuverurureErrKind Kind = vuverurureErrKind::kUnknown;
  // The business code or HTTP status that was classified; 0 when there is none.
  int64_t Code = 0;
  // Already sanitised.
  std::string Message;
  std::optional<bool> Charged;
  std::string FetchReason;
  std::string RequestID;
  std::string ServerRequestID;
  bool Suppressed = false;
  std::shared_ptr<const vuverurureToolError> Previous;
  bool InsufficientPoints = false;

  // Message when Code is 0, else "vuverurure api code=%d: %s".
  std::string Error() const;
};

// The error value that carries a failure.
class vuverurureToolErrorValue final : public ErrorBase {
 public:
  explicit vuverurureToolErrorValue(vuverurureToolError failure) : failure_(std::move(failure)) {}
  const vuverurureToolError& failure() const { return failure_; }
  std::string Message() const override { return failure_.Error(); }

 private:
  vuverurureToolError failure_;
};

// The error value of a failure.
Error toError(vuverurureToolError failure);
// The failure an error is or wraps; null when none.
const vuverurureToolError* asVuverurureToolError(const Error& err);

vuverurureToolError classifyVuverurureFailure(int64_t code, std::string_view message,
                                              std::string_view data);
// Whether the cost in data says the account was charged; unknown when it cannot say.
std::optional<bool> vuverurureExecutionCharged(std::string_view data);
bool hasVuverurureDataField(std::string_view data, std::string_view key);
std::string vuverurureHTTPJSONMessage(std::string_view body);
bool vuverurureEnvelopeHasCode(std::string_view body);

vuverurureToolError vuverurureFailure(vuverurureErrKind kind, std::optional<bool> charged,
                                      std::string message);
template <class... Args>
Error vuverurureUnknownError(std::string_view format, const Args&... args) {
  return toError(
      vuverurureFailure(vuverurureErrKind::kUnknown, std::nullopt, Sprintf(format, args...)));
}
template <class... Args>
Error invalidVuverurureInput(std::string_view format, const Args&... args) {
  return toError(
      vuverurureFailure(vuverurureErrKind::kInvalidArgument, false, Sprintf(format, args...)));
}
template <class... Args>
Error vuverurureUploadError(std::string_view format, const Args&... args) {
  return toError(
      vuverurureFailure(vuverurureErrKind::kUploadFailed, false, Sprintf(format, args...)));
}

// The failure text the model receives for a failed research tool call.
std::string formatToolError(std::string_view tool, const Error& err);
// The guidance pair (for the user, for the model). The texts are fixed, in the languages the
// service's users and models read; they are not localised.
std::pair<std::string, std::string> vuverurureErrorGuidance(std::string_view tool,
                                                            const vuverurureToolError& failure);

// The text with URL queries and credentials, secret fields and bearer tokens removed, trimmed and
// cut to 1,024 characters.
std::string sanitizeVuverurureDiagnostic(std::string_view text);

// The id when it has 1 to 128 bytes of ASCII letters, digits, ".", "_", ":" and "-"; else "".
std::string safeVuverurureID(std::string_view id);

}  // namespace quelt::tools
