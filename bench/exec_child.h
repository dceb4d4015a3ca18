// `quelt exec` of the optimised program as a benchmark's child: a home of its own under TMPDIR,
// its model on the loopback fake (whatever the benchmark queued on it), and the instants at which
// the fake reached the gates of its scripted answers.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"

namespace quelt::benchexec {

using SteadyClock = std::chrono::steady_clock;
using testutil::Gate;

inline double Ms(SteadyClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Notes, on a task of its own, when a gate opens (the epoch when it never does).
class Stamp {
 public:
  explicit Stamp(Gate gate)
      : task_([this, gate] {
          auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
          if (!gate.Wait(ctx)) at_ = SteadyClock::now();
          cancel();
        }) {}
  ~Stamp() {
    if (task_.joinable()) task_.join();
  }
  SteadyClock::time_point Join() {
    if (task_.joinable()) task_.join();
    return at_;
  }

 private:
  SteadyClock::time_point at_{};
  std::thread task_;
};

// One `quelt exec` run over what is queued on the fake; "" or the failure with the child's log.
// prepare, when given, fills the workspace first.
inline std::string RunExec(testutil::FakeOpenAI& fake, std::string query = "find the parser",
                           const std::function<void(const std::string&)>& prepare = {}) {
  auto root = testutil::NewTempHome();
  if (!root.ok()) return root.err().Message();
  const std::string ws = (*root)->Join("ws");
  MkdirAll(ws, 0755).IgnoreError();
  if (prepare) prepare(ws);
  Command cmd({QUELT_BINARY, "exec", "--api-key", "K", "--api-base", fake.BaseURL(), "--workspace",
               ws, "--query", query});
  cmd.SetEnv({"QUELT_HOME=" + (*root)->Join("home"), "HOME=" + (*root)->Path(),
              "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
              // The model gateway is a setting: nothing leaves the machine.
              "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
              "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json"});
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  Result<std::string> out = cmd.Output(ctx);
  cancel();
  if (out.ok()) return "";
  const ExitError* exit = As<ExitError>(out.err());
  return "quelt exec failed: " + out.err().Message() + (exit ? "\n" + exit->stderr_text() : "");
}

}  // namespace quelt::benchexec
