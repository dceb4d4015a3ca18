// ExecutionLimiter: the execution-slot gate of the hosted service.
//
// Many users' work shares one server and its cloud sandboxes, so the number of executions that run
// at once is capped, in total and per tenant (one signed-in user). An execution holds a slot from
// the moment it is admitted until its release function is called. The limiter is a counting gate
// with a per-tenant table and a wake-up signal for waiters; it knows nothing about what an
// execution is. Its owner (the agent for runs, the sandbox manager for background tasks) builds it
// from settings read once at start (for runs: `max_concurrent_runs` and
// `max_concurrent_runs_per_user` of the server configuration) and keeps it for its lifetime.
//
// A limiter is a handle: copies share one gate. The default handle is the absent limiter, which
// means "no limit": every acquisition succeeds at once and its release does nothing. Owners
// without a limit therefore pass the default handle on instead of checking everywhere.
//
// Waiters are not queued: a release wakes every waiter and they compete, so the order of service
// is not fixed. Counters change only under the gate's one mutex, which is never held while
// anything outside the gate runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace quelt::tools {

// Returned by callers that tried to take a slot and could not; callers further up recognise it
// by identity. The limiter itself never returns it.
inline const Error ErrExecutionCapacity = NewError("web concurrent execution limit reached");

// Gives a slot back. Any task may call it; calls after the first do nothing. An empty function
// stands for "no slot was taken".
using ReleaseFunc = std::function<void()>;

class ExecutionLimiter {
 public:
  // The absent limiter.
  ExecutionLimiter() = default;

  // True for a limiter that exists (one made by NewExecutionLimiter with a limit above 0).
  explicit operator bool() const { return state_ != nullptr; }

  // Slots one tenant may hold; 0 or less removes the per-tenant cap. No effect on the absent
  // limiter.
  void SetPerTenantLimit(int64_t limit) const;

  // A slot without tenant, without waiting: (release, true), or (empty, false) when full.
  std::pair<ReleaseFunc, bool> TryAcquire() const;
  // The same, charged to the tenant of a user ID (see ExecutionTenantForUser).
  std::pair<ReleaseFunc, bool> TryAcquireForUser(std::string_view user_id) const;
  // The same, charged to the tenant a hosted session ID names (see ExecutionTenantForSession).
  std::pair<ReleaseFunc, bool> TryAcquireForSession(std::string_view session_id) const;

  // Waits until a slot is free or ctx ends; then the context's error and no slot.
  quelt::Result<ReleaseFunc> Acquire(const Context& ctx) const;
  quelt::Result<ReleaseFunc> AcquireForUser(const Context& ctx, std::string_view user_id) const;

  // Takes a slot for the user's tenant even beyond the limits, for work that already runs (such
  // as background tasks found again after a restart).
  ReleaseFunc RestoreForUser(std::string_view user_id) const;

 private:
  struct State;
  friend ExecutionLimiter NewExecutionLimiter(int64_t limit);
  explicit ExecutionLimiter(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::pair<ReleaseFunc, bool> tryAcquire(const std::string& tenant) const;
  quelt::Result<ReleaseFunc> acquire(const Context& ctx, const std::string& tenant) const;
  // The release of one slot taken for tenant.
  static ReleaseFunc makeRelease(std::shared_ptr<State> state, std::string tenant);

  std::shared_ptr<State> state_;
};

// A limiter with `limit` global slots and no per-tenant cap; the absent limiter when limit is 0
// or less.
ExecutionLimiter NewExecutionLimiter(int64_t limit);

// The tenant key of a user: "u_" and the first 8 bytes of the SHA-256 of the trimmed ID as 16
// lower-case hexadecimal digits; "" (no tenant) for a blank ID.
std::string ExecutionTenantForUser(std::string_view user_id);
// The tenant key a hosted session ID starts with: its part before the first "__" when that part
// is "u_" followed by 16 hexadecimal digits (either case); "" (no tenant) otherwise.
std::string ExecutionTenantForSession(std::string_view session_id);

// The user whose tenant is charged for executions started from the returned context (trimmed).
Context WithExecutionUser(const Context& ctx, std::string_view user_id);
// The stored execution user (also when it is empty); otherwise the user of the context's sandbox
// identity; otherwise "".
std::string ExecutionUser(const Context& ctx);

// Marks a context that already belongs to an execution holding a slot; `has_slot` answers whether
// it still does.
Context WithExecutionSlot(const Context& ctx, std::function<bool()> has_slot);
// The stored function's answer; false when none is stored.
bool HasExecutionSlot(const Context& ctx);

}  // namespace quelt::tools
