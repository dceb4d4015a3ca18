// The console's global search: one query over the projects, the conversations (titles and
// message texts) and the schedules, answered as one flat list in collection order.
//
// Mirrors of an SSH server space are never visible here (no SSH remote manager verifies one),
// and the set of configured SSH hosts is unknown, so nothing is dropped on that account.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/log.h"
#include "base/strings.h"
#include "desktop/projects.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"

namespace quelt::appserver {
namespace {

// Runs one search in three passes that append to a single result array, each filtering with the
// same lowered query. Projects and conversations also pass a visibility check made under the
// mirror lock, and conversations are searched by asking the agent for each one's content in turn.
// A missing agent or an unavailable session catalogue ends the whole search with an error, while
// other failures only leave out what could not be read. The answer is written once, at the end, so
// an early return drops the results gathered so far.
constexpr size_t kMaxSearchRunes = 500;

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. "é" is the
// bytes C3 A9: C3 is counted and A9 is not, which gives 1.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The query must already be lowered, since only the text is lowered here. An empty query would
// match any text, which is why the handler answers it before searching.
bool matches(std::string_view text, std::string_view lowered_query) {
  return ToLower(text).find(lowered_query) != std::string::npos;
}

}  // namespace

// Null means that there is no search here. The callable holds the server weakly and writes nothing
// once the server is gone.
net::Handler Server::searchHandler(std::string_view handler) {
  // Web mode searches its users' cloud data in the hosted service.
  if (WebMode() || handler != "handleSearch") return nullptr;
  std::weak_ptr<Server> self = weak_from_this();
  return [self](net::ResponseWriter& w, net::Request& r) {
    if (std::shared_ptr<Server> s = self.lock()) s->handleSearch(w, r);
  };
}

void Server::handleSearch(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  const std::string query = ToLower(TrimSpace(r.Query().Get("q")));
  // Measured after trimming and in characters, so 500 Chinese characters pass although they take
  // 1500 bytes.
  if (runeCount(query) > kMaxSearchRunes) {
    return writeJSON(w, 400, json::Value{{"error", "搜索词不能超过 500 字"}});
  }
  json::Value results = json::Value::array();
  if (query.empty()) return writeJSON(w, 200, json::Value{{"results", results}});

  {
    // The block ends the lock before the agent is asked, so that a slow session search does not
    // hold up writers of the mirror state.
    std::shared_lock lock(remoteMirrorMu_);
    std::vector<desktop::Project> projects;
    if (desktopStore_) {
      projects = desktop::ListProjects(*desktopStore_).value_or(std::vector<desktop::Project>());
    }
    for (const desktop::Project& p : projects) {
      if (!projectMirrorVisible(p.Remote)) continue;
      // The newline keeps a match from running over from the title into the description: "ab" and
      // "cd" do not match "bc".
      if (!matches(p.Title + "\n" + p.Description, query)) continue;
      results.push_back({{"type", "project"},
                         {"id", p.ID},
                         {"title", p.Title},
                         {"description", p.Description},
                         {"folder_path", p.FolderPath},
                         {"updated_at", p.UpdatedAt},
                         {"remote_device_id", p.Remote ? p.Remote->DeviceID : ""}});
    }
  }

  if (!agent_) return writeRequestError(w, 500, NewError("agent unavailable"));
  auto op = std::make_unique<protocol::OpListSessions>();
  op->ID = nextOpID("search_sessions");
  Result<agent::EventPtr> answer = agent_->Request(r.Context(), std::move(op));
  if (!answer.ok()) return writeRequestError(w, 500, answer.err());
  std::vector<protocol::Session> sessions;
  if (auto* list = dynamic_cast<const protocol::EventSessionListUpdate*>(answer->get())) {
    sessions = list->Sessions;
  } else if (auto* e = dynamic_cast<const protocol::EventError*>(answer->get())) {
    // Only this code fails the search. Other error events are logged and leave the sessions empty,
    // so projects and schedules are still answered.
    if (e->Code == "session_catalog_unavailable") {
      return writeJSON(w, 503, json::Value{{"error", "session catalog unavailable"}});
    }
    log::Warn("search skipped sessions: the session list failed", "error", e->Message);
  } else {
    return writeJSON(w, 500, json::Value{{"error", "unexpected session list response"}});
  }
  {
    std::shared_lock lock(remoteMirrorMu_);
    std::erase_if(sessions,
                  [&](const protocol::Session& s) { return !sessionMirrorVisible(s.Remote); });
  }
  const std::string profile = agent_->ProfileName();
  for (const protocol::Session& s : sessions) {
    // A local conversation that names another profile is skipped. Remote ones, and those that name
    // no profile, are kept.
    if (!s.Remote && !s.AgentProfile.empty() && s.AgentProfile != profile) continue;
    // Every local conversation passes the account check: nobody is signed in to sync one.
    if (r.Context().Done()) return;
    if (s.Archived) continue;
    int64_t count = 0;
    std::string snippet;
    Result<agent::Agent::ContentSearchResult> found =
        agent_->SearchSessionContent(r.Context(), s.ID, query);
    // A session whose content cannot be read keeps a count of 0 and can still be found by its
    // title.
    if (found.ok()) {
      count = found->total;
      if (!found->occurrences.empty()) snippet = found->occurrences.front().Snippet;
    } else {
      log::Debug("search skipped unreadable session", "session", s.ID, "error", found.err());
    }
    // Checked again because the content search may have failed just because the client left; going
    // on would search the remaining sessions for nobody.
    if (r.Context().Done()) return;
    const bool title_match = matches(s.Title, query);
    if (count < 1 && !title_match) continue;
    results.push_back({{"type", "session"},
                       {"id", s.ID},
                       {"title", s.Title},
                       {"description", count > 0 ? snippet : s.Preview},
                       {"updated_at", s.UpdatedAt},
                       {"remote_device_id", s.Remote ? s.Remote->DeviceID : ""},
                       {"match_count", count},
                       {"title_match", title_match}});
  }

  std::vector<desktop::Schedule> schedules;
  if (desktopStore_) {
    // A failed read counts as no schedules, so the results found so far are still sent.
    schedules =
        desktopStore_->ListSchedules(r.Context()).value_or(std::vector<desktop::Schedule>());
  }
  for (const desktop::Schedule& s : schedules) {
    // Either mark is enough to treat a schedule as archived, the flag or a time above zero.
    if (s.Archived || s.ArchivedAt > 0) continue;
    if (!matches(s.Title + "\n" + s.Prompt, query)) continue;
    results.push_back({{"type", "schedule"},
                       {"id", s.ID},
                       {"title", s.Title},
                       {"description", s.Prompt},
                       {"updated_at", s.UpdatedAt}});
  }
  // The visibility of a mirror cannot change during a search here: no catalogue writer runs.
  writeJSON(w, 200, json::Value{{"results", std::move(results)}});
}

}  // namespace quelt::appserver
