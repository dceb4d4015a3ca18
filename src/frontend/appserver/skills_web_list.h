// The skill list of a web tenant: the skills of the signed-in user's cloud sessions (package and
// account skills, with the local built-in skills), not the agent's own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "skills/loader.h"

namespace quelt::appserver {

class CloudSkillSource {
 public:
  virtual ~CloudSkillSource() = default;
  // The user id of the request's web login; when there is none the request has been answered.
  virtual std::optional<std::string> RequireWebSession(net::ResponseWriter& w, net::Request& r) = 0;
  // The skill loader of the user's cloud sessions.
  virtual Result<std::shared_ptr<skills::Loader>> PackageSkills(const Context& ctx,
                                                                const std::string& user_id) = 0;
};

// Answers GET /api/skills in web mode. Without a source no web login can be resolved, so the
// request answers 401 {"error": "please login first"}. request_error answers a failure with its
// status.
void writeWebSkillsList(net::ResponseWriter& w, net::Request& r, CloudSkillSource* source,
                        const std::function<void(int status, const Error& err)>& request_error);

}  // namespace quelt::appserver
