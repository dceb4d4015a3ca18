// Chan<T>: a bounded, closable queue shared between tasks, and Select over several of them.
//
// A Chan is a cheap handle to shared state. Sends block while the queue is full, receives while
// it is empty; both give up when their Context ends. Close() wakes everyone: receivers drain what
// is queued, then get nullopt; sends after Close fail with ErrClosed. A capacity of 0 is treated
// as 1: a send never waits for its receiver, only for room. SendBatch and RecvBatch move many
// values per lock and wake-up, for producers and consumers of fast streams. The channel's state
// is private; Select's cases reach it as friends.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quelt {

namespace chan_detail {

// One blocked waiter (a Recv, a Send or a Select): any state change of a channel it watches,
// or the end of its context, wakes it to look again. Notifiers call Notify under the lock of a
// channel the waiter is registered with, or from its context's AfterDone callback; the waiter
// unregisters under those locks and stops the callback before it goes away, so Notify never
// outlives it. Notifies that come before the waiter looks again fold into one, and only the first
// of them pays for a wake-up; a waiter about to sleep spins briefly first, so a producer and a
// consumer that keep pace rarely go through the kernel.
class Waiter {
 public:
  void Notify() {
    if (signaled_.exchange(1) != 0) return;
    signaled_.notify_one();
  }
  void WaitAndReset() {
    signaled_.wait(0, std::memory_order_acquire);
    signaled_.store(0, std::memory_order_relaxed);
  }

 private:
  std::atomic<int> signaled_{0};
};

// The queue of a channel: a ring that grows by doubling as values arrive (the channel's capacity
// bounds it), so a steady stream through a channel allocates nothing per value. A ring left empty
// after it grew beyond kKeptSlots gives its memory back.
template <class T>
class Ring {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  T& front() { return *slots_[head_]; }
  void push_back(T&& v) {
    if (count_ == slots_.size()) Grow();
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(v));
    ++count_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    if (--count_ == 0) {
      head_ = 0;
      if (slots_.size() > kKeptSlots) std::vector<std::optional<T>>().swap(slots_);
    }
  }

 private:
  static constexpr size_t kKeptSlots = 256;

