// The desktop schedule runner of the app server: built at construction outside web mode over the
// stopping schedule repository, started by the final start-up step in desktop mode only.
#include <memory>

#include "agent/agent.h"
#include "desktop/settings.h"
#include "frontend/appserver/server.h"
#include "frontend/exec/turn_runner.h"
#include "frontend/scheduler/scheduler.h"

namespace quelt::appserver {
namespace {

// The runner's view of the process's agent: the headless runner's port plus the provider checks.
class SchedulerAgent final : public scheduler::Agent {
 public:
  explicit SchedulerAgent(std::shared_ptr<agent::Agent> agent)
      : agent_(agent), port_(std::move(agent)) {}

  Error Submit(const Context& ctx, std::unique_ptr<protocol::Op> op) override {
    return port_.Submit(ctx, std::move(op));
  }
  std::shared_ptr<agent::LossAwareSubscription> SubscribeLossAware() override {
    return port_.SubscribeLossAware();
  }
  Result<agent::EventPtr> Request(const Context& ctx, std::unique_ptr<protocol::Op> op) override {
    return port_.Request(ctx, std::move(op));
  }
  bool ProviderConfigured() override { return agent_->ProviderConfigured(); }
  bool QuotaBlocked(const Context& ctx) override {
    return agent_->providerState().QuotaBlocked(ctx);
  }

 private:
  std::shared_ptr<agent::Agent> agent_;
  exec::AgentPort port_;
};

}  // namespace

void Server::buildDesktopScheduler() {
  if (WebMode() || !agent_) return;
  scheduler::Hooks hooks;
  std::weak_ptr<ChatRuns> runs = chatRuns_;
  hooks.onRunStart = [runs](const scheduler::ActiveRun& run) {
    if (std::shared_ptr<ChatRuns> r = runs.lock()) {
      r->scheduleRunStarted(run.OpID, run.effectiveAgentSessionID(), run.Title, run.Message);
    }
  };
  hooks.onRunFinish = [runs](const scheduler::ActiveRun& run) {
    if (std::shared_ptr<ChatRuns> r = runs.lock()) r->scheduleRunFinished(run.OpID);
  };
  if (desktopStore_) {
    desktop::Store store = *desktopStore_;
    hooks.storeLanguage = [store]() -> Result<std::string> {
      QUELT_ASSIGN_OR_RETURN(desktop::Settings settings, desktop::GetSettings(store));
      return settings.Language;
    };
  }
  scheduler_ =
      scheduler::Scheduler::New(scheduleRepository_, std::make_shared<SchedulerAgent>(agent_),
                                std::move(hooks), services_.SchedulerClock);
}

}  // namespace quelt::appserver
