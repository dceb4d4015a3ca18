/*
 * Serves list, create, update, archive, delete and run for one web user's schedules. Each request
 * first passes the web session check, whose user id picks the store, or for a run the scheduler;
 * when that step fails the answer is already written and the handler just returns. Bodies are then
 * read under a limit and parsed, and fields are checked before the store is called. Schedules
 * leave through one function that stamps the cloud location on them. The handlers keep no state
 * between requests beyond the shared tenants object and the context for runs.
 */
#include "frontend/appserver/tenant_schedules.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/schedule_route_records.h"
#include "tools/schedule.h"

namespace quelt::appserver {
namespace {

constexpr std::string_view kLocation = "cloud";
constexpr int64_t kBodyLimit = 1 << 20;

void writeInvalidBody(net::ResponseWriter& w) {
  writeJSON(w, 400, json::Value{{"error", "invalid request body"}});
}

void writeFailure(net::ResponseWriter& w, int status, const Error& err) {
  writeWebRequestError(w, status, err, json::Value{{"error", err.Message()}});
}

// The limit has to be set before the read. A body over 1 << 20 (1048576) bytes fails the read, and
// the callers answer that with the same 400 as malformed JSON.
Result<std::string> readBody(net::Request& r) {
  r.SetBodyLimit(kBodyLimit);
  return r.ReadAll(r.Context());
}

// Only the cloud location is kept here: a schedule asked for elsewhere cannot move in.
bool locationAccepted(net::ResponseWriter& w, std::string_view target) {
  // Empty means the client named no location. The comparison is exact, so "Cloud" gets the 409
  // too.
  if (target.empty() || target == kLocation) return true;
  writeJSON(w, 409,
            json::Value{{"code", "schedule_location_fixed"},
                        {"error", "任务归属已固定；请在对应电脑创建新任务"}});
  return false;
}

// The three modes in any letter case, lower-cased; anything else is refused before the store.
bool permissionModeAccepted(net::ResponseWriter& w, std::string& mode) {
  // The normal form is written back through mode, so the caller's request carries it to the store:
  // "READONLY" is passed on as "readonly".
  Result<std::string> normal = tools::normalizeSchedulePermissionMode(mode);
  if (!normal.ok()) {
    writeFailure(w, 400, normal.err());
    return false;
  }
  mode = *normal;
  return true;
}

// Applied to schedules on the way out, whatever the store or scheduler put in these fields: one
// returned as "local" is answered as "cloud", and the account id is blanked.
desktop::Schedule located(desktop::Schedule s) {
  s.ExecutionTarget = std::string(kLocation);
  s.AccountID.clear();
  return s;
}

class Routes {
 public:
  Routes(std::shared_ptr<TenantSchedules> tenants, Context run_ctx)
      : tenants_(std::move(tenants)), runCtx_(std::move(run_ctx)) {}

  void list(net::ResponseWriter& w, net::Request& r) {
    auto store = storeFor(w, r);
    if (!store) return;
    Result<std::vector<desktop::Schedule>> schedules = store->ListSchedules(r.Context());
    if (!schedules.ok()) return writeFailure(w, 500, schedules.err());
    for (desktop::Schedule& s : *schedules) s = located(std::move(s));
    // The schedules are encoded to text and parsed again so that they can sit as a value under the
    // "schedules" key.
    Result<std::string> encoded = json::Marshal(*schedules);
    if (!encoded.ok()) return writeFailure(w, 500, encoded.err());
    writeJSON(w, 200, json::Value{{"schedules", json::Value::parse(*encoded)}});
  }

  void create(net::ResponseWriter& w, net::Request& r) {
    auto store = storeFor(w, r);
    if (!store) return;
    Result<std::string> body = readBody(r);
    desktop::Schedule req;
    // The order matters: *body may only be read once ok() holds. Unmarshal returns an Error, which
    // is true on failure.
    if (!body.ok() || !json::Valid(*body) || json::Unmarshal(*body, &req)) {
      return writeInvalidBody(w);
    }
    if (!locationAccepted(w, req.ExecutionTarget)) return;
    // Location and account id are dropped before the store sees them, so a client cannot set
    // either one.
    req.ExecutionTarget.clear();
    req.AccountID.clear();
    // Trimming serves the check only; the prompt goes to the store as it was sent.
    if (TrimSpace(req.Prompt).empty()) {
      return writeJSON(w, 400, json::Value{{"error", "prompt is required"}});
    }
    if (!permissionModeAccepted(w, req.PermissionMode)) return;
    Result<desktop::Schedule> created = store->CreateSchedule(r.Context(), req);
    if (!created.ok()) {
      // A bad time zone is the client's mistake and gets 400; other store failures count as the
      // server's and get 500.
      const int status = Is(created.err(), desktop::ErrInvalidScheduleTimeZone) ? 400 : 500;
      return writeFailure(w, status, created.err());
    }
    writeJSON(w, 200, scheduleReply{.Schedule = located(std::move(*created))});
  }

