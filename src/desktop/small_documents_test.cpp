/*
 * Runs the small desktop documents against real files in a temporary home. One test covers the
 * loadout, onboarding, skill defaults and saved domains; the other takes the remote session links
 * through linking, refusal, replacement and damaged content. Both build a Store on the home, call
 * the free functions with it, and compare the returned values and the bytes on disk. Steps build
 * on the files left by earlier ones, so their order matters; the links test removes its file to
 * begin a new scenario.
 */
#include "desktop/small_documents.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/file.h"

namespace quelt::desktop {
namespace {

using Links = std::map<std::string, std::string>;

class SmallDocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = MkdirTemp("", "desktop-small-test-*");
    ASSERT_TRUE(dir.ok());
    home_ = *dir;
  }
  void TearDown() override { RemoveAll(home_).IgnoreError(); }
  std::string linksPath() { return home_ + "/desktop/remote-session-links.json"; }
  std::string home_;
};

TEST_F(SmallDocumentsTest, PlainDocuments) {
  Store s = NewStore(home_);
  Result<Loadout> l = GetLoadout(s);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->ID, "default");
  EXPECT_TRUE(l->Items->empty());
  // UpdatedAt goes in as 5 so that a fresh stamp can be told from a kept value: the current time
  // is far above 5.
  Result<Loadout> saved = SaveLoadout(s, Loadout{.BaseDomain = "law", .UpdatedAt = 5});
  ASSERT_TRUE(saved.ok());
  EXPECT_GT(saved->UpdatedAt, 5);
  EXPECT_NE(ReadFile(home_ + "/desktop/loadout.json")->find("\"items\": []"), std::string::npos);

  ASSERT_TRUE(SaveOnboarding(s, Onboarding{.Status = "done"}).ok());
  EXPECT_EQ(GetOnboarding(s)->Status, "done");
  EXPECT_EQ(*GetSkillDefaultsState(s), SkillDefaultsState{});

  // Deleting from a list that has no file yet succeeds and still writes the document, here an
  // empty array.
  ASSERT_FALSE(DeleteSavedDomain(s, "none"));
  EXPECT_EQ(*ReadFile(home_ + "/desktop/saved-domains.json"), "[]\n");
  EXPECT_EQ(SaveSavedDomain(s, SavedDomain{.Name = "  "}).err().Message(),
            "domain name is required");
  // The name is trimmed before it is stored, so the later save under plain "a" meets this entry:
  // two entries remain, "a" stays first and gains one item.
  ASSERT_TRUE(SaveSavedDomain(s, SavedDomain{.Name = " a "}).ok());
  ASSERT_TRUE(SaveSavedDomain(s, SavedDomain{.Name = "b"}).ok());
  ASSERT_TRUE(SaveSavedDomain(
                  s, SavedDomain{.Name = "a", .Items = std::vector<LoadoutItem>{{"skill", "x"}}})
                  .ok());
  Result<std::vector<SavedDomain>> list = ListSavedDomains(s);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "a");
  EXPECT_EQ((*list)[0].Items->size(), 1u);
}

TEST_F(SmallDocumentsTest, RemoteSessionLinks) {
  Store s = NewStore(home_);
  LinksResult r = ReadRemoteSessionLinks(s);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Links.Version, 1);
  EXPECT_TRUE(r.Links.Links->empty());

  auto link = [&](const char* a, const char* b, bool replace) {
    return LinkRemoteSession(s, a, b, replace);
  };
  ASSERT_FALSE(link("a", "b", false).Err);
  ASSERT_FALSE(link("c", "b", false).Err);
  // Two links already end at b, so b cannot simply become a source: a and c must move to d as
  // well, or a to b to d would be a chain.
  r = link("b", "d", false);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(*r.Links.Links, (Links{{"a", "d"}, {"b", "d"}, {"c", "d"}}));
  EXPECT_EQ(*ReadFile(linksPath()),
            "{\n  \"version\": 1,\n  \"links\": {\n    \"a\": \"d\",\n    \"b\": \"d\",\n    "
            "\"c\": \"d\"\n  }\n}\n");
  EXPECT_EQ(Stat(linksPath())->Perm(), 0600u);

  ASSERT_FALSE(Remove(linksPath()));
  ASSERT_FALSE(link("a", "b", false).Err);
  EXPECT_EQ(link("a", "c", false).Err.Message(),
            "remote session link already has another destination");
  EXPECT_EQ(link("x", "a", false).Err.Message(), "remote session link destination is an alias");
  // Moving a from b to c takes its old destination along, so b becomes an alias of c too.
  r = link("a", "c", true);
  EXPECT_EQ(*r.Links.Links, (Links{{"a", "c"}, {"b", "c"}}));

  ASSERT_FALSE(Remove(linksPath()));
  ASSERT_FALSE(link("a", "b", false).Err);
  // With replace, a becomes canonical: its own link to b is dropped before x points to it.
  r = link("x", "a", true);
  EXPECT_EQ(*r.Links.Links, (Links{{"x", "a"}}));
  ASSERT_FALSE(Remove(linksPath()));
  ASSERT_FALSE(link("a", "b", false).Err);
  // Choosing a itself turns its link round: a to b becomes b to a, and no self link is stored.
  r = link("a", "a", true);
  EXPECT_EQ(*r.Links.Links, (Links{{"b", "a"}}));

  for (const std::string& bad : {std::string(1025, 'x'), std::string("a "), std::string("a\nb")}) {
    EXPECT_EQ(LinkRemoteSession(s, bad, "z", false).Err.Message(),
              "invalid remote session link ID");
  }

  // Each content fails for its own reason: undecodable, wrong version, links absent, a self link,
  // and the chain a to b to c. Zero bytes are an error here, unlike in Store::readJSON.
  struct Case {
    const char* content;
    const char* prefix;
  } broken[] = {
      {"", "decode remote session links: "},
      {"{\"version\":2,\"links\":{}}", "unsupported or invalid remote session links"},
      {"{\"version\":1}", "unsupported or invalid remote session links"},
      {"{\"version\":1,\"links\":{\"a\":\"a\"}}", "invalid remote session link"},
      {"{\"version\":1,\"links\":{\"a\":\"b\",\"b\":\"c\"}}",
       "remote session links must point directly to canonical sessions"},
  };
  for (const Case& c : broken) {
    ASSERT_FALSE(WriteFile(linksPath(), c.content, 0600));
    EXPECT_TRUE(ReadRemoteSessionLinks(s).Err.Message().starts_with(c.prefix)) << c.content;
    // The pair q and r is valid in itself, so the failure must come from the damaged file.
    EXPECT_TRUE(link("q", "r", false).Err);
    EXPECT_EQ(*ReadFile(linksPath()), c.content);  // never overwritten
  }
}

}  // namespace
}  // namespace quelt::desktop
