// The vocabulary of the tool table: a handler, its options, and the capability module a tool
// belongs to.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "tools/tool_arguments.h"

namespace quelt::tools {

class Registry;

// What a handler gives: the result text and an error. The text of a failed call, as the model
// sees it, begins with "[tool_error]\n" (the execution chain adds the prefix where a handler did
// not).
struct TextResult {
  std::string text;
  Error err;
};

// A tool's handler. It reads its arguments from the one decoded argument object the permission
// check saw (ToolArguments), never from a second decoding of the raw text.
using ToolFunc = std::function<TextResult(const Context& ctx, const ToolArguments& arguments)>;

// Rewrites a call's arguments into the detailed form shown for approval (the marketplace download
// shows its whole installation plan).
using ToolDetailedArgsPrepareFunc =
    std::function<quelt::Result<std::string>(const Context& ctx, std::string_view arguments)>;
// The result text of a call whose approval was refused (canceled: the approval context ended).
using ToolApprovalDeniedResultFunc =
    std::function<std::string(bool canceled, std::string_view arguments)>;

// A capability module: a named group of tools that share one dependency on the runtime, or that
// may only run on the user's own computer. An empty name means the tool has no module.
struct ToolModule {
  std::string name;
  // The module's tools run only on the user's own computer.
  bool hostOnly = false;
  // The module's tools work on the workspace and need the sandbox workspace when a sandbox is
  // required.
  bool workspace = false;
  // Whether the runtime binding the module depends on is present. Absent makes the declaration
  // incomplete. Called without any registry lock held.
  std::function<bool(const Registry& registry)> ready;
};

// How the permission policy treats a tool.
struct ToolOptions {
  ToolModule module;
  // The tool never changes files or starts work.
  bool ReadOnly = false;
  // The tool needs no approval outside "readonly" mode.
  bool AutoApprove = false;
  // Hidden from the model until activated (when deferral is on).
  bool Deferred = false;
  // Tools of one non-empty group are activated together; stored trimmed.
  std::string DeferralGroup;
  // Needs a sandbox workspace when a sandbox is required.
  bool RequiresSandbox = false;
  ToolDetailedArgsPrepareFunc DetailedArgsPrepareFn;
  ToolApprovalDeniedResultFunc ApprovalDeniedResultFn;
};

}  // namespace quelt::tools
