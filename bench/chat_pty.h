// The real `quelt chat` on a pseudo-terminal for the benchmarks: the optimised program as a child
// with a home of its own, its model on the loopback fake, reading its frames as they come; and a
// step that fills the session store before it starts.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/path.h"
#include "provider/message.h"
#include "session/manager.h"
#include "session/sqlite_store.h"
#include "terminalprocess/pty.h"
#include "terminalprocess/pty_process.h"

namespace quelt::benchpty {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Picks one sample with no interpolation, at index p times the count: 5 samples at 0.5 give index
// 2, the third smallest, and 4 samples also give index 2, the upper of the middle two. The clamp
// keeps p = 1 on the last element. The vector comes by value because nth_element reorders it.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// Output gathers in `seen` and is not cut while the chat lives, so a caller notes seen.size()
// before it sends a key and passes that as `from`; otherwise text from an earlier frame would end
// the wait at once.
struct Chat {
  explicit Chat(terminalprocess::PtyPair p) : pair(std::move(p)) {}
  terminalprocess::PtyPair pair;
  std::unique_ptr<terminalprocess::PtyProcess> proc;
  std::string seen;  // everything the program wrote

  // Reads until text appears after `from` in the output or the deadline passes.
  bool WaitFor(const std::string& text, size_t from, int timeout_ms = 20000) {
    // One deadline covers the whole wait. The time left is worked out again on each pass, so a
    // program that keeps writing other text cannot stretch it.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The search restarts at `from` after each read, so text split over two reads is still found.
    // It runs on raw bytes: an escape sequence inside the wanted words prevents a match.
    while (seen.find(text, from) == std::string::npos) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) return false;
      struct pollfd p {
        pair.Controller(), POLLIN, 0
      };
      if (::poll(&p, 1, left) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(pair.Controller(), buf, sizeof buf);
      // End of output or a read error gives false before the deadline, for instance when the
      // program has exited.
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Takes what is already waiting and returns; the zero poll timeout means it does not wait for a
  // frame still being drawn.
  void Drain() {
    char buf[65536];
    struct pollfd p {
      pair.Controller(), POLLIN, 0
    };
    while (::poll(&p, 1, 0) > 0) {
      ssize_t n = ::read(pair.Controller(), buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
  }
  // Kill comes first, since Wait alone would last until the chat ended by itself. Both run before
  // the members go, so the terminal pair is still open. `proc` is null when the start failed.
  ~Chat() {
    if (proc) {
      proc->Kill().IgnoreError();
      proc->Wait().IgnoreError();
    }
  }
};

inline std::unique_ptr<Chat> StartChat(const std::string& root, const std::string& base_url) {
  Result<terminalprocess::PtyPair> pair = terminalprocess::OpenPty(200, 60);
  if (!pair.ok()) return nullptr;
  auto c = std::make_unique<Chat>(std::move(*pair));
  terminalprocess::PtyCommand cmd;
  cmd.path = QUELT_BINARY;
  cmd.args = {"chat"};
  cmd.dir = root;
  cmd.env = {"HOME=" + root,
             "QUELT_HOME=" + filepath::Join(root, "home"),
             "PATH=/usr/local/bin:/usr/bin:/bin",
             "LANG=en_US.UTF-8",
             "QUELT_LANGUAGE=en-US",
             "TERM=xterm-256color",
             "QUELT_API_BASE=" + base_url,
             "QUELT_API_KEY=K",
             "QUELT_MODEL=fake-model",
             "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
             "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json"};
  // The pair already sits in the heap-allocated Chat here, so it stays in place for as long as the
  // process does.
  Result<std::unique_ptr<terminalprocess::PtyProcess>> p =
      terminalprocess::PtyProcess::Start(c->pair, cmd);
  if (!p.ok()) return nullptr;
  c->proc = std::move(*p);
  return c;
}

// Writes n one-message sessions with ids that count up from chat_1700000000000_0000abcd. The store
// is the "sessions" folder under `home`, which must be the QUELT_HOME given to StartChat for the
// program to list them.
inline void Seed(const std::string& home, int n) {
  std::unique_ptr<session::Manager> m = session::NewManager(filepath::Join(home, "sessions"));
  for (int i = 0; i < n; ++i) {
    std::shared_ptr<session::Session> s =
        m->Get(Background(), "tui", "chat_" + std::to_string(1700000000000 + i) + "_0000abcd");
    provider::Message msg;
    msg.Role = "user";
    msg.Content = "question " + std::to_string(i);
    s->Append(Background(), msg).IgnoreError();
  }
  session::CloseDatabase(filepath::Join(home, "sessions")).IgnoreError();
}

}  // namespace quelt::benchpty
