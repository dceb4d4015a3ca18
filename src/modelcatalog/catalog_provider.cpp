/*
 * Builds the provider for one catalogue model and tells which model a provider is pinned to.
 * NewCatalogProvider first makes a catalogRequest, so an unsuitable model or origin fails before
 * any provider exists, then wraps it in a pinnedPolicy and attaches that to an Anthropic or OpenAI
 * provider. The policy holds no rules itself: it forwards request building to the shared
 * catalogRequest and the judging of answers to the catalogue's own functions and error types.
 */
#include "modelcatalog/catalog_provider.h"

#include <utility>

#include "modelcatalog/catalog_request.h"
#include "provider/anthropic.h"
#include "provider/catalog_policy.h"
#include "provider/openai.h"
#include "provider/stream_call.h"

namespace quelt::modelcatalog {

namespace {

// A model's request policy as the providers see it.
class pinnedPolicy final : public provider::CatalogPolicy {
 public:
  explicit pinnedPolicy(std::shared_ptr<catalogRequest> request) : request_(std::move(request)) {}

  const std::string& ModelID() const override { return request_->model().ID; }

  Result<net::HTTPRequest> OpenAIRequest(const Context& ctx,
                                         const std::vector<provider::Message>& messages,
                                         const std::vector<provider::Tool>& tools,
                                         bool stream) override {
    return request_->openAI(ctx, messages, tools, stream);
  }
  Result<net::HTTPRequest> AnthropicRequest(const Context& ctx,
                                            const std::vector<provider::Message>& messages,
                                            const std::vector<provider::Tool>& tools,
                                            bool stream) override {
    return request_->anthropic(ctx, messages, tools, stream);
  }
  // Compares with the errCatalogRequestSchema error, so a change to message wording does not
  // affect the answer.
  bool IsRequestSchemaMismatch(const Error& err) const override {
    return Is(err, errCatalogRequestSchema);
  }

  Error FinishError(std::string_view finish_reason,
                    const std::vector<int64_t>& indexes) const override {
    return catalogFinishError(finish_reason, indexes);
  }
  // The call is moved into the error along with its index and the reason, so a handler has all
  // three.
  Error ToolCallError(int64_t index, std::string reason, provider::ToolCall call) const override {
    return MakeError<CatalogToolCallError>(index, std::move(reason), std::move(call));
  }
  Error MergeExtras(std::map<std::string, json::RawMessage>* accumulated,
                    const std::map<std::string, json::RawMessage>& incoming) const override {
    return mergeCatalogExtras(accumulated, incoming);
  }

 private:
  // Shared ownership keeps the request alive as long as the policy, which ModelID needs because it
  // returns a reference.
  std::shared_ptr<catalogRequest> request_;
};

}  // namespace

Result<std::shared_ptr<provider::Provider>> NewCatalogProvider(std::string_view origin,
                                                               std::string_view key,
                                                               std::string_view effort,
                                                               const Model& model) {
  QUELT_ASSIGN_OR_RETURN(std::shared_ptr<catalogRequest> request,
                         newCatalogRequest(origin, key, effort, model));
  // The providers' bases are the origin as the policy kept it: it names their quota gate, and
  // the policy writes the whole request address itself.
  auto policy = std::make_shared<pinnedPolicy>(request);
  std::string base(origin);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Two branches are enough: newCatalogRequest has already failed for a model that uses neither
  // protocol.
  if (request->model().Protocol.Type == "anthropic_messages") {
    std::shared_ptr<provider::AnthropicProvider> p =
        provider::NewAnthropic(std::string(key), std::move(base));
    // The policy is attached before the provider is returned, so no caller ever holds one that is
    // not yet pinned.
    p->SetCatalog(std::move(policy));
    return std::shared_ptr<provider::Provider>(std::move(p));
  }
  std::shared_ptr<provider::OpenAIProvider> p =
      provider::NewOpenAI(std::string(key), base, nullptr);
  p->SetCatalog(std::move(policy));
  return std::shared_ptr<provider::Provider>(std::move(p));
}

std::string PinnedCatalogModel(const provider::Provider& p) {
  // The pointer form of the cast gives null for another kind of provider, where the reference form
  // would throw. The second test covers an HTTP provider that has no policy attached.
  const auto* http = dynamic_cast<const provider::httpProvider*>(&p);
  if (http == nullptr || !http->catalog()) return "";
  return http->catalog()->ModelID();
}

}  // namespace quelt::modelcatalog
