// The unattended flag of ask_user: in a run that nobody watches, ask_user is hidden from the model
// and answers with an instruction to proceed on its own judgement.
#pragma once

#include "base/context.h"

namespace quelt::tools {

// A context marked unattended.
Context WithAskUserUnattended(const Context& ctx);
// True only when a true flag is stored.
bool IsAskUserUnattended(const Context& ctx);

}  // namespace quelt::tools
