// Background wakes: the records the agent's wake watcher works with, and the pure helpers it
// builds its decisions from.
//
// Each Agent runs one watcher task (runBackgroundWakeWatcher, background_wake.cpp). It is the only
// owner of the pending wake groups, wake depths and the wake-run table; other tasks reach it
// through the agent's queues (turn-done signals, sandbox completion and stall notices, the
// maintenance nudge and wake queries), which producers offer without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "protocol/conversation_ops.h"
#include "tools/sandbox_background.h"

namespace quelt::agent {

inline constexpr std::chrono::seconds bgWakeDebounce{1};
inline constexpr int bgWakeMaxDepth = 25;
// A refused goal turn is tried again after 500 ms, doubling up to 60 s, at most 60 times.
inline constexpr std::chrono::milliseconds goalRetryBaseDelay{500};
inline constexpr std::chrono::seconds goalRetryMaxDelay{60};
inline constexpr int goalRetryMaxAttempts = 60;

// One batch of finished or stalled tasks of a session, reported in one wake.
struct backgroundWakeGroup {
  // The session's wake generation when the tasks were collected.
  uint64_t generation = 0;
  // Local tasks only: their file change set and working folder.
  std::string changeSetID;
  std::string workspace;
  // The most restrictive permission mode of the tasks ("" when none is known).
  std::string permission;
  // Sandbox tasks only.
  std::string userID;
  std::vector<std::string> summaries;
  bool stall = false;
  // Stall groups only, parallel to summaries: whether each task is still stalled now, and its id.
  std::vector<std::function<bool()>> alive;
  std::vector<std::string> taskIDs;
  // At least one task was stopped for reaching its maximum run time.
  bool limitStopped = false;
};

// A turn of a session ended. isWake: it was a background wake or a goal continuation. goalKick:
// consider a goal continuation now.
struct turnDoneSignal {
  std::string sid;
  bool isWake = false;
  bool goalKick = false;
};

struct sandboxBackgroundDoneSignal {
  tools::SandboxBackgroundTask task;
  std::string log;
};

// Whether a wake of the session is still queued; answered once on reply (capacity 1).
struct bgWakeQuery {
  std::string sid;
  Chan<bool> reply{1};
};

// The trimmed mode when it is "full", "confirm" or "readonly"; "" otherwise.
std::string normalizeWakePermissionMode(std::string_view value);
// The more restrictive of two modes (readonly before confirm before full); an empty or unknown
// side yields the other.
std::string mergeWakePermissionMode(std::string_view current, std::string_view next);
// A stall group reduced to the tasks whose predicate says they are still stalled now.
backgroundWakeGroup liveStallGroup(const backgroundWakeGroup& group);
// The system-triggered user turn that reports the group to the model.
protocol::OpUserTurn newBackgroundWakeOp(const std::string& op_id, const std::string& session_id,
                                         const backgroundWakeGroup& group);
// The wait before retry number attempts + 1 of a refused goal turn.
std::chrono::nanoseconds goalRetryDelay(int attempts);
// False for refusals a retry cannot cure: a closed agent, "op_id_conflict", "session_not_found",
// "session_archived".
bool goalSubmitRetryable(const Error& err);
// The label a wake run is shown under.
std::string wakeRunLabel(const backgroundWakeGroup& group);

// The submit context of a wake turn carries the generation its tasks were collected under, so the
// turn's run is admitted against it.
Context ContextWithBackgroundWakeGeneration(const Context& ctx, uint64_t generation);
std::optional<uint64_t> BackgroundWakeGenerationFromContext(const Context& ctx);

}  // namespace quelt::agent
