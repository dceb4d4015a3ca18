/*
 * Checks the install tool in three layers: link resolution as a plain table, unpacking and root
 * search in a temporary folder, and the whole handler against a local HTTPS server. Archives are
 * built in memory by Zip, so each test states its entries next to what it expects. The staging
 * fixture gives each test a folder of its own; the tool fixture adds a server, a client that
 * accepts its certificate and a registry whose installer the tests replace with one that records
 * requests. Expected error texts are compared whole, so a change of wording shows up here.
 */
#include "tools/install_skill.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "archive/zip_writer.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "net/http_client.h"
#include "testutil/network_fakes.h"
#include "tools/registry.h"
#include "tools/registry_services.h"

namespace quelt::tools {
namespace {

struct Entry {
  std::string name;
  std::string data;
  // Unix mode bits as stored in the archive; 0120777 marks a symbolic link.
  uint32_t mode = 0;
};

// Builds the archive in memory: the writer hands over its output in pieces, and the callback
// appends them to out.
std::string Zip(const std::vector<Entry>& entries) {
  std::string out;
  archive::ZipWriter w([&out](std::string_view piece) {
    out.append(piece);
    return Error();
  });
  for (const Entry& e : entries) {
    EXPECT_FALSE(w.Create({e.name, std::nullopt, e.mode}));
    // Entries without data, such as the folder "pack/", are created and get no write.
    if (!e.data.empty()) {
      EXPECT_FALSE(w.Write(e.data));
    }
  }
  // A ZIP keeps its central directory at the end, so out is a complete archive only after Close.
  EXPECT_FALSE(w.Close());
  return out;
}

std::string Skill(std::string_view name) {
  return Sprintf("---\nname: %s\ndescription: d\n---\nbody\n", name);
}

// Rows that leave out the last field expect no error, and rows that expect one also expect the
// address and slug to be empty.
TEST(InstallSkillSource, Resolves) {
  struct Case {
    std::string link, archive, slug, err;
  };
  const std::vector<Case> cases = {
      {"https://github.com/owner/Repo_Name.git/",
       "https://github.com/owner/Repo_Name/archive/refs/heads/main.zip", "repo-name"},
      {"http://github.com/o/r", "https://github.com/o/r/archive/refs/heads/main.zip", "r"},
      {"https://github.com/o/r/tree/main", "", "",
       "URL must be a GitHub repo or end with .zip: "
       "https://github.com/o/r/tree/main"},
      {"https://example.com/dl/My_Skill.zip?token=1", "https://example.com/dl/My_Skill.zip?token=1",
       "my-skill"},
      {"https://example.com/dl?f=a.zip", "", "",
       "URL must be a GitHub repo or end with .zip: https://example.com/dl?f=a.zip"},
      {"https://example.com/Skill.ZIP", "https://example.com/Skill.ZIP", "skill.zip"},
      {"https://example.com/___.zip", "https://example.com/___.zip", "custom-skill"},
      {"not a url", "", "",
       "unrecognised skill URL: not a url (want GitHub repo URL or direct ZIP URL)"},
      {"HTTPS://GitHub.com/o/r", "", "",
       "URL must be a GitHub repo or end with .zip: HTTPS://GitHub.com/o/r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    skillSource s = resolveSkillSource(c.link, "github.com");
    EXPECT_EQ(s.Err ? s.Err.Message() : "", c.err);
    EXPECT_EQ(s.ArchiveURL, c.archive);
    EXPECT_EQ(s.Slug, c.slug);
  }
  // Covers the steps together: outer blanks, underscores turned to dashes, an inner space and a
  // non-ASCII letter dropped, and dashes trimmed from the ends.
  EXPECT_EQ(normaliseSlug("  _Ab c.D_-é "), "abc.d");
  EXPECT_EQ(normaliseSlug("-.x.-"), "x");
}

class StagingTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so dir_ is set whenever a test runs.
  void SetUp() override {
    auto dir = MkdirTemp("", "unzip-test-*");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
  }
  void TearDown() override { RemoveAll(dir_).IgnoreError(); }
  std::string dir_;
};

// The entries are deliberately out of order, with b before a, so the expected list also proves the
// sorting.
TEST_F(StagingTest, UnzipsAndFindsSkills) {
  const std::string zip = Zip({{"pack/", ""},
                               {"pack/b/SKILL.md", Skill("b")},
                               {"pack/a/SKILL.md", Skill("a")},
                               {"pack/a/inner/SKILL.md", Skill("inner")},
                               {"pack/a/link", "../../etc/passwd", 0120777},
                               {"pack/c/skill.md", "lower case is no skill"},
                               {"./pack/a/x/../ref.md", "ref"}});
  ASSERT_FALSE(unzipInto(zip, dir_));
  auto roots = locateSkillRoots(dir_);
  ASSERT_TRUE(roots.ok()) << roots.err().Message();
  // The skill inside pack/a counts separately, and pack/c is absent because its file name is in
  // lower case.
  EXPECT_EQ(*roots,
            (std::vector<std::string>{dir_ + "/pack/a", dir_ + "/pack/a/inner", dir_ + "/pack/b"}));
  // A link entry is an ordinary file holding the link's text.
  auto link = Lstat(dir_ + "/pack/a/link");
  ASSERT_TRUE(link.ok());
  EXPECT_FALSE(link->IsSymlink());
  EXPECT_EQ(ReadFile(dir_ + "/pack/a/link").value_or(""), "../../etc/passwd");
  // The stored name runs through x and back out, so the file lands in pack/a.
  EXPECT_EQ(ReadFile(dir_ + "/pack/a/ref.md").value_or(""), "ref");

  // Searching a folder that has files but no SKILL.md is an error, not an empty list.
  auto none = locateSkillRoots(dir_ + "/pack/c");
  EXPECT_EQ(none.err().Message(), "no SKILL.md found in extracted archive: " + dir_ + "/pack/c");
}

TEST_F(StagingTest, RefusesEscapesAndBombs) {
  // A sibling of the target: from stage, "a/../../outside/evil" would land exactly here, so its
  // absence shows that nothing got out.
  const std::string outside = dir_ + "/outside";
  const std::string target = dir_ + "/stage";
  ASSERT_FALSE(MkdirAll(target));
  struct Case {
    std::string name;
    std::string zip;
    std::string err;
    SkillZipLimits limits;
  };
  std::vector<Entry> many;
  // Six entries against a bound of five, one more than allowed.
  for (int i = 0; i < 6; i++) many.push_back({Sprintf("f%d", i), "x"});
  const std::vector<Case> cases = {
      {"dot-dot", Zip({{"a/SKILL.md", "s"}, {"a/../../outside/evil", "x"}, {"later", "x"}}),
       "zip entry escapes target dir: a/../../outside/evil"},
      {"rooted", Zip({{"/tmp/evil", "x"}}), "zip entry escapes target dir: /tmp/evil"},
      {"entries", Zip(many), "zip contains more than 5 entries", {5, 100, 100}},
      {"one file",
       Zip({{"big", std::string(11, 'x')}}),
       "zip entry \"big\" exceeds file size limit",
       {10, 10, 100}},
      {"all files",
       Zip({{"c", std::string(8, 'x')}, {"d", std::string(8, 'x')}}),
       "zip exceeds expanded size limit 12",
       {10, 10, 12}},
      {"cut short", Zip({{"a", "x"}}).substr(0, 20), "zip: not a valid zip file"},
  };
  // The cases share one target, so files of earlier cases remain for the checks after the loop.
  // "later" follows the escaping entry in its archive, and its absence shows that unpacking
  // stopped there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unzipInto(c.zip, target, c.limits).Message(), c.err);
    EXPECT_FALSE(Stat(outside).ok());
    EXPECT_FALSE(Stat(target + "/later").ok());
  }
  // Only the bytes written count: the total stays within the bound.
  for (const auto& [file, most] :
       std::vector<std::pair<std::string, int64_t>>{{"big", 10}, {"d", 4}}) {
    auto written = Stat(target + "/" + file);
    // The file exists although its entry was refused, because the target is opened before the
    // first byte is read.
    ASSERT_TRUE(written.ok()) << file;
    // An upper bound and not an exact size, since it depends on the reader's chunks how much is
    // written before the refusal. For "d" it is 4: the total bound of 12 less the 8 bytes of "c".
    EXPECT_LE(written->size, most) << file;
  }
}

// The real per-file bound, with an entry of a highly compressible 100 MiB + 1 byte.
TEST_F(StagingTest, RefusesAnExpansionBomb) {
  const std::string zip = Zip({{"bomb", std::string(104857601, '\0')}});
  // The archive stays under 1 MiB, far below the download bound, so only the count of expanded
  // bytes can stop it.
  EXPECT_LT(zip.size(), 1u << 20);
  EXPECT_EQ(unzipInto(zip, dir_).Message(), "zip entry \"bomb\" exceeds file size limit");
}

// The tool against a loopback HTTPS code host.
class InstallSkillTool : public ::testing::Test {
 protected:
  // Order matters: the authority signs for the server, the port is known once the server runs, and
  // the client needs the authority's file to accept the connection.
  void SetUp() override {
    auto ca = testutil::TestCA::New({"localhost"});
    ASSERT_TRUE(ca.ok());
    ca_ = *ca;
    auto server = testutil::NewHTTPSTestServer(*ca_);
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
    // The port is part of the host, so the repository pattern and the archive addresses carry it
    // too.
    host_ = Sprintf("127.0.0.1:%d", server_.Port());
    options_.GitHubHost = host_;
    options_.Client = net::NewHTTPClient({.ca_file = ca_->CAFile()});
  }
  void TearDown() override {
    server_.http->Stop();
    server_.tls->Stop();
    registry_->Close();
  }
  // Runs the handler directly, without registering the tool, and makes a new one each time from
  // the current options. %q puts the link in quotes for the JSON text.
  TextResult Call(const std::string& link) {
    return installSkillHandler(registry_, options_)(Background(),
                                                    ToolArguments(Sprintf(R"({"url":%q})", link)));
  }

