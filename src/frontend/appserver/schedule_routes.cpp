// The schedule routes: list, create, change, archive, delete and start schedules of this server's
// own location, with the desktop's cloud schedules shown beside the local ones and every request
// for them passed on to the account's cloud computer.
#include <chrono>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "desktop/schedule_store.h"
#include "frontend/appserver/closed_schedule_runs.h"
#include "frontend/appserver/cloud_schedules.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/schedule_route_records.h"
#include "frontend/appserver/server.h"
#include "frontend/appserver/tenant_schedules.h"
#include "tools/schedule.h"

namespace quelt::appserver {
namespace {

// Answers schedule requests from one of two places. The changing handlers first offer the request
// to proxyCloudSchedule, which forwards it to the cloud computer and writes the answer itself, or
// returns false to let the handler go on with the local repository or scheduler. The two kinds are
// told apart by the id: cloudView puts this prefix and the account's user id before a cloud
// schedule's own id, and the proxy takes them off again. Local schedules leave with their location
// filled in and their account cleared. In web mode scheduleHandler hands requests to the tenant
// handler instead.
constexpr std::string_view kCloudPrefix = "cloud-schedule:";
// 1,048,576 bytes. It bounds local bodies too, since a body is read before it is known where the
// request goes.
constexpr int64_t kProxyBodyLimit = 1 << 20;
// 16 MiB plus 4096 bytes, 16,781,312 in all, for a reply of the cloud computer, which may carry a
// whole list of schedules.
constexpr int64_t kCloudReplyLimit = (16 << 20) + 4096;

struct scheduleListReply {
  std::vector<desktop::Schedule> Schedules;
  std::string CloudError;
};
QUELT_JSON_RECORD(scheduleListReply, (Schedules, "schedules"),
                  (CloudError, "cloud_error", kOmitEmpty));

// The answer of a failure that went through the request-error form: outside web mode the body as
// it stands; in web mode the reply helpers add the code and the request id.
void writeScheduleError(net::ResponseWriter& w, int status, json::Value body) {
  writeJSON(w, status, body);
}

void writeInvalidBody(net::ResponseWriter& w) {
  writeJSON(w, 400, json::Value{{"error", "invalid request body"}});
}

// The stop-pending answer of a closing change whose runs could not be confirmed stopped.
bool writeStopPending(net::ResponseWriter& w, const Error& err) {
  if (!Is(err, errScheduleStopPending)) return false;
  writeScheduleError(w, 503,
                     json::Value{{"error", err.Message()}, {"code", "schedule_stop_pending"}});
  return true;
}

// A mode from outside is refused unless it is one of the three in some letter case, so that a
// miscased mode is never widened to "full" by the store's normal form; empty keeps the default.
bool normalizeRequestPermissionMode(net::ResponseWriter& w, std::string& mode) {
  Result<std::string> normal = tools::normalizeSchedulePermissionMode(mode);
  if (!normal.ok()) {
    writeScheduleError(w, 400, json::Value{{"error", normal.err().Message()}});
    return false;
  }
  mode = *normal;
  return true;
}

// A schedule of the cloud computer as the desktop shows it.
void cloudView(json::Value& s, const std::string& user_id) {
  if (!s.is_object()) return;
  std::string id = s.contains("id") && s["id"].is_string() ? s["id"].get<std::string>() : "";
  s["id"] = std::string(kCloudPrefix) + user_id + ":" + id;
  s["account_id"] = user_id;
  s["execution_target"] = "cloud";
}

}  // namespace

// Maps a handler name to a callable, or to null for a name not listed here, in web mode as well.
// The callable holds the server weakly, so a registered route does not keep it alive; a request
// that comes after the server is gone returns with nothing written.
net::Handler Server::scheduleHandler(std::string_view handler) {
  using Method = void (Server::*)(net::ResponseWriter&, net::Request&);
  Method m = nullptr;
  if (handler == "handleSchedulesList") m = &Server::handleSchedulesList;
  if (handler == "handleSchedulesCreate") m = &Server::handleSchedulesCreate;
  if (handler == "handleSchedulesUpdate") m = &Server::handleSchedulesUpdate;
  if (handler == "handleSchedulesArchive") m = &Server::handleSchedulesArchive;
  if (handler == "handleSchedulesDelete") m = &Server::handleSchedulesDelete;
  if (handler == "handleSchedulesRun") m = &Server::handleSchedulesRun;
  if (!m) return nullptr;
  std::weak_ptr<Server> weak = weak_from_this();
  if (WebMode()) {
    // A web user's schedules live in the tenant's stores; the runs outlive their requests.
    std::function<void(net::ResponseWriter&, net::Request&)> tenant =
        tenantScheduleHandler(handler, services_.TenantScheduleStores, Background());
    return [weak, tenant](net::ResponseWriter& w, net::Request& r) {
      auto self = weak.lock();
      if (!self) return;
      setCORSHeaders(w);
      if (!tenant) {
        return writeWebRequestError(w, 503, NewError("tenant schedules are unavailable"),
                                    json::Value::object());
      }
      tenant(w, r);
    };
  }
  return [weak, m](net::ResponseWriter& w, net::Request& r) {
    if (auto self = weak.lock()) ((*self).*m)(w, r);
  };
}

std::string Server::scheduleLocation() const { return WebMode() ? "cloud" : "local"; }

// An empty target means that the caller did not ask for a place and is accepted. With a local
// server "local" passes, while "cloud" gets the 409 and false. Cloud creations do not come this
// far, because the proxy has taken them before.
bool Server::validateScheduleLocation(net::ResponseWriter& w, std::string_view target) {
  if (target.empty() || target == scheduleLocation()) return true;
  writeJSON(w, 409,
            json::Value{{"code", "schedule_location_fixed"},
                        {"error", "任务归属已固定；请在对应电脑创建新任务"}});
  return false;
}

// Fetches the cloud schedules in their desktop form. Without a signed-in account the result is an
// empty list and not an error, so that a signed-out desktop shows its local schedules with no
// warning.
Result<std::vector<json::Value>> Server::readCloudSchedules(const Context& parent) {
  Result<CloudAccount> account = localCloudAccount(home_);
  if (!account.ok()) return std::vector<json::Value>{};
  // Ten seconds bound getting the client and the call together, because the local list waits for
  // this result.
  auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(10));
  Result<std::shared_ptr<CloudComputerClient>> client = cloudComputer_(ctx, account->UserID);
  json::Value reply;
  Error err = client.ok() ? (*client)->jsonLimited(ctx, "GET", "/api/schedules", nullptr, &reply,
                                                   kCloudReplyLimit, std::chrono::seconds(30))
                          : client.err();
  cancel();
  if (err) return err;
  // The account may have changed while the call was running. The list then belongs to the earlier
  // user and is dropped rather than shown under the new one.
  Result<CloudAccount> again = localCloudAccount(home_);
  if (!again.ok() || again->UserID != account->UserID) return NewError("account changed");
  std::vector<json::Value> out;
  if (reply.is_object() && reply.contains("schedules") && reply["schedules"].is_array()) {
    // Copied by value because cloudView rewrites the entry before it is moved into the result.
    for (json::Value s : reply["schedules"]) {
      cloudView(s, account->UserID);
      out.push_back(std::move(s));
    }
  }
  return out;
}

