// The app server object and its construction per mode.
#include "frontend/appserver/server.h"

#include <utility>

#include "agent/agent.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "tools/registry.h"

namespace quelt::appserver {
namespace {

// The schedule repository of the desktop scheduler and the schedule tools: the desktop store's
// schedules, refused once the server stops. Without a desktop store there are no schedules and
// none can be stored.
class StoppingScheduleRepository final : public tools::ScheduleRepository {
 public:
  StoppingScheduleRepository(std::shared_ptr<DesktopScheduleStore> store,
                             std::weak_ptr<Server> server)
      : store_(std::move(store)), server_(std::move(server)) {}

  Result<std::vector<tools::Schedule>> ListSchedules(const Context& ctx) override {
    if (!store_) return std::vector<tools::Schedule>{};
    return store_->ListSchedules(ctx);
  }
  Result<tools::Schedule> CreateSchedule(const Context& ctx,
                                         const tools::Schedule& request) override {
    if (Error err = check()) return err;
    return store_->CreateSchedule(ctx, request);
  }
  Result<tools::Schedule> UpdateSchedule(const Context& ctx, std::string_view id,
                                         const tools::ScheduleUpdate& update) override {
    if (Error err = check()) return err;
    return store_->UpdateSchedule(ctx, id, update);
  }
  Error DeleteSchedule(const Context& ctx, std::string_view id) override {
    if (Error err = check()) return err;
    return store_->DeleteSchedule(ctx, id);
  }

 private:
  Error check() const {
    std::shared_ptr<Server> server = server_.lock();
    if (server && server->Stopped()) return NewError("app server is stopping");
    if (!store_) return NewError("the desktop schedule store is not available in this build yet");
    return Error();
  }

  std::shared_ptr<DesktopScheduleStore> store_;
  std::weak_ptr<Server> server_;
};

// Admits every scheduled run: claims of desktop schedule runs come with the approvals work.
Error guardDesktopScheduleRun(const protocol::RunState& /*run*/) { return Error(); }

}  // namespace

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
  // Closing the journals ends every follower and completion watcher before the tasks are joined.
  if (chatRuns_) chatRuns_->stopChatRunJournalRecorder();
}

bool Server::ExecutionActive() const {
  if (!WebMode()) return true;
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
  // The web runtime profile (tenant stores, cloud sandboxes) is not part of this build, so no
  // agent carries it.
  if (s->WebMode()) {
    return NewError("web server requires an Agent constructed with the Web runtime profile");
  }
  s->agent_ = std::move(agent);
  s->workspace_ = std::move(workspace);
  s->sessionsDir_ = std::move(sessions_dir);
  s->home_ = s->agent_ ? s->agent_->HomePath() : std::string();
  s->startup_ = opts.Startup;
  s->clock_ = opts.WatchdogClock ? opts.WatchdogClock : &RealClock();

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
  s->services_ = opts.Services;
  s->sshRuntimeInstanceID_ =
      std::string(TrimSpace(opts.Env("QUELT_SSH_RUNTIME_INSTANCE_ID").value_or("")));
  s->cloudTenantRoot_ = filepath::Join(s->home_, "cloud-tenants");
  // 6. The local components over home: the desktop store first (none without a home, so that
  // nothing is created in the working folder).
  if (!s->home_.empty()) s->desktopStore_ = desktop::NewStore(s->home_);

  // Schedules: the desktop store behind the stopping repository, for the scheduler and the
  // schedule tools; every scheduled run is admitted until schedule claims exist.
  s->scheduleRepository_ = std::make_shared<StoppingScheduleRepository>(s->services_.Schedules, s);
  if (s->agent_) {
    if (const std::shared_ptr<tools::Registry>& registry = s->agent_->ToolsRegistry()) {
      std::shared_ptr<tools::ScheduleRepository> repo = s->scheduleRepository_;
      registry->SetScheduleStoreResolver(
          [repo](const Context&) -> Result<std::shared_ptr<tools::ScheduleRepository>> {
            return repo;
          });
    }
    s->agent_->SetRunAdmissionGuard(guardDesktopScheduleRun);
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
  s->chatRuns_ = std::make_shared<ChatRuns>(
      ChatRuns::Options{.Mode = s->mode_, .SSHRuntimeInstanceID = s->sshRuntimeInstanceID_});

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

  s->registerStartupWork();
  return s;
}

}  // namespace quelt::appserver
