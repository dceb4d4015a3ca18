/*
 * Tests the store on real files: document format, empty and damaged content, atomic replacement,
 * shared locks, the installed skills and MCP servers, and writers in several processes. The
 * fixture tests each work in a temporary home of their own. The last two use startChild to run a
 * DISABLED_ test as a separate process, passing the home and a slug prefix through environment
 * variables. One counts the records left by concurrent writers; the other kills a writer in its
 * loop and reads what remains.
 */
#include "desktop/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "desktop/installed.h"
#include "testutil/self_process.h"

namespace quelt::desktop {
namespace {

// A minimal record for testing readJSON and writeJSON directly. Name holds text to escape or to
// fill a file, and N shows which write a record came from or whether a default survived.
struct Doc {
  std::string Name;
  int64_t N = 0;
  friend bool operator==(const Doc&, const Doc&) = default;
};
QUELT_JSON_RECORD(Doc, (Name, "name"), (N, "n"));

// gtest makes a new fixture object for each test, so home_ is not shared, and a failed ASSERT in
// SetUp keeps the test body from running without a folder.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = MkdirTemp("", "desktop-store-test-*");
    ASSERT_TRUE(dir.ok()) << dir.err().Message();
    home_ = *dir;
  }
  void TearDown() override { RemoveAll(home_).IgnoreError(); }

  // An unreadable folder gives an empty list just as an empty one does, so a check for emptiness
  // means something only when the folder is known to exist.
  std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    Result<std::vector<DirEntry>> entries = ReadDir(dir);
    if (entries.ok()) {
      for (const DirEntry& e : *entries) names.push_back(e.name);
    }
    return names;
  }

  std::string home_;
};

TEST_F(StoreTest, NewHomeReadsEmptyWithoutWritingAnything) {
  Store s = NewStore(home_);
  EXPECT_EQ(s.dir(), home_ + "/desktop");
  EXPECT_EQ(s.projectsDir(), home_ + "/projects");
  Result<FileInfo> d = Stat(s.dir());
  ASSERT_TRUE(d.ok() && d->IsDir());
  ASSERT_TRUE(Stat(s.projectsDir()).ok());

  Result<std::vector<InstalledSkill>> skills = ListInstalledSkills(s);
  ASSERT_TRUE(skills.ok()) << skills.err().Message();
  EXPECT_TRUE(skills->empty());
  Result<std::vector<InstalledMCP>> mcps = ListInstalledMCPs(s);
  ASSERT_TRUE(mcps.ok());
  EXPECT_TRUE(mcps->empty());
  // Reads take no lock file and create no document.
  EXPECT_TRUE(listDir(s.dir()).empty());
}

TEST_F(StoreTest, EmptyNullAndBrokenDocuments) {
  Store s = NewStore(home_);
  const std::string path = s.dir() + "/" + std::string(kInstalledSkillsFile);
  // In readJSON zero bytes return before decoding, while both null texts go through the decoder.
  // All three must read as an empty list.
  for (std::string content : {"", "null", "  null\n"}) {
    ASSERT_FALSE(WriteFile(path, content, 0600));
    Result<std::vector<InstalledSkill>> got = ListInstalledSkills(s);
    ASSERT_TRUE(got.ok()) << "content " << content << ": " << got.err().Message();
    EXPECT_TRUE(got->empty());
  }

  // A document that does not decode fails every operation and is never replaced.
  const std::string broken = "[{\"slug\": \"a\",";
  ASSERT_FALSE(WriteFile(path, broken, 0600));
  EXPECT_FALSE(ListInstalledSkills(s).ok());
  EXPECT_FALSE(RecordInstalledSkill(s, InstalledSkill{.Slug = "b"}).ok());
  EXPECT_FALSE(SetInstalledSkillEnabled(s, "a", false).ok());
  EXPECT_TRUE(RemoveInstalledSkill(s, "a"));
  // Three of the four calls above would write on success. Comparing the bytes shows that none of
  // them saved a fresh list over the damaged text.
  Result<std::string> after = ReadFile(path);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, broken);
}

