// Error envelopes of model endpoints and the failure texts users see.
//
// Endpoints report failures in many shapes: an "error" object inside a stream chunk, a whole
// JSON error answer, numeric or textual codes, vendor type names. The interpreters here turn
// each of them into one APIError with a normalised status, a category, a cleaned display reason,
// a safe request id and a retry hint, so that the error tests of api_error.h work whatever the
// source. `TemporaryFailureMessageForLanguage` builds the localised text shown when a model call
// fails.
//
// "secrets" is always the list of texts (the call's API key) that must never appear in a message
// or identifier taken from an endpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"
#include "provider/api_error.h"

namespace quelt::provider {

// The error object of an error answer or of an "error" event: its vendor type, its code (a
// number or a text, kept as it came) and its message.
struct ErrorObject {
  std::string Type;
  json::RawMessage Code;
  std::string Message;
};
QUELT_JSON_RECORD(ErrorObject, (Type, "type"), (Code, "code"), (Message, "message"));

// An answer of the form {"error": {...}}: the one record every provider reads error answers with.
struct ErrorEnvelope {
  ErrorObject Error;
};
QUELT_JSON_RECORD(ErrorEnvelope, (Error, "error"));

// A status from a raw JSON number or numeric text; 0 when it is neither or lies outside 400-599.
int errorStatus(std::string_view raw);

// The status and category of a vendor error type or code (matched trimmed and lower-cased);
// {0, ""} for an unknown value.
std::pair<int, std::string> providerErrorKind(std::string_view value);

// Categories that a status alone never replaces.
bool terminalErrorKind(std::string_view category);

// value when it passes the diagnostic-id check and contains no non-empty secret; else "".
std::string diagnosticID(std::string_view value, const std::vector<std::string>& secrets);

// The APIError an "error" object (or an envelope whose own "type" is "error") describes;
// nullopt for empty data and for null.
std::optional<APIError> streamProviderError(std::string_view raw,
                                            const std::vector<std::string>& secrets);

// The error a stream chunk or JSON answer reports in its "error" member (or at its top level
// when its "type" is "error"); success when it reports none.
Error streamEnvelopeError(std::string_view raw, const std::vector<std::string>& secrets);

// err with the request id and retry hint of the answer's headers, when err is an APIError and
// the headers hold usable ones; any other error is returned as it is.
Error withResponseDiagnostics(const Error& err, const net::HTTPResponse* resp,
                              const std::vector<std::string>& secrets);
Error withResponseDiagnostics(const Error& err, const net::Header& header,
                              const std::vector<std::string>& secrets);

// A stream payload that is not valid JSON, or not of the expected shape. Matches
// ErrInvalidStreamJSON.
class StreamJSONError final : public ErrorBase {
 public:
  StreamJSONError(std::string kind, int64_t offset) : Kind(std::move(kind)), Offset(offset) {}

  // "invalid catalog stream JSON (syntax at byte 17)".
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {ErrInvalidStreamJSON}; }

  // "decode", "syntax" or "type".
  const std::string Kind;
  // Byte offset into the payload; 0 for "decode".
  const int64_t Offset;
};

// The StreamJSONError of a decoding failure: "syntax" or "type" with the decoder's offset,
// otherwise "decode" at 0.
Error invalidStreamJSON(const Error& decode_err);

// An error that carries a provider's own error type ("model_refusal", "overloaded_error").
// Errors of a provider's stream (the Anthropic stream error) derive from it next to ErrorBase,
// so that IsModelRefusal sees their type without this file knowing them.
class ProviderTypedError {
 public:
  virtual ~ProviderTypedError() = default;
  virtual std::string ProviderErrorType() const = 0;
};

// The model declined the request under its content policy: a typed error whose type is
// "model_refusal", or an APIError whose Category or Body is exactly "model_refusal".
bool IsModelRefusal(const Error& err);

// The localised text shown when a model call fails with err, in language (any form Normalize
// accepts).
std::string TemporaryFailureMessageForLanguage(const Error& err, std::string_view language);

}  // namespace quelt::provider
