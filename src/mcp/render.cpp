/*
 * Turns a tool result into the text a model reads, and derives from the same result its digest,
 * its list of resource URIs and its error message. Rendering walks the blocks in order, appends
 * the structured content and cuts last, so the limit covers everything. The error message is built
 * on that rendering.
 */
#include "mcp/render.h"

#include <unordered_set>

#include "base/crypto.h"
#include "base/format.h"
#include "base/strings.h"

namespace quelt::mcp {

std::string RenderForModel(const CallToolResult& result) {
  std::string out;
  bool first = true;
  auto part = [&](std::string_view s) {
    if (!first) out.push_back('\n');
    out.append(s);
    first = false;
  };
  for (const ContentBlock& block : result.Content) {
    if (block.Type == "text") {
      if (!block.Text.empty()) part(block.Text);
    } else if (block.Type == "resource" || block.Type == "resource_link") {
      std::string_view uri = block.URI;
      if (block.Resource) {
        if (!block.Resource->Text.empty()) part(block.Resource->Text);
        // An embedded resource's URI replaces the block's own, even when it is empty.
        uri = block.Resource->URI;
      }
      if (!uri.empty()) part(Sprintf("[resource %s]", uri));
    } else if (!block.URI.empty()) {
      part(Sprintf("[%s %s]", block.Type, block.URI));
    } else if (!block.Data.empty()) {
      part(Sprintf("[%s %d bytes; MIME %s]", block.Type, block.Data.size(), block.MIMEType));
    }
  }
  const std::string& structured = result.StructuredContent.bytes;
  // A JSON null counts as no structured content.
  if (!structured.empty() && structured != "null") {
    if (!first) out.push_back('\n');
    out.append("[structuredContent]\n");
    out.append(structured);
    first = false;
  }
  if (out.size() > kMaxRenderedBytes) {
    // The marker is added after the cut, so a truncated text is slightly longer than the limit.
    out.resize(kMaxRenderedBytes);
    out.append("\n... [MCP result projection truncated]");
  }
  return out;
}

std::string resultDigest(const CallToolResult& result) {
  std::string encoded;
  Error err;
  if (result.Envelope) {
    CallToolResult copy = result;
    // Dropping the envelope keeps the digest the same before and after one is attached.
    copy.Envelope.reset();
    err = json::AppendJSON(&encoded, copy);
  } else {
    err = json::AppendJSON(&encoded, result);
  }
  // Discards partly written output, so each failure gives the same digest.
  if (err) encoded.clear();
  return Sha256Hex(encoded);
}

std::string argumentsDigest(std::string_view arguments) { return Sha256Hex(arguments); }

std::vector<std::string> resultResourceURIs(const CallToolResult& result) {
  std::vector<std::string> out;
  // The views point into result, not into out, whose strings move as it grows.
  std::unordered_set<std::string_view> seen;
  for (const ContentBlock& block : result.Content) {
    std::string_view uri =
        block.Resource && !block.Resource->URI.empty() ? block.Resource->URI : block.URI;
    if (uri.empty() || !seen.insert(uri).second) continue;
    out.emplace_back(uri);
  }
  return out;
}

std::string ToolResultError::Message() const {
  std::string rendered = RenderForModel(Result);
  std::string_view trimmed = TrimSpace(rendered);
  if (trimmed.empty()) return "MCP tool returned isError=true";
  return Sprintf("MCP tool failed: %s", trimmed);
}

}  // namespace quelt::mcp
