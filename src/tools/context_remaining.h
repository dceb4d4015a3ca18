// get_context_remaining: how many tokens the run may still add before its context limit.
//
// The turn loop puts a usage function into the request context of every tool batch; outside a
// turn the tool answers that the count is unknown.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/context.h"

namespace quelt::tools {

class Registry;

struct ContextWindowUsage {
  // The tokens the run's context holds now.
  int64_t ActiveContextTokens = 0;
  // Where the run compacts its context; 0 or less when it never does.
  int64_t AutoCompactLimit = 0;
  // The model's whole context window; 0 or less when unknown.
  int64_t FullContextWindow = 0;
  // Absent when neither limit is known.
  std::optional<int64_t> TokensLeft;
  bool TokenLimitReached = false;

  friend bool operator==(const ContextWindowUsage&, const ContextWindowUsage&) = default;
};

using ContextWindowUsageFunc = std::function<ContextWindowUsage()>;

// The usage of a context holding `active` tokens: the tokens left before the nearer of the limits
// that are above 0 (never below 0), absent when neither is.
ContextWindowUsage ComputeContextWindowUsage(int64_t active, int64_t auto_compact_limit,
                                             int64_t full_context_window);

// Registers get_context_remaining in the core module, read-only and deferred in group "runtime".
void RegisterContextRemaining(Registry& registry);
// A context carrying the function (unchanged when the function is empty).
Context WithContextWindowUsage(const Context& ctx, ContextWindowUsageFunc fn);
// Null when absent.
const ContextWindowUsageFunc* ContextWindowUsageFromContext(const Context& ctx);

}  // namespace quelt::tools
