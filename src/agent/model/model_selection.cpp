/*
 * Chooses the catalogue model and effort a turn runs with and binds a provider for them.
 * catalogRuntime::execution turns the refresh state into a mode (catalog, blocked or
 * auto_fallback), selectExecutionModel acts on that mode, and bindCatalog writes the choice into
 * the runtime snapshot. Before a turn, executionCatalogSnapshot may wait for the first refresh,
 * while dispatchModelSelection answers a front end's query from the present state without waiting.
 * Catalogue state is read under the runtime's mutex; the replaceable provider builder has a mutex
 * of its own.
 */
#include "agent/model/model_selection.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <utility>

#include "agent/events/events.h"
#include "agent/model/model_policy.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "config/provider_config.h"
#include "modelcatalog/catalog_provider.h"
#include "modelcatalog/errors.h"
#include "modelcatalog/validate.h"

namespace quelt::agent {

namespace {

// The built-in catalogue of the "auto" model, used while the gateway's own catalogue cannot be
// had. Its model's config_version is the SHA-256 of the entry written with an empty one.
constexpr std::string_view kBuiltinCatalogDocument =
    R"json({"object":"list","schema_version":2,"config_version":"builtin-auto-2026-09-24",)json"
    R"json("data":[{"id":"auto","display_name":"auto","sort_order":0,"updated_at":1789371256,)json"
    R"json("config_version":"63ea7e1e18306357167bbc1ad147c42a5037748f115799539a572c876d7f4e60",)json"
    R"json("rate_badge":null,"context_window":1000000,"input_modalities":["text","image"],)json"
    R"json("output_modalities":["text"],"protocol":{"type":"openai_chat_completions","method":"POST",)json"
    R"json("path":"/v1/chat/completions","authentication":"bearer","headers":{}},"request_schema":{)json"
    R"json("type":"object","additionalProperties":false,"required":["model","messages"],)json"
    R"json("properties":{"model":{"const":"auto"},"messages":{"type":"array","minItems":1,)json"
    R"json("items":{"oneOf":[{"type":"object","additionalProperties":false,"required":[)json"
    R"json("role","content"],"properties":{"role":{"const":"system"},"content":{"type":"string"}}},)json"
    R"json({"type":"object","additionalProperties":false,"required":["role","content"],)json"
    R"json("properties":{"role":{"const":"user"},"content":{"anyOf":[{"type":"string"},)json"
    R"json({"type":"array","minItems":1,"items":{"anyOf":[{"type":"object","additionalProperties":false,)json"
    R"json("required":["type","text"],"properties":{"type":{"const":"text"},"text":{"type":"string"}}},)json"
    R"json({"type":"object","additionalProperties":false,"required":["type","image_url"],)json"
    R"json("properties":{"type":{"const":"image_url"},"image_url":{"type":"object","additionalProperties":false,)json"
    R"json("required":["url"],"properties":{"url":{"type":"string","minLength":1},"detail":{)json"
    R"json("enum":["low","high","original","auto"]}}}}}]}}]}}},{"type":"object","additionalProperties":false,)json"
    R"json("required":["role"],"properties":{"role":{"const":"assistant"},"content":{"type":[)json"
    R"json("string","null"]},"tool_calls":{"type":"array","items":{"type":"object","additionalProperties":false,)json"
    R"json("required":["id","type","function"],"properties":{"id":{"type":"string"},"type":{)json"
    R"json("const":"function"},"function":{"type":"object","additionalProperties":false,)json"
    R"json("required":["name","arguments"],"properties":{"name":{"type":"string"},"arguments":{)json"
    R"json("type":"string"}}}}}},"reasoning_content":{"type":["string","null"]}}},{"type":"object",)json"
    R"json("additionalProperties":false,"required":["role","content","tool_call_id"],"properties":{)json"
    R"json("role":{"const":"tool"},"content":{"anyOf":[{"type":"string"},{"type":"array",)json"
    R"json("minItems":1,"items":{"anyOf":[{"type":"object","additionalProperties":false,)json"
    R"json("required":["type","text"],"properties":{"type":{"const":"text"},"text":{"type":"string"}}},)json"
    R"json({"type":"object","additionalProperties":false,"required":["type","image_url"],)json"
    R"json("properties":{"type":{"const":"image_url"},"image_url":{"type":"object","additionalProperties":false,)json"
    R"json("required":["url"],"properties":{"url":{"type":"string","minLength":1},"detail":{)json"
    R"json("enum":["low","high","original","auto"]}}}}}]}}]},"tool_call_id":{"type":"string",)json"
    R"json("minLength":1}}}]}},"tools":{"type":"array","items":{"type":"object","additionalProperties":false,)json"
    R"json("required":["type","function"],"properties":{"type":{"const":"function"},"function":{)json"
    R"json("type":"object","required":["name"],"properties":{"name":{"type":"string","pattern":"^[)json"
    R"json(A-Za-z0-9_-]{1,128}$"},"description":{"type":"string"},"parameters":{"type":"object"}}}}}},)json"
    R"json("tool_choice":{"anyOf":[{"enum":["none","auto","required"]},{"type":"object",)json"
    R"json("additionalProperties":false,"required":["type","function"],"properties":{"type":{)json"
    R"json("const":"function"},"function":{"type":"object","additionalProperties":false,)json"
    R"json("required":["name"],"properties":{"name":{"type":"string"}}}}}]},"stop":{"anyOf":[)json"
    R"json({"type":"string"},{"type":"array","maxItems":16,"items":{"type":"string"}}]},)json"
    R"json("top_p":{"type":"number","exclusiveMinimum":0,"maximum":1},"temperature":{"type":"number",)json"
    R"json("minimum":0,"maximum":2},"max_tokens":{"type":"integer","minimum":1,"maximum":393216},)json"
    R"json("top_logprobs":{"type":"integer","minimum":0,"maximum":20},"logprobs":{"type":"boolean"},)json"
    R"json("stream":{"type":"boolean"},"stream_options":{"type":"object","additionalProperties":false,)json"
    R"json("properties":{"include_usage":{"type":"boolean"}}},"response_format":{"type":"object",)json"
    R"json("additionalProperties":false,"required":["type"],"properties":{"type":{"enum":[)json"
    R"json("text","json_object"]}}},"reasoning_effort":{"enum":["none","low","high","max"]},)json"
    R"json("thinking":{"type":"object","additionalProperties":false,"required":["type"],)json"
    R"json("properties":{"type":{"enum":["enabled","disabled"]}}},"user_id":{"type":"string",)json"
    R"json("maxLength":512,"pattern":"^[A-Za-z0-9_-]*$"}},"allOf":[{"if":{"required":["stream_options"]},)json"
    R"json("then":{"required":["stream"],"properties":{"stream":{"const":true}}}},{"if":{)json"
    R"json("required":["top_logprobs"]},"then":{"required":["logprobs"],"properties":{"logprobs":{)json"
    R"json("const":true}}}},{"if":{"required":["tool_choice"],"properties":{"tool_choice":{)json"
    R"json("anyOf":[{"const":"required"},{"type":"object"}]}}},"then":{"not":{"required":[)json"
    R"json("reasoning_effort"]},"required":["thinking"],"properties":{"thinking":{"properties":{)json"
    R"json("type":{"const":"disabled"}}}}}}]},"default_policy":"omit","defaults":[{"path":"/model",)json"
    R"json("mode":"fixed","value":"auto"}],"reasoning":{"default":"high","levels":[{"id":"off",)json"
    R"json("label":{"zh":"关闭","en":"Off"},"set":{"/thinking/type":"disabled"},"omit":["/reasoning_effort"]},)json"
    R"json({"id":"low","label":{"zh":"低","en":"Low"},"set":{"/thinking/type":"enabled",)json"
    R"json("/reasoning_effort":"low"},"omit":[]},{"id":"high","label":{"zh":"高","en":"High"},)json"
    R"json("set":{"/thinking/type":"enabled","/reasoning_effort":"high"},"omit":[]},{"id":"max",)json"
    R"json("label":{"zh":"最大","en":"Max"},"set":{"/thinking/type":"enabled","/reasoning_effort":"max"},)json"
    R"json("omit":[]}]},"capabilities":{"streaming":true,"stream_format":"sse","stream_done":"[)json"
    R"json(DONE]","function_tools":true,"tool_argument_streaming":true,"history_fields":[)json"
    R"json("reasoning_content","tool_calls","tool_call_id"]},"summary":{"zh":"内置的 auto 模型：按 OpenAI Chat Completions 协议以流式方式调用，支持函数工具。",)json"
    R"json("en":"The built-in auto model: called over the OpenAI Chat Completions protocol with streaming and function tools."},)json"
    R"json("parameter_notes":{"tools":{"zh":"仅支持 function 类型工具，名称为 1 到 128 个字母、数字、下划线或连字符。",)json"
    R"json("en":"Function tools only; names are 1 to 128 letters, digits, underscores or hyphens."},)json"
    R"json("top_p":{"zh":"取值大于 0 且不超过 1。","en":"Above 0 and at most 1."},"messages":{"zh":"至少一条消息；图片以 image_url 片段提供。",)json"
    R"json("en":"At least one message; images come as image_url parts."},"max_tokens":{)json"
    R"json("zh":"1 到 393216。","en":"1 to 393216."},"temperature":{"zh":"0 到 2。","en":"0 to 2."}}}]})json";