  void Grow() {
    std::vector<std::optional<T>> bigger(std::max<size_t>(8, slots_.size() * 2));
    for (size_t i = 0; i < count_; ++i) {
      bigger[i].emplace(std::move(*slots_[(head_ + i) % slots_.size()]));
    }
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

unsigned RandomStart(unsigned n);

}  // namespace chan_detail

template <class T, class F>
struct RecvCase;
template <class T, class F>
struct SendCase;

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 1) : s_(std::make_shared<State>(std::max<size_t>(capacity, 1))) {}

  // Queues v, waiting for room; ErrClosed after Close, ctx's error when it ends first.
  Error Send(const Context& ctx, T v) const {
    return BlockOn(ctx, [&]() -> std::optional<Error> {
      if (s_->closed) return ErrClosed;
      if (s_->q.size() >= s_->cap) return std::nullopt;
      s_->q.push_back(std::move(v));
      NotifyLocked();
      return Error();
    });
  }

  // Queues the values in order, moving them out of values: as many as there is room for under
  // one lock and one wake-up of the receivers, then waiting for room for the rest. A producer
  // with many values at hand pays for the hand-over once per batch instead of once per value.
  // ErrClosed after Close, ctx's error when it ends first; the values before the failure were
  // queued, the others are left as they were.
  Error SendBatch(const Context& ctx, std::span<T> values) const {
    size_t next = 0;
    return BlockOn(ctx, [&]() -> std::optional<Error> {
      if (s_->closed) return ErrClosed;
      const size_t first = next;
      while (next < values.size() && s_->q.size() < s_->cap)
        s_->q.push_back(std::move(values[next++]));
      if (next > first) NotifyLocked();
      if (next == values.size()) return Error();
      return std::nullopt;
    });
  }

  // Queues v when there is room and the channel is open.
  bool TrySend(T v) const {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->closed || s_->q.size() >= s_->cap) return false;
    s_->q.push_back(std::move(v));
    NotifyLocked();
    return true;
  }

  // The next value; nullopt once closed and drained, or when ctx ends first.
  std::optional<T> Recv(const Context& ctx) const {
    std::optional<T> out;
    BlockOn(ctx, [&]() -> std::optional<Error> {
      if (!s_->q.empty()) {
        PopLocked(out);
        return Error();
      }
      if (s_->closed) return ErrClosed;
      return std::nullopt;
    }).IgnoreError();
    return out;
  }

  // Waits for at least one value, then appends every queued value, up to max, to out under one
  // lock and one wake-up of the senders. The number appended; 0 once closed and drained, or when
  // ctx ends first.
  size_t RecvBatch(const Context& ctx, std::vector<T>& out, size_t max) const {
    size_t taken = 0;
    BlockOn(ctx, [&]() -> std::optional<Error> {
      if (!s_->q.empty()) {
        while (taken < max && !s_->q.empty()) {
          out.push_back(std::move(s_->q.front()));
          s_->q.pop_front();
          ++taken;
        }
        NotifyLocked();
        return Error();
      }
      if (s_->closed) return ErrClosed;
      return std::nullopt;
    }).IgnoreError();
    return taken;
  }

  // The next value if one is queued now.
  std::optional<T> TryRecv() const {
    std::optional<T> out;
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!s_->q.empty()) PopLocked(out);
    return out;
  }

  // Closes the channel; queued values can still be received. Closing twice is harmless.
  void Close() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    NotifyLocked();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->closed;
  }
  size_t Len() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->q.size();
  }
  size_t Cap() const { return s_->cap; }

  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

 private:
  // Select's cases work on the state under its lock.
  template <class U, class F>
  friend struct RecvCase;
  template <class U, class F>
  friend struct SendCase;

  // Everything below mu is guarded by it; cap never changes.
  struct State {
    explicit State(size_t c) : cap(c) {}
    std::mutex mu;
    chan_detail::Ring<T> q;
    const size_t cap;
    bool closed = false;
    std::vector<chan_detail::Waiter*> waiters;
  };

  void PopLocked(std::optional<T>& out) const {
    out.emplace(std::move(s_->q.front()));
    s_->q.pop_front();
    NotifyLocked();
  }
  void NotifyLocked() const {
    for (chan_detail::Waiter* w : s_->waiters) w->Notify();
  }

  // Runs attempt under the lock until it gives a result; between attempts waits for a change of
  // the channel or the end of ctx.
  template <class F>
  Error BlockOn(const Context& ctx, F attempt) const {
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (auto r = attempt()) return *r;
    }
    chan_detail::Waiter waiter;
    AfterDoneHandle on_done = ctx.AfterDone([&waiter] { waiter.Notify(); });
    Error result;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(s_->mu);
        if (auto r = attempt()) {
          result = *r;
          break;
        }
        if (ctx.Done()) {
          result = ctx.Err();
          break;
        }
        if (std::find(s_->waiters.begin(), s_->waiters.end(), &waiter) == s_->waiters.end()) {
          s_->waiters.push_back(&waiter);
        }
      }
      waiter.WaitAndReset();
    }
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      std::erase(s_->waiters, &waiter);
    }
    on_done.Stop();
    return result;
  }

  std::shared_ptr<State> s_;
};

// A case of Select that receives from ch; fn gets the value, or nullopt when ch is closed and
// drained.
template <class T, class F>
struct RecvCase {
  Chan<T> ch;
  F fn;
  std::optional<std::optional<T>> got;

  bool TryLocked() {
    auto& s = *ch.s_;
    if (!s.q.empty()) {
      got.emplace(std::move(s.q.front()));
      s.q.pop_front();
      ch.NotifyLocked();
      return true;
    }
    if (s.closed) {
      got.emplace(std::nullopt);
      return true;
    }
    return false;
  }
  std::mutex& Mu() { return ch.s_->mu; }
  std::vector<chan_detail::Waiter*>& Waiters() { return ch.s_->waiters; }
  void Fire() { fn(std::move(*got)); }
};

