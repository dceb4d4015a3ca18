// A run's execution: the record in the request context that tells the turn loop, the tools and
// the event emitter which run they belong to, and the operations built on it: freezing the run's
// model choice and permission mode in the journal, attributing token usage only to the model the
// run really used, letting run control see the run's own events, and counting tool work.
//
// Every operation that writes the journal or attributes usage checks under inFlightMu that the
// context's owner is still the session's owner and its run still the journal's current run, so a
// stale execution never changes the journal. A context without a record falls back to run-less
// behaviour. The functions that take the lock must not be called with it held.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/model/provider_state.h"
#include "agent/run/run_lifecycle.h"
#include "agent/run/run_work.h"
#include "base/context.h"
#include "base/result.h"
#include "protocol/conversation_records.h"
#include "protocol/protocol.h"
#include "protocol/run_records.h"
#include "session/session.h"

namespace quelt::agent {

// The frozen run configuration of a provider snapshot: built, encoded and stored by the
// frozen-configuration code; run control only asks it for the bytes and the stored digest.
class RunConfigurationFreezer {
 public:
  virtual ~RunConfigurationFreezer() = default;
  // The JSON of the run configuration of the snapshot (whose model and effort are the run's).
  virtual Result<std::string> newRunConfiguration(const providerRuntimeSnapshot& snapshot,
                                                  const std::string& effort) = 0;
  // Stores the bytes in the session folder's run-configs, under the size limit that applies to
  // the snapshot they were built from; the digest that names them.
  virtual Result<std::string> saveRunConfiguration(const std::string& session_dir,
                                                   const providerRuntimeSnapshot& snapshot,
                                                   const std::string& bytes) = 0;
};

// The run a context belongs to. The lifecycle is reached through its reference: the context
// goes with a tool's task, which may outlive the agent.
struct runExecutionContext {
  std::shared_ptr<RunLifecycleRef> lifecycle;
  std::string sid;
  std::shared_ptr<inFlightTurn> turn;  // none: a run-less execution
  std::shared_ptr<RunConfigurationFreezer> freezer;
};

// ctx with the run execution record (and, with an owner, the execution-slot probe).
Context contextWithRunExecution(const Context& ctx, RunLifecycle& lifecycle, std::string sid,
                                std::shared_ptr<inFlightTurn> owner,
                                std::shared_ptr<RunConfigurationFreezer> freezer = nullptr);
const runExecutionContext* runExecutionFromContext(const Context& ctx);

// The nesting depth of the turn a context belongs to: 0 (or absent) for a user's turn, positive
// inside sub-agent turns, whose errors do not end the parent's run.
Context contextWithRunNestingDepth(const Context& ctx, int depth);
int runNestingDepthFromContext(const Context& ctx);

// Keeps a copy of the snapshot as the run's provider while the owner is current.
void recordRunProviderFromContext(const Context& ctx, const providerRuntimeSnapshot& snapshot);

Error recordRunModelSelection(const Context& ctx, const std::string& requested_model,
                              const std::string& requested_effort,
                              const std::string& effective_model,
                              const std::string& effective_effort,
                              const std::string& fallback_reason,
                              const std::optional<protocol::RunModelCapabilities>& capabilities,
                              bool preserve_requested);
Error recordRunModelSelectionFromContext(
    const Context& ctx, const std::string& requested_model, const std::string& requested_effort,
    const std::string& effective_model, const std::string& effective_effort,
    const std::string& fallback_reason,
    const std::optional<protocol::RunModelCapabilities>& capabilities = std::nullopt);
// ctx carrying the capabilities of the model a sub-agent resolved for itself, which stand for the
// run's SSH execution capabilities below it.
Context contextWithIndependentCapabilities(const Context& ctx,
                                           protocol::RunModelCapabilities capabilities);
// The context's independent capabilities when it carries them, else the SSH execution
// capabilities recorded on the context's run while it is current.
std::optional<protocol::RunModelCapabilities> runSSHExecutionCapabilitiesFromContext(
    const Context& ctx);

// Whether usage may be attributed to the run now (inFlightMu held); the run's record with it.
std::pair<protocol::RunState, bool> runUsageStateLocked(RunControl& control, const std::string& sid,
                                                        const inFlightTurn& owner,
                                                        const std::string& effective_model);
bool runSelectionMatchesMetadata(const protocol::RunState& run,
                                 const session::SessionMetadata& metadata);
bool runUsageMatchesCurrentSelection(const Context& ctx, session::Session& session,
                                     const std::string& effective_model);
Error setRunUsageFromContext(const Context& ctx, session::Session& session,
                             const std::string& effective_model,
                             const std::optional<protocol::Usage>& usage);
// Stamps the run's model, requested model and id into the usage of an event; false when the
// usage may not be attributed (inFlightMu held).
bool prepareRunUsageEventLocked(RunControl& control, const std::string& sid,
                                const inFlightTurn& owner, std::optional<protocol::Usage>& usage);

// Whether the event may be delivered; records what it means for the run. Events whose delivery
// a failed waiting-state commit vetoes are reported through the run's error event instead.
bool observeRunEvent(const Context& ctx, protocol::Event& event);

// ctx whose tools act under the permission mode stored in the run record (fixed at the first
// call from ctx's requested mode, the registry's mode, or "confirm").
Result<Context> bindRunPermission(const Context& ctx, const std::string& registry_mode);

}  // namespace quelt::agent
