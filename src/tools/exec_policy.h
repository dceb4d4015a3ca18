// What the registry needs to know about exec calls: exec is approved per command rather than per
// tool, and only its foreground runs of writing commands are attributed to the turn's file
// changes (background commands are attributed by the background task machinery).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "tools/tool_arguments.h"

namespace quelt::tools {

// The foreground cap of exec: longer requests move to the background.
inline constexpr std::chrono::minutes kMaxForegroundExec{10};

// True when a call of exec in `mode` must be approved by the user: the mode is exactly "confirm",
// the arguments decode, the trimmed action is empty or "run", and the trimmed command is not
// empty, not read-only and not on the dangerous list (exec refuses those itself).
bool execCommandRequiresApproval(std::string_view mode, const ToolArguments& arguments);

// Whether a foreground exec request becomes a managed background task: not already background,
// a time-out over the cap (seconds, then milliseconds replacing that answer), no read-only task
// constraint, and a top-level or detached owner.
bool execMovesToBackground(const Context& ctx, bool background, std::optional<int64_t> timeout_ms,
                           std::optional<int64_t> timeout_seconds);

// Whether a call may change files: any tool that is not read-only, or a foreground exec run of a
// command that is not read-only.
bool shouldAttributeToolExecution(const Context& ctx, std::string_view name,
                                  const ToolArguments& arguments, bool read_only);

}  // namespace quelt::tools
