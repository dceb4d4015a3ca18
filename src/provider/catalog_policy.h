// The seam between a provider and the catalogue policy it carries while it is pinned to one
// catalogue model. The policy (request bodies built from the catalogue's rules, the stricter
// end-of-stream errors) belongs to the model catalogue package, which builds on this one; the
// OpenAI-compatible and Anthropic providers see it only through this interface.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "net/http_client.h"
#include "provider/message.h"

namespace quelt::provider {

// One policy may serve several requests at once: it is safe for concurrent use.
class CatalogPolicy {
 public:
  virtual ~CatalogPolicy() = default;

  // The id of the one model the provider is pinned to; calls naming another model are refused.
  virtual const std::string& ModelID() const = 0;

  // The request of a call in each protocol, built and checked by the catalogue; nothing is sent
  // when it fails.
  virtual Result<net::HTTPRequest> OpenAIRequest(const Context& ctx,
                                                 const std::vector<Message>& messages,
                                                 const std::vector<Tool>& tools, bool stream) = 0;
  virtual Result<net::HTTPRequest> AnthropicRequest(const Context& ctx,
                                                    const std::vector<Message>& messages,
                                                    const std::vector<Tool>& tools,
                                                    bool stream) = 0;
  // err is the failure of a finished body that the model's request schema refuses.
  virtual bool IsRequestSchemaMismatch(const Error& err) const = 0;

  // The failure of a chat-completions stream that reached its end marker with a finish reason
  // that does not fit its tool calls (indexes: the tool-call indexes seen, ascending).
  virtual Error FinishError(std::string_view finish_reason,
                            const std::vector<int64_t>& indexes) const = 0;
  // The failure of a stream whose tool call at index (in the answer's list) is unusable.
  virtual Error ToolCallError(int64_t index, std::string reason, ToolCall call) const = 0;
  // Merges extra delta members under the catalogue's stricter rules.
  virtual Error MergeExtras(std::map<std::string, json::RawMessage>* accumulated,
                            const std::map<std::string, json::RawMessage>& incoming) const = 0;
};

}  // namespace quelt::provider