// Returns true when the request was for the cloud and has been answered, with success or an error,
// and false when the caller must handle it locally. A request counts as cloud by its id prefix,
// or, for a creation, by an execution_target of "cloud". No answer is written on the false paths.
bool Server::proxyCloudSchedule(net::ResponseWriter& w, net::Request& r, const std::string& body) {
  if (WebMode()) return false;
  const std::string id(r.PathValue("scheduleId"));
  const bool cloud_id = id.rfind(kCloudPrefix, 0) == 0;
  const bool creation = r.Method() == "POST" && r.URL().Path == "/api/schedules";
  if (!cloud_id && !creation) return false;
  json::Value object = json::Value::object();
  // A delete is forwarded with an empty object, and so is a request with an empty body. Any other
  // body must parse to a JSON object; the parser is told not to throw, so bad input shows up here
  // as a value that is not an object.
  if (r.Method() != "DELETE" && !body.empty()) {
    object = json::Value::parse(body, nullptr, false);
    if (!object.is_object()) {
      writeInvalidBody(w);
      return true;
    }
  }
  // A creation has no id to tell its place, so the body decides. With a missing target or any
  // other value it stays local, and the handler decodes the same body again.
  if (creation && !(object.contains("execution_target") && object["execution_target"] == "cloud")) {
    return false;
  }
  Result<CloudAccount> account = localCloudAccount(home_);
  if (!account.ok()) {
    writeJSON(w, 401, json::Value{{"error", "请先登录再管理云端任务"}});
    return true;
  }
  std::string path = "/api/schedules";
  if (cloud_id) {
    // Split at the first colon, so "cloud-schedule:u1:s7" gives the user "u1" and the path
    // "/api/schedules/s7"; later colons stay in the schedule id. No colon, another user's id, or
    // nothing after the colon, as in "u1:", gives the 404.
    std::string_view rest = std::string_view(id).substr(kCloudPrefix.size());
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos || rest.substr(0, colon) != account->UserID ||
        colon + 1 >= rest.size()) {
      writeJSON(w, 404, json::Value{{"error", "任务不存在或账号已切换"}});
      return true;
    }
    path += "/" + url::PathEscape(rest.substr(colon + 1));
    const std::string& req_path = r.URL().Path;
    // The id is rebuilt from its own part, so the action has to be carried over from the request
    // path: a run of "s7" goes to "/api/schedules/s7/run". Without this a run or an archive would
    // reach the plain schedule path.
    if (req_path.ends_with("/run")) path += "/run";
    if (req_path.ends_with("/archive")) path += "/archive";
  } else if (r.Header().Get("X-Quelt-Account-Username") != account->Username) {
    writeJSON(w, 409, json::Value{{"error", "账号已变化，请重新打开创建窗口"}});
    return true;
  }
  if (object.contains("execution_target") && object["execution_target"] != "cloud") {
    writeJSON(w, 409,
              json::Value{{"code", "schedule_location_fixed"},
                          {"error", "云端任务创建后不能改为本地任务"}});
    return true;
  }
  // These two hold the desktop's view of the schedule, with the prefixed id and the local account,
  // and the path already names the schedule, so they are not sent on.
  object.erase("id");
  object.erase("account_id");
  auto [ctx, cancel] = WithTimeout(r.Context(), std::chrono::seconds(30));
  Result<std::shared_ptr<CloudComputerClient>> client = cloudComputer_(ctx, account->UserID);
  json::Value reply;
  Error err = client.ok() ? (*client)->jsonLimited(ctx, r.Method(), path, &object, &reply,
                                                   kCloudReplyLimit, std::chrono::seconds(30))
                          : client.err();
  cancel();
  if (err) {
    // An HTTP error of the cloud computer keeps its status; a failure without one, such as not
    // getting a client, becomes 502.
    const CloudComputerHTTPError* http = As<CloudComputerHTTPError>(err);
    writeJSON(w, http ? http->Status() : 502,
              json::Value{{"code", "cloud_schedule_unavailable"},
                          {"error", "云端任务操作未能确认，请刷新任务状态后重试"}});
    return true;
  }
  // The change has already been made in the cloud at this point. The 409 only keeps one account's
  // schedule from being shown under another, so the user is asked to reload.
  Result<CloudAccount> again = localCloudAccount(home_);
  if (!again.ok() || again->UserID != account->UserID) {
    writeJSON(w, 409, json::Value{{"error", "账号已切换，请重新加载任务"}});
    return true;
  }
  // Only "ok" and the schedule are copied; other fields of the cloud's reply do not reach the
  // client. The schedule gets the prefixed id, so the client can use it in its next request.
  json::Value out = json::Value::object();
  if (reply.is_object()) {
    if (reply.contains("ok") && reply["ok"] == true) out["ok"] = true;
    if (reply.contains("schedule") && reply["schedule"].is_object()) {
      out["schedule"] = reply["schedule"];
      cloudView(out["schedule"], account->UserID);
    }
  }
  writeJSON(w, 200, out);
  return true;
}

