/*
 * Answers the web skill list by resolving the login, fetching that user's loader, adding the local
 * built-ins and encoding its snapshot. Each step that fails ends the request with one reply,
 * written here, by the source or by request_error.
 */
#include "frontend/appserver/skills_web_list.h"

#include "base/json.h"
#include "frontend/appserver/reply.h"
#include "protocol/workspace_records.h"

namespace quelt::appserver {

void writeWebSkillsList(net::ResponseWriter& w, net::Request& r, CloudSkillSource* source,
                        const std::function<void(int status, const Error& err)>& request_error) {
  if (!source) {
    writeJSONValue(w, 401, json::Value{{"error", "please login first"}});
    return;
  }
  std::optional<std::string> user = source->RequireWebSession(w, r);
  // The source has already answered, so writing here would add a second reply.
  if (!user) return;
  Result<std::shared_ptr<skills::Loader>> loader = source->PackageSkills(r.Context(), *user);
  if (!loader.ok()) return request_error(500, loader.err());
  json::Value list = json::Value::array();
  if (*loader) {
    (*loader)->RegisterLocalBuiltins();
    for (const skills::Skill& s : (*loader)->SkillsSnapshot()) {
      protocol::SkillInfo info{s.Builtin, s.Slug, s.Name, s.Description, s.Content, s.Always};
      Result<std::string> text = json::Marshal(info);
      // A skill that cannot be encoded is left out; the rest are still listed.
      if (text.ok()) list.push_back(json::Value::parse(*text, nullptr, false));
    }
  }
  writeJSONValue(w, 200, json::Value{{"skills", std::move(list)}});
}

}  // namespace quelt::appserver
