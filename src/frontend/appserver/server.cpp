// The app server object and its construction per mode.
#include "frontend/appserver/server.h"

#include <utility>

#include "agent/agent.h"
#include "agent/run/run_control_errors.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "frontend/appserver/interaction_sources.h"
#include "frontend/appserver/interactions.h"
#include "frontend/appserver/local_runtime_adapter.h"
#include "frontend/appserver/terminal_sessions.h"
#include "tools/registry.h"

namespace quelt::appserver {
std::string NormalizeMode(std::string_view mode) {
  std::string m = AsciiLower(TrimSpace(mode));
  if (m.empty()) return "server";
  if (m == "cloud") return "web";
  return m;
}

bool ValidCookieName(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  for (char c : name) {
    if (c < 33 || c > 126) return false;
    if (kSeparators.find(c) != std::string_view::npos) return false;
  }
  return true;
}

Server::~Server() {
  recoveryCancel_();
  // Closing the journals ends every follower and completion watcher before the tasks are joined.
  if (chatRuns_) chatRuns_->stopChatRunJournalRecorder();
  // The schedule loop holds its runner during a tick, so the runner can outlive this server; its
  // loop is ended and joined here, not by whichever thread lets the runner go last.
  if (scheduler_) scheduler_->Stop();
}

bool Server::ExecutionActive() const {
  if (!WebMode()) return true;
  if (rollout_) return !rollout_->Gateway();
  return executionRole_ != "standby";
}

std::vector<std::string> Server::StartupSteps() const {
  std::lock_guard lock(stepsMu_);
  return steps_;
}

void Server::noteStep(std::string step) {
  std::lock_guard lock(stepsMu_);
  steps_.push_back(std::move(step));
}

void Server::markApprovalReady() {
  if (!approvalReadyClose_) return;
  std::call_once(approvalReadyOnce_, [this] { approvalReadyClose_(); });
}

std::optional<std::function<void()>> Server::acquireWebEventStream(net::ResponseWriter& w,
                                                                   const net::Request& r) {
  std::call_once(webEventStreamOnce_, [this] {
    webEventStreamSlots_ = std::make_unique<EventStreamSlots>(maxWebEventStreams_);
  });
  return webEventStreamSlots_->acquire(w, r);
}

Error Server::EnableSSHMaintenance(std::function<void()> /*request_exit*/) {
  // Maintenance requests come only to a runtime deployed over SSH, which this build does not
  // run; elsewhere the call does nothing.
  return Error();
}

Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<agent::Agent> agent,
                                          std::string workspace, std::string sessions_dir,
                                          std::vector<ServerOptions> options) {
  ServerOptions opts = options.empty() ? ServerOptions() : std::move(options.front());
  std::shared_ptr<Server> s(new Server());
  s->mode_ = NormalizeMode(opts.Mode);
  // A web server serves tenants through an agent built for them.
  if (s->WebMode() && (!agent || agent->RuntimeProfile() != agent::kRuntimeProfileWeb)) {
    return NewError("web server requires an Agent constructed with the Web runtime profile");
  }
  s->agent_ = std::move(agent);
  s->workspace_ = std::move(workspace);
  s->sessionsDir_ = std::move(sessions_dir);
  s->home_ = s->agent_ ? s->agent_->HomePath() : std::string();
  s->startup_ = opts.Startup;
  s->clock_ = opts.WatchdogClock ? opts.WatchdogClock : &RealClock();
  std::tie(s->recoveryCtx_, s->recoveryCancel_) = WithCancel(Background());

  // Identity and settings.
  s->deploymentSlot_ = std::string(TrimSpace(opts.DeploymentSlot));
  if (s->deploymentSlot_.empty()) s->deploymentSlot_ = "single";
  s->executionRole_ = AsciiLower(TrimSpace(opts.ExecutionRole)) == "standby" ? "standby" : "active";
  s->releaseID_ = std::string(TrimSpace(opts.ReleaseID));
  s->allowedOrigins_ = opts.AllowedFrontendOrigins;
  std::string cookie(TrimSpace(opts.WebSessionCookieName));
  s->webSessionCookieName_ = ValidCookieName(cookie) ? cookie : "quelt_session";
  s->maxWebEventStreams_ = opts.MaxWebEventStreams < 1 ? 256 : opts.MaxWebEventStreams;
  s->apiToken_ = std::string(TrimSpace(opts.APIToken));
  std::string version(TrimSpace(opts.Version));
  if (version.empty() || version == "dev") {
    std::string env_version(TrimSpace(opts.Env("QUELT_DESKTOP_VERSION").value_or("")));
    version = env_version.empty() ? "dev" : env_version;
  }
  s->appVersion_ = version;
  s->webFeatures_ = opts.Web;
  s->personalOwner_ = std::string(TrimSpace(opts.PersonalOwner));
  s->runtime_ = opts.Runtime;
  if (!s->WebMode()) s->runtimeInstaller_ = std::make_shared<desktopRuntimeInstaller>(opts.Runtime);
  s->services_ = opts.Services;
  s->sshRuntimeInstanceID_ =
      std::string(TrimSpace(opts.Env("QUELT_SSH_RUNTIME_INSTANCE_ID").value_or("")));
  s->cloudTenantRoot_ = filepath::Join(s->home_, "cloud-tenants");
  // 6. The local components over home: the desktop store first (none without a home, so that
  // nothing is created in the working folder).
  if (!s->home_.empty() && !s->WebMode()) s->desktopStore_ = desktop::NewStore(s->home_);
  if (s->WebMode()) s->setWebStores(opts.Services.CloudAuthStore, opts.Services.Rollout);
  if (!s->services_.DesktopSettings && s->desktopStore_) {
    s->services_.DesktopSettings = desktopStoreSettings(*s->desktopStore_);
  }

  // Schedules: the desktop store's repository behind the stopping wrapper, for the console
  // routes, the scheduler and the schedule tools; the admission guard refuses further steps of
  // runs whose schedule was closed. Web mode keeps schedules elsewhere.
  std::shared_ptr<desktop::ScheduleRepository> schedules = s->services_.Schedules;
  if (!schedules && s->desktopStore_ && !s->WebMode()) {
    schedules = std::make_shared<desktop::ScheduleStore>(s->desktopStore_->schedules());
  }
  // The durable approval and question records, read by the schedule stops below and by the
  // run listing.
  s->interactions_ =
      std::make_shared<InteractionStore>(session::ControlFiles{}, s->sessionsDir_, s->clock_);
  ClosedScheduleRuns::Deps deps{
      .schedules = schedules,
      .interactions = s->services_.PendingInteractions
                          ? s->services_.PendingInteractions
                          : newStorePendingInteractions(s->interactions_)};
  if (s->agent_) {
    std::weak_ptr<agent::Agent> weak = s->agent_;
    deps.request = [weak](const Context& ctx, agent::OpPtr op) -> Result<agent::EventPtr> {
      std::shared_ptr<agent::Agent> a = weak.lock();
      if (!a) return NewError("agent: closed");
      return a->Request(ctx, std::move(op));
    };
  }
  s->closedScheduleRuns_ = std::make_shared<ClosedScheduleRuns>(std::move(deps));
  std::weak_ptr<Server> weak_server = s;
  s->scheduleRepository_ =
      std::make_shared<stoppingScheduleRepository>(s->closedScheduleRuns_, [weak_server] {
        std::shared_ptr<Server> server = weak_server.lock();
        return server && server->Stopped();
      });
  // Tenant schedules are resolved per tenant by the web composition, not from this repository.
  if (s->agent_ && !s->WebMode()) {
    if (const std::shared_ptr<tools::Registry>& registry = s->agent_->ToolsRegistry()) {
      std::shared_ptr<tools::ScheduleRepository> repo = s->scheduleRepository_;
      registry->SetScheduleStoreResolver(
          [repo](const Context&) -> Result<std::shared_ptr<tools::ScheduleRepository>> {
            return repo;
          });
    }
    std::shared_ptr<ClosedScheduleRuns> runs = s->closedScheduleRuns_;
    s->agent_->SetRunAdmissionGuard(
        [runs](const protocol::RunState& run) { return runs->guardDesktopScheduleRun(run); });
  }

  // The approval-ready signal: closed when the desktop app is ready for approval recovery.
  if (s->DesktopMode() && s->startup_) {
    auto [ready, close] = WithCancel(Background());
    s->approvalReady_ = ready;
    s->approvalReadyClose_ = close;
  }

  // The stall watchdog serves only a server whose start-up work waits for a controller.
  if (s->startup_) {
    s->stallWatchdog_ = std::make_unique<RequestStallWatchdog>(
        requestStallReportDir(s->home_, opts.Env), s->appVersion_, *s->clock_);
  }

  // The chat runs this server follows, and the journals of their events.
  // The terminal manager exists outside web mode only.
  if (!s->WebMode()) s->terminalSessions_ = terminalSessionManager::create();
  // The runtime adapters of this computer; web mode's sandbox adapters are not built.
  if (!s->WebMode()) {
    auto local = std::make_shared<localHTTPRuntimeAdapter>(s.get());
    s->backgroundHTTPRuntime_ = local;
    s->workspaceHTTPRuntime_ = local;
    s->artifactHTTPRuntime_ = local;
  }
  ChatRuns::Options runs{
      .Mode = s->mode_, .SSHRuntimeInstanceID = s->sshRuntimeInstanceID_, .RunClock = s->clock_};
  if (s->WebMode() && s->webStore_) {
    std::shared_ptr<cloudAuthStore> store = s->webStore_;
    runs.ConfirmHistory = [store](const Context& ctx, const activeChatRun& run) {
      return store->ConfirmSessionHistory(ctx, run.UserID, run.SessionID, run.OpID);
    };
  }
  s->chatRuns_ = std::make_shared<ChatRuns>(std::move(runs));
  // Every turn the agent starts by itself (a background wake, a goal continuation) is listed as
  // a background chat run that the live stream follows.
  if (s->agent_) s->chatRuns_->installWakeRunHook(s->agent_);
  if (opts.Services.Interactions) {
    s->runInteractions_ = opts.Services.Interactions;
  } else {
    std::weak_ptr<Server> weak = s;
    s->runInteractions_ = newServerRunInteractions(
        s->interactions_,
        [weak]() -> std::shared_ptr<ClosedScheduleRuns> {
          std::shared_ptr<Server> server = weak.lock();
          return server ? server->closedScheduleRuns_ : nullptr;
        },
        [weak](const Context& ctx, std::string_view session_id) -> Error {
          std::shared_ptr<Server> server = weak.lock();
          return server ? server->reconcileTerminalRunInteractions(ctx, session_id) : Error();
        });
  }
  if (s->agent_) {
    // The run authority calls back into the server to store an answer before it wakes a waiter.
    std::weak_ptr<Server> weak = s;
    s->agent_->SetRunInteractionCommitter(
        [weak](
            const protocol::OpCommitRunInteraction& op) -> Result<protocol::RunInteractionResult> {
          std::shared_ptr<Server> server = weak.lock();
          if (!server) return NewError("run interaction store is unavailable");
          return server->commitRunInteraction(op);
        },
        [weak](const std::string& sid, const std::string& run_id) -> Error {
          std::shared_ptr<Server> server = weak.lock();
          if (!server) return NewError("run interaction store is unavailable");
          return server->cancelRunArtifacts(sid, run_id);
        },
        [weak](const std::string& sid, const std::string& run_id,
               const std::vector<std::string>& batches) -> Error {
          std::shared_ptr<Server> server = weak.lock();
          if (!server) return NewError("run interaction store is unavailable");
          return server->finishSubagentApprovals(sid, run_id, batches);
        });
    s->agent_->SetRunResidualChecker(
        [weak](const std::string& sid, const std::string& run_id) -> std::pair<bool, Error> {
          std::shared_ptr<Server> server = weak.lock();
          if (!server) return {false, Error()};
          return server->hasPendingRunInteractions(sid, run_id);
        });
    s->agent_->SetRunRecoveryResolver(
        [weak](const std::string& sid, const std::string& run_id) -> Result<protocol::RunState> {
          std::shared_ptr<Server> server = weak.lock();
          if (!server) return agent::ErrRunNotFound;
          return server->resolveLegacyRun(sid, run_id);
        });
  }
  s->cloudComputer_ =
      s->services_.CloudComputer ? s->services_.CloudComputer : unavailableCloudComputer();
  // 24. The desktop schedule runner, outside web mode.
  s->buildDesktopScheduler();

  // The agent's install_mcp tool records what it installs in the installed MCP index (the
  // server is never built in web mode, where nothing would be recorded).
  if (s->agent_ && !s->WebMode()) {
    std::weak_ptr<Server> weak = s;
    s->agent_->SetInstallMCPRecorder(
        [weak](const Context& ctx, const tools::InstallMCPRecord& record) -> Error {
          auto self = weak.lock();
          if (!self) return NewError("desktop store is not configured");
          return self->recordInstalledMCPFromTool(ctx, record);
        });
  }

  // After every reload of the agent's skills the skill market's runtime is brought in line again,
  // once the server has started (no skill market preparation exists in this build that could
  // still be running).
  if (s->agent_ && !s->WebMode()) {
    if (const std::shared_ptr<agent::SkillsService>& loader = s->agent_->skillsLoader()) {
      std::weak_ptr<Server> weak = s;
      loader->SetReloadHook([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->startup_ && !self->startup_.IsOpen()) return;
        self->reconcileSkillMarketRuntime();
      });
    }
  }

  s->registerStartupWork();
  return s;
}

}  // namespace quelt::appserver
