/*
 * Carries one agent turn from command-line arguments to an exit status. runExec is the main path:
 * it settles flags, configuration, query and credential first, so a mistake there ends the command
 * before any session or status record exists. From then on an ExecRun, shared by the main flow and
 * the signal task, holds the status record, and failures after that point leave through failStage,
 * while success and signals call finishExec themselves. Whichever of them comes first writes the
 * final record. The order of the stages matters: plugin servers must be in the configuration
 * before the agent is built, tools are cut down before the turn, and a resumed session's folder is
 * known only once the agent can be asked for it.
 */
#include "cmd/quelt/exec_command.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/agent.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "cmd/quelt/exec_session.h"
#include "cmd/quelt/exec_signals.h"
#include "cmd/quelt/login.h"
#include "desktop/installed.h"
#include "frontend/exec/turn_runner.h"
#include "localization/localization.h"
#include "mcp/stdio_client.h"
#include "provider/provider.h"
#include "tools/background_tasks.h"
#include "tools/registry.h"

namespace quelt::cmdquelt {

using localization::Translate;

std::string execStatusJSON(const execRunStatus& status) {
  Result<std::string> text = json::MarshalIndent(status, "", "  ");
  // Every member is text, a number, a boolean or a list of them: encoding cannot fail.
  return text.ok() ? *text + "\n" : std::string();
}

void addPluginMCPServers(config::MCPServerMap& servers, const std::vector<ExecPluginServer>& add,
                         std::string_view token) {
  for (const ExecPluginServer& entry : add) {
    // A name the configuration already defines wins over the plugin's, and of two plugins bringing
    // the same name the earlier one wins. With "db" configured and a plugin bringing "db" and
    // "web", only "web" is added.
    if (servers.contains(entry.Name)) continue;
    // The entries are const, so the token goes into a copy and the caller's list stays without it.
    config::MCPServerConfig server = entry.Server;
    if (server.SystemProvided) server.InitialSystemBearerToken = std::string(token);
    servers.emplace(entry.Name, std::move(server));
  }
}

namespace {

// Whether the desktop store of home records an installed skill; a document that cannot be read
// counts as none, so it never stops a run.
bool desktopHasInstalledSkills(std::string_view home) {
  Result<std::vector<desktop::InstalledSkill>> skills =
      desktop::ListInstalledSkills(desktop::NewStore(std::string(home)));
  return skills.ok() && !skills->empty();
}

// The marketplace tools: a one-shot run installs nothing on its own.
constexpr std::string_view kMarketplaceTools[] = {
    "search_marketplace_plugins", "list_marketplace_plugins", "get_marketplace_plugin",
    "download_marketplace_plugin"};

// The flags as given.
struct ExecFlags {
  // The text is kept untrimmed here; runExec trims most of it at the point of use, so a test for
  // "given" belongs on the trimmed value where blanks should count as absent.
  std::string query, queryFile, workspace, output, traceOutput, statusFile, model, apiKey, apiBase,
      apiType, profile, contextManager, allowedTools, domain, approveSkillPermissions, resume,
      sessionID;
  // Zero stands for "not given" in both limits: runExec overrides the configuration only for
  // values above zero, so a negative number is ignored as well.
  int maxTokens = 0;
  int maxIterations = 0;
  std::chrono::nanoseconds backgroundTimeout{0};
  bool domainForce = false;
  std::vector<std::string> plugins;
  HalvikAIAuthFlagValues account;
};

// The set stores pointers into f and fills it during Parse, so f must stay in place at least as
// long as the set is parsed. runExec declares f before the set for that reason.
void defineExecFlags(FlagSet& set, ExecFlags& f, std::string_view lang) {
  auto T = [&](std::string_view text) { return Translate(lang, text); };
  set.StringVar(&f.query, "query", "", T("input query text"));
  set.StringVar(&f.queryFile, "query-file", "", T("read query from file (- for stdin)"));
  set.StringVar(&f.workspace, "workspace", "",
                T("agent's working directory — when set, the agent reads/writes here directly. "
                  "code/ and paper/ subdirs are pre-created. Defaults to "
                  ".quelt/sessions/<id>/workspace/"));
  set.StringVar(&f.output, "output", "",
                T("if set, copy the workspace tree (agent artifacts only — no logs) here after "
                  "the run; logs always stay in ~/.quelt/sessions/<id>/. Defaults to --workspace "
                  "if set, else current directory"));
  set.StringVar(&f.traceOutput, "trace-output", "",
                T("copy exec diagnostics here after the run. Defaults to <workspace>/.quelt_exec "
                  "when --workspace is set; QUELT_EXEC_TRACE_OUTPUT also works"));
  set.StringVar(&f.statusFile, "status-file", "",
                T("write exec status JSON here. Defaults to <trace-output>/status.json; "
                  "QUELT_EXEC_STATUS_FILE also works"));
  set.StringVar(&f.model, "model", "", T("LLM model"));
  set.StringVar(&f.apiKey, "api-key", "", T("API key"));
  set.StringVar(&f.apiBase, "api-base", "", T("API base URL"));
  set.StringVar(&f.apiType, "api-type", "", T("API type (anthropic/openai)"));
  set.IntVar(&f.maxTokens, "max-tokens", 0, T("max output tokens"));
  set.IntVar(&f.maxIterations, "max-iterations", 0, T("max tool iterations"));
  // The value passes unchanged to the turn's BackgroundTimeout, where the default of zero means no
  // limit rather than no waiting.
  set.DurationVar(&f.backgroundTimeout, "background-timeout", std::chrono::nanoseconds(0),
                  T("after the turn ends, how long to wait for its background tasks and their "
                    "continuation turns (0 waits until they finish)"));
  set.StringVar(&f.profile, "profile", "", T("agent profile (general or bioinformatics)"));
  set.StringVar(&f.contextManager, "context-manager", "",
                T("context manager strategy (quelt, codex, claude-code, vanilla, "
                  "claude-code-legacy, summarize-keep-recent, clear-tool-output, "
                  "iterative-summarize)"));
  set.StringVar(&f.allowedTools, "allowed-tools", "",
                T("comma-separated exact tool allowlist; all other tools are removed before the "
                  "first model request"));
  set.StringVar(&f.domain, "domain", "",
                T("HalvikSkills domain slug to install and enable before running this one-shot "
                  "query"));
  set.BoolVar(&f.domainForce, "domain-force", false,
              T("force reinstall domain skills/MCPs when --domain is set"));
  set.StringVar(&f.approveSkillPermissions, "approve-skill-permissions", "",
                T("comma-separated HalvikSkills permissions to approve for --domain bootstrap; "
                  "defaults to all in exec --domain"));
  set.StringVar(&f.resume, "resume", "",
                T("continue this session (id or unique prefix) with one more turn; its "
                  "messages, tool results and context carry over"));
  set.StringVar(&f.sessionID, "session-id", "",
                T("id for the new session, so the caller knows it before the run and can "
                  "--resume it later"));
  // The flag object appends through the pointer, so the collected values live in f.plugins.
  // runExec later wraps the same vector in a second repeatedStringFlag to read them without
  // repeats.
  set.Var(std::make_unique<repeatedStringFlag>(&f.plugins), "plugin",
          "HalvikSkills v4 Plugin to install and enable before running; repeat for multiple "
          "Plugins");
  addHalvikAIAuthFlags(set, &f.account, lang);
}

// The query: --query as given, else the trimmed contents of --query-file ("-": standard input).
Result<std::string> readExecQuery(const ExecFlags& f, std::FILE* in) {
  // --query wins when both flags are given, and its text is not trimmed. With neither flag the
  // result is an empty string rather than an error; runExec turns that into the "required"
  // message.
  if (!f.query.empty() || f.queryFile.empty()) return f.query;
  Result<std::string> text = std::string();
  if (f.queryFile == "-") {
    std::string all;
    // Input is read in pieces of up to 64 KiB, so 150 KiB from a file on standard input takes
    // three appends of 64, 64 and 22 KiB and the query has no fixed size limit.
    char buf[64 * 1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) all.append(buf, n);
    // fread returns 0 both at the end of input and on a failure, so only ferror tells a complete
    // query from one cut short.
    if (std::ferror(in)) return Errorf("read standard input: %s", std::strerror(errno));
    text = std::move(all);
  } else {
    text = ReadFile(f.queryFile);
  }
  if (!text.ok()) return text.err();
  // A file holding only blanks or line feeds becomes empty here and is then rejected like a
  // missing query.
  return std::string(TrimSpace(*text));
}

// The resume requests go to the agent's own Request.
class AgentSessionRequester final : public execSessionRequester {
 public:
  // Holds a plain reference, so the requester must not outlive the agent; runExec keeps it inside
  // the block that resolves the session.
  explicit AgentSessionRequester(agent::Agent& agent) : agent_(agent) {}
  Result<agent::EventPtr> Request(const Context& ctx, agent::OpPtr op) override {
    return agent_.Request(ctx, std::move(op));
  }

