// Small helpers shared by the tests of this package.
#pragma once

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <string>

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

// A sandbox workspace that does nothing.
class NullWorkspace final : public SandboxWorkspace {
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
