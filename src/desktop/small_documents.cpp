/*
 * Keeps several small JSON documents in the store's directory: records saved whole, a list of
 * named domains and a map of session aliases. Whole records pass through getDoc and saveDoc, which
 * take the lock for a single read or write. Changes to the list or the map hold one write lock
 * from read to write, so a save by another caller cannot slip in between and be lost. The alias
 * map is validated on each read and kept flat, so one lookup reaches the final session.
 */
#include "desktop/small_documents.h"

#include <algorithm>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"

namespace quelt::desktop {
namespace {

constexpr std::string_view kOnboardingFile = "onboarding.json";
constexpr std::string_view kLoadoutFile = "loadout.json";
constexpr std::string_view kSkillDefaultsFile = "skill-defaults.json";
constexpr std::string_view kSavedDomainsFile = "saved-domains.json";

int64_t nowMillis() { return Time::Now().UnixMilli(); }

// The lock ends with this read, so an update based on the old content must not start here; it
// needs the write lock first, as in SaveSavedDomain.
template <class T>
Result<T> getDoc(const Store& s, std::string_view name) {
  auto guard = s.lockForRead();
  T v;
  QUELT_RETURN_IF_ERROR(s.readJSON(name, &v));
  return v;
}

template <class T>
Result<T> saveDoc(const Store& s, std::string_view name, const T& v) {
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  QUELT_RETURN_IF_ERROR(s.writeJSON(name, v));
  return v;
}

// Version 1 and an engaged map are what readLinksLocked demands, so a file first written from this
// value can be read again.
RemoteSessionLinks emptyLinks() {
  return RemoteSessionLinks{.Version = 1, .Links = std::map<std::string, std::string>{}};
}

// The caller holds the lock. A missing file is an empty map without error; content that fails to
// decode or validate returns an error and no links, so LinkRemoteSession stops before overwriting
// it.
LinksResult readLinksLocked(const Store& s) {
  Result<std::string> data = ReadFile(filepath::Join(s.dir(), kRemoteSessionLinksFile));
  if (!data.ok()) {
    if (Is(data.err(), ErrNotExist)) return {emptyLinks(), {}};
    return {emptyLinks(),
            WrapWithText("read remote session links: " + data.err().Message(), {data.err()})};
  }
  RemoteSessionLinks links;
  if (Error err = json::Unmarshal(*data, &links)) {
    return {{}, WrapWithText("decode remote session links: " + err.Message(), {err})};
  }
  if (links.Version != 1 || !links.Links) {
    return {{}, NewError("unsupported or invalid remote session links")};
  }
  for (const auto& [src, dst] : *links.Links) {
    if (!validRemoteSessionLinkID(src) || !validRemoteSessionLinkID(dst) || src == dst) {
      return {{}, NewError("invalid remote session link")};
    }
  }
  // Rejects chains and cycles: with a->b and b->c, the target b is also a key.
  for (const auto& [src, dst] : *links.Links) {
    if (links.Links->contains(dst)) {
      return {{}, NewError("remote session links must point directly to canonical sessions")};
    }
  }
  return {links, {}};
}

}  // namespace

Result<Onboarding> GetOnboarding(const Store& s) { return getDoc<Onboarding>(s, kOnboardingFile); }
Result<Onboarding> SaveOnboarding(const Store& s, const Onboarding& v) {
  return saveDoc(s, kOnboardingFile, v);
}

// Defaults are filled into the returned copy and not written back.
Result<Loadout> GetLoadout(const Store& s) {
  QUELT_ASSIGN_OR_RETURN(Loadout v, getDoc<Loadout>(s, kLoadoutFile));
  if (v.ID.empty()) v.ID = "default";
  if (!v.Items) v.Items.emplace();
  return v;
}

Result<Loadout> SaveLoadout(const Store& s, Loadout v) {
  if (v.ID.empty()) v.ID = "default";
  if (!v.Items) v.Items.emplace();
  v.UpdatedAt = nowMillis();
  return saveDoc(s, kLoadoutFile, v);
}

Result<SkillDefaultsState> GetSkillDefaultsState(const Store& s) {
  return getDoc<SkillDefaultsState>(s, kSkillDefaultsFile);
}
Result<SkillDefaultsState> SaveSkillDefaultsState(const Store& s, const SkillDefaultsState& v) {
  return saveDoc(s, kSkillDefaultsFile, v);
}

Result<std::vector<SavedDomain>> ListSavedDomains(const Store& s) {
  return getDoc<std::vector<SavedDomain>>(s, kSavedDomainsFile);
}

// Names are compared exactly after trimming. A match is replaced in place and keeps its position;
// a new name goes to the end. UpdatedAt from the caller is overwritten.
Result<SavedDomain> SaveSavedDomain(const Store& s, SavedDomain v) {
  v.Name = std::string(TrimSpace(v.Name));
  if (v.Name.empty()) return NewError("domain name is required");
  if (!v.Items) v.Items.emplace();
  v.UpdatedAt = nowMillis();
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  std::vector<SavedDomain> list;
  QUELT_RETURN_IF_ERROR(s.readJSON(kSavedDomainsFile, &list));
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const SavedDomain& d) { return d.Name == v.Name; });
  if (it != list.end()) {
    *it = v;
  } else {
    list.push_back(v);
  }
  QUELT_RETURN_IF_ERROR(s.writeJSON(kSavedDomainsFile, list));
  return v;
}