 private:
  agent::Agent& agent_;
};

// The state of one run shared by the main flow and the signal task.
class ExecRun {
 public:
  // Takes its own copy of env and a share of the log, because the signal task may still use them
  // after runExec has returned.
  ExecRun(CommandEnv env, std::shared_ptr<execLog> log)
      : env_(std::move(env)), log_(std::move(log)) {}

  void SetStatusBase(execRunStatus status) QUELT_EXCLUDES(statusBaseMu_) {
    MutexLock lock(statusBaseMu_);
    statusBase_ = std::move(status);
  }
  // Returns a copy, so a caller can fill in the outcome without holding the lock or changing the
  // base that the other task reads.
  execRunStatus currentStatusBase() QUELT_EXCLUDES(statusBaseMu_) {
    MutexLock lock(statusBaseMu_);
    return statusBase_;
  }
  // The three fields change under one lock, so a signal arriving during a resume records either
  // the typed id with the old paths or the full id with its own folder, not a mixture.
  void SetResolvedSession(std::string id, std::string dir, std::string workspace)
      QUELT_EXCLUDES(statusBaseMu_) {
    MutexLock lock(statusBaseMu_);
    statusBase_.SessionID = std::move(id);
    statusBase_.SessionDir = std::move(dir);
    statusBase_.Workspace = std::move(workspace);
  }
  // Not guarded by a mutex: it must be called before the signal handler is installed, since
  // finishExec may read exporter_ from the signal task afterwards.
  void SetExporter(std::shared_ptr<execTraceExporter> exporter) { exporter_ = std::move(exporter); }
  // Only a weak reference is kept, so this record, which the signal task may hold for longer, does
  // not extend the life of the registry.
  void SetToolsRegistry(std::weak_ptr<tools::Registry> registry) QUELT_EXCLUDES(registryMu_) {
    MutexLock lock(registryMu_);
    registry_ = std::move(registry);
  }

