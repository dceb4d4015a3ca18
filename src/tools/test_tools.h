// Small helpers shared by the tests of this package.
#pragma once

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "tools/registry.h"

namespace quelt::tools::testing {

inline json::RawMessage Schema(std::string text = R"({"type":"object","properties":{}})") {
  return json::RawMessage(std::move(text));
}

// A handler that answers `text` and counts its calls.
struct CountingTool {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  ToolFunc Fn(std::string text = "ok") const {
    return [calls = calls, text](const Context&, const ToolArguments&) {
      calls->fetch_add(1);
      return TextResult{text, Error()};
    };
  }
  int Calls() const { return calls->load(); }
};

// A sandbox workspace that does nothing; fakes derive from it and override what they need.
class NullWorkspace : public SandboxWorkspace {
 public:
  quelt::Result<SandboxCommandResult> Exec(const Context&, std::string_view) override {
    return SandboxCommandResult{};
  }
  quelt::Result<std::string> ListDir(const Context&, std::string_view) override {
    return std::string();
  }
  quelt::Result<std::string> ReadFile(const Context&, std::string_view) override {
    return std::string();
  }
  Error Remove(const Context&, std::string_view) override { return {}; }
  Error WriteFile(const Context&, std::string_view, std::string_view) override { return {}; }
};

// A schedule store in memory that records what the tools ask of it. Each operation fails with
// its error when one is set.
class FakeScheduleRepository final : public ScheduleRepository {
 public:
  quelt::Result<std::vector<Schedule>> ListSchedules(const Context&) override {
    std::lock_guard lock(mu);
    if (listErr) return listErr;
    return schedules;
  }
  quelt::Result<Schedule> CreateSchedule(const Context&, const Schedule& request) override {
    std::lock_guard lock(mu);
    created.push_back(request);
    if (createErr) return createErr;
    Schedule stored = request;
    stored.ID = "schedule_" + std::to_string(created.size());
    schedules.insert(schedules.begin(), stored);
    return stored;
  }
  quelt::Result<Schedule> UpdateSchedule(const Context&, std::string_view id,
                                         const ScheduleUpdate& update) override {
    std::lock_guard lock(mu);
    updates.emplace_back(std::string(id), update);
    if (updateErr) return updateErr;
    for (Schedule& s : schedules) {
      if (s.ID != id) continue;
      if (!update.Title.empty()) s.Title = update.Title;
      if (update.Enabled) s.Enabled = *update.Enabled;
      return s;
    }
    return Errorf("schedule not found: %s", id);
  }
  Error DeleteSchedule(const Context&, std::string_view id) override {
    std::lock_guard lock(mu);
    deleted.emplace_back(id);
    return deleteErr;
  }

  std::mutex mu;
  std::vector<Schedule> schedules;
  std::vector<Schedule> created;
  std::vector<std::pair<std::string, ScheduleUpdate>> updates;
  std::vector<std::string> deleted;
  Error listErr, createErr, updateErr, deleteErr;
};

// A sandbox workspace over a map of files by name; ListDir answers "listing of <path>".
class MapWorkspace : public SandboxWorkspace {
 public:
  std::map<std::string, std::string> files;

  quelt::Result<SandboxCommandResult> Exec(const Context&, std::string_view) override {
    return SandboxCommandResult{};
  }
  quelt::Result<std::string> ListDir(const Context&, std::string_view path) override {
    return "listing of " + std::string(path);
  }
  quelt::Result<std::string> ReadFile(const Context&, std::string_view path) override {
    auto it = files.find(std::string(path));
    if (it == files.end()) return ErrnoErr(ENOENT);
    return it->second;
  }
  Error Remove(const Context&, std::string_view path) override {
    files.erase(std::string(path));
    return {};
  }
  Error WriteFile(const Context&, std::string_view path, std::string_view data) override {
    files[std::string(path)] = std::string(data);
    return {};
  }
};

// A registry without host persistence and without built-in tools of its own.
inline std::shared_ptr<Registry> NewTestRegistry(std::vector<RegistryOption> options = {}) {
  options.insert(options.begin(), WithoutHostPersistence());
  auto r = NewRegistry("", "/work", std::move(options));
  for (const auto& def : r->Definitions()) r->Unregister(def.Function.Name);
  return r;
}

}  // namespace quelt::tools::testing
