#include "tools/planning.h"

namespace quelt::tools {
namespace {

// The flag of plan mode (a key of its own type: no other writer can reach it).
struct planningKey {
  char tag = 0;
};
const planningKey kPlanningKey;

}  // namespace

Context WithPlanning(const Context& ctx) { return WithValue(ctx, &kPlanningKey, true); }

bool IsPlanning(const Context& ctx) {
  const bool* v = ctx.ValueAs<bool>(&kPlanningKey);
  return v && *v;
}

}  // namespace quelt::tools
