// Approvals of the optimised `quelt desktop` (permission mode "confirm", its default) end to end
// over loopback, the model on the loopback fake, the home under TMPDIR (else /tmp). The approved
// tool is a write_file of a new file; its start is seen through inotify on the conversation's
// workspace folder (the first entry whose name holds the file's name: the tool's temporary file).
// - BM_DecisionToToolStart: one turn per iteration in one conversation, the model asking for one
//   write_file. Once the client holds the tool_approval_request frame of the chat's stream, it
//   posts the decision to POST /api/tool-approval; reported are the time from sending it to the
//   tool's start (p50, p99, max) and to the route's answer, and for scale the time of a small
//   record write of the session store on the same file system (p50, p99; the decision and the
//   tool's execution-start stamp are two such commits). A chat sent right after the previous
//   turn's "done" that is refused as session_busy is sent again (counted in busy_retries).
// - BM_RestartToContinuation: ten conversations each wait for the approval of one write_file;
//   the program is killed (SIGKILL), the decisions are committed through the approval store on the
//   killed program's sessions.db, and the program is started again on the same home. Reported:
//   from the ready file being in place (inotify on its folder) to the first and to the last of
//   the ten continued tool calls' starts, and from the start of the process to the ready file.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/path.h"
#include "frontend/appserver/interactions.h"
#include "serve_client.h"

