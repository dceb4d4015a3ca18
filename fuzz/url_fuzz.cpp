// URLs, IP addresses and host:port strings: what parses prints a text that parses back to the
// same value, escaping round-trips, and every accessor copes with whatever parsed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "base/url.h"
#include "fuzz_check.h"

namespace quelt::fuzz {
namespace {

// Every accessor of a parsed URL, for what they may trip over.
void Touch(const url::URL& u) {
  (void)u.Redacted();
  (void)u.EscapedPath();
  (void)u.EscapedFragment();
  (void)u.Hostname();
  (void)u.Port();
  (void)u.Query();
  (void)u.RequestURI();
}

void CheckURL(std::string_view text, bool request) {
  Result<url::URL> parsed = request ? url::ParseRequestURI(text) : url::Parse(text);
  if (!parsed.ok()) return;
  const url::URL& u = *parsed;
  Touch(u);
  const std::string printed = u.String();
  Result<url::URL> again = request ? url::ParseRequestURI(printed) : url::Parse(printed);
  QUELT_FUZZ_CHECK(again.ok(), std::string(text) + " printed as " + printed + ": " +
                                   (again.ok() ? "" : again.err().Message()));
  QUELT_FUZZ_CHECK(again->String() == printed,
                   std::string(text) + " printed as " + printed + " then " + again->String());
}

void CheckReference(std::string_view base_text, std::string_view ref_text) {
  Result<url::URL> base = url::Parse(base_text);
  Result<url::URL> ref = url::Parse(ref_text);
  if (!base.ok() || !ref.ok()) return;
  Touch(base->ResolveReference(*ref));
  const url::URL joined = base->JoinPath({std::string(ref_text)});
  Touch(joined);
  // Joining keeps the host, also an empty one: a joined path never turns into a host.
  const std::string printed = joined.String();
  Result<url::URL> again = url::Parse(printed);
  QUELT_FUZZ_CHECK(
      again.ok() && again->Host == base->Host,
      std::string(base_text) + " joined with " + std::string(ref_text) + " = " + printed);
}

void CheckEscaping(std::string_view s) {
  Result<std::string> query = url::QueryUnescape(url::QueryEscape(s));
  QUELT_FUZZ_CHECK(query.ok() && *query == s, url::QueryEscape(s));
  Result<std::string> path = url::PathUnescape(url::PathEscape(s));
  QUELT_FUZZ_CHECK(path.ok() && *path == s, url::PathEscape(s));
  Result<url::Values> values = url::ParseQuery(s);
  if (values.ok()) {
    Result<url::Values> again = url::ParseQuery(values->Encode());
    QUELT_FUZZ_CHECK(again.ok() && *again == *values, values->Encode());
  }
}

void CheckIP(std::string_view s) {
  if (std::optional<IP> ip = ParseIP(s)) {
    const std::string printed = ip->String();
    std::optional<IP> again = ParseIP(printed);
    QUELT_FUZZ_CHECK(again && *again == *ip && again->String() == printed, printed);
    (void)ip->IsGlobalUnicast();
    (void)ip->IsPrivate();
    if (std::optional<IP> v4 = ip->To4()) QUELT_FUZZ_CHECK(*v4 == *ip, printed);
  }
  if (Result<ParsedCIDR> cidr = ParseCIDR(s); cidr.ok()) {
    // A mapped IPv4 address written in IPv6 form under a short prefix gives an IPv6 network
    // that, as in Go, holds no IPv4 address, not even its own.
    const bool mapped = s.find(':') != std::string_view::npos && cidr->ip.To4();
    if (!mapped) QUELT_FUZZ_CHECK(cidr->net.Contains(cidr->ip), std::string(s));
    const std::string printed = cidr->net.String();
    Result<ParsedCIDR> again = ParseCIDR(printed);
    QUELT_FUZZ_CHECK(again.ok() && again->net.String() == printed, printed);
  }
  if (Result<HostPort> hp = SplitHostPort(s); hp.ok()) {
    const std::string joined = JoinHostPort(hp->host, hp->port);
    Result<HostPort> again = SplitHostPort(joined);
    QUELT_FUZZ_CHECK(again.ok() && again->host == hp->host && again->port == hp->port, joined);
  }
}

}  // namespace
}  // namespace quelt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace quelt;
  FuzzedDataProvider in(bytes, size);
  // A base URL, then a reference resolved against it.
  const std::string first = in.ConsumeRandomLengthString(256);
  const std::string second = in.ConsumeRemainingBytesAsString();
  for (const std::string* s : {&first, &second}) {
    fuzz::CheckURL(*s, false);
    fuzz::CheckURL(*s, true);
    fuzz::CheckEscaping(*s);
    fuzz::CheckIP(*s);
  }
  fuzz::CheckReference(first, second);
  return 0;
}
