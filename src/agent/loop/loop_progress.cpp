/*
 * Decides whether a batch of tool calls brought anything new and keeps the count of batches that
 * did not. observe pairs calls with results by id, skips a batch made up of running polls, then
 * judges each call by its tool: by a digest of the observation, by completed checklist items, or
 * by whether a planner already ran since the last file change. newLoopProgress replays the
 * finished batches of the current task through the same observe, so a rebuilt guard follows the
 * rules of a live one, apart from the alias failures it drops.
 */
#include "agent/loop/loop_progress.h"

#include <cstring>

#include "agent/loop/approval_batch_results.h"
#include "agent/loop/task_request.h"
#include "agent/loop/tool_call_repair.h"
#include "agent/loop/tool_call_run.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "tools/tool_arguments.h"

namespace quelt::agent {
namespace {

using Digest = std::array<unsigned char, 32>;

// Hashes the parts with a zero byte between them, so that {"ab", "c"} and {"a", "bc"} give
// different digests.
Digest Sign(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) joined.push_back('\0');
    joined.append(part);
    first = false;
  }
  std::string raw = Sha256(joined);
  Digest digest{};
  std::memcpy(digest.data(), raw.data(), std::min(raw.size(), digest.size()));
  return digest;
}

struct taskWriteItem {
  std::string status;
};
QUELT_JSON_RECORD(taskWriteItem, (status, "status"));
struct taskWriteArgs {
  std::vector<taskWriteItem> tasks;
};
QUELT_JSON_RECORD(taskWriteArgs, (tasks, "tasks"));

constexpr std::string_view kReasonFormat =
    "%s %d tool batches repeated existing observations, plans or unfinished checklists. Stop "
    "tool use (update_goal stays available for an active session goal, under its own rules) and "
    "answer the actual user request using the evidence already obtained. State concrete "
    "unfinished items truthfully; do not claim unperformed work passed. Do not propose another "
    "software project or repeat the same audit.";

// Returns the value as text: a JSON string "failed" gives failed, a non-string such as 7 gives its
// raw text, and a missing key gives an empty string. Unmarshal returns an error, so the negated
// test means success.
std::string MetadataText(const provider::Message& m, const std::string& key) {
  auto it = m.Metadata.find(key);
  if (it == m.Metadata.end()) return "";
  std::string text;
  if (!json::Unmarshal(it->second.bytes, &text)) return text;
  return std::string(TrimSpace(it->second.bytes));
}

}  // namespace

void loopProgress::observe(const std::vector<provider::ToolCall>& calls,
                           const std::vector<const provider::Message*>& results) {
  std::map<std::string, const provider::Message*> by_id;
  for (const provider::Message* r : results) {
    if (r != nullptr) by_id[r->ToolCallID] = r;
  }
  // Returns before any state changes: a wait for a running task neither adds to the stagnant count
  // nor resets it.
  if (runningBackgroundPollBatch(calls, by_id)) return;

  bool progress = false;
  for (const provider::ToolCall& call : calls) {
    auto it = by_id.find(call.ID);
    if (it == by_id.end()) continue;
    const provider::Message& result = *it->second;
    const std::string& tool = call.Function.Name;
    if (tool == "spawn_agent" && subagentMessageOutcome(result) == "failed") continue;
    if (toolMessageFailed(result)) {
      // The arguments are left out of a failure's digest, so the same error from a changed command
      // is still a repeat.
      progress |= seen.insert(Sign({tool, result.Content})).second;
      continue;
    }
    // Recorded before the branches, so a digest is stored even for tools whose progress is judged
    // another way.
    bool fresh = seen.insert(Sign({tool, call.Function.Arguments, result.Content})).second;
    if (tool == "edit_file" || tool == "write_file" || tool == "apply_patch") {
      if (fresh) {
        progress = true;
        // A new file change makes a later planner run count as progress again.
        planned = false;
      }
    } else if (tool == "task_write") {
      taskWriteArgs args;
      if (json::Unmarshal(call.Function.Arguments, &args)) continue;
      int64_t done = 0;
      for (const taskWriteItem& item : args.tasks) done += item.status == "completed";
      // The first readable checklist counts even with nothing done; afterwards only a new maximum
      // does. With completed at 2, a list with 1 done changes nothing, and going back to 2 is no
      // progress either.
      if (!listed || done > completed) progress = true;
      listed = true;
      completed = std::max(completed, done);
    } else if (tool == "spawn_agent") {
      if (tools::ToolArguments(call.Function.Arguments).String("agent_type") == "plan") {
        if (!planned) progress = true;
        planned = true;
      } else if (fresh) {
        progress = true;
      }
    } else if (fresh) {
      progress = true;
    }
  }
  stagnant = progress ? 0 : stagnant + 1;
}

