/*
 * Counts active event streams against two caps with atomics, answers 429 when either is reached,
 * and otherwise hands back a closure that undoes the count.
 */
#include "frontend/appserver/stream_slots.h"

#include <algorithm>

#include "frontend/appserver/middleware.h"
#include "frontend/appserver/reply.h"

namespace quelt::appserver {

EventStreamSlots::EventStreamSlots(int64_t max)
    : eventCap_(max < 1 ? 256 : max), catalogCap_(std::max<int64_t>(1, eventCap_ / 4)) {}

bool EventStreamSlots::take(std::atomic<int64_t>& used, int64_t cap) {
  int64_t n = used.load();
  while (n < cap) {
    // A failed exchange reloads n, so the cap is checked again before the next try.
    if (used.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

std::optional<std::function<void()>> EventStreamSlots::acquire(net::ResponseWriter& w,
                                                               const net::Request& r) {
  const bool catalog = isWebCatalogStreamRequest(r);
  bool ok = true;
  if (catalog && !take(catalog_, catalogCap_)) ok = false;
  if (ok && !take(events_, eventCap_)) {
    // The catalogue slot was taken first and must not outlive the refusal.
    if (catalog) catalog_.fetch_sub(1);
    ok = false;
  }
  if (!ok) {
    w.Header().Set("Retry-After", "5");
    writeJSON(
        w, 429,
        json::Value{{"code", "sse_capacity_reached"}, {"error", "too many active event streams"}});
    return std::nullopt;
  }
  // Call it exactly once, while this object still lives.
  return std::function<void()>([this, catalog] {
    events_.fetch_sub(1);
    if (catalog) catalog_.fetch_sub(1);
  });
}

}  // namespace quelt::appserver