constexpr std::string_view kModeCatalog = "catalog";
constexpr std::string_view kModeBlocked = "blocked";
constexpr std::string_view kModeAutoFallback = "auto_fallback";
// Reasons double as refusal codes: the selection functions hand them to newModelPolicyError, and
// dispatchModelSelection reports that code as its reason. A changed spelling therefore shows up in
// both places.
constexpr std::string_view kReasonCatalogUnavailable = "catalog_unavailable";
constexpr std::string_view kReasonNoCallableModels = "no_callable_models";
constexpr std::string_view kReasonLoading = "loading";

// The last nanosecond of the wait, so that the remaining time rounds up to whole milliseconds.
constexpr int64_t kWaitCeilingNanos = 5'000'999'999;

protocol::CatalogExecution blocked(std::string_view reason) {
  return protocol::CatalogExecution{.Mode = std::string(kModeBlocked),
                                    .Reason = std::string(reason)};
}

// Falling back can itself end in a blocked execution, when the built-in model failed validation or
// no provider could be built for it. Callers asking for auto_fallback must not assume they got
// that mode.
protocol::CatalogExecution fallBack(std::string_view reason) {
  const BuiltinAuto& builtin = fallbackAuto();
  if (builtin.err || !builtin.model) return blocked("fallback_unavailable");
  return protocol::CatalogExecution{.Mode = std::string(kModeAutoFallback),
                                    .Reason = std::string(reason),
                                    .FallbackModel = publicCatalogModel(*builtin.model)};
}

