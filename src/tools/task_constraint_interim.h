// The read-only task constraint, as far as the execution chain and the exec rules read it. This
// stands in for the constraint's own implementation (task_execution_constraint.h), which replaces
// it: the same names, and a classification that allows less (no remote ssh commands), never more.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"

namespace quelt::tools {

struct TaskExecutionConstraint {
  bool ReadOnly = false;
  // Appended to the refusal message.
  std::string Instruction;
};

// A context carrying the constraint; a read-only constraint already there wins.
Context WithTaskExecutionConstraint(const Context& ctx, TaskExecutionConstraint constraint);
// The constraint of the context, if any.
std::optional<TaskExecutionConstraint> TaskExecutionConstraintFromContext(const Context& ctx);

}  // namespace quelt::tools
