// The project routes, the AGENTS.md files and the folder creation end to end: the real
// `quelt desktop` (and `quelt serve` for the mode refusals) with a home of its own, the
// OpenAI-compatible fake on loopback and curl as the client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "testutil/fake_openai.h"
#include "testutil/quelt_serve.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using ::testing::HasSubstr;

// Runs the real server process against a temporary home and checks HTTP statuses, JSON replies and
// the files left on disk. A test first calls Start to choose the mode, then sends JSON requests
// through Send, which checks the status and returns the parsed reply. Turn makes a conversation
// exist by queueing one fake model answer and posting a chat, and Binding reads back what that
// conversation knows of its project. The home and the fake model are made in SetUp because Start
// passes their path and URL to the process. TearDown stops the process and expects exit code 0.
json::Value Parse(const std::string& text) { return json::Value::parse(text, nullptr, false); }

class ProjectsE2ETest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use root_ and fake_
  // without checking them.
  void SetUp() override {
    auto root = testutil::NewTempHome();
    ASSERT_TRUE(root.ok());
    root_ = std::move(*root);
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
  }
  // serve_ is set last, after the start has succeeded; until then it stays null, which is what
  // TearDown tests for.
  void Start(const std::string& mode) {
    auto serve =
        testutil::QueltServe::Start({QUELT_BINARY, mode, root_->Path(), fake_->BaseURL(), {}});
    ASSERT_TRUE(serve.ok()) << serve.err().Message();
    serve_ = std::move(*serve);
  }
  void TearDown() override {
    if (serve_) {
      EXPECT_EQ(serve_->Stop(), 0) << serve_->Stderr();
    }
  }
  // The model answer is queued before the chat is posted, because the server asks the fake while
  // curl is still reading the stream. The op_id is derived from the session id ("conv-1" gives
  // "op-conv-1"), so two sessions never share one.
  void Turn(const std::string& id) {
    testutil::OpenAIStream s;
    s.Content("ok");
    fake_->Enqueue(s.Finish("stop").Done());
    testutil::CurlReply r = serve_->Curl(
        "POST", "/api/chat",
        json::Value{{"message", "hi"}, {"session_id", id}, {"op_id", "op-" + id}}.dump(), {"-N"});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_THAT(r.body, HasSubstr("\"done\"")) << r.body;
  }
  // A conversation without a project gives null: operator[] on a non-const value adds the missing
  // key as null.
  json::Value Binding(const std::string& session) {
    testutil::CurlReply meta = serve_->Curl("GET", "/api/sessions/" + session + "/metadata");
    EXPECT_EQ(meta.status, 200) << meta.body;
    return Parse(meta.body)["metadata"]["project"];
  }
  // A null body is sent as an empty string, while an empty array is sent as "[]". The status check
  // is not fatal, so the reply still reaches the caller after a mismatch.
  json::Value Send(const std::string& method, const std::string& path, const json::Value& body,
                   int want) {
    testutil::CurlReply r = serve_->Curl(method, path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
    return Parse(r.body);
  }

  // Members are destroyed in reverse order, so the server goes before the fake model and the home
  // it was started with.
  std::unique_ptr<testutil::TempHome> root_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::unique_ptr<testutil::QueltServe> serve_;
};

