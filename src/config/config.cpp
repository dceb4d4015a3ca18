/*
 * Builds the process configuration by laying environment values over defaults, section by section,
 * and then settling the values that depend on each other. LoadFromEnv drives this: the small
 * readers change a field only when their variable yields a value, so calls for the same field are
 * ordered with the winner last. FinalizeWebRuntime comes at the end because it needs the server
 * and storage modes already read. LoadDotEnv works on the environment itself, so it has an effect
 * only if it runs before LoadFromEnv.
 */
#include "config/config.h"

#include <cstdlib>
#include <limits>
#include <optional>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace quelt::config {

namespace {

using internal::LookupNonEmpty;
using internal::ReadInt;
using internal::ReadRaw;
using internal::Trimmed;

// A .env line longer than this (its line feed included) ends the reading.
constexpr size_t kMaxDotEnvLineBytes = 64 * 1024;

// Known words are matched in any letter case, and an unknown one is returned trimmed but with its
// case kept: " Cloud " gives "web", "Staging" stays "Staging". Applying it twice changes nothing
// more, which FinalizeWebRuntime relies on.
std::string normalizeServerMode(std::string_view value) {
  const std::string trimmed = Trimmed(value);
  const std::string w = ToLower(trimmed);
  if (w.empty() || w == "server") return "server";
  if (w == "web" || w == "cloud") return "web";
  if (w == "desktop") return "desktop";
  return trimmed;
}

// An empty mode stays empty here, so that FinalizeWebRuntime can still tell that none was chosen.
std::string normalizeStorageMode(std::string_view value) {
  const std::string trimmed = Trimmed(value);
  const std::string w = ToLower(trimmed);
  if (w == "file" || w == "postgres") return w;
  return trimmed;
}

// The stricter word rule of QUELT_ALLOW_MISSING_API_KEY: "on" is not among its words.
bool parseEnvBool(std::string_view value) {
  const std::string w = AsciiLower(value);
  return value == "1" || w == "true" || w == "yes";
}

// A value made only of spaces sets the field to empty; ReadTrimmedNonEmpty keeps the earlier value
// in that case. Use that one for fields whose default must survive a blank variable.
void ReadTrimmedIfSet(const EnvLookup& env, std::string_view name, std::string& field) {
  if (std::optional<std::string> v = LookupNonEmpty(env, name)) field = Trimmed(*v);
}

void ReadTrimmedNonEmpty(const EnvLookup& env, std::string_view name, std::string& field) {
  if (std::optional<std::string> v = LookupNonEmpty(env, name)) {
    std::string t = Trimmed(*v);
    if (!t.empty()) field = std::move(t);
  }
}

// A word ParseBool doesn't know counts as false, so it switches off a field whose default is true.
void ReadBool(const EnvLookup& env, std::string_view name, bool& field) {
  if (std::optional<std::string> v = LookupNonEmpty(env, name)) field = ParseBool(*v);
}

// Every piece between commas, untrimmed, empty pieces included.
std::vector<std::string> SplitCommas(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = s.find(',');
    // Without a comma, substr takes all that is left, so "a,,b" gives "a", "" and "b", and an
    // empty text gives one empty piece.
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

void LoadServerEnv(ServerConfig& s, const EnvLookup& env) {
  ReadInt(env, "QUELT_PORT", std::numeric_limits<int64_t>::min(), s.Port);
  ReadRaw(env, {"QUELT_HOST"}, s.Host);
  if (std::optional<std::string> v = LookupNonEmpty(env, "QUELT_MODE")) {
    s.Mode = normalizeServerMode(*v);
  }
  ReadInt(env, "QUELT_WEB_MAX_CONCURRENT_RUNS", 0, s.MaxConcurrentRuns);
  ReadInt(env, "QUELT_WEB_MAX_CONCURRENT_RUNS_PER_USER", 0, s.MaxConcurrentRunsPerUser);
  ReadInt(env, "QUELT_WEB_MAX_EVENT_STREAMS", 1, s.MaxWebEventStreams);
  ReadRaw(env, {"QUELT_READY_FILE"}, s.ReadyFile);
  ReadTrimmedIfSet(env, "QUELT_API_TOKEN", s.AuthToken);
  if (std::optional<std::string> v = LookupNonEmpty(env, "QUELT_ALLOW_MISSING_API_KEY")) {
    s.AllowMissingAPIKey = parseEnvBool(*v);
  }
  ReadTrimmedNonEmpty(env, "QUELT_DEPLOYMENT_SLOT", s.DeploymentSlot);
  if (std::optional<std::string> v = LookupNonEmpty(env, "QUELT_EXECUTION_ROLE")) {
    const std::string role = ToLower(TrimSpace(*v));
    // Any other word leaves the role as it was, so the field holds only these two words or its
    // default.
    if (role == "active" || role == "standby") s.ExecutionRole = role;
  }
  ReadTrimmedNonEmpty(env, "QUELT_RELEASE_ID", s.ReleaseID);
  if (std::optional<std::string> v = LookupNonEmpty(env, "QUELT_ALLOWED_FRONTEND_ORIGINS")) {
    const std::string origins = Trimmed(*v);
    // The variable replaces the whole list and does not add to it; a blank one leaves the list
    // alone.
    if (!origins.empty()) s.AllowedFrontendOrigins = SplitCommas(origins);
  }
  ReadTrimmedNonEmpty(env, "QUELT_WEB_SESSION_COOKIE_NAME", s.WebSessionCookieName);
}

void LoadAgentEnv(AgentConfig& a, const EnvLookup& env) {
  ReadRaw(env, {"QUELT_WORKSPACE"}, a.Workspace);
  ReadTrimmedIfSet(env, "QUELT_AGENT_PROFILE", a.Profile);
  ReadInt(env, "QUELT_MAX_TOKENS", 1, a.MaxTokens);
  ReadInt(env, "QUELT_CONTEXT_WINDOW", 1, a.ContextWindow);
  ReadInt(env, "QUELT_AUTO_COMPACT_TOKENS", 1, a.AutoCompactTokens);
  // Both names are read; the later valid one wins.
  ReadInt(env, "QUELT_MAX_TURNS", 1, a.MaxToolIterations);
  ReadInt(env, "QUELT_MAX_TOOL_ITERATIONS", 1, a.MaxToolIterations);
  ReadInt(env, "QUELT_TOOL_TIMEOUT_MS", 0, a.ToolTimeoutMs);
  ReadInt(env, "QUELT_SUBAGENT_TIMEOUT_MS", 0, a.SubAgentTimeoutMs);
  // The older and the newer name fill the same field; the newer one wins.
  ReadRaw(env, {"QUELT_CONTEXT_STRATEGY"}, a.ContextManager);
  ReadRaw(env, {"QUELT_CONTEXT_MANAGER"}, a.ContextManager);
  ReadBool(env, "QUELT_TOOL_DEFERRAL", a.ToolDeferral);
  ReadBool(env, "QUELT_GOAL_AUTO_CONTINUE", a.GoalAutoContinue);

  RuntimeConfig& r = a.Runtime;
  ReadBool(env, "QUELT_RUNTIME_ENABLED", r.Enabled);
  ReadRaw(env, {"QUELT_RUNTIME_ROOT"}, r.Root);
  ReadRaw(env, {"QUELT_RUNTIME_PYTHON", "QUELT_PYTHON"}, r.Python);
  ReadRaw(env, {"QUELT_RUNTIME_NODE", "QUELT_NODE"}, r.Node);
  ReadRaw(env, {"QUELT_RUNTIME_NATIVE_BIN"}, r.NativeBin);
  ReadBool(env, "QUELT_RUNTIME_USE_IN_EXEC", r.UseInExec);
  ReadBool(env, "QUELT_RUNTIME_AUTO_INSTALL", r.AutoInstall);
  ReadRaw(env, {"QUELT_RUNTIME_MANIFEST_URL"}, r.ManifestURL);
  ReadRaw(env, {"QUELT_RUNTIME_ARCHIVE_URL"}, r.ArchiveURL);
  ReadRaw(env, {"QUELT_RUNTIME_ARCHIVE_SHA256"}, r.ArchiveSHA256);
  ReadRaw(env, {"QUELT_RUNTIME_PIP_INDEX_URL", "QUELT_PIP_INDEX_URL"}, r.PipIndexURL);
  ReadRaw(env, {"QUELT_RUNTIME_NPM_REGISTRY", "QUELT_NPM_REGISTRY"}, r.NPMRegistry);
}

// An absolute path ignores dir, and "." or an empty dir leaves the path as written. Otherwise
// "conf" and "mcp.json" give "conf/mcp.json".
std::string InDir(std::string_view dir, std::string_view path) {
  if (filepath::IsAbs(path) || dir.empty() || dir == ".") return std::string(path);
  return filepath::Join(dir, path);
}

// The MCP servers named by QUELT_MCP_CONFIG, else by the first file of the working directory
// that loads and holds a server; a file that fails to load leaves no servers.
MCPServerMap LoadMCPServers(const EnvLookup& env, std::string_view work_dir) {
  if (std::optional<std::string> path = LookupNonEmpty(env, "QUELT_MCP_CONFIG")) {
    Result<MCPServerMap> servers = LoadMCPConfigFile(InDir(work_dir, *path));
    // A file named explicitly is final: if it fails to load, the default names below are not
    // tried.
    return servers.ok() ? std::move(servers).value() : MCPServerMap{};
  }
  for (std::string_view name : {"mcp.json", "mcp_servers.json"}) {
    Result<MCPServerMap> servers = LoadMCPConfigFile(InDir(work_dir, name));
    // A file that loads but holds no servers is passed over too, so an empty mcp.json doesn't hide
    // mcp_servers.json.
    if (servers.ok() && !servers.value().empty()) return std::move(servers).value();
  }
  return {};
}

// The document shape whose "mcpServers" member holds the servers.
struct MCPServersFile {
  // Optional, so that a missing member can be told from an empty one; LoadMCPConfigFile chooses
  // the document shape by it.
  std::optional<MCPServerMap> MCPServers;
};
QUELT_JSON_RECORD(MCPServersFile, (MCPServers, "mcpServers"));

}  // namespace

Config DefaultConfig() {
  Config c;
  c.Provider.APIType = std::string(kAPITypeOpenAI);
  c.Provider.Model = "auto";
  return c;
}

// The returned record has been finalised. The sections are independent until then, but each must
// be read before FinalizeWebRuntime.
Config LoadFromEnv(const EnvLookup& env, std::string_view work_dir) {
  Config c = DefaultConfig();
  LoadServerEnv(c.Server, env);

  ReadRaw(env, {"QUELT_API_KEY"}, c.Provider.APIKey);
  ReadRaw(env, {"QUELT_API_BASE", "QUELT_BASE_URL"}, c.Provider.APIBase);
  ReadRaw(env, {"QUELT_API_TYPE"}, c.Provider.APIType);
  // One variable sets the model in both sections, so they agree after loading.
  if (std::optional<std::string> model = LookupNonEmpty(env, "QUELT_MODEL")) {
    c.Provider.Model = *model;
    c.Agent.Model = *model;
  }

  ReadRaw(env, {"QUELT_TITLE_MODEL"}, c.Agent.TitleModel);
  ReadRaw(env, {"QUELT_HOME"}, c.Agent.Home);
  if (std::optional<std::string> v = LookupNonEmpty(env, "QUELT_STORAGE_MODE")) {
    c.Storage.Mode = normalizeStorageMode(*v);
  }
  ReadTrimmedIfSet(env, "QUELT_DATABASE_URL", c.Storage.DatabaseURL);

  LoadSandboxEnv(c.Sandbox, env);
  LoadAgentEnv(c.Agent, env);

  if (std::optional<std::string> body = LookupNonEmpty(env, "QUELT_EXTRA_BODY")) {
    ExtraBodyObject decoded;
    // A body that fails to decode, or decodes to no value, leaves the provider's extra body
    // untouched.
    if (!json::Unmarshal(*body, &decoded) && decoded.has_value()) {
      c.Provider.ExtraBody = std::move(decoded);
    }
  }
  c.MCPServers = LoadMCPServers(env, work_dir);
  c.FinalizeWebRuntime();
  return c;
}

// The order matters: the server mode is normalised before WebMode is asked, and the storage mode
// before it is tested for being empty. An explicit "file" therefore stays in web mode, and only an
// empty mode becomes "postgres".
void Config::FinalizeWebRuntime() {
  Server.Mode = normalizeServerMode(Server.Mode);
  Provider.AllowCustomHalvikAIBase = WebMode();
  Storage.Mode = normalizeStorageMode(Storage.Mode);
  FinalizeSandbox(Sandbox);
  if (WebMode() && Storage.Mode.empty()) Storage.Mode = "postgres";
}

// Accepts both spellings itself, so the answer is right even before the mode has been normalised.
bool Config::WebMode() const {
  const std::string w = ToLower(TrimSpace(Server.Mode));
  return w == "web" || w == "cloud";
}

bool ParseBool(std::string_view value) {
  if (value == "1") return true;
  const std::string w = AsciiLower(value);
  return w == "true" || w == "yes" || w == "on";
}

Result<MCPServerMap> LoadMCPConfigFile(std::string_view path) {
  Result<std::string> data = ReadFile(path);
  if (!data.ok()) return data.err();
  MCPServersFile file;
  // A decoding failure here is final; the bare shape is tried only when this decoding succeeds
  // without finding the member. So {"mcpServers":{}} returns no servers at once, while {"a":{...}}
  // is decoded again as a map with the server "a".
  if (Error err = json::Unmarshal(*data, &file)) return err;
  if (file.MCPServers) return std::move(*file.MCPServers);
  MCPServerMap servers;
  if (Error err = json::Unmarshal(*data, &servers)) return err;
  return servers;
}

// With HOME=/home/u and no QUELT_HOME the result is "/home/u/.quelt". The directory is neither
// created nor checked.
std::string HomeDir(const EnvLookup& env) {
  if (std::optional<std::string> home = LookupNonEmpty(env, "QUELT_HOME")) return *home;
  return LookupNonEmpty(env, "HOME").value_or("") + "/.quelt";
}

std::string DefaultWorkspace(const EnvLookup& env) {
  if (std::optional<std::string> ws = LookupNonEmpty(env, "QUELT_WORKSPACE")) return *ws;
  return HomeDir(env) + "/workspace";
}

EnvSetter ProcessEnvSetter() {
  return [](std::string_view name, std::string_view value) -> Error {
    // setenv would cut at a NUL and refuses "=" in a name only sometimes; refuse both here.
    if (name.empty() || name.find('=') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
      return Errorf("setenv %s: invalid argument", name);
    }
    // The 1 asks setenv to overwrite. LoadDotEnvFile needs that for variables that exist but are
    // empty. The copies give setenv the terminating NUL a string_view may lack.
    if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
      return Errorf("setenv %s: failed", name);
    }
    return {};
  };
}