// Failures at these stages let the built-in model take over. A failure at any other stage leaves
// the execution blocked, as does an error that is not a CatalogError.
bool fallbackStage(std::string_view stage) {
  return stage == modelcatalog::kStageJSON || stage == modelcatalog::kStageNetwork ||
         stage == modelcatalog::kStageContract || stage == modelcatalog::kStageHTTPStatus;
}

// Digits without the decimal point and without leading zeros ("0" for zero), with the number of
// fraction digits.
std::optional<CatalogRateValue> parseRate(std::string_view badge) {
  badge = TrimSpace(badge);
  // The shortest badge is one character and the final "x". The check is case-sensitive, so "2X"
  // has no rate.
  if (badge.size() < 2 || badge.back() != 'x') return std::nullopt;
  badge.remove_suffix(1);
  std::string digits;
  int scale = 0;
  bool point = false;
  for (char c : badge) {
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    digits += c;
    if (point) ++scale;
  }
  // Catches a lone point as in ".x". Forms such as ".5x" and "1.x" do pass, as 0.5 and 1.
  if (digits.empty()) return std::nullopt;
  // Trailing fraction zeros do not change the value.
  while (scale > 0 && digits.back() == '0') {
    digits.pop_back();
    --scale;
  }
  // "0.50x" arrives as digits "050" with scale 2; the loop above makes it "05" with scale 1, and
  // this leaves "5" with scale 1. The unique form lets catalogRateLess compare by length. In "10x"
  // the zero stays, because the scale is already 0.
  size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first);
  if (digits == "0") scale = 0;
  return CatalogRateValue{std::move(digits), scale};
}

