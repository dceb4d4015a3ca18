/*
 * Brings up the HTTP service, publishes its address and token, and blocks until a signal or the
 * end of stdin asks it to stop. runServe turns flags and environment into a config; runHTTPServer
 * then builds the agent, the app server around it, the routes and the listeners, in that order.
 * Cleanup hangs on small guard structs whose destructors run in reverse order of declaration, so
 * moving a declaration in the runner changes the stop order. The ready file is written only after
 * the listeners serve, because its reader may connect at once.
 */
#include "cmd/quelt/serve_command.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "agent/agent.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "cmd/quelt/agent_build.h"
#include "cmd/quelt/desktop_recovery.h"
#include "cmd/quelt/login.h"
#include "cmd/quelt/version.h"
#include "desktop/instance.h"
#include "frontend/appserver/console.h"
#include "frontend/appserver/middleware.h"
#include "frontend/appserver/server.h"
#include "localization/localization.h"
#include "net/router.h"

namespace quelt::cmdquelt {
namespace {

using localization::Translate;

// Each stop stage opens its own context with this budget, so the waits add up: HTTP shutdown, then
// app server with agent, then the start-up controller can take about 6 seconds together.
constexpr auto kGracefulBudget = std::chrono::seconds(2);

// A context that ends on SIGINT or SIGTERM, for as long as the watch lasts. The signal handler
// only writes a byte to a pipe; a watcher task turns it into the cancellation.
class SignalWatch {
 public:
  // If the pipe cannot be made, no handler is installed: the context still exists, the signals
  // keep their earlier treatment, and Release has nothing to undo.
  SignalWatch() {
    auto [ctx, cancel] = WithCancel(Background());
    ctx_ = ctx;
    cancel_ = cancel;
    if (pipe2(fds_, O_CLOEXEC) != 0) return;
    // The write end is published before the handlers go in, so a signal that arrives right after
    // sigaction already finds a descriptor.
    pipeWrite().store(fds_[1]);
    struct sigaction sa = {};
    sa.sa_handler = &SignalWatch::onSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets many system calls interrupted by these signals resume instead of failing
    // with EINTR in unrelated code.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
    watcher_ = std::thread([this] {
      char b;
      while (true) {
        ssize_t n = read(fds_[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        // Release sends 'q' to end the thread, while the handler sends 's'. After a cancel the
        // loop keeps reading, so a repeated signal only cancels again.
        if (n <= 0 || b == 'q') return;
        cancel_();
      }
    });
    installed_ = true;
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch() { Release(); }

  const Context& Ctx() const { return ctx_; }

  // From here on the signals get their earlier treatment again.
  void Release() {
    // The runner calls Release itself and the destructor calls it again; the flag turns the second
    // call into a no-op.
    if (!installed_) return;
    installed_ = false;
    // The earlier handlers return before the descriptor is withdrawn and closed, so signals
    // delivered from then on no longer enter onSignal.
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    pipeWrite().store(-1);
    char q = 'q';
    (void)!write(fds_[1], &q, 1);
    // The watcher must be gone before the descriptors close, or it could read from a number the
    // process has since reused.
    watcher_.join();
    close(fds_[0]);
    close(fds_[1]);
  }

 private:
  // A signal handler receives no object pointer, so the descriptor lives in one slot for the whole
  // process, with -1 meaning none. A second SignalWatch alive at the same time would take over
  // that slot.
  static std::atomic<int>& pipeWrite() {
    static std::atomic<int> fd{-1};
    return fd;
  }
  static void onSignal(int) {
    // The handler can interrupt a thread between a failed call and its look at errno, and write
    // may change errno, so the value is put back.
    int saved = errno;
    int fd = pipeWrite().load();
    char s = 's';
    if (fd >= 0) (void)!write(fd, &s, 1);
    errno = saved;
  }

  Context ctx_;
  CancelFunc cancel_;
  int fds_[2] = {-1, -1};
  struct sigaction oldInt_ = {}, oldTerm_ = {};
  std::thread watcher_;
  bool installed_ = false;
};

std::string executableDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink adds no terminating zero, so the string is built from the returned length.
  return filepath::Dir(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace

// --- Helpers ---------------------------------------------------------------------------------

Result<std::unique_ptr<net::Listener>> inheritedListener() {
  // Takes over a socket passed by systemd's socket activation. A null listener without an error
  // means none was passed and the caller has to open its own.
  std::string pid = Getenv("LISTEN_PID");
  std::string fds = Getenv("LISTEN_FDS");
  // The variables are removed whatever follows, so child processes do not take them for their own.
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) unsetenv(name);
  // LISTEN_PID names the process the socket is meant for. Values inherited from a parent carry
  // another pid and are ignored.
  if (pid.empty() || fds.empty() || pid != std::to_string(getpid())) {
    return std::unique_ptr<net::Listener>();
  }
  if (fds != "1") {
    return NewError(
        Sprintf("socket activation must pass exactly one listening socket, got "
                "LISTEN_FDS=%q",
                fds));
  }
  // The listener takes a descriptor of its own; descriptor 3 is closed either way.
  int own = fcntl(3, F_DUPFD_CLOEXEC, 0);
  close(3);
  if (own < 0) return Wrap(NewError(strerror(errno)), "use socket from systemd");
  Result<std::unique_ptr<net::Listener>> l = net::ListenerFromFD(own);
  if (!l.ok()) {
    // On failure the duplicate is still closed here; on success the listener keeps it.
    close(own);
    return Wrap(l.err(), "use socket from systemd");
  }
  return std::move(*l);
}

bool takeShutdownOnStdinEOF() {
  // Only the exact value "1" turns this on. The variable is consumed, so child processes do not
  // see it and a second call returns false.
  if (Getenv("QUELT_SHUTDOWN_ON_STDIN_EOF") != "1") return false;
  unsetenv("QUELT_SHUTDOWN_ON_STDIN_EOF");
  return true;
}

// The returned context ends with the parent or when fd reaches its end, whichever is first. Bytes
// that arrive are thrown away; only the closing counts.
Context cancelWhenClosed(const Context& parent, int fd) {
  auto [ctx, cancel] = WithCancel(parent);
  // Reading may block for the life of the process: the task is let go, it holds only the
  // cancel function.
  std::thread([fd, cancel = cancel] {
    char buf[4096];
    while (true) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file and a read error both cancel. A descriptor on /dev/null is at its end from the
      // start, so it cancels immediately.
      if (n <= 0) break;
    }
    cancel();
  }).detach();
  return ctx;
}

// Writes the record to a temporary file in the target directory, syncs it and renames it over
// path, so a process polling path does not find half-written JSON.
Error writeReadyFile(std::string_view path, const ReadyRecord& ready) {
  std::string dir = filepath::Dir(path);
  if (Error err = MkdirAll(dir, 0700)) return err;
  json::Value v = json::Value::object();
  v["addr"] = ready.addr;
  // Only the first control address is published; further entries are ignored.
  if (!ready.control_addrs.empty() && !ready.control_addrs.front().empty()) {
    v["control_addr"] = ready.control_addrs.front();
  }
  // The four lifecycle fields appear together or not at all, depending on the instance id.
  if (!ready.runtime_instance_id.empty()) {
    v["lifecycle_schema"] = 1;
    v["quelt_home"] = ready.home;
    v["runtime_instance_id"] = ready.runtime_instance_id;
    v["version"] = ready.version;
  }
  v["mode"] = ready.mode;
  v["pid"] = static_cast<int64_t>(getpid());
  if (!ready.token.empty()) v["token"] = ready.token;
  v["url"] = "http://" + ready.addr;
  Result<std::string> text = json::MarshalIndent(v, "", "  ");
  if (!text.ok()) return text.err();
  Result<File> tmp = CreateTemp(dir, ".ready-*.tmp");
  if (!tmp.ok()) return tmp.err();
  std::string tmp_name = tmp->Name();
  // The first error is kept through write, sync, close and rename. Close runs even after a failed
  // write, and the rename happens only if everything before it succeeded.
  Error err = tmp->Write(*text + "\n");
  if (!err) err = tmp->Sync();
  Error closed = tmp->Close();
  if (!err) err = closed;
  if (!err) err = Rename(tmp_name, path);
  if (err) {
    Remove(tmp_name).IgnoreError();
    return err;
  }
  // Syncing the directory makes the rename itself durable. An error from here on is returned
  // although the new file is already in place.
  UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) return NewError(Sprintf("open %s: %s", dir, strerror(errno)));
  if (fsync(d.get()) != 0) return NewError(Sprintf("sync %s: %s", dir, strerror(errno)));
  return Error();
}

Result<std::string> generateServerAuthToken() { return ReadRandomHex(32); }

// Gives one line per thread of this process, such as "thread 4121 [quelt] S", and an empty string
// if /proc cannot be read.
std::string threadListing() {
  std::string out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string tid = e->d_name;
    Result<std::string> comm = ReadFile("/proc/self/task/" + tid + "/comm");
    Result<std::string> stat = ReadFile("/proc/self/task/" + tid + "/stat");
    // A thread can end between readdir and these reads; it is then still listed, with "?" as its
    // state.
    std::string state = "?";
    if (stat.ok()) {
      // The stat line reads "pid (name) state ...", and the name may itself contain a parenthesis,
      // so the last one counts. In "7 (a) b) S 1" it is at index 7, and index 9 holds "S".
      size_t paren = stat->rfind(')');
      if (paren != std::string::npos && paren + 2 < stat->size())
        state = stat->substr(paren + 2, 1);
    }
    out += "thread " + tid + " [" + std::string(TrimSpace(comm.ok() ? *comm : "")) + "] " + state +
           "\n";
  }
  closedir(d);
  return out;
}

// Starts a timer that prints the thread listing unless the returned function is called within
// delay. That function may be called more than once, but it does not interrupt a listing already
// begun.
std::function<void()> dumpStacksIfStartupStalls(std::chrono::nanoseconds delay, std::FILE* out) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
  };
  // The detached thread and the returned function share ownership, since either may outlive the
  // other.
  auto st = std::make_shared<State>();
  std::thread([st, delay, out] {
    std::unique_lock lock(st->mu);
    // wait_for returns the predicate's value: true means stopped in time, false means the delay
    // ran out. The predicate also covers a stop that came before the wait began.
    if (st->cv.wait_for(lock, delay, [&] { return st->stopped; })) return;
    // The lock is dropped before printing, so a caller of the stop function is not held up by slow
    // output.
    lock.unlock();
    Fprintf(out, "quelt startup not ready after %s; the threads of the process follow\n",
            FormatDuration(delay));
    Fprintf(out, "%s", threadListing());
    Fprintf(out, "%s\n", "end of quelt startup threads");
  }).detach();
  return [st] {
    std::lock_guard lock(st->mu);
    st->stopped = true;
    st->cv.notify_all();
  };
}

