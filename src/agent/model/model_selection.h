// Execution-model selection for the account provider: a run names a model id (or "auto") and a
// reasoning effort, and these functions resolve them against the model catalogue into the model
// that really runs, its effort and a provider that speaks its protocol. While the catalogue cannot
// be had, runs wait for it for a few seconds ("loading") and then fall back to the built-in "auto"
// model compiled into the program.
//
// Free functions over snapshots and copies, safe on any task; the catalogue runtime's mutex is
// taken only while its view is read. The built-in fallback model is prepared once per process.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/model/model_catalog_runtime.h"
#include "agent/model/provider_state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "modelcatalog/catalog.h"
#include "modelcatalog/service.h"
#include "protocol/conversation_ops.h"
#include "protocol/provider_records.h"
#include "protocol/turn_events.h"
#include "provider/provider.h"

namespace quelt::agent {

// The texts of the model policy refusals of selection.
inline constexpr std::string_view kCatalogNotReadyMessage = "模型状态尚不可用，请稍后重试";
inline constexpr std::string_view kCatalogUnavailableMessage =
    "HalvikAI model catalog is unavailable";
inline constexpr std::string_view kNoCallableModelsMessage =
    "HalvikAI has no callable catalog models";
inline constexpr std::string_view kModelUnsupportedMessage =
    "selected model protocol or capabilities unsupported";

// The origin the built-in "auto" model is checked against: the maker's public gateway.
std::string builtinCatalogOrigin();

// A model runs through the catalogue when it speaks one of the two supported protocols and
// streams with function tools.
bool catalogModelCallable(const modelcatalog::Model& model);

// The price multiplier of a model's rate badge ("0.5x" -> 1/2), exact as a fraction
// numerator/denominator; none when the badge is absent or not of that form.
struct CatalogRateValue {
  // value = numerator / 10^scale
  std::string digits;  // without leading zeros, "0" for zero
  int scale = 0;
  friend bool operator==(const CatalogRateValue&, const CatalogRateValue&) = default;
};
std::optional<CatalogRateValue> catalogRate(const modelcatalog::Model& model);
// a < b, exactly.
bool catalogRateLess(const CatalogRateValue& a, const CatalogRateValue& b);

// The public form front ends see.
protocol::CatalogModel publicCatalogModel(const modelcatalog::Model& model);

// The built-in "auto" model, and the error of its one-time preparation (validation of the
// built-in document and a trial build of its provider).
struct BuiltinAuto {
  std::shared_ptr<const modelcatalog::Model> model;
  Error err;
};
const BuiltinAuto& fallbackAuto();
// The built-in catalogue document.
std::string_view builtinCatalogDocument();

// Builds the provider that calls a catalogue model through origin with key at effort. The
// program's builder is the catalogue provider of the modelcatalog package; tests may set another.
using CatalogProviderBuilder = std::function<Result<std::shared_ptr<provider::Provider>>(
    const std::string& origin, const std::string& key, const std::string& effort,
    const modelcatalog::Model& model)>;
// Replaces the process-wide builder; an empty function restores the program's own. For tests,
// before any selection runs.
void setCatalogProviderBuilder(CatalogProviderBuilder builder);
Result<std::shared_ptr<provider::Provider>> buildCatalogProvider(const std::string& origin,
                                                                 const std::string& key,
                                                                 const std::string& effort,
                                                                 const modelcatalog::Model& model);

struct CatalogChoice {
  std::shared_ptr<const modelcatalog::Model> model;
  std::string effort;
};

// Picks from catalog: the requested id when it is there (refused when it is not callable), else a
// callable "auto", else the cheapest callable model by rate, else one drawn with random (which
// returns an index in [0, n)). refusals are modelPolicyErrors.
Result<CatalogChoice> selectCatalogModel(
    const std::shared_ptr<const modelcatalog::Snapshot>& catalog, std::string_view model_id,
    std::string_view effort, const std::function<size_t(size_t n)>& random);

// A uniform random index in [0, n), the draw of selectCatalogModel in the program; n is at least 1.
size_t uniformIndex(size_t n);

// What the snapshot's execution state gives for the request: the built-in model in fallback, a
// refusal while blocked, else selectCatalogModel with a uniform random draw.
Result<CatalogChoice> selectExecutionModel(const providerRuntimeSnapshot& snapshot,
                                           std::string_view model_id, std::string_view effort);

// Binds the selected model into snapshot: its provider calls the model, model is its id and
// catalogModel the model. On error the snapshot is left as it was. effort_out (when given)
// receives the chosen effort.
Error bindCatalog(providerRuntimeSnapshot& snapshot, std::string_view model_id,
                  std::string_view effort, std::string* effort_out = nullptr);

// For the account provider with a runtime: catalogEnabled set and the runtime's execution state
// and catalogue filled in; every other snapshot unchanged.
providerRuntimeSnapshot withCatalogSnapshot(catalogRuntime* runtime,
                                            providerRuntimeSnapshot snapshot);

// The snapshot a user turn, a compaction or post-turn model work starts from: the catalogue is
// signalled, and while it is loading for this provider the call waits (at most until the wait
// threshold, or until ctx ends) for the first refresh.
providerRuntimeSnapshot executionCatalogSnapshot(const Context& ctx, ProviderState& state,
                                                 catalogRuntime* runtime);

// "resolve_model_selection": what a run with this model and effort would use now. Never waits.
// The answer is a model_selection_resolved event, or an error event for an overlong request.
std::shared_ptr<protocol::Event> dispatchModelSelection(
    const Context& ctx, const ProviderState& state, catalogRuntime* runtime,
    const protocol::OpResolveModelSelection& op);

}  // namespace quelt::agent
