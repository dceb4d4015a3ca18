// A cloud sandbox for tests: a sandbox workspace whose commands do nothing, with background tasks
// kept in memory the way the session sandbox manager keeps them (ids "sbg_1", "sbg_2", ...;
// stops of running tasks give "stopped", 143, "stopped by user"). Tests set a task's recent
// output and the failures of single methods, and read what the starts carried in their context.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "tools/context_values.h"
#include "tools/sandbox_background.h"
#include "tools/test_tools.h"

namespace quelt::tools::testing {

// As a sandbox workspace nothing happens (NullWorkspace).
class FakeSandboxBackground final : public NullWorkspace, public SandboxBackgroundWorkspace {
 public:
  // --- SandboxBackgroundWorkspace.
  quelt::Result<std::pair<SandboxBackgroundTask, std::string>> GetBackground(
      const Context&, std::string_view task_id) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (get_error) return get_error;
    auto it = tasks_.find(std::string(task_id));
    if (it == tasks_.end()) return Errorf("sandbox background task not found: %s", task_id);
    return std::pair(it->second, output_[it->first]);
  }
  quelt::Result<std::vector<SandboxBackgroundTask>> ListBackground(const Context&) override {
    std::lock_guard lock(mu_);
    ++calls_;
    std::vector<SandboxBackgroundTask> out;
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) out.push_back(tasks_.at(*it));
    return out;
  }
  quelt::Result<SandboxBackgroundTask> StartBackground(const Context& ctx,
                                                       std::string_view command) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (start_error) return start_error;
    SandboxBackgroundTask task;
    task.ID = Sprintf("sbg_%d", order_.size() + 1);
    task.UserID = SandboxIdentityFromContext(ctx).UserID;
    task.SessionID = SandboxIdentityFromContext(ctx).SessionID;
    task.PermissionMode = PermissionModeFromContext(ctx, "confirm");
    task.Command = std::string(command);
    task.CWD = "/workspace";
    task.LogPath = "/workspace/.quelt/background/" + task.ID + "/output.log";
    task.PID = 100 + static_cast<int64_t>(order_.size());
    task.StartedAt = Time::Unix(1'767'225'600 + static_cast<int64_t>(order_.size()), 0).UTC();
    task.Status = "running";
    task.ExitCode = -1;
    task.WakeGeneration = SandboxBackgroundWakeGeneration(ctx);
    task.MaxRuntimeSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(SandboxBackgroundMaxRuntime(ctx)).count();
    tasks_[task.ID] = task;
    order_.push_back(task.ID);
    return task;
  }
  quelt::Result<SandboxBackgroundTask> StopBackground(const Context&,
                                                      std::string_view task_id) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (stop_error) return stop_error;
    auto it = tasks_.find(std::string(task_id));
    if (it == tasks_.end()) return Errorf("sandbox background task not found: %s", task_id);
    SandboxBackgroundTask& task = it->second;
    if (task.Status == "running") {
      task.Status = "stopped";
      task.ExitCode = 143;
      task.Error = "stopped by user";
      task.FinishedAt = task.StartedAt.Add(std::chrono::seconds(90));
    }
    return task;
  }
  std::pair<Chan<SandboxBackgroundEvent>, std::function<void()>> SubscribeBackground(
      std::string_view) override {
    Chan<SandboxBackgroundEvent> ch(128);
    return {ch, [ch] { ch.Close(); }};
  }

  // --- For the test.
  void SetOutput(const std::string& task_id, std::string output) {
    std::lock_guard lock(mu_);
    output_[task_id] = std::move(output);
  }
  // How many background methods were called.
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::optional<SandboxBackgroundTask> Task(const std::string& task_id) const {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) return std::nullopt;
    return it->second;
  }

  Error start_error, get_error, stop_error;

 private:
  mutable std::mutex mu_;
  std::map<std::string, SandboxBackgroundTask> tasks_;
  std::map<std::string, std::string> output_;
  std::vector<std::string> order_;
  int calls_ = 0;
};

}  // namespace quelt::tools::testing