  // Before the process ends by a signal: stops the background tasks of the run's tools, as the
  // registry's close would, without closing anything or cancelling the run. A registry already
  // gone stopped its tasks when it closed.
  void stopBackgroundTasks() QUELT_EXCLUDES(registryMu_) {
    // The lock covers only taking a strong reference. The stop itself runs outside it, and the
    // reference keeps the registry alive even if the agent lets go of it meanwhile.
    std::shared_ptr<tools::Registry> registry;
    {
      MutexLock lock(registryMu_);
      registry = registry_.lock();
    }
    if (registry) registry->StopAllBackgroundTasks();
  }

  // Writes a record to the status file (when there is one); a failure is a warning.
  void writeStatus(const execRunStatus& status) {
    if (status.StatusFile.empty()) return;
    if (Error err = writeFileAtomic(status.StatusFile, execStatusJSON(status), 0644)) {
      Fprintf(env_.err, Translate(env_.language, "warning: write exec status: %v\n"), err);
    }
  }

  // The final record, once per run, from whichever path gets here first.
  void finishExec(execRunStatus status) {
    // call_once drops the second caller's status and also makes that caller wait until the first
    // has finished. If a signal arrives while the success record is being exported, onSignal
    // blocks here until the file is written, and the record stays "success".
    std::call_once(finishOnce_, [&] {
      // The exporter is stopped and the log closed before the export, so no periodic mirroring
      // runs beside it and the log is no longer being written when it is copied.
      if (exporter_) exporter_->Stop();
      log_->Close();
      // Taken before the export, so the time spent copying diagnostics does not count as part of
      // the run.
      status.FinishedAt = execStatusTime(Time::Now());
      if (exporter_ && !status.TraceOutput.empty())
        status.LogFiles = exporter_->Export(Background());
      // Written last because the record lists the outcome of the export in LogFiles; a reader that
      // finds a final record can expect the trace folder to be done.
      writeStatus(status);
    });
  }

