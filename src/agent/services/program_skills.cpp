/*
 * Puts one shared skill loader behind the agent's skills service: calls are forwarded, and skills
 * come back converted to the agent's own Skill type. The factory creates the loader, fills it when
 * watching is wanted, and leaves the start of the watcher to the startup controller. A summary
 * source can hold the same loader, so the prompt and the service see the same skills.
 */
#include "agent/services/program_skills.h"

#include "base/file.h"
#include "base/log.h"

namespace quelt::agent {
namespace {

// The copy is field by field, so a field added to both types keeps its default on the agent's side
// until it is copied here too.
Skill agentSkill(const skills::Skill& s) {
  Skill out;
  out.Builtin = s.Builtin;
  out.Slug = s.Slug;
  out.Name = s.Name;
  out.Description = s.Description;
  out.Content = s.Content;
  out.Always = s.Always;
  return out;
}

std::vector<Skill> agentSkills(const std::vector<skills::Skill>& list) {
  std::vector<Skill> out;
  out.reserve(list.size());
  for (const skills::Skill& s : list) out.push_back(agentSkill(s));
  return out;
}

class loaderSummary final : public agentctx::SkillSummarySource {
 public:
  explicit loaderSummary(std::shared_ptr<skills::Loader> loader) : loader_(std::move(loader)) {}
  std::string BuildSkillsSummary() override { return loader_->BuildSkillsSummary(); }

 private:
  // Shared ownership keeps the loader alive for as long as the prompt holds this source.
  const std::shared_ptr<skills::Loader> loader_;
};

}  // namespace

Error ProgramSkills::RegisterSkillFromDir(std::string_view dir) {
  return loader_->RegisterSkillFromDir(dir);
}

Error ProgramSkills::RegisterSkillFromDirAs(std::string_view dir, std::string_view runtime_name) {
  return loader_->RegisterSkillFromDirAs(dir, runtime_name);
}

int ProgramSkills::UnregisterSkillsUnderDir(std::string_view dir) {
  return loader_->UnregisterSkillsUnderDir(dir);
}

std::vector<Skill> ProgramSkills::SkillsSnapshot() const {
  return agentSkills(loader_->SkillsSnapshot());
}

std::vector<Skill> ProgramSkills::ReloadSkills() { return agentSkills(loader_->ReloadSkills()); }

void ProgramSkills::SetReloadHook(std::function<void()> hook) {
  loader_->SetReloadHook(std::move(hook));
}

void ProgramSkills::StopWatching() { loader_->StopWatching(); }

std::shared_ptr<SkillsService> NewProgramSkills(const std::string& home, bool watch,
                                                const startup::Controller& controller) {
  // A working directory that cannot be read does not stop the start; the loader then gets an empty
  // path.
  auto wd = Getwd();
  auto loader = std::make_shared<skills::Loader>(home, wd.ok() ? *wd : std::string());
  // Without watch, the loader is handed over with no built-ins registered and no scan made here.
  if (watch) {
    loader->RegisterLocalBuiltins();
    loader->LoadSkills();
    // The callback may run after the service is gone. A weak pointer keeps a pending start from
    // prolonging the loader's life, and a failed lock makes the callback do nothing.
    std::weak_ptr<skills::Loader> weak = loader;
    controller.Start([weak](const Context&) {
      auto l = weak.lock();
      if (!l) return;
      if (Error err = l->StartWatching()) {
        log::Warn("skill hot-reload watcher unavailable", "error", err);
      }
    });
  }
  return std::make_shared<ProgramSkills>(std::move(loader));
}

std::shared_ptr<agentctx::SkillSummarySource> SkillSummaryOf(
    std::shared_ptr<skills::Loader> loader) {
  return std::make_shared<loaderSummary>(std::move(loader));
}

}  // namespace quelt::agent
