/*
 * Turns the model's arguments into a server configuration, connects the server, then records the
 * install. The handler decodes, normalizes, registers and records in that order, and returns at
 * the first step that fails, so a refused configuration or a failed connection never reaches the
 * recorder. Registrar and recorder get the same normalized configuration, which holds the fields
 * of one transport only.
 */
#include "tools/install_mcp.h"

#include "base/format.h"
#include "base/json_record.h"
#include "base/regexp.h"
#include "base/strings.h"
#include "base/url.h"
#include "tools/registry.h"
#include "tools/registry_services.h"
#include "tools/tool_modules.h"

namespace quelt::tools {

namespace {

constexpr std::string_view kInstallMCPDescription =
    "Install or update an MCP server from an explicit stdio or HTTP config. The server is "
    "connected immediately, its tools become available in the current conversation, and the "
    "install is persisted so it appears in MCP settings and survives restart. For stdio provide "
    "name, command, optional args/env. For HTTP provide name, url, optional headers.";

// Only the name is required here; that a server also needs a command or a url, depending on its
// type, is enforced by normalizeInstallMCPParams.
constexpr std::string_view kInstallMCPSchema =
    R"({"type":"object","properties":{)"
    R"("name":{"type":"string","description":"Unique MCP server name, e.g. github or filesystem"},)"
    R"("type":{"type":"string","enum":["stdio","http"],"description":"Server transport. If omitted, inferred from url vs command."},)"
    R"("command":{"type":"string","description":"Stdio command to launch, e.g. npx or python"},)"
    R"("args":{"type":"array","items":{"type":"string"},"description":"Arguments for the stdio command"},)"
    R"("env":{"type":"object","additionalProperties":{"type":"string"},"description":"Environment variables for stdio command"},)"
    R"("url":{"type":"string","description":"HTTP MCP server URL"},)"
    R"("headers":{"type":"object","additionalProperties":{"type":"string"},"description":"HTTP headers for remote MCP server"})"
    R"(},"required":["name"]})";

const Regexp& serverNameRe() {
  static const Regexp re = Regexp::MustCompile(R"(^[A-Za-z0-9_.-]+$)");
  return re;
}

}  // namespace

// A blank argument cannot be passed on to a server: " -y", "pkg  ", "" becomes "-y", "pkg".
std::vector<std::string> compactStringSlice(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    std::string_view t = TrimSpace(v);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::map<std::string, std::string> compactStringMap(
    const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> out;
  for (const auto& entry : values) {
    std::string_view key = TrimSpace(entry.first);
    std::string_view value = TrimSpace(entry.second);
    if (key.empty() || value.empty()) continue;
    // Keys that are equal once trimmed collapse into one, and the last in map order wins: " A"
    // sorts before "A", so the value of "A" stays.
    out[std::string(key)] = std::string(value);
  }
  return out;
}

// Spaces, dashes and dots become underscores, other characters outside a-z, 0-9 and underscore are
// dropped, and outer underscores are cut: "My.Server-1" gives "local-my_server_1". Different names
// can share a slug, as "a.b" and "a-b" do.
std::string installedMCPSlug(std::string_view name) {
  std::string lowered = AsciiLower(TrimSpace(name));
  std::string mapped;
  for (char c : lowered) {
    if (c == ' ' || c == '-' || c == '.') {
      mapped += '_';
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      mapped += c;
    }
  }
  size_t begin = mapped.find_first_not_of('_');
  // Nothing but underscores, or nothing at all, is left of names such as "-" or ".", so they share
  // a fixed slug.
  if (begin == std::string::npos) return "local-custom_mcp";
  size_t end = mapped.find_last_not_of('_');
  return "local-" + mapped.substr(begin, end - begin + 1);
}

// The comparison is exact and relies on the lowercase type that normalizeInstallMCPParams
// produces.
std::string installMCPSourceURL(const config::MCPServerConfig& config) {
  return config.Type == "http" ? config.URL : config.Command;
}

// On failure only Err is set; Name and Config are filled at the very end, so a caller must test
// Err before using them.
normalizedInstallMCP normalizeInstallMCPParams(const installMCPParams& params) {
  normalizedInstallMCP out;
  std::string name(TrimSpace(params.Name));
  if (name.empty()) {
    out.Err = NewError("name is required");
    return out;
  }
  if (!serverNameRe().MatchString(name)) {
    out.Err =
        NewError("MCP server name must contain only letters, numbers, dot, dash, or underscore");
    return out;
  }
  config::MCPServerConfig cfg;
  cfg.Type = AsciiLower(TrimSpace(params.Type));
  cfg.Command = std::string(TrimSpace(params.Command));
  cfg.URL = std::string(TrimSpace(params.URL));
  cfg.Args = compactStringSlice(params.Args);
  cfg.Env = compactStringMap(params.Env);
  cfg.Headers = compactStringMap(params.Headers);
  // Without a type, a url decides for http even when a command is given too; a url of blanks was
  // trimmed to empty and counts as absent.
  if (cfg.Type.empty()) cfg.Type = cfg.URL.empty() ? "stdio" : "http";

  if (cfg.Type == "http") {
    if (cfg.URL.empty()) {
      out.Err = NewError("url is required for HTTP MCP servers");
      return out;
    }
    quelt::Result<url::URL> parsed = url::Parse(cfg.URL);
    // The ok() test must come first, since the others read the parsed value. "localhost:8080" is
    // refused here.
    if (!parsed.ok() || parsed->Scheme.empty() || parsed->Host.empty()) {
      out.Err = Errorf("invalid MCP server URL: %s", cfg.URL);
      return out;
    }
    const std::string scheme = AsciiLower(parsed->Scheme);
    if (scheme != "http" && scheme != "https") {
      out.Err = NewError("MCP HTTP URL must use http or https");
      return out;
    }
    // Fields of the other transport are dropped rather than refused, so a stray command or env is
    // neither sent to the registrar nor recorded.
    cfg.Command.clear();
    cfg.Args.clear();
    cfg.Env.clear();
  } else if (cfg.Type == "stdio") {
    if (cfg.Command.empty()) {
      out.Err = NewError("command is required for stdio MCP servers");
      return out;
    }
    cfg.URL.clear();
    cfg.Headers.clear();
  } else {
    out.Err = Errorf("unsupported MCP server type %q", cfg.Type);
    return out;
  }
  out.Name = std::move(name);
  out.Config = std::move(cfg);
  return out;
}

// The registry is held weakly because it keeps the registered tool, and a shared pointer in the
// tool's own function would keep both alive forever.
ToolFunc installMCPHandler(std::shared_ptr<MCPRegistrar> registrar,
                           std::weak_ptr<const Registry> registry) {
  return [registrar = std::move(registrar), registry = std::move(registry)](
             const Context& ctx, const ToolArguments& arguments) -> TextResult {
    installMCPParams params;
    if (Error err = arguments.Decode(&params)) return {"", Errorf("parse args: %w", err)};
    normalizedInstallMCP n = normalizeInstallMCPParams(params);
    if (n.Err) return {"", n.Err};
    if (Error err = registrar->RegisterMCPServer(n.Name, n.Config)) return {"", err};
    InstallMCPRecord record;
    record.Slug = installedMCPSlug(n.Name);
    record.Name = n.Name;
    record.ServerName = n.Name;
    record.Server = n.Config;
    record.Source = "install_mcp";
    record.SourceURL = installMCPSourceURL(n.Config);
    // Locking keeps the registry alive until recording returns; the registrar has already accepted
    // the server by now.
    std::shared_ptr<const Registry> live = registry.lock();
    if (!live) return {"", NewError("tool registry is closed")};
    if (Error err = live->recordInstalledMCP(ctx, record)) {
      return {"", Errorf("record installed mcp: %w", err)};
    }
    return {Sprintf("MCP server '%s' installed and activated.\n- Type: %s\n- Visible in Settings > "
                    "MCP Servers and persisted in installed-halvikmcps.json.",
                    n.Name, n.Config.Type),
            Error()};
  };
}

void RegisterInstallMCP(Registry& registry, std::shared_ptr<MCPRegistrar> registrar) {
  if (!registrar) return;
  ToolOptions options;
  options.Deferred = true;
  options.DeferralGroup = "install";
  // weak_from_this needs a registry owned by a shared_ptr; otherwise the handler's lock fails and
  // each install ends in "tool registry is closed".
  registry.Module(HostModule)
      .registerTool("install_mcp", std::string(kInstallMCPDescription),
                    json::RawMessage(std::string(kInstallMCPSchema)),
                    installMCPHandler(std::move(registrar), registry.weak_from_this()),
                    std::move(options));
}

}  // namespace quelt::tools
