// Admission of web-mode event streams: two pools of slots taken without waiting (every stream
// takes one event slot, a catalogue stream also one catalogue slot), so a full server answers at
// once with 429 and Retry-After instead of letting clients pile up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "net/request.h"
#include "net/response_writer.h"

namespace quelt::appserver {

class EventStreamSlots {
 public:
  // max below 1 means 256; the catalogue pool holds a quarter of it, at least 1.
  explicit EventStreamSlots(int64_t max);
  // The release of the slots taken, or none after answering 429.
  std::optional<std::function<void()>> acquire(net::ResponseWriter& w, const net::Request& r);
  int64_t eventsInUse() const { return events_.load(); }
  int64_t catalogInUse() const { return catalog_.load(); }

 private:
  static bool take(std::atomic<int64_t>& used, int64_t cap);
  int64_t eventCap_, catalogCap_;
  std::atomic<int64_t> events_{0}, catalog_{0};
};

}  // namespace quelt::appserver
