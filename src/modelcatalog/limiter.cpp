/*
 * Decides when the next catalogue request to an origin may go out. A caller asks admit before
 * fetching and hands the outcome to record afterwards; both set the origin's not_before, the one
 * value that admit tests. The current time comes from the caller, not from a clock read here.
 * parseRetryAfter turns header text into a wait of the kind a statusError carries into record.
 */
#include "modelcatalog/limiter.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"

namespace quelt::modelcatalog {

namespace {
constexpr std::chrono::nanoseconds kMaxRetryAfter = std::chrono::seconds(1800);
}  // namespace

Limiter::Limiter(LimiterOptions options, log::Logger logger)
    : options_(options), logger_(std::move(logger)) {}

// An admission books the spacing at once, so a second caller inside it is refused even while the
// first fetch still runs. A call exactly at not_before is admitted. Refusals are only counted; the
// next admission logs one total per source.
Limiter::Admission Limiter::admit(std::string_view origin, std::string_view source, Time now) {
  MutexLock lock(mu_);
  limitState& st = states_[std::string(origin)];
  if (st.not_before && now.Before(*st.not_before)) {
    ++st.deferred[std::string(source)];
    return Admission{st.not_before, st.failures > 0, false};
  }
  for (const auto& [label, count] : st.deferred) {
    logger_.Info("model catalog refreshes deferred", "origin", origin, "source", label, "count",
                 count);
  }
  st.deferred.clear();
  st.not_before = now.Add(options_.MinSpacing);
  return Admission{std::nullopt, false, true};
}

void Limiter::record(std::string_view origin, Time now, const Error& outcome) {
  MutexLock lock(mu_);
  limitState& st = states_[std::string(origin)];
  if (!outcome) {
    st.failures = 0;
    st.not_before = now.Add(options_.MinSpacing);
    return;
  }
  // A cancelled fetch tells nothing about the gateway, so the failure count and the time set by
  // admit stay.
  if (Is(outcome, Canceled)) return;
  ++st.failures;
  std::chrono::nanoseconds backoff = options_.BaseBackoff;
  // Doubles once for each failure after the first: a 10 s base gives 40 s at the third. Stopping
  // at the maximum keeps a long run of failures from overflowing.
  for (int64_t i = 1; i < st.failures && backoff < options_.MaxBackoff; ++i) backoff *= 2;
  backoff = std::min(backoff, options_.MaxBackoff);
  const statusError* status = As<statusError>(outcome);
  if (status != nullptr && status->retry_after() > backoff) {
    // A longer Retry-After may go past MaxBackoff; here only the 1800 s cap holds it.
    backoff = std::min(status->retry_after(), kMaxRetryAfter);
  }
  std::chrono::nanoseconds wait = std::max(options_.MinSpacing, backoff);
  st.not_before = now.Add(wait);
  if (st.failures == 1 || st.failures % 10 == 0) {
    if (status != nullptr) {
      logger_.Warn("model catalog fetch failed; backing off", "origin", origin,
                   "consecutive_failures", st.failures, "retry_in", FormatDuration(wait), "status",
                   status->code());
    } else {
      logger_.Warn("model catalog fetch failed; backing off", "origin", origin,
                   "consecutive_failures", st.failures, "retry_in", FormatDuration(wait));
    }
  }
}

std::optional<Time> Limiter::notBefore(std::string_view origin) {
  MutexLock lock(mu_);
  auto it = states_.find(origin);
  if (it == states_.end()) return std::nullopt;
  return it->second.not_before;
}

Limiter& SharedLimiter() {
  static Limiter* shared = new Limiter(LimiterOptions{
      std::chrono::seconds(30), std::chrono::seconds(10), std::chrono::seconds(300)});
  return *shared;
}

std::chrono::nanoseconds parseRetryAfter(std::string_view value, Time now) {
  std::string_view v = TrimSpace(value);
  if (v.empty()) return std::chrono::nanoseconds(0);
  if (v.find_first_not_of("0123456789") == std::string_view::npos ||
      (v[0] == '-' && v.size() > 1 &&
       v.substr(1).find_first_not_of("0123456789") == std::string_view::npos)) {
    if (v[0] == '-') return std::chrono::nanoseconds(0);
    // Anything longer than the cap's digits is over the cap.
    if (v.size() > 6) return kMaxRetryAfter;
    // At most six digits get here, so stoll cannot go out of range.
    int64_t n = std::stoll(std::string(v));
    if (n <= 0) return std::chrono::nanoseconds(0);
    return std::min<std::chrono::nanoseconds>(std::chrono::seconds(n), kMaxRetryAfter);
  }
  // The layouts are tried in turn, and a date becomes its distance from now; text that fits none
  // gives 0.
  for (std::string_view layout : {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT",
                                  "Mon Jan _2 15:04:05 2006"}) {
    Result<Time> t = Parse(layout, v);
    if (!t.ok()) continue;
    if (!t->After(now)) return std::chrono::nanoseconds(0);
    return std::min(t->Sub(now), kMaxRetryAfter);
  }
  return std::chrono::nanoseconds(0);
}

}  // namespace quelt::modelcatalog