// Allocated once and never destroyed, so it stays usable by code that runs during static
// destruction.
Mutex& builderMu() {
  static Mutex* mu = new Mutex;
  return *mu;
}
// Returns a bare reference without locking, and the annotation turns off the compiler's check.
// Callers must hold builderMu() for as long as they use the slot, as both users below do.
CatalogProviderBuilder& builderSlot() QUELT_NO_THREAD_SAFETY_ANALYSIS {
  static auto* slot = new CatalogProviderBuilder;
  return *slot;
}

std::shared_ptr<const protocol::CatalogExecution> sharedExecution(protocol::CatalogExecution e) {
  return std::make_shared<const protocol::CatalogExecution>(std::move(e));
}

}  // namespace

std::string builtinCatalogOrigin() { return catalogOrigin(config::kHalvikAIAPIBase); }

std::string_view builtinCatalogDocument() { return kBuiltinCatalogDocument; }

// All three conditions must hold: one of the two known protocols, streaming, and function tools.
// Selection and the catalogue mode both rest on this test, so loosening it changes which models
// turns may run on.
bool catalogModelCallable(const modelcatalog::Model& model) {
  const std::string& type = model.Protocol.Type;
  return (type == "openai_chat_completions" || type == "anthropic_messages") &&
         model.Capabilities.Streaming && model.Capabilities.FunctionTools;
}

std::optional<CatalogRateValue> catalogRate(const modelcatalog::Model& model) {
  if (!model.RateBadge) return std::nullopt;
  return parseRate(*model.RateBadge);
}

bool catalogRateLess(const CatalogRateValue& a, const CatalogRateValue& b) {
  // Bring both to the same number of fraction digits, then compare as whole numbers.
  const int scale = std::max(a.scale, b.scale);
  // 0.5 is {"5", 1} and 0.25 is {"25", 2}; at scale 2 they become "50" and "25". Working on
  // strings avoids both rounding and integer overflow for long badges.
  std::string x = a.digits + std::string(static_cast<size_t>(scale - a.scale), '0');
  std::string y = b.digits + std::string(static_cast<size_t>(scale - b.scale), '0');
  // Padding turns zero into "000" at scale 2, which would look longer, and so greater, than "5"
  // for 0.05. A single digit restores the form without leading zeros.
  if (a.digits == "0") x = "0";
  if (b.digits == "0") y = "0";
  // Without leading zeros the longer number is the greater one. Only at equal length does text
  // order agree with numeric order; as plain text "120" would sort before "50".
  if (x.size() != y.size()) return x.size() < y.size();
  return x < y;
}

protocol::CatalogModel publicCatalogModel(const modelcatalog::Model& model) {
  protocol::CatalogModel out;
  out.Callable = catalogModelCallable(model);
  out.ID = model.ID;
  out.DisplayName = model.DisplayName;
  out.RateBadge = model.RateBadge;
  out.ContextWindow = model.ContextWindow.value;
  out.InputModalities = model.InputModalities;
  out.OutputModalities = model.OutputModalities;
  out.Protocol = model.Protocol.Type;
  out.ReasoningDefault = model.Reasoning.Default;
  // Set even when the model has no levels, so that the result holds an empty list and not an
  // absent one.
  out.ReasoningLevels.emplace();
  out.ReasoningLevels->reserve(model.Reasoning.Levels.size());
  for (const modelcatalog::ReasoningLevel& level : model.Reasoning.Levels) {
    out.ReasoningLevels->push_back(
        protocol::CatalogReasoningLevel{level.ID, {level.Label.ZH, level.Label.EN}});
  }
  out.Streaming = model.Capabilities.Streaming;
  out.FunctionTools = model.Capabilities.FunctionTools;
  return out;
}