  void printDiagnosticsHint(std::string_view session_dir, std::string_view trace_output,
                            std::string_view status_file) {
    if (!session_dir.empty()) Fprintf(env_.err, "quelt exec session_dir: %s\n", session_dir);
    if (!trace_output.empty()) Fprintf(env_.err, "quelt exec trace_output: %s\n", trace_output);
    if (!status_file.empty()) Fprintf(env_.err, "quelt exec status_file: %s\n", status_file);
  }

  // Records the failing stage and gives the exit status.
  int failStage(std::string_view stage, const Error& err) {
    // Works on a copy of the base, which by now holds the resolved session if a resume got that
    // far. The caller must have shut the agent down already, as nothing here touches it.
    execRunStatus status = currentStatusBase();
    status.OK = false;
    status.Stage = std::string(stage);
    status.Error = err.Message();
    finishExec(status);
    // Printed after finishExec has closed the exec log, so this message and the hints go to
    // standard error only.
    Fprintf(env_.err, Translate(env_.language, "%s error: %v\n"), stage, err);
    printDiagnosticsHint(status.SessionDir, status.TraceOutput, status.StatusFile);
    return 1;
  }

  void onSignal(int sig) {
    std::string name = execSignalName(sig);
    log::Warn("quelt exec interrupted; exporting diagnostics", "signal", name);
    // The record names whatever session is known at this moment: for a resume not yet resolved
    // that is the id or prefix as typed, with an empty session folder.
    execRunStatus status = currentStatusBase();
    status.OK = false;
    status.Stage = "interrupted";
    status.Error = "received " + name;
    finishExec(status);
    printDiagnosticsHint(status.SessionDir, status.TraceOutput, status.StatusFile);
    // The process ends by the signal without closing the agent: its MCP servers go with it.
    mcp::KillStdioChildrenNow();
  }

 private:
  const CommandEnv env_;
  const std::shared_ptr<execLog> log_;
  // Null until SetExporter; finishExec then closes the log and writes the record without exporting
  // anything.
  std::shared_ptr<execTraceExporter> exporter_;
  std::once_flag finishOnce_;
  Mutex statusBaseMu_;
  execRunStatus statusBase_ QUELT_GUARDED_BY(statusBaseMu_);
  Mutex registryMu_;
  std::weak_ptr<tools::Registry> registry_ QUELT_GUARDED_BY(registryMu_);
};

// Makes the process logger write every line at info and above to standard error and to the
// exec log.
void logToStderrAndExecLog(std::FILE* err, std::shared_ptr<execLog> exec_log) {
  // This is the process-wide logger. The function it stores shares ownership of the exec log but
  // not of err, so err must remain open for as long as anything logs.
  log::Logger& logger = log::Default();
  logger.SetLevel(log::Level::kInfo);
  logger.SetOutput([err, exec_log = std::move(exec_log)](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), err);
    // Flushed line by line, so a parent process reading the stream sees progress at once and a
    // sudden end loses no line already written.
    std::fflush(err);
    (void)exec_log->Write(line);
  });
}

