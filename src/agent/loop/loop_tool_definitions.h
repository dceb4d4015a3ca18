// The tool definitions the turn loop offers the model with each request.
//
// The registry keeps some tools deferred: they are offered only once something in the
// conversation activated them (an earlier call, a skill naming them, a "find_tools" result). The
// loop owns the run's active set and its lock; it restores the set from the history once when
// the run starts and then calls loopToolDefinitions with the lock held before every request, while
// running tools add activations through the activator the loop puts into their context. The set
// only grows, so a deferred tool once offered stays offered for the rest of the run.
#pragma once

#include <vector>

#include "base/context.h"
#include "provider/message.h"
#include "tools/context_values.h"

namespace quelt::agent {

struct LoopConfig;

// Adds to active the deferred tools the history activated: tools an assistant message called,
// tools named in skill texts, the paper tool of a literature-context message and the tools a
// successful "find_tools" result lists. Nothing without a registry that defers tools.
void restoreConversationToolActivations(const LoopConfig* cfg,
                                        const std::vector<provider::Message>& messages,
                                        tools::ToolNameSet* active);

// The definitions for the next request, in order; empty means no tools. In finalize mode at most
// "update_goal"; in plan mode only what planning allows, in its planning form; never a hidden
// tool or one outside the workflow scope. May add activations (workflow scope, session goal).
// The caller holds the lock of active.
std::vector<provider::Tool> loopToolDefinitions(const Context& ctx, const LoopConfig& cfg,
                                                tools::ToolNameSet& active);

// Finalize mode keeps "update_goal" only after stagnation ("[NO NEW PROGRESS]") while the
// session's goal is "active".
bool finalizeKeepsGoalUpdate(const LoopConfig& cfg);

// The notebook's "finalize_response" tool.
provider::Tool finalizeResponseTool();

}  // namespace quelt::agent
