// The agent's binding to its session store: storing a turn's user message before the model is
// called, recording a session's latest activity, and the periodic release of idle sessions.
//
// These take the session manager and the agent's state explicitly; the Agent calls them with its
// own manager and, for the collection rounds, with a function that releases the sessions its
// finished runs still hold (under its in-flight lock).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "provider/message.h"
#include "session/manager.h"
#include "session/session.h"

namespace quelt::agent {

// How often idle sessions are collected.
inline constexpr std::chrono::seconds kSessionCacheGCInterval{60};

// Stores the turn's user message durably before the model is called; the store's error fails the
// turn.
Error persistTurnInput(const Context& ctx, session::Session& session, provider::Message message);

// Records the session's latest activity (activity id, Unix milliseconds, run id). The id is
// checked before the session is looked up.
Error recordSessionActivity(const Context& ctx, session::Manager& sessions,
                            std::string_view session_id, std::string_view activity_id, int64_t at,
                            std::string_view run_id);

// What the collection needs to know of a run owner record that still holds its session.
struct SessionHold {
  std::string runState;
  bool executing = false;
  bool toolWork = false;
  bool blockingError = false;
};
// Whether the collection may release the session: the record's run is not busy ("active",
// "paused", "stopping", "awaiting_approval", "awaiting_ask_user"), does not execute, and has
// neither tool work nor a blocking error.
bool sessionHoldReleasable(const SessionHold& hold);

// Every kSessionCacheGCInterval until ctx ends: runs release_idle_holds (the agent releases,
// under its in-flight lock, the sessions that sessionHoldReleasable lets go), then prunes the
// manager's idle sessions as at the tick's time, outside that lock. Started by the app server in a
// task of its own.
void RunSessionCacheGC(const Context& ctx, session::Manager& sessions, const Clock& clock,
                       const std::function<void()>& release_idle_holds);

}  // namespace quelt::agent