void LoadDotEnv() { LoadDotEnvFile(".env", ProcessEnv(), ProcessEnvSetter()); }

// Applies the file line by line through set, asking env before each one. Quotes are not
// interpreted and stay part of the value. With an env that sees what set writes, the first
// non-empty value for a repeated name wins.
void LoadDotEnvFile(std::string_view path, const EnvLookup& env, const EnvSetter& set) {
  Result<std::string> data = ReadFile(path);
  if (!data.ok()) return;
  std::string_view rest = *data;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    const size_t length = lf == std::string_view::npos ? rest.size() : lf + 1;
    // Lines before the long one have already been applied and stay so.
    if (length > kMaxDotEnvLineBytes) return;
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(length);
    if (line.ends_with('\r')) line.remove_suffix(1);

    line = TrimSpace(line);
    if (line.empty() || line.starts_with('#')) continue;
    // Splits at the first "=", so a value may contain more of them: "URL = a=b" gives the name
    // "URL" and the value "a=b".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = TrimSpace(line.substr(0, eq));
    const std::string_view value = TrimSpace(line.substr(eq + 1));
    // A variable that already has a value wins over the file.
    if (LookupNonEmpty(env, key)) continue;
    // A name the environment refuses is skipped like a malformed line.
    (void)set(key, value);
  }
}

