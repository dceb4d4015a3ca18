// The turn loop: one run of model calls and tool batches, from the prepared conversation to a
// final answer, a stop, an interruption or a failure. The same loop serves a new user turn, the
// resumption after an approval or an answer, the continuation of resolved tools and sub-agent
// runs; each caller fills a LoopConfig (loop_config.h) and turns the LoopResult into its records.
//
// One run is one task: runLoop works on its own copy of the configuration, history and counters.
// Tools of a batch run on tasks of their own and reach the loop only through hooks in their
// context (the task-list hook, the deferred-tool activator, the context-window getter and the
// sandbox pressure handler); their results are recorded on the loop's task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/loop/loop_config.h"
#include "base/context.h"
#include "base/error.h"

namespace quelt::agent {

// Runs one turn. The result is absent only when the context was already done at the start; the
// error is absent on success.
std::pair<std::optional<LoopResult>, Error> runLoop(const Context& ctx, LoopConfig cfg);

// The context key of the lenient loop-guard flag (a boolean): runs of the hosted service's write
// orders get one gentler nudge before the repeated-call guard wraps up.
Context withLenientLoopGuard(const Context& ctx, bool lenient);
bool lenientLoopGuard(const Context& ctx);

// The usage-log folder a run put into its context, for sub-agent runs started from it; "" when
// none.
std::string usageLogDirFromContext(const Context& ctx);

// The error of a sub-agent run that reached its iteration limit.
inline const Error& errSubAgentMaxIterations =
    *new Error(NewError("sub-agent reached maximum tool iterations; task incomplete"));

}  // namespace quelt::agent