  std::shared_ptr<testutil::TestCA> ca_;
  testutil::HTTPSTestServer server_;
  std::string host_;
  InstallSkillOptions options_;
  std::shared_ptr<Registry> registry_ = NewRegistry("", "/workspace", {WithoutHostPersistence()});
};

TEST_F(InstallSkillTool, FallsBackToMasterAndInstallsEverySkill) {
  server_.http->Handle("GET", "/owner/pack/archive/refs/heads/main.zip",
                       testutil::ResponseScript(404));
  server_.http->Handle(
      "GET", "/owner/pack/archive/refs/heads/master.zip",
      testutil::ResponseScript(200).Body(Zip({{"pack-master/beta_Skill/SKILL.md", Skill("beta")},
                                              {"pack-master/alpha/SKILL.md", Skill("alpha")},
                                              {"pack-master/alpha/ref.md", "ref"}})));
  std::vector<InstallSkillRequest> requests;
  std::vector<std::string> seen;
  // SKILL.md is read inside the callback because the staging folder no longer exists once Call
  // returns.
  registry_->SetInstallSkillInstaller([&](const Context&, const InstallSkillRequest& r) {
    requests.push_back(r);
    seen.push_back(ReadFile(r.SkillDir + "/SKILL.md").value_or("missing"));
    return quelt::Result<InstallSkillResult>(InstallSkillResult{"c-" + r.SuggestedSlug});
  });
  // The blanks around the link must be gone from the reported source and from SourceURL.
  const std::string link = " https://" + host_ + "/owner/pack ";
  TextResult r = Call(link);
  ASSERT_FALSE(r.err) << r.err.Message();
  // alpha comes first though beta is first in the archive, and the folder beta_Skill gives the
  // slug beta-skill.
  EXPECT_EQ(r.text,
            "2 skills installed and activated.\n- Source: https://" + host_ +
                "/owner/pack\n- Components: c-alpha, c-beta-skill\n- Available immediately via "
                "load_skill and visible in Skills management.");
  // Exactly two requests, main and then master, show that the fallback runs once and only after
  // the 404.
  std::vector<testutil::RecordedRequest> got = server_.http->Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/owner/pack/archive/refs/heads/main.zip");
  EXPECT_EQ(got[1].path, "/owner/pack/archive/refs/heads/master.zip");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].SourceURL, "https://" + host_ + "/owner/pack");
  EXPECT_TRUE(requests[0].SkillDir.ends_with("/pack-master/alpha")) << requests[0].SkillDir;
  EXPECT_TRUE(filepath::IsAbs(requests[0].SkillDir));
  EXPECT_EQ(seen, (std::vector<std::string>{Skill("alpha"), Skill("beta")}));
  // The staging folder is gone once the call ends.
  EXPECT_FALSE(Stat(requests[0].SkillDir).ok());
  // SkillDir is the staging folder followed by pack-master/alpha, so two steps up give the staging
  // folder, named after the repository's slug.
  EXPECT_TRUE(filepath::Base(filepath::Dir(filepath::Dir(requests[0].SkillDir)))
                  .starts_with("quelt-skill-pack-"));
}