// Prepares the built-in model once per process; concurrent first callers wait for the same static
// initialisation. A failure is kept as well and is not retried. When only the provider check
// fails, model is set alongside err, so readers must look at err first.
const BuiltinAuto& fallbackAuto() {
  static const BuiltinAuto* prepared = [] {
    auto* out = new BuiltinAuto;
    Result<modelcatalog::Catalog> catalog = modelcatalog::Validate(kBuiltinCatalogDocument);
    if (!catalog.ok()) {
      out->err = catalog.err();
      return out;
    }
    if (catalog->Data.empty()) {
      out->err = NewError("the built-in model catalog holds no model");
      return out;
    }
    out->model = std::make_shared<const modelcatalog::Model>(std::move(catalog->Data.front()));
    // The provider is a trial and is thrown away; only its error matters. It is built with an
    // empty key through the current builder, so a replacement builder takes part only if it was
    // installed before the first call to fallbackAuto.
    Result<std::shared_ptr<provider::Provider>> provider = buildCatalogProvider(
        builtinCatalogOrigin(), "", out->model->Reasoning.Default, *out->model);
    if (!provider.ok()) out->err = provider.err();
    return out;
  }();
  return *prepared;
}

void setCatalogProviderBuilder(CatalogProviderBuilder builder) {
  MutexLock lock(builderMu());
  builderSlot() = std::move(builder);
}

Result<std::shared_ptr<provider::Provider>> buildCatalogProvider(const std::string& origin,
                                                                 const std::string& key,
                                                                 const std::string& effort,
                                                                 const modelcatalog::Model& model) {
  CatalogProviderBuilder builder;
  {
    MutexLock lock(builderMu());
    // Copied under the lock and called after it is released. A builder may thus take its time, or
    // even install another builder, without blocking on this mutex.
    builder = builderSlot();
  }
  if (builder) return builder(origin, key, effort, model);
  return modelcatalog::NewCatalogProvider(origin, key, effort, model);
}

// Picks in a fixed order: the requested ID if listed, then "auto", then the lowest rate, then a
// random callable model. IDs are compared exactly, without the normalising used for remote models.
// Only a missing model is replaced; one that is listed but not callable is refused.
Result<CatalogChoice> selectCatalogModel(
    const std::shared_ptr<const modelcatalog::Snapshot>& catalog, std::string_view model_id,
    std::string_view effort, const std::function<size_t(size_t n)>& random) {
  if (!catalog) {
    return newModelPolicyError(std::string(kReasonCatalogUnavailable),
                               std::string(kCatalogUnavailableMessage));
  }
  const std::vector<modelcatalog::Model>& models = catalog->Catalog.Data;
  auto shared = [&catalog](const modelcatalog::Model& m) {
    // Shares ownership of the whole snapshot while pointing at one model inside it. The model thus
    // stays valid after the runtime moves to a newer catalogue, at the price of keeping the old
    // one in memory.
    return std::shared_ptr<const modelcatalog::Model>(catalog, &m);
  };
  std::vector<const modelcatalog::Model*> candidates;
  for (const modelcatalog::Model& m : models) {
    const bool callable = catalogModelCallable(m);
    if (m.ID == model_id) {
      if (!callable) {
        return newModelPolicyError("model_unsupported", std::string(kModelUnsupportedMessage));
      }
      // An effort that is not among the model's levels, the empty one included, quietly becomes
      // the model's default instead of failing.
      std::string chosen = m.Reasoning.Default;
      for (const modelcatalog::ReasoningLevel& level : m.Reasoning.Levels) {
        if (level.ID == effort) chosen = level.ID;
      }
      return CatalogChoice{shared(m), std::move(chosen)};
    }
    if (callable) candidates.push_back(&m);
  }
  if (candidates.empty()) {
    return newModelPolicyError(std::string(kReasonNoCallableModels),
                               std::string(kNoCallableModelsMessage));
  }
  const modelcatalog::Model* chosen = nullptr;
  for (const modelcatalog::Model* m : candidates) {
    if (m->ID == "auto") {
      chosen = m;
      break;
    }
  }
  if (!chosen) {
    std::optional<CatalogRateValue> best;
    for (const modelcatalog::Model* m : candidates) {
      std::optional<CatalogRateValue> rate = catalogRate(*m);
      // A model whose badge is missing or unreadable can't win on price; it is reachable only
      // through the random pick, when no candidate has a rate.
      if (!rate) continue;
      // The comparison is strict, so among equal rates the model listed first in the catalogue
      // stays chosen.
      if (!best || catalogRateLess(*rate, *best)) {
        best = std::move(rate);
        chosen = m;
      }
    }
  }
  if (!chosen) {
    // Candidates are not empty here, which uniformIndex needs. The clamp below guards the array
    // access against a supplied function that returns n or more.
    size_t index = random(candidates.size());
    if (index >= candidates.size()) index = candidates.size() - 1;
    chosen = candidates[index];
  }
  // The requested effort is dropped along with the requested model: a replacement starts from its
  // own default.
  return CatalogChoice{shared(*chosen), chosen->Reasoning.Default};
}

