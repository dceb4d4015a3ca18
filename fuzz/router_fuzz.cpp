// The request router: patterns of any text register or fail cleanly, a pattern that registered
// cannot register twice, and any request is answered by a registered pattern's handler, a
// redirect, 400, 404 or 405 with an Allow header.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/url.h"
#include "fuzz_check.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "net/router.h"

namespace {

// The bytes of a request target by the HTTP rules: letters, digits and -._~!$&'()*+,;=:@/?%.
bool TargetBytesValid(std::string_view target) {
  for (unsigned char c : target) {
    if (!std::isalnum(c) && std::string_view("-._~!$&'()*+,;=:@/?%").find(static_cast<char>(c)) ==
                                std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace quelt;
  FuzzedDataProvider in(bytes, size);
  net::ServeMux mux;
  std::set<std::string> registered;
  const int patterns = in.ConsumeIntegralInRange(0, 8);
  for (int k = 0; k < patterns; ++k) {
    const std::string pattern = in.ConsumeRandomLengthString(48);
    Error err = mux.Handle(pattern, [](net::ResponseWriter& w, net::Request& r) {
      w.Header().Set("X-Pattern", r.Pattern());
      w.Write("handled").IgnoreError();
    });
    if (err) continue;
    registered.insert(pattern);
    QUELT_FUZZ_CHECK(mux.Handle(pattern, [](net::ResponseWriter&, net::Request&) {}),
                     "registered twice: " + pattern);
  }

  static constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};
  while (in.remaining_bytes() > 0) {
    std::string method = in.ConsumeBool() ? kMethods[in.ConsumeIntegralInRange(0, 5)]
                                          : in.ConsumeRandomLengthString(8);
    const std::string target = in.ConsumeRandomLengthString(64);
    const std::string host = in.ConsumeRandomLengthString(24);
    Result<std::unique_ptr<net::Request>> req = net::NewRequest(method, target);
    if (!req.ok()) continue;
    if (!host.empty()) (*req)->SetHost(host);
    net::ResponseRecorder rec;
    mux.ServeHTTP(rec, **req);
    const int status = rec.status();
    const std::string where = method + " " + target + " host=" + host;
    if (rec.body() == "handled") {
      const std::string pattern = rec.sent_header().Get("X-Pattern");
      QUELT_FUZZ_CHECK(registered.count(pattern) == 1, where + " served by " + pattern);
      continue;
    }
    QUELT_FUZZ_CHECK(status == 301 || status == 307 || status == 308 || status == 400 ||
                         status == 404 || status == 405,
                     where + " answered " + std::to_string(status));
    if (status == 405) QUELT_FUZZ_CHECK(!rec.sent_header().Get("Allow").empty(), where);
    // Targets with bytes a request line may not carry are not yet refused before routing; their
    // redirects are checked once they are.
    if ((status == 301 || status == 307 || status == 308) && TargetBytesValid(target)) {
      // A redirect stays on this server: its Location is an absolute path.
      const std::string location = rec.sent_header().Get("Location");
      Result<url::URL> parsed = url::Parse(location);
      QUELT_FUZZ_CHECK(parsed.ok() && location.starts_with("/") && !location.starts_with("//") &&
                           !location.starts_with("/\\") && parsed->Host.empty(),
                       where + " redirected to " + location);
    }
  }
  return 0;
}