// The name is trimmed because saved names are. A name that matches nothing is no error, and the
// list is still rewritten.
Error DeleteSavedDomain(const Store& s, std::string_view name) {
  const std::string key(TrimSpace(name));
  QUELT_ASSIGN_OR_RETURN(Store::WriteLock lock, s.lockForWrite());
  std::optional<std::vector<SavedDomain>> list;
  list.emplace();
  QUELT_RETURN_IF_ERROR(s.readJSON(kSavedDomainsFile, &*list));
  std::erase_if(*list, [&](const SavedDomain& d) { return d.Name == key; });
  return s.writeJSON(kSavedDomainsFile, list);  // an engaged list writes [] when empty
}

bool validRemoteSessionLinkID(std::string_view id) {
  if (id.empty() || id.size() > 1024 || TrimSpace(id) != id) return false;
  // The explicit length is needed because the set starts with a NUL, which would otherwise end the
  // string at once.
  return id.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

LinksResult ReadRemoteSessionLinks(const Store& s) {
  auto guard = s.lockForRead();
  return readLinksLocked(s);
}

// Makes source an alias of destination. Without replace, it refuses to redirect an existing alias
// or to target one. Errors found before saving return the links as read, since the edits are made
// on a copy.
LinksResult LinkRemoteSession(const Store& s, std::string_view source, std::string_view destination,
                              bool replace) {
  Result<Store::WriteLock> lock = s.lockForWrite();
  if (!lock.ok()) return {{}, lock.err()};
  LinksResult read = readLinksLocked(s);
  if (read.Err) return read;
  RemoteSessionLinks links = read.Links;
  if (!validRemoteSessionLinkID(source) || !validRemoteSessionLinkID(destination)) {
    return {links, NewError("invalid remote session link ID")};
  }
  std::map<std::string, std::string>& m = *links.Links;
  const std::string src(source), dst(destination);
  auto existing = m.find(src);
  // The session that source resolves to now, or source itself. It is copied because the erase
  // below may remove the entry it came from.
  const std::string current = existing != m.end() ? existing->second : src;
  if (existing != m.end() && !replace && current != dst) {
    return {read.Links, NewError("remote session link already has another destination")};
  }
  if (m.contains(dst)) {
    if (!replace) return {read.Links, NewError("remote session link destination is an alias")};
    // The destination must stop being an alias to become a final target. With a->b, linking b to a
    // drops the old entry and leaves b->a.
    m.erase(dst);
  }
  if (dst != current) {
    // Moves the aliases of the old target too: with a->b, linking b to c gives a->c and b->c, not
    // a chain.
    for (auto& [from, to] : m) {
      if (to == current) to = dst;
    }
    // The old target becomes an alias as well: with a->b and x->b, replacing a's link by c leaves
    // a, x and b all pointing to c.
    if (replace && current != src) m[current] = dst;
  }
  // Linking a session to itself stores no entry, as readLinksLocked would reject one.
  if (src != dst) m[src] = dst;

  Error err;
  Result<std::string> data = json::MarshalIndent(links, "", "  ");
  if (!data.ok()) {
    err = data.err();
  } else {
    err = WriteAtomicFile(filepath::Join(s.dir(), kRemoteSessionLinksFile), *data + "\n", 0600);
  }
  if (err) {
    // After a failed save the file is read again, so the caller gets the links on disk rather than
    // the unsaved edits.
    LinksResult back = readLinksLocked(s);
    if (back.Err) {
      return {{},
              WrapWithText("save remote session links: " + err.Message() +
                               " (readback: " + back.Err.Message() + ")",
                           {err})};
    }
    return {back.Links, WrapWithText("save remote session links: " + err.Message(), {err})};
  }
  return {links, {}};
}

}  // namespace quelt::desktop
