// The server's readers of the approvals and questions its runs wait for: the in-memory
// registries of the approval hook together with the durable records of its InteractionStore,
// in the two shapes the run listing, the busy rule and the closed-schedule scan read.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "frontend/appserver/closed_schedule_runs.h"
#include "frontend/appserver/interactions.h"
#include "frontend/appserver/run_interactions.h"

namespace quelt::appserver {

// The stop of closed schedules' parked runs, looked up when it is needed (the schedule side is
// built after the interaction readers); empty when there is none.
using StoppedRunReconciler = std::function<std::shared_ptr<ClosedScheduleRuns>()>;

// The withdrawal of waits left by ended runs (the server's), looked up the same way; none: nothing
// to withdraw.
using TerminalRunReconciler = std::function<Error(const Context&, std::string_view session_id)>;

std::shared_ptr<RunInteractions> newServerRunInteractions(std::shared_ptr<InteractionStore> store,
                                                          StoppedRunReconciler stopped,
                                                          TerminalRunReconciler terminal = nullptr);
std::shared_ptr<PendingInteractionSource> newStorePendingInteractions(
    std::shared_ptr<InteractionStore> store);

}  // namespace quelt::appserver
