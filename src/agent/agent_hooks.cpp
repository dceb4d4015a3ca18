// The Agent's small operations besides the bus: where a session's files live, content sessions,
// the hooks front ends inject after construction, tenant-limit exemptions and the events the app
// server emits through the agent.
#include <atomic>

#include "agent/agent.h"
#include "agent/logs/chat_log.h"
#include "agent/run/run_session_id.h"
#include "agent/turn/image_describer.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/user_config.h"
#include "session/errors.h"
#include "session/ids.h"

namespace quelt::agent {

namespace {

// Only the address serves as the context key, which keeps it apart from other packages' keys; the
// value is not read.
const char tenantLimitExemptKey = 0;

// "" for a session that has no folder (one that is never stored).
std::string workspaceOf(const session::Session& s) {
  return s.Dir().empty() ? std::string() : s.WorkspacePath();
}

}  // namespace

Context ContextWithTenantLimitExempt(const Context& ctx) {
  return WithValue(ctx, &tenantLimitExemptKey, true);
}

// A context without the mark and one marked false give the same answer.
bool TenantLimitExemptFromContext(const Context& ctx) {
  const bool* exempt = ctx.ValueAs<bool>(&tenantLimitExemptKey);
  return exempt != nullptr && *exempt;
}

// --- Session workspace and content sessions
// -------------------------------------------------------

std::string Agent::SessionWorkspace(std::string_view session_id) {
  // With personal content a session must already exist, so an unknown id gives "". The other
  // branch acquires the session and answers its path.
  if (personalContent_) {
    auto s = webContentSession(session_id);
    return s.ok() ? workspaceOf(**s) : std::string();
  }
  auto id = session::ValidateSessionID(session_id);
  if (!id.ok()) return "";
  auto [s, release] = sessions_->Acquire(Background(), "web", *id);
  // The path is copied out before the release, after which the session must not be used here.
  std::string workspace = workspaceOf(*s);
  release();
  return workspace;
}

// Answers from a metadata snapshot, without acquiring the session. A stored workspace wins;
// otherwise it is the "workspace" folder in the session's own directory. Any lookup failure gives
// "".
std::string Agent::SessionWorkspaceRoot(std::string_view session_id) {
  auto metadata = sessions_->ReadMetadataSnapshot(Background(), session_id);
  if (!metadata.ok()) return "";
  if (std::string_view stored = TrimSpace(metadata->Workspace); !stored.empty()) {
    return std::string(stored);
  }
  auto dir = sessions_->SessionDirectory(session_id);
  return dir.ok() ? filepath::Join(*dir, "workspace") : std::string();
}

// Picks the folder for a conversation without a project: the stored workspace first, then the
// session's own folder if it already has messages, then a folder under the user's task folder.
// Only that last choice is written to the metadata, so later calls return at the first step.
Result<std::string> Agent::noProjectWorkspace(const Context& ctx, session::Session& s) {
  // Metadata() answers a copy: keep it alive while the trimmed view points into it.
  const std::string stored_workspace = s.Metadata().Workspace;
  if (std::string_view stored = TrimSpace(stored_workspace); !stored.empty()) {
    return std::string(stored);
  }
  // The history has to be loaded before ArchivedMessages is asked, or an older conversation could
  // look empty and be moved to the task folder.
  if (Error err = s.EnsureHistory(ctx)) return err;
  // A conversation that began before a task folder was set keeps its own folder.
  if (!s.ArchivedMessages(ctx).empty()) return s.WorkspacePath();
  auto user = config::LoadUserConfig(homePath_);
  if (!user.ok() || !user->Desktop) return s.WorkspacePath();
  const std::string task_folder(TrimSpace(user->Desktop->TaskFolder));
  // A relative path would depend on the process's current directory, so it is treated like an
  // unset one.
  if (task_folder.empty() || !filepath::IsAbs(task_folder)) return s.WorkspacePath();
  // With task folder /home/u/tasks and a session directory ending in s-fresh, the workspace is
  // /home/u/tasks/s-fresh.
  const std::string workspace = filepath::Join(task_folder, filepath::Base(s.Dir()));
  // Set only while still empty: a workspace stored meanwhile by someone else wins.
  session::MetadataResult updated =
      s.UpdateMetadata(ctx, "", [&workspace](session::SessionMetadata* proposed) {
        if (TrimSpace(proposed->Workspace).empty()) proposed->Workspace = workspace;
        return Error();
      });
  if (updated.Err) return updated.Err;
  // Answers what was stored, not what was proposed, so a caller that lost the race gets the
  // winner's folder.
  return updated.Metadata.Workspace;
}

bool Agent::WebSessionListed(std::string_view session_id) {
  return sessions_->WebSessionListed(Background(), session_id);
}

// Without personal content any valid id is answered through Get. With it, the session must exist
// and must not be in the middle of deletion.
Result<std::shared_ptr<session::Session>> Agent::webContentSession(std::string_view session_id) {
  if (!personalContent_) {
    auto id = session::ValidateSessionID(session_id);
    if (!id.ok()) return id.err();
    return sessions_->Get(Background(), "web", *id);
  }
  auto id = canonicalRunSessionID(session_id);
  if (!id.ok()) return id.err();
  bool deleting = false;
  {
    // The lock covers only the set lookup; the session store is called without it.
    MutexLock lock(inFlightMu_);
    deleting = deletingSessions_.contains(*id);
  }
  // Callers test for either: the conversation is gone, and there is no such file.
  if (deleting) return Errorf("%w: %w", session::ErrSessionDeleted, ErrNotExist);
  return sessions_->GetExisting(Background(), "web", *id);
}

// Callers must call release after each success and not use the session afterwards. The web profile
// hands out a real release; the others keep a shared pointer and need none.
Result<Agent::ContentSession> Agent::acquireContentSession(std::string_view session_id) {
  if (runtimeProfile_ == kRuntimeProfileWeb) {
    auto id = session::ValidateSessionID(session_id);
    if (!id.ok()) return id.err();
    auto [s, release] = sessions_->Acquire(Background(), "web", *id);
    return ContentSession{std::move(s), std::move(release)};
  }
  auto s = webContentSession(session_id);
  if (!s.ok()) return s.err();
  return ContentSession{std::move(*s), [] {}};
}

// A turn counts as executing while tool work is outstanding too: executing false with toolWork at
// 1 still gives true. An invalid id gives false.
bool Agent::IsSessionExecuting(std::string_view session_id) {
  auto id = canonicalRunSessionID(session_id);
  if (!id.ok()) return false;
  MutexLock lock(inFlightMu_);
  runControl_->assertInFlightHeld();
  std::shared_ptr<inFlightTurn> owner = runControl_->ownerLocked(*id);
  return owner && (owner->executing || owner->toolWork > 0);
}

// The request is recorded before the turn is cancelled. A blank source and reason are logged as
// "unknown" and "interrupt_requested", so the log line has no empty fields.
void Agent::InterruptSession(std::string_view session_id, std::string_view source,
                             std::string_view reason, std::string_view op_id) {
  std::string_view who = TrimSpace(source);
  std::string_view why = TrimSpace(reason);
  if (who.empty()) who = "unknown";
  if (why.empty()) why = "interrupt_requested";
  log::Info("interrupt requested", "session", session_id, "op", op_id, "source", who, "reason",
            why);
  if (runtimeProfile_ != kRuntimeProfileWeb) {
    chatLog(SessionWorkspace(session_id), "INTERRUPT",
            Sprintf("source=%s reason=%s op_id=%s", who, why, op_id));
  }
  cancelInFlight(session_id);
}

// A blank id or section writes nothing, and neither does the web profile, which keeps no chat log
// here.
void Agent::LogSessionEvent(std::string_view session_id, std::string_view section,
                            std::string_view content) {
  std::string_view id = TrimSpace(session_id);
  std::string_view title = TrimSpace(section);
  if (id.empty() || title.empty() || runtimeProfile_ == kRuntimeProfileWeb) return;
  chatLog(SessionWorkspace(id), title, content);
}

// --- Hooks ---------------------------------------------------------------------------------------

void Agent::SetMemoryEnabled(bool enabled) {
  // The flag is kept even when there is no memory store to pass it on to.
  memoryEnabled_.store(enabled);
  if (memory_) memory_->SetEnabled(enabled);
}

agent::MemoryStatus Agent::MemoryStatus() const {
  return agent::MemoryStatus{memory_ ? memory_->StoredSizeBytes() : 0};
}

Error Agent::DeleteStoredMemory() { return memory_ ? memory_->DeleteStoredFiles() : Error(); }

std::shared_ptr<const RuntimeAdapter> Agent::runtimeAdapter() const {
  MutexLock lock(mu_);
  return runtimeAdapter_;
}

// The profile has the last word: runtimeAdapterForProfile may return another adapter than the one
// given. The registry is therefore set from the chosen adapter, not from the argument, so that
// both agree on whether a sandbox is required.
void Agent::SetRuntimeAdapter(std::shared_ptr<const RuntimeAdapter> adapter) {
  std::shared_ptr<const RuntimeAdapter> chosen =
      runtimeAdapterForProfile(runtimeProfile_, std::move(adapter), prepareSandboxAttachments);
  {
    MutexLock lock(mu_);
    runtimeAdapter_ = chosen;
  }
  registry_->SetSandboxRequired(chosen->RequiresSandbox());
  const auto* sandbox = dynamic_cast<const sandboxRuntimeAdapter*>(chosen.get());
  // Any adapter that is not a sandbox one clears the binding, so tools do not keep the workspace
  // of an earlier adapter.
  registry_->SetSandboxBinding(sandbox != nullptr ? sandbox->workspace() : nullptr);
}

void Agent::SetSandboxWorkspace(std::shared_ptr<tools::SandboxWorkspace> workspace) {
  // A null workspace asks for the local adapter, which SetRuntimeAdapter still subjects to the
  // profile; a web agent goes on requiring a sandbox.
  if (!workspace) return SetRuntimeAdapter(std::make_shared<localRuntimeAdapter>());
  SetRuntimeAdapter(
      std::make_shared<sandboxRuntimeAdapter>(std::move(workspace), prepareSandboxAttachments));
}

// Outside a sandbox a missing resolver leaves the context as it is. In a sandbox the run needs a
// user id, a session id, a resolver and a provider in the resolved context, checked in that order,
// so the first one missing names the error.
Result<Context> Agent::autonomousRunContext(const Context& ctx, const std::string& user_id,
                                            const std::string& session_id) const {
  // A copy taken under mu_, so the resolver itself is called with the lock free.
  AutonomousRunContextResolver resolver = autonomousRunContextResolver();
  const bool sandbox = registry_ && registry_->SandboxRequired();
  if (sandbox && (TrimSpace(user_id).empty() || TrimSpace(session_id).empty())) {
    return NewError("web autonomous run requires tenant and session identity");
  }
  if (!resolver) {
    if (!sandbox) return ctx;
    return NewError("web autonomous run requires tenant authority resolver");
  }
  Result<Context> resolved = resolver(ctx, user_id, session_id);
  // A resolver's own error passes through unchanged, and outside a sandbox its context is not
  // checked for a provider.
  if (!resolved.ok() || !sandbox) return resolved;
  if (!hasProviderOverride(*resolved))
    return NewError("web autonomous run requires tenant provider");
  return resolved;
}

void Agent::SetWakeRunHook(WakeRunHook hook) {
  MutexLock lock(mu_);
  wakeRunHook_ = std::move(hook);
}

// Returns a copy so that callers run the hook without holding mu_.
WakeRunHook Agent::wakeRunHookSnapshot() const {
  MutexLock lock(mu_);
  return wakeRunHook_;
}

void Agent::SetAutonomousRunContextResolver(AutonomousRunContextResolver resolver) {
  MutexLock lock(mu_);
  autonomousRunContextResolver_ = std::move(resolver);
}

AutonomousRunContextResolver Agent::autonomousRunContextResolver() const {
  MutexLock lock(mu_);
  return autonomousRunContextResolver_;
}

void Agent::SetCloudProfileResolver(CloudProfileResolver resolver) {
  MutexLock lock(mu_);
  cloudProfileResolver_ = std::move(resolver);
}

// Exemptions are counted per canonical id. Two calls for s1 bring the count to 2; the first
// release leaves 1 and the session stays exempt, the second reaches 0 and removes it. An invalid
// id counts nothing and gets a release that does nothing.
std::function<void()> Agent::exemptSessionFromTenantLimit(std::string_view session_id) {
  auto id = canonicalRunSessionID(session_id);
  if (!id.ok()) return [] {};
  {
    MutexLock lock(inFlightMu_);
    ++tenantLimitExempt_[*id];
  }
  // The flag is shared because copying a std::function copies its captures; with it, all copies of
  // one release together lower the count once.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [this, released, key = *id] {
    if (released->exchange(true)) return;
    MutexLock lock(inFlightMu_);
    auto it = tenantLimitExempt_.find(key);
    if (it != tenantLimitExempt_.end() && --it->second < 1) tenantLimitExempt_.erase(it);
  };
}

