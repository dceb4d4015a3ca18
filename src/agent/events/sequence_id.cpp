#include "agent/events/sequence_id.h"

#include <atomic>
#include <cstdint>

#include "base/format.h"

namespace quelt::agent {

namespace {
// Starts at 0 with the process; only ever incremented.
std::atomic<uint64_t> idSequence{0};
}  // namespace

std::string timeSequenceID(std::string_view prefix, const Time& t) {
  const uint64_t n = idSequence.fetch_add(1, std::memory_order_relaxed) + 1;
  return Sprintf("%s_%d_%d", prefix, t.UnixNano(), n);
}

}  // namespace quelt::agent
