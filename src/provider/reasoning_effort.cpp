/*
 * Steers reasoning in two separate ways. For built-in families, FamilyOf classifies the model name
 * and EffortsOf lists its levels; the support checks, the normalisation and applyModelReasoning
 * all build on that pair. For custom models, a recipe found in the context edits the body through
 * one- or two-segment paths. Bodies are changed in place and hold raw JSON per top-level member,
 * so nested members are decoded, changed and encoded again.
 */
#include "provider/reasoning_effort.h"

#include <algorithm>
#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "provider/provider.h"

namespace quelt::provider {
namespace {

enum class Family { kNone, kDeepSeekV4, kHy3, kGLM53, kGLM52, kDoubao };

std::string Normal(std::string_view s) { return AsciiLower(TrimSpace(s)); }

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The first match wins. "auto" must be the whole name or its last path segment, so "router/auto"
// matches and "autopilot" does not; "hy3" must be the whole name or follow a slash.
Family FamilyOf(std::string_view model_in) {
  std::string model = Normal(model_in);
  if (Contains(model, "deepseek-v4") || model == "auto" || model.ends_with("/auto")) {
    return Family::kDeepSeekV4;
  }
  if (model == "hy3" || Contains(model, "/hy3")) return Family::kHy3;
  if (Contains(model, "glm-5.3") || Contains(model, "glm5.3")) return Family::kGLM53;
  if (Contains(model, "glm-5.2") || Contains(model, "glm5.2")) return Family::kGLM52;
  if (Contains(model, "doubao")) return Family::kDoubao;
  return Family::kNone;
}

// A list without "off" means thinking cannot be switched off for that family, and an empty list
// means no effort can be sent. The order is visible to callers through reasoningEffortsForModel.
std::vector<std::string> EffortsOf(Family f) {
  switch (f) {
    case Family::kDeepSeekV4:
      return {"off", "low", "high", "max"};
    case Family::kHy3:
      return {"off", "low", "high"};
    case Family::kGLM53:
      return {"low", "high", "max"};
    case Family::kGLM52:
    case Family::kDoubao:
      return {"off", "low", "medium", "high", "xhigh", "max"};
    case Family::kNone:
      break;
  }
  return {};
}

bool Has(const std::vector<std::string>& efforts, std::string_view effort) {
  return std::find(efforts.begin(), efforts.end(), effort) != efforts.end();
}

// Marshalling adds the quotes and escapes. A failure yields an empty JSON string, so the body
// stays valid JSON.
json::RawMessage Encode(std::string_view text) {
  Result<std::string> s = json::Marshal(std::string(text));
  return json::RawMessage(s.ok() ? std::move(*s) : "\"\"");
}

json::RawMessage Thinking(std::string_view type) {
  return json::RawMessage(R"({"type":)" + Encode(type).bytes + "}");
}

// The segments a path names: one or two.
std::vector<std::string> Segments(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string> out;
  size_t start = 0;
  // Stops at two segments, so "/n/other/deeper" gives n and other. Even an empty path yields one
  // segment, which lets callers read seg[0] unchecked.
  while (out.size() < 2) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// A member as an object of raw members; nullopt when missing or not an object.
std::optional<RequestBody> ObjectMember(const RequestBody& body, const std::string& key) {
  auto it = body.find(key);
  // Turns away scalars, arrays and null before any decoding.
  if (it == body.end() || !TrimSpace(it->second.bytes).starts_with('{')) return std::nullopt;
  RequestBody obj;
  if (json::Unmarshal(it->second.bytes, &obj)) return std::nullopt;
  return obj;
}

void PutObject(RequestBody& body, const std::string& key, const RequestBody& obj) {
  Result<std::string> encoded = json::Marshal(obj);
  // If encoding fails, the member keeps its previous value.
  if (encoded.ok()) body[key] = json::RawMessage(std::move(*encoded));
}

}  // namespace

std::vector<std::string> reasoningEffortsForModel(std::string_view model) {
  return EffortsOf(FamilyOf(model));
}

bool modelSupportsReasoningOff(std::string_view model) {
  return Has(reasoningEffortsForModel(model), "off");
}

bool IsReasoningEffortSupported(std::string_view model, std::string_view effort) {
  std::string e = Normal(effort);
  return !e.empty() && Has(reasoningEffortsForModel(model), e);
}

std::string NormalizeReasoningEffort(std::string_view model, std::string_view candidate) {
  std::string c = Normal(candidate);
  if (c.empty()) return "";
  std::vector<std::string> efforts = reasoningEffortsForModel(model);
  // Translated only where "off" exists. For glm-5.3, "minimal" passes through to the fallback
  // below and ends as "max".
  if ((c == "minimal" || c == "none") && Has(efforts, "off")) return "off";
  if (efforts.empty()) return "";
  if (Has(efforts, c)) return c;
  std::string m = Normal(model);
  // Reached for a level the family lacks: "medium" becomes "high" for deepseek-v4 and "max" for
  // glm-5.3. The list is known to be non-empty here, so front() is valid.
  bool prefers_max =
      usesGLM53ThinkingContract(m) || Contains(m, "glm-5.2") || Contains(m, "glm5.2");
  std::string preferred = prefers_max ? "max" : "high";
  return Has(efforts, preferred) ? preferred : efforts.front();
}

bool usesDeepSeekV4ThinkingContract(std::string_view model) {
  return FamilyOf(model) == Family::kDeepSeekV4;
}

bool usesGLM53ThinkingContract(std::string_view model) { return FamilyOf(model) == Family::kGLM53; }

void applyModelReasoning(RequestBody& body, std::string_view model_in, std::string_view effort_in) {
  std::string model = Normal(model_in);
  std::string effort = Normal(effort_in);
  if ((effort == "minimal" || effort == "none") && modelSupportsReasoningOff(model)) {
    effort = "off";
  }
  // There is no fallback to a nearby level here, unlike in NormalizeReasoningEffort: "medium" for
  // deepseek-v4 removes both members.
  if (!IsReasoningEffortSupported(model, effort)) {
    body.erase("reasoning_effort");
    body.erase("thinking");
    return;
  }
  // This family reads the effort from chat_template_kwargs. The member is replaced whole, so keys
  // already in it are lost, and "off" is sent as "no_think".
  if (FamilyOf(model) == Family::kHy3) {
    body.erase("thinking");
    body.erase("reasoning_effort");
    RequestBody kwargs;
    kwargs["reasoning_effort"] = Encode(effort == "off" ? "no_think" : effort);
    PutObject(body, "chat_template_kwargs", kwargs);
    return;
  }
  // An effort left beside disabled thinking would contradict it, so it is removed.
  if (effort == "off") {
    body["thinking"] = Thinking("disabled");
    body.erase("reasoning_effort");
    return;
  }
  body["thinking"] = Thinking("enabled");
  body["reasoning_effort"] = Encode(effort);
}

bool applyCustomModelReasoning(const Context& ctx, std::string_view model, RequestBody& body) {
  const CustomModelReasoningSelection* selection = CustomModelReasoningFromContext(ctx);
  // The name is compared exactly, without trimming or lower-casing.
  if (selection == nullptr || selection->Model != model) return false;
  const config::CustomModelReasoning& reasoning = selection->Reasoning;
  // An empty recipe counts as none, which leaves the model to the built-in rules.
  if (reasoning.Default.empty() && reasoning.Levels.empty()) return false;

  std::string name = ReasoningEffortFromContext(ctx);
  if (name.empty()) name = reasoning.Default;
  // Stays empty when neither the requested name nor the default has a level. The body is then
  // untouched, yet the result is true.
  config::CustomReasoningLevel level;
  if (auto it = reasoning.Levels.find(name); it != reasoning.Levels.end()) {
    level = it->second;
  } else if (auto def = reasoning.Levels.find(reasoning.Default); def != reasoning.Levels.end()) {
    level = def->second;
  }
  // Omit runs before Set, so a recipe can clear a member and fill it anew; the reverse order would
  // delete what was just set.
  for (const std::string& path : level.Omit) deleteReasoningPath(body, path);
  for (const auto& [path, value] : level.Set) setReasoningPath(body, path, value);
  return true;
}

void deleteReasoningPath(RequestBody& body, std::string_view path) {
  std::vector<std::string> seg = Segments(path);
  if (seg.size() == 1) {
    body.erase(seg[0]);
    return;
  }
  std::optional<RequestBody> obj = ObjectMember(body, seg[0]);
  if (!obj) return;
  obj->erase(seg[1]);
  // Removing the last inner member removes the parent too, so no empty object is sent.
  if (obj->empty()) {
    body.erase(seg[0]);
  } else {
    PutObject(body, seg[0], *obj);
  }
}

void setReasoningPath(RequestBody& body, std::string_view path, const json::RawMessage& value) {
  std::vector<std::string> seg = Segments(path);
  if (seg.size() == 1) {
    body[seg[0]] = value;
    return;
  }
  // A missing or non-object parent is replaced: setting "n/inner" to 1 where n is 3 gives
  // {"inner":1}. Members of an existing object are kept.
  RequestBody obj = ObjectMember(body, seg[0]).value_or(RequestBody{});
  obj[seg[1]] = value;
  PutObject(body, seg[0], obj);
}

}  // namespace quelt::provider
