/*
 * Maps a profile name to its runtime settings, its marketplace and its wording in the busy error.
 * Lookups by profile name normalise it first, so case and outer spaces make no difference. New
 * falls back to general for a name it does not know, while the marketplace lookup and the account
 * check answer no.
 */
#include "agentprofile/profile.h"


#include <map>

#include "base/log.h"
#include "base/strings.h"

namespace quelt::agentprofile {
namespace {

class profile final : public Profile {
 public:
  profile(agentprofile::Name name, std::shared_ptr<agentprofile::PromptContext> prompt_context,
          int64_t default_max_tool_iterations)
      : name(std::move(name)),
        promptContext(std::move(prompt_context)),
        defaultMaxToolIterations(default_max_tool_iterations) {}

  int64_t DefaultMaxToolIterations() const override {
    // A limit of zero or less counts as unset and gives 1200.
    return defaultMaxToolIterations > 0 ? defaultMaxToolIterations : GeneralMaxToolIterations;
  }
  agentprofile::Name Name() const override { return name; }
  std::shared_ptr<agentprofile::PromptContext> PromptContext() const override {
    return promptContext;
  }

 private:
  const agentprofile::Name name;
  const std::shared_ptr<agentprofile::PromptContext> promptContext;
  const int64_t defaultMaxToolIterations;
};

const std::map<Name, std::string, std::less<>>& marketplaceByProfile() {
  // Built on first use and never deleted, so the reference stays valid even while other statics
  // are destroyed at exit.
  static const auto* table = new std::map<Name, std::string, std::less<>>{
      {"general", "quelt-core"},
      {"bioinformatics", "quelt-biomed"},
  };
  return *table;
}

// How the busy error names a profile to the user.
std::string profileLabel(std::string_view name) {
  return name == "bioinformatics" ? "生物信息模式" : "通用模式";
}

}  // namespace

Name Normalize(std::string_view raw) {
  std::string name = ToLower(TrimSpace(raw));
  return name.empty() ? "general" : name;
}

std::shared_ptr<const Profile> New(std::string_view raw, const Deps& deps) {
  std::shared_ptr<ContextBuilder> builder;
  // Without PromptContexts the builder stays null, and the profile is still made, with a null
  // prompt context.
  if (deps.PromptContexts) {
    builder = deps.PromptContexts->NewContextBuilder(deps.Home, deps.Workspace, deps.Memory,
                                                     deps.SkillsLoader);
    builder->SetRuntimeBundle(deps.RuntimeBundle);
    builder->SetThinking(deps.Thinking);
  }
  Name name = Normalize(raw);
  // Both variants share the limit of 12000 and start from the same prepared builder; they differ
  // in the context made around it.
  if (name == "bioinformatics" || name == "bioinformatics-beta") {
    std::shared_ptr<agentprofile::PromptContext> context;
    if (builder) {
      context = name == "bioinformatics"
                    ? deps.PromptContexts->NewBioinformaticsContext(builder)
                    : deps.PromptContexts->NewBioinformaticsBetaContext(builder);
    }
    return std::make_shared<profile>(name, std::move(context), BioinformaticsMaxToolIterations);
  }
  if (name != "general") {
    log::Warn("unknown agent profile, falling back to general", "profile", std::string(raw));
  }
  // Passes the literal and not name, so an unknown name never reaches the profile; the builder
  // itself serves as the prompt context.
  return std::make_shared<profile>("general", std::move(builder), GeneralMaxToolIterations);
}

bool ValidAccountProfile(std::string_view name) {
  // Empty passes as general, and the caller's text is not rewritten: code that keeps the name has
  // to normalise it itself.
  Name normalized = Normalize(name);
  return normalized == "general" || normalized == "bioinformatics";
}

std::pair<std::string, bool> MarketplaceID(std::string_view name) {
  const auto& table = marketplaceByProfile();
  auto it = table.find(Normalize(name));
  if (it == table.end()) return {"", false};
  return {it->second, true};
}

bool CanRebindMarketplace(std::string_view profile, std::string_view from, std::string_view to) {
  // The marketplace ids are trimmed but not lowercased, so an id in another case is refused.
  return Normalize(profile) == "bioinformatics" && TrimSpace(from) == "quelt-biomedical" &&
         TrimSpace(to) == "quelt-biomed";
}

std::string CloudProfileBusyError::Message() const {
  return "云端还有" + profileLabel(Current) + "的未完成任务，暂时无法切换为" +
         profileLabel(Requested) + "。请先完成或结束云端任务，或继续使用本地电脑。";
}

}  // namespace quelt::agentprofile
