/*
 * Keeps two JSON lists in the desktop store, one of skills and one of MCP servers. Listing and
 * lookup take the store's read lock and hand back copies. A change goes through changeList, which
 * loads the list, passes it to a callback and saves the result under one write lock. The callback
 * finds its entry by slug, or by slug or server name for MCP servers, and can return an error to
 * stop before the write. changeSkill and changeMCP build on this for edits to a single entry that
 * must already exist.
 */
#include "desktop/installed.h"

#include <algorithm>

#include "base/format.h"
#include "base/time.h"

namespace quelt::desktop {
namespace {

int64_t nowMillis() { return Time::Now().UnixMilli(); }

Error skillMissing(std::string_view slug) {
  return NewError("skill not installed: " + std::string(slug));
}
Error mcpMissing(std::string_view key) {
  return NewError("mcp not installed: " + std::string(key));
}

// Takes no lock itself, because changeList calls it with the write lock already held. A caller
// must hold the read or the write lock while this runs.
template <class T>
Result<std::vector<T>> readList(const Store& s, std::string_view name) {
  std::vector<T> list;
  QUELT_RETURN_IF_ERROR(s.readJSON(name, &list));
  return list;
}

// Reads the list under the write lock, lets change edit it (an error ends the operation with
// nothing written) and writes it back.
template <class T, class Fn>
Error changeList(const Store& s, std::string_view name, Fn change) {
  // The lock object lives to the end of the function, so it still covers writeJSON in the return
  // statement.
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  QUELT_ASSIGN_OR_RETURN(std::vector<T> list, readList<T>(s, name));
  QUELT_RETURN_IF_ERROR(change(list));
  return s.writeJSON(name, list);
}

// Gives the first match or list.end(). The iterator points into the caller's list, so an insert or
// erase there makes it unusable.
auto skillBySlug(std::vector<InstalledSkill>& list, std::string_view slug) {
  return std::find_if(list.begin(), list.end(),
                      [&](const InstalledSkill& k) { return k.Slug == slug; });
}

// Tries the key against both fields of an entry before moving to the next, so the earliest entry
// wins whichever field matched. With {slug a, server x} before {slug x, server y}, key x finds the
// first.
auto mcpByKey(std::vector<InstalledMCP>& list, std::string_view key) {
  return std::find_if(list.begin(), list.end(),
                      [&](const InstalledMCP& m) { return m.Slug == key || m.ServerName == key; });
}

}  // namespace

Result<std::vector<InstalledSkill>> ListInstalledSkills(const Store& s) {
  // The guard outlives the building of the return value, so the whole read happens under the lock.
  auto guard = s.lockForRead();
  return readList<InstalledSkill>(s, kInstalledSkillsFile);
}

Result<InstalledSkill> RecordInstalledSkill(const Store& s, InstalledSkill skill) {
  QUELT_RETURN_IF_ERROR(changeList<InstalledSkill>(
      s, kInstalledSkillsFile, [&](std::vector<InstalledSkill>& list) -> Error {
        // One clock reading serves both stamps, so a new entry passed with InstalledAt 0 gets
        // equal installed and updated times.
        const int64_t now = nowMillis();
        skill.UpdatedAt = now;
        skill.Enabled = true;
        if (auto it = skillBySlug(list, skill.Slug); it != list.end()) {
          // Must run before the entry is overwritten, since the old time is read from it. With
          // 1000 stored and a call at 5000, passing 0 keeps installed_at 1000 and sets updated_at
          // 5000; passing 3000 stores 3000.
          if (skill.InstalledAt == 0) skill.InstalledAt = it->InstalledAt;
          *it = skill;
        } else {
          if (skill.InstalledAt == 0) skill.InstalledAt = now;
          list.insert(list.begin(), skill);
        }
        return {};
      }));
  // The callback captured skill by reference, so this returns the record as stored, with its
  // stamps and enabled flag filled in.
  return skill;
}

namespace {
// Applies edit to the skill with this slug and returns the entry as saved. An unknown slug is an
// error and leaves the file unwritten.
template <class Fn>
Result<InstalledSkill> changeSkill(const Store& s, std::string_view slug, Fn edit) {
  InstalledSkill out;
  QUELT_RETURN_IF_ERROR(changeList<InstalledSkill>(s, kInstalledSkillsFile,
                                                   [&](std::vector<InstalledSkill>& list) -> Error {
                                                     auto it = skillBySlug(list, slug);
                                                     if (it == list.end())
                                                       return skillMissing(slug);
                                                     edit(*it);
                                                     it->UpdatedAt = nowMillis();
                                                     // Copied after the stamp because the list is gone
                                                     // once changeList returns. If the write then fails,
                                                     // the copy is dropped and the error returned.
                                                     out = *it;
                                                     return {};
                                                   }));
  return out;
}

// The MCP counterpart of changeSkill; key may be a slug or a server name. edit should leave
// UpdatedAt alone, as it is overwritten right after.
template <class Fn>
Result<InstalledMCP> changeMCP(const Store& s, std::string_view key, Fn edit) {
  InstalledMCP out;
  QUELT_RETURN_IF_ERROR(changeList<InstalledMCP>(s, kInstalledMCPsFile,
                                                 [&](std::vector<InstalledMCP>& list) -> Error {
                                                   auto it = mcpByKey(list, key);
                                                   if (it == list.end()) return mcpMissing(key);
                                                   edit(*it);
                                                   it->UpdatedAt = nowMillis();
                                                   out = *it;
                                                   return {};
                                                 }));
  return out;
}
}  // namespace

Result<InstalledSkill> UpdateInstalledSkillSecurityStatus(const Store& s, std::string_view slug,
                                                          std::string_view status) {
  return changeSkill(s, slug, [&](InstalledSkill& k) { k.SecurityStatus = std::string(status); });
}

Result<InstalledSkill> SetInstalledSkillEnabled(const Store& s, std::string_view slug,
                                                bool enabled) {
  return changeSkill(s, slug, [&](InstalledSkill& k) { k.Enabled = enabled; });
}

Error RemoveInstalledSkill(const Store& s, std::string_view slug) {
  return changeList<InstalledSkill>(s, kInstalledSkillsFile,
                                    [&](std::vector<InstalledSkill>& list) -> Error {
                                      auto it = skillBySlug(list, slug);
                                      // Removing an absent skill is an error, so a second removal
                                      // of the same slug fails.
                                      if (it == list.end()) return skillMissing(slug);
                                      list.erase(it);
                                      return {};
                                    });
}

Result<std::vector<InstalledMCP>> ListInstalledMCPs(const Store& s) {
  auto guard = s.lockForRead();
  return readList<InstalledMCP>(s, kInstalledMCPsFile);
}

Result<InstalledMCP> GetInstalledMCP(const Store& s, std::string_view key) {
  auto guard = s.lockForRead();
  QUELT_ASSIGN_OR_RETURN(std::vector<InstalledMCP> list,
                         readList<InstalledMCP>(s, kInstalledMCPsFile));
  auto it = mcpByKey(list, key);
  if (it == list.end()) return mcpMissing(key);
  // Returns a copy, since the list the iterator points into ends with this function.
  return *it;
}

Result<InstalledMCP> RecordInstalledMCP(const Store& s, InstalledMCP mcp) {
  QUELT_RETURN_IF_ERROR(changeList<InstalledMCP>(
      s, kInstalledMCPsFile, [&](std::vector<InstalledMCP>& list) -> Error {
        const int64_t now = nowMillis();
        mcp.UpdatedAt = now;
        mcp.Enabled = true;
        // Compares slug with slug and server name with server name, never crosswise as mcpByKey
        // does. Recording {slug b, server x} over a stored {slug a, server x} therefore replaces
        // that entry, slug included.
        auto it = std::find_if(list.begin(), list.end(), [&](const InstalledMCP& m) {
          return m.Slug == mcp.Slug || m.ServerName == mcp.ServerName;
        });
        if (it != list.end()) {
          // As for skills, the first install time has to be taken over before the old entry is
          // replaced.
          if (mcp.InstalledAt == 0) mcp.InstalledAt = it->InstalledAt;
          *it = mcp;
        } else {
          if (mcp.InstalledAt == 0) mcp.InstalledAt = now;
          list.insert(list.begin(), mcp);
        }
        return {};
      }));
  return mcp;
}

Result<InstalledMCP> SetInstalledMCPEnabled(const Store& s, std::string_view key, bool enabled) {
  return changeMCP(s, key, [&](InstalledMCP& m) {
    m.Enabled = enabled;
    if (enabled) m.LastError.clear();
  });
}

Error RemoveInstalledMCP(const Store& s, std::string_view key) {
  return changeList<InstalledMCP>(s, kInstalledMCPsFile,
                                  [&](std::vector<InstalledMCP>& list) -> Error {
                                    auto it = mcpByKey(list, key);
                                    if (it == list.end()) return mcpMissing(key);
                                    list.erase(it);
                                    return {};
                                  });
}

}  // namespace quelt::desktop
