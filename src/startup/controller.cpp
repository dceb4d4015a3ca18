#include "startup/controller.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/log.h"
#include "startup/wait_group.h"

namespace quelt::startup {
namespace {

// Recoveries at least this slow are logged, so a slow start can be traced to its step.
constexpr std::chrono::seconds kSlowRecovery{1};

struct Recovery {
  std::string name;
  RecoverFunc run;
};

}  // namespace

struct Controller::State {
  State() { std::tie(ctx, cancel) = WithCancel(Background()); }

  std::mutex mu;
  std::atomic<bool> open{false};
  bool closed = false;
  Error err;
  // Written only by the building task before Release (see the header), so not under mu.
  std::vector<Recovery> recoveries;
  std::vector<StarterFunc> starters;
  quelt::Context ctx;
  CancelFunc cancel;
  std::shared_ptr<WaitGroup> workers = std::make_shared<WaitGroup>();
  std::atomic<const Clock*> clock{&RealClock()};
  // Runs the waits of CloseContext; declared last so it is joined before the rest goes away.
  TaskGroup waits;
};

Controller New() { return Controller(std::make_shared<Controller::State>()); }

Error Controller::Recover(std::string name, RecoverFunc run) const {
  if (!s_) return run();
  s_->recoveries.push_back(Recovery{std::move(name), std::move(run)});
  return Error();
}

void Controller::Start(StarterFunc starter) const {
  if (!s_) {
    starter(Background());
    return;
  }
  s_->starters.push_back(std::move(starter));
}

void Controller::Fail(std::string_view name, const Error& err) const {
  if (!s_ || !err) return;
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->err = Join(s_->err, Wrap(err, name));
}

Error Controller::Check() const {
  if (!s_) return Error();
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->closed) return ErrRuntimeClosed;
  return s_->err;
}

Error Controller::Release(const MarkFunc& mark) const {
  if (!s_) return Error();
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->closed) return ErrRuntimeClosed;
  if (s_->err) return s_->err;
  if (s_->open.load()) return Error();
  if (Error err = mark()) return err;

  // Taken out before running: anything registered from inside a step or starter stays behind
  // and never runs, as for any registration after the release.
  std::vector<Recovery> recoveries = std::exchange(s_->recoveries, {});
  std::vector<StarterFunc> starters = std::exchange(s_->starters, {});
  const Clock& clock = *s_->clock.load();
  for (Recovery& step : recoveries) {
    const Time began = clock.Now();
    Error err = step.run();
    const auto elapsed = clock.Since(began);
    if (elapsed >= kSlowRecovery) {
      log::Warn("slow startup recovery", "step", step.name, "elapsed_ms",
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
    if (err) {
      s_->err = Wrap(err, "recover " + step.name);
      return s_->err;
    }
  }
  s_->open.store(true);
  for (StarterFunc& starter : starters) starter(s_->ctx);
  return Error();
}

bool Controller::IsOpen() const { return !s_ || s_->open.load(); }

quelt::Context Controller::Context() const { return s_ ? s_->ctx : Background(); }

void Controller::Go(const quelt::Context& ctx, RunFunc run, TaskGroup& owner) const {
  if (!s_) {
    owner.Go([ctx, run = std::move(run)] { run(ctx); });
    return;
  }
  s_->workers->Add(1);
  owner.Go([ctx, run = std::move(run), workers = s_->workers] {
    if (!ctx.Done()) run(ctx);
    workers->Done();
  });
}

Error Controller::CloseContext(const quelt::Context& ctx) const {
  if (!s_) return Error();
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->closed = true;
    s_->open.store(false);
    s_->cancel();
  }
  return Wait(
      ctx, [workers = s_->workers] { workers->Wait(); }, s_->waits);
}

void Controller::Close() const { CloseContext(Background()).IgnoreError(); }

void Controller::SetClock(const Clock& clock) const {
  if (s_) s_->clock.store(&clock);
}

Error Wait(const quelt::Context& ctx, std::function<void()> join, TaskGroup& owner) {
  Chan<bool> joined(1);
  owner.Go([joined, join = std::move(join)] {
    join();
    joined.TrySend(true);
  });
  if (joined.Recv(ctx)) return Error();
  return ctx.Err();
}

}  // namespace quelt::startup
