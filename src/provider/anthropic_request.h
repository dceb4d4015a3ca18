// The body of an Anthropic Messages request: tools and sampling options, the thinking settings a
// custom model's reasoning recipe writes (reconciled with the token limit), and the check of
// every prompt-cache marker against the API's limits. Everything here is pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "provider/message.h"
#include "provider/reasoning_effort.h"

namespace quelt::provider {

// A request body: member name to raw JSON value, written with its keys in byte order.
using anthropicBody = RequestBody;

// Writes "temperature" (when not 0) and "tools" (when there are any) into body.
Error applyAnthropicOptions(anthropicBody* body, const std::vector<Tool>& tools,
                            double temperature);

// Reconciles a thinking setting a custom model's recipe wrote with the token limit: an enabled
// budget at or above the limit is lowered to limit - 1 (or the setting dropped when that would
// fall below 1024), and sampling members the API refuses together with thinking are removed.
// Never fails.
Error normalizeCustomAnthropicThinking(anthropicBody* body, int64_t max_tokens);

// An integer read from a JSON value: a string holding a decimal integer (blanks around it
// allowed), an integer, or a number without fractional part.
std::optional<int64_t> anthropicIntValue(const json::RawMessage& value);

// Checks the cache markers of an encoded body: well-formed, on cacheable blocks only, at most 4,
// and no 1h marker after a 5m one.
Error validateAnthropicCache(std::string_view body);

}  // namespace quelt::provider
