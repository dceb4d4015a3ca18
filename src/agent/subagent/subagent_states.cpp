/*
 * Holds the run states in one map under a mutex, keyed by id. startState inserts a state,
 * finishState fills in its end and prunes old finished ones, and listStates hands out sorted
 * copies. A finish for an id that was not started is ignored.
 */
#include "agent/subagent/subagent_states.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "tools/subagent_outcome.h"

namespace quelt::agent {

std::string cutAtCharBoundary(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // s[cut] is the first byte left out, so the loop stops once that byte starts a character. With n
  // = 6000 and a three-byte character at 5999, byte 6000 is inside it and the cut moves to 5999.
  size_t cut = n;
  while (cut > 0 && !utf8::RuneStart(static_cast<unsigned char>(s[cut]))) --cut;
  return std::string(s.substr(0, cut));
}

void SubAgentStates::startState(protocol::SubagentState state) {
  state.Task = cutAtCharBoundary(state.Task, 6000);
  MutexLock lock(mu_);
  std::string id = state.ID;
  states_[std::move(id)] = std::move(state);
}

void SubAgentStates::finishState(std::string_view id, std::string_view result, const Error& err) {
  MutexLock lock(mu_);
  auto it = states_.find(id);
  if (it == states_.end()) return;
  protocol::SubagentState& st = it->second;
  st.Status = err ? "failed" : "done";
  st.IsError = static_cast<bool>(err);
  st.Outcome = tools::SubagentOutcome(err);
  st.FinishedAt = clock_.Now().UnixMilli();
  st.Result = cutAtCharBoundary(result, 12000);
  std::vector<const protocol::SubagentState*> finished;
  for (const auto& [key, s] : states_) {
    if (s.Status != "running") finished.push_back(&s);
  }
  if (finished.size() <= kSubAgentFinishedStatesKept) return;
  std::stable_sort(finished.begin(), finished.end(),
                   [](const auto* a, const auto* b) { return a->FinishedAt > b->FinishedAt; });
  // Ids are copied before erasing because finished points into the map's own nodes.
  std::vector<std::string> drop;
  for (size_t i = kSubAgentFinishedStatesKept; i < finished.size(); ++i) {
    drop.push_back(finished[i]->ID);
  }
  for (const std::string& d : drop) states_.erase(d);
}

std::vector<protocol::SubagentState> SubAgentStates::listStates(std::string_view session_id) const {
  std::vector<protocol::SubagentState> out;
  {
    MutexLock lock(mu_);
    for (const auto& [key, s] : states_) {
      if (s.SessionID == session_id) out.push_back(s);
    }
  }
  // Works on copies, so no lock is needed; equal start times keep the map's id order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.StartedAt < b.StartedAt; });
  return out;
}

}  // namespace quelt::agent
