// The provider of one catalogue model: a call through the maker's gateway in the wire protocol the
// catalogue declares for the model. There is no third kind of HTTP client for that: an
// OpenAI-compatible or an Anthropic provider is built and pinned to the model by attaching the
// model's request policy (catalog_request.h), which then builds every request body, checks it
// against the model's request schema and makes the HTTP request the catalogue declares. A pinned
// provider also judges the end of an answer more strictly than an ordinary one: a stream must end
// with its end marker, a finish reason that fits its tool calls and well-formed tool calls.
//
// Callers are the agent's model selection, its automatic fallback between models and the restore
// of a run's frozen configuration.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "modelcatalog/catalog.h"
#include "provider/provider.h"

namespace quelt::modelcatalog {

// A provider pinned to model (a validated catalogue model), sending to the gateway at origin with
// key as credential, at the reasoning level whose id is effort (the model's default level when
// none has that id). Calls must name the model's id; the temperature and token-limit arguments
// are not used. Fails with "catalog protocol or agent capabilities unsupported" for a model the
// agent cannot call (a protocol other than chat completions or Anthropic Messages, no streaming,
// no function tools), "invalid catalog origin" for an origin that is not a bare https origin (or
// http on a loopback host), or the error of copying the model or compiling its request schema.
// The provider is not yet shared: its HTTP client and clock may still be replaced.
Result<std::shared_ptr<provider::Provider>> NewCatalogProvider(std::string_view origin,
                                                               std::string_view key,
                                                               std::string_view effort,
                                                               const Model& model);

// The id of the catalogue model provider is pinned to; "" for any other provider.
std::string PinnedCatalogModel(const provider::Provider& provider);

}  // namespace quelt::modelcatalog
