// Where a resumed session works, against a desktop store fake, and the stored automatic messages
// and workflow references of a rebuilt transcript.
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "frontend/tui/model.h"
#include "testutil/temp_home.h"

namespace quelt::tui {
namespace {

// An in-memory project store: tests fill list, set fail to make listing return an error, and can
// read the project and session pairs passed to AddProjectSession from bound.
class fakeProjects final : public ProjectStore {
 public:
  Result<std::vector<Project>> ListProjectsIncludingHidden() override {
    if (fail) return Errorf("disk gone");
    return list;
  }
  Result<Project> AddProjectSession(const std::string& project_id,
                                    const std::string& session_id) override {
    bound.emplace_back(project_id, session_id);
    return Project{};
  }
  Error RemoveSessionFromProjects(const std::string&) override { return Error(); }
  std::vector<Project> list;
  std::vector<std::pair<std::string, std::string>> bound;
  bool fail = false;
};

// Sets up real folders under a temporary home and a model that has a project store but a null
// agent. Without an agent, placeFor ends at the launch folder once neither a worktree nor a
// project applies.
class Place : public ::testing::Test {
 protected:
  Place() : m(nullptr, "chat_1_abcdef01", "fake-model", "confirm") {
    auto home = testutil::NewTempHome();
    EXPECT_TRUE(home.ok());
    root = std::move(home).value();
    launch = root->Join("launch");
    proj = root->Join("proj");
    extra = root->Join("extra");
    tree = root->Join("tree");
    for (const auto& d : {launch, proj, extra, tree}) EXPECT_FALSE(MkdirAll(d, 0755));
    auto store = std::make_shared<fakeProjects>();
    // The raw pointer lets tests reach the fake's fields; the model's shared pointer keeps the
    // object alive.
    projects = store.get();
    m.projects = store;
    m.launchDir = launch;
    // launchPlace() reads launchDir, so the line above must run first. After this the model
    // already stands in the launch folder, which later tests rely on when they apply the same
    // place again.
    m.applyPlace(m.launchPlace());
    m.Update(termui::WindowSizeMsg{100, 30});
  }
  Project Proj(std::string id, std::vector<std::string> sessions) {
    Project p;
    p.ID = id;
    p.Title = "Title " + id;
    p.FolderPath = proj;
    // "missing" is never created, so it should appear among the declared folders but not among the
    // existing ones.
    p.ExtraFolders = {extra, root->Join("missing")};
    p.SessionIDs = std::move(sessions);
    return p;
  }
  // An empty boundTo leaves the session's project unset, which differs from a project with a blank
  // ID only in form: placeFor skips the binding check for both.
  protocol::Session Session(std::string id, std::string boundTo = "") {
    protocol::Session s;
    s.ID = std::move(id);
    if (!boundTo.empty()) {
      s.Project = protocol::SessionProject{};
      s.Project->ProjectID = boundTo;
    }
    return s;
  }
  std::unique_ptr<testutil::TempHome> root;
  std::string launch, proj, extra, tree;
  fakeProjects* projects = nullptr;
  model m;
};

// Runs one model through a table of project lists, worktrees and sessions, and checks which source
// decides the folder. Each case replaces both the list and the worktrees, so nothing carries over.
// A case with wantErr compares the exact message and skips the place checks.
TEST_F(Place, Precedence) {
  struct Case {
    const char* name;
    std::vector<Project> list;
    protocol::Session session;
    std::map<std::string, std::string> worktrees;
    std::string wantErr;  // empty: no error
    std::string wantDir;
    bool wantProject = false;
  } cases[] = {
      {"no project: the launch folder", {}, Session("s"), {}, "", launch},
      {"a remote session is refused",
       {},
       [&] {
         auto s = Session("s");
         // An empty RemoteSession is enough: the test expects refusal from its presence alone.
         s.Remote = protocol::RemoteSession{};
         return s;
       }(),
       {},
       "this session runs on a remote computer; continue it in the Quelt desktop app",
       ""},
      {"bound but no project lists it",
       {Proj("p1", {"other"})},
       Session("s", "p1"),
       {},
       errProjectMissing.Message(),
       ""},
      {"bound to another project",
       {Proj("p2", {"s"})},
       Session("s", "p1"),
       {},
       errProjectConflict.Message(),
       ""},
      {"two projects list it",
       {Proj("p1", {"s"}), Proj("p2", {"s"})},
       Session("s"),
       {},
       errProjectConflict.Message(),
       ""},
      {"one project lists it twice: no conflict",
       {Proj("p1", {"s", "s"})},
       Session("s"),
       {},
       "",
       proj,
       true},
      {"a project of another device never does",
       {[&] {
         Project p = Proj("p1", {"s"});
         // All three fields are needed for localProjectFor to pass over the project. The session
         // then counts as unlisted and gets the launch folder.
         p.Remote = true;
         p.RemoteDeviceID = "dev";
         p.RemoteProjectID = "rp";
         return p;
       }()},
       Session("s"),
       {},
       "",
       launch},
      {"a live worktree wins over the project",
       {Proj("p1", {"s"})},
       Session("s", "p1"),
       {{"s", tree}},
       "",
       tree},
      {"a gone worktree: the launch folder",
       {Proj("p1", {"s"})},
       Session("s", "p1"),
       {{"s", root->Join("gone")}},
       "",
       launch},
      {"a blank project folder",
       {[&] {
         Project p = Proj("p1", {"s"});
         // The blank path fails in projectFolder, and placeFor wraps that message with the
         // project's title.
         p.FolderPath = " ";
         return p;
       }()},
       Session("s"),
       {},
       "project \"Title p1\" folder is unavailable: no folder is set",
       ""},
  };
  for (const auto& c : cases) {
    projects->list = c.list;
    m.worktrees = c.worktrees;
    Result<sessionPlace> p = m.placeFor(c.session);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(p.ok()) << c.name;
      EXPECT_EQ(p.err().Message(), c.wantErr) << c.name;
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.err().Message();
    EXPECT_EQ(p->workdir, c.wantDir) << c.name;
    // Every successful case here expects override to equal the working folder; the branch that
    // leaves it empty needs an agent.
    EXPECT_EQ(p->override, c.wantDir) << c.name;
    EXPECT_EQ(p->project != nullptr, c.wantProject) << c.name;
  }
  // Set after the loop, since a failing list would break every case that gets as far as reading
  // projects.
  projects->fail = true;
  Result<sessionPlace> p = m.placeFor(Session("s"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.err().Message(), "read desktop projects: disk gone");
}

// Follows one project place through the model: its notes and folders, when the mention index
// survives, what the status shows, and what a started turn sends.
TEST_F(Place, ProjectFoldersNotesAndTheMentionIndex) {
  projects->list = {Proj("p1", {"s"})};
  m.worktrees = {{"gone", root->Join("gone")}};
  Result<sessionPlace> gone = m.placeFor(Session("gone"));
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->note,
            "its worktree " + root->Join("gone") + " is gone; running in the launch directory");

  Result<sessionPlace> p = m.placeFor(Session("s"));
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->project);
  // Only the folder that exists is used, while the declared list below still holds both.
  EXPECT_EQ(p->project->extra, std::vector<std::string>{extra});
  EXPECT_EQ(p->project->declared, (std::vector<std::string>{extra, root->Join("missing")}));

