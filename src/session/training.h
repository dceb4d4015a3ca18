// Training contexts: for every assistant message, the exact request it answered (model, sampling
// settings, context manager, system prompt, tool definitions), kept so stored conversations can
// later become training data.
//
// A context is stored once per distinct content, as "<id>.json" in the session folder's
// "training-contexts" folder, where the id is the SHA-256 of its compact JSON. The turn loop
// records one before each model call (Session::SetNextAssistantTrainingContext); the next
// assistant message the session appends takes the id; a fork copies the files its messages name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "provider/message.h"

namespace quelt::session {

struct TrainingContext {
  int64_t SchemaVersion = 0;
  std::string Model;
  double Temperature = 0;
  int64_t MaxTokens = 0;
  std::string ReasoningEffort;
  // The name of the turn's context manager.
  std::string ContextManager;
  std::string SystemPrompt;
  std::vector<provider::Tool> Tools;

  friend bool operator==(const TrainingContext&, const TrainingContext&) = default;
};
QUELT_JSON_RECORD(TrainingContext, (SchemaVersion, "schema_version"), (Model, "model", kOmitEmpty),
                  (Temperature, "temperature", kOmitEmpty), (MaxTokens, "max_tokens", kOmitEmpty),
                  (ReasoningEffort, "reasoning_effort", kOmitEmpty),
                  (ContextManager, "context_manager", kOmitEmpty),
                  (SystemPrompt, "system_prompt", kOmitEmpty), (Tools, "tools", kOmitEmpty));
QUELT_JSON_EXTERN(TrainingContext);

// Exactly 64 lower-case hexadecimal digits.
bool validTrainingContextID(std::string_view id);

// Writes data to path through a temporary file in the same folder, flushed before it is renamed
// into place. A lost rename whose target exists by then counts as done: the content is the same.
Error writeTrainingContextAtomic(std::string_view path, std::string_view data);

}  // namespace quelt::session
