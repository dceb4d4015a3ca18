/*
 * Carries a typed tool's parts and failure flag around an execution chain that passes text alone.
 * runTyped puts a fresh sink into the context, a handler made by AdaptTypedTool fills it, and
 * runTyped then joins the sink's parts and flag with the text the chain returned. The Registry
 * methods send prepared and approved calls through runTyped.
 */
#include "tools/typed_result.h"

#include <memory>

#include "imageinput/compress.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

// The whole Result of one call, carried past the text-only chain. Written by the handler, read
// by runTyped after the run function returned.
struct toolResultSink {
  Result result;
};

struct toolResultSinkKey {
  char tag = 0;
};
const toolResultSinkKey kToolResultSinkKey;

toolResultSink* sinkFromContext(const Context& ctx) {
  const auto* sink = ctx.ValueAs<std::shared_ptr<toolResultSink>>(&kToolResultSinkKey);
  return sink ? sink->get() : nullptr;
}

}  // namespace

ToolFunc AdaptTypedTool(TypedToolFunc fn) {
  return [fn = std::move(fn)](const Context& ctx, const ToolArguments& arguments) -> TextResult {
    TypedResult out = fn(ctx, arguments);
    // Copied rather than moved, because the text is still needed for the return value below.
    if (toolResultSink* sink = sinkFromContext(ctx)) sink->result = out.result;
    return TextResult{std::move(out.result.Text), std::move(out.err)};
  };
}

void markTypedResultFailed(const Context& ctx) {
  // An adapted handler that finishes later replaces the whole sink, this flag included.
  if (toolResultSink* sink = sinkFromContext(ctx)) sink->result.IsError = true;
}

TypedResult runTyped(const Context& ctx, const RunFunc& run) {
  auto sink = std::make_shared<toolResultSink>();
  TextResult plain = run(WithValue(ctx, &kToolResultSinkKey, sink));
  TypedResult out;
  // The chain's text wins over the sink's, so a prefix added on the way survives.
  out.result.Text = std::move(plain.text);
  if (!sink->result.ContentParts.empty()) {
    out.result.ContentParts = imageinput::CompressParts(std::move(sink->result.ContentParts));
  }
  // Either source is enough: a tool may flag failure without an error, and a chain error counts
  // even if no handler filled the sink.
  out.result.IsError = sink->result.IsError || static_cast<bool>(plain.err);
  out.err = std::move(plain.err);
  return out;
}

PreparedTypedExecution Registry::PrepareTypedExecution(const Context& approval_ctx,
                                                       std::string_view name,
                                                       std::string_view arguments) const {
  PreparedExecution prepared = PrepareExecution(approval_ctx, name, arguments);
  // Without a run function the refusal text becomes a failed result, so callers must test run
  // before calling it.
  if (!prepared.run) {
    return {nullptr, Result{.Text = std::move(prepared.text), .IsError = true},
            std::move(prepared.err)};
  }
  TypedRunFunc run = [run = std::move(prepared.run)](const Context& tool_ctx) {
    return runTyped(tool_ctx, run);
  };
  return {std::move(run), Result{}, Error()};
}

TypedResult Registry::ExecuteTyped(const Context& ctx, std::string_view name,
                                   std::string_view arguments) const {
  PreparedTypedExecution prepared = PrepareTypedExecution(ctx, name, arguments);
  if (!prepared.run) return {std::move(prepared.result), std::move(prepared.err)};
  return prepared.run(ctx);
}

TypedResult Registry::ExecuteApprovedTyped(const Context& ctx, std::string_view name,
                                           std::string_view arguments) const {
  return runTyped(
      ctx, [&](const Context& sink_ctx) { return ExecuteApproved(sink_ctx, name, arguments); });
}

}  // namespace quelt::tools
