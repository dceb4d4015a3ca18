// Small helpers shared by the tests of this package.
#pragma once

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "tools/document_converter.h"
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

// A sandbox workspace over a folder of this machine: Exec runs `bash -c` in the folder with
// /usr/bin first on PATH, so Debian's programs run for real; relative paths name files in the
// folder. Every command is recorded.
class FolderWorkspace : public SandboxWorkspace {
 public:
  explicit FolderWorkspace(std::string root) : root(std::move(root)) {}
  std::string root;
  std::vector<std::string> commands;
  // The sandbox's whole search path, when set.
  std::optional<std::string> path;

  std::string Path(std::string_view path) const {
    return filepath::IsAbs(path) ? std::string(path) : filepath::Join(root, path);
  }
  quelt::Result<SandboxCommandResult> Exec(const Context& ctx, std::string_view command) override {
    commands.emplace_back(command);
    Command cmd({"/bin/bash", "-c", std::string(command)});
    std::vector<std::string> env = Environ();
    for (std::string& e : env) {
      if (e.starts_with("PATH=")) e = "PATH=" + (path ? *path : "/usr/bin:/bin:" + e.substr(5));
    }
    cmd.SetEnv(std::move(env)).SetDir(root);
    cmd.SetStdin(Stdio::Null()).SetStdout(Stdio::Capture()).SetStderr(Stdio::Capture());
    Error err = cmd.Run(ctx);
    if (err && As<ExitError>(err) == nullptr) return err;
    SandboxCommandResult r;
    if (std::optional<ExitStatus> status = cmd.Status()) r.ExitCode = status->code;
    r.Stdout = cmd.CapturedStdout();
    r.Stderr = cmd.CapturedStderr();
    return r;
  }
  quelt::Result<std::string> ListDir(const Context&, std::string_view path) override {
    return "listing of " + std::string(path);
  }
  quelt::Result<std::string> ReadFile(const Context&, std::string_view path) override {
    return quelt::ReadFile(Path(path));
  }
  Error Remove(const Context&, std::string_view path) override { return RemoveAll(Path(path)); }
  Error WriteFile(const Context&, std::string_view path, std::string_view data) override {
    return quelt::WriteFile(Path(path), data);
  }
};

// A folder-backed sandbox that can provision a document converter: EnsureDocumentConverter
// counts its calls and, unless ensureErr is set, puts the folder bin (holding a link named
// soffice to converter) in front of the sandbox's search path.
class ConverterFolderWorkspace : public FolderWorkspace, public DocumentConverterProvisioner {
 public:
  ConverterFolderWorkspace(std::string root, std::string bin, std::string converter)
      : FolderWorkspace(std::move(root)), bin(std::move(bin)), converter(std::move(converter)) {}
  std::string bin;
  std::string converter;
  int ensureCalls = 0;
  Error ensureErr;

  Error EnsureDocumentConverter(const Context&) override {
    ++ensureCalls;
    if (ensureErr) return ensureErr;
    if (Error err = MkdirAll(bin)) return err;
    if (Error err = Symlink(converter, filepath::Join(bin, "soffice"))) return err;
    path = bin + ":" + path.value_or("/usr/bin:/bin");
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
