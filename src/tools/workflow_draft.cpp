/*
 * Carries a workflow draft access in the context and decides from it whether a planning turn may
 * call publish_workflow_draft.
 */
#include "tools/workflow_draft.h"

#include <nlohmann/json.hpp>

#include "tools/context_values.h"
#include "tools/planning.h"

namespace quelt::tools {
namespace {

const ctxKey kWorkflowDraftKey{"workflow_draft"};

}  // namespace

Context WithWorkflowDraftAccess(const Context& ctx, WorkflowDraftAccess access) {
  return WithValue(ctx, &kWorkflowDraftKey, std::move(access));
}

const WorkflowDraftAccess* WorkflowDraftAccessFromContext(const Context& ctx) {
  return ctx.ValueAs<WorkflowDraftAccess>(&kWorkflowDraftKey);
}

bool planningWorkflowDraftAllowed(const Context& ctx, std::string_view name) {
  if (name != "publish_workflow_draft" || !IsPlanning(ctx)) return false;
  const WorkflowDraftAccess* access = WorkflowDraftAccessFromContext(ctx);
  // An empty std::function counts as false, so an access that sets just Read and History is
  // refused here.
  return access && access->Publish;
}

}  // namespace quelt::tools
