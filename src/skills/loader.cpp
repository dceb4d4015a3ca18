/*
 * Keeps an ordered registry of skills that come from project folders, from built-in text and from
 * callers. LoadSkills scans the roots and merges the result with the dynamic entries, which
 * survive a rescan, while the other entries last only as long as the scan finds them. mutationMu_
 * serializes scans with folder registration and removal, and mu_ guards the list itself. Where
 * both are needed, mutationMu_ is taken first, and files are read before mu_ so that readers do
 * not wait for the disk.
 */
#include "skills/loader.h"

#include <stdlib.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "skills/watcher.h"

namespace quelt::skills {
namespace {

// Given a null buffer, realpath allocates the result, which has to be copied before it is freed. A
// path that does not resolve, such as a dangling link, gives nullopt.
std::optional<std::string> resolvedPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  ::free(real);
  return out;
}

// The first entry with the name wins. The pointer goes into the vector, so it is valid only while
// the caller holds mu_.
const Skill* findSkill(const std::vector<Skill>& skills, std::string_view name) {
  for (const Skill& s : skills) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

}  // namespace

// A folder is under itself. With root /p/s, /p/s/a gives "a" and is accepted, while /p/s2 gives
// "../s2" and is not. Testing for "../" with its slash keeps a child named "..x" inside.
bool IsUnder(std::string_view root, std::string_view dir) {
  auto rel = filepath::Rel(filepath::Clean(root), filepath::Clean(dir));
  if (!rel.ok()) return false;
  const std::string& r = *rel;
  return r != ".." && r.rfind("../", 0) != 0 && !filepath::IsAbs(r);
}

// An empty working_dir gives no roots at all, rather than a .quelt/skills relative to the
// process's current folder.
Loader::Loader(std::string_view /*home*/, std::string_view working_dir, const Clock& clock)
    : Loader(working_dir.empty()
                 ? std::vector<std::string>{}
                 : std::vector<std::string>{filepath::Join(working_dir, ".quelt", "skills")},
             clock) {}

Loader::Loader(std::vector<std::string> roots, const Clock& clock)
    : skillsDirs_(std::move(roots)), clock_(clock) {}

// The watcher was created with a reference to this loader, so it has to stop before the members go
// away.
Loader::~Loader() { StopWatching(); }

void Loader::RegisterLocalBuiltins() {
  MutexLock m(mutationMu_);
  Skill s = ParseSkillFile(CreateWorkflowContent(), "create-workflow", "");
  s.Builtin = true;
  // Marked dynamic because no scan would find it on disk, and LoadSkills would drop it otherwise.
  s.dynamic = true;
  std::unique_lock l(mu_);
  for (Skill& existing : skills_) {
    if (existing.Name == s.Name) {
      // Replacing in place makes a repeated call harmless and keeps the entry's position.
      existing = std::move(s);
      return;
    }
  }
  skills_.push_back(std::move(s));
}

std::vector<Skill> Loader::LoadSkills() {
  MutexLock m(mutationMu_);
  std::set<std::string> names;
  std::set<std::string> realPaths;
  std::vector<Skill> scanned;
  for (const std::string& root : skillsDirs_) {
    auto entries = ReadDir(root);
    if (!entries.ok()) {
      log::Debug("no skills directory", "path", root);
      continue;
    }
    std::vector<DirEntry> list = std::move(*entries);
    // Sorting makes the result independent of directory order, and it decides which of two skills
    // with the same name is kept.
    std::sort(list.begin(), list.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    for (const DirEntry& e : list) {
      // A symlink is let through without checking its target. If it does not lead to a folder with
      // a SKILL.md, the read below fails and the entry is skipped.
      if (!e.IsDir() && !e.IsSymlink()) continue;
      if (e.name.empty() || e.name[0] == '.') continue;
      const std::string dir = root + "/" + e.name;
      const std::string file = dir + "/SKILL.md";
      auto text = ReadFile(file);
      if (!text.ok()) continue;
      Skill s = ParseSkillFile(*text, e.name, dir);
      // Compares the parsed name, not the folder's, so an earlier root takes precedence over a
      // later one.
      if (names.count(s.Name) != 0) continue;
      // Catches one file reached through two folders under different names. If the path cannot be
      // resolved, the skill is kept without this check.
      if (auto real = resolvedPath(file)) {
        if (realPaths.count(*real) != 0) {
          log::Debug("skipping symlinked duplicate skill", "name", s.Name, "path", file, "realpath",
                     *real);
          continue;
        }
        realPaths.insert(*real);
      }
      names.insert(s.Name);
      log::Info("loaded skill", "name", s.Name, "dir", root);
      scanned.push_back(std::move(s));
    }
  }

  std::unique_lock l(mu_);
  std::vector<Skill> next;
  std::set<std::string> dynamicNames;
  for (const Skill& s : skills_) {
    if (!s.dynamic) continue;
    next.push_back(s);
    dynamicNames.insert(s.Name);
  }
  for (Skill& s : scanned) {
    // A dynamic skill hides a scanned one of the same name.
    if (dynamicNames.count(s.Name) == 0) next.push_back(std::move(s));
  }
  // Keep the registry's order across rescans: known skills where they were, new ones after.
  std::map<std::string, size_t> before;
  for (size_t i = 0; i < skills_.size(); i++) before.emplace(skills_[i].Name, i);
  auto rank = [&](const Skill& s) {
    auto it = before.find(s.Name);
    return it == before.end() ? std::numeric_limits<size_t>::max() : it->second;
  };
  // With [b, x, a] registered, x dynamic, and a, b, c on disk, next starts as [x, a, b, c] with
  // ranks 1, 2, 0 and the maximum, and ends as [b, x, a, c]. The sort must be stable because new
  // skills share the maximum rank and should keep their scan order.
  std::stable_sort(next.begin(), next.end(),
                   [&](const Skill& a, const Skill& b) { return rank(a) < rank(b); });
  skills_ = std::move(next);
  return skills_;
}

// The entry is not marked dynamic, so a later LoadSkills keeps it only if the scan finds it too.
// With no roots, every folder is refused.
Error Loader::RegisterSkillFromDir(std::string_view dir) {
  bool under = false;
  for (const std::string& root : skillsDirs_) {
    if (IsUnder(root, dir)) {
      under = true;
      break;
    }
  }
  if (!under) return NewError("Skill directory is outside the project Skill root");
  return registerFromDir(dir, std::nullopt);
}

// The given name replaces the one in the file, and the entry becomes dynamic, so it outlives
// rescans wherever its folder is.
Error Loader::RegisterSkillFromDirAs(std::string_view dir, std::string_view runtime_name) {
  const std::string_view name = TrimSpace(runtime_name);
  if (name.empty()) return NewError("skill runtime name is required");
  return registerFromDir(dir, std::string(name));
}

Error Loader::registerFromDir(std::string_view dir, std::optional<std::string> runtime_name) {
  MutexLock m(mutationMu_);
  const std::string file = filepath::Join(dir, "SKILL.md");
  auto text = ReadFile(file);
  if (!text.ok()) return Errorf("read %s: %w", file, text.err());
  Skill s = ParseSkillFile(*text, filepath::Base(dir), dir);
  if (runtime_name) {
    s.Name = std::move(*runtime_name);
    s.dynamic = true;
  }
  std::unique_lock l(mu_);
  for (Skill& existing : skills_) {
    if (existing.Name != s.Name) continue;
    // A built-in name cannot be taken over; the error leaves the registry as it was.
    if (existing.Builtin) return Errorf("reserved builtin skill name %q", s.Name);
    // Logged before the move, which leaves s.Name unspecified.
    log::Info("re-registered skill", "name", s.Name, "dir", std::string(dir));
    existing = std::move(s);
    return Error();
  }
  log::Info("registered skill", "name", s.Name, "dir", std::string(dir));
  skills_.push_back(std::move(s));
  return Error();
}

void Loader::RegisterContent(std::string_view raw, std::string_view slug,
                             std::string_view runtime_name, std::string_view base_dir) {
  Skill s = ParseSkillFile(raw, slug, base_dir);
  s.Name = runtime_name;
  s.dynamic = true;
  std::unique_lock l(mu_);
  skills_.push_back(std::move(s));
}

// An existing entry wins over the snapshot, which is otherwise copied with its flags as they are.
void Loader::AddSnapshot(const Skill& skill) {
  std::unique_lock l(mu_);
  if (findSkill(skills_, skill.Name) != nullptr) return;
  skills_.push_back(skill);
}

int Loader::UnregisterSkillsUnderDir(std::string_view dir) {
  MutexLock m(mutationMu_);
  const std::string clean = filepath::Clean(dir);
  const std::string prefix = clean + "/";
  std::unique_lock l(mu_);
  const size_t before = skills_.size();
  std::erase_if(skills_, [&](const Skill& s) {
    if (s.Builtin) return false;
    const std::string base = filepath::Clean(s.BaseDir);
    // The prefix ends in a slash, so removing /s/a also removes /s/a/b but leaves /s/ab.
    return base == clean || base.rfind(prefix, 0) == 0;
  });
  return static_cast<int>(before - skills_.size());
}

// Returns a copy, so the text stays valid after the lock is released and the registry changes.
std::optional<std::string> Loader::GetSkill(std::string_view name) const {
  std::shared_lock l(mu_);
  if (const Skill* s = findSkill(skills_, name)) return s->Content;
  return std::nullopt;
}

std::optional<std::string> Loader::GetSkillBaseDir(std::string_view name) const {
  std::shared_lock l(mu_);
  if (const Skill* s = findSkill(skills_, name)) return s->BaseDir;
  return std::nullopt;
}

std::optional<std::string> Loader::GetSkillDeclaredName(std::string_view name) const {
  std::shared_lock l(mu_);
  if (const Skill* s = findSkill(skills_, name)) return s->DeclaredName;
  return std::nullopt;
}

std::vector<std::string> Loader::OnDemandSkillNames() const {
  std::shared_lock l(mu_);
  std::vector<std::string> out;
  out.reserve(skills_.size());
  for (const Skill& s : skills_) out.push_back(s.Name);
  return out;
}

std::vector<Skill> Loader::SkillsSnapshot() const {
  std::shared_lock l(mu_);
  return skills_;
}

std::unique_ptr<Loader> Loader::Rebased(std::string_view base_root) const {
  const std::string base(TrimSpace(base_root));
  // The copy has no roots, so nothing on disk feeds it; it holds just the skills put in below.
  auto out = std::make_unique<Loader>(std::vector<std::string>{}, clock_);
  std::shared_lock l(mu_);
  for (Skill s : skills_) {
    const std::string oldBase = s.BaseDir;
    s.BaseDir = filepath::Join(base, s.Slug);
    // Paths written into the text must follow the move: with base /w and slug pdf, mentions of the
    // old folder become /w/pdf. The old value is saved first because BaseDir has just been
    // overwritten, and an empty one gives nothing to search for.
    if (!oldBase.empty()) s.Content = ReplaceAll(s.Content, oldBase, s.BaseDir);
    out->skills_.push_back(std::move(s));
  }
  return out;
}

std::string Loader::BuildSkillsSummary() const {
  std::shared_lock l(mu_);
  // Without skills the result is empty, so the instructions are not sent with no list to follow
  // them.
  if (skills_.empty()) return "";
  std::string out =
      "The following skills are AVAILABLE but their full instructions are NOT currently in your "
      "context. "
      "Each one is a packaged workflow stored separately. "
      "When the user's request matches any skill description below, you MUST call "
      "`load_skill(name=\"...\")` to retrieve the full instructions BEFORE attempting the task. "
      "Do NOT guess what a skill does from its name alone \u2014 load it first.\n\n"
      "When `load_skill` returns a SKILL_DIR/base_dir, resolve files mentioned by the skill "
      "relative to that directory. For example, `references/foo.md`, `assets/...`, and "
      "`scripts/...` mean `SKILL_DIR/references/foo.md`, `SKILL_DIR/assets/...`, and "
      "`SKILL_DIR/scripts/...`. Use absolute paths with read_file/list_dir/exec, and load "
      "only the specific reference you need \u2014 do not bulk-read a whole references/ "
      "folder.\n\n";
  for (const Skill& s : skills_) {
    out += "- **" + s.Name + "**: " + s.Description + "\n";
    if (!s.WhenToUse.empty()) out += "  - When to use: " + s.WhenToUse + "\n";
  }
  return std::string(TrimSpace(out));
}

std::vector<Skill> Loader::ReloadSkills() {
  LoadSkills();
  std::function<void()> hook;
  {
    std::shared_lock l(mu_);
    // The hook is copied and then run with no lock held, so it may read or change the registry
    // without deadlock. The snapshot is taken after it and includes what it changed.
    hook = onReload_;
  }
  if (hook) hook();
  return SkillsSnapshot();
}

void Loader::SetReloadHook(std::function<void()> hook) {
  std::unique_lock l(mu_);
  onReload_ = std::move(hook);
}

Error Loader::StartWatching() {
  MutexLock l(watcherMu_);
  // A second call is a successful no-op while a watcher exists.
  if (watcher_) return Error();
  auto w = Watcher::Create(*this, clock_);
  if (!w.ok()) return w.err();
  for (const std::string& root : skillsDirs_) {
    // A root that cannot be watched is logged and passed over, so the others still are.
    if (Error err = (*w)->AddRecursive(root)) {
      log::Warn("skill watcher: failed to add dir", "dir", root, "error", err);
    }
  }
  (*w)->Start();
  // Set last, so a failed Create leaves no watcher and a later call can try again.
  watcher_ = std::move(*w);
  std::string dirs = "[";
  for (size_t i = 0; i < skillsDirs_.size(); i++) {
    if (i > 0) dirs += " ";
    dirs += skillsDirs_[i];
  }
  dirs += "]";
  log::Info("skill hot-reload watcher started", "dirs", dirs);
  return Error();
}

void Loader::StopWatching() {
  std::unique_ptr<Watcher> w;
  {
    MutexLock l(watcherMu_);
    // Ownership is taken under the lock but Stop runs outside it. A second or concurrent call
    // finds null and does nothing.
    w = std::move(watcher_);
  }
  if (w) w->Stop();
}

}  // namespace quelt::skills
