// Tool batches: the tool calls of one model reply run as a batch. Calls that cannot disturb each
// other run at the same time; a tool that must run alone, or calls that would change the same
// file, run one after another. Every result is handed back on the batch's own task, so whoever
// records the results (the turn loop, the approval-batch resume) needs no lock, and the result
// list is always in call order whatever order the calls finished in.
//
// A batch lives for one call of executeToolBatch. The tasks of a concurrent group are joined
// before the group ends; a tool that outlives its call (time-out, cancellation) belongs to the
// call's own task (tool_call_run.h), never to the batch.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "provider/message.h"

namespace quelt::agent {

struct LoopConfig;

// The result of one call in the turn loop. `isError` is the tool's own failure flag; refusals,
// cancellations and time-outs travel in `err`.
struct toolCallResult {
  std::string toolCallID;
  std::string toolName;
  std::string result;
  Error err;
  std::vector<provider::ContentPart> parts;
  bool isError = false;
};

// The result of one call when an approval batch is resumed.
struct approvalBatchResult {
  provider::Message message;
  bool isError = false;
};

// "task_write" and "request_cloud_computer_upgrade" always form a group of their own.
bool toolRunsAlone(std::string_view name);

// True when the group must run one call after another: an "exec" next to a file-changing call,
// any "apply_patch" among several file-changing calls, or two writes or edits whose paths resolve
// to the same file (or whose paths cannot be read or resolved). No configuration or no registry
// counts as "cannot tell", which is sequential.
bool containsConflictingFileMutationTargets(const Context& ctx, const LoopConfig* cfg,
                                            std::span<const provider::ToolCall> group);

// One group of consecutive calls: [begin, end).
struct ToolBatchGroup {
  size_t begin = 0;
  size_t end = 0;
};
// The groups of a batch in order: a call that runs alone is a group of its own, the calls
// between two such calls form one group.
std::vector<ToolBatchGroup> toolBatchGroups(std::span<const provider::ToolCall> calls);

template <class R>
using ToolBatchExecuteFunc =
    std::function<R(const Context& ctx, size_t index, const provider::ToolCall& call)>;
template <class R>
using ToolBatchRecordFunc = std::function<Error(size_t index, const R& result)>;

// Runs the calls group by group (see the file comment) and gives one result per call in call
// order. `record` (optional) is called on this task once per finished call, in the order the
// calls finish; its first error cancels the calls still running and ends the batch: at once in a
// sequential group, after every running call of a concurrent group has been recorded. Calls that
// never started keep empty results. Only the configuration's registry is read.
template <class R>
std::pair<std::vector<R>, Error> executeToolBatch(const Context& ctx, const LoopConfig* cfg,
                                                  const std::vector<provider::ToolCall>& calls,
                                                  const ToolBatchExecuteFunc<R>& execute,
                                                  const ToolBatchRecordFunc<R>& record) {
  auto [batch_ctx, cancel] = WithCancel(ctx);
  std::vector<R> results(calls.size());
  for (const ToolBatchGroup& group : toolBatchGroups(calls)) {
    std::span<const provider::ToolCall> members(calls.data() + group.begin,
                                                group.end - group.begin);
    if (members.size() == 1 || containsConflictingFileMutationTargets(batch_ctx, cfg, members)) {
      for (size_t i = group.begin; i < group.end; ++i) {
        results[i] = execute(batch_ctx, i, calls[i]);
        if (!record) continue;
        if (Error err = record(i, results[i])) {
          cancel();
          return {std::move(results), err};
        }
      }
      continue;
    }
    // Room for the whole group: no call's task ever waits to deliver its result.
    Chan<std::pair<size_t, R>> completions(members.size());
    TaskGroup tasks;
    for (size_t i = group.begin; i < group.end; ++i) {
      tasks.Go([&execute, &calls, completions, i, call_ctx = batch_ctx] {
        R result = execute(call_ctx, i, calls[i]);
        completions.TrySend({i, std::move(result)});
      });
    }
    Error first_err;
    for (size_t received = 0; received < members.size(); ++received) {
      std::optional<std::pair<size_t, R>> done = completions.Recv(Background());
      if (!done) break;
      results[done->first] = std::move(done->second);
      if (!record) continue;
      if (Error err = record(done->first, results[done->first]); err && !first_err) {
        first_err = err;
        cancel();
      }
    }
    tasks.Wait();
    if (first_err) {
      cancel();
      return {std::move(results), first_err};
    }
  }
  cancel();
  return {std::move(results), Error()};
}

}  // namespace quelt::agent
