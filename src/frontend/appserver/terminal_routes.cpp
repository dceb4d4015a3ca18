// The terminal routes: the terminal WebSocket (a local shell for as long as the connection
// lives) and the terminal session HTTP API that remote control drives.
#include "frontend/appserver/terminal_routes.h"

#include <atomic>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "frontend/appserver/chat_runs.h"
#include "frontend/appserver/origin.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "frontend/appserver/terminal_sessions.h"
#include "net/websocket.h"

namespace quelt::appserver {

// Body of a session create request. A Mode that is not empty is refused by create with 409, and a
// size left at 0 falls back to the default of startProcess.
struct terminalCreateBody {
  std::string Cwd;
  int Cols = 0;
  int Rows = 0;
  std::string Mode;
  std::string RequestID;
};
QUELT_JSON_RECORD(terminalCreateBody, (Cwd, "cwd"), (Cols, "cols"), (Rows, "rows"),
                  (Mode, "mode", kOmitEmpty), (RequestID, "request_id", kOmitEmpty));
struct terminalInputRequest {
  std::string Data;
};
QUELT_JSON_RECORD(terminalInputRequest, (Data, "data"));
struct terminalSize {
  int Cols = 0;
  int Rows = 0;
};
QUELT_JSON_RECORD(terminalSize, (Cols, "cols"), (Rows, "rows"));
// One record for both kinds of client message, told apart by Type.
// {"type":"resize","cols":100,"rows":40} leaves Data empty, and an input message leaves the sizes
// at 0, so the reader checks the fields that belong to the type.
struct terminalClientMessage {
  std::string Type;
  std::string Data;
  int Cols = 0;
  int Rows = 0;
};
QUELT_JSON_RECORD(terminalClientMessage, (Type, "type"), (Data, "data", kOmitEmpty),
                  (Cols, "cols", kOmitEmpty), (Rows, "rows", kOmitEmpty));

namespace {

// How long a session stream may go before a keep-alive comment is due.
constexpr auto kKeepalive = std::chrono::seconds(15);
constexpr size_t kTerminalReadLimit = 32768;
constexpr std::string_view kReady = R"({"type":"terminal_ready"})";

json::Value errorBody(std::string_view error) { return json::Value{{"error", error}}; }

// The first JSON value of text into out; false when there is none or it does not fit.
template <class T>
bool decodeFirst(std::string_view text, T* out) {
  // Only the first value is cut out and decoded, so {"data":"a"} followed by other text still
  // succeeds. A blank body fails here, before the parser sees it.
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  size_t end = json::ValueEnd(text, start);
  if (end == std::string_view::npos) return false;
  return !json::Unmarshal(text.substr(start, end - start), out);
}

// Reads the whole body under the request's context; a failed read and a failed decode look the
// same to the caller, and the handlers answer both with 400.
template <class T>
bool readBody(net::Request& r, T* out) {
  auto body = r.ReadAll(r.Context());
  return body.ok() && decodeFirst(*body, out);
}

// A refused maintenance work lease; its text is the refusal code.
class leaseRefused final : public ErrorBase {
 public:
  explicit leaseRefused(std::string code) : code_(std::move(code)) {}
  const std::string& code() const { return code_; }
  std::string Message() const override { return code_; }

