#include "tools/execution_limiter.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "base/crypto.h"
#include "base/strings.h"
#include "tools/context_values.h"

namespace quelt::tools {

struct ExecutionLimiter::State {
  explicit State(int64_t limit) : limit(limit) {}

  // True when a slot is free for tenant ("" = none); takes it then. Called with mu held.
  bool takeLocked(const std::string& tenant) {
    if (active >= limit) return false;
    if (!tenant.empty() && perTenant > 0) {
      auto it = tenants.find(tenant);
      if (it != tenants.end() && it->second >= perTenant) return false;
    }
    countLocked(tenant);
    return true;
  }

  void countLocked(const std::string& tenant) {
    ++active;
    if (!tenant.empty()) ++tenants[tenant];
  }

  void release(const std::string& tenant) {
    {
      std::lock_guard<std::mutex> lock(mu);
      --active;
      if (!tenant.empty()) {
        auto it = tenants.find(tenant);
        if (it != tenants.end() && --it->second <= 0) tenants.erase(it);
      }
      // Firing the signal is a new generation under the lock, so a waiter that read the
      // counters before this release sees the change and never sleeps through it.
      ++releases;
    }
    available.notify_all();
  }

  std::mutex mu;
  const int64_t limit;                               // above 0
  int64_t active = 0;                                // guarded by mu
  int64_t perTenant = 0;                             // guarded by mu; 0 or less: no cap
  std::unordered_map<std::string, int64_t> tenants;  // guarded by mu; holders only
  // The wake-up signal: each release bumps `releases` and wakes every waiter.
  std::condition_variable available;
  uint64_t releases = 0;  // guarded by mu
};

namespace {

ReleaseFunc Noop() {
  return [] {};
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Keys of the context values, compared by address; private to this file.
const char kExecutionUserKey[] = "execution_user";
const char kExecutionSlotKey[] = "execution_slot";

}  // namespace

ReleaseFunc ExecutionLimiter::makeRelease(std::shared_ptr<State> state, std::string tenant) {
  struct Slot {
    std::shared_ptr<State> state;
    std::string tenant;
    std::atomic<bool> released{false};
  };
  auto slot = std::make_shared<Slot>();
  slot->state = std::move(state);
  slot->tenant = std::move(tenant);
  return [slot] {
    if (slot->released.exchange(true)) return;
    slot->state->release(slot->tenant);
  };
}

ExecutionLimiter NewExecutionLimiter(int64_t limit) {
  if (limit <= 0) return ExecutionLimiter();
  return ExecutionLimiter(std::make_shared<ExecutionLimiter::State>(limit));
}

void ExecutionLimiter::SetPerTenantLimit(int64_t limit) const {
  if (!state_) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->perTenant = limit;
}

std::pair<ReleaseFunc, bool> ExecutionLimiter::tryAcquire(const std::string& tenant) const {
  if (!state_) return {Noop(), true};
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->takeLocked(tenant)) return {ReleaseFunc(), false};
  }
  return {makeRelease(state_, tenant), true};
}

std::pair<ReleaseFunc, bool> ExecutionLimiter::TryAcquire() const { return tryAcquire(""); }

std::pair<ReleaseFunc, bool> ExecutionLimiter::TryAcquireForUser(std::string_view user_id) const {
  return tryAcquire(ExecutionTenantForUser(user_id));
}

std::pair<ReleaseFunc, bool> ExecutionLimiter::TryAcquireForSession(
    std::string_view session_id) const {
  return tryAcquire(ExecutionTenantForSession(session_id));
}

quelt::Result<ReleaseFunc> ExecutionLimiter::acquire(const Context& ctx,
                                                     const std::string& tenant) const {
  if (!state_) return Noop();
  State& s = *state_;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (ctx.Done()) return ctx.Err();
    taken = s.takeLocked(tenant);
  }
  if (taken) return makeRelease(state_, tenant);
  // The end of the context wakes the waiters too. Taking the mutex before notifying means the
  // wake-up cannot fall between a waiter's check of the context and its sleep. The handle is
  // declared before the lock, so the lock is let go before the handle waits for a callback that
  // may be running.
  AfterDoneHandle on_done = ctx.AfterDone([state = state_] {
    { std::lock_guard<std::mutex> lock(state->mu); }
    state->available.notify_all();
  });
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    if (s.takeLocked(tenant)) break;
    const uint64_t seen = s.releases;
    s.available.wait(lock, [&] { return s.releases != seen || ctx.Done(); });
  }
  lock.unlock();
  return makeRelease(state_, tenant);
}

quelt::Result<ReleaseFunc> ExecutionLimiter::Acquire(const Context& ctx) const {
  return acquire(ctx, "");
}

quelt::Result<ReleaseFunc> ExecutionLimiter::AcquireForUser(const Context& ctx,
                                                            std::string_view user_id) const {
  return acquire(ctx, ExecutionTenantForUser(user_id));
}

ReleaseFunc ExecutionLimiter::RestoreForUser(std::string_view user_id) const {
  if (!state_) return Noop();
  std::string tenant = ExecutionTenantForUser(user_id);
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->countLocked(tenant);
  }
  return makeRelease(state_, std::move(tenant));
}

std::string ExecutionTenantForUser(std::string_view user_id) {
  const std::string_view trimmed = TrimSpace(user_id);
  if (trimmed.empty()) return "";
  return "u_" + Sha256Hex(trimmed).substr(0, 16);
}

std::string ExecutionTenantForSession(std::string_view session_id) {
  const size_t sep = session_id.find("__");
  if (sep != 18) return "";
  const std::string_view prefix = session_id.substr(0, sep);
  if (!prefix.starts_with("u_")) return "";
  for (char c : prefix.substr(2)) {
    if (!IsHexDigit(c)) return "";
  }
  return std::string(prefix);
}

Context WithExecutionUser(const Context& ctx, std::string_view user_id) {
  return WithValue(ctx, kExecutionUserKey, std::string(TrimSpace(user_id)));
}

std::string ExecutionUser(const Context& ctx) {
  if (const std::string* user = ctx.ValueAs<std::string>(kExecutionUserKey)) return *user;
  return SandboxIdentityFromContext(ctx).UserID;
}

Context WithExecutionSlot(const Context& ctx, std::function<bool()> has_slot) {
  return WithValue(ctx, kExecutionSlotKey, std::move(has_slot));
}

bool HasExecutionSlot(const Context& ctx) {
  const auto* has_slot = ctx.ValueAs<std::function<bool()>>(kExecutionSlotKey);
  return has_slot != nullptr && *has_slot && (*has_slot)();
}

}  // namespace quelt::tools