TEST_F(StoreTest, WrittenDocumentFormat) {
  Store s = NewStore(home_);
  std::vector<Doc> docs = {{"<a&b>", 1}};
  ASSERT_FALSE(s.writeJSON("doc.json", docs));
  Result<std::string> data = ReadFile(s.dir() + "/doc.json");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, "[\n  {\n    \"name\": \"\\u003ca\\u0026b\\u003e\",\n    \"n\": 1\n  }\n]\n");
  Result<FileInfo> info = Stat(s.dir() + "/doc.json");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Perm(), 0600u);
  // The exact listing shows that the temporary file was renamed away, and that writeJSON by itself
  // makes no lock file.
  EXPECT_EQ(listDir(s.dir()), std::vector<std::string>{"doc.json"});

  std::vector<Doc> back;
  ASSERT_FALSE(s.readJSON("doc.json", &back));
  EXPECT_EQ(back, docs);

  // A record keeps its defaults for absent keys.
  ASSERT_FALSE(WriteFile(s.dir() + "/one.json", "{\"name\":\"x\",\"extra\":1}", 0600));
  // N starts at 7 because a decoder that reset absent fields to zero would go unnoticed with a
  // start of 0. The unknown key is ignored.
  Doc one{.Name = "", .N = 7};
  ASSERT_FALSE(s.readJSON("one.json", &one));
  EXPECT_EQ(one, (Doc{"x", 7}));
}

TEST_F(StoreTest, AtomicWritesNameTheirTemporaryFilesAndFailCleanly) {
  const std::string target = home_ + "/t.json";
  ASSERT_FALSE(WriteFile(target, "old", 0644));
  // Root is not bound by folder permissions, so for it the writes below would succeed and the
  // check is left out.
  if (::geteuid() != 0) {
    // Mode 0555 forbids new names in the folder, so both writes stop at creating their temporary
    // file. The mode has to be restored afterwards, as the later steps and the removal of the home
    // need a writable folder.
    ASSERT_FALSE(Chmod(home_, 0555));
    EXPECT_TRUE(writeFileAtomic(target, "new", 0600));
    EXPECT_TRUE(WriteAtomicFile(target, "new", 0600));
    ASSERT_FALSE(Chmod(home_, 0755));
    Result<std::string> kept = ReadFile(target);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(*kept, "old");
  }
  // The folder of writeFileAtomic is not created; that of WriteAtomicFile is.
  EXPECT_TRUE(writeFileAtomic(home_ + "/missing/x.json", "x", 0600));
  // The mode 0640 differs from the 0600 of a new temporary file, so the check below proves that
  // perm is applied.
  ASSERT_FALSE(WriteAtomicFile(home_ + "/made/x.json", "x", 0640));
  Result<FileInfo> made = Stat(home_ + "/made/x.json");
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->Perm(), 0640u);
  EXPECT_EQ(listDir(home_ + "/made"), std::vector<std::string>{"x.json"});
}

TEST_F(StoreTest, SchedulePathAndLockAreSharedPerAbsolutePath) {
  Store a = NewStore(home_);
  // The trailing slash is only another spelling of the same home, so b must get the very mutex of
  // a, while the subfolder is a separate home. The comparisons are of pointers: equal means one
  // mutex object.
  Store b = NewStore(home_ + "/");
  Store other = NewStore(home_ + "/sub");
  EXPECT_EQ(a.schedules().path, home_ + "/desktop/schedules.json");
  EXPECT_EQ(a.schedules().mu, b.schedules().mu);
  EXPECT_NE(a.schedules().mu, other.schedules().mu);
  EXPECT_EQ(a.schedules().defaultTimeZone, "");

  // A relative home: documents relative to the working folder, the schedules path absolute.
  Result<std::string> cwd = Getwd();
  ASSERT_TRUE(cwd.ok());
  // The working folder belongs to the whole process, so it is saved first and put back at the end;
  // otherwise later tests would start inside a removed folder.
  ASSERT_EQ(::chdir(home_.c_str()), 0);
  Store rel = NewStore("rel");
  EXPECT_EQ(rel.home(), "rel");
  EXPECT_EQ(rel.dir(), "rel/desktop");
  // NewStore makes only the schedules path absolute. The other documents keep the relative folder,
  // which is why the record below lands under home_ while it is the working folder.
  EXPECT_EQ(rel.schedules().path, home_ + "/rel/desktop/schedules.json");
  EXPECT_TRUE(RecordInstalledSkill(rel, InstalledSkill{.Slug = "s"}).ok());
  EXPECT_TRUE(Stat(home_ + "/rel/desktop/installed-halvikskills.json").ok());
  ASSERT_EQ(::chdir(cwd->c_str()), 0);
}

