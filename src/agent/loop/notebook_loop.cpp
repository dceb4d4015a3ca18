/*
 * Lets the configuration veto the notebook loop before the runtime, which must exist, is asked
 * about the context's session.
 */
#include "agent/loop/notebook_loop.h"

#include "agent/loop/loop_config.h"
#include "agent/services/host_services.h"
#include "tools/context_values.h"

namespace quelt::agent {

bool bioLoopEnabled(const Context& ctx, const LoopConfig* cfg) {
  if (cfg == nullptr || cfg->PlanMode || cfg->workflowTools || !cfg->BioRuntime) return false;
  return cfg->BioRuntime->LoopEnabled(tools::SessionIDFromContext(ctx));
}

}  // namespace quelt::agent