// Directories relative to the working directory win over those beside the executable. With the
// executable in /opt/q/bin, "../console/dist" stands for /opt/q/console/dist. The result is empty
// when no candidate has an index.html file.
std::string consoleDistDir() {
  std::vector<std::string> candidates = {"console/dist", "../console/dist"};
  if (std::string exe = executableDir(); !exe.empty()) {
    for (const char* rel : {"console/dist", "../console/dist", "resources/console/dist",
                            "../Resources/console/dist"}) {
      candidates.push_back(filepath::Join(exe, rel));
    }
  }
  for (const std::string& dir : candidates) {
    Result<FileInfo> info = Stat(filepath::Join(dir, "index.html"));
    if (info.ok() && !info->IsDir()) return dir;
  }
  return "";
}

// Outside desktop and web mode the result is an empty controller unless verification is set, so
// callers must test it before use.
startup::Controller runtimeStartupController(const config::Config& cfg, bool verification) {
  std::string mode = appserver::NormalizeMode(cfg.Server.Mode);
  if (mode == "desktop" || mode == "web" || verification) return startup::New();
  return startup::Controller();
}

Error checkTokenlessListener(std::string_view mode, std::string_view token,
                             const net::Listener& listener) {
  // Web and desktop mode are exempt, as is any server with a token; everything else must listen on
  // an address that localListener accepts.
  if (mode == "web" || mode == "desktop" || !token.empty()) return Error();
  if (appserver::localListener(listener.Network(), listener.Addr())) return Error();
  return NewError(
      Sprintf("listening on %s without an API token: set QUELT_API_TOKEN, or listen "
              "on a loopback address",
              listener.Addr()));
}