// Reads the body of a schedule request up to the proxy's limit.
static Result<std::string> readScheduleBody(net::Request& r) {
  r.SetBodyLimit(kProxyBodyLimit);
  return r.ReadAll(r.Context());
}

void Server::handleSchedulesList(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  Result<std::vector<desktop::Schedule>> list = scheduleRepository_->ListSchedules(r.Context());
  if (!list.ok()) return writeScheduleError(w, 500, json::Value{{"error", list.err().Message()}});
  for (desktop::Schedule& s : *list) {
    s.ExecutionTarget = scheduleLocation();
    s.AccountID.clear();
  }
  Result<std::string> encoded = json::Marshal(*list);
  if (!encoded.ok()) return writeScheduleError(w, 500, json::Value{{"error", "encode schedules"}});
  json::Value reply = {{"schedules", json::Value::parse(*encoded)}};
  // A cloud failure costs only the cloud part: the reply is still 200 with the local schedules,
  // and cloud_error says why the list is short. A server with a personal owner does not ask the
  // cloud at all.
  if (!WebMode() && personalOwner_.empty()) {
    Result<std::vector<json::Value>> cloud = readCloudSchedules(r.Context());
    if (!cloud.ok()) {
      reply["cloud_error"] = "云端任务暂时无法加载；本地任务仍可使用";
    } else {
      for (json::Value& s : *cloud) reply["schedules"].push_back(std::move(s));
    }
  }
  writeJSON(w, 200, reply);
}

