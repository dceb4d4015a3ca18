/*
 * Implements a tool that finds a skill by name and returns its text wrapped in an envelope. The
 * handler takes the provider from the call's context or else the registered one, decodes the
 * arguments, turns a declared name into a runtime name, runs the context's prepare function and
 * only then renders the envelope. The helpers keep no state of their own; per-call settings travel
 * in the Context under two private keys. The handler reports a failure as an error with empty
 * text.
 */
#include "tools/load_skill.h"

#include <algorithm>

#include "base/format.h"
#include "base/json_record.h"
#include "tools/registry.h"
#include "tools/tool_modules.h"

namespace quelt::tools {
namespace {

constexpr std::string_view kLoadSkillDescription =
    "Load a skill's full instructions into the conversation. Call this BEFORE performing any task "
    "the skill covers, not after you've already chosen an approach. Once loaded, follow the "
    "skill's instructions verbatim for the current task. The skill's content may be re-injected "
    "as a <system-reminder> during the current user turn so it stays adjacent to each decision; "
    "if a recommended tool fails, re-read the skill before falling back to anything else.";

// The property name must stay equal to the key in QUELT_JSON_RECORD below. `required` does not
// rule out an empty string, so the handler checks for that itself.
constexpr std::string_view kLoadSkillSchema =
    R"({"type":"object","properties":{"name":{"type":"string","description":"The name of the skill to load"}},"required":["name"]})";

// Only the addresses of these two objects serve as context keys, so their equal values do not make
// the entries clash.
const char skillPrepareKey = 0;
const char skillProviderOverrideKey = 0;

struct loadSkillArgs {
  std::string Name;
};
QUELT_JSON_RECORD(loadSkillArgs, (Name, "name"));

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

Context WithSkillPrepare(const Context& ctx, SkillPrepareFunc prepare) {
  return WithValue(ctx, &skillPrepareKey, std::move(prepare));
}

// An empty std::function counts as absent, so a non-null result can be called without another
// check.
const SkillPrepareFunc* SkillPrepareFromContext(const Context& ctx) {
  const SkillPrepareFunc* fn = ctx.ValueAs<SkillPrepareFunc>(&skillPrepareKey);
  return fn != nullptr && *fn ? fn : nullptr;
}

Context WithSkillProvider(const Context& ctx, std::shared_ptr<const SkillProvider> provider) {
  return WithValue(ctx, &skillProviderOverrideKey, std::move(provider));
}

// A missing entry and a stored null pointer both give null, which lets skillProviderFromContext
// fall back in either case.
std::shared_ptr<const SkillProvider> SkillProviderFromContext(const Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<const SkillProvider>>(&skillProviderOverrideKey);
  return p != nullptr ? *p : nullptr;
}

std::shared_ptr<const SkillProvider> skillProviderFromContext(
    const Context& ctx, std::shared_ptr<const SkillProvider> fallback) {
  if (auto override = SkillProviderFromContext(ctx)) return override;
  return fallback;
}

Error PrepareSkill(const Context& ctx, std::string_view name) {
  if (const SkillPrepareFunc* prepare = SkillPrepareFromContext(ctx)) return (*prepare)(ctx, name);
  return Error();
}

// A runtime name wins before declared names are looked at. If a and b both declare "shared", that
// name fails as ambiguous, unless a skill with the runtime name "shared" exists. Without a match
// the name is returned as it came, and RenderSkillEnvelope then builds the not-found error.
quelt::Result<std::string> resolveSkillLoadName(const SkillProvider* provider,
                                                std::string_view name) {
  if (provider == nullptr || provider->GetSkill(name)) return std::string(name);
  // A cross-cast between unrelated bases: it succeeds only when the provider's class derives from
  // both, and null means declared names are not supported.
  const auto* declared = dynamic_cast<const skillDeclaredNameProvider*>(provider);
  if (declared == nullptr) return std::string(name);
  std::vector<std::string> matches;
  for (const std::string& runtime : provider->OnDemandSkillNames()) {
    auto d = declared->GetSkillDeclaredName(runtime);
    if (d && *d == name) matches.push_back(runtime);
  }
  if (matches.size() >= 2) {
    // Sorting keeps the message independent of the provider's order.
    std::sort(matches.begin(), matches.end());
    return Errorf("skill name %q is ambiguous; use one of these runtime names: %s", name,
                  joinNames(matches));
  }
  if (matches.size() == 1) return matches[0];
  return std::string(name);
}

quelt::Result<std::string> RenderSkillEnvelope(const SkillProvider* provider,
                                               std::string_view name) {
  if (provider == nullptr) return NewError("skill provider is not configured");
  auto content = provider->GetSkill(name);
  if (!content) {
    const std::vector<std::string> names = provider->OnDemandSkillNames();
    if (!names.empty()) return Errorf("skill %q not found. Available: %s", name, joinNames(names));
    return Errorf("skill %q not found; no on-demand skills available", name);
  }
  const std::string base = provider->GetSkillBaseDir(name).value_or("");
  std::string out = Sprintf("<skill name=%q", name);
  if (const auto* declared = dynamic_cast<const skillDeclaredNameProvider*>(provider)) {
    auto d = declared->GetSkillDeclaredName(name);
    // The attribute is left out when it would only repeat the name.
    if (d && *d != name) out += Sprintf(" declared_name=%q", *d);
  }
  out += Sprintf(" base_dir=%q>\n", base);
  if (!base.empty()) {
    out += "<skill-paths>\n";
    out += "SKILL_DIR: " + base + "\n";
    out +=
        "Resolve files mentioned by this skill relative to SKILL_DIR. "
        "For example, read `references/foo.md` as `SKILL_DIR/references/foo.md`, "
        "and reuse `assets/` or `scripts/` from `SKILL_DIR` when present. "
        "Use absolute paths with read_file/list_dir/exec so the session workspace is not mistaken "
        "for the skill package.\n";
    out += "</skill-paths>\n\n";
  }
  // The content goes in unchanged and the newline before the closing tag is added regardless, so
  // content that ends in a newline leaves a blank line there.
  out += *content;
  out += "\n</skill>";
  return out;
}

ToolFunc loadSkillHandler(std::shared_ptr<const SkillProvider> registered) {
  return [registered = std::move(registered)](const Context& ctx,
                                              const ToolArguments& arguments) -> TextResult {
    // This pointer shares ownership for the whole call, as the helpers below get only the raw
    // pointer.
    const std::shared_ptr<const SkillProvider> provider = skillProviderFromContext(ctx, registered);
    loadSkillArgs args;
    if (Error err = arguments.Decode(&args)) return {"", Errorf("parse args: %w", err)};
    if (args.Name.empty()) return {"", NewError("skill name is required")};
    quelt::Result<std::string> name = resolveSkillLoadName(provider.get(), args.Name);
    if (!name.ok()) return {"", name.err()};
    if (Error err = PrepareSkill(ctx, *name)) {
      // The provider can still be null here: resolving accepts null, and the prepare function runs
      // before rendering rejects it.
      const std::vector<std::string> names =
          provider ? provider->OnDemandSkillNames() : std::vector<std::string>{};
      if (!names.empty()) {
        return {"", Errorf("prepare skill %q: %w. Available runtime names: %s", *name, err,
                           joinNames(names))};
      }
      return {"", Errorf("prepare skill %q: %w", *name, err)};
    }
    quelt::Result<std::string> envelope = RenderSkillEnvelope(provider.get(), *name);
    if (!envelope.ok()) return {"", envelope.err()};
    return {std::move(*envelope), Error()};
  };
}

void RegisterLoadSkill(Registry& registry, std::shared_ptr<const SkillProvider> provider) {
  if (!provider) return;
  registry.Module(CoreModule)
      .RegisterReadOnly("load_skill", std::string(kLoadSkillDescription),
                        json::RawMessage(std::string(kLoadSkillSchema)),
                        loadSkillHandler(std::move(provider)));
}

}  // namespace quelt::tools