namespace quelt::benchserve {
namespace {

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Entries appearing in watched folders, each with the time the watching thread read its event.
class DirWatch {
 public:
  struct Seen {
    std::string dir, name;
    uint32_t mask = 0;
    Clock::time_point at;
  };
  DirWatch() : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~DirWatch() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool Add(const std::string& dir) {
    const int wd = inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
    if (wd < 0) return false;
    std::lock_guard<std::mutex> lock(mu_);
    dirs_[wd] = dir;
    return true;
  }
  // The first entry whose name holds needle and whose event is one of mask, once it appears.
  std::optional<Seen> WaitFor(std::string_view needle, uint32_t mask,
                              std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Seen> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const Seen& s : seen_) {
        if ((s.mask & mask) && s.name.find(needle) != std::string::npos) {
          found = s;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void Run() {
    alignas(struct inotify_event) char buf[16384];
    pollfd p{fd_, POLLIN, 0};
    while (!stop_.load()) {
      if (poll(&p, 1, 20) <= 0) continue;
      const Clock::time_point now = Clock::now();
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
        seen_.push_back({dirs_[ev->wd], ev->len ? ev->name : "", ev->mask, now});
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      }
      cv_.notify_all();
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, std::string> dirs_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

std::string ChatBody(const std::string& session, const std::string& op) {
  return json::Value{{"message", "go"}, {"session_id", session}, {"op_id", op}}.dump();
}

// Reads server-sent frames from resp, handing each frame's data to on_frame until it returns false
// or the body ends; false when the transfer failed.
template <typename F>
bool ReadFrames(net::HTTPResponse& resp, F on_frame) {
  std::string pending;
  while (true) {
    Result<std::string> piece = resp.ReadSome(Background());
    if (!piece.ok()) return Is(piece.err(), ErrEOF);
    pending += *piece;
    size_t end;
    while ((end = pending.find("\n\n")) != std::string::npos) {
      std::string frame = pending.substr(0, end);
      pending.erase(0, end + 2);
      if (frame.starts_with("data: ") && !on_frame(std::string_view(frame).substr(6))) {
        return true;
      }
    }
  }
}

// The fields of a tool_approval_request frame (the event itself, or an envelope holding it).
json::Value ApprovalFields(std::string_view data) {
  json::Value v = json::Value::parse(data, nullptr, false);
  const json::Value* ev = &v;
  if (v.is_object() && v.contains("event") && v["event"].is_object()) ev = &v["event"];
  if (!ev->is_object() || ev->value("event", "") != "tool_approval_request") return {};
  return ev->contains("data") ? (*ev)["data"] : *ev;
}

// Reads the chat's stream up to its approval request; false when it ended first, with the frames
// it read in *seen.
bool AwaitApproval(net::HTTPResponse& stream, json::Value* request, std::string* seen) {
  ReadFrames(stream, [&](std::string_view data) {
    if (data.find("tool_approval_request") == std::string_view::npos) {
      if (seen->size() < 4000) seen->append(data).append("\n");
      return true;
    }
    *request = ApprovalFields(data);
    return !request->is_object();
  });
  return request->is_object() && request->contains("call_id");
}

bool ReadToDone(net::HTTPResponse& stream) {
  bool done = false;
  bool ok = ReadFrames(stream, [&](std::string_view data) {
    done = data.find("\"event\":\"done\"") != std::string_view::npos;
    return !done;
  });
  return ok && done;
}

void EnqueueWrite(testutil::FakeOpenAI& fake, const std::string& file) {
  testutil::OpenAIStream s;
  s.ToolCall(0, "tc_" + file, "write_file",
             json::Value{{"path", file + ".txt"}, {"content", "x\n"}}.dump())
      .Finish("tool_calls")
      .Done();
  fake.Enqueue(s);
}

void EnqueueAnswer(testutil::FakeOpenAI& fake) {
  testutil::OpenAIStream s;
  s.Content("done").Finish("stop").Done();
  fake.Enqueue(s);
}

std::string Decision(const std::string& session, const std::string& op, const json::Value& req) {
  return json::Value{{"session_id", session},
                     {"run_id", op},
                     {"call_id", req["call_id"]},
                     {"approved", true},
                     {"response_token", req["response_token"]}}
      .dump();
}

// The times of small record writes of the session store (p50, p99), on the file system of the
// homes; each is one sessions.db commit.
std::pair<double, double> RecordCommitMs() {
  auto home = testutil::NewTempHome();
  if (!home.ok()) return {0, 0};
  const std::string root = (*home)->Join("sessions");
  if (MkdirAll(root, 0700)) return {0, 0};
  std::vector<double> ms;
  for (int i = 0; i < 205; ++i) {
    const std::string path = filepath::Join(filepath::Join(root, "commit" + std::to_string(i % 5)),
                                            "pending_approvals.json");
    const Clock::time_point t0 = Clock::now();
    if (session::WriteRecord(Background(), path, "[{\"call_id\":\"approval_x\"}]")) return {0, 0};
    if (i >= 5) ms.push_back(Ms(Clock::now() - t0));  // after each session's first write
  }
  session::CloseDatabase(root).IgnoreError();
  return {Percentile(ms, 0.5), Percentile(ms, 0.99)};
}

void BM_DecisionToToolStart(benchmark::State& state) {
  std::string error;
  std::unique_ptr<Served> served = Served::Start(nullptr, &error, "desktop");
  if (!served) return state.SkipWithError(error.c_str());
  const std::string session = "approve";
  DirWatch watch;
  std::vector<double> start_ms, reply_ms;
  int turn = 0, busy_retries = 0;
  // One turn up to the tool's start; the error, else "".
  auto run_turn = [&](bool timed) -> std::string {
    const std::string file = "f" + std::to_string(turn), op = "op" + std::to_string(turn);
    ++turn;
    EnqueueWrite(served->fake(), file);
    EnqueueAnswer(served->fake());
    Result<std::unique_ptr<net::HTTPResponse>> stream = NewError("not sent");
    json::Value request;
    // Right after a turn's "done" the conversation may still be busy for a moment: the client
    // sends again, as a client must.
    for (int attempt = 0;; ++attempt) {
      stream = served->Open(served->Request("POST", "/api/chat", ChatBody(session, op)));
      if (!stream.ok() || (*stream)->status != 200) return "chat failed";
      std::string seen;
      if (AwaitApproval(**stream, &request, &seen)) break;
      if (seen.find("session_busy") == std::string::npos || attempt == 200) {
        return "no approval request: " + seen;
      }
      ++busy_retries;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const Clock::time_point t0 = Clock::now();
    Reply r = served->Do("POST", "/api/tool-approval", Decision(session, op, request));
    if (r.status != 200) return "decision: " + r.body;
    if (timed) {
      std::optional<DirWatch::Seen> started =
          watch.WaitFor(file + ".txt", ~0u, std::chrono::seconds(30));
      if (!started) return "the approved tool did not start";
      start_ms.push_back(Ms(started->at - t0));
      reply_ms.push_back(r.ms);
    }
    if (!ReadToDone(**stream)) return "the turn did not end";
    return "";
  };
  // The first turn makes the conversation and its workspace folder.
  if (std::string err = run_turn(false); !err.empty()) return state.SkipWithError(err.c_str());
  if (!watch.Add(filepath::Join(served->SessionsDir(), session + "/workspace"))) {
    return state.SkipWithError("no workspace folder to watch");
  }
  for (auto _ : state) {
    if (std::string err = run_turn(true); !err.empty()) return state.SkipWithError(err.c_str());
  }
  state.counters["post_to_tool_start_p50_ms"] = Percentile(start_ms, 0.5);
  state.counters["post_to_tool_start_p99_ms"] = Percentile(start_ms, 0.99);
  state.counters["post_to_tool_start_max_ms"] = Percentile(start_ms, 1.0);
  state.counters["busy_retries"] = busy_retries;
  state.counters["post_to_reply_p50_ms"] = Percentile(reply_ms, 0.5);
  state.counters["post_to_reply_p99_ms"] = Percentile(reply_ms, 0.99);
  const auto [commit_p50, commit_p99] = RecordCommitMs();
  state.counters["record_commit_p50_ms"] = commit_p50;
  state.counters["record_commit_p99_ms"] = commit_p99;
}
BENCHMARK(BM_DecisionToToolStart)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RestartToContinuation(benchmark::State& state) {
  constexpr int kWaiting = 10;
  std::vector<double> first_ms, last_ms, launch_ms;
  for (auto _ : state) {
    std::string error;
    std::unique_ptr<Served> served = Served::Start(nullptr, &error, "desktop");
    if (!served) return state.SkipWithError(error.c_str());
    std::vector<std::unique_ptr<net::HTTPResponse>> streams;
    std::vector<json::Value> requests;
    for (int i = 0; i < kWaiting; ++i) {
      const std::string id = std::to_string(i);
      EnqueueWrite(served->fake(), "cont" + id);
      auto stream =
          served->Open(served->Request("POST", "/api/chat", ChatBody("wait" + id, "op" + id)));
      if (!stream.ok() || (*stream)->status != 200) return state.SkipWithError("chat failed");
      json::Value request;
      std::string seen;
      if (!AwaitApproval(**stream, &request, &seen)) {
        return state.SkipWithError(("no approval request: " + seen).c_str());
      }
      requests.push_back(std::move(request));
      streams.push_back(std::move(*stream));  // held open until the kill
    }
    for (int i = 0; i < kWaiting; ++i) EnqueueAnswer(served->fake());
    served->Kill();
    streams.clear();

    // The decisions, committed as the answer route commits them, while nothing runs.
    const std::string sessions = served->SessionsDir();
    {
      appserver::InteractionStore store(session::ControlFiles{}, sessions, &RealClock());
      for (int i = 0; i < kWaiting; ++i) {
        const json::Value& q = requests[static_cast<size_t>(i)];
        appserver::approvalDecisionOutcome got = store.submitDurableApprovalDecisionForSession(
            sessions, "wait" + std::to_string(i), q.value("call_id", ""),
            q.value("response_token", ""), true);
        if (got.status != 200) return state.SkipWithError("offline decision failed");
      }
    }
    session::CloseDatabase(sessions).IgnoreError();

    DirWatch watch;
    if (!watch.Add(served->Join("state/run"))) return state.SkipWithError("no ready folder");
    for (int i = 0; i < kWaiting; ++i) {
      const std::string workspace =
          filepath::Join(sessions, "wait" + std::to_string(i) + "/workspace");
      if (MkdirAll(workspace, 0755) || !watch.Add(workspace)) {
        return state.SkipWithError("no workspace folder to watch");
      }
    }
    const Clock::time_point launched = Clock::now();
    if (Error err = served->Restart()) return state.SkipWithError(err.Message().c_str());
    std::optional<DirWatch::Seen> ready =
        watch.WaitFor("ready.json", IN_MOVED_TO | IN_CLOSE_WRITE, std::chrono::seconds(30));
    if (!ready) return state.SkipWithError("no ready file seen");
    Clock::time_point first = Clock::time_point::max(), last = Clock::time_point::min();
    for (int i = 0; i < kWaiting; ++i) {
      std::optional<DirWatch::Seen> started =
          watch.WaitFor("cont" + std::to_string(i) + ".txt", ~0u, std::chrono::seconds(60));
      if (!started) return state.SkipWithError("a decided batch did not continue");
      first = std::min(first, started->at);
      last = std::max(last, started->at);
    }
    // Each continuation reaches the model once more with its tool's result.
    auto [budget, stop_budget] = WithTimeout(Background(), std::chrono::seconds(60));
    const Error reached = served->fake().WaitForRequests(budget, 2 * kWaiting);
    stop_budget();
    if (reached) return state.SkipWithError("the continuations did not reach the model");
    first_ms.push_back(Ms(first - ready->at));
    last_ms.push_back(Ms(last - ready->at));
    launch_ms.push_back(Ms(ready->at - launched));
  }
  state.counters["ready_to_first_call_p50_ms"] = Percentile(first_ms, 0.5);
  state.counters["ready_to_first_call_max_ms"] = Percentile(first_ms, 1.0);
  state.counters["ready_to_tenth_call_p50_ms"] = Percentile(last_ms, 0.5);
  state.counters["start_to_ready_p50_ms"] = Percentile(launch_ms, 0.5);
}
BENCHMARK(BM_RestartToContinuation)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::benchserve

BENCHMARK_MAIN();
