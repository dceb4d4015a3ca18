// The process's registry of skills: the skills found under the project's skill root, those
// registered at run time and the built-in one, with a watcher that rescans the root after changes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "skills/skill.h"

namespace quelt::skills {

class Watcher;

class Loader {
 public:
  // A loader whose only root is <working_dir>/.quelt/skills (none for an empty working folder).
  // The home sets no root. The clock times the watcher's debounce.
  Loader(std::string_view home, std::string_view working_dir, const Clock& clock = RealClock());
  // A loader over the given roots, in order.
  explicit Loader(std::vector<std::string> roots, const Clock& clock = RealClock());
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  const std::vector<std::string>& Roots() const { return skillsDirs_; }

  void RegisterLocalBuiltins();
  // Rescans the roots and rebuilds the registry, keeping the registered skills and the order.
  std::vector<Skill> LoadSkills();
  Error RegisterSkillFromDir(std::string_view dir);
  Error RegisterSkillFromDirAs(std::string_view dir, std::string_view runtime_name);
  void RegisterContent(std::string_view raw, std::string_view slug, std::string_view runtime_name,
                       std::string_view base_dir);
  void AddSnapshot(const Skill& skill);
  int UnregisterSkillsUnderDir(std::string_view dir);

  std::optional<std::string> GetSkill(std::string_view name) const;
  std::optional<std::string> GetSkillBaseDir(std::string_view name) const;
  std::optional<std::string> GetSkillDeclaredName(std::string_view name) const;
  std::vector<std::string> OnDemandSkillNames() const;
  std::vector<Skill> SkillsSnapshot() const;
  // A copy of the registry as seen under another root: no roots, hook or watcher.
  std::unique_ptr<Loader> Rebased(std::string_view base_root) const;
  // The system prompt's block listing every skill; "" when there are none.
  std::string BuildSkillsSummary() const;

  // LoadSkills, then the reload hook (outside every lock), then a copy of the registry.
  std::vector<Skill> ReloadSkills();
  void SetReloadHook(std::function<void()> hook);
  // Follows the roots and reloads 500 ms after the last change; a no-op while watching.
  Error StartWatching();
  // Stops the watcher and waits for its task; a no-op when none runs.
  void StopWatching();

 private:
  Error registerFromDir(std::string_view dir, std::optional<std::string> runtime_name);

  const std::vector<std::string> skillsDirs_;
  const Clock& clock_;
  // Serialises the operations that read files and rebuild or edit the registry; taken before mu_.
  Mutex mutationMu_;
  mutable std::shared_mutex mu_;
  std::vector<Skill> skills_;       // guarded by mu_
  std::function<void()> onReload_;  // guarded by mu_
  Mutex watcherMu_;
  std::unique_ptr<Watcher> watcher_ QUELT_GUARDED_BY(watcherMu_);
};

// Whether `dir`, cleaned, lies at or under `root`, cleaned.
bool IsUnder(std::string_view root, std::string_view dir);

}  // namespace quelt::skills
