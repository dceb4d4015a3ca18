/*
 * Implements cancellation with shared State objects and keeps values apart from them in an
 * immutable linked chain, so either can be passed on without the other. A child registers a
 * callback on its parent's State; State::Cancel marks the state done, wakes waiters and runs the
 * callbacks, which cancel descendants in turn. A child holds its parent strongly through
 * parent_link, while timers, cancel functions and those callbacks hold states weakly, so dropped
 * contexts can be freed. User callbacks run with the state's mutex released.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/timer_service.h"

namespace quelt {
namespace {

// now + d, saturating at the clock's limits: a time-out too long to represent means "never".
template <class C>
typename C::time_point SaturatingAfter(std::chrono::nanoseconds d) {
  using Dur = typename C::duration;
  // The raw counts of d and the clock are added directly, so both must be in nanoseconds.
  static_assert(std::is_same_v<Dur, std::chrono::nanoseconds>);
  typename Dur::rep sum;
  if (__builtin_add_overflow(C::now().time_since_epoch().count(), d.count(), &sum)) {
    // With d = nanoseconds::max() and a positive clock reading the sum overflows, giving max(); a
    // negative d that underflows gives min().
    return d.count() > 0 ? C::time_point::max() : C::time_point::min();
  }
  return typename C::time_point(Dur(sum));
}

}  // namespace

namespace ctx_detail {

struct Node {
  const void* key;
  std::any value;
  std::shared_ptr<const Node> parent;
};

struct State : std::enable_shared_from_this<State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Context::Clock::time_point> deadline;
  // Ordered by id, so callbacks run in registration order.
  std::map<uint64_t, std::function<void()>> callbacks;
  // Ids start at 1 because 0 means "not registered" in a handle and "nothing running" in
  // running_id.
  uint64_t next_id = 1;
  uint64_t running_id = 0;
  std::thread::id running_thread;
  uint64_t timer_id = 0;
  AfterDoneHandle parent_link;

  ~State() {
    // A context dropped without being cancelled no longer needs its deadline timer.
    if (timer_id != 0 && !done) timer_detail::Cancel(timer_id);
  }

  // The first call wins and fixes err; later calls return at once.
  void Cancel(const Error& e) {
    uint64_t timer = 0;
    AfterDoneHandle link;
    {
      std::unique_lock<std::mutex> lock(mu);
      if (done) return;
      done = true;
      err = e;
      timer = timer_id;
      // Moved out so that Stop, which takes the parent's mutex and may wait, runs below without
      // this mutex held.
      link = std::move(parent_link);
      cv.notify_all();
      // Restarts from begin() each time, because a running callback may unregister later ones
      // while the lock is released.
      while (!callbacks.empty()) {
        auto it = callbacks.begin();
        std::function<void()> fn = std::move(it->second);
        running_id = it->first;
        running_thread = std::this_thread::get_id();
        // Erased before it runs, so a concurrent Stop finds no entry and waits on running_id
        // instead.
        callbacks.erase(it);
        lock.unlock();
        fn();
        lock.lock();
        running_id = 0;
        cv.notify_all();
      }
    }
    if (timer) timer_detail::Cancel(timer);
    // The parent no longer needs to tell us it ended.
    link.Stop();
  }
};

}  // namespace ctx_detail

using ctx_detail::State;

AfterDoneHandle::AfterDoneHandle(AfterDoneHandle&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

AfterDoneHandle& AfterDoneHandle::operator=(AfterDoneHandle&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

AfterDoneHandle::~AfterDoneHandle() { Stop(); }

bool AfterDoneHandle::Stop() {
  if (!state_ || id_ == 0) return false;
  // The local reference keeps the mutex alive during the wait, and being declared before the lock
  // it is released after it. Emptying the handle makes a second Stop return false.
  auto state = std::move(state_);
  uint64_t id = id_;
  id_ = 0;
  std::unique_lock<std::mutex> lock(state->mu);
  if (state->callbacks.erase(id)) return true;
  // Already ran or running: wait until it has finished, unless we are inside it.
  if (state->running_thread != std::this_thread::get_id()) {
    // Compares with this handle's own id, so another callback that is still running does not hold
    // it up.
    state->cv.wait(lock, [&] { return state->running_id != id; });
  }
  return false;
}

Context::Context() = default;

Context::Context(std::shared_ptr<State> state, std::shared_ptr<const ctx_detail::Node> values)
    : state_(std::move(state)), values_(std::move(values)) {}

Context Context::Background() { return Context(); }

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->done;
}

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  if (!state_) {
    // Never done: block forever, as waiting on a context without cancellation does.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  // The steady clock keeps wall-clock adjustments from changing the wait. The predicate's final
  // value is returned, so a context that ends right at the time-out still counts as ended.
  return state_->cv.wait_until(lock, SaturatingAfter<std::chrono::steady_clock>(timeout),
                               [&] { return state_->done; });
}

AfterDoneHandle Context::AfterDone(std::function<void()> fn) const {
  AfterDoneHandle h;
  if (!state_) return h;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Checked under the same lock in which Cancel sets done: fn is either registered before the
    // callbacks are drained or run below, never missed.
    if (!state_->done) {
      h.state_ = state_;
      h.id_ = state_->next_id++;
      state_->callbacks.emplace(h.id_, std::move(fn));
      return h;
    }
  }
  fn();
  return h;
}

// The innermost entry wins, so a later WithValue with the same key shadows an earlier one. Keys
// compare by address, and the result points into a node, valid while some context holds that node.
const std::any* Context::Value(const void* key) const {
  for (const ctx_detail::Node* n = values_.get(); n; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  if (parent.state_) {
    std::lock_guard<std::mutex> lock(parent.state_->mu);
    state->deadline = parent.state_->deadline;
  }
  std::weak_ptr<State> weak = state;
  // Weak because the callback is stored in the parent's own state; a strong reference would be a
  // cycle.
  std::weak_ptr<State> parent_weak = parent.state_;
  // A child ends with its parent's error (Canceled or DeadlineExceeded).
  AfterDoneHandle link = parent.AfterDone([weak, parent_weak] {
    auto s = weak.lock();
    if (!s) return;
    Error e = Canceled;
    if (auto p = parent_weak.lock()) {
      std::lock_guard<std::mutex> lock(p->mu);
      e = p->err;
    }
    s->Cancel(e);
  });
  {
    std::lock_guard<std::mutex> lock(state->mu);
    // If the parent ended meanwhile, the link is not stored and unregisters itself when this
    // function returns.
    if (!state->done) state->parent_link = std::move(link);
  }
  Context child(state, parent.values_);
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(Canceled);
  };
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point d) {
  auto pd = parent.Deadline();
  // A parent ending at 10:00 already covers a child asked to end at 11:00, so no second timer is
  // needed.
  if (pd && *pd <= d) return WithCancel(parent);
  auto [child, cancel] = WithCancel(parent);
  auto state = child.state_;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->deadline = d;
  }
  const auto now = Context::Clock::now();
  if (d <= now) {
    // If the parent had already ended, this does nothing and the child keeps the parent's error.
    state->Cancel(DeadlineExceeded);
    return {child, cancel};
  }
  const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(d - now);
  std::weak_ptr<State> weak = state;
  uint64_t id =
      timer_detail::Schedule(SaturatingAfter<std::chrono::steady_clock>(remaining), [weak] {
        if (auto s = weak.lock()) s->Cancel(DeadlineExceeded);
      });
  bool cancelled_meanwhile = false;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    // The context may end before its timer id is recorded. Cancel then saw timer_id 0 and left the
    // timer alone, so it is cancelled here.
    if (state->done) {
      cancelled_meanwhile = true;
    } else {
      state->timer_id = id;
    }
  }
  if (cancelled_meanwhile) timer_detail::Cancel(id);
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, SaturatingAfter<Context::Clock>(timeout));
}

// Shares the parent's state, so both contexts end together; the parent's own chain is unchanged.
Context WithValue(const Context& parent, const void* key, std::any value) {
  auto node = std::make_shared<const ctx_detail::Node>(
      ctx_detail::Node{key, std::move(value), parent.values_});
  return Context(parent.state_, std::move(node));
}

Context WithoutCancel(const Context& parent) { return Context(nullptr, parent.values_); }

Error SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

}  // namespace quelt