template <class T, class F>
RecvCase<T, F> OnRecv(const Chan<T>& ch, F fn) {
  return RecvCase<T, F>{ch, std::move(fn), std::nullopt};
}

// A case of Select that sends v on ch; fn runs once it was queued. A closed channel never fires.
template <class T, class F>
struct SendCase {
  Chan<T> ch;
  std::optional<T> v;
  F fn;

  bool TryLocked() {
    auto& s = *ch.s_;
    if (s.closed || s.q.size() >= s.cap) return false;
    s.q.push_back(std::move(*v));
    ch.NotifyLocked();
    return true;
  }
  std::mutex& Mu() { return ch.s_->mu; }
  std::vector<chan_detail::Waiter*>& Waiters() { return ch.s_->waiters; }
  void Fire() { fn(); }
};

template <class T, class F>
SendCase<T, F> OnSend(const Chan<T>& ch, T v, F fn) {
  return SendCase<T, F>{ch, std::optional<T>(std::move(v)), std::move(fn)};
}

namespace chan_detail {

template <class... C>
int TryCases(unsigned start, C&... cases) {
  constexpr unsigned n = sizeof...(C);
  int fired = -1;
  // A Select on the context alone has no case to try (and nothing to take a remainder by).
  if constexpr (n > 0) {
    for (unsigned k = 0; k < n && fired < 0; ++k) {
      unsigned want = (start + k) % n;
      unsigned idx = 0;
      [[maybe_unused]] auto try_one = [&](auto& c) {
        if (idx++ != want || fired >= 0) return;
        std::lock_guard<std::mutex> lock(c.Mu());
        if (c.TryLocked()) fired = static_cast<int>(want);
      };
      (try_one(cases), ...);
    }
  }
  return fired;
}

template <class... C>
void FireCase(int which, C&... cases) {
  int idx = 0;
  [[maybe_unused]] auto fire = [&](auto& c) {
    if (idx++ == which) c.Fire();
  };
  (fire(cases), ...);
}

}  // namespace chan_detail

// Waits until one case can proceed or ctx ends. Runs the chosen case's function and returns its
// index (in argument order), or returns -1 when ctx ended first. Ready cases are chosen in a
// random order, so no channel starves another.
template <class... C>
int Select(const Context& ctx, C... cases) {
  constexpr unsigned n = sizeof...(C);
  unsigned start = chan_detail::RandomStart(n);
  int fired = chan_detail::TryCases(start, cases...);
  if (fired >= 0) {
    chan_detail::FireCase(fired, cases...);
    return fired;
  }
  chan_detail::Waiter waiter;
  AfterDoneHandle on_done = ctx.AfterDone([&waiter] { waiter.Notify(); });
  [[maybe_unused]] auto reg = [&](auto& c) {
    std::lock_guard<std::mutex> lock(c.Mu());
    c.Waiters().push_back(&waiter);
  };
  (reg(cases), ...);
  for (;;) {
    fired = chan_detail::TryCases(start, cases...);
    if (fired >= 0 || ctx.Done()) break;
    waiter.WaitAndReset();
  }
  [[maybe_unused]] auto unreg = [&](auto& c) {
    std::lock_guard<std::mutex> lock(c.Mu());
    auto& w = c.Waiters();
    if (auto it = std::find(w.begin(), w.end(), &waiter); it != w.end()) w.erase(it);
  };
  (unreg(cases), ...);
  on_done.Stop();
  if (fired >= 0) chan_detail::FireCase(fired, cases...);
  return fired;
}

// Like Select, but returns -1 at once when no case can proceed now.
template <class... C>
int TrySelect(C... cases) {
  int fired = chan_detail::TryCases(chan_detail::RandomStart(sizeof...(C)), cases...);
  if (fired >= 0) chan_detail::FireCase(fired, cases...);
  return fired;
}

}  // namespace quelt
