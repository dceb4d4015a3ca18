// Where a session works: the launch folder, a stored session's project or worktree folder, or its
// own workspace; and the binding of a session to a desktop project.
#include <limits.h>
#include <stdlib.h>

#include "agent/agent.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/regexp.h"
#include "base/strings.h"
#include "frontend/resume/resume.h"
#include "frontend/tui/model.h"
#include "protocol/conversation_ops.h"

namespace quelt::tui {

namespace {

constexpr auto bindTimeout = std::chrono::seconds(20);

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// A path that can't be read by Stat counts as no folder.
bool isFolder(const std::string& path) {
  Result<FileInfo> fi = Stat(path);
  return fi.ok() && fi->IsDir();
}

// (?m) lets ^ and $ match at each line, so the first "name:" line with a value is captured. The
// gap allows only spaces and tabs, which keeps the match from running on to the next line.
const Regexp& referenceNameRe() {
  static const Regexp re = Regexp::MustCompile(R"((?m)^name:[ \t]*(.+)$)");
  return re;
}

}  // namespace

// Returns the absolute path with symlinks resolved, or an error when the path is blank, doesn't
// exist or isn't a directory. Clean works on the text before realpath follows links, so
// "link/../proj" becomes "proj" whatever the link points to.
Result<std::string> projectFolder(std::string_view path) {
  if (Blank(path)) return Errorf("no folder is set");
  QUELT_ASSIGN_OR_RETURN(std::string abs, filepath::Abs(filepath::Clean(path)));
  char buf[PATH_MAX];
  if (::realpath(abs.c_str(), buf) == nullptr) return PathErr("realpath", abs, errno);
  std::string resolved = buf;
  QUELT_ASSIGN_OR_RETURN(FileInfo fi, Stat(resolved));
  if (!fi.IsDir()) return Errorf("not a directory");
  return resolved;
}

// Unusable paths are dropped without an error; the rest keep their order, in resolved form.
std::vector<std::string> existingFolders(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    Result<std::string> dir = projectFolder(p);
    if (dir.ok()) out.push_back(*dir);
  }
  return out;
}

std::vector<std::string> extraFolders(const std::shared_ptr<const projectRef>& p) {
  return p ? p->extra : std::vector<std::string>{};
}

// The flag tells whether the text is a stored automatic message. The prefixes leave out the
// closing bracket because more text, such as a count, can stand before it.
std::pair<std::string, bool> goalNotice(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.starts_with("[目标自动继续")) return {Text("◎ continuing toward the goal"), true};
  if (t.starts_with("[后台任务完成")) {
    return {Text("✓ background task finished; continuing"), true};
  }
  return {"", false};
}

// Returns the message before the reference block and the workflow's name. Without a block the text
// comes back whole with an empty name; a block with no name line gets the generic "workflow".
std::pair<std::string, std::string> splitWorkflowReference(std::string_view text) {
  size_t at = text.find("\n\n<quelt-workflow-reference>");
  if (at == std::string_view::npos) return {std::string(text), ""};
  std::string name = Text("workflow");
  // Skips the two newlines so the block starts at its tag. Searching only the block keeps a
  // "name:" line in the user's own message from being taken.
  std::string_view block = text.substr(at + 2);
  std::vector<std::optional<std::string>> m = referenceNameRe().FindStringSubmatch(block);
  if (m.size() > 1 && m[1]) {
    std::string value(TrimSpace(*m[1]));
    std::string decoded;
    if (!json::Unmarshal(value, &decoded) && !Blank(decoded)) {
      name = decoded;
    } else {
      std::string_view v = value;
      while (v.starts_with('"')) v.remove_prefix(1);
      while (v.ends_with('"')) v.remove_suffix(1);
      name = std::string(v);
    }
  }
  return {std::string(text.substr(0, at)), name};
}

sessionPlace model::launchPlace() const { return sessionPlace{launchDir, launchDir, nullptr, ""}; }

void model::applyPlace(const sessionPlace& p) {
  // The comparison has to come before the assignments below. The mention index covers the old
  // folders, so it is dropped when the working folder or the extra folders differ, and kept
  // otherwise.
  if (p.workdir != workdir || tui::extraFolders(p.project) != tui::extraFolders(project)) {
    files.clear();
    fileMatches.clear();
  }
  workdir = p.workdir;
  override = p.override;
  project = p.project;
  extraFolders = tui::extraFolders(project);
}

std::string model::sessionDir(const std::string& id) const {
  if (!ag) return "";
  return filepath::Dir(ag->SessionWorkspace(id));
}

// Finds the one local project that lists the session. No store or no listing project gives an
// empty optional; two projects with different IDs give a conflict error.
Result<std::optional<Project>> model::localProjectFor(const std::string& id) {
  if (!projects) return std::optional<Project>();
  Result<std::vector<Project>> list = projects->ListProjectsIncludingHidden();
  if (!list.ok()) return Errorf("read desktop projects: %w", list.err());
  std::optional<Project> found;
  for (const Project& p : *list) {
    // A project is passed over only when it is marked remote and names both its device and its
    // remote project.
    if (p.Remote && !Blank(p.RemoteDeviceID) && !Blank(p.RemoteProjectID)) continue;
    for (const auto& sid : p.SessionIDs) {
      if (sid != id) continue;
      if (found && found->ID != p.ID) return errProjectConflict;
      found = p;
      // One hit per project is enough, so a session listed twice in the same project is no
      // conflict.
      break;
    }
  }
  return found;
}

