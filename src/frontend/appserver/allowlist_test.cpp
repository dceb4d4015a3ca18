// The web-mode allow-lists and their predicates, as tables.
#include "frontend/appserver/allowlist.h"

#include <gtest/gtest.h>

namespace quelt::appserver {
namespace {

// Runs the route lists and id checks over tables of near-miss pairs, so a rule that is too wide or
// too narrow shows up as one failing row. The first two tests pass settings and rows to a helper
// that asks the main and the business list together; the remaining tests call single predicates
// directly. No state is shared between tests, and a row's meaning depends on the settings of its
// own test.
struct Case {
  std::string method, path;
  bool want;
};

// A row passes on the combined answer: want=true needs one of the two lists to accept, want=false
// needs both to refuse. A true row therefore does not tell which list let the request through.
void Check(const AllowListSettings& s, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    bool got =
        cloudRouteAllowed(s, c.method, c.path) || cloudBusinessRouteAllowed(s, c.method, c.path);
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed
    // method and path name the row.
    EXPECT_EQ(got, c.want) << c.method << " " << c.path;
  }
}

TEST(AllowListTest, MainListWithEveryFeatureOff) {
  AllowListSettings off;
  // Many rows differ in one detail from a neighbour: POST on the ticket route passes and GET
  // fails, HEAD works for a download but not for the file listing. Paths count as already decoded,
  // so "%20" is three ordinary characters and is accepted as a task id, while a real space is
  // refused. Outside /api/ even POST /some/page passes, whereas an unknown /api/ path does not.
  Check(off, {
                 {"POST", "/api/events/ticket", true},
                 {"GET", "/api/events/ticket", false},
                 {"GET", "/api/events/channel", true},
                 {"POST", "/api/connectors/wechat", false},
                 {"POST", "/api/connectors/wechat/qrlogin", true},
                 {"GET", "/api/skill-market/skills/s1", true},
                 {"DELETE", "/api/skill-market/skills/s1", false},
                 {"GET", "/api/skill-market/v4/skills/migration", false},
                 {"GET", "/api/skill-market/v4/skills/abc", true},
                 {"GET", "/api/skill-market/v4/mcps/local-config", false},
                 {"GET", "/api/skill-market/v4/installed", false},
                 {"GET", "/api/skill-market/config", false},
                 {"POST", "/api/internal/write-orders", false},
                 {"HEAD", "/api/workspace/download", true},
                 {"HEAD", "/api/projects/p1/file", true},
                 {"HEAD", "/api/workspace/files", false},
                 {"GET", "/index.html", true},
                 {"POST", "/some/page", true},
                 {"GET", "/api/unknown", false},
                 {"GET", "/api/literature/papers/p1", false},
                 {"GET", "/api/schedules", false},
                 {"PUT", "/api/workflows/wf_1", true},
                 {"PUT", "/api/workflows/_wf", false},
                 {"GET", "/api/sessions/s1/terminals/t-1", true},
                 {"GET", "/api/sessions/s1/terminals/t.1", false},
                 {"GET", "/api/feedback/status/fb_1", true},
                 {"GET", "/api/feedback/status/fb.1", false},
                 {"POST", "/api/cloud/remote/devices/dev1/revoke", true},
                 {"POST", "/api/cloud/remote/devices/ssh:dev1/revoke", false},
                 {"POST", "/api/cloud/remote/devices/dev.1/proxy", false},
                 {"PATCH", "/api/remote/ssh/hosts/ssh:box", true},
                 {"PATCH", "/api/remote/ssh/hosts/box", false},
                 {"GET", "/api/remote/devices/ssh:box/file", true},
                 {"DELETE", "/api/memory/entries/e1", true},
                 {"GET", "/api/background/tasks/%20/stream", true},
                 {"GET", "/api/background/tasks/ /stream", false},
                 {"GET", "/api/health", true},
                 {"POST", "/api/health", false},
                 {"GET", "/api/workspace/artifacts/a/b", true},
                 {"GET", "/workspace/s1/f.txt", true},
                 {"GET", "/api/skill-market/v4/plugins/p1/package", true},
                 {"GET", "/api/sessions/catalog-version", true},
             });
}

TEST(AllowListTest, FeatureSwitchesAndWriteOrders) {
  AllowListSettings on;
  on.features = WebFeatures{true, true, true};
  on.writeOrders = true;
  // Five of these rows, such as GET /api/schedules, repeat requests that the table above refuses,
  // so the pair shows that the settings alone change the answer.
  Check(on, {
                {"DELETE", "/api/skill-market/skills/s1", true},
                {"GET", "/api/skill-market/v4/installed", true},
                {"POST", "/api/skill-market/v4/plugins/p1/install", true},
                {"GET", "/api/literature/papers/p1", true},
                {"HEAD", "/api/literature/assets/a1/file", true},
                {"GET", "/api/schedules", true},
                {"POST", "/api/schedules/s1/run", true},
                {"POST", "/api/internal/write-orders", true},
                {"GET", "/api/internal/write-orders/o1/files", true},
            });
  // This predicate takes no settings, so it judges just the shape of the route; the feature switch
  // has to be applied by its caller.
  EXPECT_TRUE(cloudPluginLifecycleRouteAllowed("DELETE", "/api/skill-market/v4/components/c1"));
  EXPECT_FALSE(cloudPluginLifecycleRouteAllowed("GET", "/api/skill-market/v4/components/c1"));
}

TEST(AllowListTest, LoginSession) {
  struct S {
    std::string method, path;
    bool want;
  } cases[] = {
      {"GET", "/api/web/me", false},
      {"POST", "/api/web/auth/request", false},
      {"GET", "/api/events/channel", true},
      {"POST", "/api/events/ticket", true},
      {"POST", "/api/internal/write-orders", false},
      {"GET", "/api/literature/import/zotero/oauth/callback", false},
      {"GET", "/index.html", false},
      {"GET", "/workspace/s/f", true},
      {"DELETE", "/api/voice/asr/session", false},
  };
  // Being outside /api/ does not decide the answer: /index.html needs no session but
  // /workspace/s/f does.
  for (const S& c : cases) {
    EXPECT_EQ(cloudRouteRequiresWebSession(c.method, c.path), c.want) << c.path;
  }
}

TEST(AllowListTest, IdPatterns) {
  // One letter plus 127 gives 128 characters, the longest accepted workflow id; the next line
  // makes 129 and is refused.
  EXPECT_TRUE(validWorkflowID("A" + std::string(127, 'b')));
  EXPECT_FALSE(validWorkflowID("A" + std::string(128, 'b')));
  EXPECT_FALSE(validWorkflowID("-a"));
  // A leading underscore is fine here, although the workflow route above refuses "_wf".
  EXPECT_TRUE(validFeedbackID("_x-1"));
  EXPECT_FALSE(validFeedbackID(std::string(161, 'a')));
  EXPECT_TRUE(validTerminalID(std::string(80, 'a')));
  EXPECT_FALSE(validTerminalID(std::string(81, 'a')));
  EXPECT_TRUE(validCloudRelayDeviceID("dev-1:x"));
  // A colon is allowed inside an id, as "dev-1:x" shows, so "ssh:a" fails for its prefix and not
  // for the character.
  for (std::string bad : {"", "ssh:a", "a/b", "a b", "a%b", "a?b", "a#b", "a.b"}) {
    EXPECT_FALSE(validCloudRelayDeviceID(bad)) << bad;
  }
  // The "ssh:" prefix alone is not enough: the double dot gets this host id refused, where
  // "ssh:box" passes in the first table.
  EXPECT_FALSE(sandboxSSHRouteAllowed("PATCH", "/api/remote/ssh/hosts/ssh:a..b"));
}

}  // namespace
}  // namespace quelt::appserver
