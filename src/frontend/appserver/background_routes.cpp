// The background task routes and the sub-agent listing of a conversation.
#include <algorithm>

#include "agent/agent.h"
#include "base/json.h"
#include "base/strings.h"
#include "frontend/appserver/local_runtime_adapter.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "frontend/appserver/ui_event.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"
#include "session/ids.h"
#include "tools/background_tasks.h"
#include "tools/registry.h"

namespace quelt::appserver {

// Lists are optional so that an empty one is written as [] rather than null.
struct bgTasksData {
  std::optional<std::vector<tools::BackgroundTaskInfo>> Tasks;
};
QUELT_JSON_RECORD(bgTasksData, (Tasks, "tasks"));
struct bgTaskData {
  tools::BackgroundTaskInfo Task;
  std::string Log;
};
QUELT_JSON_RECORD(bgTaskData, (Task, "task"), (Log, "log"));
struct bgTaskReply {
  tools::BackgroundTaskInfo Task;
};
QUELT_JSON_RECORD(bgTaskReply, (Task, "task"));
struct bgTasksSnapshotFrame {
  // This names a stream's first frame; the frames after it are encoded UI events written by
  // followBackground.
  std::string Event = "snapshot";
  bgTasksData Data;
};
QUELT_JSON_RECORD(bgTasksSnapshotFrame, (Event, "event"), (Data, "data"));
struct bgTaskSnapshotFrame {
  std::string Event = "snapshot";
  bgTaskData Data;
};
QUELT_JSON_RECORD(bgTaskSnapshotFrame, (Event, "event"), (Data, "data"));
struct bgStdinRequest {
  std::string Input;
};
QUELT_JSON_RECORD(bgStdinRequest, (Input, "input"));
struct subagentsReply {
  std::optional<std::vector<protocol::SubagentState>> Runs;
};
QUELT_JSON_RECORD(subagentsReply, (Runs, "runs"));

namespace {

// Bytes of log returned when tail_bytes is absent or unusable, and the size of the log in Stream's
// first frame.
constexpr int64_t kDefaultLogTail = 65536;

json::Value errorBody(std::string_view error) { return json::Value{{"error", error}}; }

// One data frame of already encoded JSON, in three writes, flushed.
Error writeBgSSE(net::ResponseWriter& w, std::string_view encoded) {
  // An Error converts to true on failure, so the first failed write skips the rest of the frame
  // and reaches the caller, which stops streaming.
  if (Error e = w.Write("data: ")) return e;
  if (Error e = w.Write(encoded)) return e;
  if (Error e = w.Write("\n\n")) return e;
  // The flush result is dropped, so a stream ends on a failed write and not on a failed flush.
  net::Flush(w).IgnoreError();
  return {};
}

template <class T>
Error writeBgSSEValue(net::ResponseWriter& w, const T& payload) {
  // Encoding finishes before the first write, so a value that cannot be marshalled leaves no
  // partial frame on the wire.
  auto encoded = json::Marshal(payload);
  if (!encoded.ok()) return encoded.err();
  return writeBgSSE(w, *encoded);
}

// Commits status 200 and the stream headers at once. Each check that may answer with an error
// status has to run before this call, because the status cannot be changed afterwards.
void startBgStream(net::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  net::Flush(w).IgnoreError();
}

// Takes names as translateEvent produces them and limits the streams to these three kinds.
bool isTaskEvent(std::string_view name) {
  return name == "bg_task_started" || name == "bg_task_output" || name == "bg_task_state_change";
}

// The task id of a background event, when it is one.
std::string taskIDOf(const protocol::Event& e) {
  if (auto* s = dynamic_cast<const protocol::EventBgTaskStarted*>(&e)) return s->TaskID;
  if (auto* o = dynamic_cast<const protocol::EventBgTaskOutput*>(&e)) return o->TaskID;
  if (auto* c = dynamic_cast<const protocol::EventBgTaskStateChange*>(&e)) return c->TaskID;
  // Other events yield an empty id, which cannot equal the non-empty id that a single-task stream
  // filters on.
  return "";
}

}  // namespace

// Reads the first tail_bytes value and falls back to the default instead of rejecting the request,
// so "tail_bytes=7&tail_bytes=9" gives 7 and "tail_bytes=abc" gives 65536.
int64_t backgroundLogTailBytes(const net::Request& r) {
  const auto& values = r.Query().GetAll("tail_bytes");
  if (values.empty()) return kDefaultLogTail;
  std::string_view v = values.front();
  // Eighteen digits reach at most 999999999999999999, which fits in int64_t, so the loop below
  // cannot overflow. The digit test also turns away signs, so "-5" gets the default.
  if (v.empty() || v.size() > 18 ||
      !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultLogTail;
  }
  int64_t n = 0;
  // For "10", n goes from 0 to 1 and then to 10.
  for (char c : v) n = n * 10 + (c - '0');
  // Zero passes the digit test, so "0" or "000" is replaced by the default here.
  return n > 0 ? n : kDefaultLogTail;
}

namespace {

// Declared ahead because the scope check below needs it, while its body needs localAdapterAccess,
// which is defined later.
std::shared_ptr<tools::Registry> registryOf(Server& s);

// The optional session_id scope of a task operation; writes the 404 when the task is outside.
bool backgroundTaskInSession(Server& s, net::ResponseWriter& w, const net::Request& r,
                             std::string_view id) {
  const auto& values = r.Query().GetAll("session_id");
  std::string scope = values.empty() ? "" : values.front();
  // Without a session_id, or with an empty one, the operation is unscoped and passes without
  // looking the task up, so callers still have to handle an unknown id themselves.
  if (scope.empty()) return true;
  auto reg = registryOf(s);
  std::optional<tools::BackgroundTaskInfo> task;
  if (reg) task = reg->GetBackgroundTask(id);
  // An unknown task and a task of another session get the same 404, so the reply does not tell
  // them apart. On false the response is already written and the caller must just return.
  if (task && task->SessionID == scope) return true;
  writeJSON(w, 404, errorBody("background task not found in session"));
  return false;
}

}  // namespace

// Friend access: the adapter reads the server's agent.
struct localAdapterAccess {
  static std::shared_ptr<agent::Agent> agentOf(Server& s) { return s.agent_; }
};

namespace {
std::shared_ptr<tools::Registry> registryOf(Server& s) {
  auto agent = localAdapterAccess::agentOf(s);
  // Null when the server has no agent, so callers test the result before using it.
  return agent ? agent->ToolsRegistry() : nullptr;
}
std::vector<tools::BackgroundTaskInfo> allTasks(Server& s) {
  auto reg = registryOf(s);
  // Without a registry this is an empty vector, which List and Events send as [] and not null.
  return reg ? reg->ListBackgroundTasks() : std::vector<tools::BackgroundTaskInfo>{};
}
}  // namespace

void localHTTPRuntimeAdapter::List(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  bgTasksData out;
  out.Tasks = allTasks(*server);
  const auto& values = r.Query().GetAll("session_id");
  std::string scope = values.empty() ? "" : values.front();
  if (!scope.empty()) {
    // The optional was filled just above, so dereferencing it is valid even when there are no
    // tasks.
    std::erase_if(*out.Tasks, [&](const auto& t) { return t.SessionID != scope; });
  }
  writeJSON(w, 200, out);
}

void localHTTPRuntimeAdapter::Detail(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  std::string id(r.PathValue("id"));
  if (id.empty()) return writeJSON(w, 400, errorBody("task id is required"));
  if (!backgroundTaskInSession(*server, w, r, id)) return;
  auto reg = registryOf(*server);
  // Looked up again because the scope check returns just a bool and may have passed without any
  // lookup.
  auto task = reg ? reg->GetBackgroundTask(id) : std::nullopt;
  if (!task) return writeJSON(w, 404, errorBody("background task not found"));
  // A task was found, so reg is not null here. A log that cannot be read becomes an empty string
  // and the task is still returned.
  bgTaskData out{*task, reg->ReadBackgroundTaskLog(id, backgroundLogTailBytes(r)).value_or("")};
  writeJSON(w, 200, out);
}

void localHTTPRuntimeAdapter::Stop(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  std::string id(r.PathValue("id"));
  if (id.empty()) return writeJSON(w, 400, errorBody("task id is required"));
  if (!backgroundTaskInSession(*server, w, r, id)) return;
  auto reg = registryOf(*server);
  if (!reg) return writeJSON(w, 404, errorBody("background task not found"));
  auto task = reg->StopBackgroundTask(id);
  // Any error from the stop is answered with 404 and the registry's own message.
  if (!task.ok()) return writeJSON(w, 404, errorBody(task.err().Message()));
  writeJSON(w, 200, bgTaskReply{*task});
}

void localHTTPRuntimeAdapter::Stdin(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  std::string id(r.PathValue("id"));
  if (id.empty()) return writeJSON(w, 400, errorBody("task id is required"));
  bgStdinRequest req;
  {
    auto body = r.ReadAll(r.Context());
    std::string_view text = body.ok() ? std::string_view(*body) : std::string_view();
    size_t start = text.find_first_not_of(" \t\r\n");
    // Only the first JSON value of the body is parsed and text after it is ignored. With two
    // leading spaces, `  {"input":"y"} x` has start 2 and end 15, so 13 characters are
    // unmarshalled. A blank or unreadable body leaves end at npos and gets the 400.
    size_t end = start == std::string_view::npos ? start : json::ValueEnd(text, start);
    if (!body.ok() || end == std::string_view::npos ||
        json::Unmarshal(text.substr(start, end - start), &req)) {
      return writeJSON(w, 400, errorBody("invalid request body"));
    }
  }
  // An object without an input field leaves Input empty too, so it is refused here.
  if (req.Input.empty()) return writeJSON(w, 400, errorBody("input is required"));
  if (!backgroundTaskInSession(*server, w, r, id)) return;
  auto reg = registryOf(*server);
  if (!reg) return writeJSON(w, 400, errorBody("background task not found"));
  auto n = reg->SendBackgroundStdin(r.Context(), id, req.Input);
  if (!n.ok()) return writeJSON(w, 400, errorBody(n.err().Message()));
  writeJSON(w, 200, json::Value{{"bytes_written", *n}});
}

void localHTTPRuntimeAdapter::Renew(net::ResponseWriter& w, net::Request&) {
  writeJSON(w, 501, errorBody("background leases are only available for cloud tasks"));
}

namespace {
// Follows the broadcaster until the request ends or a write fails; keep picks the events.
void followBackground(Server& s, net::ResponseWriter& w, const net::Request& r,
                      const std::string& only_task) {
  auto reg = registryOf(s);
  if (!reg) {
    // With no registry there are no events to follow, but the stream stays open after its snapshot
    // until the request's context ends.
    r.Context().Wait();
    return;
  }
  auto [events, unsubscribe] = reg->SubscribeBackgroundEvents();
  std::function<void()> done = unsubscribe;
  for (;;) {
    auto ev = events.Recv(r.Context());
    if (!ev || !*ev) break;
    // The id is compared on the raw event, before the work of translating and encoding it. An
    // empty only_task lets every task through.
    if (!only_task.empty() && taskIDOf(**ev) != only_task) continue;
    auto ui = translateEvent(ev->get());
    if (!ui || !isTaskEvent(ui->Event)) continue;
    auto encoded = encodeUIEvent(*ui);
    // An event that fails to encode is skipped and the stream goes on, whereas a failed write ends
    // it.
    if (!encoded.ok()) continue;
    if (writeBgSSE(w, *encoded)) break;
  }
  // The loop is left by break, not return, so that each ending passes through this unsubscribe.
  done();
}
}  // namespace

void localHTTPRuntimeAdapter::Events(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  // Tested before startBgStream, while a 500 can still be sent.
  if (!net::FindFlusher(w)) return writeJSON(w, 500, errorBody("streaming not supported"));
  startBgStream(w);
  bgTasksSnapshotFrame first;
  first.Data.Tasks = allTasks(*server);
  if (writeBgSSEValue(w, first)) return;
  followBackground(*server, w, r, "");
}

void localHTTPRuntimeAdapter::Stream(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  std::string id(r.PathValue("id"));
  if (id.empty()) return writeJSON(w, 400, errorBody("task id is required"));
  if (!net::FindFlusher(w)) return writeJSON(w, 500, errorBody("streaming not supported"));
  if (!backgroundTaskInSession(*server, w, r, id)) return;
  auto reg = registryOf(*server);
  auto task = reg ? reg->GetBackgroundTask(id) : std::nullopt;
  if (!task) return writeJSON(w, 404, errorBody("background task not found"));
  startBgStream(w);
  bgTaskSnapshotFrame first;
  // The log tail has the default size here; a tail_bytes parameter is not read.
  first.Data = {*task, reg->ReadBackgroundTaskLog(id, kDefaultLogTail).value_or("")};
  if (writeBgSSEValue(w, first)) return;
  followBackground(*server, w, r, id);
}

// Maps a route's handler name to an adapter method, or to handleSubagentsList, and returns a null
// handler for any other name.
net::Handler Server::backgroundHandler(std::string_view name) {
  using Op = void (backgroundHTTPRuntimeAdapter::*)(net::ResponseWriter&, net::Request&);
  Op op = nullptr;
  if (name == "handleBackgroundTasksList") op = &backgroundHTTPRuntimeAdapter::List;
  if (name == "handleBackgroundTasksEvents") op = &backgroundHTTPRuntimeAdapter::Events;
  if (name == "handleBackgroundTaskDetail") op = &backgroundHTTPRuntimeAdapter::Detail;
  if (name == "handleBackgroundTaskStream") op = &backgroundHTTPRuntimeAdapter::Stream;
  if (name == "handleBackgroundTaskStop") op = &backgroundHTTPRuntimeAdapter::Stop;
  if (name == "handleBackgroundTaskRenew") op = &backgroundHTTPRuntimeAdapter::Renew;
  if (name == "handleBackgroundTaskStdin") op = &backgroundHTTPRuntimeAdapter::Stdin;
  // The handlers hold the server weakly, so a registered route does not keep it alive.
  std::weak_ptr<Server> weak = weak_from_this();
  if (op) {
    return [weak, op](net::ResponseWriter& w, net::Request& r) {
      auto s = weak.lock();
      // The adapter is looked up on each request, so a server that is gone or has no adapter gives
      // a 503.
      auto adapter = s ? s->backgroundHTTPRuntime_ : nullptr;
      if (!adapter) return writeJSON(w, 503, errorBody("background runtime is unavailable"));
      ((*adapter).*op)(w, r);
    };
  }
  if (name == "handleSubagentsList") {
    return [weak](net::ResponseWriter& w, net::Request& r) {
      if (auto s = weak.lock()) s->handleSubagentsList(w, r);
    };
  }
  return nullptr;
}

void Server::handleSubagentsList(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  auto id = session::ValidateSessionID(TrimSpace(r.PathValue("sessionId")));
  if (!id.ok()) return writeJSON(w, 400, errorBody("invalid session_id"));
  // Local sessions are always in scope: this build has no remote session bindings.
  if (!agent_) return writeJSON(w, 500, errorBody("subagent snapshot unavailable"));
  auto op = std::make_unique<protocol::OpListSubagents>();
  op->ID = nextOpID("subagents");
  op->SessionID = *id;
  // The operation is handed to the agent, and its answer comes back as a protocol event or an
  // error.
  auto answer = agent_->Request(r.Context(), std::move(op));
  if (!answer.ok()) return writeJSON(w, 500, errorBody(answer.err().Message()));
  // The answer is a general event, so one of another type makes the cast null and is reported as a
  // 500.
  auto* snap = dynamic_cast<const protocol::EventSubagentsSnapshot*>(answer->get());
  if (!snap) return writeJSON(w, 500, errorBody("subagent snapshot unavailable"));
  writeJSON(w, 200, subagentsReply{snap->Runs});
}

}  // namespace quelt::appserver
