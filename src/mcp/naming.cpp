/*
 * Builds the name under which a model sees a tool and decides when the readable form gives way to
 * a digest alias. The legacy name is folded to a plain character set, and it is kept only if
 * folding changed nothing, it fits the length limit and it does not look like an alias. The
 * description compares the same two names, so a renamed tool still states its origin.
 */
#include "mcp/naming.h"

#include "base/crypto.h"
#include "base/format.h"
#include "base/utf8.h"

namespace quelt::mcp {
namespace {

bool PlainASCII(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every whole character (a multi-byte one, or an invalid byte, counting once) that is not kept
// becomes one "_".
template <class Keep>
std::string Fold(std::string_view s, Keep keep) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(keep(static_cast<char>(c)) ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s, i);
    out.push_back('_');
    // Advances at least one byte even if the decoder reports size 0, so the loop ends.
    i += d.size > 0 ? d.size : 1;
  }
  return out;
}

}  // namespace

std::string legacyPrefixToolName(std::string_view server, std::string_view tool) {
  std::string name = "mcp_";
  name += Fold(server, PlainASCII);
  name += '_';
  name += tool;
  return name;
}

std::string prefixToolName(std::string_view server, std::string_view tool) {
  std::string legacy = legacyPrefixToolName(server, tool);
  std::string name = Fold(legacy, [](char c) { return PlainASCII(c) || c == '-'; });
  // Keeps the alias prefix reserved: server "_quelt_alias" with tool "x" would otherwise read like
  // an alias, so it gets a real one.
  bool alias_like = name.size() > 16 && name.starts_with(kToolAliasPrefix);
  if (name == legacy && name.size() <= 64 && !alias_like) return name;
  // The length marks where the server name ends: "ab" + "c" hashes "2:abc", but "a" + "bc" hashes
  // "1:abc".
  std::string digest = Sha256(Sprintf("%d:%s%s", server.size(), server, tool));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string alias(kToolAliasPrefix);
  // 23 bytes give 46 hex digits, which with the 17-character prefix make 63.
  for (size_t i = 0; i < 23; ++i) {
    unsigned char b = static_cast<unsigned char>(digest[i]);
    alias.push_back(kHex[b >> 4]);
    alias.push_back(kHex[b & 15]);
  }
  return alias;
}

std::string mcpToolDescription(std::string_view server, const ToolDef& tool) {
  if (!tool.Name.empty() &&
      prefixToolName(server, tool.Name) != legacyPrefixToolName(server, tool.Name)) {
    return Sprintf("MCP server: %s; original tool: %s. %s", server, tool.Name, tool.Description);
  }
  return tool.Description;
}

ToolDef modelFacingToolDef(std::string_view server, const ToolDef& tool) {
  ToolDef def = tool;
  def.Name = prefixToolName(server, tool.Name);
  def.Description = mcpToolDescription(server, tool);
  return def;
}

}  // namespace quelt::mcp
