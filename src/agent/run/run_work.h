// What a tool call asks of run control before and after it runs: admission of its work against
// the run the context belongs to, and whether that run is being interrupted because the process
// is exiting.
#pragma once

#include <functional>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace quelt::agent {

// Admits one unit of tool work of the context's run: a release function (only its first call
// counts) and no error, or the refusal. A context that belongs to no run always gets a release
// that does nothing.
std::pair<std::function<void()>, Error> acquireRunWork(const Context& ctx);

// Whether the context's run was interrupted because the process is exiting; false for a context
// that belongs to no run.
bool runProcessInterruptedFromContext(const Context& ctx);

}  // namespace quelt::agent
