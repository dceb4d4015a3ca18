/*
 * Blocks requests to an endpoint that has reported a quota error, and turns refusing or unexpected
 * answers into categorised errors. beginQuotaRequest finds the shared gate, decides under its lock
 * whether the request may pass, and returns a function that feeds the outcome back through Finish.
 * Permits and gate closings draw numbers from one process-wide counter, so comparing two numbers
 * tells which came first. A generation number ties each outcome to the gate state its request
 * started under.
 */
#include "provider/quota_gate.h"

#include <atomic>
#include <map>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "provider/api_error.h"
#include "provider/error_envelope.h"
#include "provider/gateway_errors.h"
#include "provider/http_client.h"

namespace quelt::provider {
namespace {

const char kQuotaRetryKey = 0;
const char kBalanceBlockedKey = 0;

// Contexts hold this through a shared_ptr, so every context derived from one WithQuotaRetry call
// sees the same used flag and its requests compete for a single permit.
struct quotaRetryPermit {
  explicit quotaRetryPermit(uint64_t created) : createdAt(created) {}
  const uint64_t createdAt;
  std::atomic<bool> used = false;
};

std::atomic<uint64_t> quotaOrder = 0;

// fetch_add returns the old value, so the first number is 1 and 0 stays free to mean an open gate.
uint64_t NextOrder() { return quotaOrder.fetch_add(1) + 1; }

struct GateTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<quotaGate>> gates;
};
GateTable& quotaGates() {
  // Allocated once and never deleted, so the table remains usable while other static objects are
  // being destroyed at exit.
  static auto* t = new GateTable;
  return *t;
}

// Scheme and host of base, lower-cased, when it is a URL with a host; else base as it is.
std::string NormalizedBase(std::string_view base) {
  Result<url::URL> u = url::Parse(base);
  if (!u.ok() || u->Host.empty()) return std::string(base);
  return AsciiLower(u->Scheme + "://" + u->Host);
}

std::string GateKey(std::string_view base, std::string_view key) {
  std::string material = NormalizedBase(base);
  // The zero byte marks where the base ends: without it, "ab" with "c" and "a" with "bc" would
  // give the same digest. The table is indexed by the digest, not by the API key itself.
  material.push_back('\0');
  material.append(key);
  return Sha256(material);
}

std::shared_ptr<quotaRetryPermit> PermitOf(const Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<quotaRetryPermit>>(&kQuotaRetryKey);
  return p ? *p : nullptr;
}

// What a finish function remembers of its request.
struct QuotaRequest {
  std::shared_ptr<quotaGate> gate;
  std::shared_ptr<quotaRetryPermit> permit;  // the permit this request spent, if any
  uint64_t generation = 0;
  bool probe = false;
  std::atomic<bool> finished = false;
};

void Finish(QuotaRequest& r, const Error& outcome) {
  // The exchange lets the first call through and turns repeated or concurrent calls into no-ops.
  if (r.finished.exchange(true)) return;
  std::lock_guard<std::mutex> lock(r.gate->mu);
  // Drops outcomes that predate a probe. A request begun at generation 0 that fails after a probe
  // raised it to 1 changes nothing. A probe's own outcome is not dropped here, because no second
  // probe can start while probing is set.
  if (r.gate->generation != r.generation) return;
  if (IsQuotaError(outcome)) {
    // A gate that is already closed keeps its number. If it closed at 5 and the probe with permit
    // 6 hits the quota again, it stays at 5 and an unused permit 7 may still probe.
    if (r.gate->closed == 0) r.gate->closed = NextOrder();
  } else if (r.probe) {
    if (!outcome) {
      // Opening is reserved for a probe; a plain request that began before the closing and
      // succeeds later leaves the gate closed.
      r.gate->closed = 0;
    } else if (r.permit) {
      // The probe never reached a verdict on the quota: the turn may probe again.
      r.permit->used = false;
    }
  }
  // Cleared for every probe outcome. If the finish function were not called, probing would stay
  // set and later permits would be refused.
  if (r.probe) r.gate->probing = false;
}

struct UnexpectedEnvelope {
  json::RawMessage Error;
  // Kept raw so that a string and a number both parse; only its presence is tested.
  json::RawMessage Code;
  std::string Type;
};
QUELT_JSON_RECORD(UnexpectedEnvelope, (Error, "error"), (Code, "code"), (Type, "type"));

}  // namespace