Result<CatalogChoice> selectExecutionModel(const providerRuntimeSnapshot& snapshot,
                                           std::string_view model_id, std::string_view effort) {
  if (const protocol::CatalogExecution* execution = snapshot.catalogExecution.get()) {
    if (execution->Mode == kModeAutoFallback) {
      const BuiltinAuto& builtin = fallbackAuto();
      // In fallback mode the requested model and effort are both ignored. Returning the error
      // first also keeps the next line from reading a model that was never prepared.
      if (builtin.err) return builtin.err;
      return CatalogChoice{builtin.model, builtin.model->Reasoning.Default};
    }
    // no_callable_models is let through because the catalogue exists and selectCatalogModel gives
    // the finer answer. If it lists only an uncallable "m", asking for "m" yields
    // "model_unsupported", while asking for "z" yields "no_callable_models".
    if (execution->Mode == kModeBlocked && execution->Reason != kReasonNoCallableModels) {
      return newModelPolicyError(execution->Reason, std::string(kCatalogNotReadyMessage));
    }
  }
  return selectCatalogModel(snapshot.catalogSnapshot, model_id, effort, uniformIndex);
}

// Changes the snapshot only after both the selection and the provider build have succeeded, so a
// failed call leaves the caller's provider, model and catalogue entry as they were.
Error bindCatalog(providerRuntimeSnapshot& snapshot, std::string_view model_id,
                  std::string_view effort, std::string* effort_out) {
  Result<CatalogChoice> choice = selectExecutionModel(snapshot, model_id, effort);
  if (!choice.ok()) return choice.err();
  Result<std::shared_ptr<provider::Provider>> provider =
      buildCatalogProvider(catalogOrigin(snapshot.config.APIBase),
                           catalogAccountKey(snapshot.config), choice->effort, *choice->model);
  if (!provider.ok()) return provider.err();
  snapshot.provider = std::move(*provider);
  // The ID must be copied before the next line moves the model pointer out of the choice.
  snapshot.model = choice->model->ID;
  snapshot.catalogModel = std::move(choice->model);
  if (effort_out) *effort_out = std::move(choice->effort);
  return Error();
}

