// The read-only task constraint: while it is in force a task may look at files and systems but not
// change them or start work. Plan mode puts one into every tool batch. The registry checks every
// call against it first, before the permission mode and before any approval: a call passes when
// its tool is registered as read-only, or when it is an exec call whose arguments only read
// (status and tail, a foreground run of a read-only command, or plain read-only ssh commands).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "tools/tool_arguments.h"

namespace quelt::tools {

struct TaskExecutionConstraint {
  bool ReadOnly = false;
  // Appended to the refusal message; may be empty.
  std::string Instruction;
};

// A context carrying the constraint. A read-only constraint already in the context wins, with its
// own instruction: once a chain of contexts is read-only it stays so. Otherwise the new
// constraint is stored as given.
Context WithTaskExecutionConstraint(const Context& ctx, TaskExecutionConstraint constraint);
// The constraint of the context, if any.
std::optional<TaskExecutionConstraint> TaskExecutionConstraintFromContext(const Context& ctx);

// True when an exec call can only read: action "status" or "tail", or a foreground run (action
// "run" or empty) of a command the local classification judges read-only, or whose ssh parts are
// plain read-only ssh calls. Arguments that do not decode count as not read-only.
bool readOnlyExecInvocation(const ToolArguments& arguments);
// True when the command has at least one ssh part, every ssh part is a plain read-only ssh call
// and every other part is a safe command. A command without ssh is left to the local rules.
bool isReadOnlyRemoteCommand(std::string_view command);
// The words after "ssh": known options only, a host, and a remote command that only reads.
bool isReadOnlySSH(const std::vector<std::string>& args);
// The value of an ssh "-o" option: true when its key is one of the harmless configuration keys.
bool isSafeSSHConfigOption(std::string_view value);
// One segment of a remote command that queries status: pgrep, or nvidia-smi with query options.
bool isReadOnlyRemoteStatusSegment(std::string_view segment);
// The segment with its output redirections and their targets removed (the redirections have been
// judged on the whole command already).
std::string withoutSafeRedirections(std::string_view segment);
// The segment cut at blanks and tabs outside quotes, quotes and backslashes kept as written.
std::vector<std::string> rawShellTokens(std::string_view segment);

}  // namespace quelt::tools