std::shared_ptr<quotaGate> quotaGateFor(std::string_view base, std::string_view key) {
  GateTable& t = quotaGates();
  std::lock_guard<std::mutex> lock(t.mu);
  // The index operator inserts a null pointer for a new key. Filling it under the table lock makes
  // simultaneous first callers share one gate.
  std::shared_ptr<quotaGate>& gate = t.gates[GateKey(base, key)];
  if (!gate) gate = std::make_shared<quotaGate>();
  return gate;
}

Context WithQuotaRetry(const Context& ctx) {
  return WithValue(ctx, &kQuotaRetryKey, std::make_shared<quotaRetryPermit>(NextOrder()));
}

Context WithBalanceBlocked(const Context& ctx) { return WithValue(ctx, &kBalanceBlockedKey, true); }

bool BalanceBlocked(const Context& ctx) {
  const bool* v = ctx.ValueAs<bool>(&kBalanceBlockedKey);
  return v != nullptr && *v;
}

Error quotaBlockedError() { return MakeError<APIError>(NewAPIError(402, "insufficient_quota")); }

Result<QuotaFinish> beginQuotaRequest(const Context& ctx, std::string_view base,
                                      std::string_view key) {
  // A context that has ended reports its own error ahead of the quota error, and neither early
  // return touches a gate or spends a permit.
  if (ctx.Done()) return ctx.Err();
  if (BalanceBlocked(ctx)) return quotaBlockedError();
  auto request = std::make_shared<QuotaRequest>();
  request->gate = quotaGateFor(base, key);
  std::shared_ptr<quotaRetryPermit> permit = PermitOf(ctx);
  {
    std::lock_guard<std::mutex> lock(request->gate->mu);
    quotaGate& gate = *request->gate;
    // The first request that sees a permit spends it, whether the gate is open or closed.
    bool expected = false;
    // The atomic exchange picks one winner when several requests of a turn, possibly to different
    // gates, see the permit together.
    bool allowed = permit && permit->used.compare_exchange_strong(expected, true);
    if (allowed) request->permit = permit;
    if (gate.closed != 0) {
      // The permit must be newer than the closing: with closed at 5, permit 4 is refused and
      // permit 6 may probe, provided no other probe is running.
      if (!allowed || gate.probing || permit->createdAt <= gate.closed) {
        return quotaBlockedError();
      }
      gate.probing = true;
      ++gate.generation;
      request->probe = true;
    }
    // Read under the same lock and after the increment, so a probe carries the new generation and
    // matches it in Finish.
    request->generation = gate.generation;
  }
  // The captured pointer keeps the request and its gate alive, and copies of the function share
  // one finished flag.
  return QuotaFinish([request](const Error& outcome) { Finish(*request, outcome); });
}

bool QuotaBlocked(const Provider* provider) {
  // The cast gives nullptr both for a null provider and for one without the gate interface.
  const auto* gated = dynamic_cast<const QuotaGatedProvider*>(provider);
  if (gated == nullptr) return false;
  auto [base, key] = gated->QuotaEndpoint();
  std::shared_ptr<quotaGate> gate = quotaGateFor(base, key);
  std::lock_guard<std::mutex> lock(gate->mu);
  return gate->closed != 0;
}

bool QuotaBlocked(const Provider& provider) { return QuotaBlocked(&provider); }

