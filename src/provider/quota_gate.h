// The quota gate and the answers of an endpoint that says no.
//
// Once a model endpoint (one API base with one API key) has answered with a quota or balance
// error, every later request to it fails at once with a local "insufficient_quota" error instead
// of reaching the endpoint. The gate opens again only when the user explicitly retries a turn:
// that turn carries a retry permit, its first request is let through as a probe, and a probe
// that succeeds opens the gate. There is no timer. In the hosted service the balance-blocked
// mark makes every model request of a turn fail the same way.
//
// Providers call beginQuotaRequest before each HTTP request and the finish function it returns
// exactly once with the request's final outcome (for a stream: once the stream has ended).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/http_client.h"
#include "provider/provider.h"

namespace quelt::provider {

// The gate of one endpoint and key. Shared by every provider of that endpoint and key for the
// life of the process.
struct quotaGate {
  std::mutex mu;
  // 0 when open, otherwise the order number taken when it closed.
  uint64_t closed = 0;
  // Grows by one whenever a probe starts, so requests begun before it cannot change the gate.
  uint64_t generation = 0;
  bool probing = false;
};

// The gate of base and key: two providers with the same origin and key share one, whatever
// their paths. Created on first use, never removed.
std::shared_ptr<quotaGate> quotaGateFor(std::string_view base, std::string_view key);

// ctx with a fresh retry permit: the first request made under it may probe a gate that closed
// before the permit was made. Attached to user turns that ask for a quota retry.
Context WithQuotaRetry(const Context& ctx);
// ctx with the balance-blocked mark: every request under it fails with the quota-blocked error.
Context WithBalanceBlocked(const Context& ctx);
bool BalanceBlocked(const Context& ctx);

// The outcome of a request, reported once; further calls do nothing.
using QuotaFinish = std::function<void(const Error& outcome)>;

// Admits a request to base with key, or fails with the context's error or the quota-blocked
// error (an APIError 402 "insufficient_quota"), in which case nothing may be sent.
Result<QuotaFinish> beginQuotaRequest(const Context& ctx, std::string_view base,
                                      std::string_view key);

// The quota-blocked error.
Error quotaBlockedError();

// A provider whose requests pass a quota gate (the OpenAI-compatible and Anthropic providers):
// it names its base (trailing "/" removed) and key.
class QuotaGatedProvider {
 public:
  virtual ~QuotaGatedProvider() = default;
  virtual std::pair<std::string, std::string> QuotaEndpoint() const = 0;
};

// True when provider passes a quota gate and that gate is closed; false for other providers.
bool QuotaBlocked(const Provider* provider);
bool QuotaBlocked(const Provider& provider);

// The error of a 200 answer with a JSON body where an event stream was expected (secrets: the
// provider's API key).
Error unexpectedJSONResponse(const Context& ctx, net::HTTPResponse& resp,
                             const std::vector<std::string>& secrets);

// The APIError of a gateway answer with a status other than 200: cleaned, redacted, bounded
// message, validated request id, sanitised retry hint and a category.
Error catalogHTTPError(const Context& ctx, net::HTTPResponse& resp,
                       const std::vector<std::string>& secrets);

}  // namespace quelt::provider