void warnLeftoverExecBackgroundTasks(agent::Agent& agent) {
  const std::shared_ptr<tools::Registry>& registry = agent.ToolsRegistry();
  if (!registry) return;
  std::shared_ptr<tools::BackgroundTaskStore> store = registry->BackgroundTaskStore();
  if (!store) return;
  for (const tools::BackgroundTaskInfo& task : store->Snapshot()) {
    // Detached tasks are left out of the warning; only those still running and tied to the run are
    // reported. The function stops nothing itself, so it has to run before the shutdown that does.
    if (task.Status != tools::kBackgroundRunning || task.Detached) continue;
    log::Warn("stopping background task left running at exec exit", "task", task.ID, "session",
              task.SessionID, "command", task.Command);
  }
}

void setProcessEnv(std::string_view name, std::string_view value) {
  config::ProcessEnvSetter()(name, value).IgnoreError();
}

}  // namespace

Error restrictExecTools(agent::Agent& agent, std::string_view allowed_tools) {
  const std::shared_ptr<tools::Registry>& registry = agent.ToolsRegistry();
  // Done before the allowlist is applied, so naming a marketplace tool in --allowed-tools does not
  // bring it back: it is no longer registered and counts as unknown.
  for (std::string_view name : kMarketplaceTools) registry->Unregister(name);
  if (TrimSpace(allowed_tools).empty()) return {};
  std::vector<std::string> unknown = registry->RetainOnly(normalizeCommaList(allowed_tools));
  if (unknown.empty()) return {};
  std::string names;
  // The separator is added only once names has content, so "a" and "b" give "a, b".
  for (const std::string& name : unknown) names += (names.empty() ? "" : ", ") + name;
  // The run ends here: its tasks and services stop before the process does, as after a turn.
  agent.ShutdownContext(Background()).IgnoreError();
  agent.Close().IgnoreError();
  return Errorf("unknown tools: %s", names);
}