Error unexpectedJSONResponse(const Context& ctx, net::HTTPResponse& resp,
                             const std::vector<std::string>& secrets) {
  ErrorBody body = ReadErrorBody(ctx, resp, secrets);
  if (body.read_err) return body.read_err;
  UnexpectedEnvelope envelope;
  // Unmarshal returns an error, so the negation means the body parsed. The checks inside run from
  // the most explicit error shape to the loosest, and a body that matches none falls through to
  // the generic error.
  if (!json::Unmarshal(body.raw, &envelope)) {
    if (Error err = streamEnvelopeError(body.raw, secrets)) {
      return withResponseDiagnostics(err, &resp, secrets);
    }
    if (!envelope.Code.empty() || envelope.Type == "error") {
      if (std::optional<APIError> e = streamProviderError(body.raw, secrets)) {
        return withResponseDiagnostics(MakeError<APIError>(std::move(*e)), &resp, secrets);
      }
    }
    std::optional<std::map<std::string, json::RawMessage>> obj = quotaObject(body.raw);
    // An object with choices or content looks like an ordinary answer and is not tested for quota
    // wording.
    if (obj && !obj->contains("choices") && !obj->contains("content") &&
        quotaErrorBody(resp.status, body.raw)) {
      APIError e = NewAPIError(402, "insufficient_quota");
      e.Category = "quota_exceeded";
      return withResponseDiagnostics(MakeError<APIError>(std::move(e)), &resp, secrets);
    }
  }
  APIError e = NewAPIError(0, "expected event stream, received JSON");
  e.Category = "unknown_provider_error";
  return withResponseDiagnostics(MakeError<APIError>(std::move(e)), &resp, secrets);
}

// Builds a general error from the status, then refines it. Later checks overwrite earlier ones, so
// their order is the precedence: a 429 whose body reports a quota problem starts as "rate_limited"
// and ends as "quota_exceeded".
Error catalogHTTPError(const Context& ctx, net::HTTPResponse& resp,
                       const std::vector<std::string>& secrets) {
  // A read failure leaves what was read: the status alone still says what happened.
  ErrorBody body = ReadErrorBody(ctx, resp, secrets);
  const std::string& raw = body.raw;

  ErrorEnvelope envelope;
  bool is_envelope = !json::Unmarshal(raw, &envelope);
  std::string matching = is_envelope ? envelope.Error.Type + " " + envelope.Error.Code.bytes + " " +
                                           envelope.Error.Message
                                     : raw;
  matching = AsciiLower(matching);

  const int status = resp.status;
  APIError e = NewAPIError(status, catalogErrorMessage(raw, secrets));
  e.RequestID = catalogRequestID(resp.header);
  e.RetryAfter = safeCatalogRetryAfter(resp.header.Get("Retry-After"));
  if (e.Body != kGenericGatewayFailure) {
    e.displayDetail = e.Body;
  } else if (status == 403) {
    e.Body = "request rejected by the model service";
  }

  auto contains = [&](std::string_view s) { return matching.find(s) != std::string::npos; };
  // The specific statuses come before the range: 504 gives "upstream_timeout" and 502 without
  // timeout wording gives "upstream_unavailable". A 400 that mentions gateway_timeout also counts
  // as a timeout.
  if (status == 429) {
    e.Category = "rate_limited";
  } else if (status == 504 || contains("upstream_timeout") || contains("gateway_timeout") ||
             contains("timeout_error")) {
    e.Category = "upstream_timeout";
  } else if (status >= 500) {
    e.Category = "upstream_unavailable";
  }

  std::string code;
  // The code may be any JSON value; only a quoted one is decoded, so a numeric code leaves the
  // string empty and matches no name below.
  if (is_envelope && TrimSpace(envelope.Error.Code.bytes).starts_with('"')) {
    json::Unmarshal(envelope.Error.Code.bytes, &code).IgnoreError();
  }
  const std::string& type = envelope.Error.Type;
  if (code == "model_not_found") {
    e.Category = "model_not_found";
    e.Body = "model_not_found";
  }
  if (code == "model_refusal" || type == "model_refusal") e.Category = "model_refusal";
  if (std::string relay = relayRestrictionCode(raw); !relay.empty()) {
    // Only the reported status changes; the quota check further down still uses the status that
    // was received.
    e.StatusCode = 403;
    e.Category = relay;
  }
  if (code == "context_length_exceeded" || type == "context_length_exceeded") {
    e.ContextLengthExceeded = true;
    e.Category = "context_overflow";
    e.Body = "model context length exceeded";
  }
  if (quotaErrorBody(status, raw)) {
    e.Body = "insufficient_quota";
    e.Category = "quota_exceeded";
  }
  return MakeError<APIError>(std::move(e));
}

}  // namespace quelt::provider
