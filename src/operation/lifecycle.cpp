#include "operation/lifecycle.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "startup/controller.h"
#include "startup/wait_group.h"

namespace quelt::operation {
namespace {

// How often a drain looks whether the last operation has finished.
constexpr std::chrono::milliseconds kDrainPoll{10};
// The lifetime of a follow-up context.
constexpr std::chrono::seconds kFinalizeBudget{10};

}  // namespace

struct Lifecycle::State {
  std::mutex mu;
  bool closed = false;
  bool draining = false;
  uint64_t next = 0;
  std::map<uint64_t, CancelFunc> active;
  std::shared_ptr<startup::WaitGroup> workers = std::make_shared<startup::WaitGroup>();
  std::atomic<const Clock*> clock{&RealClock()};
};

namespace {

// What the done function of one operation releases.
struct Operation {
  uint64_t id = 0;
  CancelFunc cancel;
  AfterDoneHandle service_link;
  std::atomic<bool> finished{false};
};

}  // namespace

Lifecycle::Lifecycle() : s_(std::make_shared<State>()) {}

Lifecycle::~Lifecycle() = default;

Result<Admitted> Lifecycle::Begin(const Context& request, const Context& service,
                                  std::chrono::nanoseconds budget) {
  if (Error err = request.Err()) return err;
  if (Error err = service.Err()) return err;

  auto op = std::make_shared<Operation>();
  Context ctx;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->closed || s_->draining) return Canceled;
    std::tie(ctx, op->cancel) = WithTimeout(WithoutCancel(request), budget);
    op->id = ++s_->next;
    s_->active.emplace(op->id, op->cancel);
    s_->workers->Add(1);
  }
  // Registered outside the lock: a service context that ended meanwhile cancels at once, on
  // this thread.
  op->service_link = service.AfterDone(op->cancel);

  auto done = [state = s_, op] {
    if (op->finished.exchange(true)) return;
    op->service_link.Stop();
    op->cancel();
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->active.erase(op->id);
    }
    state->workers->Done();
  };
  return Admitted{std::move(ctx), std::move(done)};
}

Error Lifecycle::Drain(const Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->draining = true;
  }
  std::unique_ptr<Ticker> ticker = s_->clock.load()->NewTicker(kDrainPoll);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (s_->active.empty()) return Error();
    }
    if (!ticker->C.Recv(ctx)) return ctx.Err();
  }
}

void Lifecycle::Resume() {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->draining = false;
}

Error Lifecycle::Close(const Context& ctx) {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->closed = true;
    for (const auto& [id, cancel] : s_->active) cancels.push_back(cancel);
  }
  // Cancelled outside the lock: a cancellation callback may finish its operation at once.
  for (const CancelFunc& cancel : cancels) cancel();
  return startup::Wait(
      ctx, [workers = s_->workers] { workers->Wait(); }, waits_);
}

void Lifecycle::SetClock(const Clock& clock) { s_->clock.store(&clock); }

std::pair<Context, CancelFunc> Finalize(const Context& ctx) {
  return WithTimeout(WithoutCancel(ctx), kFinalizeBudget);
}

}  // namespace quelt::operation
