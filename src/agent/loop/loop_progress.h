// The progress guard: notices a turn whose tool batches stopped bringing anything new.
//
// A model can keep calling tools without getting anywhere: it re-reads the same files, repeats a
// failing command, rewrites the same checklist or polls a task that is still running. The guard
// signs every tool observation of the current task and counts the batches in a row that brought
// no new signature, no new file change, no planning step and no newly completed checklist item.
// From the fourth such batch on, its reason tells the loop to move to a final answer.
//
// One guard belongs to one run of the loop and is used only on the loop's task. It is rebuilt
// from the history when a steer message changes the task.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "provider/message.h"

namespace quelt::agent {

// Batches in a row without progress from which the guard gives a reason.
inline constexpr int64_t kNoProgressBatches = 4;
inline constexpr std::string_view kNoProgressMarker = "[NO NEW PROGRESS]";

class loopProgress {
 public:
  // Feeds one finished batch: its calls and the tool-result messages recorded for them (a later
  // result with the same call id replaces an earlier one).
  void observe(const std::vector<provider::ToolCall>& calls,
               const std::vector<const provider::Message*>& results);
  void observe(const std::vector<provider::ToolCall>& calls,
               const std::vector<provider::Message>& results);
  // The reason text from the fourth stagnant batch on, else empty.
  std::string reason() const;

  int64_t stagnantBatches() const { return stagnant; }

 private:
  // SHA-256 digests of observations already made in this task.
  std::set<std::array<unsigned char, 32>> seen;
  int64_t stagnant = 0;
  // A planning sub-agent ran since the last new file change.
  bool planned = false;
  // The highest count of completed checklist items seen, and whether a checklist was written.
  int64_t completed = 0;
  bool listed = false;
};

// A guard that has already observed the finished batches of the current task of history.
std::unique_ptr<loopProgress> newLoopProgress(const std::vector<provider::Message>& history);

// The reason of a guard that may be absent: empty without one.
std::string progressReason(const loopProgress* progress);

// A failed read_file "path is required" of a call that named its file only under "file_path";
// not counted when a guard is rebuilt from the history.
bool obsoleteReadAliasFailure(const provider::ToolCall& call, const provider::Message& result);

// Every call of a non-empty batch is a successful exec status or tail poll whose output says the
// task is still running.
bool runningBackgroundPollBatch(const std::vector<provider::ToolCall>& calls,
                                const std::map<std::string, const provider::Message*>& results);

// "completed", "partial" or "failed" for a spawn_agent result.
std::string subagentMessageOutcome(const provider::Message& result);

}  // namespace quelt::agent
