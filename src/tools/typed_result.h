// Typed tools: tools that hand the model more than text (images of rendered pages, an assembled
// presentation's preview, MCP content, an explicit failure flag). A typed tool returns a `Result`
// and is adapted to the plain handler form when it is registered; a per-call sink in the request
// context carries the whole `Result` past the text-only execution chain, and the typed execution
// functions of the Registry put it back together after the chain has normalised the text.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/message.h"
#include "tools/tool_types.h"

namespace quelt::tools {

// The typed result of a tool call.
struct Result {
  // What the model reads as the tool message.
  std::string Text;
  // Extra parts such as images.
  std::vector<provider::ContentPart> ContentParts;
  // The call failed.
  bool IsError = false;

  friend bool operator==(const Result&, const Result&) = default;
};

// A typed call's outcome: the result and an error.
struct TypedResult {
  Result result;
  Error err;
};

using TypedToolFunc =
    std::function<TypedResult(const Context& ctx, const ToolArguments& arguments)>;
// The plain run function of a prepared call (the execution chain's).
using RunFunc = std::function<TextResult(const Context& tool_ctx)>;
// The typed run function of a prepared call.
using TypedRunFunc = std::function<TypedResult(const Context& tool_ctx)>;

// The plain handler of a typed tool: it stores the whole Result in the call's sink (when the
// context has one) and gives the chain the Result's text and the error.
ToolFunc AdaptTypedTool(TypedToolFunc fn);

// Runs a plain run function with a fresh sink and builds the typed result: the chain's text, the
// sink's parts after image compression, and IsError when the sink says so or the run failed.
TypedResult runTyped(const Context& ctx, const RunFunc& run);

// Marks the typed result of the current call as failed (a tool's own denial text after a refused
// approval); does nothing without a sink.
void markTypedResultFailed(const Context& ctx);

}  // namespace quelt::tools
