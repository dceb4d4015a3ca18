// The conversation's workflow draft as the tools reach it: the agent core puts an access for the
// turn's session into the request context when the turn may edit a workflow draft. A context
// without it behaves as a session without a workflow draft.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "protocol/workflow_draft.h"

namespace quelt::tools {

struct WorkflowDraftAccess {
  // The conversation's draft, or none.
  std::function<quelt::Result<std::optional<protocol::SessionWorkflowDraft>>()> Read;
  // Validates and stores a complete draft against the revision read; gives the stored draft.
  std::function<quelt::Result<std::optional<protocol::SessionWorkflowDraft>>(
      uint64_t revision, const protocol::WorkflowDraft& draft)>
      Publish;
  // A page of the conversation's archived discussion from the offset.
  std::function<quelt::Result<json::Value>(int64_t offset)> History;
};

// Carries the access under "workflow_draft".
Context WithWorkflowDraftAccess(const Context& ctx, WorkflowDraftAccess access);
// The stored access; null when absent.
const WorkflowDraftAccess* WorkflowDraftAccessFromContext(const Context& ctx);

// True exactly when the context is planning, the tool is publish_workflow_draft and the context
// carries an access with a Publish function: the one call plan mode lets change something.
bool planningWorkflowDraftAllowed(const Context& ctx, std::string_view name);

}  // namespace quelt::tools
