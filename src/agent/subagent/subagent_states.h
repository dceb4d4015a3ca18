// The in-memory run states of every sub-agent of the process, shared by all sessions: one state
// from a sub-agent's start ("running") to its end ("done" or "failed"). The 200 most recently
// finished states stay listable; running states are never dropped. Nothing survives a restart.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "protocol/conversation_records.h"

namespace quelt::agent {

inline constexpr size_t kSubAgentFinishedStatesKept = 200;

class SubAgentStates {
 public:
  explicit SubAgentStates(const Clock& clock = RealClock()) : clock_(clock) {}

  // Records a new state (its task cut to 6000 bytes), replacing one of the same id.
  void startState(protocol::SubagentState state) QUELT_EXCLUDES(mu_);
  // Ends a known state with the run's result (cut to 12000 bytes) and error, then prunes.
  void finishState(std::string_view id, std::string_view result, const Error& err)
      QUELT_EXCLUDES(mu_);
  // The session's states, oldest start first.
  std::vector<protocol::SubagentState> listStates(std::string_view session_id) const
      QUELT_EXCLUDES(mu_);

 private:
  const Clock& clock_;
  mutable Mutex mu_;
  std::map<std::string, protocol::SubagentState, std::less<>> states_ QUELT_GUARDED_BY(mu_);
};

// s cut to at most n bytes, moved back to a character boundary.
std::string cutAtCharBoundary(std::string_view s, size_t n);

}  // namespace quelt::agent