TEST_F(StoreTest, InstalledSkills) {
  Store s = NewStore(home_);
  Result<InstalledSkill> a =
      RecordInstalledSkill(s, InstalledSkill{.Slug = "a", .Name = "A", .Version = "1"});
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->Enabled);
  EXPECT_GT(a->InstalledAt, 0);
  ASSERT_TRUE(RecordInstalledSkill(s, InstalledSkill{.Slug = "b"}).ok());
  // Switching a off first gives the second recording something to undo, so finding it enabled
  // again is a real change.
  ASSERT_TRUE(SetInstalledSkillEnabled(s, "a", false).ok());

  // Re-recording keeps the first installed_at and the place, and always enables.
  Result<InstalledSkill> again =
      RecordInstalledSkill(s, InstalledSkill{.Slug = "a", .Version = "2", .Enabled = false});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->InstalledAt, a->InstalledAt);
  EXPECT_TRUE(again->Enabled);
  Result<std::vector<InstalledSkill>> list = ListInstalledSkills(s);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Slug, "b");  // newest insert first
  EXPECT_EQ((*list)[1].Version, "2");

  // The spaces around the status must come back unchanged: it is stored as given, not trimmed.
  Result<InstalledSkill> sec = UpdateInstalledSkillSecurityStatus(s, "b", " flagged ");
  ASSERT_TRUE(sec.ok());
  EXPECT_EQ(sec->SecurityStatus, " flagged ");

  // Keeps the bytes so that the failing calls below can be shown to leave the file exactly as it
  // was.
  Result<std::string> before = ReadFile(s.dir() + "/installed-halvikskills.json");
  ASSERT_TRUE(before.ok());
  // Unset values take two forms on disk: the permissions list is written as null, while the key
  // name_cn is left out.
  EXPECT_NE(before->find("\"permissions_granted\": null"), std::string::npos);
  EXPECT_EQ(before->find("name_cn"), std::string::npos);
  Error missing = RemoveInstalledSkill(s, "zz");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message(), "skill not installed: zz");
  EXPECT_EQ(SetInstalledSkillEnabled(s, "zz", true).err().Message(), "skill not installed: zz");
  EXPECT_EQ(*ReadFile(s.dir() + "/installed-halvikskills.json"), *before);
  ASSERT_FALSE(RemoveInstalledSkill(s, "b"));
  list = ListInstalledSkills(s);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Slug, "a");
}

