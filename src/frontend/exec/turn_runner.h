// The headless turn runner: one user turn of the agent run to its end without a person watching.
//
// Front ends without an interface (the `exec` subcommand, the schedule runner, hosted write
// orders) submit one user turn, follow its events until it ends, and get back the final answer
// with either success or a typed failure (TurnError) whose Retryable and AdmissionRejected tests
// decide the caller's retries. On request the runner also waits, after the turn, for the
// continuation turns the agent starts on its own in the same session when the turn's background
// tasks finish, and returns the answer of the last of them.
//
// The runner owns no state between calls and starts no task: everything it knows comes from the
// agent's events and, while waiting for background work, from polling the agent. It follows the
// turn on a loss-aware subscription. Lost events never stop the turn: the runner subscribes
// again and asks the agent for the state of each run it still follows, taking the answer of a
// run whose end it missed from the session's stored messages.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/events/front_door.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "protocol/conversation_records.h"
#include "protocol/protocol.h"

namespace quelt::exec {

// What the runner needs of the agent. An agent that also derives from
// BackgroundContinuationSource offers waiting for background continuations.
class Agent {
 public:
  virtual ~Agent() = default;
  virtual Error Submit(const Context& ctx, std::unique_ptr<protocol::Op> op) = 0;
  // A subscription the agent closes with an error (agent::ErrSubscriberOverflow) rather than
  // dropping events silently; agent::ErrAgentClosed once the agent has closed.
  virtual std::shared_ptr<agent::LossAwareSubscription> SubscribeLossAware() = 0;
  // One question and its one answer: once events were lost, the runner asks for the state of a
  // run ("get_run_state") and for the stored messages of the session ("get_messages").
  virtual Result<agent::EventPtr> Request(const Context& ctx, std::unique_ptr<protocol::Op> op) = 0;
};

// The optional capability of the same agent object (see agent/events/background_continuations.h).
using BackgroundContinuationSource = agent::BackgroundContinuationSource;

// The runner's view of the process's agent through the agent's front door, background
// continuations included. Holds the agent for its own life.
class AgentPort final : public Agent, public BackgroundContinuationSource {
 public:
  explicit AgentPort(std::shared_ptr<agent::FrontDoor> agent);
  Error Submit(const Context& ctx, std::unique_ptr<protocol::Op> op) override;
  std::shared_ptr<agent::LossAwareSubscription> SubscribeLossAware() override;
  // The agent answers "get_messages" with no messages yet, so the port answers it itself from
  // the agent's session store (every stored message of the session, in order); every other
  // operation goes to the agent.
  Result<agent::EventPtr> Request(const Context& ctx, std::unique_ptr<protocol::Op> op) override;
  std::function<void()> TrackBackgroundContinuations(std::string_view session_id) override;
  Result<agent::BackgroundContinuationState> BackgroundContinuationState(
      const Context& ctx, std::string_view session_id) override;

 private:
  std::shared_ptr<agent::FrontDoor> agent_;
};

// The options of one run; every field may be left empty.
struct TurnOptions {
  std::string Language;
  bool RetryQuota = false;
  // The operation id of the user turn; empty: "exec_<unix nanoseconds>_<session id>".
  std::string OpID;
  std::string PermissionMode;
  std::string UserID;
  std::string Model;
  std::vector<protocol::CapabilitySelection> CapabilitySelections;
  // After the turn, wait for the session's background continuation turns.
  bool AwaitBackground = false;
  // The limit of that wait; 0 or less: no limit of its own.
  std::chrono::nanoseconds BackgroundTimeout{0};
  std::string WorkspaceOverride;
};
// The name the exec subcommand knows the options by.
using RunTurnOptions = TurnOptions;

// The typed failure of a headless turn. Returned inside an Error (see AsTurnError).
struct TurnError {
  // The code of the turn's last error event, else the reason of its failed run state; may be
  // empty.
  std::string Code;
  // How the turn ended: the turn end's reason ("error", "cancelled", ...), the run state
  // ("failed", "cancelled"), or "error" for the runner's own failures.
  std::string Reason;
  std::string Message;
  // At least one tool call of the turn began, so repeating the turn could repeat its effects.
  bool ToolsStarted = false;

  // "frontend/exec: turn <Reason> [<Code>]: <Message>".
  std::string Error() const;
  // Whether running the turn again may succeed: never once a tool began or the turn was
  // cancelled; otherwise for the transient stream, provider and admission codes.
  bool Retryable() const;
  // Whether the agent refused to admit the turn (maintenance, capacity, profile switch).
  bool AdmissionRejected() const;
};

// The error object that carries a TurnError.
class TurnFailure final : public ErrorBase {
 public:
  explicit TurnFailure(TurnError turn) : turn_(std::move(turn)) {}
  const TurnError& turn() const { return turn_; }
  std::string Message() const override { return turn_.Error(); }

 private:
  TurnError turn_;
};

quelt::Error MakeTurnError(TurnError turn);
// The TurnError anywhere in err's chain, or nullptr.
const TurnError* AsTurnError(const quelt::Error& err);

// How often the runner polls background work, and how long a queued wake may stay without its
// continuation turn starting.
inline constexpr std::chrono::milliseconds backgroundContinuationPoll{500};
inline constexpr std::chrono::seconds backgroundContinuationStall{120};

// Runs one user turn in session_id and returns its answer text and the outcome. Failures: a
// TurnError (possibly wrapped), "frontend/exec: nil agent", "frontend/exec: submit user turn:
// ...", the caller's context error (after interrupting the turn), agent::ErrAgentClosed, or
// "frontend/exec: await background work: ...". The text is what is known so far when it fails.
//
// When the subscription had to drop events, the runner subscribes again and, for every run it
// still follows, asks "get_run_state" at once and then every backgroundContinuationPoll until
// the run has ended (terminal, no longer executing, or "stopping" with reason
// "tool_execution_pending"). A run whose end was missed answers with the content of its last
// stored assistant message when it completed, with the TurnError of its failed or cancelled
// state, or with a TurnError whose reason is its waiting state and whose message is its reason.
// After a loss, ToolsStarted holds unless the run's stored messages hold no tool call.
std::pair<std::string, quelt::Error> RunTurnWithOptions(const Context& ctx, Agent* agent,
                                                        std::string_view session_id,
                                                        std::string_view text,
                                                        const TurnOptions& opts);
// The same with the clock that paces the background polls and the stall limit.
std::pair<std::string, quelt::Error> RunTurnWithClock(const Context& ctx, Agent* agent,
                                                      std::string_view session_id,
                                                      std::string_view text,
                                                      const TurnOptions& opts, const Clock& clock);

}  // namespace quelt::exec