// One project goes through its whole life here, and each step uses the id, the member list or the
// revision left by an earlier one, so the order matters.
TEST_F(ProjectsE2ETest, CreateListBindAndChangeFolders) {
  Start("desktop");
  const std::string folder = root_->Join("work/a"), moved = root_->Join("work/b");
  const std::string extra = root_->Join("work/extra");
  // These file helpers return an error that tests true on failure, so ASSERT_FALSE means the
  // folder was made.
  ASSERT_FALSE(MkdirAll(folder, 0755));
  ASSERT_FALSE(MkdirAll(moved, 0755));
  ASSERT_FALSE(MkdirAll(extra, 0755));

  // The store names the refused value after the fixed text.
  EXPECT_THAT(
      Send("POST", "/api/projects", json::Value{{"title", "R"}, {"folder_path", "rel/x"}}, 400)
          .value("error", ""),
      ::testing::StartsWith("project folder must be an absolute path"));
  // "[]" is valid JSON but not an object, and it gets the fixed answer without a refused value
  // after it.
  EXPECT_EQ(Send("POST", "/api/projects", json::Value::array(), 400),
            (json::Value{{"error", "invalid request body"}}));
  json::Value made = Send("POST", "/api/projects",
                          json::Value{{"title", "Alpha"},
                                      {"description", "first"},
                                      {"folder_path", folder},
                                      {"folder_mode", "custom"}},
                          200)["project"];
  const std::string id = made["id"];
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(made["folder_path"], folder);

  EXPECT_EQ(Send("GET", "/api/projects?capabilities=1", nullptr, 200),
            (json::Value{{"multi_folder_projects", true}}));
  // The value 1 alone gets the capability object above; with "true" the same route gives the
  // ordinary list.
  json::Value listed = Send("GET", "/api/projects?capabilities=true", nullptr, 200);
  ASSERT_EQ(listed["projects"].size(), 1u) << listed;
  EXPECT_EQ(listed["projects"][0]["id"], id);

  // Two conversations join; the latest is first and both carry the binding.
  Turn("conv-1");
  Turn("conv-2");
  Send("POST", "/api/projects/" + id + "/sessions", json::Value{{"session_id", "conv-1"}}, 200);
  // The blanks around the id are trimmed: "  conv-2 " is stored as "conv-2", as the next check
  // shows.
  json::Value joined = Send("POST", "/api/projects/" + id + "/sessions",
                            json::Value{{"session_id", "  conv-2 "}}, 200)["project"];
  EXPECT_EQ(joined["session_ids"], (json::Value{"conv-2", "conv-1"}));
  EXPECT_EQ(Binding("conv-1")["project_id"], id);
  EXPECT_EQ(Binding("conv-2")["project_title"], "Alpha");
  // The empty string is reported as missing, but three blanks count as a given and invalid id.
  // "../x" is refused for its form.
  for (const auto& [body, want] : std::vector<std::pair<json::Value, std::string>>{
           {json::Value{{"session_id", ""}}, "session_id is required"},
           {json::Value{{"session_id", "   "}}, "invalid session_id"},
           {json::Value{{"session_id", "../x"}}, "invalid session_id"}}) {
    EXPECT_EQ(Send("POST", "/api/projects/" + id + "/sessions", body, 400)["error"], want) << body;
  }
  EXPECT_EQ(Send("POST", "/api/projects/nope/sessions", json::Value{{"session_id", "conv-1"}}, 404),
            (json::Value{{"error", "project not found"}}));

  // A folder change moves the revision on and tells every member its new directories.
  const uint64_t revision = made.value("folder_revision", uint64_t{0});
  // The main folder and the additional directories both change in this request, yet together they
  // move the revision by one.
  json::Value changed = Send("PATCH", "/api/projects/" + id,
                             json::Value{{"title", "Alpha"},
                                         {"folder_path", moved},
                                         {"additional_directories", json::Value{extra}},
                                         {"session_ids", joined["session_ids"]},
                                         {"pinned", true}},
                             200)["project"];
  EXPECT_EQ(changed["folder_path"], moved);
  EXPECT_EQ(changed["folder_revision"], revision + 1);
  EXPECT_EQ(changed["pinned"], true);
  // The bindings are read again through each session's metadata, so this proves that the change
  // reached both members and not just the project.
  for (const std::string session : {"conv-1", "conv-2"}) {
    EXPECT_EQ(Binding(session)["additional_directories"], json::Value{extra}) << session;
  }
  // A title alone tells no member anything; without "pinned" the project is unpinned.
  json::Value renamed =
      Send("PATCH", "/api/projects/" + id,
           json::Value{{"title", "Beta"}, {"session_ids", joined["session_ids"]}}, 200)["project"];
  EXPECT_EQ(renamed["title"], "Beta");
  // The default makes a missing "pinned" and an explicit false pass alike.
  EXPECT_FALSE(renamed.value("pinned", false));
  // The binding keeps the title it was last told, so it still says "Alpha" while the project
  // itself is already "Beta".
  EXPECT_EQ(Binding("conv-1")["project_title"], "Alpha");
  EXPECT_EQ(Send("PATCH", "/api/projects/nope", json::Value{{"title", "x"}}, 404),
            (json::Value{{"error", "project not found"}}));
  // PATCH keeps the same rule for folder paths as the creation route.
  EXPECT_THAT(Send("PATCH", "/api/projects/" + id, json::Value{{"folder_path", "rel"}}, 400)
                  .value("error", ""),
              ::testing::StartsWith("project folder must be an absolute path"));

  // Deleting is idempotent: an id that never existed gets the same answer as the real project on
  // the next line.
  EXPECT_EQ(Send("DELETE", "/api/projects/never-made", nullptr, 200), (json::Value{{"ok", true}}));
  EXPECT_EQ(Send("DELETE", "/api/projects/" + id, nullptr, 200), (json::Value{{"ok", true}}));
  EXPECT_TRUE(Send("GET", "/api/projects", nullptr, 200)["projects"].empty());
}

