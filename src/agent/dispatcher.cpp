// Operation dispatch: every submitted operation runs through dispatchOp, in a task of its own.
// dispatchOp routes by the operation's concrete kind to exactly one handler; kinds whose handler
// is not built yet are answered "unimplemented", so that a front end waiting on the answer is
// always released while the agent is open. Whatever a handler throws is caught here: one
// operation's fault never ends the process or touches the other operations.
#include <exception>

#include "agent/agent.h"
#include "agent/model/model_selection.h"
#include "agent/protocol_views.h"
#include "agent/services/mcp_result.h"
#include "agent/turn_complete.h"
#include "base/format.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"

namespace quelt::agent {

namespace {

// The kinds whose handler takes one unit of maintenance work for its whole run.
bool maintenanceGuarded(const protocol::Op& op) {
  // These kinds are admitted before routing. Provider-state operations are absent because they ask
  // for maintenance work themselves, through the hooks from providerStateHooks.
  return dynamic_cast<const protocol::OpDeleteSession*>(&op) != nullptr ||
         dynamic_cast<const protocol::OpForkSession*>(&op) != nullptr ||
         dynamic_cast<const protocol::OpToggleMCPServer*>(&op) != nullptr ||
         dynamic_cast<const protocol::OpReloadSkills*>(&op) != nullptr;
}

// Runs fn(op) when op is a T; says whether it was.
template <class T, class Fn>
bool when(const protocol::Op& op, Fn&& fn) {
  // The pointer form of the cast yields null on a mismatch and does not throw, so trying one kind
  // after another is cheap to express.
  const auto* typed = dynamic_cast<const T*>(&op);
  if (typed == nullptr) return false;
  fn(*typed);
  return true;
}

}  // namespace

// Admits, routes and, on a fault, answers one operation. The error answer is sent after the try
// block, when unwinding has already given back any maintenance work.
void Agent::dispatchOp(const Context& ctx, std::shared_ptr<protocol::Op> op) {
  // Taken before the try block because the fault path below still needs both.
  const std::string id = protocol::OpID(op.get());
  const std::string tag(protocol::OpType(op.get()));
  std::string fault;
  try {
    if (!op) {
      answerUnhandled(id, tag);
      return;
    }
    std::function<void()> release_maintenance;
    if (maintenanceGuarded(*op)) {
      // On refusal admitMaintenanceWork has already sent the error, so returning without another
      // answer is right.
      auto admitted = admitMaintenanceWork(id);
      if (!admitted) return;
      release_maintenance = std::move(*admitted);
    }
    // Gives the work back on a normal return and on a throw alike. It captures by reference, so
    // release_maintenance must be declared before it and outlive it; for unguarded kinds the
    // function is empty and nothing is called.
    ScopeExit release{[&release_maintenance] {
      if (release_maintenance) release_maintenance();
    }};
    if (!routeOp(ctx, *op, id)) answerUnhandled(id, tag);
    return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  log::Default().Error("dispatchOp panic", "op", tag, "panic", fault);
  answerError(id, "panic", fault);
  // A failed user turn therefore gets two events, the "panic" error and then the turn's end. The
  // cast of a null op yields null, so that case gets just the error.
  if (dynamic_cast<const protocol::OpUserTurn*>(op.get()) != nullptr) {
    // The front end waits for the end of the turn, not for an error.
    answer(NewTurnComplete(id, "error"));
  }
}

// Tries the kinds in turn. The chain stops at the first match because when() returns true after
// running the handler, so at most one handler runs. False means no kind matched, and the caller
// then answers "unimplemented"; a new kind needs a line here to be handled.
bool Agent::routeOp(const Context& ctx, const protocol::Op& op, const std::string& id) {
  using namespace protocol;
  return when<OpUserTurn>(op, [&](const auto& o) { handleUserTurn(ctx, o, id); }) ||
         when<OpListSessions>(op, [&](const auto&) { handleListSessions(id); }) ||
         when<OpDeleteSession>(op, [&](const auto& o) { handleDeleteSession(o, id); }) ||
         when<OpForkSession>(op, [&](const auto& o) { handleForkSession(o, id); }) ||
         when<OpGetMessages>(op, [&](const auto& o) { handleGetMessages(ctx, o, id); }) ||
         when<OpCreateSession>(op, [&](const auto& o) { dispatchCreateSession(o); }) ||
         when<OpUpdateSessionMetadata>(op,
                                       [&](const auto& o) {
                                         // Update and read share this function. The update passes
                                         // its mutation id, a patch and the submitter's context.
                                         dispatchSessionMetadataContext(ctx, id, o.SessionID,
                                                                        o.MutationID, &o.Patch,
                                                                        {o.SSHModelPolicy});
                                       }) ||
         when<OpGetSessionMetadata>(op,
                                    [&](const auto& o) {
                                      // The null patch and empty mutation id make this a read, and
                                      // the background context lets it finish even if the
                                      // submitter's context is cancelled.
                                      dispatchSessionMetadataContext(Background(), id, o.SessionID,
                                                                     "", nullptr, {});
                                    }) ||
         when<OpGetSessionGoal>(op, [&](const auto& o) { handleGetSessionGoal(o, id); }) ||
         when<OpUpdateSessionGoal>(op, [&](const auto& o) { handleUpdateSessionGoal(o, id); }) ||
         when<OpListSubagents>(op, [&](const auto& o) { handleListSubagents(o.SessionID, id); }) ||
         when<OpListMCPServers>(op, [&](const auto&) { handleListMCPServers(id); }) ||
         when<OpToggleMCPServer>(op, [&](const auto& o) { handleToggleMCPServer(o, id); }) ||
         when<OpListSkills>(op, [&](const auto&) { handleListSkills(id); }) ||
         when<OpReloadSkills>(op, [&](const auto&) { handleReloadSkills(id); }) ||
         when<OpSteer>(op, [&](const auto& o) { dispatchSteer(o, id); }) ||
         when<OpCompactSession>(op, [&](const auto& o) { dispatchCompactSession(ctx, o, id); }) ||
         when<OpSaveProviderConfig>(op,
                                    [&](const auto& o) { dispatchLocalProviderConfig(o, id); }) ||
         when<OpGetProviderState>(op,
                                  [&](const auto&) {
                                    // A read: it answers even when the submitter has gone.
                                    providerState().dispatchProviderStateWithAccess(
                                        Background(), id, "", "", nullptr, "", nullptr,
                                        providerStateHooks());
                                  }) ||
         when<OpMutateProviderState>(op,
                                     [&](const auto& o) {
                                       // Unlike the read above, a mutation keeps the submitter's
                                       // context, and it passes a non-null patch.
                                       providerState().dispatchProviderStateWithAccess(
                                           ctx, id, o.MutationID, o.Mode, &o.Patch, o.PersonalOwner,
                                           o.VerifyPersonalToken, providerStateHooks());
                                     }) ||
         when<OpGetModelCatalog>(op,
                                 [&](const auto&) {
                                   auto event = std::make_shared<EventModelCatalog>();
                                   event->ID = id;
                                   event->Catalog = catalogView();
                                   answer(std::move(event));
                                 }) ||
         when<OpResolveModelSelection>(
             op,
             [&](const auto& o) {
               answer(dispatchModelSelection(ctx, providerState(), catalogRuntime_.get(), o));
             }) ||
         when<OpGetRunState>(op, [&](const auto& o) { runLifecycle_->dispatchRunState(ctx, o); }) ||
         when<OpInterrupt>(op, [&](const auto& o) { runLifecycle_->dispatchInterrupt(o); }) ||
         when<OpCommitRunInteraction>(
             op, [&](const auto& o) { runLifecycle_->dispatchRunInteraction(o); }) ||
         when<OpMaintenance>(op, [&](const auto& o) { maintenance_->dispatchMaintenance(o); }) ||
         when<OpWorkLease>(op, [&](const auto& o) { maintenance_->dispatchWorkLease(o); });
}

void Agent::answerError(const std::string& id, std::string code, std::string message) {
  answer(newErrorEvent(id, std::move(code), std::move(message)));
}

// Used for a null op, for a kind without a route, and for an MCP toggle that is not supported.
void Agent::answerUnhandled(const std::string& id, std::string_view tag) {
  log::Default().Debug("agent dispatcher: unhandled op", "type", tag);
  answerError(id, "unimplemented",
              Sprintf("op %q is not handled by the agent dispatcher yet", tag));
}

// Affects later admissions. Work already taken keeps the release function it was given by the
// earlier gate.
void Agent::SetMaintenanceGate(std::shared_ptr<MaintenanceGate> gate) {
  MutexLock lock(mu_);
  maintenanceGate_ = std::move(gate);
}

// Returns either a refusal code or a release function that can be called; callers check refusal
// first.
MaintenanceWork Agent::takeMaintenanceWork() {
  std::shared_ptr<MaintenanceGate> gate;
  {
    MutexLock lock(mu_);
    // Copied under the lock and called outside it, so the gate's own work does not hold mu_, and a
    // gate replaced in the meantime stays alive until this call ends.
    gate = maintenanceGate_;
  }
  MaintenanceWork work;
  // A closed bus refuses before the gate is asked, even when no gate is set.
  if (bus_->IsClosed()) {
    work.refusal = "MAINTENANCE_UNAVAILABLE";
  } else if (gate) {
    work = gate->acquireMaintenanceWork();
  }
  // With no gate, or a gate that admits without a release, a no-op is filled in, so callers need
  // not test for an empty function.
  if (work.refusal.empty() && !work.release) work.release = [] {};
  return work;
}

// An empty result means the refusal has been answered already and the caller must simply stop. On
// success the caller owns the release and must run it when the work ends.
std::optional<std::function<void()>> Agent::admitMaintenanceWork(const std::string& id) {
  MaintenanceWork work = takeMaintenanceWork();
  if (work.refusal.empty()) return std::move(work.release);
  // The refusal's code is also its message.
  answerError(id, work.refusal, work.refusal);
  return std::nullopt;
}

ProviderStateHooks Agent::providerStateHooks() {
  // The hooks run inside the dispatch that asked for them, while the agent is alive.
  return ProviderStateHooks{
      .acquireMaintenanceWork = [this]() -> Result<std::function<void()>> {
        // Same admission as for guarded operations, but the refusal is returned as an error and
        // not answered here; emitMaintenanceError does the answering.
        MaintenanceWork work = takeMaintenanceWork();
        if (!work.refusal.empty()) return NewError(work.refusal);
        return std::move(work.release);
      },
      .emitMaintenanceError =
          [this](const Context&, const std::string& op_id, const Error& err) {
            // The error text carries the code, so it fills both fields: a closed bus, for example,
            // gives "MAINTENANCE_UNAVAILABLE" as code and message.
            answerError(op_id, err.Message(), err.Message());
          },
      .emit = [this](std::shared_ptr<protocol::Event> event) { answer(std::move(event)); },
  };
}

void Agent::handleListSubagents(const std::string& session_id, const std::string& id) {
  auto event = std::make_shared<protocol::EventSubagentsSnapshot>();
  event->ID = id;
  // Without a subagent service the snapshot goes out with an empty run list, so the request is
  // still answered.
  if (subAgents_) event->Runs = subAgents_->listStates(session_id);
  answer(std::move(event));
}

void Agent::handleListMCPServers(const std::string& id) {
  auto event = std::make_shared<protocol::EventMCPServersUpdate>();
  event->ID = id;
  event->Servers = mcpServersAsProtocol();
  answer(std::move(event));
}

void Agent::handleToggleMCPServer(const protocol::OpToggleMCPServer& op, const std::string& id) {
  // The local shared pointer keeps the manager alive throughout the toggle.
  std::shared_ptr<MCPManager> manager = mcpManager();
  if (!manager) {
    answerError(id, "mcp_unavailable", "no MCP servers configured");
    return;
  }
  Error err = toggleMCPServer(*registry_, *manager, op.Name, op.Enabled);
  // Must be tested before the general error check, which would otherwise report it as "mcp_toggle"
  // and hide that the operation is not supported.
  if (Is(err, ErrMCPToggleUnsupported)) {
    answerUnhandled(id, protocol::OpType(&op));
    return;
  }
  if (err) {
    answerError(id, "mcp_toggle", err.Message());
    return;
  }
  // Success is answered with the full server list under the same operation id, so the front end
  // sees the state after the toggle.
  handleListMCPServers(id);
}

void Agent::handleListSkills(const std::string& id) {
  auto event = std::make_shared<protocol::EventSkillsListUpdate>();
  event->ID = id;
  // When no skills are available the event keeps its default list and is still sent.
  if (auto skills = skillsAsProtocol()) event->Skills = std::move(*skills);
  answer(std::move(event));
}

void Agent::handleReloadSkills(const std::string& id) {
  // Reloading comes first so that the answer lists the reloaded skills; without a loader this step
  // is skipped and the current list is returned.
  if (skillsLoader_) skillsLoader_->ReloadSkills();
  handleListSkills(id);
}

}  // namespace quelt::agent