  void update(net::ResponseWriter& w, net::Request& r) {
    auto store = storeFor(w, r);
    if (!store) return;
    Result<std::string> body = readBody(r);
    scheduleUpdateRequest req;
    if (!body.ok() || !json::Valid(*body) || json::Unmarshal(*body, &req)) {
      return writeInvalidBody(w);
    }
    if (!locationAccepted(w, req.ExecutionTarget)) return;
    if (!permissionModeAccepted(w, req.PermissionMode)) return;
    // The location is checked above but not copied here, so an update naming "cloud" is accepted
    // and changes nothing about it.
    desktop::ScheduleUpdate update{.Title = req.Title,
                                   .Cadence = req.Cadence,
                                   .Time = req.Time,
                                   .TimeZone = req.TimeZone,
                                   .Prompt = req.Prompt,
                                   .PermissionMode = req.PermissionMode,
                                   .Enabled = req.Enabled,
                                   .Archived = req.Archived,
                                   .ArchivedAt = req.ArchivedAt};
    Result<desktop::Schedule> updated =
        store->UpdateSchedule(r.Context(), std::string(r.PathValue("scheduleId")), update);
    if (!updated.ok()) {
      // Unlike in create, a failure other than the time zone is answered 404, which covers an id
      // this user's store does not hold.
      const int status = Is(updated.err(), desktop::ErrInvalidScheduleTimeZone) ? 400 : 404;
      return writeFailure(w, status, updated.err());
    }
    writeJSON(w, 200, scheduleReply{.Schedule = located(std::move(*updated))});
  }

  void archive(net::ResponseWriter& w, net::Request& r) {
    auto store = storeFor(w, r);
    if (!store) return;
    Result<std::string> body = readBody(r);
    scheduleArchiveRequest req;
    // A JSON body is required even when no time is given: "{}" passes, an empty body gets 400.
    if (!body.ok() || !json::Valid(*body) || json::Unmarshal(*body, &req)) {
      return writeInvalidBody(w);
    }
    Result<desktop::Schedule> archived =
        store->ArchiveSchedule(r.Context(), std::string(r.PathValue("scheduleId")), req.ArchivedAt);
    if (!archived.ok()) return writeFailure(w, 404, archived.err());
    writeJSON(w, 200, scheduleReply{.Schedule = located(std::move(*archived))});
  }

  void remove(net::ResponseWriter& w, net::Request& r) {
    auto store = storeFor(w, r);
    if (!store) return;
    if (Error err = store->DeleteSchedule(r.Context(), std::string(r.PathValue("scheduleId")))) {
      return writeFailure(w, 500, err);
    }
    writeJSON(w, 200, json::Value{{"ok", true}});
  }

  // Goes to the user's scheduler instead of the store, and reads no body.
  void run(net::ResponseWriter& w, net::Request& r) {
    std::optional<std::string> user = tenants_->RequireWebSession(w, r);
    if (!user) return;
    Result<std::shared_ptr<TenantScheduler>> scheduler = tenants_->SchedulerForUser(*user);
    if (!scheduler.ok() || !*scheduler) {
      return writeJSON(w, 503,
                       json::Value{{"error", "cloud tenant scheduler is unavailable"},
                                   {"code", "sandbox_scheduler_unavailable"}});
    }
    // runCtx_ is passed instead of r.Context() because the run goes on after this request is
    // answered; the request's context would tie the run to it.
    Result<desktop::Schedule> claimed =
        (*scheduler)->RunNow(runCtx_, std::string(r.PathValue("scheduleId")));
    if (!claimed.ok()) {
      const std::string message = claimed.err().Message();
      // This case is recognised by its text, so the scheduler's message and this string must stay
      // identical; with a different wording the answer falls through to the 404 below.
      if (message == "schedule runtime is stopped") {
        return writeJSON(w, 503,
                         json::Value{{"error", "cloud tenant scheduler is stopped"},
                                     {"code", "sandbox_scheduler_unavailable"}});
      }
      if (Is(claimed.err(), desktop::ErrScheduleAlreadyRunning)) {
        return writeJSON(w, 409,
                         json::Value{{"error", "schedule is already running"},
                                     {"code", "schedule_already_running"}});
      }
      return writeFailure(w, 404, claimed.err());
    }
    writeJSON(w, 200, scheduleReply{.OK = true, .Schedule = located(std::move(*claimed))});
  }

 private:
  // The signed-in user's store; null once the failure has been answered.
  std::shared_ptr<desktop::ScheduleRepository> storeFor(net::ResponseWriter& w, net::Request& r) {
    std::optional<std::string> user = tenants_->RequireWebSession(w, r);
    if (!user) return nullptr;
    Result<std::shared_ptr<desktop::ScheduleRepository>> store = tenants_->StoreForUser(*user);
    // A null store counts as a failure as well, and since it brings no error of its own, one is
    // made for it.
    if (!store.ok() || !*store) {
      writeFailure(w, 503,
                   store.ok() ? NewError("tenant schedule store is unavailable") : store.err());
      return nullptr;
    }
    return *store;
  }

  const std::shared_ptr<TenantSchedules> tenants_;
  const Context runCtx_;
};

}  // namespace

std::function<void(net::ResponseWriter&, net::Request&)> tenantScheduleHandler(
    std::string_view name, std::shared_ptr<TenantSchedules> tenants, Context run_ctx) {
  using Method = void (Routes::*)(net::ResponseWriter&, net::Request&);
  // Stays null for a name not in the list, which yields an empty std::function; callers must test
  // the handler before calling it.
  Method method = nullptr;
  if (name == "handleSchedulesList") method = &Routes::list;
  if (name == "handleSchedulesCreate") method = &Routes::create;
  if (name == "handleSchedulesUpdate") method = &Routes::update;
  if (name == "handleSchedulesArchive") method = &Routes::archive;
  if (name == "handleSchedulesDelete") method = &Routes::remove;
  if (name == "handleSchedulesRun") method = &Routes::run;
  if (method == nullptr || !tenants) return nullptr;
  // The lambda shares ownership of Routes, so copies of the handler use one object and it lives as
  // long as the last copy.
  auto routes = std::make_shared<Routes>(std::move(tenants), std::move(run_ctx));
  return [routes, method](net::ResponseWriter& w, net::Request& r) { ((*routes).*method)(w, r); };
}

}  // namespace quelt::appserver
