/*
 * Interprets the gateway's failure answers: whether they report an exhausted quota, which
 * restriction code they name, and what message, request id and retry hint can be passed on. Quota
 * checks walk JSON recursively and search its strings for fixed phrases. The message path picks a
 * candidate text, then redacts, collapses and cuts it, in that order. Codes and request ids share
 * one strict pattern. The functions keep no state between calls apart from regular expressions
 * compiled on first use.
 */
#include "provider/gateway_errors.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/regexp.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "provider/gateway.h"

namespace quelt::provider {
namespace {

// Entries must be in lower case, because the text is lower-cased before the search; the Chinese
// ones are unaffected by ASCII lowering.
constexpr std::array<std::string_view, 10> kQuotaPhrases = {
    "insufficient_quota",
    "insufficient_balance",
    "billing_hard_limit_reached",
    "credit_balance_too_low",
    "余额不足",
    "额度不足",
    "credit balance is too low",
    "account balance is insufficient",
    "insufficient credits",
    "insufficient balance",
};

// Members of an error object that may echo the request; a quota phrase there is the user's text,
// not the endpoint's verdict.
constexpr std::array<std::string_view, 10> quotaContentKeys = {
    "messages", "prompt",   "input",   "inputs", "choices",
    "content",  "contents", "request", "body",   "system",
};

// Compared exactly and with case, so "Source_Restricted" is not recognised.
constexpr std::array<std::string_view, 3> relayRestrictionCodes = {
    "source_restricted",
    "account_restricted",
    "client_not_supported",
};

// Bounds the recursion on deeply nested answers. The body is depth 0, so the text in
// {"error":{"message":"..."}} is at depth 2.
constexpr int kQuotaMaxDepth = 6;

// Applied in order: scripts and styles of HTML pages, then credentials, keys and inline data,
// then addresses, and last everything from an echoed request body to the end of the text.
struct Redaction {
  Regexp pattern;
  std::string_view replacement;
};

// The order matters for "Authorization: Bearer abc". The Bearer rule first hides abc, then the
// key-value rule replaces the word Bearer. The other way round, the word would be gone before the
// Bearer rule ran, and abc would stay. "${1}" keeps the name and separator, so "token=abc" becomes
// "token=<redacted>".
const std::vector<Redaction>& catalogErrorRedactions() {
  static const auto* rules = new std::vector<Redaction>{
      {Regexp::MustCompile(R"((?is)<(script|style)\b[^>]*>.*?</(script|style)>)"), " "},
      {Regexp::MustCompile(R"((?i)\bBearer\s+[^\s\x22'<>]+)"), "Bearer <redacted>"},
      {Regexp::MustCompile(R"((?i)\bsk[-_][a-z0-9_-]{8,})"), "<redacted>"},
      {Regexp::MustCompile(
           R"((?i)(\b(?:api[_-]?key|authorization|token|password|secret)\b[\x22']?\s*[:=]\s*[\x22']?)[^\s\x22'<>;,]+)"),
       "${1}<redacted>"},
      {Regexp::MustCompile(R"((?i)data:[^\s,]+;base64,[a-z0-9+/=]+)"), "<redacted>"},
      {Regexp::MustCompile(R"((?i)https?://[^\s\x22'<>]+)"), "<redacted URL>"},
      {Regexp::MustCompile(
           R"((?is)\b(?:request[_ ]?body|request[_ ]?payload|messages|prompt)\s*[\x22']?\s*[:=].*)"),
       "<redacted request>"},
  };
  return *rules;
}

// One to 128 ASCII letters, digits and "_.:-". Without blanks or slashes, an id cannot carry a
// sentence or a URL.
const Regexp& catalogDiagnosticPattern() {
  static const auto* re = new Regexp(Regexp::MustCompile(R"(^[a-zA-Z0-9_.:-]{1,128}$)"));
  return *re;
}

struct GatewayErrorObject {
  std::string Message;
};
QUELT_JSON_RECORD(GatewayErrorObject, (Message, "message"));

// Detail stays raw because it may be a text or an object; catalogErrorDetail tells them apart.
struct GatewayMessageEnvelope {
  GatewayErrorObject Error;
  std::string Message;
  json::RawMessage Detail;
};
QUELT_JSON_RECORD(GatewayMessageEnvelope, (Error, "error"), (Message, "message"),
                  (Detail, "detail"));

struct DetailObject {
  std::string Code;
  std::string Message;
};
QUELT_JSON_RECORD(DetailObject, (Code, "code"), (Message, "message"));

// All three stay raw, since each may be the code itself or an object holding one.
struct RelayRestrictionEnvelope {
  json::RawMessage Code;
  json::RawMessage Error;
  json::RawMessage Detail;
};
QUELT_JSON_RECORD(RelayRestrictionEnvelope, (Code, "code"), (Error, "error"), (Detail, "detail"));

struct CodeObject {
  std::string Code;
};
QUELT_JSON_RECORD(CodeObject, (Code, "code"));

// Runs of white space become one space; leading and trailing white space goes.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  // A space is written only once another character follows, which drops trailing white space;
  // leading white space never sets the flag. " a \n b " becomes "a b".
  bool pending_space = false;
  for (size_t i = 0; i < s.size();) {
    // An invalid byte is not white space and is copied unchanged.
    utf8::Decoded d = utf8::DecodeRune(s, i);
    bool space = d.rune != utf8::kRuneError && IsSpace(d.rune);
    if (space) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// The first limit characters of s (each invalid byte counts as one).
std::string PrefixRunes(std::string_view s, size_t limit) {
  size_t pos = 0;
  for (size_t n = 0; n < limit && pos < s.size(); ++n) pos += utf8::DecodeRune(s, pos).size;
  return std::string(s.substr(0, pos));
}

// The secrets worth hiding, longest first, so that a secret containing another is replaced
// whole rather than leaving its remainder in the text.
std::vector<std::string> SecretsToHide(const std::vector<std::string>& secrets) {
  // A secret with outer blanks is listed as given and trimmed, since an answer may quote either
  // form. Blank ones are skipped because they would match ordinary spacing.
  std::vector<std::string> out;
  for (const std::string& s : secrets) {
    if (!IsBlank(s)) out.push_back(s);
    std::string_view trimmed = TrimSpace(s);
    if (!trimmed.empty() && trimmed.size() != s.size()) out.emplace_back(trimmed);
  }
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

// These statuses concern the request itself, so the answer may quote the user's text, and a quota
// phrase counts only in a short text.
bool IsEchoProneStatus(int status) { return status == 400 || status == 413 || status == 422; }

bool StartsWithBracket(std::string_view s) {
  return !s.empty() && (s.front() == '{' || s.front() == '[');
}

// A JSON string's text; nullopt for any other value.
std::optional<std::string> JSONText(std::string_view raw) {
  if (!TrimSpace(raw).starts_with('"')) return std::nullopt;
  std::string text;
  if (json::Unmarshal(raw, &text)) return std::nullopt;
  return text;
}

}  // namespace

bool quotaErrorText(std::string_view text) {
  std::string lower = AsciiLower(text);
  for (std::string_view phrase : kQuotaPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// The limit counts characters, not bytes, which matters for the Chinese phrases.
bool quotaShortText(std::string_view text, int limit) {
  return quotaErrorText(text) && utf8::RuneCount(text) <= static_cast<size_t>(limit);
}

bool quotaErrorBody(int status, std::string_view body) {
  const bool echo_prone = IsEchoProneStatus(status);
  const int limit = echo_prone ? kQuotaEchoLimit : kQuotaPlainLimit;
  std::string_view trimmed = TrimSpace(body);
  if (StartsWithBracket(trimmed)) {
    json::Value value;
    // Text that only looks like JSON and fails to parse falls through to the plain-text checks.
    if (!json::Unmarshal(trimmed, &value)) return quotaErrorValue(value, limit, 0);
  }
  // For the other statuses plain text has no length limit, while strings inside JSON are still
  // held to kQuotaPlainLimit.
  if (!echo_prone) return quotaErrorText(trimmed);
  return quotaShortText(trimmed, kQuotaEchoLimit);
}

// Numbers, booleans and null never match, and the first matching string ends the walk.
bool quotaErrorValue(const json::Value& value, int limit, int depth) {
  if (depth > kQuotaMaxDepth || value.is_null()) return false;
  if (value.is_string()) return quotaShortText(value.get_ref<const std::string&>(), limit);
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      std::string lower = AsciiLower(key);
      if (std::find(quotaContentKeys.begin(), quotaContentKeys.end(), lower) !=
          quotaContentKeys.end()) {
        continue;
      }
      if (quotaErrorValue(member, limit, depth + 1)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    for (const json::Value& element : value) {
      if (quotaErrorValue(element, limit, depth + 1)) return true;
    }
  }
  return false;
}

std::optional<std::map<std::string, json::RawMessage>> quotaObject(std::string_view raw) {
  std::string_view trimmed = TrimSpace(raw);
  if (!trimmed.starts_with('{')) return std::nullopt;
  std::map<std::string, json::RawMessage> members;
  if (json::Unmarshal(trimmed, &members)) return std::nullopt;
  std::map<std::string, json::RawMessage> lowered;
  for (auto& [key, value] : members) {
    std::string lower = AsciiLower(key);
    // An exactly lower-case key overwrites, any other spelling only fills a gap.
    // {"Error":1,"error":2} therefore gives 2 whatever the order of the members.
    if (lower == key) {
      lowered[lower] = std::move(value);
    } else {
      lowered.emplace(std::move(lower), std::move(value));
    }
  }
  return lowered;
}

std::string catalogErrorMessage(std::string_view body, const std::vector<std::string>& secrets) {
  std::string candidate;
  GatewayMessageEnvelope envelope;
  // The first non-blank text wins: error.message, then message, then detail.
  if (!json::Unmarshal(body, &envelope)) {
    candidate = envelope.Error.Message;
    if (IsBlank(candidate)) candidate = envelope.Message;
    if (IsBlank(candidate)) candidate = catalogErrorDetail(envelope.Detail.bytes);
  } else {
    // An answer that is JSON of another shape, or an HTML page, is not a message for people.
    std::string_view trimmed = TrimSpace(body);
    if (json::Valid(body) || StartsWithBracket(trimmed) ||
        trimmed.find('<') != std::string_view::npos) {
      return std::string(kGenericGatewayFailure);
    }
    candidate = std::string(trimmed);
  }

  // Redaction comes before the cut, as a key split at the limit might no longer match its secret
  // or pattern. Collapsing follows redaction because removed scripts leave blanks behind.
  candidate = CollapseSpace(redactErrorText(candidate, secrets));
  if (candidate.empty()) return std::string(kGenericGatewayFailure);
  return PrefixRunes(candidate, kCatalogErrorMessageLimit);
}

std::string redactErrorText(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  // Known secrets are replaced first, while the text still has its original bytes.
  for (const std::string& secret : SecretsToHide(secrets)) {
    out = ReplaceAll(out, secret, "<redacted>");
  }
  // The patterns cannot see past a byte that is not UTF-8, so a token broken by one would
  // otherwise be only partly hidden.
  out = utf8::ToValid(out);
  for (const Redaction& rule : catalogErrorRedactions()) {
    out = rule.pattern.ReplaceAllString(out, rule.replacement);
  }
  return out;
}

// {"code":"E1","message":"no"} gives "E1: no". A code that fails the id pattern is dropped and the
// message stands alone. The result is not redacted yet; catalogErrorMessage does that.
std::string catalogErrorDetail(std::string_view raw) {
  if (std::optional<std::string> text = JSONText(raw)) return *text;
  DetailObject detail;
  if (TrimSpace(raw).empty() || json::Unmarshal(raw, &detail)) return "";
  std::string code = catalogDiagnosticID(detail.Code);
  if (!code.empty() && !IsBlank(detail.Message)) return code + ": " + detail.Message;
  return code + detail.Message;
}

std::string relayRestrictionCode(std::string_view body) {
  RelayRestrictionEnvelope envelope;
  if (TrimSpace(body).empty() || json::Unmarshal(body, &envelope)) return "";
  // An unknown code does not end the search: {"code":"x","error":{"code":"source_restricted"}}
  // still yields source_restricted. The result is a listed code or "".
  for (const json::RawMessage* raw : {&envelope.Code, &envelope.Error, &envelope.Detail}) {
    if (raw->empty()) continue;
    std::string code;
    if (std::optional<std::string> text = JSONText(raw->bytes)) {
      code = *text;
    } else {
      CodeObject object;
      if (!TrimSpace(raw->bytes).starts_with('{') || json::Unmarshal(raw->bytes, &object)) {
        continue;
      }
      code = object.Code;
    }
    if (std::find(relayRestrictionCodes.begin(), relayRestrictionCodes.end(), code) !=
        relayRestrictionCodes.end()) {
      return code;
    }
  }
  return "";
}

// The value passes whole or not at all; it is neither trimmed nor shortened.
std::string catalogDiagnosticID(std::string_view value) {
  if (!catalogDiagnosticPattern().MatchString(value)) return "";
  return std::string(value);
}

std::string catalogRequestID(const net::Header& header) {
  for (std::string_view name : {kGatewayRequestIDHeader, kGatewayAltRequestIDHeader}) {
    // A malformed first header counts as absent, so the second can still supply the id.
    std::string id = catalogDiagnosticID(header.Get(name));
    if (!id.empty()) return id;
  }
  return "";
}

std::string safeCatalogRetryAfter(std::string_view value) {
  std::string_view trimmed = TrimSpace(value);
  if (Result<int64_t> seconds = ParseInt(trimmed, 10, 64); seconds.ok()) {
    // Zero to one day is accepted and printed afresh, so "0120" becomes "120", while "86401" and
    // "-1" give "".
    if (*seconds >= 0 && *seconds <= 86400) return std::to_string(*seconds);
    return "";
  }
  // The three date forms HTTP allows: IMF-fixdate, the obsolete RFC 850 form and asctime.
  constexpr std::string_view kIMFFixdate = "Mon, 02 Jan 2006 15:04:05 GMT";
  for (std::string_view layout : {kIMFFixdate, kRFC850, kANSIC}) {
    // Whichever form parses, the date is returned in UTC in the first form, so callers see a
    // single date format.
    if (Result<Time> t = Parse(layout, trimmed); t.ok()) return t->UTC().Format(kIMFFixdate);
  }
  return "";
}

}  // namespace quelt::provider
