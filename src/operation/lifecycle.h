// Lifecycle: admits and tracks long-running operations that a request starts but that must not
// die with the request (accepted chat operations, cloud runtime and capability work, queued text
// extractions).
//
// Each admitted operation gets its own context: it keeps the request's values but not its
// cancellation, carries a time budget and ends when the serving process winds down (the service
// context ends or the lifecycle is closed). The app server holds one Lifecycle, drains it before
// a deployment hand-over (and may resume admissions afterwards) and closes it at shutdown.
// Thread-safe. Destroying a Lifecycle joins the waits its Close left running.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"

namespace quelt::operation {

// An admitted operation: its context, and the function to call exactly once when it has
// finished (later calls do nothing).
struct Admitted {
  Context ctx;
  std::function<void()> done;
};

class Lifecycle {
 public:
  Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;
  ~Lifecycle();

  // Admits an operation whose context lasts `budget`. Refused with the request context's error
  // when it has ended, then the service context's, then "context canceled" while draining or
  // closed.
  Result<Admitted> Begin(const Context& request, const Context& service,
                         std::chrono::nanoseconds budget);
  // Stops admissions and waits until no operation is active: success, or ctx's error when it
  // ends first. Admissions stay stopped either way.
  Error Drain(const Context& ctx);
  // Admits again after a drain; a closed lifecycle stays closed.
  void Resume();
  // Stops admissions for good, cancels every active operation and waits for their done
  // functions as long as ctx allows (then ctx's error).
  Error Close(const Context& ctx);

  // The clock of the drain's polling (the real clock unless set); it must outlive this.
  void SetClock(const Clock& clock);

 private:
  struct State;
  std::shared_ptr<State> s_;
  // Runs the waits of Close; declared last so it is joined first.
  TaskGroup waits_;
};

// A context for short follow-up work: keeps ctx's values, is not cancelled with it and expires
// 10 s after the call. The caller calls the cancel function when done.
std::pair<Context, CancelFunc> Finalize(const Context& ctx);

}  // namespace quelt::operation
