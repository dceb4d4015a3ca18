#include "agent/run_work.h"

namespace quelt::agent {

// Turn contexts do not carry their run's execution record yet, so every tool call is work of no
// run: admitted with nothing to release, and never interrupted by the process's exit.
std::pair<std::function<void()>, Error> acquireRunWork(const Context&) {
  return {[] {}, Error()};
}

bool runProcessInterruptedFromContext(const Context&) { return false; }

}  // namespace quelt::agent
