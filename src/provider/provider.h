// The one way the system talks to a language model: the `Provider` interface with its complete
// and streamed calls, the stream reader a streamed call hands back, and the per-call values a
// caller puts into the call's context to steer it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "config/custom_models.h"
#include "provider/message.h"

namespace quelt::provider {

// The answer of a streamed call: a queue of chunks filled by one producer task, and the final
// error. Shared by the producer and the caller.
//
// Contract: the producer sends its chunks in order, records its error with SetErr and then closes
// the queue. Err may be called at any time from any task: before the producer recorded its error
// it gives success, afterwards the final error, so once Next has reported the end Err is final.
// Next may be called from any task, one call at a time or concurrently.
class StreamReader {
 public:
  explicit StreamReader(Chan<StreamChunk> queue) : queue_(std::move(queue)) {}

  // The next chunk; nullopt once the queue is closed and drained. The producer ends (and closes
  // the queue) when the call's context ends, so a caller that stops reading early cancels that
  // context rather than leaving the producer blocked on its next send.
  std::optional<StreamChunk> Next();
  // The final error; success for a complete stream and while the stream is still running.
  Error Err() const;
  // Records the final error. Only the producer calls it, before it closes the queue.
  void SetErr(Error err);

 private:
  // Chunks taken from the queue at most this many at a time.
  static constexpr size_t kBatch = 64;

  Chan<StreamChunk> queue_;
  // The chunks taken from the queue in one hand-over and not yet returned by Next.
  std::mutex next_mu_;
  std::vector<StreamChunk> taken_;
  size_t next_ = 0;
  // The final error. Its own lock, not the queue's order, makes reading it safe at any time.
  mutable std::mutex err_mu_;
  Error err_;
};

std::shared_ptr<StreamReader> NewStreamReader(Chan<StreamChunk> queue);

// A model endpoint. Implementations: the OpenAI-compatible chat completions provider, the
// Anthropic Messages provider and the catalog provider of the maker's gateway.
class Provider {
 public:
  virtual ~Provider() = default;

  // One complete answer. temperature 0 means "not set"; an implementation may ignore
  // max_tokens.
  virtual Result<Response> Chat(const Context& ctx, const std::vector<Message>& messages,
                                const std::vector<Tool>& tools, const std::string& model,
                                int64_t max_tokens, double temperature) = 0;
  // The answer in pieces; an error means that no stream was opened.
  virtual Result<std::shared_ptr<StreamReader>> ChatStream(
      const Context& ctx, const std::vector<Message>& messages, const std::vector<Tool>& tools,
      const std::string& model, int64_t max_tokens, double temperature) = 0;
};

// ---- Per-call values ----

// The effort, trimmed and lower-cased; empty and "default" leave the context unchanged.
Context WithReasoningEffort(const Context& ctx, std::string_view effort);
// The stored effort, or "".
std::string ReasoningEffortFromContext(const Context& ctx);
// ctx with no effort, whatever an outer context stored.
Context WithoutReasoningEffort(const Context& ctx);

// The reasoning settings of a user-defined model, for the call to that model.
struct CustomModelReasoningSelection {
  std::string Model;
  config::CustomModelReasoning Reasoning;
};
// Stores the pair; absent settings leave the context unchanged.
Context WithCustomModelReasoning(const Context& ctx, std::string_view model,
                                 const std::optional<config::CustomModelReasoning>& reasoning);
// The stored pair, or nullptr.
const CustomModelReasoningSelection* CustomModelReasoningFromContext(const Context& ctx);

// Stores the prompt cache key; an empty key leaves the context unchanged.
Context WithPromptCacheKey(const Context& ctx, std::string_view key);
// The stored key, or "".
std::string PromptCacheKeyFromContext(const Context& ctx);

// Stores the path of the file every call's request and response are appended to; an empty path
// leaves the context unchanged.
Context WithHTTPLogPath(const Context& ctx, std::string_view path);
// The stored path, or "".
std::string HTTPLogPathFromContext(const Context& ctx);

}  // namespace quelt::provider
