// The program's skills service: the skill loader over the project's skill root, with its
// hot-reload watcher, behind the agent's SkillsService.
#pragma once

#include <memory>
#include <string>

#include "agent/agentctx/system_prompt.h"
#include "agent/services/host_services.h"
#include "skills/loader.h"
#include "startup/controller.h"
#include "tools/load_skill.h"

namespace quelt::agent {

class ProgramSkills final : public SkillsService,
                            public tools::SkillProvider,
                            public tools::skillDeclaredNameProvider {
 public:
  explicit ProgramSkills(std::shared_ptr<skills::Loader> loader) : loader_(std::move(loader)) {}

  const std::shared_ptr<skills::Loader>& Loader() const { return loader_; }

  Error RegisterSkillFromDir(std::string_view dir) override;
  Error RegisterSkillFromDirAs(std::string_view dir, std::string_view runtime_name) override;
  int UnregisterSkillsUnderDir(std::string_view dir) override;
  std::vector<Skill> SkillsSnapshot() const override;
  std::vector<Skill> ReloadSkills() override;
  void SetReloadHook(std::function<void()> hook) override;
  void StopWatching() override;

  std::optional<std::string> GetSkill(std::string_view name) const override {
    return loader_->GetSkill(name);
  }
  std::optional<std::string> GetSkillBaseDir(std::string_view name) const override {
    return loader_->GetSkillBaseDir(name);
  }
  std::vector<std::string> OnDemandSkillNames() const override {
    return loader_->OnDemandSkillNames();
  }
  std::optional<std::string> GetSkillDeclaredName(std::string_view name) const override {
    return loader_->GetSkillDeclaredName(name);
  }

 private:
  const std::shared_ptr<skills::Loader> loader_;
};

// A loader over <working directory at start>/.quelt/skills. With watch set it takes the built-in
// skill and the first scan, and starts its watcher through the controller (at once without one);
// a watcher that cannot start leaves the skills without hot reload.
std::shared_ptr<SkillsService> NewProgramSkills(const std::string& home, bool watch,
                                                const startup::Controller& controller);

// The skills section of the system prompt, read from a skill loader.
std::shared_ptr<agentctx::SkillSummarySource> SkillSummaryOf(
    std::shared_ptr<skills::Loader> loader);

}  // namespace quelt::agent