void Server::handleSchedulesCreate(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  Result<std::string> body = readScheduleBody(r);
  if (!body.ok()) return writeInvalidBody(w);
  if (proxyCloudSchedule(w, r, *body)) return;
  desktop::Schedule req;
  if (!json::Valid(*body) || json::Unmarshal(*body, &req)) return writeInvalidBody(w);
  if (!validateScheduleLocation(w, req.ExecutionTarget)) return;
  // The place and the account are not stored with a local schedule; they are filled in again on
  // the way out.
  req.ExecutionTarget.clear();
  req.AccountID.clear();
  if (TrimSpace(req.Prompt).empty()) {
    return writeJSON(w, 400, json::Value{{"error", "prompt is required"}});
  }
  if (!normalizeRequestPermissionMode(w, req.PermissionMode)) return;
  Result<desktop::Schedule> created = scheduleRepository_->CreateSchedule(r.Context(), req);
  if (!created.ok()) {
    // A bad time zone is the caller's mistake and gets 400; other failures of the store get 500.
    const int status = Is(created.err(), desktop::ErrInvalidScheduleTimeZone) ? 400 : 500;
    return writeScheduleError(w, status, json::Value{{"error", created.err().Message()}});
  }
  created->ExecutionTarget = scheduleLocation();
  created->AccountID.clear();
  writeJSON(w, 200, scheduleReply{.Schedule = *created});
}

