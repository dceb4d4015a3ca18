/*
 * Splits a batch of tool calls into groups and decides whether the calls of a group would clash
 * over files. toolBatchGroups keeps the call order; containsConflictingFileMutationTargets answers
 * true whenever it cannot establish that the targets of several changes differ.
 */
#include "agent/loop/tool_batch.h"

#include <set>

#include "agent/loop/loop_config.h"
#include "base/json.h"
#include "base/strings.h"
#include "tools/registry.h"

namespace quelt::agent {

namespace {

bool changesFiles(std::string_view name) {
  return name == "edit_file" || name == "write_file" || name == "apply_patch";
}

struct pathArguments {
  std::string Path;
};
QUELT_JSON_RECORD(pathArguments, (Path, "path"));

}  // namespace

bool toolRunsAlone(std::string_view name) {
  return name == "task_write" || name == "request_cloud_computer_upgrade";
}

// Groups are half-open index ranges. For read_file, exec, task_write, read_file they are {0, 2},
// {2, 3} and {3, 4}.
std::vector<ToolBatchGroup> toolBatchGroups(std::span<const provider::ToolCall> calls) {
  std::vector<ToolBatchGroup> groups;
  size_t i = 0;
  while (i < calls.size()) {
    size_t end = i + 1;
    if (!toolRunsAlone(calls[i].Function.Name)) {
      while (end < calls.size() && !toolRunsAlone(calls[end].Function.Name)) ++end;
    }
    groups.push_back({i, end});
    i = end;
  }
  return groups;
}

bool containsConflictingFileMutationTargets(const Context& ctx, const LoopConfig* cfg,
                                            std::span<const provider::ToolCall> group) {
  int mutations = 0;
  bool has_exec = false;
  bool has_patch = false;
  for (const provider::ToolCall& call : group) {
    const std::string& name = call.Function.Name;
    if (changesFiles(name)) ++mutations;
    if (name == "exec") has_exec = true;
    if (name == "apply_patch") has_patch = true;
  }
  if (mutations == 0) return false;
  // A shell command can change any file, so it never runs beside a file change.
  if (has_exec) return true;
  // A single change has no other change to clash with, and exec was ruled out above.
  if (mutations == 1) return false;
  // A patch names its files inside its text; it is not worth reading them to run two at once.
  if (has_patch || cfg == nullptr || !cfg->Registry) return true;
  std::set<std::string> targets;
  for (const provider::ToolCall& call : group) {
    const std::string& name = call.Function.Name;
    if (name != "write_file" && name != "edit_file") continue;
    pathArguments args;
    // Arguments that cannot be read name no target, so the group counts as conflicting.
    if (json::Unmarshal(call.Function.Arguments, &args)) return true;
    std::string_view path = TrimSpace(args.Path);
    if (path.empty()) return true;
    // Canonical targets are compared because the same file can be written as different paths.
    quelt::Result<std::string> target = cfg->Registry->CanonicalFileTarget(ctx, path);
    if (!target.ok()) return true;
    // insert reports false in second when an earlier call already named this target.
    if (!targets.insert(*target).second) return true;
  }
  return false;
}

}  // namespace quelt::agent
