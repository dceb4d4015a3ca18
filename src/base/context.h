// Context: cancellation, deadlines and request-scoped values for every blocking call.
//
// A Context is a cheap handle. `Background()` is never done; `WithCancel`, `WithTimeout` and
// `WithDeadline` derive a context that ends when its cancel function is called, its deadline
// passes or its parent ends; `WithValue` adds a keyed value; `WithoutCancel` keeps the values and
// drops the cancellation. Blocking I/O registers `AfterDone` callbacks so it stops promptly.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace quelt {

namespace ctx_detail {
struct State;
struct Node;
}  // namespace ctx_detail

// Unregisters an AfterDone callback when destroyed (or by Stop()). Stop() returns false when the
// callback already ran or is running; after Stop() returns the callback is not running.
class AfterDoneHandle {
 public:
  AfterDoneHandle() = default;
  AfterDoneHandle(AfterDoneHandle&&) noexcept;
  AfterDoneHandle& operator=(AfterDoneHandle&&) noexcept;
  AfterDoneHandle(const AfterDoneHandle&) = delete;
  AfterDoneHandle& operator=(const AfterDoneHandle&) = delete;
  ~AfterDoneHandle();
  bool Stop();

 private:
  friend class Context;
  std::shared_ptr<ctx_detail::State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::system_clock;

  // A context that is never done: Background().
  Context();
  static Context Background();

  // True once the context ended.
  bool Done() const;
  // Canceled or DeadlineExceeded once done, else success.
  Error Err() const;
  // The time by which the context ends, if it has one.
  std::optional<Clock::time_point> Deadline() const;
  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // Runs fn once, on the thread that ends the context (or at once, on this thread, when it has
  // already ended). fn must not block: it wakes blocked I/O.
  [[nodiscard]] AfterDoneHandle AfterDone(std::function<void()> fn) const;

  // The value stored under key by WithValue, searching outward; empty when absent.
  const std::any* Value(const void* key) const;
  template <class T>
  const T* ValueAs(const void* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend Context WithValue(const Context&, const void*, std::any);
  friend Context WithoutCancel(const Context&);
  Context(std::shared_ptr<ctx_detail::State> state, std::shared_ptr<const ctx_detail::Node> values);

  std::shared_ptr<ctx_detail::State> state_;          // cancellation; null = never done
  std::shared_ptr<const ctx_detail::Node> values_;    // value chain
};

using CancelFunc = std::function<void()>;

inline Context Background() { return Context::Background(); }
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point d);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
Context WithValue(const Context& parent, const void* key, std::any value);
// Keeps the values of parent but never ends (work that must finish after its request).
Context WithoutCancel(const Context& parent);

// Sleeps for d or until ctx ends; returns ctx's error when it ended first.
Error SleepFor(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace quelt
