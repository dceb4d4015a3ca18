// Text functions for the error answers of model endpoints: finding quota and balance wording
// without being fooled by request content an endpoint echoes back, turning a gateway error body
// into a cleaned, redacted and bounded message, recognising the gateway's relay restriction
// codes, and sanitising request ids and retry hints before they are shown or stored. Nothing here
// keeps state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_types.h"
#include "net/http_types.h"

namespace quelt::provider {

// Statuses under which an endpoint tends to echo the request in its error, and the length limits
// (in characters) of a text in which a quota phrase still counts.
inline constexpr int kQuotaEchoLimit = 300;
inline constexpr int kQuotaPlainLimit = 1000;
// Longest gateway message kept, in characters.
inline constexpr int kCatalogErrorMessageLimit = 1024;
// The text shown when a gateway error body says nothing usable.
inline constexpr std::string_view kGenericGatewayFailure = "model provider request failed";

// True when text, lower-cased, holds a quota or balance phrase.
bool quotaErrorText(std::string_view text);
// quotaErrorText, and text has at most limit characters.
bool quotaShortText(std::string_view text, int limit);
// True when an error answer with this status and body reports exhausted quota or balance.
// JSON bodies are searched member by member, skipping members that may echo the request.
bool quotaErrorBody(int status, std::string_view body);
// The search of one JSON value; values nested deeper than 6 levels never count.
bool quotaErrorValue(const json::Value& value, int limit, int depth);
// A JSON object's members under lower-cased keys (a key already in lower case wins over its
// other spellings); nullopt when raw is empty or not an object.
std::optional<std::map<std::string, json::RawMessage>> quotaObject(std::string_view raw);

// The message of a gateway error body, with every secret (the call's API key, the account token)
// and every credential-, address- or request-like part redacted, white space collapsed, at most
// 1024 characters; "model provider request failed" when nothing usable remains.
std::string catalogErrorMessage(std::string_view body, const std::vector<std::string>& secrets);
// text with every secret replaced by "<redacted>" and the redaction rules applied (bearer
// tokens, sk- keys, key=value credentials, inline data, addresses, echoed request bodies).
std::string redactErrorText(std::string_view text, const std::vector<std::string>& secrets);
// The text of a "detail" member: a JSON string as it is, or an object's diagnostic "code" and
// "message" ("code: message", or whichever is present); "" otherwise.
std::string catalogErrorDetail(std::string_view raw);
// The relay restriction code ("source_restricted", "account_restricted",
// "client_not_supported") named by the body's "code", "error" or "detail"; "" when none.
std::string relayRestrictionCode(std::string_view body);

// value when it is 1 to 128 characters of ASCII letters, digits, "_", ".", ":" or "-"; else "".
std::string catalogDiagnosticID(std::string_view value);
// The answer's request id ("X-Request-ID", else "Request-ID") when it is a diagnostic id.
std::string catalogRequestID(const net::Header& header);
// A Retry-After value made safe to show: seconds from 0 to 86400 in plain decimal, or an HTTP
// date rewritten as an IMF-fixdate in GMT; "" for anything else.
std::string safeCatalogRetryAfter(std::string_view value);

}  // namespace quelt::provider
