/*
 * Starts shells in pseudo-terminals, queues what they print and stops them by id, by folder or all
 * at once. startProcess leaves two detached tasks behind: one runs readLoop into the output queue,
 * the other waits for the shell, ends the output, forgets the session, returns the lease and
 * raises processDone_. close waits only for done_, the end of the read loop, which comes before
 * processDone_. The manager's maps and draining_ are guarded by mu_; stop functions are collected
 * under it but run on their own threads, because closing a session blocks. The helpers choose the
 * shell, its environment and the ids.
 */
#include "frontend/appserver/terminal_sessions.h"

#include <signal.h>

#include <thread>

#include "base/crypto.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "runtime/service_env.h"

namespace quelt::appserver {

namespace {
// The most one queued chunk can hold. With 256 places in the output queue, a session that nobody
// streams keeps up to 8 MiB before the shell is held back.
constexpr size_t kReadBlock = 32768;
constexpr int kDefaultCols = 120;
constexpr int kDefaultRows = 30;

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}
}  // namespace

// Nothing joins the thread, so fn must own what it uses; the callers capture shared pointers for
// this.
void goDetached(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

// --- helpers --------------------------------------------------------------------------------

std::string newTerminalSessionID() {
  std::string bytes = RandomBytes(6);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "terminal_";
  // The bytes are read as unsigned so that the shift gives an index from 0 to 15: 0xaf adds "af".
  // Six bytes make the 12 digits.
  for (unsigned char c : bytes) {
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return id;
}

// Decides by the relative path, not by a text prefix: /a/bc is not within /a/b, because the way
// there is ../bc. A name that merely starts with two dots, such as ..x, still counts as inside.
bool pathWithinDir(std::string_view folder, std::string_view path) {
  if (TrimSpace(folder).empty() || TrimSpace(path).empty()) return false;
  auto rel = filepath::Rel(filepath::Clean(folder), filepath::Clean(path));
  if (!rel.ok()) return false;
  if (*rel == ".") return true;
  return *rel != ".." && !rel->starts_with("../");
}

// Inherited values are dropped before the new ones are appended, since a duplicate name in an
// environment leaves it to the reader which one counts.
std::vector<std::string> terminalEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (std::string& e : runtime::WithoutServiceIdentity(env)) {
    if (e.starts_with("TERM=") || e.starts_with("COLORTERM=")) continue;
    out.push_back(std::move(e));
  }
  out.emplace_back("TERM=xterm-256color");
  out.emplace_back("COLORTERM=truecolor");
  return out;
}

// Tries pwsh.exe, then powershell.exe, then COMSPEC, then cmd.exe on the search path. The bare
// name at the end means the caller gets a shell to try even when every lookup fails.
terminalShell defaultWindowsTerminalShell(
    const EnvLookup& env, const std::function<Result<std::string>(std::string_view)>& look_path) {
  for (std::string_view name : {"pwsh.exe", "powershell.exe"}) {
    auto p = look_path(name);
    if (p.ok() && !TrimSpace(*p).empty()) return {*p, {"-NoLogo"}, "fallback"};
  }
  if (auto comspec = env("COMSPEC"); comspec && !TrimSpace(*comspec).empty()) {
    return {std::string(TrimSpace(*comspec)), {}, "environment"};
  }
  auto cmd = look_path("cmd.exe");
  if (cmd.ok() && !TrimSpace(*cmd).empty()) return {*cmd, {}, "fallback"};
  return {"cmd.exe", {}, "fallback"};
}

terminalShell defaultTerminalShellForGOOS(
    std::string_view goos, const EnvLookup& env,
    const std::function<Result<std::string>(std::string_view)>& look_path) {
  if (goos == "windows") return defaultWindowsTerminalShell(env, look_path);
  // SHELL wins over the search path and is not checked for existence here, so a wrong value shows
  // only when the process is started.
  if (auto shell = env("SHELL"); shell && !TrimSpace(*shell).empty()) {
    return {std::string(TrimSpace(*shell)), {"-il"}, "environment"};
  }
  std::vector<std::string_view> candidates = goos == "linux"
                                                 ? std::vector<std::string_view>{"bash", "zsh"}
                                                 : std::vector<std::string_view>{"zsh"};
  for (std::string_view name : candidates) {
    auto p = look_path(name);
    if (p.ok() && !TrimSpace(*p).empty()) return {*p, {"-il"}, "fallback"};
  }
  return {"/bin/sh", {"-i"}, "fallback"};
}

terminalShell localTerminalShell() {
  return defaultTerminalShellForGOOS("linux", LookupEnv,
                                     [](std::string_view n) { return LookPath(n); });
}

// --- terminalSession ------------------------------------------------------------------------

terminalSession::terminalSession(std::string id, terminalprocess::PtyPair pair,
                                 std::unique_ptr<terminalprocess::PtyProcess> proc)
    : id_(std::move(id)), pair_(std::move(pair)), io_(pair_.Controller()), proc_(std::move(proc)) {}

terminalSession::~terminalSession() = default;

// Runs as the session's only reader until the read fails or the session closes. It can block in
// the terminal read or on a full queue, and closeOutput ends both.
void terminalSession::readLoop() {
  std::vector<char> buf(kReadBlock);
  for (;;) {
    auto n = io_.Read(buf);
    if (!n.ok()) break;
    std::string chunk(buf.data(), *n);
    // The chunk is passed without a move here because it is needed again when the queue is full.
    if (output_.TrySend(chunk)) continue;
    // A full queue holds the shell back until a stream takes a chunk or the session closes.
    if (output_.Send(closed_.ctx, std::move(chunk))) break;
  }
  // The queue is closed before done_ is raised, so a caller returning from close finds no more
  // output being added. Chunks already queued can still be received.
  output_.Close();
  done_.raise();
}

// The done_ check comes before the lock, so input to an ended session need not wait behind another
// write. closed_ is checked under the lock for callers that queued while an earlier write was
// blocked. The lock also keeps two inputs from mixing.
Error terminalSession::writeInput(std::string_view data) {
  if (done_.raised()) return NewError("terminal session is closed");
  std::lock_guard lock(writeMu_);
  if (closed_.raised()) return NewError("terminal session is closing");
  Error err = io_.Write(data);
  if (Is(err, terminalprocess::ErrInterrupted)) return NewError("terminal session is closing");
  return err;
}

// Shares the lock with writeInput, so a resize waits behind an input write in progress.
Error terminalSession::resize(int cols, int rows) {
  if (done_.raised()) return NewError("terminal session is closed");
  std::lock_guard lock(writeMu_);
  if (closed_.raised()) return NewError("terminal session is closing");
  return terminalprocess::SetPtySize(pair_.Controller(), cols, rows);
}

// Called by close and by the wait task, whichever comes first. Raising closed_ frees a send on the
// full queue, and the interrupt frees terminal reads and writes.
void terminalSession::closeOutput() {
  std::call_once(closeOnce_, [this] {
    closed_.raise();
    // Ends the read loop and any input write waiting on a shell that no longer reads; the
    // descriptors close with the session.
    io_.Interrupt();
  });
}

void terminalSession::close() {
  // Raised before the kill so that new input is refused from this moment. The wait below needs
  // readLoop to have been started and must not be made from its thread.
  closed_.raise();
  (void)proc_->Kill();
  closeOutput();
  done_.ctx.Wait();
}

std::pair<Context, uint64_t> terminalSession::attachStream(const Context& request) {
  auto [ctx, cancel] = WithCancel(request);
  std::lock_guard lock(streamMu_);
  // The token changes before the old stream is cancelled. If the first stream holds 1, it wakes to
  // find 2 and knows it was taken over; in the other order it could still see 1 and close the
  // session.
  uint64_t token = streamToken_.fetch_add(1) + 1;
  if (streamCancel_) streamCancel_();
  streamCancel_ = cancel;
  return {ctx, token};
}

// --- terminalSessionManager -----------------------------------------------------------------

std::shared_ptr<terminalSessionManager> terminalSessionManager::create() {
  // The manager must be owned by a shared_ptr, since startProcess calls shared_from_this, which
  // throws otherwise.
  return std::make_shared<terminalSessionManager>();
}

Result<std::shared_ptr<terminalSession>> terminalSessionManager::startProcess(
    std::string_view cwd_in, int cols, int rows, std::string id, bool supervised,
    const terminalAdmission& admission) {
  // The folder is checked before admission, so these early returns hold no lease. After admission
  // each failure path calls release, which does nothing when no admission was given.
  std::string cwd(TrimSpace(cwd_in));
  if (cwd.empty()) return NewError("cwd is required");
  auto info = Stat(cwd);
  if (!info.ok() || !info->IsDir()) return NewError("cwd is not a directory");
  std::function<void()> release = [] {};
  if (admission) {
    auto got = admission();
    if (!got.ok()) return got.err();
    release = *got;
  }
  // Supervision needs the terminal supervisor, which this platform does not have.
  if (supervised) {
    release();
    return NewError("terminal supervisor unavailable");
  }
  // Each size falls back on its own: 0 columns and 50 rows open a terminal of 120 by 50.
  auto pair =
      terminalprocess::OpenPty(cols < 1 ? kDefaultCols : cols, rows < 1 ? kDefaultRows : rows);
  if (!pair.ok()) {
    release();
    return pair.err();
  }
  terminalShell shell = localTerminalShell();
  log::Info("terminal shell selected", "shell", shell.path, "args", joined(shell.args), "source",
            shell.source, "fallback_sh", shell.source == "fallback" && shell.path == "/bin/sh",
            "supervised", supervised);
  terminalprocess::PtyCommand cmd{shell.path, shell.args, terminalEnv(Environ()), cwd};
  auto proc = terminalprocess::PtyProcess::Start(*pair, cmd);
  if (!proc.ok()) {
    release();
    return proc.err();
  }
  pair->CloseTerminal();
  if (id.empty()) id = newTerminalSessionID();
  auto session =
      std::make_shared<terminalSession>(id, std::move(pair).value(), std::move(proc).value());
  bool draining;
  {
    std::lock_guard lock(mu_);
    sessions_[id] = session;
    // Read under the same lock as the insert. A drain either finds the session in the map or has
    // set the flag already, so no session slips between them.
    draining = draining_;
  }
  goDetached([session] { session->readLoop(); });
  std::shared_ptr<terminalSessionManager> self = shared_from_this();
  // The order is what waiters rely on: once processDone_ is raised, the session is out of the map
  // and its lease is returned. The captured pointers keep manager and session alive until then.
  goDetached([self, session, release] {
    (void)session->proc_->Wait();
    session->closeOutput();
    session->done_.ctx.Wait();
    self->forget(session->id());
    release();
    session->processDone_.raise();
  });
  // Comes after the read loop is started, because close waits for it. The caller still receives
  // the session, though it is about to end.
  if (draining) goDetached([session] { session->close(); });
  return session;
}

// A reservation takes precedence over a running session with the same id; with neither, the result
// is a null pointer and not an error.
Result<std::shared_ptr<terminalSession>> terminalSessionManager::attach(
    const std::string& id, const terminalAdmission& admission) {
  terminalCreateRequest req;
  {
    std::lock_guard lock(mu_);
    auto it = reservations_.find(id);
    if (it == reservations_.end()) {
      auto s = sessions_.find(id);
      return s == sessions_.end() ? nullptr : s->second;
    }
    if (it->second.consumed || std::chrono::system_clock::now() >= it->second.expires) {
      return NewError("terminal reservation already used or expired");
    }
    // Marked under the lock before the start, so two attaches cannot both use one reservation. A
    // failed start does not give it back. The lock is then dropped because startProcess takes it
    // itself.
    it->second.consumed = true;
    req = it->second.request;
  }
  auto session = startProcess(req.Cwd, req.Cols, req.Rows, id, true, admission);
  if (!session.ok()) return session.err();
  bool canceled;
  {
    std::lock_guard lock(mu_);
    // Looked up again because cancelReservation may have run while the lock was free.
    canceled = reservations_[id].canceled;
  }
  if (canceled) {
    (*session)->close();
    return NewError("terminal creation canceled");
  }
  return session;
}

void terminalSessionManager::cancelReservation(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = reservations_.find(id);
  if (it == reservations_.end()) return;
  // consumed turns away later attaches, and canceled tells one already starting to close what it
  // started.
  it->second.consumed = true;
  it->second.canceled = true;
}

void terminalSessionManager::reserveForTesting(const std::string& id, terminalCreateRequest req,
                                               std::chrono::system_clock::time_point expires) {
  std::lock_guard lock(mu_);
  reservations_[id] = reservation{std::move(req), expires};
}

std::shared_ptr<terminalSession> terminalSessionManager::get(std::string_view id_in) {
  std::string_view id = TrimSpace(id_in);
  if (id.empty()) return nullptr;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  // The caller shares ownership, so the session stays usable even if it is forgotten meanwhile.
  return it == sessions_.end() ? nullptr : it->second;
}

void terminalSessionManager::forget(const std::string& id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
}

std::function<void()> terminalSessionManager::registerLocalTerminal(std::string cwd,
                                                                    std::function<void()> stop,
                                                                    std::optional<Context> exited) {
  // A random key rather than cwd, as several terminals may run in one folder.
  std::string key = newTerminalSessionID();
  bool draining;
  {
    std::lock_guard lock(mu_);
    localTerminals_[key] = localTerminal{std::move(cwd), stop, std::move(exited)};
    draining = draining_;
  }
  if (draining) goDetached(stop);
  // A weak pointer, so the returned function does not keep the manager alive and does nothing once
  // it is gone.
  std::weak_ptr<terminalSessionManager> weak = weak_from_this();
  return [weak, key] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      self->localTerminals_.erase(key);
    }
  };
}

