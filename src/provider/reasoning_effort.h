// Reasoning effort by model family.
//
// Users choose a reasoning effort per turn ("off", "low", "high", ...). OpenAI-compatible
// endpoints disagree on how that choice is sent and which levels they accept, so this file holds
// the model families the program can steer, their levels, how a requested level is normalised
// for a model, and how a request body is rewritten for the chosen level. A reasoning recipe the
// user attached to a custom model takes precedence over the built-in families.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_types.h"

namespace quelt::provider {

// A request body as its top-level members.
using RequestBody = std::map<std::string, json::RawMessage>;

// The efforts the model's family accepts, in order; empty for a model of no known family.
std::vector<std::string> reasoningEffortsForModel(std::string_view model);
// "off" is among the model's efforts.
bool modelSupportsReasoningOff(std::string_view model);
// effort, trimmed and lower-cased, is one of the model's efforts.
bool IsReasoningEffortSupported(std::string_view model, std::string_view effort);
// The effort to use for the model when candidate was asked for; "" when the model takes none or
// the candidate is empty.
std::string NormalizeReasoningEffort(std::string_view model, std::string_view candidate);

// The family matches.
bool usesDeepSeekV4ThinkingContract(std::string_view model);
bool usesGLM53ThinkingContract(std::string_view model);

// Rewrites "thinking", "reasoning_effort" and "chat_template_kwargs" of body for the model's
// family and the effort; an effort the model does not accept removes "reasoning_effort" and
// "thinking".
void applyModelReasoning(RequestBody& body, std::string_view model, std::string_view effort);

// Applies the custom model recipe of ctx when it was recorded for exactly this model (the
// effort of ctx picks the level, else the recipe's default); true when applied, in which case
// the built-in family rules are not.
bool applyCustomModelReasoning(const Context& ctx, std::string_view model, RequestBody& body);

// Paths name a top-level member ("thinking", "/thinking") or a member inside one
// ("reasoning/effort"); further segments are not used.
void deleteReasoningPath(RequestBody& body, std::string_view path);
void setReasoningPath(RequestBody& body, std::string_view path, const json::RawMessage& value);

}  // namespace quelt::provider