TEST_F(StoreTest, InstalledMCPs) {
  Store s = NewStore(home_);
  // The three names differ on purpose. Lookup accepts the server name and the slug but not the
  // display name, and GitHub also shows that the match minds case.
  InstalledMCP m{.Slug = "gh", .Name = "GitHub", .ServerName = "github"};
  m.Server.Type = "stdio";
  m.Server.Command = "gh-mcp";
  m.Server.InitialSystemBearerToken = "secret";
  ASSERT_TRUE(RecordInstalledMCP(s, m).ok());

  EXPECT_TRUE(GetInstalledMCP(s, "github").ok());
  EXPECT_TRUE(GetInstalledMCP(s, "gh").ok());
  EXPECT_EQ(GetInstalledMCP(s, "GitHub").err().Message(), "mcp not installed: GitHub");
  Result<std::string> data = ReadFile(s.dir() + "/installed-halvikmcps.json");
  ASSERT_TRUE(data.ok());
  // The token was set on the record in memory, so its absence from the file shows that saving
  // drops it.
  EXPECT_EQ(data->find("secret"), std::string::npos);

  // A changed slug under the same server name replaces the entry.
  InstalledMCP renamed = m;
  renamed.Slug = "gh2";
  // The error text is there for the switching below: disabling must keep it and enabling must
  // clear it.
  renamed.LastError = "boom";
  ASSERT_TRUE(RecordInstalledMCP(s, renamed).ok());
  Result<std::vector<InstalledMCP>> list = ListInstalledMCPs(s);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Slug, "gh2");

  Result<InstalledMCP> off = SetInstalledMCPEnabled(s, "github", false);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->LastError, "boom");
  Result<InstalledMCP> on = SetInstalledMCPEnabled(s, "gh2", true);
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(on->LastError, "");
  EXPECT_EQ(RemoveInstalledMCP(s, "nope").Message(), "mcp not installed: nope");
  ASSERT_FALSE(RemoveInstalledMCP(s, "github"));
  EXPECT_TRUE(ListInstalledMCPs(s)->empty());
}

// --- processes ---

constexpr char kHomeEnv[] = "QUELT_DESKTOP_TEST_HOME";
// startChild sets both variables and the child tests read them. The prefix keeps the slugs of
// different processes apart.
constexpr char kPrefixEnv[] = "QUELT_DESKTOP_TEST_PREFIX";
constexpr int kPerWriter = 25;

// Child: records kPerWriter skills named <prefix>-<i> on the home.
TEST(DesktopStoreChild, DISABLED_RecordSkills) {
  // gtest leaves DISABLED_ tests out of a normal run; the skip covers a run that includes them
  // without giving a home.
  const std::string home = Getenv(kHomeEnv);
  if (home.empty()) GTEST_SKIP() << "runs only as a child";
  Store s = NewStore(home);
  const std::string prefix = Getenv(kPrefixEnv);
  for (int i = 0; i < kPerWriter; ++i) {
    // Each slug is new, so a call must add an entry and not replace one. That lets the parent
    // detect a lost update by counting.
    Result<InstalledSkill> got =
        RecordInstalledSkill(s, InstalledSkill{.Slug = prefix + "-" + std::to_string(i)});
    ASSERT_TRUE(got.ok()) << got.err().Message();
  }
}

// Child: rewrites documents in a loop until it is killed.
TEST(DesktopStoreChild, DISABLED_RewriteForever) {
  const std::string home = Getenv(kHomeEnv);
  if (home.empty()) GTEST_SKIP() << "runs only as a child";
  Store s = NewStore(home);
  // Two entries of 20000 characters make a document of about 40 KB, which widens the time in which
  // a kill can hit a write.
  std::string big(20000, 'x');
  for (int64_t i = 1;; ++i) {
    // Both entries carry the same number, so a file mixed from two versions would show as two
    // different values of N.
    std::vector<Doc> docs = {{big, i}, {big, i}};
    ASSERT_FALSE(s.writeJSON("crash.json", docs));
    ASSERT_FALSE(
        WriteAtomicFile(s.dir() + "/links.json", "{\"n\":" + std::to_string(i) + "}\n", 0600));
  }
}

// Returns a child that is already running, and the caller must wait for it. Its standard output is
// discarded to keep the child's test report out of the parent's.
Result<std::unique_ptr<Command>> startChild(const std::string& test, const std::string& home,
                                            const std::string& prefix) {
  QUELT_ASSIGN_OR_RETURN(std::unique_ptr<Command> cmd, testutil::NewSelfTestCommand(test));
  cmd->Setenv(kHomeEnv, home);
  cmd->Setenv(kPrefixEnv, prefix);
  cmd->SetStdout(Stdio::Null());
  QUELT_RETURN_IF_ERROR(cmd->Start());
  return cmd;
}