// A project with a "remote" object is a mirror. Deleting it moves it to the hidden list under the
// same id, from which it can be restored.
TEST_F(ProjectsE2ETest, MirrorsHideAndRestoreAndFoldersAreAuthorised) {
  Start("desktop");
  const json::Value remote{{"device_id", "relay-7"}, {"project_id", "rp-1"}};
  json::Value mirror = Send("POST", "/api/projects",
                            json::Value{{"title", "Mirror"}, {"remote", remote}}, 200)["project"];
  const std::string id = mirror["id"];
  EXPECT_EQ(mirror["remote"]["device_id"], "relay-7");
  ASSERT_EQ(Send("GET", "/api/projects", nullptr, 200)["projects"].size(), 1u);
  // A mirror cannot re-resolve its model here.
  EXPECT_EQ(Send("PATCH", "/api/projects/" + id, json::Value{{"normalize_model_selection", true}},
                 403)["code"],
            "REMOTE_MIRROR_SCOPE_CHANGED");

  Send("DELETE", "/api/projects/" + id, nullptr, 200);
  EXPECT_TRUE(Send("GET", "/api/projects", nullptr, 200)["projects"].empty());
  json::Value hidden = Send("GET", "/api/projects/hidden", nullptr, 200);
  ASSERT_EQ(hidden["projects"].size(), 1u) << hidden;
  EXPECT_EQ(hidden["projects"][0]["id"], id);
  // The restore answers with the project under its old id, and the ordinary list then has it
  // again.
  EXPECT_EQ(Send("POST", "/api/projects/hidden/" + id + "/restore", nullptr, 200)["project"]["id"],
            id);
  EXPECT_EQ(Send("GET", "/api/projects", nullptr, 200)["projects"].size(), 1u);
  EXPECT_EQ(Send("POST", "/api/projects/hidden/unknown/restore", nullptr, 404)["error"],
            "hidden remote project not found: unknown");

  // A mirror of an SSH server space is never in the verified scope here.
  EXPECT_EQ(Send("POST", "/api/projects",
                 json::Value{{"title", "S"},
                             {"remote", {{"device_id", "ssh:aG9zdA"}, {"project_id", "p"}}}},
                 403)["code"],
            "REMOTE_MIRROR_SCOPE_CHANGED");
  // The one project is the restored mirror; the refused one must leave nothing in the store.
  EXPECT_EQ(Send("GET", "/api/projects", nullptr, 200)["projects"].size(), 1u);

  const std::string real = root_->Join("real");
  ASSERT_FALSE(MkdirAll(real, 0755));
  ASSERT_FALSE(Symlink(real, root_->Join("alias")));
  // The folder is given through a symlink so that the two paths differ: "path" keeps what was sent
  // and "real_path" is the link's target.
  json::Value folder = Send("POST", "/api/desktop/authorized-paths",
                            json::Value{{"path", root_->Join("alias")}}, 200)["folder"];
  EXPECT_EQ(folder["path"], root_->Join("alias"));
  EXPECT_EQ(folder["real_path"], real);
  EXPECT_TRUE(folder["created_at"].is_number());
}

