/*
 * Hands a producer's chunks to readers in batches and carries per-call settings inside a Context.
 * Next serves chunks from taken_ and goes back to the queue only when that batch is used up, while
 * the final error travels beside the queue under a separate lock. The setters store a value under
 * the address of a private key and the matching getters look up that same address, with an absent
 * string reading as empty.
 */
#include "provider/provider.h"

#include "base/strings.h"

namespace quelt::provider {
namespace {

// Private keys: only their addresses matter, so no other package can collide with them.
const char kReasoningEffortKey = 0;
const char kCustomModelReasoningKey = 0;
const char kPromptCacheKeyKey = 0;
const char kHTTPLogPathKey = 0;

std::string StringValue(const Context& ctx, const void* key) {
  const std::string* v = ctx.ValueAs<std::string>(key);
  return v ? *v : std::string();
}

}  // namespace

std::optional<StreamChunk> StreamReader::Next() {
  std::lock_guard<std::mutex> lock(next_mu_);
  // The lock stays held while RecvBatch waits, so concurrent callers line up here and no chunk is
  // returned twice. With three chunks taken, three calls return indexes 0 to 2 and the fourth
  // refills.
  if (next_ == taken_.size()) {
    taken_.clear();
    next_ = 0;
    if (queue_.RecvBatch(Background(), taken_, kBatch) == 0) return std::nullopt;
  }
  return std::move(taken_[next_++]);
}

Error StreamReader::Err() const {
  std::lock_guard<std::mutex> lock(err_mu_);
  return err_;
}

void StreamReader::SetErr(Error err) {
  std::lock_guard<std::mutex> lock(err_mu_);
  err_ = std::move(err);
}

std::shared_ptr<StreamReader> NewStreamReader(Chan<StreamChunk> queue) {
  return std::make_shared<StreamReader>(std::move(queue));
}

Context WithReasoningEffort(const Context& ctx, std::string_view effort) {
  std::string v = AsciiLower(TrimSpace(effort));
  if (v.empty() || v == "default") return ctx;
  return WithValue(ctx, &kReasoningEffortKey, std::move(v));
}

std::string ReasoningEffortFromContext(const Context& ctx) {
  return StringValue(ctx, &kReasoningEffortKey);
}

Context WithoutReasoningEffort(const Context& ctx) {
  // Nothing is removed: the stored empty string hides an outer effort and reads the same as no
  // effort at all.
  return WithValue(ctx, &kReasoningEffortKey, std::string());
}

Context WithCustomModelReasoning(const Context& ctx, std::string_view model,
                                 const std::optional<config::CustomModelReasoning>& reasoning) {
  if (!reasoning) return ctx;
  return WithValue(ctx, &kCustomModelReasoningKey,
                   CustomModelReasoningSelection{std::string(model), *reasoning});
}

const CustomModelReasoningSelection* CustomModelReasoningFromContext(const Context& ctx) {
  return ctx.ValueAs<CustomModelReasoningSelection>(&kCustomModelReasoningKey);
}

Context WithPromptCacheKey(const Context& ctx, std::string_view key) {
  if (key.empty()) return ctx;
  return WithValue(ctx, &kPromptCacheKeyKey, std::string(key));
}

std::string PromptCacheKeyFromContext(const Context& ctx) {
  return StringValue(ctx, &kPromptCacheKeyKey);
}

Context WithHTTPLogPath(const Context& ctx, std::string_view path) {
  if (path.empty()) return ctx;
  return WithValue(ctx, &kHTTPLogPathKey, std::string(path));
}

std::string HTTPLogPathFromContext(const Context& ctx) {
  return StringValue(ctx, &kHTTPLogPathKey);
}

}  // namespace quelt::provider