  // A planted entry shows whether applyPlace cleared the index: it stays when nothing changes and
  // goes when a folder does.
  m.files = {"a.txt"};
  m.applyPlace(m.launchPlace());
  EXPECT_EQ(m.files.size(), 1u);  // the same place keeps the index
  sessionPlace sameDirOtherFolders = *p;
  // The working folder stays the launch folder, so the extra folders alone must trigger the
  // clearing.
  sameDirOtherFolders.workdir = launch;
  m.applyPlace(sameDirOtherFolders);
  EXPECT_TRUE(m.files.empty());
  EXPECT_EQ(m.extraFolders, std::vector<std::string>{extra});
  m.applyPlace(*p);
  EXPECT_EQ(m.placeLine(), "working in " + proj + " (project \"Title p1\")\n  also " + extra);
  std::string status = m.describeStatusWith(std::nullopt);
  EXPECT_NE(status.find("Project:             Title p1\n  Also folders:        " + extra),
            std::string::npos)
      << status;

  // A turn works in the project folder and asks the agent to insist on it.
  std::vector<protocol::OpUserTurn> sent;
  // Replaces sending with a recorder. The operation is owned by the callback's parameter and dies
  // with it, so the turn is copied.
  m.submit = [&sent](std::unique_ptr<protocol::Op> op) {
    if (auto* t = dynamic_cast<protocol::OpUserTurn*>(op.get())) sent.push_back(*t);
    return Error();
  };
  m.startTurnWith("hi", false, {});
  ASSERT_EQ(sent.size(), 1u);
  // The override set by applyPlace must reach the operation, together with the demand that the
  // folder already exists.
  EXPECT_EQ(sent[0].WorkspaceOverride, proj);
  EXPECT_TRUE(sent[0].RequireExistingWorkspace);

