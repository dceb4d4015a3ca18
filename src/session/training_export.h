// Export of stored conversations as supervised fine-tuning data in the multi-turn OpenAI-role
// format of LLaMA-Factory: one JSON line per conversation, the longest prefix from its first user
// message that ends with an assistant reply and alternates correctly, with the system prompt and
// tool definitions the model saw (from the recorded training contexts, or inferred from the tool
// calls of conversations that predate them).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace quelt::session {

inline const Error ErrNoLLaMAFactorySample =
    NewError("session has no complete assistant trajectory");

struct LLaMAFactoryExportOptions {
  // Puts the assistant's saved reasoning in a <think> block in front of its content.
  bool IncludeThinking = false;
};

struct LLaMAFactoryExportReport {
  int64_t Sessions = 0;
  int64_t Samples = 0;
  int64_t LegacySamples = 0;
  int64_t Skipped = 0;
  int64_t InferredTools = 0;
  int64_t ContextSamples = 0;
};

// Receives each encoded sample line, newline included.
using LLaMAFactoryWriter = std::function<Error(std::string_view line)>;

// Every conversation folder of sessions_dir, by name; one conversation is read at a time.
std::pair<LLaMAFactoryExportReport, Error> ExportLLaMAFactory(
    const Context& ctx, std::string_view sessions_dir, const LLaMAFactoryWriter& write,
    const LLaMAFactoryExportOptions& options);
// One conversation; ErrNoLLaMAFactorySample when it has no sample.
std::pair<LLaMAFactoryExportReport, Error> ExportLLaMAFactorySession(
    const Context& ctx, std::string_view sessions_dir, std::string_view session_id,
    const LLaMAFactoryWriter& write, const LLaMAFactoryExportOptions& options);
// The dataset_info.json member that registers file_name under name.
json::Value LLaMAFactoryDatasetInfo(std::string_view name, std::string_view file_name);

}  // namespace quelt::session