void loopProgress::observe(const std::vector<provider::ToolCall>& calls,
                           const std::vector<provider::Message>& results) {
  std::vector<const provider::Message*> refs;
  refs.reserve(results.size());
  for (const provider::Message& m : results) refs.push_back(&m);
  observe(calls, refs);
}

std::string loopProgress::reason() const {
  if (stagnant < kNoProgressBatches) return "";
  return Sprintf(kReasonFormat, kNoProgressMarker, stagnant);
}

std::string progressReason(const loopProgress* progress) {
  return progress == nullptr ? "" : progress->reason();
}

std::unique_ptr<loopProgress> newLoopProgress(const std::vector<provider::Message>& history) {
  auto guard = std::make_unique<loopProgress>();
  for (size_t i = taskHistoryStart(history); i < history.size(); ++i) {
    const provider::Message& m = history[i];
    if (m.Role != "assistant" || m.ToolCalls.empty()) continue;
    auto found = existingApprovalBatchResults(history, i, m.ToolCalls);
    std::vector<provider::ToolCall> kept_calls;
    std::vector<const provider::Message*> kept_results;
    bool complete = true;
    for (const provider::ToolCall& call : m.ToolCalls) {
      auto it = found.find(call.ID);
      if (it == found.end()) {
        // A batch still waiting for a result is left out whole, as it is not finished.
        complete = false;
        break;
      }
      if (obsoleteReadAliasFailure(call, *it->second)) continue;
      kept_calls.push_back(call);
      kept_results.push_back(it->second);
    }
    // An empty batch must not be observed: it would bring no progress and so count as stagnant.
    if (complete && !kept_calls.empty()) guard->observe(kept_calls, kept_results);
  }
  return guard;
}

bool obsoleteReadAliasFailure(const provider::ToolCall& call, const provider::Message& result) {
  if (call.Function.Name != "read_file" || !toolMessageFailed(result)) return false;
  std::string_view content = result.Content;
  if (content.starts_with("[tool_error]")) content.remove_prefix(std::strlen("[tool_error]"));
  if (TrimSpace(content) != "path is required") return false;
  tools::ToolArguments args(call.Function.Arguments);
  if (!args.IsObject()) return false;
  return args.String("path").empty() && !TrimSpace(args.String("file_path")).empty();
}

bool runningBackgroundPollBatch(const std::vector<provider::ToolCall>& calls,
                                const std::map<std::string, const provider::Message*>& results) {
  if (calls.empty()) return false;
  for (const provider::ToolCall& call : calls) {
    auto it = results.find(call.ID);
    if (it == results.end() || !isExecBackgroundPollCall(call)) return false;
    const provider::Message& result = *it->second;
    if (toolMessageFailed(result)) return false;
    // The line breaks on both sides demand a whole status line, not the words inside other output.
    if (result.Content.find("\nStatus: running\n") == std::string::npos) return false;
  }
  return true;
}

std::string subagentMessageOutcome(const provider::Message& result) {
  std::string outcome = MetadataText(result, "subagent_outcome");
  // Any other stored value is ignored, and the error state of the message decides.
  if (outcome == "failed" || outcome == "partial" || outcome == "completed") return outcome;
  return toolMessageFailed(result) ? "failed" : "completed";
}

}  // namespace quelt::agent