// Derives the mode from the present state, and the order of the checks sets the priority. A
// catalogue in hand wins over a later fetch error, so a failed refresh does not displace it.
// Without one, an error from the current start decides first, and only then the time waited.
protocol::CatalogExecution catalogRuntime::execution(const modelcatalog::Snapshot* snapshot,
                                                     const modelcatalog::Status& status) const {
  if (!active_ || closed_ || desiredKey_.empty()) return blocked(kReasonCatalogUnavailable);
  if (snapshot) {
    const std::vector<modelcatalog::Model>& models = snapshot->Catalog.Data;
    // An empty catalogue falls back to the built-in model, but one that lists models of which none
    // is callable is blocked.
    if (models.empty()) return fallBack("catalog_empty");
    if (std::any_of(models.begin(), models.end(), catalogModelCallable)) {
      return protocol::CatalogExecution{.Mode = std::string(kModeCatalog)};
    }
    return blocked(kReasonNoCallableModels);
  }
  if (firstStarted_.IsZero()) return blocked(kReasonCatalogUnavailable);
  // An error completed before firstStarted_ belongs to an earlier start and must not end the
  // current wait.
  if (status.FetchError && !status.LastCompleted.Before(firstStarted_)) {
    const auto* coded = As<modelcatalog::CatalogError>(status.FetchError);
    if (coded && fallbackStage(coded->stage())) return fallBack("catalog_fetch_failed");
    return blocked(kReasonCatalogUnavailable);
  }
  const std::chrono::nanoseconds elapsed = now().Sub(firstStarted_);
  if (elapsed < kCatalogFirstRefreshWait) {
    protocol::CatalogExecution loading = blocked(kReasonLoading);
    // With 1,500,000 ns elapsed, 4,999,499,999 ns divides down to 4999 ms. At 4,999,999,999 ns the
    // result is still 1, not 0; executionCatalogSnapshot would take 0 as no stated remainder and
    // wait the full period again.
    loading.WaitRemainingMS = (kWaitCeilingNanos - elapsed.count()) / 1'000'000;
    return loading;
  }
  return fallBack("catalog_wait_timeout");
}

providerRuntimeSnapshot withCatalogSnapshot(catalogRuntime* runtime,
                                            providerRuntimeSnapshot snapshot) {
  if (snapshot.authType != config::kAuthTypeHalvikAI || !runtime) return snapshot;
  snapshot.catalogEnabled = true;
  // Takes the runtime's mutex itself, so it must not be called with that mutex held.
  MutexLock lock(runtime->mu());
  return runtime->withCatalogSnapshotLocked(std::move(snapshot));
}

// Blocks the caller until the first refresh settles, the wait runs out or ctx ends, and then
// returns the latest view. It reports no error of its own: a catalogue that is still unusable
// shows in catalogExecution, which selectExecutionModel later turns into a refusal.
providerRuntimeSnapshot executionCatalogSnapshot(const Context& ctx, ProviderState& state,
                                                 catalogRuntime* runtime) {
  state.signalCatalog();
  auto take = [&] { return withCatalogSnapshot(runtime, state.providerRuntimeForContext(ctx)); };
  providerRuntimeSnapshot s = take();
  // The view points into the current s, so it is fetched anew after every take() and not kept
  // across one.
  auto reason = [&s]() -> std::string_view {
    return s.catalogExecution ? std::string_view(s.catalogExecution->Reason) : std::string_view();
  };
  // catalog_unavailable enters the wait too, because execution reports it while no first refresh
  // has begun. After a wake-up only "loading" goes round again, so a lasting unavailability costs
  // one wait.
  if (!runtime || !s.catalogEnabled || s.catalogSnapshot ||
      (reason() != kReasonLoading && reason() != kReasonCatalogUnavailable)) {
    return s;
  }
  for (;;) {
    const int64_t wait_ms = s.catalogExecution->WaitRemainingMS;
    // A catalog_unavailable execution carries no remaining time, hence the full first-refresh
    // wait.
    const std::chrono::nanoseconds wait =
        wait_ms > 0 ? std::chrono::nanoseconds(std::chrono::milliseconds(wait_ms))
                    : std::chrono::nanoseconds(kCatalogFirstRefreshWait);
    std::unique_ptr<Timer> timer = runtime->clock().NewTimer(wait);
    const Chan<char> first_refresh = runtime->firstRefresh();
    const int which = Select(ctx, OnRecv(timer->C, [](std::optional<Time>) {}),
                             OnRecv(first_refresh, [](std::optional<char>) {}));
    timer->Stop();
    // Neither channel fired, so the view taken before the wait is handed back as it stands.
    if (which < 0) return s;
    s = take();
    if (!s.catalogEnabled || reason() != kReasonLoading) return s;
  }
}

