// The process-wide timer thread behind context deadlines and real-clock timers. Callbacks run on
// that one thread and must not block. The service starts on first use and is never destroyed, so
// Schedule and Cancel work until the process is gone, exit handlers included.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace quelt::timer_detail {

using SteadyTime = std::chrono::steady_clock::time_point;

// Schedules fn at `when`; returns an id for Cancel.
uint64_t Schedule(SteadyTime when, std::function<void()> fn);
// Removes a scheduled callback. True when it was removed before it started; false when it already
// ran or is running (Cancel never waits for it).
bool Cancel(uint64_t id);

}  // namespace quelt::timer_detail
