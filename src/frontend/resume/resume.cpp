/*
 * Picks a session by id in one pass over the list, where an exact id ends the search at once and
 * prefix matches are only collected, and refuses sessions that do not run on this computer.
 */
#include "frontend/resume/resume.h"

#include <string>

#include "base/format.h"
#include "base/strings.h"

namespace quelt::resume {
namespace {

// How many ids an ambiguity error lists before it ends the list with an ellipsis.
constexpr size_t kListedCandidates = 5;

}  // namespace

Result<protocol::Session> Find(const std::vector<protocol::Session>& sessions,
                               std::string_view want, std::string_view skip) {
  want = TrimSpace(want);
  if (want.empty()) return Errorf("%w: empty session id", ErrNoMatch);
  // Points into the caller's list, so prefix matches are not copied while the search goes on.
  std::vector<const protocol::Session*> matches;
  for (const protocol::Session& s : sessions) {
    if (s.Archived || (!skip.empty() && s.ID == skip)) continue;
    if (s.ID == want) return s;
    // One prefix match is not yet an answer: a later session may match exactly or make the prefix
    // ambiguous.
    if (s.ID.starts_with(want)) matches.push_back(&s);
  }
  if (matches.size() == 1) return *matches.front();
  if (matches.empty()) return Errorf("%w %q", ErrNoMatch, want);
  std::string listed;
  for (size_t i = 0; i < matches.size() && i < kListedCandidates; ++i) {
    if (i > 0) listed += ", ";
    listed += matches[i]->ID;
  }
  if (matches.size() > kListedCandidates) listed += ", …";
  return Errorf("%w %q (%d sessions: %s)", ErrAmbiguous, want, matches.size(), listed);
}

Error CheckLocal(const protocol::Session& session) {
  if (session.Remote.has_value()) return ErrRemoteSession;
  if (session.ExecutionTarget == "cloud" || session.CloudOnly) return ErrCloudSession;
  return Error();
}

}  // namespace quelt::resume
