/*
 * Connects turns to the session manager. Messages and activity are written through to a session,
 * with errors handed back to the caller, while a ticker loop releases idle holds and prunes the
 * manager until its context ends.
 */
#include "agent/turn/session_store.h"

#include <memory>
#include <optional>
#include <utility>

#include "session/ids.h"

namespace quelt::agent {
namespace {

// A state not listed here, the empty one included, counts as not busy.
bool runIsBusy(std::string_view state) {
  return state == "active" || state == "paused" || state == "stopping" ||
         state == "awaiting_approval" || state == "awaiting_ask_user";
}

}  // namespace

Error persistTurnInput(const Context& ctx, session::Session& session, provider::Message message) {
  return session.Append(ctx, std::move(message));
}

Error recordSessionActivity(const Context& ctx, session::Manager& sessions,
                            std::string_view session_id, std::string_view activity_id, int64_t at,
                            std::string_view run_id) {
  QUELT_ASSIGN_OR_RETURN(std::string id, session::ValidateSessionID(session_id));
  auto [session, release] = sessions.Acquire(ctx, "web", id);
  Error err = session->RecordActivity(ctx, activity_id, at, run_id);
  // Runs whether or not the recording failed; a return placed before it would leave the session
  // acquired.
  release();
  return err;
}

bool sessionHoldReleasable(const SessionHold& hold) {
  return !runIsBusy(hold.runState) && !hold.executing && !hold.toolWork && !hold.blockingError;
}

void RunSessionCacheGC(const Context& ctx, session::Manager& sessions, const Clock& clock,
                       const std::function<void()>& release_idle_holds) {
  std::unique_ptr<Ticker> ticker = clock.NewTicker(kSessionCacheGCInterval);
  for (;;) {
    std::optional<Time> now = ticker->C.Recv(ctx);
    if (!now) return;
    // Comes before the prune, so that sessions let go in this round are already released when it
    // looks for idle ones.
    if (release_idle_holds) release_idle_holds();
    sessions.PruneIdle(*now);
  }
}

}  // namespace quelt::agent