int runExec(const std::vector<std::string>& args, const CommandEnv& env, const ExecDeps& deps) {
  const std::string& lang = env.language;
  // 1. Flags.
  ExecFlags f;
  FlagSet set("exec");
  set.SetOutput(env.err);
  defineExecFlags(set, f, lang);
  // Asking for help is a success; any other parse error is a usage error with status 2.
  if (Error err = set.Parse(args)) return Is(err, ErrHelp) ? 0 : 2;

  // 2. A new session or a resumed one, not both.
  if (Error err = checkExecSessionFlags(f.resume, f.sessionID)) {
    Fprintf(env.err, Translate(lang, "error: %v\n"), err);
    return 2;
  }

  // 3. Configuration: the environment, then the flags, then the saved provider.
  config::LoadDotEnv();
  config::Config cfg = config::LoadFromEnv(env.env);
  // Applied here and again after the saved provider is loaded, so that the account flags have the
  // last word over what was saved.
  applyHalvikAIAuthFlags(cfg, f.account, env.env);
  if (!f.apiKey.empty()) cfg.Provider.APIKey = f.apiKey;
  if (!f.apiBase.empty()) cfg.Provider.APIBase = f.apiBase;
  if (!f.apiType.empty()) cfg.Provider.APIType = f.apiType;
  // Kept apart from the configured model because the turn options later need to know what was
  // asked for on the command line; it is empty when the flag was absent or blank.
  const std::string model_flag(TrimSpace(f.model));
  if (!model_flag.empty()) {
    // Set in both places: the provider part is used to reach the model, while the status record
    // and the "run mode" log line read the agent part.
    cfg.Provider.Model = model_flag;
    cfg.Agent.Model = model_flag;
  }
  if (f.maxTokens > 0) cfg.Agent.MaxTokens = f.maxTokens;
  if (f.maxIterations > 0) cfg.Agent.MaxToolIterations = f.maxIterations;
  // Written into the environment too, so the saved agent settings applied later keep them.
  if (std::string profile(TrimSpace(f.profile)); !profile.empty()) {
    cfg.Agent.Profile = profile;
    setProcessEnv("QUELT_AGENT_PROFILE", profile);
  }
  if (std::string manager(TrimSpace(f.contextManager)); !manager.empty()) {
    cfg.Agent.ContextManager = manager;
    setProcessEnv("QUELT_CONTEXT_MANAGER", manager);
  }
  // The agent build applies it again; a failure there ends the run at its stage.
  applySavedProviderConfig(cfg, env.env).IgnoreError();
  applyHalvikAIAuthFlags(cfg, f.account, env.env);

  // 4. The query.
  Result<std::string> query = readExecQuery(f, env.in);
  if (!query.ok()) {
    Fprintf(env.err, Translate(lang, "error reading query: %v\n"), query.err());
    return 1;
  }
  if (query->empty()) {
    Fprintf(env.err, "%s\n", Translate(lang, "error: --query or --query-file is required"));
    set.Usage();
    return 1;
  }

  // 5. A credential is required.
  cfg.Provider = cfg.Provider.Normalized();
  // Checked before the home is prepared and a session is made, so a run without a credential
  // leaves no empty session folder behind.
  if (cfg.Provider.EffectiveAPIKey().empty()) {
    Fprintf(env.err, "%s\n",
            Translate(lang,
                      "error: model provider is not configured (run quelt login, or quelt config "
                      "set --api-key KEY)"));
    return 1;
  }

  // 6. Home and defaults.
  const std::string home = prepareAgentHome(cfg, env.env);

  // 7. The session.
  const bool resumed = !TrimSpace(f.resume).empty();
  // For a resume session_dir stays empty until step 19, because the typed text may be only a
  // prefix and the agent has to resolve it first.
  std::string session_id, session_dir;
  if (!resumed) {
    Result<std::string> id = newExecSessionID(home, f.sessionID);
    if (!id.ok()) {
      Fprintf(env.err, Translate(lang, "error: %v\n"), id.err());
      return 1;
    }
    session_id = *id;
    session_dir = filepath::Join(home, "sessions", session_id);
    MkdirAll(session_dir, 0755).IgnoreError();
  } else {
    session_id = std::string(TrimSpace(f.resume));
  }

  // 8. Paths.
  std::string workspace = f.workspace;
  // Skipped for a resume without --workspace: the workspace then stays empty until the session is
  // resolved.
  if (workspace.empty() && !session_dir.empty()) {
    workspace = filepath::Join(session_dir, "workspace");
  }
  // The fallback is the --workspace flag, not the computed workspace. Given "--workspace /w" the
  // output is also "/w" and nothing is copied; with neither flag the session's workspace is copied
  // into the current directory.
  const std::string output =
      !f.output.empty() ? f.output : (!f.workspace.empty() ? f.workspace : std::string("."));
  // Takes the flag as given, so the default workspace inside the session folder does not by itself
  // create a trace folder.
  const std::string trace_output = resolveExecTraceOutput(f.workspace, f.traceOutput, env.env);
  const std::string status_file = resolveExecStatusFile(f.statusFile, trace_output, env.env);
  // This list is only for the status record; restrictExecTools receives the raw text and
  // normalizes it again.
  const std::vector<std::string> allowed_tools = normalizeCommaList(f.allowedTools);

  // 9-10. The run's record and its log.
  auto exec_log = std::make_shared<execLog>();
  // Shared with the signal task, which may still run while this function returns.
  auto run = std::make_shared<ExecRun>(env, exec_log);
  {
    execRunStatus base;
    base.SessionID = session_id;
    base.SessionDir = session_dir;
    base.Workspace = workspace;
    base.Output = output;
    base.TraceOutput = trace_output;
    base.StatusFile = status_file;
    base.Model = cfg.Agent.Model;
    base.Resumed = resumed;
    base.AllowedTools = allowed_tools;
    // Counts bytes, not characters: a query of "é" in UTF-8 is recorded as 2.
    base.QueryLen = static_cast<int64_t>(query->size());
    base.StartedAt = execStatusTime(Time::Now());
    run->SetStatusBase(std::move(base));
  }
  logToStderrAndExecLog(env.err, exec_log);
  // A resumed session has no known folder yet, so its log is opened in step 19 instead.
  if (!resumed) exec_log->Open(filepath::Join(session_dir, "full_output.log"), true);

  // 11. Trace export; no periodic mirroring into the workspace the agent works in.
  std::shared_ptr<execTraceExporter> exporter =
      newExecTraceExporter(session_dir, TrimSpace(trace_output));
  // An interval of zero turns the mirroring off. If "--workspace /w" leads to the trace folder
  // "/w/.quelt_exec", that folder lies inside the workspace, and the diagnostics arrive there only
  // with the final export.
  exporter->Start(pathWithin(trace_output, workspace)
                      ? std::chrono::nanoseconds(0)
                      : std::chrono::nanoseconds(execTraceMirrorInterval));
  run->SetExporter(exporter);

  // 12. The start record, unless the agent's workspace would hold it.
  if (!status_file.empty() && !pathWithin(status_file, workspace)) {
    execRunStatus start = run->currentStatusBase();
    // The start record says not OK, so if the process dies without writing a final record, a
    // script reading the file does not take it for a success.
    start.OK = false;
    start.Stage = "running";
    run->writeStatus(start);
  }

  // 13. Signals end the run after the diagnostics are out.
  // Every way out of the command stops the handler, so no signal taken while the process exits
  // reaches a run that has ended; one already taken ends the process by itself.
  ScopeExit stopSignalHandling{handleExecTermination([run](int sig) { run->onSignal(sig); },
                                                     [run] { run->stopBackgroundTasks(); })};

  // 14. Domain bootstrap.
  if (std::string domain(TrimSpace(f.domain)); !domain.empty()) {
    log::Info("bootstrapping domain", "domain", domain);
    std::vector<std::string> permissions = splitCommaList(f.approveSkillPermissions);
    // Without this an absent or blank flag, or one of commas alone, would hand the market an empty
    // list of permissions.
    if (permissions.empty()) permissions = {"all"};
    Error err = deps.Market ? deps.Market->ApplyDomain(Background(), home, "", f.domain,
                                                       f.domainForce, permissions)
                            : ErrSkillMarketUnavailable;
    if (err) return run->failStage("domain_bootstrap", err);
  }

  // 15. Plugins.
  repeatedStringFlag plugin_list(&f.plugins);
  // Repeats are dropped and first appearance decides the order, so "--plugin b --plugin a --plugin
  // b" sets up b and then a. The order matters because the earlier plugin keeps a server name both
  // bring.
  for (const std::string& plugin : plugin_list.Unique()) {
    log::Info("bootstrapping Plugin", "plugin", plugin);
    Result<std::vector<ExecPluginServer>> servers =
        deps.Market ? deps.Market->EnsureV4Plugin(Background(), home, cfg.Agent.Profile, plugin)
                    : Result<std::vector<ExecPluginServer>>(ErrSkillMarketUnavailable);
    if (!servers.ok()) {
      return run->failStage("plugin_bootstrap", Errorf("Plugin %q: %w", plugin, servers.err()));
    }
    // Has to happen before the build in step 16, which takes its MCP servers from cfg.
    addPluginMCPServers(cfg.MCPServers, *servers, halvikAISessionToken(cfg.Provider));
  }

  // 16. The agent.
  Result<BuiltAgent> built = buildAgentWithRecovery(cfg, nullptr, {}, deps.Build);
  if (!built.ok()) return run->failStage("build_agent", built.err());
  std::shared_ptr<agent::Agent> ag = built->Agent;
  // Until this line a signal finds no registry and has no background tasks to stop; from here on
  // it can reach those of the agent.
  run->SetToolsRegistry(ag->ToolsRegistry());
  auto shutdown = [&ag] { ag->ShutdownContext(Background()).IgnoreError(); };
  // Shutdown comes first so that running work has ended before the agent is closed.
  auto shutdown_and_close = [&] {
    shutdown();
    ag->Close().IgnoreError();
  };
  if (Error err = mountV4Skills(*ag, home, deps.Build)) {
    shutdown_and_close();
    return run->failStage("build_agent", err);
  }

  // 17. Tools.
  if (Error err = restrictExecTools(*ag, f.allowedTools)) {
    return run->failStage("tool_allowlist", err);
  }

  // 18. Skills.
  const bool installedSkills =
      deps.Market ? deps.Market->HasInstalledSkills(home) : desktopHasInstalledSkills(home);
  // Either a domain requested for this run or skills installed earlier is enough to reload, so
  // that the turn sees what is on disk.
  if (!TrimSpace(f.domain).empty() || installedSkills) {
    ag->ReloadLocalSkills();
  }

  // 19. Resume.
  if (resumed) {
    AgentSessionRequester requester(*ag);
    Result<protocol::Session> found = resolveExecResume(Background(), requester, f.resume);
    if (!found.ok()) {
      shutdown();
      return run->failStage("resume_session", found.err());
    }
    // From here the full id replaces the typed prefix, and the folder is built from it; using the
    // prefix would point to a folder that does not exist.
    session_id = found->ID;
    session_dir = filepath::Join(home, "sessions", session_id);
    // The order of preference is the --workspace flag, the root the agent knows for this session,
    // and last the usual folder inside the session.
    if (workspace.empty()) workspace = ag->SessionWorkspaceRoot(session_id);
    if (workspace.empty()) workspace = filepath::Join(session_dir, "workspace");
    // Must follow the resolution at once, so that a later failure or signal reports the real
    // session and its paths.
    run->SetResolvedSession(session_id, session_dir, workspace);
    exec_log->Open(filepath::Join(session_dir, "full_output.log"), false);
    exporter->SetSessionDir(session_dir);
    log::Info("resuming session", "session", session_id, "turns", found->TurnCount);
  }

  // 20. The turn.
  log::Info("run mode", "model", cfg.Agent.Model, "query_len", query->size(), "session",
            session_id);
  // The path of the raw HTTP log travels in the context, so it applies to the requests of this
  // turn rather than to the whole process.
  Context turn_ctx =
      provider::WithHTTPLogPath(Background(), filepath::Join(session_dir, "http_raw.log"));
  exec::RunTurnOptions options;
  options.RetryQuota = true;
  options.AwaitBackground = true;
  options.BackgroundTimeout = f.backgroundTimeout;
  options.Model = model_flag;
  // Passes the flag rather than the computed workspace, so an empty value means that no override
  // was asked for.
  options.WorkspaceOverride = f.workspace;
  exec::AgentPort port(ag);
  auto [answer, turn_err] = exec::RunTurnWithOptions(turn_ctx, &port, session_id, *query, options);

  // 21. The agent's work ends with the turn.
  warnLeftoverExecBackgroundTasks(*ag);
  // Runs before the result is examined, so the agent's work is stopped on failure and success
  // alike and the workspace is not changing while it is copied out.
  shutdown();
  if (turn_err) {
    // Text produced before the failure is still delivered on standard output; the exit status and
    // the record tell the caller that it may be incomplete. The workspace is not copied to the
    // output folder in this case.
    if (!answer.empty()) {
      Fprintf(env.out, "%s\n", answer);
      std::fflush(env.out);
    }
    return run->failStage("run_turn", turn_err);
  }

  // 22. Copy-out.
  MkdirAll(output, 0755).IgnoreError();
  // Compares the two paths as text. It covers the common case where --output is absent and
  // --workspace is given, in which the files are already where they belong.
  if (output != workspace) {
    for (const Error& err : copyDir(workspace, output)) {
      // A failed entry is only a warning: the run still succeeds, and the workspace itself keeps
      // the file.
      log::Warn("copy workspace to output: entry not copied", "output", output, "error", err);
    }
  }

  // 23-24. The answer and the final record.
  Fprintf(env.out, "%s\n", answer);
  // Flushed before the final export, so a caller has the whole answer even if a signal ends the
  // process during that export.
  std::fflush(env.out);
  log::Info("done", "session", session_dir, "workspace", workspace, "output", output);
  // Read again rather than reused, since a resume has replaced the session fields after the base
  // was first set.
  execRunStatus done = run->currentStatusBase();
  done.OK = true;
  done.Stage = "success";
  run->finishExec(done);

  // 25. Normal end.
  ag->Close().IgnoreError();
  exec_log->Close();
  return 0;
}

}  // namespace quelt::cmdquelt