int terminalSessionManager::stopTerminalsIn(std::string_view folder,
                                            std::chrono::nanoseconds timeout) {
  std::vector<std::function<void()>> stops;
  std::vector<Context> exits;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) {
      if (!pathWithinDir(folder, s->cwd())) continue;
      std::shared_ptr<terminalSession> session = s;
      stops.push_back([session] { session->close(); });
      // Waits for processDone_ and not for the return of close, so the shell is reaped and its
      // lease returned.
      exits.push_back(session->processDone_.ctx);
    }
    for (auto& [key, t] : localTerminals_) {
      if (!pathWithinDir(folder, t.cwd)) continue;
      stops.push_back(t.stop);
      if (t.exited) exits.push_back(*t.exited);
    }
  }
  for (auto& stop : stops) goDetached(stop);
  // One deadline serves all terminals: with a timeout of 5 seconds, a first exit after 3 leaves 2
  // for the next. The first one to miss it ends the waiting for the rest, but all have been asked
  // to stop and are counted.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const Context& exited : exits) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0) || !exited.WaitFor(left)) {
      log::Warn("terminal did not exit before the session delete", "dir", std::string(folder),
                "timeout", std::to_string(timeout.count() / 1000000) + "ms");
      break;
    }
  }
  return static_cast<int>(stops.size());
}

void terminalSessionManager::requestMaintenanceDrain() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mu_);
    // Set in the same locked section that collects the stops, so a terminal registered later sees
    // the flag and stops itself. This call does not wait for any of them to end.
    draining_ = true;
    for (auto& [id, s] : sessions_) {
      std::shared_ptr<terminalSession> session = s;
      stops.push_back([session] { session->close(); });
    }
    for (auto& [key, t] : localTerminals_) stops.push_back(t.stop);
  }
  for (auto& stop : stops) goDetached(stop);
}

}  // namespace quelt::appserver