// True comes only with a folder that exists. False with a note means a worktree is recorded but
// gone; false without a note means none is recorded.
std::pair<sessionPlace, bool> model::worktreePlace(const std::string& id) const {
  auto it = worktrees.find(id);
  if (it == worktrees.end()) return {sessionPlace{}, false};
  if (isFolder(it->second)) return {sessionPlace{it->second, it->second, nullptr, ""}, true};
  sessionPlace gone;
  gone.note = Sprintf(Text("its worktree %s is gone; running in the launch directory"),
                      shortPath(it->second, home));
  return {gone, false};
}

// Tries places in a fixed order: worktree, project folder, the agent's workspace root, launch
// folder. Remote sessions and project mismatches are refused before that, so a live worktree
// doesn't hide a broken binding.
Result<sessionPlace> model::placeFor(const protocol::Session& s) {
  if (Error err = resume::CheckLocal(s)) return err;
  QUELT_ASSIGN_OR_RETURN(std::optional<Project> found, localProjectFor(s.ID));
  if (s.Project && !Blank(s.Project->ProjectID)) {
    if (!found) return errProjectMissing;
    if (found->ID != s.Project->ProjectID) return errProjectConflict;
  }
  auto [tree, usable] = worktreePlace(s.ID);
  if (usable) return tree;
  // A vanished worktree leads to the launch folder with a note, even when a project lists the
  // session.
  if (!tree.note.empty()) {
    sessionPlace p = launchPlace();
    p.note = tree.note;
    return p;
  }
  if (found) {
    Result<std::string> dir = projectFolder(found->FolderPath);
    // A project folder that can't be used is an error, not a reason to fall back, so the session
    // won't quietly work somewhere else.
    if (!dir.ok()) {
      return Errorf("project %q folder is unavailable: %w", found->Title, dir.err());
    }
    auto ref = std::make_shared<projectRef>();
    ref->id = found->ID;
    ref->title = found->Title;
    ref->extra = existingFolders(found->ExtraFolders);
    // extra holds just the folders that exist now; declared keeps the project's full list, which
    // is what bindProjectCmd sends.
    ref->declared = found->ExtraFolders;
    return sessionPlace{*dir, *dir, ref, ""};
  }
  if (!ag) return launchPlace();
  std::string own = filepath::Join(sessionDir(s.ID), "workspace");
  std::string root = ag->SessionWorkspaceRoot(s.ID);
  // A root other than the session's default workspace becomes the working folder, but override
  // stays empty.
  if (!root.empty() && root != own) return sessionPlace{root, "", nullptr, ""};
  sessionPlace p = launchPlace();
  Result<std::vector<DirEntry>> entries = ReadDir(own);
  // An absent or unreadable folder simply means no note.
  if (entries.ok() && !entries->empty()) {
    p.note = Sprintf(Text("files this session made earlier stay in %s"), shortPath(own, home));
  }
  return p;
}

// Returns null without a project, agent or store. The command holds its own shared pointers and
// copies, so it doesn't touch the model when it runs later.
Cmd model::bindProjectCmd(const std::string& id, std::shared_ptr<const projectRef> ref) {
  if (!ref || !ag || !projects) return nullptr;
  std::shared_ptr<agent::Agent> a = ag;
  std::shared_ptr<ProjectStore> store = projects;
  return [a, id, ref, store](const Context& ctx) -> Msg {
    auto op = std::make_shared<protocol::OpUpdateSessionMetadata>();
    op->ID = newOpID("req");
    op->SessionID = id;
    protocol::SessionProject patch;
    patch.ProjectID = ref->id;
    patch.ProjectTitle = ref->title;
    patch.Bound = true;
    patch.AdditionalDirectories = ref->declared;
    op->Patch.Project = patch;
    Msg answer = requestCmdTimeout(a, "bind_project", op, ref->title, bindTimeout)(ctx);
    auto r = std::any_cast<requestResultMsg>(answer);
    r.ev = nullptr;
    // The desktop store is updated only after the agent accepted the change; a store failure then
    // becomes the result's error.
    if (!r.err) {
      Result<Project> bound = store->AddProjectSession(ref->id, id);
      if (!bound.ok()) r.err = bound.err();
    }
    return r;
  };
}

std::string model::placeLine() const {
  if (!project) return Sprintf(Text("working in %s"), shortPath(workdir, home));
  std::string out =
      Sprintf(Text("working in %s (project %q)"), shortPath(workdir, home), project->title);
  for (const auto& f : project->extra) out += "\n" + Sprintf(Text("  also %s"), shortPath(f, home));
  return out;
}

}  // namespace quelt::tui