void Server::handleSchedulesUpdate(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  Result<std::string> body = readScheduleBody(r);
  if (!body.ok()) return writeInvalidBody(w);
  if (proxyCloudSchedule(w, r, *body)) return;
  scheduleUpdateRequest req;
  if (!json::Valid(*body) || json::Unmarshal(*body, &req)) return writeInvalidBody(w);
  if (!validateScheduleLocation(w, req.ExecutionTarget)) return;
  if (!normalizeRequestPermissionMode(w, req.PermissionMode)) return;
  desktop::ScheduleUpdate update{.Title = req.Title,
                                 .Cadence = req.Cadence,
                                 .Time = req.Time,
                                 .TimeZone = req.TimeZone,
                                 .Prompt = req.Prompt,
                                 .PermissionMode = req.PermissionMode,
                                 .Enabled = req.Enabled,
                                 .Archived = req.Archived,
                                 .ArchivedAt = req.ArchivedAt};
  const std::string id(r.PathValue("scheduleId"));
  Result<desktop::Schedule> updated = scheduleRepository_->UpdateSchedule(r.Context(), id, update);
  if (!updated.ok()) {
    // Closing a schedule can fail because its runs are not confirmed stopped. This must be tested
    // first, or the client would get the 404 below instead of the retryable 503.
    if (writeStopPending(w, updated.err())) return;
    const int status = Is(updated.err(), desktop::ErrInvalidScheduleTimeZone) ? 400 : 404;
    return writeScheduleError(w, status, json::Value{{"error", updated.err().Message()}});
  }
  updated->ExecutionTarget = scheduleLocation();
  updated->AccountID.clear();
  writeJSON(w, 200, scheduleReply{.Schedule = *updated});
}

void Server::handleSchedulesArchive(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  Result<std::string> body = readScheduleBody(r);
  if (!body.ok()) return writeInvalidBody(w);
  if (proxyCloudSchedule(w, r, *body)) return;
  scheduleArchiveRequest req;
  if (!json::Valid(*body) || json::Unmarshal(*body, &req)) return writeInvalidBody(w);
  const std::string id(r.PathValue("scheduleId"));
  Result<desktop::Schedule> archived =
      scheduleRepository_->ArchiveSchedule(r.Context(), id, req.ArchivedAt);
  if (!archived.ok()) {
    if (writeStopPending(w, archived.err())) return;
    return writeScheduleError(w, 404, json::Value{{"error", archived.err().Message()}});
  }
  archived->ExecutionTarget = scheduleLocation();
  archived->AccountID.clear();
  writeJSON(w, 200, scheduleReply{.Schedule = *archived});
}

void Server::handleSchedulesDelete(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  // No body is read for a delete; the proxy ignores it for this method and sends an empty object.
  if (proxyCloudSchedule(w, r, "")) return;
  const std::string id(r.PathValue("scheduleId"));
  if (Error err = scheduleRepository_->DeleteSchedule(r.Context(), id)) {
    if (writeStopPending(w, err)) return;
    return writeScheduleError(w, 500, json::Value{{"error", err.Message()}});
  }
  writeJSON(w, 200, json::Value{{"ok", true}});
}

void Server::handleSchedulesRun(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  Result<std::string> body = readScheduleBody(r);
  if (!body.ok()) return writeInvalidBody(w);
  // The proxy comes before the checks below, so a cloud schedule can be started even when this
  // computer has no model provider or scheduler.
  if (proxyCloudSchedule(w, r, *body)) return;
  if (!agent_ || !agent_->ProviderConfigured()) {
    return writeJSON(
        w, 409,
        json::Value{{"error", "model provider is not configured"}, {"code", "setup_required"}});
  }
  if (!scheduler_) {
    return writeScheduleError(w, 404, json::Value{{"error", "schedule runtime is stopped"}});
  }
  const std::string id(r.PathValue("scheduleId"));
  // The request bounds only the settling of interrupted runs; the run outlives it.
  Result<desktop::Schedule> claimed = scheduler_->RunNow(r.Context(), id);
  if (!claimed.ok()) {
    return writeScheduleError(w, 404, json::Value{{"error", claimed.err().Message()}});
  }
  claimed->ExecutionTarget = scheduleLocation();
  claimed->AccountID.clear();
  writeJSON(w, 200, scheduleReply{.OK = true, .Schedule = *claimed});
}

}  // namespace quelt::appserver
