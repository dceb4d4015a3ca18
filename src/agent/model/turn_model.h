// Which provider, model and reasoning effort a user turn runs with, decided in two stages and then
// held for the whole turn.
//
// Stage 1, right after the session is found, takes one consistent copy of the provider state and
// builds the policy the session's turn metadata is written with (turn_metadata.h). Stage 2, after
// that metadata is written, derives from the session's stored model and effort what actually
// executes: the model, the effective effort, the provider, the reason for a fallback, the context
// window and whether the model reads images.
//
// Free functions without state; the Agent records their results on the run and reports failures.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/model/provider_state.h"
#include "agent/model/turn_metadata.h"
#include "base/context.h"
#include "base/result.h"
#include "protocol/run_records.h"

namespace quelt::agent {

struct TurnModelRequest {
  providerRuntimeSnapshot snapshot;
  std::string defaultModel;
  // The credential type of stage 1; the loop is told this one even when stage 2 re-read the state.
  std::string authType;
  std::string requestedModel;
  std::string requestedEffort;
  sessionModelPolicy policy;
};

// Stage 1 over the provider state the turn runs under (the context's override, else the agent's).
TurnModelRequest resolveTurnModelRequest(const Context& ctx, providerRuntimeSnapshot snapshot,
                                         std::string_view model_override,
                                         std::string_view collaboration_mode, bool model_if_empty,
                                         bool ssh_model_policy);

struct TurnModelSelection {
  std::string model;
  std::string effort;
  std::string fallbackReason;
  // Its provider runs the turn.
  providerRuntimeSnapshot snapshot;
  int64_t contextWindow = 0;
  bool supportsImages = false;
  // What the run is told about the model; none when nothing overrides the built-in facts.
  std::optional<protocol::RunModelCapabilities> executionCapabilities;
};

// Stage 2 from the session's stored model and effort; the remote-runtime policy's refusal or the
// catalogue's is the error, and failed_action (when given) names what failed for the report.
// configured_window is the agent's configured context window. For a catalogue turn,
// current_state gives the provider state with the catalogue as it is now (none: the stage 1
// snapshot); a turn whose provider changed since stage 1 is refused.
Result<TurnModelSelection> resolveTurnModelSelection(
    const TurnModelRequest& request, std::string_view stored_model, std::string_view stored_effort,
    int64_t configured_window,
    const std::function<providerRuntimeSnapshot()>& current_state = nullptr,
    std::string* failed_action = nullptr);

// ctx carrying the selection's provider as the active one, its effort (an empty or "default"
// effort keeps the earlier one) and, for an "api_key" custom model with reasoning levels, those.
Context contextWithTurnModel(const Context& ctx, const TurnModelRequest& request,
                             const TurnModelSelection& selection);

}  // namespace quelt::agent