// Mixes two kinds of rivals: processes, which only the lock file can keep apart, and threads with
// their own store objects, which share the home's mutex. If two operations read the same list
// before either wrote, one record would vanish.
TEST_F(StoreTest, NoSkillLostAcrossProcessesAndStoreObjects) {
  constexpr int kProcs = 4;
  constexpr int kThreads = 3;
  std::vector<std::unique_ptr<Command>> children;
  for (int p = 0; p < kProcs; ++p) {
    Result<std::unique_ptr<Command>> c =
        startChild("DesktopStoreChild.DISABLED_RecordSkills", home_, "p" + std::to_string(p));
    ASSERT_TRUE(c.ok()) << c.err().Message();
    children.push_back(std::move(*c));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      Store own = NewStore(home_);  // a store object of its own on the same home
      for (int i = 0; i < kPerWriter; ++i) {
        EXPECT_TRUE(RecordInstalledSkill(own, InstalledSkill{.Slug = "t" + std::to_string(t) + "-" +
                                                                     std::to_string(i)})
                        .ok());
      }
    });
  }
  // Both groups must end before the list is read, or the count would miss records still to come.
  // Wait also reports a child that failed.
  for (std::thread& t : threads) t.join();
  for (auto& c : children) EXPECT_FALSE(c->Wait(Background()));

  Result<std::vector<InstalledSkill>> list = ListInstalledSkills(NewStore(home_));
  ASSERT_TRUE(list.ok()) << list.err().Message();
  // Four processes and three threads with 25 records each give (4 + 3) * 25 = 175.
  EXPECT_EQ(list->size(), static_cast<size_t>((kProcs + kThreads) * kPerWriter));
}

TEST_F(StoreTest, KilledWriterLeavesOldOrNewDocument) {
  // The fixed seed repeats the same delays in each run, though the point a child has reached by
  // then still varies.
  std::mt19937 rng(42);
  for (int round = 0; round < 8; ++round) {
    Result<std::unique_ptr<Command>> c =
        startChild("DesktopStoreChild.DISABLED_RewriteForever", home_, "");
    ASSERT_TRUE(c.ok()) << c.err().Message();
    // Let it get into its loop, then kill it at a random point.
    const std::string path = home_ + "/desktop/crash.json";
    while (!Stat(path).ok()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Waits 0 to 19999 microseconds. From the second round on the document of the round before
    // already exists, so the kill may come before the new child has written anything, and the old
    // version must then still be whole.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    // SIGKILL cannot be caught, so the child gets no chance to remove its temporary file. Waiting
    // for it next ensures that it is gone before the folder is read.
    ASSERT_FALSE((*c)->Signal(SIGKILL));
    (*c)->Wait(Background()).IgnoreError();

    Store s = NewStore(home_);
    std::vector<Doc> docs;
    ASSERT_FALSE(s.readJSON("crash.json", &docs)) << "round " << round;
    // The size check matters because readJSON also succeeds, leaving docs empty, when the file is
    // missing or has zero bytes.
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].N, docs[1].N);
    Result<std::string> links = ReadFile(home_ + "/desktop/links.json");
    // The child writes links.json after crash.json, so a kill during its first pass can leave it
    // missing, which is no failure.
    if (links.ok()) {
      Doc d;
      // The file has only the key "n", so Name keeps its default; a cut-off text would fail to
      // decode.
      EXPECT_FALSE(json::Unmarshal(*links, &d)) << *links;
    }
    // Leftover temporary files keep their names and are never read as documents.
    Result<std::vector<DirEntry>> entries = ReadDir(home_ + "/desktop");
    ASSERT_TRUE(entries.ok());
    for (const DirEntry& e : *entries) {
      // Leftovers may pile up over the rounds, and their prefix tells which of the two writes was
      // cut off. The lock file is not an accepted name, since neither write takes a lock.
      if (e.name == "crash.json" || e.name == "links.json") continue;
      EXPECT_TRUE((e.name.starts_with(".crash.json-") || e.name.starts_with(".install-state-")) &&
                  e.name.ends_with(".tmp"))
          << e.name;
    }
  }
}

}  // namespace
}  // namespace quelt::desktop
