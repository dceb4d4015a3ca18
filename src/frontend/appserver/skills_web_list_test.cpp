/*
 * Runs the web skill list against a fake cloud source and a response recorder, without a server or
 * an agent. The fake accepts one cookie and loads skills from a temporary folder, so one test can
 * go through the successful list, a missing login, a failed loader and an absent source.
 */
#include "frontend/appserver/skills_web_list.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "testutil/temp_home.h"

namespace quelt::appserver {
namespace {

// A web login store and package snapshot of our own: one user, whose cloud sessions see the
// skills of one folder.
class FakeCloudSkills final : public CloudSkillSource {
 public:
  std::optional<std::string> RequireWebSession(net::ResponseWriter& w, net::Request& r) override {
    // The cookie must match exactly. On a mismatch the fake writes the 401 itself, as the
    // interface demands of a source that returns no user.
    if (r.Header().Get("Cookie") != "web=alice") {
      w.WriteHeader(401);
      return std::nullopt;
    }
    return std::string("alice");
  }
  Result<std::shared_ptr<skills::Loader>> PackageSkills(const Context&,
                                                        const std::string& user) override {
    // Recorded before the failure check, so the test can see which user the list was requested
    // for.
    asked_for = user;
    if (fail) return NewError("package snapshot unavailable");
    auto loader = std::make_shared<skills::Loader>(std::vector<std::string>{root});
    loader->LoadSkills();
    return loader;
  }
  std::string root, asked_for;
  bool fail = false;
};

struct Reply {
  int status = 0;
  nlohmann::json body;
};

// Sends one request and returns the recorded status and body. The error callback writes the status
// and message as JSON, standing in for the server's own. A body that is not JSON, such as the
// empty one of the fake's 401, becomes a discarded value instead of throwing, so only the status
// is checked there.
Reply List(CloudSkillSource* source, const std::string& cookie) {
  auto r = net::NewRequest("GET", "/api/skills");
  EXPECT_TRUE(r.ok());
  if (!cookie.empty()) (*r)->Header().Set("Cookie", cookie);
  net::ResponseRecorder w;
  writeWebSkillsList(w, **r, source, [&](int status, const Error& err) {
    w.WriteHeader(status);
    w.Write(nlohmann::json{{"error", err.Message()}}.dump()).IgnoreError();
  });
  return {w.status(), nlohmann::json::parse(w.body(), nullptr, false)};
}

TEST(WebSkillsListTest, TenantSkillsWithTheBuiltins) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  FakeCloudSkills source;
  source.root = (*home)->Join("skills");
  ASSERT_FALSE(MkdirAll(source.root + "/paper", 0755));
  ASSERT_FALSE(WriteFile(source.root + "/paper/SKILL.md",
                         "---\nname: paper\ndescription: Write papers\n---\nDraft first.\n"));

  Reply ok = List(&source, "web=alice");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(source.asked_for, "alice");
  ASSERT_TRUE(ok.body["skills"].is_array());
  // Keyed by name because the built-ins are listed too, and the checks should not depend on order
  // or on how many there are.
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& s : ok.body["skills"]) by_name[s.value("name", "")] = s;
  ASSERT_TRUE(by_name.contains("paper")) << ok.body;
  EXPECT_EQ(by_name["paper"]["description"], "Write papers");
  EXPECT_EQ(by_name["paper"]["content"], "Draft first.");
  // The key is left out for a skill that is not built in, rather than sent as false.
  EXPECT_FALSE(by_name["paper"].contains("builtin"));
  ASSERT_TRUE(by_name.contains("create-workflow")) << ok.body;
  EXPECT_EQ(by_name["create-workflow"]["builtin"], true);

  // No login: the session check answered; a failed snapshot: 500 with its text.
  EXPECT_EQ(List(&source, "").status, 401);
  // The login still succeeds here, so the 500 can only come from the loader step.
  source.fail = true;
  Reply failed = List(&source, "web=alice");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["error"], "package snapshot unavailable");
  // Nothing that could resolve a web login.
  Reply none = List(nullptr, "web=alice");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, nlohmann::json({{"error", "please login first"}}));
}

}  // namespace
}  // namespace quelt::appserver
