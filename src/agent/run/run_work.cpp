/*
 * Finds the run a context belongs to and forwards the tool call's question to its lifecycle
 * through With, whose first argument is the answer used when the lifecycle is gone. Contexts
 * without a run are answered without touching run control.
 */
#include "agent/run/run_work.h"

#include "agent/run/run_execution.h"

namespace quelt::agent {

std::pair<std::function<void()>, Error> acquireRunWork(const Context& ctx) {
  const runExecutionContext* rec = runExecutionFromContext(ctx);
  if (rec == nullptr || !rec->turn) return {[] {}, Error()};
  // An agent that is gone runs no more tool work.
  Result<std::function<void()>> release =
      rec->lifecycle->With(Result<std::function<void()>>(Canceled), [&](RunLifecycle& lifecycle) {
        return lifecycle.acquireRunWorkFor(ctx, rec->sid, rec->turn);
      });
  if (!release.ok()) return {nullptr, release.err()};
  return {std::move(*release), Error()};
}

bool runProcessInterruptedFromContext(const Context& ctx) {
  const runExecutionContext* rec = runExecutionFromContext(ctx);
  if (rec == nullptr || !rec->turn) return false;
  // The flag is read under the in-flight lock; a lifecycle that is gone reads as not interrupted.
  return rec->lifecycle->With(false, [&](RunLifecycle& lifecycle) {
    MutexLock lock(lifecycle.control().inFlightMu());
    lifecycle.control().assertInFlightHeld();
    return rec->turn->processInterrupted;
  });
}

}  // namespace quelt::agent