TEST_F(ProjectsE2ETest, AuthorisedPathsAreDesktopOnly) {
  Start("serve");
  EXPECT_EQ(
      Send("POST", "/api/desktop/authorized-paths", json::Value{{"path", "/tmp"}}, 404),
      (json::Value{{"error", "desktop path authorization is only available in desktop mode"}}));
  // The project routes still answer in this mode, so the 404 above belongs to the desktop route
  // and not to the server as a whole.
  EXPECT_EQ(Send("GET", "/api/projects?capabilities=1", nullptr, 200),
            (json::Value{{"multi_folder_projects", true}}));
}

TEST_F(ProjectsE2ETest, AgentsFilesAndFolders) {
  Start("desktop");
  const std::string global = serve_->Home() + "/AGENTS.md";
  // A missing file is a normal 200 answer with empty content, and "path" already tells where the
  // file will be.
  EXPECT_EQ(Send("GET", "/api/desktop/agents", nullptr, 200),
            (json::Value{{"exists", false}, {"content", ""}, {"path", global}}));
  // 131072 is 128 * 1024, the largest size accepted; one byte more, 131073, is refused with 413
  // below.
  const std::string full(131072, 'a');
  EXPECT_EQ(Send("PUT", "/api/desktop/agents", json::Value{{"content", full}}, 200)["exists"],
            true);
  EXPECT_EQ(ReadFile(global).value_or(""), full);
  EXPECT_EQ(Send("PUT", "/api/desktop/agents", json::Value{{"content", full + "b"}}, 413),
            (json::Value{{"error", "AGENTS.md exceeds 128 KiB"}}));
  // A refused write must leave the earlier content whole.
  EXPECT_EQ(ReadFile(global).value_or(""), full);
  // This goes through Curl directly because Send would dump the text as a valid JSON string.
  testutil::CurlReply bad = serve_->Curl("PUT", "/api/desktop/agents", "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(Parse(bad.body).value("error", ""),
              ::testing::StartsWith("invalid AGENTS.md content: "));
  // A UTF-16 file with its mark reads back as UTF-8.
  ASSERT_FALSE(WriteFile(global, std::string("\xFF\xFEh\0i\0", 6)));
  // FF FE marks little-endian order, so the pairs "h\0" and "i\0" decode to "hi". The file was
  // written with an explicit length of 6 because it contains zero bytes.
  EXPECT_EQ(Send("GET", "/api/desktop/agents", nullptr, 200)["content"], "hi");
  // The writes above, the refused ones included, must leave no entry with ".agents-" in its name
  // beside the real file.
  std::vector<DirEntry> left = ReadDir(serve_->Home()).value_or(std::vector<DirEntry>());
  for (const DirEntry& e : left) EXPECT_THAT(e.name, ::testing::Not(HasSubstr(".agents-")));

  const std::string folder = root_->Join("proj");
  ASSERT_FALSE(MkdirAll(folder, 0755));
  const std::string id =
      Send("POST", "/api/projects", json::Value{{"title", "P"}, {"folder_path", folder}},
           200)["project"]["id"];
  EXPECT_EQ(Send("POST", "/api/projects/" + id + "/agents/init", nullptr, 201),
            (json::Value{{"created", true}, {"path", folder + "/AGENTS.md"}}));
  Result<std::string> made = ReadFile(folder + "/AGENTS.md");
  ASSERT_TRUE(made.ok());
  // The size pins the starting text byte for byte, so an edit to that text needs a new number
  // here.
  EXPECT_EQ(made->size(), 140u);
  EXPECT_THAT(*made, ::testing::StartsWith("# AGENTS.md\n\n## "));
  ASSERT_FALSE(WriteFile(folder + "/AGENTS.md", "mine"));
  // The file now holds "mine", so an init that wrote again would show. An existing file gives 200
  // and "created": false instead of 201.
  EXPECT_EQ(Send("POST", "/api/projects/" + id + "/agents/init", nullptr, 200),
            (json::Value{{"created", false}, {"path", folder + "/AGENTS.md"}}));
  EXPECT_EQ(ReadFile(folder + "/AGENTS.md").value_or(""), "mine");
  EXPECT_EQ(Send("POST", "/api/projects/none/agents/init", nullptr, 404)["error"],
            "project not found: none");
  // The mirror gets a local folder that exists and already has an AGENTS.md, so the refusal can
  // come only from its "remote" part.
  const std::string mirror =
      Send("POST", "/api/projects",
           json::Value{{"title", "M"},
                       {"folder_path", folder},
                       {"remote", {{"device_id", "relay-1"}, {"project_id", "rp"}}}},
           200)["project"]["id"];
  EXPECT_EQ(Send("POST", "/api/projects/" + mirror + "/agents/init", nullptr, 400)["error"],
            "remote project AGENTS.md must be accessed through the remote proxy");

  const std::string parent = root_->Join("parent");
  ASSERT_FALSE(MkdirAll(parent + "/taken", 0755));
  ASSERT_FALSE(WriteFile(parent + "/file", "x"));
  // The trailing slash of the path and the blanks around the name are dropped, so parent + "/"
  // with " new " gives parent + "/new".
  EXPECT_EQ(
      Send("POST", "/api/directories", json::Value{{"path", parent + "/"}, {"name", " new "}}, 201),
      (json::Value{{"path", parent + "/new"}, {"parent", parent}}));
  EXPECT_TRUE(Stat(parent + "/new").ok());
  // Just the status and the machine-readable code are compared, so the wording of the error text
  // is free to change.
  struct Case {
    json::Value body;
    int status;
    std::string code;
  };
  // The name cases use a good parent, so the name alone can be at fault. A leading blank is
  // trimmed from a name but makes a path invalid, since it then no longer starts with a slash. A
  // parent that is a file gives 400, while one that does not exist gives 404.
  for (const Case& c : std::vector<Case>{
           {json::Value{{"path", parent}, {"name", "a/b"}}, 400, "invalid_directory_name"},
           {json::Value{{"path", parent}, {"name", "a\\b"}}, 400, "invalid_directory_name"},
           {json::Value{{"path", parent}, {"name", ".."}}, 400, "invalid_directory_name"},
           {json::Value{{"path", parent}, {"name", "   "}}, 400, "invalid_directory_name"},
           {json::Value{{"path", " " + parent}, {"name", "x"}}, 400, "invalid_directory_path"},
           {json::Value{{"path", "rel"}, {"name", "x"}}, 400, "invalid_directory_path"},
           {json::Value{{"path", parent + "/file"}, {"name", "x"}}, 400, "invalid_directory_path"},
           {json::Value{{"path", parent}, {"name", "taken"}}, 409, "directory_entry_exists"},
           {json::Value{{"path", parent + "/gone"}, {"name", "x"}}, 404, "directory_not_found"},
           {json::Value::array(), 400, "invalid_directory_path"},
       }) {
    EXPECT_EQ(Send("POST", "/api/directories", c.body, c.status)["code"], c.code) << c.body;
  }
}

}  // namespace
}  // namespace quelt::cmdquelt