TEST_F(InstallSkillTool, FailuresAfterTheStagingFolderRemoveIt) {
  server_.http->Handle("GET", "/one.zip",
                       testutil::ResponseScript(200).Body(Zip({{"SKILL.md", Skill("one")}})));
  server_.http->Handle("GET", "/dup.zip",
                       testutil::ResponseScript(200).Body(
                           Zip({{"Alpha/SKILL.md", Skill("a")}, {"alpha/SKILL.md", Skill("b")}})));
  server_.http->Handle("GET", "/o/gone/archive/refs/heads/main.zip", testutil::ResponseScript(404));
  server_.http->Handle("GET", "/o/gone/archive/refs/heads/master.zip",
                       testutil::ResponseScript(404));
  const std::string base = "https://" + host_;

  // No installer: downloaded and unpacked, then refused at the first skill.
  EXPECT_EQ(Call(base + "/one.zip").err.Message(),
            "install Skill as v4 Component: v4 Skill installer is not configured");

  std::vector<std::string> dirs;
  registry_->SetInstallSkillInstaller([&](const Context&, const InstallSkillRequest& r) {
    dirs.push_back(r.SkillDir);
    return quelt::Result<InstallSkillResult>(InstallSkillResult{r.SuggestedSlug});
  });
  // SKILL.md lies at the top of this archive, so SkillDir is the staging folder itself and the
  // slug comes from "one.zip".
  TextResult one = Call(base + "/one.zip");
  ASSERT_FALSE(one.err) << one.err.Message();
  EXPECT_TRUE(one.text.starts_with("1 skills installed and activated.\n")) << one.text;
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(filepath::Base(dirs[0]).starts_with("quelt-skill-one-")) << dirs[0];
  EXPECT_FALSE(Stat(dirs[0]).ok());

  // Two folders with one slug: the first is installed, the second refused.
  EXPECT_EQ(Call(base + "/dup.zip").err.Message(),
            "skill collection contains duplicate or unsafe slug: \"alpha\"");
  // One call from one.zip and one from dup.zip; the refused folder never reached the installer.
  ASSERT_EQ(dirs.size(), 2u);
  // Here the skill sits one level down, so its parent is the staging folder, which must be gone
  // after a failure as well.
  EXPECT_FALSE(Stat(filepath::Dir(dirs[1])).ok());

  // The outer address is the one resolved from the link, the inner one the last that was tried.
  EXPECT_EQ(Call(base + "/o/gone").err.Message(),
            "download " + base + "/o/gone/archive/refs/heads/main.zip: HTTP 404 from " + base +
                "/o/gone/archive/refs/heads/master.zip");
  EXPECT_EQ(Call("  ").err.Message(), "url is required");
}

}  // namespace
}  // namespace quelt::tools
