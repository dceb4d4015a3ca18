// The notebook side of the turn loop: whether a run works in notebook cells (the bioinformatics
// profiles) instead of ordinary tool rounds.
#pragma once

#include "base/context.h"

namespace quelt::agent {

struct LoopConfig;

// False without a configuration, in plan mode, with a workflow-tool scope (even an empty one) or
// without a notebook runtime; otherwise whether the runtime enables the loop for the context's
// session.
bool bioLoopEnabled(const Context& ctx, const LoopConfig* cfg);

}  // namespace quelt::agent
