// Plan mode's flag in the request context. A run in plan mode explores and plans but does not
// implement: the flag makes the effective permission mode "readonly" and lets a workflow draft be
// published.
#pragma once

#include "base/context.h"

namespace quelt::tools {

// A context whose planning flag is true, for it and every context derived from it.
Context WithPlanning(const Context& ctx);
// True only when a true flag is stored.
bool IsPlanning(const Context& ctx);

}  // namespace quelt::tools
