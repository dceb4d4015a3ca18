/*
 * Runs a server as a child process and exchanges JSON-RPC lines with it over pipes. Callers
 * register with PendingCalls, write their line under write_mu_ and block on a channel; one reader
 * task cuts the child's output into lines and delivers answers by id, while a waiter task reaps
 * the child and wakes whoever waits for its exit. A failed write or the end of reading breaks the
 * pending calls, so later ones fail at once. Closing breaks the calls, closes the input, ends the
 * child and then joins both tasks, in that order.
 */
#include "mcp/stdio_client.h"

#include <signal.h>
#include <string.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strconv.h"
#include "base/task.h"
#include "mcp/rpc_pending.h"
#include "mcp/wire.h"

extern char** environ;

namespace quelt::mcp {
namespace {

std::atomic<int64_t> terminate_duration_ns{3'000'000'000};

// The process groups of every stdio child that has not been reaped yet, for
// KillStdioChildrenNow.
std::mutex live_mu;
// Allocated once and never freed, so no static destructor takes the set away while a task may
// still use it.
std::set<int>* live_children = new std::set<int>();

void TrackChild(int pid, bool live) {
  std::lock_guard<std::mutex> lock(live_mu);
  if (live) {
    live_children->insert(pid);
  } else {
    live_children->erase(pid);
  }
}

std::string EnvValue(std::string_view name) {
  const char* v = getenv(std::string(name).c_str());
  return v ? v : "";
}

// The wire of one child: a writer guarded by a mutex, one reader task that hands answers to
// their callers and answers the server's own requests, and a waiter task that reaps the child.
class StdioConnection final : public Connection,
                              public std::enable_shared_from_this<StdioConnection> {
 public:
  explicit StdioConnection(Command cmd) : cmd_(std::move(cmd)) {}
  // Both tasks capture a bare this, so Close has to join them before the members go.
  ~StdioConnection() override { (void)Close(); }

  Error Start() {
    if (Error err = cmd_.Start()) return err;
    started_ = true;
    // Tracked before the waiter task exists; otherwise its erase could run ahead of this insert
    // and leave a dead pid in the set.
    TrackChild(cmd_.Pid(), true);
    auto [ctx, cancel] = WithCancel(Background());
    reader_ctx_ = ctx;
    cancel_reader_ = cancel;
    tasks_.Go([this] { ReadLoop(); });
    tasks_.Go([this] {
      int pid = cmd_.Pid();
      (void)cmd_.Wait(Background());
      TrackChild(pid, false);
      // The flag changes under the mutex WaitExit sleeps on, so the wake-up cannot slip between
      // its test and its sleep.
      std::lock_guard<std::mutex> lock(exit_mu_);
      exited_ = true;
      exit_cv_.notify_all();
    });
    return Error();
  }

  int Pid() const { return cmd_.Pid(); }

  Result<std::string> Call(const Context& ctx, std::string_view method,
                           std::string params) override {
    auto added = pending_.Add();
    if (!added.ok()) return added.err();
    auto [id, ch] = added.value();
    std::string id_text = std::to_string(id);
    if (Error err = Write(wire::Request(id_text, method, params))) {
      // Our own id goes first, since this caller gets err as the return value; Break then fails
      // the others and every later Add.
      pending_.Remove(id);
      pending_.Break(err);
      return err;
    }
    std::optional<PendingCalls::Reply> reply = ch.Recv(ctx);
    if (reply) {
      // The reader does not know which method an id belongs to and leaves that field empty, so the
      // error is rebuilt here with the method name.
      const RPCError* rpc = reply->ok() ? nullptr : As<RPCError>(reply->err());
      if (rpc) return MakeError<RPCError>(std::string(method), rpc->code(), rpc->message());
      return std::move(*reply);
    }
    // No reply means ctx ended first. Once the id is gone, a late answer finds no entry in Deliver
    // and is dropped.
    pending_.Remove(id);
    Error cause = ctx.Err();
    std::string note = Sprintf(R"({"requestId":%s,"reason":%q})", id_text, cause.Message());
    (void)Write(wire::Request("", "notifications/cancelled", note));
    return cause;
  }

  Error Notify(const Context& /*ctx*/, std::string_view method, std::string params) override {
    // Notifications do not pass through Add, so the broken state has to be checked here.
    if (Error err = pending_.Broken()) return err;
    return Write(wire::Request("", method, params));
  }

  Error Close() override {
    {
      std::lock_guard<std::mutex> lock(close_mu_);
      if (closed_) return close_err_;
      closed_ = true;
    }
    if (!started_) return Error();
    // Comes before the input is closed: the first error sticks, so callers see this message and
    // not the reader's end-of-output one.
    pending_.Break(NewError("MCP client is not connected"));
    {
      std::lock_guard<std::mutex> lock(write_mu_);
      if (Pipe* in = cmd_.Stdin()) (void)in->Close();
    }
    Error err = Terminate();
    // Cancelled only after the ladder, so the reader can go on draining output while the child
    // shuts down. The cancel then releases a Read that is still blocked, and Wait can join the
    // task.
    if (cancel_reader_) cancel_reader_();
    tasks_.Wait();
    std::lock_guard<std::mutex> lock(close_mu_);
    close_err_ = err;
    return err;
  }

 private:
  Error Write(std::string line) {
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(write_mu_);
    Pipe* in = cmd_.Stdin();
    if (!in || !in->is_open()) return NewError("MCP client is not connected");
    return in->Write(Background(), line);
  }

  bool WaitExit(std::chrono::nanoseconds d) {
    std::unique_lock<std::mutex> lock(exit_mu_);
    return exit_cv_.wait_for(lock, d, [this] { return exited_; });
  }

  Error Terminate() {
    std::chrono::nanoseconds step(terminate_duration_ns.load());
    // A server that ends on a signal we sent, or with a non-zero status once its input is
    // closed, has still shut down; only a child that will not go is an error.
    if (WaitExit(step)) return Error();
    // A failed Signal skips the second wait and goes straight to Kill. With the default step of 3
    // s, the three waits add up to about 9 s at most.
    if (!cmd_.Signal(SIGTERM) && WaitExit(step)) return Error();
    (void)cmd_.Kill();
    (void)WaitExit(step);
    return NewError("unresponsive subprocess");
  }

  void ReadLoop() {
    Pipe* out = cmd_.Stdout();
    std::string line;
    std::vector<char> buf(64 * 1024);
    Error failure;
    for (;;) {
      Result<size_t> n = out->Read(reader_ctx_, std::span<char>(buf.data(), buf.size()));
      if (!n.ok()) {
        failure = Is(n.err(), ErrEOF) ? NewError("MCP server closed its output") : n.err();
        break;
      }
      std::string_view chunk(buf.data(), n.value());
      while (!chunk.empty()) {
        size_t nl = chunk.find('\n');
        // Without a newline nl is npos, and substr then yields the whole rest of the chunk.
        std::string_view piece = chunk.substr(0, nl);
        // Checked before the append, so line cannot grow past the limit; the newline is not
        // counted. With 67,108,860 bytes held, a piece of 4 still fits and one of 5 fails the
        // wire.
        if (line.size() + piece.size() > kMaxStdioMessageBytes) {
          failure = Errorf("MCP stdio message exceeds %d bytes", kMaxStdioMessageBytes);
          break;
        }
        if (nl == std::string_view::npos) {
          line.append(piece);
          break;
        }
        // A line that lies whole in one chunk is dispatched without a copy. If a read ends in the
        // middle of a message, that part stays in line until a later chunk brings the newline.
        if (line.empty()) {
          Dispatch(piece);
        } else {
          line.append(piece);
          Dispatch(line);
          line.clear();
        }
        chunk.remove_prefix(nl + 1);
      }
      // The breaks above leave only the inner loop; this one ends the reading.
      if (failure) break;
      // clear() keeps the capacity, so after a message over 1 MiB the buffer is swapped away to
      // give the memory back.
      if (line.capacity() > (1u << 20) && line.empty()) std::string().swap(line);
    }
    // Every way out of the loop comes here, so no caller is left waiting for a reader that has
    // stopped.
    pending_.Break(failure);
  }

  void Dispatch(std::string_view line) {
    // Accepts lines ended by CRLF; blank lines are then skipped without a warning.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    wire::Message msg;
    if (Error err = wire::Decode(line, &msg)) {
      log::Warn("undecodable MCP message", "error", err);
      return;
    }
    switch (wire::KindOf(msg)) {
      case wire::Kind::kResponse: {
        // Our ids go out as plain decimal numbers, so an id that does not parse as one cannot
        // belong to a waiting call.
        Result<int64_t> id = ParseInt(msg.id.bytes, 10, 64);
        if (!id.ok()) return;
        if (!msg.error.empty()) {
          // The decode result is ignored on purpose of delivery: the caller must get an error even
          // if the error object is malformed.
          wire::ErrorObject eo;
          (void)json::Unmarshal(msg.error.bytes, &eo);
          pending_.Deliver(id.value(), MakeError<RPCError>(std::string(), eo.code, eo.message));
        } else {
          pending_.Deliver(id.value(), std::move(msg.result.bytes));
        }
        return;
      }
      // The id goes back as the raw bytes received, so a string id keeps its quotes and a number
      // stays a number.
      case wire::Kind::kRequest:
        if (msg.method == "ping") {
          (void)Write(wire::Result(msg.id.bytes, "{}"));
        } else {
          (void)Write(wire::ErrorReply(msg.id.bytes, wire::kMethodNotFound, "Method not found"));
        }
        return;
      default:
        return;
    }
  }

  Command cmd_;
  PendingCalls pending_;
  // Held for a whole line, since callers and the reader task both write and their lines must not
  // mix.
  std::mutex write_mu_;
  Context reader_ctx_;
  CancelFunc cancel_reader_;
  std::mutex exit_mu_;
  std::condition_variable exit_cv_;
  bool exited_ = false;
  std::mutex close_mu_;
  bool closed_ = false;
  bool started_ = false;  // set once, before any other task exists
  Error close_err_;
  TaskGroup tasks_;
};

}  // namespace

std::vector<std::string> stdioChildEnv(const std::map<std::string, std::string>& extra,
                                       const EnvFunc& env_func) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  if (env_func) env = env_func(std::move(env));
  for (const auto& [name, value] : extra) {
    // Only a leading "$" makes a reference. An unset variable gives an empty value, and the entry
    // is still passed on.
    std::string v = value.starts_with("$") ? EnvValue(std::string_view(value).substr(1)) : value;
    std::string prefix = name + "=";
    // The "=" in the prefix keeps an entry for A from removing AB=1. All earlier duplicates of the
    // name go.
    std::erase_if(env, [&prefix](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + v);
  }
  return env;
}

void KillStdioChildrenNow() {
  std::lock_guard<std::mutex> lock(live_mu);
  // A negative pid makes kill signal the whole process group, so processes the server started in
  // that group end too.
  for (int pid : *live_children) ::kill(-pid, SIGKILL);
}

void StdioClient::SetTerminateDurationForTesting(std::chrono::nanoseconds d) {
  terminate_duration_ns.store(d.count());
}

StdioClient::StdioClient(std::string command, std::vector<std::string> args,
                         std::map<std::string, std::string> env, EnvFunc env_func)
    : command_(std::move(command)),
      args_(std::move(args)),
      env_(std::move(env)),
      env_func_(std::move(env_func)) {}

Error StdioClient::ConnectContext(const Context& ctx) {
  std::vector<std::string> argv{command_};
  argv.insert(argv.end(), args_.begin(), args_.end());
  Command cmd(std::move(argv));
  cmd.SetEnv(stdioChildEnv(env_, env_func_));
  cmd.SetStdin(Stdio::Piped());
  cmd.SetStdout(Stdio::Piped());
  cmd.SetStderr(Stdio::Inherit());
  auto conn = std::make_shared<StdioConnection>(std::move(cmd));
  if (Error err = conn->Start()) return err;
  int pid = conn->Pid();
  Error err = connectContext(ctx, conn);
  // Stored only after connectContext succeeds; a failed attempt leaves the previous value.
  if (!err) pid_.store(pid);
  return err;
}

int StdioClient::Pid() const { return pid_.load(); }

std::shared_ptr<StdioClient> NewStdioClientWithEnv(std::string command,
                                                   std::vector<std::string> args,
                                                   std::map<std::string, std::string> env,
                                                   EnvFunc env_func) {
  return std::make_shared<StdioClient>(std::move(command), std::move(args), std::move(env),
                                       std::move(env_func));
}

}  // namespace quelt::mcp
