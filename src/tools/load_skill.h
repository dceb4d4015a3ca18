// load_skill: puts one skill's full instructions into the conversation, wrapped in the skill
// envelope that names the skill and the folder its files lie in. The turn preparation reads the
// envelope back by its tags, so its form is fixed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "tools/tool_types.h"

namespace quelt::tools {

class Registry;

// Where load_skill finds skills. Called from concurrent tool calls.
class SkillProvider {
 public:
  virtual ~SkillProvider() = default;
  // The instructions exactly as they go into the conversation.
  virtual std::optional<std::string> GetSkill(std::string_view name) const = 0;
  // The absolute package folder; "" when the skill has none.
  virtual std::optional<std::string> GetSkillBaseDir(std::string_view name) const = 0;
  // Every runtime name that can be loaded, in the provider's order.
  virtual std::vector<std::string> OnDemandSkillNames() const = 0;
};

// A provider that also knows the names skills declare for themselves, which load_skill then
// accepts and marks in the envelope.
class skillDeclaredNameProvider {
 public:
  virtual ~skillDeclaredNameProvider() = default;
  virtual std::optional<std::string> GetSkillDeclaredName(std::string_view name) const = 0;
};

// Runs before a skill is read; an error stops the loading.
using SkillPrepareFunc = std::function<Error(const Context& ctx, std::string_view name)>;

Context WithSkillPrepare(const Context& ctx, SkillPrepareFunc prepare);
const SkillPrepareFunc* SkillPrepareFromContext(const Context& ctx);
// A provider that replaces the registered one for the calls of this context.
Context WithSkillProvider(const Context& ctx, std::shared_ptr<const SkillProvider> provider);
std::shared_ptr<const SkillProvider> SkillProviderFromContext(const Context& ctx);

// Registers load_skill (read-only, module "agent") over the provider; nothing without one.
void RegisterLoadSkill(Registry& registry, std::shared_ptr<const SkillProvider> provider);

// The context's prepare function for the name; success without one.
Error PrepareSkill(const Context& ctx, std::string_view name);
std::shared_ptr<const SkillProvider> skillProviderFromContext(
    const Context& ctx, std::shared_ptr<const SkillProvider> fallback);
quelt::Result<std::string> RenderSkillEnvelope(const SkillProvider* provider,
                                               std::string_view name);
// A declared name that one skill declares becomes that skill's runtime name.
quelt::Result<std::string> resolveSkillLoadName(const SkillProvider* provider,
                                                std::string_view name);
ToolFunc loadSkillHandler(std::shared_ptr<const SkillProvider> provider);

}  // namespace quelt::tools