  // Without an agent there is nobody to bind the branch through.
  EXPECT_FALSE(m.bindProjectCmd("branch", m.project));
}

// Covers blank, regular file, nonexistent and linked paths, then the filtering of a mixed list.
TEST_F(Place, Folders) {
  EXPECT_EQ(projectFolder("  ").err().Message(), "no folder is set");
  // A regular file gets through realpath and Stat, so this reaches the directory check itself.
  ASSERT_FALSE(WriteFile(root->Join("file"), "x"));
  EXPECT_EQ(projectFolder(root->Join("file")).err().Message(), "not a directory");
  EXPECT_FALSE(projectFolder(root->Join("nothing")).ok());
  ASSERT_FALSE(Symlink(proj, root->Join("link")));
  // Cleaning removes "link/.." and the final "." as text, leaving plain "proj". The result is
  // compared with the resolved form of proj, not the raw string.
  Result<std::string> viaLink = projectFolder(root->Join("link") + "/../proj/.");
  ASSERT_TRUE(viaLink.ok());
  EXPECT_EQ(*viaLink, projectFolder(proj).value());
  EXPECT_EQ(existingFolders({root->Join("nothing"), extra}), std::vector<std::string>{extra});
}

// Checks the two text parsers on their own, then through historyTurns, which turns stored messages
// into transcript turns.
TEST(StoredMessages, NoticesAndWorkflowReferences) {
  struct Case {
    std::string text;
    std::string notice;
  } notices[] = {
      {"  [目标自动继续] keep going", "◎ continuing toward the goal"},
      {"[后台任务完成：2] results", "✓ background task finished; continuing"},
      {"a [目标自动继续", ""},
  };
  for (const auto& c : notices) {
    auto [notice, automatic] = goalNotice(c.text);
    // The flag must be set exactly when a notice is expected. Leading spaces are allowed, but a
    // prefix in the middle of the text doesn't count.
    EXPECT_EQ(automatic, !c.notice.empty()) << c.text;
    EXPECT_EQ(notice, c.notice) << c.text;
  }

  struct Ref {
    std::string text, shown, name;
  } refs[] = {
      {"plain message", "plain message", ""},
      {"do it\n\n<quelt-workflow-reference>\nintro\n---\nname: \"RNA \\u0026 more\"\n---", "do it",
       "RNA & more"},
      {"do it\n\n<quelt-workflow-reference>\nname:   bare name  \n", "do it", "bare name"},
      {"do it\n\n<quelt-workflow-reference>\nname: \"  \"\n", "do it", "  "},
      {"do it\n\n<quelt-workflow-reference>\nno name here", "do it", "workflow"},
      {"name: early\n\n<quelt-workflow-reference>\nbody", "name: early", "workflow"},
  };
  // The cases cover each way to a name: a decoded JSON string, bare text with its spaces trimmed,
  // a blank string that keeps its two spaces, and the default when the block has no name line. In
  // the last case the "name:" line stands before the block and must be ignored.
  for (const auto& r : refs) {
    auto [shown, name] = splitWorkflowReference(r.text);
    EXPECT_EQ(shown, r.shown) << r.text;
    EXPECT_EQ(name, r.name) << r.text;
  }

  std::vector<json::RawMessage> messages;
  // In these raw strings \n and \" stay as JSON escapes, so decoding the message produces the line
  // breaks and quotes that the parser looks for.
  for (const char* m :
       {R"({"role":"user","content":"[目标自动继续] go"})",
        R"({"role":"user","content":"please\n\n<quelt-workflow-reference>\nname: \"Flow\"\n"})"}) {
    messages.push_back(json::RawMessage(m));
  }
  std::vector<turn> turns = historyTurns(messages);
  ASSERT_EQ(turns.size(), 2u);
  // The automatic message was stored with the user role but must show as a system notice, not as
  // something the user typed.
  EXPECT_EQ(turns[0].role, "system");
  EXPECT_EQ(turns[0].content, "◎ continuing toward the goal");
  EXPECT_EQ(turns[1].role, "you");
  EXPECT_EQ(turns[1].content, "please");
  // The block is cut from the shown text, and its name reappears as an attachment with a
  // "workflow: " prefix.
  EXPECT_EQ(turns[1].attachments, std::vector<std::string>{"workflow: Flow"});
}

}  // namespace
}  // namespace quelt::tui
