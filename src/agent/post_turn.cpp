// Post-turn work: every turn that ended without error is counted, and every so many turns the
// long-term memory learns from the conversation in a background task of its own.
#include "agent/agent.h"
#include "agent/model/model_selection.h"
#include "agent/turn/user_context.h"
#include "base/log.h"

namespace quelt::agent {

namespace {

constexpr std::chrono::seconds kMemoryExtractionLimit{120};
// What a hosted user's every-N setting of 0 means.
constexpr int64_t kDefaultCloudEveryNTurns = 5;

}  // namespace

bool Agent::cloudMemoryTurnDue(const std::string& user_id) {
  MutexLock lock(mu_);
  const int64_t every = memoryCfg_.AutoPersist.EveryNTurns;
  const int64_t count = ++userTurnCounts_[user_id];
  if (every < 0) return false;
  return count % (every == 0 ? kDefaultCloudEveryNTurns : every) == 0;
}

void Agent::runPostTurn(const Context& ctx, const std::vector<provider::Message>& messages,
                        int64_t /*tool_calls*/, const std::vector<std::string>& session_ids) {
  int64_t n = 0;
  config::MemoryConfig memory_cfg;
  {
    MutexLock lock(mu_);
    n = ++turnCount_;
    memory_cfg = memoryCfg_;
  }
  const UserContext* user = UserContextFromContext(ctx);
  std::shared_ptr<MemoryHandle> memory = user != nullptr ? user->Memory : memory_;
  const int64_t every = memory_cfg.AutoPersist.EveryNTurns;
  const bool due = user != nullptr ? cloudMemoryTurnDue(user->UserID)
                                   : memory_cfg.AutoPersist.Enabled && every > 0 && n % every == 0;
  if (ctx.Err() || !memory || !memory->Enabled() || !due) return;
  // A turn run on a caller's own provider does not feed the agent's memory.
  if (user == nullptr && hasProviderOverride(ctx)) return;
  auto [epoch, enabled] = memory->writeEpoch();
  if (!enabled) return;
  startMemoryExtraction(ctx, std::move(memory), messages, epoch, session_ids);
}

void Agent::startMemoryExtraction(const Context& ctx, std::shared_ptr<MemoryHandle> memory,
                                  std::vector<provider::Message> messages, uint64_t epoch,
                                  std::vector<std::string> session_ids) {
  // The task keeps the turn's values but not its cancellation: the turn is over.
  auto [task_ctx, cancel] = WithTimeout(WithoutCancel(ctx), kMemoryExtractionLimit);
  MaintenanceWork work = takeMaintenanceWork();
  if (!work.refusal.empty()) {
    cancel();
    return;
  }
  // While the lease is held, a drain or maintenance stops the task through it.
  uint64_t key = 0;
  {
    MutexLock lock(inFlightMu_);
    key = ++maintenanceWorkerSeq_;
    maintenanceWorkerCancels_[key] = cancel;
  }
  auto release = [this, key, cancel = cancel, release_work = std::move(work.release)] {
    {
      MutexLock lock(inFlightMu_);
      maintenanceWorkerCancels_.erase(key);
    }
    release_work();
    cancel();
  };
  const std::string configured_model = memoryConfig().AutoPersist.Model;
  postTurnTasks_.Go([this, task_ctx = task_ctx, memory = std::move(memory),
                     messages = std::move(messages), epoch, session_ids = std::move(session_ids),
                     configured_model, release = std::move(release)] {
    Context run_ctx = provider::WithoutReasoningEffort(task_ctx);
    providerRuntimeSnapshot snapshot = executionCatalogSnapshot(run_ctx);
    std::string model = configured_model.empty() ? snapshot.model : configured_model;
    if (snapshot.catalogEnabled) {
      // Extraction is light work: the catalogue model's "low" level when it has one.
      std::string effort;
      if (Error err = bindCatalog(snapshot, model, "low", &effort)) {
        release();
        return;
      }
      model = snapshot.model;
      run_ctx = provider::WithReasoningEffort(run_ctx, effort);
    } else {
      snapshot = snapshot.forModel(model);
    }
    if (snapshot.provider) {
      memory->autoPersistMemoryAtEpoch(run_ctx, snapshot.provider, model, epoch, messages,
                                       session_ids);
    }
    release();
  });
}

}  // namespace quelt::agent
