// Headless background continuations: how a one-shot front end learns that a session's background
// work, and the automatic turns it wakes, are all over, so the process does not exit while a task
// still runs or a wake is about to continue the work.
//
// The front end tracks the session (TrackBackgroundContinuations), polls
// BackgroundContinuationState until nothing runs, nothing is queued and every listed wake run has
// finished (it tells that from the runs' events), then releases the tracking.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace quelt::agent {

struct BackgroundContinuationState {
  // The session still has background tasks starting or running.
  bool TasksRunning = false;
  // The wake watcher holds a wake of the session's current generation that is not submitted yet.
  bool WakeQueued = false;
  // The operation ids of the wakes submitted for the session since tracking began, oldest first.
  std::vector<std::string> WakeRunIDs;

  friend bool operator==(const BackgroundContinuationState&,
                         const BackgroundContinuationState&) = default;
};

// The capability a front end looks for on its agent.
class BackgroundContinuationSource {
 public:
  virtual ~BackgroundContinuationSource() = default;
  // Starts tracking the session's wakes; the release ends tracking (for every tracker of the
  // session: tracking is not counted).
  virtual std::function<void()> TrackBackgroundContinuations(std::string_view session_id) = 0;
  // Fails only with ctx's error or "agent: closed".
  virtual Result<agent::BackgroundContinuationState> BackgroundContinuationState(
      const Context& ctx, std::string_view session_id) = 0;
};

}  // namespace quelt::agent