// Presence alone is enough, since a count that drops below 1 is erased.
bool Agent::sessionTenantLimitExempt(std::string_view session_id) const {
  auto id = canonicalRunSessionID(session_id);
  if (!id.ok()) return false;
  MutexLock lock(inFlightMu_);
  return tenantLimitExempt_.contains(*id);
}

// --- Skills
// ---------------------------------------------------------------------------------------

Error Agent::RegisterSkillFromDir(std::string_view dir) {
  if (!skillsLoader_) return NewError("skills loader is not configured");
  return skillsLoader_->RegisterSkillFromDir(dir);
}

Error Agent::RegisterSkillFromDirAs(std::string_view dir, std::string_view runtime_name) {
  if (!skillsLoader_) return NewError("skills loader is not configured");
  return skillsLoader_->RegisterSkillFromDirAs(dir, runtime_name);
}

// Registering without a loader is an error, while removing, listing and reloading then simply find
// nothing to do.
int Agent::UnregisterSkillsUnderDir(std::string_view dir) {
  return skillsLoader_ ? skillsLoader_->UnregisterSkillsUnderDir(dir) : 0;
}

std::vector<Skill> Agent::SkillsSnapshot() const {
  return skillsLoader_ ? skillsLoader_->SkillsSnapshot() : std::vector<Skill>();
}

void Agent::ReloadLocalSkills() {
  if (skillsLoader_) skillsLoader_->ReloadSkills();
}

void Agent::SetSkillReloadHook(std::function<void()> hook) {
  if (skillsLoader_) skillsLoader_->SetReloadHook(std::move(hook));
}

// --- Events for the app server -------------------------------------------------------------------

void Agent::EmitChatRunStarted(std::string_view op_id) {
  // Without an op id the marker could not be matched to a run, so none is sent.
  if (op_id.empty()) return;
  auto marker = std::make_shared<protocol::EventChatRunStarted>();
  marker->ID = std::string(op_id);
  emitToGlobal(std::move(marker));
}

void Agent::EmitSkillMarketInstallProgress(
    const protocol::EventSkillMarketInstallProgress& progress) {
  emitToGlobal(std::make_shared<protocol::EventSkillMarketInstallProgress>(progress));
}

void Agent::EmitSkillMarketCatalogChanged() {
  bus_->offerToGlobal(std::make_shared<protocol::EventSkillMarketCatalogChanged>());
}

void Agent::EmitSkillMarketReady() {
  bus_->offerToGlobal(std::make_shared<protocol::EventSkillMarketReady>());
}

}  // namespace quelt::agent