// Tells a front end what a turn would run with, without binding a provider or waiting for a
// refresh. Overlong input gets an error event; other outcomes, refusals included, come back as a
// resolved event carrying a reason.
std::shared_ptr<protocol::Event> dispatchModelSelection(
    const Context& ctx, const ProviderState& state, catalogRuntime* runtime,
    const protocol::OpResolveModelSelection& op) {
  // Lengths are in bytes and are taken before trimming, so surrounding blanks count towards the
  // limits.
  if (op.Model.size() > 512 || op.ReasoningEffort.size() > 128) {
    return newErrorEvent(op.ID, "invalid_model_selection", "model selection is too long");
  }
  const std::string model(TrimSpace(op.Model));
  const std::string effort(TrimSpace(op.ReasoningEffort));
  protocol::ModelSelectionResolution resolution;
  resolution.Model = model;
  resolution.ReasoningEffort = effort;
  // The starting answer echoes the trimmed request. This reason survives when selection fails with
  // something other than a modelPolicyError, such as an error from preparing the built-in model.
  resolution.Reason = std::string(kReasonCatalogUnavailable);

  providerRuntimeSnapshot s = state.providerRuntimeForContext(ctx);
  if (runtime) {
    // Held across the whole block so that the epoch, the revisions, the catalogue and the provider
    // match all describe the same moment.
    MutexLock lock(runtime->mu());
    catalogRuntime::CatalogState view = runtime->catalogStateLocked();
    resolution.CatalogEpoch = view.view.Epoch;
    resolution.CatalogRevision = view.view.Revision;
    resolution.StateRevision = view.view.StateRevision;
    if (view.view.Execution) s.catalogExecution = sharedExecution(*view.view.Execution);
    if (view.view.HasSnapshot) s.catalogSnapshot = view.snapshot;
    // On a mismatch the catalogue is withheld and selection refuses with "catalog_unavailable".
    // The epoch and revisions copied above are still reported.
    if (!runtime->matchesProvider(s)) {
      s.catalogSnapshot = nullptr;
      s.catalogExecution = sharedExecution(blocked(kReasonCatalogUnavailable));
    }
  }
  if (s.catalogExecution) resolution.ExecutionMode = s.catalogExecution->Mode;

  Result<CatalogChoice> choice = selectExecutionModel(s, model, effort);
  if (choice.ok()) {
    resolution.Available = true;
    // Only the first reason that applies is given. In fallback mode it is the cause of the
    // fallback, even if the model is unchanged. Asking for "x" and getting "auto" reports
    // "model_replaced" even when the effort changed as well.
    if (s.catalogExecution && s.catalogExecution->Mode == kModeAutoFallback) {
      resolution.Reason = s.catalogExecution->Reason;
    } else if (choice->model->ID != model) {
      resolution.Reason = "model_replaced";
    } else if (choice->effort != effort) {
      resolution.Reason = "reasoning_replaced";
    } else {
      resolution.Reason = "unchanged";
    }
    resolution.Model = choice->model->ID;
    resolution.ReasoningEffort = choice->effort;
  } else if (const auto* refusal = As<modelPolicyError>(choice.err())) {
    resolution.Reason = refusal->code;
  }
  auto event = std::make_shared<protocol::EventModelSelectionResolved>();
  event->ID = op.ID;
  event->Selection = std::move(resolution);
  return event;
}

// n must be at least 1: for 0, n - 1 wraps round to the largest size_t. The distribution includes
// both ends, hence the upper bound n - 1. Each thread has its own engine, so no lock is needed.
size_t uniformIndex(size_t n) {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(engine);
}

}  // namespace quelt::agent