// Port 0 lets the kernel choose a free port. On return the server is already serving, and the
// caller owns it through the result's http member.
Result<ControlServer> startControlServer(appserver::Server& server, net::Handler verification) {
  Result<std::unique_ptr<net::Listener>> listener = net::ListenTCP("127.0.0.1:0");
  if (!listener.ok()) return listener.err();
  ControlServer out;
  // The address is read now because the listener is moved into Serve below.
  out.addr = (*listener)->Addr();
  net::ServerOptions http;
  http.handler = server.ControlHandler(std::move(verification));
  http.read_header_timeout = std::chrono::seconds(5);
  Result<std::unique_ptr<net::Server>> made = net::NewServer(std::move(http));
  if (!made.ok()) return made.err();
  out.http = std::move(*made);
  if (Error err = out.http->Serve(std::move(*listener))) return err;
  return out;
}

// --- The runner ------------------------------------------------------------------------------

Error runHTTPServer(config::Config& cfg) {
  // Blocks for the life of the server. It also fills in cfg as it goes, including the agent home
  // and the token, and later steps read those values back.
  const std::string mode = appserver::NormalizeMode(cfg.Server.Mode);
  // The steps of web mode (SQL store, rollout runtime, execution lease) are not in this build.
  if (mode == "web") return NewError("web mode is not available in this build yet");

  // 1. The cloud sandbox settings pass with nothing configured.
  if (Error err = config::ValidateAliyunSandboxConfig(cfg.Sandbox)) return err;
  // 3.
  if (cfg.Agent.Home.empty()) cfg.Agent.Home = config::HomeDir();
  cfg.FinalizeWebRuntime();
  // 7. No controller in server mode: start-up work runs as the server is built.
  startup::Controller controller = runtimeStartupController(cfg, false);
  // Declared ahead of the agent and server guards, so it closes the controller after they have
  // run, on error returns as well.
  struct ControllerClose {
    startup::Controller c;
    ~ControllerClose() {
      if (c) {
        auto [ctx, cancel] = WithTimeout(Background(), kGracefulBudget);
        c.CloseContext(ctx).IgnoreError();
        cancel();
      }
    }
  } controller_close{controller};
  // 9. The runtime-bundle settings for the app server.
  config::RuntimeConfig runtime = cfg.Agent.Runtime;
  // 10. The server token.
  cfg.Server.AuthToken = std::string(TrimSpace(cfg.Server.AuthToken));
  // A token of blanks only is empty after the trim, so desktop mode generates one. Server mode
  // keeps it empty and is judged by checkTokenlessListener once the listener is known.
  if (mode == "desktop" && cfg.Server.AuthToken.empty()) {
    Result<std::string> token = generateServerAuthToken();
    if (!token.ok()) return Wrap(token.err(), "generate server auth token");
    cfg.Server.AuthToken = *token;
  }
  // 11. The desktop's single-instance lock, before the agent exists and held until the runner
  // returns.
  File desktop_instance;
  // Stays null outside desktop mode and for a personal SSH runtime, and is passed to the agent
  // build in that form.
  std::shared_ptr<agent::DesktopRecovery> recovery;
  if (mode == "desktop" && !cfg.Server.SSHPersonal) {
    Result<std::string> path = desktop::DesktopInstancePath();
    if (!path.ok()) return path.err();
    Result<File> lock = desktop::AcquireDesktopInstance(*path);
    if (!lock.ok()) return Wrap(lock.err(), "desktop startup");
    desktop_instance = std::move(*lock);
    // 11.2-3. The conversation folder and its recovery, which the agent opens.
    Result<std::string> conversations = DesktopConversationHome(cfg.Agent.Home);
    if (!conversations.ok()) return conversations.err();
    Result<std::shared_ptr<DesktopConversationRecovery>> prepared =
        PrepareDesktopRecovery(Background(), *conversations);
    if (!prepared.ok()) return Errorf("prepare conversation recovery: %w", prepared.err());
    recovery = *prepared;
  }
  // 6. The start-up stall dump of a desktop that a parent waits on.
  std::function<void()> stop_stall_dump = [] {};
  if (mode == "desktop" && !cfg.Server.ReadyFile.empty()) {
    stop_stall_dump = dumpStacksIfStartupStalls(std::chrono::seconds(15), stderr);
  }
  // Covers the error returns: without it the detached timer could still report a stall after
  // start-up had already failed.
  struct StallDumpStop {
    std::function<void()>& stop;
    ~StallDumpStop() { stop(); }
  } stall_dump_stop{stop_stall_dump};
  // 12. The agent.
  Result<BuiltAgent> built = buildAgentWithRecovery(cfg, recovery, controller);
  if (!built.ok()) return built.err();
  std::shared_ptr<agent::Agent> agent = built->Agent;

  // 16. The app server.
  appserver::ServerOptions opts;
  opts.Startup = controller;
  opts.Mode = mode;
  opts.Runtime = runtime;
  opts.Version = Version();
  opts.APIToken = cfg.Server.AuthToken;
  opts.DeploymentSlot = cfg.Server.DeploymentSlot;
  opts.ExecutionRole = cfg.Server.ExecutionRole;
  opts.ReleaseID = cfg.Server.ReleaseID;
  opts.WebSessionCookieName = cfg.Server.WebSessionCookieName;
  opts.AllowedFrontendOrigins = cfg.Server.AllowedFrontendOrigins;
  opts.MaxWebEventStreams = cfg.Server.MaxWebEventStreams;
  Result<std::shared_ptr<appserver::Server>> made =
      appserver::NewServer(agent, cfg.Agent.Workspace, built->SessionsDir, {opts});
  // The AppStop guard does not exist yet, so the agent is stopped by hand here, with a context
  // that has no deadline.
  if (!made.ok()) {
    agent->Close().IgnoreError();
    agent->ShutdownContext(Background()).IgnoreError();
    return made.err();
  }
  std::shared_ptr<appserver::Server> server = *made;
  // 9 of the stop sequence: the app server, then the agent, on their budget.
  struct AppStop {
    std::shared_ptr<appserver::Server> server;
    std::shared_ptr<agent::Agent> agent;
    // Server and agent share one budget: if the server takes 1.5 of the 2 seconds, the agent has
    // 0.5 left. After a normal stop the agent's Close has already been called once by the runner.
    ~AppStop() {
      auto [ctx, cancel] = WithTimeout(Background(), kGracefulBudget);
      server->Shutdown(ctx);
      agent->Close().IgnoreError();
      if (Error err = agent->ShutdownContext(ctx)) {
        log::Warn("agent shutdown budget expired", "error", err);
      }
      cancel();
    }
  } app_stop{server, agent};

  // 17.
  if (controller) {
    if (Error err = controller.Check()) return err;
  }
  // 19.
  if (Error err = server->EnableSSHMaintenance([] {})) {
    return Wrap(err, "initialize SSH maintenance");
  }
  // 23. Desktop mode: the runtime installer starts once the listeners serve.
  if (mode == "desktop") {
    // The weak pointer keeps the task from prolonging the server's life; if the server is gone,
    // the task does nothing. The controller needs no test here, because desktop mode is given a
    // real one.
    std::weak_ptr<appserver::Server> installer_server = server;
    controller.Start([installer_server](const Context& ctx) {
      if (auto s = installer_server.lock()) s->StartRuntimeInstaller(ctx);
    });
  }
  // 20. Routes.
  auto mux = std::make_shared<net::ServeMux>();
  if (Error err = server->RegisterRoutes(*mux)) return err;
  appserver::RegisterConsoleRoutes(*mux, consoleDistDir(), mode);

  // 21. The main listener, then the rule of a server without a token.
  Result<std::unique_ptr<net::Listener>> inherited = inheritedListener();
  if (!inherited.ok()) return inherited.err();
  std::unique_ptr<net::Listener> listener = std::move(*inherited);
  // A null listener means no socket was inherited, so the configured host and port are used.
  if (!listener) {
    Result<std::unique_ptr<net::Listener>> own =
        net::ListenTCP(cfg.Server.Host + ":" + std::to_string(cfg.Server.Port));
    if (!own.ok()) return own.err();
    listener = std::move(*own);
  }
  // The check comes after both branches, so an inherited socket obeys the same rule, and before
  // anything is served on it.
  if (Error err = checkTokenlessListener(mode, cfg.Server.AuthToken, *listener)) return err;
  // Taken from the listener rather than the config, because a configured port of 0 becomes a real
  // one only after binding. It must also be read before the listener is moved into Serve.
  const std::string addr = listener->Addr();

  // 22.
  log::Info("starting server", "addr", addr, "mode", mode, "deployment_slot",
            server->DeploymentSlot(), "execution_role", server->ExecutionRole(), "release_id",
            server->ReleaseID());

  // 24, 32. A personal runtime's private control listener, served at once; it stops before the
  // main server.
  std::optional<ControlServer> control;
  if (cfg.Server.SSHPersonal) {
    Result<ControlServer> started = startControlServer(*server);
    if (!started.ok()) return started.err();
    control = std::move(*started);
  }
  // Needed for the error returns below; after a normal stop http is already null and the reset
  // does nothing.
  struct ControlStop {
    std::optional<ControlServer>& control;
    ~ControlStop() {
      if (control) control->http.reset();
    }
  } control_stop{control};

  // 26. The main HTTP server.
  net::ServerOptions http;
  // The lambda holds its own reference to the mux, which therefore lives as long as the handler.
  http.handler =
      server->Handler([mux](net::ResponseWriter& w, net::Request& r) { mux->ServeHTTP(w, r); });
  http.read_header_timeout = std::chrono::seconds(5);
  Result<std::unique_ptr<net::Server>> made_http = net::NewServer(std::move(http));
  if (!made_http.ok()) return made_http.err();
  std::unique_ptr<net::Server> http_server = std::move(*made_http);
  std::weak_ptr<appserver::Server> weak = server;
  http_server->RegisterOnShutdown([weak] {
    if (auto s = weak.lock()) s->BeginStreamDrain();
  });

  // 27, 29. Stop causes.
  SignalWatch signals;
  Context stop = signals.Ctx();
  // With the stdin option on, either cause ends stop; otherwise stdin is not read here.
  if (takeShutdownOnStdinEOF()) stop = cancelWhenClosed(stop, STDIN_FILENO);

  // 33. Serving, then readiness.
  if (Error err = http_server->Serve(std::move(listener))) return err;
  // The listener is serving before the controller is released, and the ready file comes last, so
  // an error from the controller leaves no new ready file behind.
  if (controller) {
    if (Error err = controller.Release([] { return Error(); })) return err;
  }
  if (!cfg.Server.ReadyFile.empty()) {
    // Home, version and instance id are not set, so writeReadyFile leaves out the lifecycle
    // fields.
    ReadyRecord ready{.addr = addr, .mode = mode, .token = cfg.Server.AuthToken};
    if (control) ready.control_addrs.push_back(control->addr);
    if (Error err = writeReadyFile(cfg.Server.ReadyFile, ready)) return err;
  }
  // Start-up is over, so the 15-second timer is called off; the guard's later call changes
  // nothing.
  stop_stall_dump();
  // Decided approval batches continue only once the desktop is published as ready.
  server->NotifyDesktopReady();

  // 36.
  stop.Wait();
  log::Info("shutdown requested; cleaning up child processes");
  agent->Close().IgnoreError();
  // Both HTTP servers draw on the same 2 seconds, the main one first.
  auto [graceful, cancel] = WithTimeout(Background(), kGracefulBudget);
  http_server->Shutdown(graceful).IgnoreError();
  if (control) control->http->Shutdown(graceful).IgnoreError();
  cancel();
  // The stop sequence: signals are released first, then the app server and the agent.
  signals.Release();
  // Both HTTP servers are destroyed before the return, because AppStop then shuts down the app
  // server that their handlers call into.
  if (control) control->http.reset();
  http_server.reset();
  return Error();
}

// Returns the exit code: 0 after a normal stop or a help request, 2 for flags that do not parse, 1
// when the server fails.
int runServe(const std::vector<std::string>& args, const CommandEnv& env) {
  FlagSet set("serve");
  set.SetOutput(env.err);
  HalvikAIAuthFlagValues account;
  addHalvikAIAuthFlags(set, &account, env.language);
  if (Error err = set.Parse(args)) return Is(err, ErrHelp) ? 0 : 2;
  config::LoadDotEnv();
  config::Config cfg = config::LoadFromEnv(env.env);
  // The account flags are applied after the environment has been loaded, since they work on the
  // finished config.
  applyHalvikAIAuthFlags(cfg, account, env.env);
  if (Error err = runHTTPServer(cfg)) {
    Fprintf(env.err, Translate(env.language, "server error: %v\n"), err);
    return 1;
  }
  return 0;
}

}  // namespace quelt::cmdquelt
