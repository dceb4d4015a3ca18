/*
 * Passes the stored default model and effort to a resolver and stores the answer if it differs.
 * Reading, resolving and writing happen under one write lock, so the answer is applied to the same
 * values the resolver saw. An error at any step returns before the write.
 */
#include "desktop/model_selection.h"

#include <vector>

namespace quelt::desktop {

Result<Settings> NormalizeSettingsModel(const Store& s, const ModelResolver& resolve) {
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  QUELT_ASSIGN_OR_RETURN(Settings cur, readSettingsLocked(s));
  QUELT_ASSIGN_OR_RETURN(ModelChoice choice, resolve(cur.DefaultModel, cur.DefaultReasoningEffort));
  // An unchanged choice returns without touching the file.
  if (choice.Model == cur.DefaultModel && choice.ReasoningEffort == cur.DefaultReasoningEffort) {
    return cur;
  }
  cur.DefaultModel = choice.Model;
  cur.DefaultReasoningEffort = choice.ReasoningEffort;
  QUELT_RETURN_IF_ERROR(saveUserSettingsLocked(s, cur));
  return cur;
}

Result<Project> NormalizeProjectModel(const Store& s, std::string_view id,
                                      const ModelResolver& resolve) {
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  std::vector<Project> list;
  QUELT_RETURN_IF_ERROR(s.readJSON(kProjectsFile, &list));
  for (Project& p : list) {
    if (p.ID != id) continue;
    // Checked before the resolver runs, so a remote project costs no resolver call.
    if (p.Remote) return NewError("remote model belongs to its execution server");
    QUELT_ASSIGN_OR_RETURN(ModelChoice choice, resolve(p.DefaultModel, p.DefaultReasoningEffort));
    if (choice.Model == p.DefaultModel && choice.ReasoningEffort == p.DefaultReasoningEffort) {
      return p;
    }
    p.DefaultModel = choice.Model;
    p.DefaultReasoningEffort = choice.ReasoningEffort;
    // p refers into list, so writing list stores the new choice; UpdatedAt is left alone.
    QUELT_RETURN_IF_ERROR(s.writeJSON(kProjectsFile, list));
    return p;
  }
  return NewError("project not found");
}

}  // namespace quelt::desktop
