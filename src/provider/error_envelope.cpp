/*
 * Turns an error reported inside a stream chunk or JSON answer into an APIError and later into
 * words for the user. streamEnvelopeError finds the error object, streamProviderError settles its
 * status, category and body from whatever members are present, and withResponseDiagnostics adds
 * the request id and retry hint from the headers. The secrets passed along keep credentials out of
 * the ids and messages that are stored. TemporaryFailureMessageForLanguage relies on the
 * categories set here to choose its sentence.
 */
#include "provider/error_envelope.h"

#include <array>

#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "localization/localization.h"
#include "provider/gateway_errors.h"

namespace quelt::provider {
namespace {

// Code, Status and StatusCode stay raw so that a number and a text are both accepted; a typed
// member would lose one of the two forms.
struct ErrorDetail {
  std::string Type;
  json::RawMessage Code;
  json::RawMessage Status;
  json::RawMessage StatusCode;
  std::string RequestID;
  json::RawMessage RetryAfter;
  std::string Reason;
};
QUELT_JSON_RECORD(ErrorDetail, (Type, "type"), (Code, "code"), (Status, "status"),
                  (StatusCode, "status_code"), (RequestID, "request_id"),
                  (RetryAfter, "retry_after"), (Reason, "reason"));

// A stream chunk or JSON answer that may report an error: its "error" member (any JSON value),
// or its own "type" of "error".
struct StreamEnvelope {
  // Raw, so that an object, a text and null all survive until streamProviderError looks at them.
  json::RawMessage Error;
  std::string Type;
  std::string RequestID;
  json::RawMessage RetryAfter;
};
QUELT_JSON_RECORD(StreamEnvelope, (Error, "error"), (Type, "type"), (RequestID, "request_id"),
                  (RetryAfter, "retry_after"));

struct Kind {
  std::string_view value;
  int status;
  std::string_view category;
};

// Known codes and types with the status and category they imply. Values must be lower-case,
// because providerErrorKind lower-cases its input before comparing, and the array size has to grow
// with each added row.
constexpr std::array<Kind, 28> kKinds = {{
    {"api_error", 500, "upstream_unavailable"},
    {"server_error", 500, "upstream_unavailable"},
    {"internal_server_error", 500, "upstream_unavailable"},
    {"overloaded_error", 503, "upstream_unavailable"},
    {"service_unavailable", 503, "upstream_unavailable"},
    {"unauthorized", 401, "authentication_error"},
    {"invalid_api_key", 401, "authentication_error"},
    {"authentication_error", 401, "authentication_error"},
    {"access_denied", 403, "permission_denied"},
    {"account_banned", 403, "permission_denied"},
    {"account_disabled", 403, "permission_denied"},
    {"account_suspended", 403, "permission_denied"},
    {"permission_error", 403, "permission_denied"},
    {"permission_denied", 403, "permission_denied"},
    {"insufficient_quota", 402, "quota_exceeded"},
    {"insufficient_balance", 402, "quota_exceeded"},
    {"credit_balance_too_low", 402, "quota_exceeded"},
    {"billing_hard_limit_reached", 402, "quota_exceeded"},
    {"rate_limit_error", 429, "rate_limited"},
    {"rate_limit_exceeded", 429, "rate_limited"},
    {"too_many_requests", 429, "rate_limited"},
    {"timeout_error", 504, "upstream_timeout"},
    {"gateway_timeout", 504, "upstream_timeout"},
    {"upstream_timeout", 504, "upstream_timeout"},
    {"model_not_found", 404, "model_not_found"},
    {"model_refusal", 422, "model_refusal"},
    {"invalid_request_error", 400, "invalid_request"},
    {"context_length_exceeded", 400, "context_overflow"},
}};

// Categories that say more than a status does. They win when code and type disagree, and
// streamProviderError does not replace them with a category derived from the status.
constexpr std::array<std::string_view, 6> kTerminalKinds = {
    "model_refusal",    "quota_exceeded",    "model_not_found",
    "context_overflow", "permission_denied", "authentication_error",
};

// These count only together with the type "invalid_model_response"; the same reason under another
// type does not set RejectedToolCall.
constexpr std::array<std::string_view, 7> kRejectedToolCallReasons = {
    "missing_tool_call",           "invalid_tool_arguments_json", "tool_arguments_not_object",
    "invalid_tool_call_structure", "missing_tool_arguments",      "missing_tool_id",
    "missing_tool_name",
};

bool IsJSONNull(std::string_view raw) { return TrimSpace(raw) == "null"; }

// A JSON text's value; nullopt for any other JSON value.
std::optional<std::string> DecodeText(std::string_view raw) {
  // Testing for the opening quote first turns away null, numbers and objects before anything is
  // decoded.
  if (!TrimSpace(raw).starts_with('"')) return std::nullopt;
  std::string s;
  if (json::Unmarshal(raw, &s)) return std::nullopt;
  return s;
}

// A retry hint given as a text or as any other JSON value (a number keeps its digits), made safe.
std::string RetryHint(const json::RawMessage& raw) {
  if (raw.empty()) return "";
  // A text is unquoted first, so "30" in quotes and a bare 30 give the same hint.
  if (std::optional<std::string> text = DecodeText(raw.bytes)) return safeCatalogRetryAfter(*text);
  return safeCatalogRetryAfter(TrimSpace(raw.bytes));
}

}  // namespace

int errorStatus(std::string_view raw) {
  int64_t status = 0;
  // Tries a JSON number, then a text holding one: 429 and "429" both give 429, while
  // "invalid_api_key" does not parse and gives 0. The reset clears anything a failed decode may
  // have written.
  if (TrimSpace(raw).empty() || json::Unmarshal(raw, &status)) {
    status = 0;
    if (std::optional<std::string> text = DecodeText(raw)) {
      Result<int64_t> n = ParseInt(TrimSpace(*text), 10, 64);
      if (n.ok()) status = *n;
    }
  }
  // Only error statuses pass, so a code such as 200 or 1001 counts as no status and the next
  // member is tried.
  return status >= 400 && status <= 599 ? static_cast<int>(status) : 0;
}

std::pair<int, std::string> providerErrorKind(std::string_view value) {
  std::string v = AsciiLower(TrimSpace(value));
  for (const Kind& k : kKinds) {
    if (k.value == v) return {k.status, std::string(k.category)};
  }
  return {0, ""};
}

bool terminalErrorKind(std::string_view category) {
  for (std::string_view k : kTerminalKinds) {
    if (k == category) return true;
  }
  return false;
}

std::string diagnosticID(std::string_view value, const std::vector<std::string>& secrets) {
  if (catalogDiagnosticID(value).empty()) return "";
  for (const std::string& secret : secrets) {
    // An empty secret is skipped because find("") succeeds in any text and would refuse every id.
    if (!secret.empty() && value.find(secret) != std::string_view::npos) return "";
  }
  return std::string(value);
}

std::optional<APIError> streamProviderError(std::string_view raw,
                                            const std::vector<std::string>& secrets) {
  // Both an absent member and an explicit "error": null mean that no error was reported.
  if (TrimSpace(raw).empty() || IsJSONNull(raw)) return std::nullopt;
  ErrorDetail detail;
  // Members that are missing or of another type stay empty; the rest still count.
  json::Unmarshal(raw, &detail).IgnoreError();

  // The first member that yields a status in 400 to 599 wins: code, then status_code, then status.
  int status = errorStatus(detail.Code.bytes);
  if (status == 0) status = errorStatus(detail.StatusCode.bytes);
  if (status == 0) status = errorStatus(detail.Status.bytes);

  // A numeric code has no text and so gives no kind; it has already been used as a status above.
  auto code_kind = providerErrorKind(DecodeText(detail.Code.bytes).value_or(""));
  auto type_kind = providerErrorKind(detail.Type);
  std::pair<int, std::string> kind;
  // The code is preferred unless only the type names a terminal kind. With code
  // "rate_limit_exceeded" and type "insufficient_quota" the type wins, giving 402 and
  // quota_exceeded, where the code would have given rate_limited.
  if (code_kind.second.empty()) {
    kind = type_kind;
  } else if (terminalErrorKind(code_kind.second)) {
    kind = code_kind;
  } else if (terminalErrorKind(type_kind.second)) {
    kind = type_kind;
  } else {
    kind = code_kind;
  }

  // An explicit status beats the one the kind implies. For 401, 402 and 403 it also fixes the
  // category, whatever kind was named.
  int s = status != 0 ? status : kind.first;
  std::string c;
  switch (s) {
    case 401:
      c = "authentication_error";
      break;
    case 402:
      c = "quota_exceeded";
      break;
    case 403:
      c = "permission_denied";
      break;
    default:
      c = kind.second;
  }
  // Fills in the category from the status. A bare 500 becomes upstream_unavailable, a 500 of type
  // "timeout_error" keeps upstream_timeout, and a 429 of type "insufficient_quota" stays
  // quota_exceeded.
  if (!terminalErrorKind(c)) {
    if (s == 429) {
      c = "rate_limited";
    } else if (s == 504) {
      c = "upstream_timeout";
    } else if (s >= 500 && c != "upstream_timeout") {
      c = "upstream_unavailable";
    }
  }

  std::string message = catalogErrorMessage(raw, secrets);
  APIError e = NewAPIError(s, message);
  e.Category = c;
  e.RequestID = diagnosticID(detail.RequestID, secrets);
  // The generic text is a fallback that tells the user nothing, so it is not kept as a reason to
  // display.
  if (message != kGenericGatewayFailure) e.displayDetail = message;

  if (std::string relay = relayRestrictionCode(raw); !relay.empty()) {
    // The relay's code replaces the category but leaves c and s alone, so the checks below still
    // work on what the error itself said.
    e.StatusCode = 403;
    e.Category = relay;
  }
  // Comes after the relay step, so a quota failure has the last word on status and category. It
  // also stores the normalised body that IsQuotaError compares against.
  if (quotaErrorBody(s, raw) || c == "quota_exceeded") {
    e.StatusCode = 402;
    e.Category = "quota_exceeded";
    e.Body = "insufficient_quota";
  }
  if (c == "model_not_found") e.Body = "model_not_found";
  if (c == "context_overflow") e.ContextLengthExceeded = true;
  // Marks an error that gave neither a status nor a known kind, so that its category is not left
  // empty.
  if (e.StatusCode == 0 && e.Category.empty()) e.Category = "unknown_provider_error";
  if (detail.Type == "invalid_model_response") {
    for (std::string_view reason : kRejectedToolCallReasons) {
      if (detail.Reason == reason) e.RejectedToolCall = true;
    }
  }
  e.RetryAfter = RetryHint(detail.RetryAfter);
  return e;
}

Error streamEnvelopeError(std::string_view raw, const std::vector<std::string>& secrets) {
  StreamEnvelope envelope;
  if (json::Unmarshal(raw, &envelope)) return Error();
  std::optional<APIError> e = streamProviderError(envelope.Error.bytes, secrets);
  // Some chunks are the error themselves, with "type": "error" and no usable "error" member; then
  // the whole chunk is read as the error object.
  if (!e && envelope.Type == "error") e = streamProviderError(raw, secrets);
  if (!e) return Error();
  // The envelope's id and hint only fill gaps; values found in the error object take precedence.
  if (e->RequestID.empty()) e->RequestID = diagnosticID(envelope.RequestID, secrets);
  if (e->RetryAfter.empty()) e->RetryAfter = RetryHint(envelope.RetryAfter);
  return MakeError<APIError>(std::move(*e));
}

Error withResponseDiagnostics(const Error& err, const net::Header& header,
                              const std::vector<std::string>& secrets) {
  const APIError* found = As<APIError>(err);
  if (found == nullptr) return err;
  // found points into err and is const, so the changes go into a copy and err stays untouched.
  APIError e = *found;
  // An id that fails the check is passed over, which gives the second header a chance. A valid
  // header value replaces the one from the body; if neither is valid, the body's id stays.
  for (std::string_view key : {"X-Request-ID", "Request-ID"}) {
    std::string id = diagnosticID(header.Get(key), secrets);
    if (!id.empty()) {
      e.RequestID = id;
      break;
    }
  }
  if (std::string hint = safeCatalogRetryAfter(header.Get("Retry-After")); !hint.empty()) {
    e.RetryAfter = hint;
  }
  Error updated = MakeError<APIError>(std::move(e));
  // Same address means that the APIError is the outermost error, so there is no outer text to
  // preserve.
  if (err.get() == found) return updated;
  // The APIError sits deeper in the chain: keep the outer text and hand the updated record on
  // as its cause.
  return WrapWithText(err.Message(), {updated});
}

Error withResponseDiagnostics(const Error& err, const net::HTTPResponse* resp,
                              const std::vector<std::string>& secrets) {
  if (resp == nullptr) return err;
  return withResponseDiagnostics(err, resp->header, secrets);
}

std::string StreamJSONError::Message() const {
  // Gives, for example, "invalid catalog stream JSON (syntax at byte 17)". The decoder's own
  // message is not included, only the kind and the position.
  return Sprintf("%v (%s at byte %d)", ErrInvalidStreamJSON, Kind, Offset);
}

Error invalidStreamJSON(const Error& decode_err) {
  if (const auto* syntax = As<json::SyntaxError>(decode_err)) {
    return MakeError<StreamJSONError>("syntax", syntax->offset());
  }
  if (const auto* type = As<json::UnmarshalTypeError>(decode_err)) {
    return MakeError<StreamJSONError>("type", type->offset());
  }
  // Any other decoding failure has no known position, so the offset is 0.
  return MakeError<StreamJSONError>("decode", 0);
}

bool IsModelRefusal(const Error& err) {
  if (!err) return false;
  // Each error is tested by itself and its causes follow by recursion. As would stop at the first
  // APIError and miss a refusal held in another branch of a join.
  if (const auto* typed = dynamic_cast<const ProviderTypedError*>(err.get());
      typed != nullptr && typed->ProviderErrorType() == "model_refusal") {
    return true;
  }
  if (const auto* api = dynamic_cast<const APIError*>(err.get());
      api != nullptr && (api->Category == "model_refusal" || api->Body == "model_refusal")) {
    return true;
  }
  for (const Error& cause : err.Unwrap()) {
    if (IsModelRefusal(cause)) return true;
  }
  return false;
}

std::string TemporaryFailureMessageForLanguage(const Error& err, std::string_view language) {
  using localization::Translate;
  const std::string tag = localization::Normalize(language);
  const APIError* api = As<APIError>(err);
  if (api == nullptr) return Translate(tag, "模型服务暂时不可用，请稍后重试。");

  const int status = api->StatusCode;
  // The order of the cases matters. A refusal can carry status 422, which the 4xx case would
  // claim, and the three restriction categories can carry 403, which IsPermissionError would
  // claim, so these stand first. Status 429 is kept out of the 4xx case and ends in the last one,
  // with the advice to try again later.
  std::string message;
  if (IsModelRefusal(err)) {
    message = Translate(
        tag, "模型出于内容安全策略拒绝了这次请求。请换一种说法描述需求后重试，或切换其他模型。");
  } else if (api->Category == "source_restricted") {
    message = Translate(
        tag, "当前网络或来源被模型服务限制访问。请更换网络环境后重试；仍无法使用请联系客服。");
  } else if (api->Category == "account_restricted") {
    message = Translate(tag, "账号已被限制使用模型服务，请联系客服处理。");
  } else if (api->Category == "client_not_supported") {
    message = Translate(tag, "当前客户端版本不受支持，请升级 Quelt 到最新版本后重试。");
  } else if (IsAuthError(err)) {
    // The translated text serves as the format string, so each translation has to keep its one %d.
    message = Sprintf(Translate(tag, "模型服务认证失败（错误码 %d），请检查登录状态或 API 密钥。"),
                      status);
  } else if (IsPermissionError(err)) {
    message = Sprintf(
        Translate(tag, "模型服务拒绝了这次请求（错误码 %d），请检查账号状态或访问权限。"), status);
  } else if (status == 0) {
    message = Translate(tag, "模型服务返回错误，但没有提供明确的错误码。");
  } else if (status >= 400 && status <= 499 && status != 429) {
    message = Sprintf(Translate(tag, "模型服务拒绝了这次请求（错误码 %d），请检查请求或账号配置。"),
                      status);
  } else {
    message = Sprintf(Translate(tag, "模型服务暂时不可用（HTTP %d），请稍后重试。"), status);
  }
  if (!api->displayDetail.empty()) {
    message += Sprintf(Translate(tag, "原因：%s。"), api->displayDetail);
  }
  // The id is checked again because RequestID can be set without going through diagnosticID; one
  // that fails is left out of the message.
  if (!catalogDiagnosticID(api->RequestID).empty()) {
    message += Sprintf(Translate(tag, "请求编号：%s。"), api->RequestID);
  }
  return message;
}

}  // namespace quelt::provider