 private:
  std::string code_;
};

// Nothing is acquired here: the lease is taken when the session manager calls the returned
// function. A refusal is wrapped as leaseRefused so that create can tell it from other start
// errors. The server is held by reference and must outlive the function; the context is copied.
terminalAdmission terminalLease(Server& s, const Context& ctx) {
  return [&s, ctx]() -> Result<std::function<void()>> {
    auto release = s.acquireMaintenanceWorkLease(ctx, {"terminal"});
    if (!release.ok()) return MakeError<leaseRefused>(release.err().Message());
    return release;
  };
}

}  // namespace

int queryInt(const net::Request& r, std::string_view name, int fallback) {
  const auto& values = r.Query().GetAll(name);
  if (values.empty()) return fallback;
  std::string_view v = TrimSpace(values.front());
  // Eighteen characters at most keep the sum below within int64_t, so the loop needs no overflow
  // check.
  if (v.empty() || v.size() > 18) return fallback;
  int64_t n = 0;
  size_t i = (v[0] == '-' || v[0] == '+') ? 1 : 0;
  if (i == v.size()) return fallback;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return fallback;
    n = n * 10 + (v[i] - '0');
  }
  // The sign is applied only as a refusal: "-5" and "0" give the fallback, "+80" gives 80. A
  // number too large for an int is clamped, so "5000000000" becomes INT32_MAX.
  if (v[0] == '-' || n <= 0) return fallback;
  return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

// Nothing is special to the shell inside single quotes except the quote itself, so each one closes
// the string, adds a double-quoted quote and opens it again: a'b becomes 'a'"'"'b'. Empty text
// gives '' and so remains one argument.
std::string quoteForRemoteShell(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The inner quoting protects cwd from the bash that runs the line, the outer one protects the
// whole line from the shell that receives it, so ${SHELL} is expanded only by that bash. With &&
// no shell starts when the cd fails, and exec replaces bash instead of leaving it as a parent.
std::string sshTerminalRemoteCommand(std::string_view cwd) {
  std::string inner = "cd " + quoteForRemoteShell(cwd) + " && exec ${SHELL:-/bin/bash} -l";
  return "bash -lc " + quoteForRemoteShell(inner);
}

// -tt forces a terminal on the host even when ssh's own input is none. Two unanswered probes 15
// seconds apart make ssh give up after about 30 seconds on a dead connection.
std::vector<std::string> sshTerminalExtraArgs() {
  return {"-tt", "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=2"};
}

void writeRemoteSSEHeaders(net::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache, no-transform");
  w.Header().Set("Connection", "keep-alive");
  w.Header().Set("X-Accel-Buffering", "no");
  // The status is sent at once so that the client sees the stream open before the first event.
  // Without a flusher nothing is committed here.
  if (net::FindFlusher(w)) {
    w.WriteHeader(200);
    net::Flush(w).IgnoreError();
  }
}

// Data is written as a single line, so a newline inside it would break the frame;
// streamTerminalSession encodes shell output for that reason. Write errors are dropped, and a
// stream learns that its client has gone from its context.
void writeTerminalSSE(net::ResponseWriter& w, std::string_view event, std::string_view data) {
  std::string frame;
  if (!event.empty()) frame += "event: " + std::string(event) + "\n";
  if (!data.empty()) frame += "data: " + std::string(data) + "\n";
  frame += "\n";
  w.Write(frame).IgnoreError();
  net::Flush(w).IgnoreError();
}

// The flusher is checked before any header is set, because a status of 500 is possible only while
// the event stream has not begun.
void writeTerminalSSEError(net::ResponseWriter& w, std::string_view message) {
  if (!net::FindFlusher(w)) {
    net::WriteError(w, message, 500);
    return;
  }
  writeRemoteSSEHeaders(w);
  writeTerminalSSE(w, "error", message);
  writeTerminalSSE(w, "done", "");
}

bool requireRemoteTerminalControl(net::ResponseWriter& w, const net::Request& r) {
  if (AsciiEqualFold(r.Header().Get("X-Quelt-Remote-Control"), "true")) return true;
  writeJSON(w, 403,
            errorBody("terminal session endpoints are only available through remote control"));
  return false;
}

// Each pass waits for one chunk, and when none comes it works out why: a takeover, the end of the
// request, a keep-alive that is due or a closed queue. The order of these checks matters, since a
// takeover also ends ctx. The result tells the caller whether it should close the session.
bool streamTerminalSession(net::ResponseWriter& w, terminalSession& session, const Context& request,
                           const Clock& clock) {
  auto [ctx, token] = session.attachStream(request);
  writeRemoteSSEHeaders(w);
  writeTerminalSSE(w, "terminal_ready", "");
  // Output does not move this time. With a chunk at 10 seconds the next wait lasts 5 seconds, not
  // another 15.
  Time next = clock.Now().Add(kKeepalive);
  for (;;) {
    // A keep-alive is due when the wait for output reaches it.
    auto [wctx, wcancel] = WithCancel(ctx);
    // The timer cancels only the context of this one wait, so a keep-alive that falls due leaves
    // ctx running and can be told from a client that left.
    auto timer = clock.AfterFunc(next.Sub(clock.Now()), wcancel);
    std::optional<std::string> chunk = session.output().Recv(wctx);
    timer->Stop();
    wcancel();
    if (chunk) {
      // Base64 keeps control bytes and line breaks inside one data line: "ls\r\n" is sent as
      // bHMNCg==.
      writeTerminalSSE(w, "output", base64::StdEncoding.EncodeToString(*chunk));
      continue;
    }
    // Must come before the ctx check: a newer stream ends ctx as well, and returning true here
    // would make the caller close the session the newer stream has just taken.
    if (!session.currentStream(token)) {
      writeTerminalSSE(w, "done", "terminal stream taken over");
      return false;
    }
    if (ctx.Done()) return true;
    // A queue that is closed but still holds chunks is not finished yet; the loop goes round again
    // until it is drained, so the last output comes before "done".
    if (!session.output().Closed() || session.output().Len() > 0) {
      writeSSEComment(w, "keepalive");
      next = clock.Now().Add(kKeepalive);
      continue;
    }
    writeTerminalSSE(w, "done", "");
    return true;
  }
}

namespace {

// The handlers, bound to their server.
class terminalRoutes {
 public:
  explicit terminalRoutes(Server& s) : s_(s) {}

  // Starts an unsupervised session and answers with its id; the client then opens the stream with
  // that id. Output produced in between waits in the session's queue.
  void create(net::ResponseWriter& w, net::Request& r) {
    setCORSHeaders(w);
    if (!requireRemoteTerminalControl(w, r)) return;
    terminalCreateBody req;
    if (!readBody(r, &req)) return writeJSON(w, 400, errorBody("invalid request body"));
    if (!req.Mode.empty()) {
      return writeJSON(w, 409, errorBody("managed terminal mode unavailable"));
    }
    auto session = s_.terminalSessions()->startProcess(req.Cwd, req.Cols, req.Rows, "", false,
                                                       terminalLease(s_, r.Context()));
    if (!session.ok()) {
      // startProcess passes the admission error on unchanged, which is why its type can still be
      // found here. MAINTENANCE_UNAVAILABLE gives 503, other refusals 409, and a bad cwd or a
      // failed start gives 400.
      if (const auto* refused = As<leaseRefused>(session.err())) {
        int status = refused->code() == "MAINTENANCE_UNAVAILABLE" ? 503 : 409;
        return writeJSON(w, status,
                         json::Value{{"code", refused->code()}, {"error", refused->code()}});
      }
      return writeJSON(w, 400, errorBody(session.err().Message()));
    }
    writeJSON(w, 200, json::Value{{"id", (*session)->id()}});
  }

  // Ties the session to its stream: when the client disconnects or the shell ends, the session is
  // closed, and only a takeover leaves it open.
  void stream(net::ResponseWriter& w, net::Request& r) {
    setCORSHeaders(w);
    if (!requireRemoteTerminalControl(w, r)) return;
    auto session = s_.terminalSessions()->attach(std::string(r.PathValue("terminalId")),
                                                 terminalLease(s_, r.Context()));
    if (!session.ok()) return writeTerminalSSEError(w, session.err().Message());
    if (!*session) return writeTerminalSSEError(w, "terminal session not found");
    std::shared_ptr<terminalSession> sess = *session;
    // The session is closed too, since without a stream nobody would take its output and a full
    // queue would hold the shell back.
    if (!net::FindFlusher(w)) {
      sess->close();
      return writeTerminalSSEError(w, "streaming not supported");
    }
    // A stream that was taken over leaves the session to the newer one.
    if (streamTerminalSession(w, *sess, r.Context(), RealClock())) sess->close();
  }

  void input(net::ResponseWriter& w, net::Request& r) {
    setCORSHeaders(w);
    if (!requireRemoteTerminalControl(w, r)) return;
    auto session = s_.terminalSessions()->get(r.PathValue("terminalId"));
    if (!session) return writeJSON(w, 404, errorBody("terminal session not found"));
    terminalInputRequest req;
    if (!readBody(r, &req)) return writeJSON(w, 400, errorBody("invalid request body"));
    // Empty input is not an error; it skips the write and still answers ok.
    if (!req.Data.empty()) {
      if (Error err = session->writeInput(req.Data)) {
        return writeJSON(w, 502, errorBody(err.Message()));
      }
    }
    writeJSON(w, 200, json::Value{{"ok", true}});
  }

  void resize(net::ResponseWriter& w, net::Request& r) {
    setCORSHeaders(w);
    if (!requireRemoteTerminalControl(w, r)) return;
    auto session = s_.terminalSessions()->get(r.PathValue("terminalId"));
    if (!session) return writeJSON(w, 404, errorBody("terminal session not found"));
    terminalSize req;
    if (!readBody(r, &req)) return writeJSON(w, 400, errorBody("invalid request body"));
    // A missing or non-positive size changes nothing and still answers ok, as the fields default
    // to 0.
    if (req.Cols > 0 && req.Rows > 0) {
      if (Error err = session->resize(req.Cols, req.Rows)) {
        return writeJSON(w, 502, errorBody(err.Message()));
      }
    }
    writeJSON(w, 200, json::Value{{"ok", true}});
  }

  void remove(net::ResponseWriter& w, net::Request& r) {
    setCORSHeaders(w);
    if (!requireRemoteTerminalControl(w, r)) return;
    std::string id(r.PathValue("terminalId"));
    // The reservation is cancelled before the session is looked up. An attach still starting then
    // sees the cancel when it checks again, while one past that check has already put its session
    // where get finds it. The other order would leave a gap between the two. An unknown id is
    // answered with ok as well.
    s_.terminalSessions()->cancelReservation(id);
    if (auto session = s_.terminalSessions()->get(id)) session->close();
    writeJSON(w, 200, json::Value{{"ok", true}});
  }

  void webSocket(net::ResponseWriter& w, net::Request& r) {
    std::string origin(TrimSpace(r.Header().Get("Origin")));
    // An Origin that is present must be allowed, and this is decided before the upgrade, while the
    // refusal can still be an HTTP status.
    if (!origin.empty() && !isAllowedOrigin(s_, r, origin)) {
      return net::WriteError(w, "origin not allowed", 403);
    }
    std::string device(TrimSpace(r.Query().Get("device_id")));
    if (!device.empty()) return remoteWebSocket(w, r, device);
    localWebSocket(w, r);
  }

 private:
  void remoteWebSocket(net::ResponseWriter& w, net::Request& r, const std::string& device) {
    std::string cwd(TrimSpace(r.Query().Get("cwd")));
    if (cwd.empty()) return net::WriteError(w, "cwd is required", 400);
    // The connection is accepted only to be closed again: this way the client receives a close
    // code and a reason. A missing cwd is still answered with plain HTTP.
    auto ws = net::AcceptWebSocket(w, r, {kTerminalReadLimit});
    if (!ws.ok()) return;
    if (sshAliasFromDeviceID(device).second) {
      // This build knows no SSH hosts: the negotiation has nothing to open.
      (void)(*ws)->Close(net::kClosePolicyViolation, "terminal unavailable");
      return;
    }
    (void)(*ws)->Close(net::kCloseInternalError, "remote devices are not available in this build");
  }

  void localWebSocket(net::ResponseWriter& w, net::Request& r) {
    std::string cwd(TrimSpace(r.Query().Get("cwd")));
    if (cwd.empty()) return net::WriteError(w, "cwd is required", 400);
    auto info = Stat(cwd);
    // Input is checked before the upgrade so that errors are HTTP replies; from the accept on, a
    // failure can only be reported through a close code.
    if (!info.ok() || !info->IsDir()) return net::WriteError(w, "cwd is not a directory", 400);
    int cols = queryInt(r, "cols", 120), rows = queryInt(r, "rows", 30);
    log::Info("local terminal websocket requested", "cwd", cwd, "cols", cols, "rows", rows);
    auto ws = net::AcceptWebSocket(w, r, {kTerminalReadLimit});
    if (!ws.ok()) {
      log::Debug("local terminal websocket accept failed", "cwd", cwd, "error", ws.err());
      return;
    }
    auto pair = terminalprocess::OpenPty(cols, rows);
    if (!pair.ok()) {
      log::Warn("local terminal pty create failed", "cwd", cwd, "error", pair.err());
      (void)(*ws)->Close(net::kCloseInternalError, pair.err().Message());
      return;
    }
    terminalShell shell = localTerminalShell();
    log::Info("local terminal pty created", "cwd", cwd, "pty", pair->TerminalName(), "shell",
              shell.path);
    terminalprocess::PtyCommand cmd{shell.path, shell.args, terminalEnv(Environ()), cwd};
    // Blocks for the life of the terminal, so the connection and the request it borrows stay valid
    // for its tasks. No extra cleanup is passed.
    runTerminalProcessWebSocket(**ws, r, std::move(pair).value(), std::move(cmd), nullptr);
    (void)(*ws)->Close(net::kCloseNormal, "");
  }

  // One terminal's state, shared by the handler and its output and wait tasks.
  struct running {
    // Holds no descriptors until the opened pair is moved in.
    terminalprocess::PtyPair pair{-1, -1};
    std::unique_ptr<terminalprocess::PtyIO> io;
    std::unique_ptr<terminalprocess::PtyProcess> proc;
    // outputDone is raised by the output task after its last use of the connection; exited is
    // raised by the wait task once the process is reaped and the lease is given back.
    oneShot outputDone, exited;
    std::once_flag cleanupOnce;
    std::function<void()> cleanup;
  };

  void runTerminalProcessWebSocket(net::WebSocket& ws, net::Request& r,
                                   terminalprocess::PtyPair pair, terminalprocess::PtyCommand cmd,
                                   std::function<void()> cleanup) {
    // Shared because the tasks and the registered stop function each hold a copy, and a stop may
    // still be running on its own thread when the handler returns.
    auto t = std::make_shared<running>();
    t->pair = std::move(pair);
    t->io = std::make_unique<terminalprocess::PtyIO>(t->pair.Controller());
    // Calling an empty std::function throws, so the wrapper makes a null cleanup harmless for
    // every caller below.
    t->cleanup = [cleanup] {
      if (cleanup) cleanup();
    };
    const std::string cwd = cmd.dir, shell = cmd.path;
    auto lease = s_.acquireMaintenanceWorkLease(r.Context(), {"terminal"});
    if (!lease.ok()) {
      t->io->Interrupt();
      t->cleanup();
      (void)ws.Close(net::kClosePolicyViolation, lease.err().Message());
      return;
    }
    // From here the lease must be given back once: by the failed start below, or otherwise by the
    // wait task.
    std::function<void()> release = *lease;
    auto proc = terminalprocess::PtyProcess::Start(t->pair, cmd);
    if (!proc.ok()) {
      t->io->Interrupt();
      t->cleanup();
      release();
      log::Warn("terminal process start failed", "cwd", cwd, "shell", shell, "error", proc.err());
      (void)ws.Close(net::kCloseInternalError, proc.err().Message());
      return;
    }
    t->proc = std::move(proc).value();
    // The child has its own copy of the terminal side. Ours is closed so that it does not keep the
    // terminal open after the shell is gone.
    t->pair.CloseTerminal();
    // Sent before the output task exists, so a client that asks for it gets this text message
    // ahead of the first shell output.
    if (r.Query().Get("terminal_protocol") == "1") {
      (void)ws.Write(Background(), net::MessageType::kText, kReady);
    }
    log::Info("terminal process started", "cwd", cwd, "shell", shell);

    auto [ctx, cancel] = WithCancel(r.Context());
    CancelFunc cancel_fn = cancel;
    // Asks for the end without waiting for it: Kill lets the wait task reap the process, and
    // Interrupt wakes a blocked read or write on the terminal. It may run on another thread.
    std::function<void()> stop = [t, cancel_fn] {
      cancel_fn();
      (void)t->proc->Kill();
      t->io->Interrupt();
    };
    // The exited context goes along so that stopTerminalsIn can wait for the process, not just
    // request its end.
    std::function<void()> unregister =
        s_.terminalSessions()
            ? s_.terminalSessions()->registerLocalTerminal(cwd, stop, t->exited.ctx)
            : std::function<void()>([] {});

    net::WebSocket* conn = &ws;
    // Copies shell output to the client until the terminal read or the connection write fails. It
    // writes under Background because ctx may be cancelled while a block is still on its way out.
    std::thread output([t, conn, cancel_fn, cwd, shell] {
      std::vector<char> buf(32768);
      for (;;) {
        auto n = t->io->Read(buf);
        if (!n.ok()) {
          log::Debug("terminal read loop ended", "cwd", cwd, "shell", shell, "error", n.err());
          break;
        }
        if (conn->Write(Background(), net::MessageType::kBinary,
                        std::string_view(buf.data(), *n))) {
          break;
        }
      }
      cancel_fn();
      t->outputDone.raise();
    });
    // Reaps the shell and then takes everything down in order: the reader is stopped first,
    // cleanup and lease follow, and exited comes after both, so whoever waits on it finds the
    // lease returned.
    std::thread waiter([t, conn, cancel_fn, release, cwd, shell] {
      if (Error err = t->proc->Wait()) {
        log::Debug("terminal process wait returned error", "cwd", cwd, "shell", shell, "error",
                   err);
      }
      cancel_fn();
      t->io->Interrupt();
      t->outputDone.ctx.Wait();
      std::call_once(t->cleanupOnce, t->cleanup);
      release();
      t->exited.raise();
      // The shell is gone: end the connection normally, which also ends the pending read.
      (void)conn->Close(net::kCloseNormal, "");
    });

    for (;;) {
      if (t->exited.raised() || ctx.Done()) break;
      // Reads under the request's context, so cancelling ctx alone does not wake it; the close by
      // the wait task does.
      auto msg = ws.Read(r.Context());
      if (!msg.ok()) {
        // The loop head sees the cancelled ctx on the next pass and leaves.
        cancel_fn();
        continue;
      }
      terminalClientMessage m;
      // A message that does not decode is skipped and the connection goes on; so are unknown
      // types, empty input and sizes below 1.
      if (json::Unmarshal(msg->data, &m)) continue;
      if (m.Type == "input" && !m.Data.empty()) {
        (void)t->io->Write(m.Data);
      } else if (m.Type == "resize" && m.Cols > 0 && m.Rows > 0) {
        (void)terminalprocess::SetPtySize(t->pair.Controller(), m.Cols, m.Rows);
      }
    }
    // Reached with the shell still alive when the client left first. Without the kill the wait
    // task would not return and the joins below would hang.
    if (!t->exited.raised()) {
      cancel_fn();
      (void)t->proc->Kill();
      t->io->Interrupt();
    }
    t->outputDone.ctx.Wait();
    output.join();
    // The terminal stays registered until its output has ended, so a folder stop or a drain can
    // still reach it during the teardown.
    unregister();
    cancel_fn();
    // The wait task finishes the cleanup and the lease once the process is reaped; it uses
    // the connection only until then.
    waiter.join();
    log::Info("terminal websocket handler ended", "cwd", cwd, "shell", shell);
  }

  Server& s_;
};

}  // namespace

// Maps a route name to a bound method, or gives nullptr when the server has no session manager or
// the name is unknown. The handler shares ownership of the routes object, which refers to the
// server, so the server must outlive it.
net::Handler Server::terminalHandler(std::string_view name) {
  if (!terminalSessions_) return nullptr;
  auto routes = std::make_shared<terminalRoutes>(*this);
  using Method = void (terminalRoutes::*)(net::ResponseWriter&, net::Request&);
  Method m = nullptr;
  if (name == "handleTerminalWebSocket") m = &terminalRoutes::webSocket;
  if (name == "handleTerminalSessionCreate") m = &terminalRoutes::create;
  if (name == "handleTerminalSessionStream") m = &terminalRoutes::stream;
  if (name == "handleTerminalSessionInput") m = &terminalRoutes::input;
  if (name == "handleTerminalSessionResize") m = &terminalRoutes::resize;
  if (name == "handleTerminalSessionDelete") m = &terminalRoutes::remove;
  if (!m) return nullptr;
  return [routes, m](net::ResponseWriter& w, net::Request& r) { ((*routes).*m)(w, r); };
}

}  // namespace quelt::appserver
