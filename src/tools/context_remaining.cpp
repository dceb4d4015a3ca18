/*
 * Answers the get_context_remaining tool from a usage function carried in the request context. The
 * caller stores the function with WithContextWindowUsage; the tool fetches it, calls it at that
 * moment and writes the tokens left as JSON. The arithmetic stands apart in
 * ComputeContextWindowUsage, which such a function can use.
 */
#include "tools/context_remaining.h"

#include <algorithm>

#include "base/json.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

const ctxKey kContextWindowUsageKey{"context_window_usage"};

constexpr std::string_view kContextRemainingDescription =
    "Get the remaining tokens in the current context window.";
// Keys in byte order, as an encoder writes a schema built from maps.
constexpr std::string_view kContextRemainingSchema =
    R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})";

// Stays empty when the context has no usage function or the function knows no limit; both are
// written as null.
struct contextRemainingResult {
  std::optional<int64_t> TokensLeft;
};
QUELT_JSON_RECORD(contextRemainingResult, (TokensLeft, "tokens_left"));

TextResult contextRemaining(const Context& ctx, const ToolArguments&) {
  contextRemainingResult result;
  if (const ContextWindowUsageFunc* usage = ContextWindowUsageFromContext(ctx)) {
    result.TokensLeft = (*usage)().TokensLeft;
  }
  quelt::Result<std::string> text = json::Marshal(result);
  if (!text.ok()) return {"", text.err()};
  return {std::move(*text), Error()};
}

}  // namespace

ContextWindowUsage ComputeContextWindowUsage(int64_t active, int64_t auto_compact_limit,
                                             int64_t full_context_window) {
  ContextWindowUsage usage{active, auto_compact_limit, full_context_window, std::nullopt, false};
  // With 30000 active and limits 100000 and 200000, the first pass gives 70000 and the second
  // 170000, so 70000 stays. A limit of 0 or less is skipped, so it can't pull the result down to
  // 0.
  for (int64_t limit : {auto_compact_limit, full_context_window}) {
    if (limit <= 0) continue;
    const int64_t left = std::max<int64_t>(0, limit - active);
    usage.TokensLeft = usage.TokensLeft ? std::min(*usage.TokensLeft, left) : left;
  }
  // With no known limit TokensLeft is absent, and the limit doesn't count as reached.
  usage.TokenLimitReached = usage.TokensLeft && *usage.TokensLeft == 0;
  return usage;
}

Context WithContextWindowUsage(const Context& ctx, ContextWindowUsageFunc fn) {
  if (!fn) return ctx;
  return WithValue(ctx, &kContextWindowUsageKey, std::move(fn));
}

const ContextWindowUsageFunc* ContextWindowUsageFromContext(const Context& ctx) {
  // Treats a stored but empty function as absent, so callers can call the result after a null
  // check alone.
  const ContextWindowUsageFunc* fn = ctx.ValueAs<ContextWindowUsageFunc>(&kContextWindowUsageKey);
  return fn && *fn ? fn : nullptr;
}

void RegisterContextRemaining(Registry& registry) {
  registry.Module(CoreModule)
      .RegisterReadOnlyDeferred("get_context_remaining", std::string(kContextRemainingDescription),
                                json::RawMessage(std::string(kContextRemainingSchema)),
                                contextRemaining, "runtime");
}

}  // namespace quelt::tools