Result<WebFeatures> WebFeaturesFromEnv(const EnvLookup& env) {
  WebFeatures f;
  // Each entry refers to a field of f, so assigning through the table fills the record that is
  // returned. A new switch needs a field and a row here.
  const struct {
    std::string_view name;
    bool& field;
  } switches[] = {
      {"QUELT_WEB_ENABLE_PLUGIN_LIFECYCLE", f.PluginLifecycle},
      {"QUELT_WEB_ENABLE_LITERATURE", f.Literature},
      {"QUELT_WEB_ENABLE_SCHEDULES", f.Schedules},
  };
  for (const auto& s : switches) {
    const std::string value = internal::TrimmedEnv(env, s.name);
    if (value.empty()) continue;
    // The qualified name selects the strict parser, which can fail. The ParseBool of this
    // namespace would quietly read a misspelt word as false.
    Result<bool> on = quelt::ParseBool(value);
    // Returning here drops f, including switches already read, so a caller never gets a partly
    // filled record.
    if (!on.ok()) return Errorf("%s must be a boolean", s.name);
    s.field = on.value();
  }
  return f;
}

// The JSON codecs of the records in "config/config.h", compiled once here.
QUELT_JSON_INSTANTIATE(ServerConfig);
QUELT_JSON_INSTANTIATE(StorageConfig);
QUELT_JSON_INSTANTIATE(RuntimeConfig);
QUELT_JSON_INSTANTIATE(AgentConfig);
QUELT_JSON_INSTANTIATE(AutoPersistConfig);
QUELT_JSON_INSTANTIATE(MemoryConfig);
QUELT_JSON_INSTANTIATE(MCPServerConfig);
QUELT_JSON_INSTANTIATE(Config);

}  // namespace quelt::config
