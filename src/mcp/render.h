// What the model sees of an MCP tool result, the digests of a call's provenance record, and the
// error that stands for a result the server marked as failed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mcp/types.h"

namespace quelt::mcp {

// Renderings longer than this many bytes are cut.
inline constexpr size_t kMaxRenderedBytes = 1048576;

// The plain text of a result: text blocks, resource texts and "[resource <uri>]" lines, a line
// per image or audio block, then the structured content after its marker line.
std::string RenderForModel(const CallToolResult& result);

// SHA-256 (lowercase hex) of the result's JSON form without its envelope; that of empty input
// when the result cannot be encoded.
std::string resultDigest(const CallToolResult& result);

// SHA-256 (lowercase hex) of the argument bytes exactly as given.
std::string argumentsDigest(std::string_view arguments);

// The distinct resource URIs of a result in first-seen order.
std::vector<std::string> resultResourceURIs(const CallToolResult& result);

// A tool call the server reported as failed (isError); holds the whole result.
class ToolResultError final : public ErrorBase {
 public:
  explicit ToolResultError(CallToolResult result) : Result(std::move(result)) {}
  std::string Message() const override;
  CallToolResult Result;
};

}  // namespace quelt::mcp
