// The catalogue policy a provider carries while it is pinned to one catalogue model: it builds
// every request body from the provider's messages, tools and stream flag, applies the model's
// parameter rules and the chosen reasoning level as pointer edits, checks the finished body
// against the model's request schema, and makes the HTTP request with the method, path,
// authentication and headers the catalogue declares. It adapts to what the gateway accepts:
// images are degraded and cache markers dropped when the schema refuses them, and the
// degradation is remembered for later requests.
//
// One policy may serve several requests at once: its fixed fields are read-only after
// construction and its adaptive fields are atomics; no lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "modelcatalog/catalog.h"
#include "modelcatalog/json_tree.h"
#include "modelcatalog/schema.h"
#include "net/http_client.h"
#include "provider/message.h"

namespace quelt::modelcatalog {

// A finished body that the model's request schema refuses; retries test for it by identity.
extern const Error errCatalogRequestSchema;

// A catalogue stream whose finished tool calls are unusable. Unwraps to
// provider::ErrIncompleteCatalogToolCall.
class CatalogToolCallError final : public ErrorBase {
 public:
  CatalogToolCallError(int64_t index, std::string reason, provider::ToolCall call)
      : Index(index), Reason(std::move(reason)), Call(std::move(call)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override;

  int64_t Index;
  std::string Reason;  // "invalid type", "missing id", "duplicate id", "missing function name"
  provider::ToolCall Call;
};

class catalogRequest {
 public:
  // Bodies for the two protocols, built, checked and turned into requests.
  Result<net::HTTPRequest> openAI(const Context& ctx,
                                  const std::vector<provider::Message>& messages,
                                  const std::vector<provider::Tool>& tools, bool stream);
  Result<net::HTTPRequest> anthropic(const Context& ctx,
                                     const std::vector<provider::Message>& messages,
                                     const std::vector<provider::Tool>& tools, bool stream);

  const Model& model() const { return model_; }
  const ReasoningLevel& level() const { return level_; }
  bool usageOptions() const { return usageOptions_; }
  bool promptCacheKey() const { return promptCacheKey_; }
  int64_t toolLimit() const { return toolLimit_; }
  int imageLevel() const { return imageLevel_.load(); }
  bool cacheMarkersRejected() const { return cacheMarkersRejected_.load(); }
  // True when a rule or the chosen level's pointers own "/stream_options".
  bool ownsUsageOptions() const;

  // Use newCatalogRequest.
  catalogRequest() = default;

 private:
  friend Result<std::shared_ptr<catalogRequest>> newCatalogRequest(std::string_view origin,
                                                                   std::string_view key,
                                                                   std::string_view effort,
                                                                   const Model& model);
  Result<net::HTTPRequest> anthropicRequest(const Context& ctx,
                                            const std::vector<provider::Message>& messages,
                                            const std::vector<provider::Tool>& tools, bool stream,
                                            bool log_mismatch);
  Result<net::HTTPRequest> validatedRequest(const Context& ctx, Node body, bool log_mismatch);

  Model model_;
  std::string origin_;
  std::string key_;
  ReasoningLevel level_;
  std::shared_ptr<const Schema> schema_;
  bool usageOptions_ = false;
  std::atomic<int32_t> imageLevel_{0};
  bool promptCacheKey_ = false;
  std::atomic<bool> cacheMarkersRejected_{false};
  int64_t toolLimit_ = 0;
  std::atomic<int32_t> toolsDropped_{0};
};

// The policy for one validated catalogue model: the protocol and capability checks, the origin
// check, a private copy of the model, the compiled request schema and the chosen reasoning level
// (effort's level, else the model's default).
Result<std::shared_ptr<catalogRequest>> newCatalogRequest(std::string_view origin,
                                                          std::string_view key,
                                                          std::string_view effort,
                                                          const Model& model);

// Applies one rule to a body object: mode "fixed" sets, "default" sets when absent, "remove"
// deletes.
Error catalogPath(Node* object, std::string_view pointer, std::string_view mode, const Node* value);

// The logged detail of a schema mismatch: one line per failing keyword, at most 20.
std::string catalogSchemaReason(const Error& err);

// The failure of a catalogue stream that ended with a finish reason it does not accept.
Error catalogFinishError(std::string_view finish_reason, const std::vector<int64_t>& indexes);

// Merges extra delta members of a catalogue stream; "encrypted_content" must come whole, once.
Error mergeCatalogExtras(std::map<std::string, json::RawMessage>* accumulated,
                         const std::map<std::string, json::RawMessage>& incoming);

}  // namespace quelt::modelcatalog
