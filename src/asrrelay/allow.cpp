/*
 * Decides whether an account is on a comma-separated list and whether a broker address may serve
 * voice sessions. The two checks are independent and keep no state. Each refuses by default: an
 * empty account gives false, and an address that fails to parse or carries extra parts gives no
 * URL.
 */
#include "asrrelay/allow.h"

#include <utf8proc.h>

#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"

namespace quelt::asrrelay {
namespace {

// Two runes match under simple case folding when they share a lower- or upper-case form.
bool foldEqualRune(char32_t a, char32_t b) {
  if (a == b) return true;
  auto lower = [](char32_t r) { return utf8proc_tolower(static_cast<utf8proc_int32_t>(r)); };
  auto upper = [](char32_t r) { return utf8proc_toupper(static_cast<utf8proc_int32_t>(r)); };
  // Lower case alone is not enough: σ and the final ς are both lower case and differ, but share
  // the upper case Σ.
  return lower(a) == lower(b) || upper(a) == upper(b);
}

bool foldEqual(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    utf8::Decoded x = utf8::DecodeRune(a, i);
    utf8::Decoded y = utf8::DecodeRune(b, j);
    if (!foldEqualRune(x.rune, y.rune)) return false;
    i += x.size;
    j += y.size;
  }
  // Both must be used up, or "bo" would match "bob".
  return i == a.size() && j == b.size();
}

}  // namespace

bool AccountAllowed(std::string_view allowed, std::string_view account) {
  std::string_view who = TrimSpace(account);
  if (who.empty()) return false;
  while (true) {
    size_t comma = allowed.find(',');
    // Without a comma, find gives npos and substr takes the whole rest as the last entry.
    std::string_view entry = TrimSpace(allowed.substr(0, comma));
    if (!entry.empty() && (entry == "*" || foldEqual(entry, who))) return true;
    if (comma == std::string_view::npos) return false;
    allowed.remove_prefix(comma + 1);
  }
}

}  // namespace quelt::asrrelay

namespace quelt::asrrelay {

std::optional<std::string> BrokerSessionURL(std::string_view account_api_base,
                                            std::string_view broker) {
  std::string_view base_text = TrimSpace(account_api_base);
  std::string_view candidate_text = TrimSpace(broker);
  if (candidate_text.empty()) candidate_text = base_text;
  Result<url::URL> base = url::Parse(base_text);
  Result<url::URL> candidate = url::Parse(candidate_text);
  if (!base.ok() || !candidate.ok()) return std::nullopt;
  if (base->Scheme != "https" || candidate->Scheme != "https") return std::nullopt;
  // Host includes the port, so another port on the same name is refused; Hostname leaves it out
  // and catches an address with no name.
  if (candidate->Hostname().empty() || !AsciiEqualFold(candidate->Host, base->Host)) {
    return std::nullopt;
  }
  // The text is searched for '#' as well, because a bare "#" at the end leaves Fragment empty.
  if (candidate->User || !candidate->RawQuery.empty() || candidate->ForceQuery ||
      !candidate->Fragment.empty() || candidate_text.find('#') != std::string_view::npos ||
      !candidate->Opaque.empty()) {
    return std::nullopt;
  }
  if (candidate->Path.find_first_not_of('/') != std::string::npos) return std::nullopt;
  url::URL out = *candidate;
  out.Path = "/api/voice/asr/session";
  // An encoded form of the old path must not remain beside the new Path.
  out.RawPath.clear();
  return out.String();
}

}  // namespace quelt::asrrelay
