// Model-facing names of MCP tools: "mcp_<server folded>_<tool>" while that is a plain name of
// at most 64 bytes, else a 63-character alias derived from a digest of the raw names.
#pragma once

#include <string>
#include <string_view>

#include "mcp/types.h"

namespace quelt::mcp {

inline constexpr std::string_view kToolAliasPrefix = "mcp__quelt_alias_";

// "mcp_" + the server name with every character but ASCII letters, digits and "_" folded to "_",
// + "_" + the tool name unchanged.
std::string legacyPrefixToolName(std::string_view server, std::string_view tool);
// The name the model sees.
std::string prefixToolName(std::string_view server, std::string_view tool);
// The tool's description, prefixed with its server and original name when it got an alias.
std::string mcpToolDescription(std::string_view server, const ToolDef& tool);
// The model-facing definition of one of a server's tools.
ToolDef modelFacingToolDef(std::string_view server, const ToolDef& tool);

}  // namespace quelt::mcp
