// exec: the agent's shell tool. One call runs a shell command (action "run", the default) on the
// local computer or in the session's cloud sandbox, in the foreground or as a managed background
// task, or acts on a background task an earlier call started ("status", "tail", "send", "stop").
//
// Every check happens before anything runs, in a fixed order: arguments, the dangerous-command
// block, the permission mode with the read-only classification, the shell syntax pre-check and
// the artifact contracts. The handler keeps no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "tools/tool_types.h"

namespace quelt::tools {

class Registry;

// The default time-out of a run, when neither `timeout` nor `timeout_ms` is given.
inline constexpr std::chrono::seconds kDefaultExecTimeout{10};

// Registers exec in the workspace module: read-only for the registry's gates (the tool applies
// the permission mode itself) and needing the sandbox where one is required.
void RegisterExec(Registry& registry);

// The tool's description and parameter schema, as the model sees them.
std::string execDescription();
std::string execParametersSchema();

// The handler bound to a registry (held weakly: the registry owns the handler).
ToolFunc execHandler(std::weak_ptr<Registry> registry);

// The ReadOnly flag of the context's task execution constraint; false without one.
bool execReadOnlyConstraint(const Context& ctx);

// The notice put in front of the reply of a run moved to the background.
std::string execMovedToBackgroundNotice(std::chrono::milliseconds requested);

}  // namespace quelt::tools
