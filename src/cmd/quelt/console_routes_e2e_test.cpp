// The console routes over projects, AGENTS.md files, folders and settings end to end: the real
// `quelt desktop` (and `quelt serve` for the mode refusals) with a home of its own, the
// OpenAI-compatible fake on loopback and curl as the client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "testutil/fake_openai.h"
#include "testutil/http_test_server.h"
#include "testutil/network_fakes.h"
#include "testutil/quelt_serve.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Text that is not JSON gives a discarded value here, because the last argument turns parse
// exceptions off.
json::Value Parse(const std::string& text) { return json::Value::parse(text, nullptr, false); }

// `SetUp` prepares the home and the provider fake; the test starts the server, so it can first put
// files into the home or pass its own environment. `Turn` makes a conversation and `Send` covers
// most JSON requests. The server is declared last and so destroyed first, before the fake and the
// home that it uses.
class ConsoleRoutesE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = testutil::NewTempHome();
    ASSERT_TRUE(root.ok());
    root_ = std::move(*root);
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
  }
  // Uses the same root and fake each time, so a second call after a stop continues on the saved
  // state. Tests that need environment variables call `QueltServe::Start` themselves.
  void Start(const std::string& mode) {
    auto serve =
        testutil::QueltServe::Start({QUELT_BINARY, mode, root_->Path(), fake_->BaseURL(), {}});
    ASSERT_TRUE(serve.ok()) << serve.err().Message();
    serve_ = std::move(*serve);
  }
  void TearDown() override {
    // Null when no server came up. Tests that stop a server themselves reset the pointer, so
    // nothing is stopped twice.
    if (serve_) {
      EXPECT_EQ(serve_->Stop(), 0) << serve_->Stderr();
    }
  }
  // Runs one whole conversation turn with a fixed answer. Most callers want just the effect, a
  // stored conversation with this id. The operation id is built from the session id, so calling it
  // twice for one session would repeat that id too.
  void Turn(const std::string& id) {
    testutil::OpenAIStream s;
    s.Content("ok");
    // The answer has to be queued before the request is sent, since curl returns when the stream
    // has ended.
    fake_->Enqueue(s.Finish("stop").Done());
    testutil::CurlReply r = serve_->Curl(
        "POST", "/api/chat",
        json::Value{{"message", "hi"}, {"session_id", id}, {"op_id", "op-" + id}}.dump(), {"-N"});
    ASSERT_EQ(r.status, 200) << r.body;
    // Status 200 is sent at the start of a stream; the "done" in the body shows that the turn also
    // came to its end.
    ASSERT_THAT(r.body, HasSubstr("\"done\"")) << r.body;
  }
  // Returns the project part of a conversation's metadata, the copy that each member keeps for
  // itself. It can therefore differ from the project, as the rename test below uses.
  json::Value Binding(const std::string& session) {
    testutil::CurlReply meta = serve_->Curl("GET", "/api/sessions/" + session + "/metadata");
    EXPECT_EQ(meta.status, 200) << meta.body;
    return Parse(meta.body)["metadata"]["project"];
  }
  // A null body is sent as an empty one, while `json::Value::array()` goes out as `[]` and serves
  // as valid JSON of the wrong type. A wrong status is recorded without stopping, and the parsed
  // reply is returned so that the caller can check it as well.
  json::Value Send(const std::string& method, const std::string& path, const json::Value& body,
                   int want) {
    testutil::CurlReply r = serve_->Curl(method, path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
    return Parse(r.body);
  }

  std::unique_ptr<testutil::TempHome> root_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::unique_ptr<testutil::QueltServe> serve_;
};

// Follows one project through its life: refused and accepted creation, listing, two members, a
// folder change, a rename and the delete. The steps build on each other, so their order matters.
TEST_F(ConsoleRoutesE2ETest, CreateListBindAndChangeFolders) {
  Start("desktop");
  const std::string folder = root_->Join("work/a"), moved = root_->Join("work/b");
  const std::string extra = root_->Join("work/extra");
  // The file helpers return an error that tests true on failure, hence `ASSERT_FALSE` for success.
  ASSERT_FALSE(MkdirAll(folder, 0755));
  ASSERT_FALSE(MkdirAll(moved, 0755));
  ASSERT_FALSE(MkdirAll(extra, 0755));

  // The store names the refused value after the fixed text.
  EXPECT_THAT(
      Send("POST", "/api/projects", json::Value{{"title", "R"}, {"folder_path", "rel/x"}}, 400)
          .value("error", ""),
      ::testing::StartsWith("project folder must be an absolute path"));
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

  // With `capabilities=1` the route describes itself and lists nothing. The next request shows
  // that "true" is not taken for "1": it gets the ordinary list.
  EXPECT_EQ(Send("GET", "/api/projects?capabilities=1", nullptr, 200),
            (json::Value{{"multi_folder_projects", true}}));
  json::Value listed = Send("GET", "/api/projects?capabilities=true", nullptr, 200);
  ASSERT_EQ(listed["projects"].size(), 1u) << listed;
  EXPECT_EQ(listed["projects"][0]["id"], id);

  // Two conversations join; the latest is first and both carry the binding.
  Turn("conv-1");
  // The turns make both conversations real, so that their metadata can be read through `Binding`
  // later.
  Turn("conv-2");
  Send("POST", "/api/projects/" + id + "/sessions", json::Value{{"session_id", "conv-1"}}, 200);
  // The id is sent with blanks around it and must be stored without them, as the list below shows.
  json::Value joined = Send("POST", "/api/projects/" + id + "/sessions",
                            json::Value{{"session_id", "  conv-2 "}}, 200)["project"];
  // The newest member comes first, so the order is the reverse of joining.
  EXPECT_EQ(joined["session_ids"], (json::Value{"conv-2", "conv-1"}));
  EXPECT_EQ(Binding("conv-1")["project_id"], id);
  EXPECT_EQ(Binding("conv-2")["project_title"], "Alpha");
  // An empty id counts as missing and blanks as present but invalid, so the empty check looks at
  // the text before trimming. The third id would climb out of a folder if it were used as a path.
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
  // Sends the main folder, the extra folder, the members and the pin in one request. The members
  // are repeated from the last reply.
  json::Value changed = Send("PATCH", "/api/projects/" + id,
                             json::Value{{"title", "Alpha"},
                                         {"folder_path", moved},
                                         {"additional_directories", json::Value{extra}},
                                         {"session_ids", joined["session_ids"]},
                                         {"pinned", true}},
                             200)["project"];
  EXPECT_EQ(changed["folder_path"], moved);
  // Two folder fields changed, but the revision counts the request: it goes up by one.
  EXPECT_EQ(changed["folder_revision"], revision + 1);
  EXPECT_EQ(changed["pinned"], true);
  // Both members must have the new list in their own metadata, not just the project.
  for (const std::string session : {"conv-1", "conv-2"}) {
    EXPECT_EQ(Binding(session)["additional_directories"], json::Value{extra}) << session;
  }
  // A title alone tells no member anything; without "pinned" the project is unpinned.
  json::Value renamed =
      Send("PATCH", "/api/projects/" + id,
           json::Value{{"title", "Beta"}, {"session_ids", joined["session_ids"]}}, 200)["project"];
  EXPECT_EQ(renamed["title"], "Beta");
  // The default makes a missing field and an explicit false equal; either means unpinned.
  EXPECT_FALSE(renamed.value("pinned", false));
  // The member still has the old title, because nothing but a folder change is written to the
  // members. Code that shows the binding's title must expect it to be out of date.
  EXPECT_EQ(Binding("conv-1")["project_title"], "Alpha");
  EXPECT_EQ(Send("PATCH", "/api/projects/nope", json::Value{{"title", "x"}}, 404),
            (json::Value{{"error", "project not found"}}));
  // The check for an absolute folder holds for changes as for creation.
  EXPECT_THAT(Send("PATCH", "/api/projects/" + id, json::Value{{"folder_path", "rel"}}, 400)
                  .value("error", ""),
              ::testing::StartsWith("project folder must be an absolute path"));

  // Deleting an id that never existed is a success too, so a repeated delete does no harm.
  EXPECT_EQ(Send("DELETE", "/api/projects/never-made", nullptr, 200), (json::Value{{"ok", true}}));
  EXPECT_EQ(Send("DELETE", "/api/projects/" + id, nullptr, 200), (json::Value{{"ok", true}}));
  EXPECT_TRUE(Send("GET", "/api/projects", nullptr, 200)["projects"].empty());
}

// Deleting a mirror of a remote project hides it and a restore brings it back under the same id.
// The second half checks the scope of mirrors and what is recorded for an authorised folder.
TEST_F(ConsoleRoutesE2ETest, MirrorsHideAndRestoreAndFoldersAreAuthorised) {
  Start("desktop");
  // A project with this part stands for one on another device; no folder is given for it.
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

  // The same request that removes a local project only hides a mirror, as the hidden list below
  // shows.
  Send("DELETE", "/api/projects/" + id, nullptr, 200);
  EXPECT_TRUE(Send("GET", "/api/projects", nullptr, 200)["projects"].empty());
  json::Value hidden = Send("GET", "/api/projects/hidden", nullptr, 200);
  ASSERT_EQ(hidden["projects"].size(), 1u) << hidden;
  EXPECT_EQ(hidden["projects"][0]["id"], id);
  EXPECT_EQ(Send("POST", "/api/projects/hidden/" + id + "/restore", nullptr, 200)["project"]["id"],
            id);
  EXPECT_EQ(Send("GET", "/api/projects", nullptr, 200)["projects"].size(), 1u);
  // The error names the id that was asked for, so the text is compared whole.
  EXPECT_EQ(Send("POST", "/api/projects/hidden/unknown/restore", nullptr, 404)["error"],
            "hidden remote project not found: unknown");

  // A mirror of an SSH server space is never in the verified scope here.
  EXPECT_EQ(Send("POST", "/api/projects",
                 json::Value{{"title", "S"},
                             {"remote", {{"device_id", "ssh:aG9zdA"}, {"project_id", "p"}}}},
                 403)["code"],
            "REMOTE_MIRROR_SCOPE_CHANGED");
  // Still one project: the refused mirror was not stored before the check turned it down.
  EXPECT_EQ(Send("GET", "/api/projects", nullptr, 200)["projects"].size(), 1u);

  const std::string real = root_->Join("real");
  ASSERT_FALSE(MkdirAll(real, 0755));
  // The request names the link, so the two paths in the reply have to differ.
  ASSERT_FALSE(Symlink(real, root_->Join("alias")));
  json::Value folder = Send("POST", "/api/desktop/authorized-paths",
                            json::Value{{"path", root_->Join("alias")}}, 200)["folder"];
  EXPECT_EQ(folder["path"], root_->Join("alias"));
  // The link is resolved while `path` keeps what was asked for. The comparison holds as long as
  // the temporary root itself contains no link.
  EXPECT_EQ(folder["real_path"], real);
  EXPECT_TRUE(folder["created_at"].is_number());
}

// The refusal is bound to the route and not to all of the API: the capability question is answered
// in this mode as well.
TEST_F(ConsoleRoutesE2ETest, AuthorisedPathsAreDesktopOnly) {
  Start("serve");
  EXPECT_EQ(
      Send("POST", "/api/desktop/authorized-paths", json::Value{{"path", "/tmp"}}, 404),
      (json::Value{{"error", "desktop path authorization is only available in desktop mode"}}));
  EXPECT_EQ(Send("GET", "/api/projects?capabilities=1", nullptr, 200),
            (json::Value{{"multi_folder_projects", true}}));
}

// Covers three things in turn: the global AGENTS.md with its size limit and encodings, the file
// that a project gets on request, and the creation of folders with its error codes.
TEST_F(ConsoleRoutesE2ETest, AgentsFilesAndFolders) {
  Start("desktop");
  const std::string global = serve_->Home() + "/AGENTS.md";
  // A missing file is a normal answer with empty content, and the path tells where a save would
  // put it.
  EXPECT_EQ(Send("GET", "/api/desktop/agents", nullptr, 200),
            (json::Value{{"exists", false}, {"content", ""}, {"path", global}}));
  // 131072 is 128 × 1024, exactly the limit, and must be accepted; one byte more is refused below.
  const std::string full(131072, 'a');
  EXPECT_EQ(Send("PUT", "/api/desktop/agents", json::Value{{"content", full}}, 200)["exists"],
            true);
  EXPECT_EQ(ReadFile(global).value_or(""), full);
  EXPECT_EQ(Send("PUT", "/api/desktop/agents", json::Value{{"content", full + "b"}}, 413),
            (json::Value{{"error", "AGENTS.md exceeds 128 KiB"}}));
  // The refused save left the earlier content in place, so the size is checked before the file is
  // touched.
  EXPECT_EQ(ReadFile(global).value_or(""), full);
  testutil::CurlReply bad = serve_->Curl("PUT", "/api/desktop/agents", "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(Parse(bad.body).value("error", ""),
              ::testing::StartsWith("invalid AGENTS.md content: "));
  // A UTF-16 file with its mark reads back as UTF-8.
  ASSERT_FALSE(WriteFile(global, std::string("\xFF\xFEh\0i\0", 6)));
  // The six bytes are the mark FF FE and then "h" and "i" with a zero byte each. The length is
  // given explicitly because the text contains zero bytes.
  EXPECT_EQ(Send("GET", "/api/desktop/agents", nullptr, 200)["content"], "hi");
  // No file with ".agents-" in its name may be left in the home after the accepted and the refused
  // saves.
  std::vector<DirEntry> left = ReadDir(serve_->Home()).value_or(std::vector<DirEntry>());
  for (const DirEntry& e : left) EXPECT_THAT(e.name, ::testing::Not(HasSubstr(".agents-")));

  const std::string folder = root_->Join("proj");
  ASSERT_FALSE(MkdirAll(folder, 0755));
  const std::string id =
      Send("POST", "/api/projects", json::Value{{"title", "P"}, {"folder_path", folder}},
           200)["project"]["id"];
  // 201 means that the file was written now; the second call below gets 200 and `created` false.
  EXPECT_EQ(Send("POST", "/api/projects/" + id + "/agents/init", nullptr, 201),
            (json::Value{{"created", true}, {"path", folder + "/AGENTS.md"}}));
  Result<std::string> made = ReadFile(folder + "/AGENTS.md");
  ASSERT_TRUE(made.ok());
  // Pins the exact size of the template. A change to its text has to change this number as well.
  EXPECT_EQ(made->size(), 140u);
  EXPECT_THAT(*made, ::testing::StartsWith("# AGENTS.md\n\n## "));
  // Stands for a file that the user has edited; asking again must leave it as it is.
  ASSERT_FALSE(WriteFile(folder + "/AGENTS.md", "mine"));
  EXPECT_EQ(Send("POST", "/api/projects/" + id + "/agents/init", nullptr, 200),
            (json::Value{{"created", false}, {"path", folder + "/AGENTS.md"}}));
  EXPECT_EQ(ReadFile(folder + "/AGENTS.md").value_or(""), "mine");
  EXPECT_EQ(Send("POST", "/api/projects/none/agents/init", nullptr, 404)["error"],
            "project not found: none");
  // This mirror names a local folder that even has an AGENTS.md. It is refused all the same, since
  // the remote part decides and not the folder.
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
  // The slash after the parent is dropped and the blanks around the name are trimmed, so " new "
  // becomes `parent/new`.
  EXPECT_EQ(
      Send("POST", "/api/directories", json::Value{{"path", parent + "/"}, {"name", " new "}}, 201),
      (json::Value{{"path", parent + "/new"}, {"parent", parent}}));
  EXPECT_TRUE(Stat(parent + "/new").ok());
  // The code is what a client can act on: 400 for a bad name or path, 409 for a name that is
  // taken, 404 for a missing parent.
  struct Case {
    json::Value body;
    int status;
    std::string code;
  };
  // Both kinds of slash are refused in a name, on every platform. Blanks in front of the path are
  // an error, although they are trimmed from a name. A parent that is a file counts as a bad path
  // and not as a missing one, and so does a body that is no object.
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

// Checks both directions: what the replies leave out, and that a console which sends such a
// shortened reply back does not wipe the stored values with it.
TEST_F(ConsoleRoutesE2ETest, SettingsRepliesHideTheCredentialsThatConfigKeeps) {
  // The configuration of a desktop that paired a phone and a browser extension.
  ASSERT_FALSE(MkdirAll(root_->Join("home"), 0700));
  // Written before the start, so the server finds these settings as if an earlier run had saved
  // them.
  ASSERT_FALSE(WriteFile(
      root_->Join("home/config.json"),
      json::Value{{"desktop",
                   {{"language", "auto"},
                    {"permission_mode", "confirm"},
                    {"remote_control",
                     {{"enabled", true},
                      {"device_id", "dev-1"},
                      {"secret", "rc-secret-41"},
                      {"mobile_url", "https://relay/m?s=rc-secret-41"}}},
                    {"browser_connector",
                     {{"agent_token", "bt-agent-42"}, {"device_token", "bt-device-43"}}}}}}
          .dump()));
  Start("desktop");
  const std::string config = serve_->Home() + "/config.json";
  // The two groups are hidden differently. The remote control's secret keeps its name with an
  // empty value, while the connector's tokens lose their names too. The same check runs on the
  // replies of three routes, and `what` tells which one failed.
  auto check = [&](const json::Value& reply, const std::string& what) {
    const json::Value& st = reply["settings"];
    ASSERT_TRUE(st.is_object()) << what << ": " << reply;
    EXPECT_EQ(st["remote_control"]["secret"], "") << what;
    EXPECT_EQ(st["remote_control"]["mobile_url"], "https://relay/m?s=rc-secret-41") << what;
    EXPECT_FALSE(st["browser_connector"].contains("agent_token")) << what;
    EXPECT_FALSE(st["browser_connector"].contains("device_token")) << what;
    // Searches the whole reply and not just the settings part.
    EXPECT_THAT(reply.dump(), Not(HasSubstr("bt-agent-42"))) << what;
  };
  json::Value got = Send("GET", "/api/desktop/settings", nullptr, 200);
  check(got, "GET");
  for (const char* key : {"settings", "provider", "runtime", "memory", "paths"}) {
    EXPECT_TRUE(got.contains(key)) << key;
  }
  EXPECT_EQ(got["paths"]["config"], config);
  EXPECT_EQ(got["paths"]["home"], serve_->Home());
  // Nothing was remembered in this new home, so the size is 0.
  EXPECT_EQ(got["memory"]["size_bytes"], 0);
  // The desktop's runtime installer has started by now (its manifest address is a dead
  // loopback port), so the status is whichever step it has reached.
  EXPECT_TRUE(got["runtime"]["status"].is_string()) << got["runtime"];

  // A console that sends the groups back as it got them keeps the stored credentials.
  json::Value back = got["settings"];
  // The settings went out with an empty secret and without tokens, and now come back with a
  // made-up token. Neither the empty value nor the new one may reach the file.
  back["browser_connector"]["agent_token"] = "from-the-console";
  check(Send("PATCH", "/api/desktop/settings", back, 200), "PATCH");
  // Reads the file, because the replies hide exactly the values in question.
  json::Value stored = Parse(ReadFile(config).value_or(""));
  EXPECT_EQ(stored["desktop"]["remote_control"]["secret"], "rc-secret-41") << stored;
  EXPECT_EQ(stored["desktop"]["browser_connector"]["agent_token"], "bt-agent-42") << stored;
  EXPECT_EQ(stored["desktop"]["browser_connector"]["device_token"], "bt-device-43") << stored;
  // The task folder route returns the settings as well, so it has to hide the same values. An
  // empty path is accepted here, unlike a relative one.
  check(Send("PUT", "/api/desktop/task-folder", json::Value{{"path", ""}}, 200), "task folder");
}

// Starts from settings in the older place and checks that they are read, that refused changes
// leave them alone and that an accepted one moves them into config.json. The rest covers the task
// folder and the permission mode.
TEST_F(ConsoleRoutesE2ETest, SettingsPatchChecksAndApplies) {
  ASSERT_FALSE(MkdirAll(root_->Join("home/desktop"), 0755));
  const std::string legacy = root_->Join("home/desktop/settings.json");
  // Has to be there before the start. The language differs from the one set later, so it shows
  // which file a reply came from.
  ASSERT_FALSE(WriteFile(legacy, R"({"language":"ja-JP","permission_mode":"confirm"})"));
  Start("desktop");
  struct Case {
    json::Value body;
    int status;
    std::string error;
  };
  // A language must match a supported name exactly, region and letter case included. Deleting the
  // memory needs `memory_enabled` false in the same request: leaving it out is refused just like
  // true.
  for (const Case& c : std::vector<Case>{
           {json::Value{{"language", "en"}}, 400, "unsupported language"},
           {json::Value{{"language", "EN-us"}}, 400, "unsupported language"},
           {json::Value{{"delete_existing_memory", true}}, 400,
            "delete_existing_memory requires memory_enabled=false"},
           {json::Value{{"delete_existing_memory", true}, {"memory_enabled", true}}, 400,
            "delete_existing_memory requires memory_enabled=false"},
           {json::Value::array(), 400, "invalid request body"},
       }) {
    EXPECT_EQ(Send("PATCH", "/api/desktop/settings", c.body, c.status)["error"], c.error) << c.body;
  }
  // One check for two facts: the old file was read, and none of the refused requests above changed
  // the language.
  EXPECT_EQ(Send("GET", "/api/desktop/settings", nullptr, 200)["settings"]["language"], "ja-JP");
  EXPECT_EQ(Send("PATCH", "/api/desktop/settings", json::Value{{"language", "en-US"}},
                 200)["settings"]["language"],
            "en-US");
  // The accepted change is saved in config.json, and the old file is gone afterwards, so there are
  // no two sources left to disagree.
  json::Value stored = Parse(ReadFile(serve_->Home() + "/config.json").value_or(""));
  EXPECT_EQ(stored["desktop"]["language"], "en-US") << stored;
  EXPECT_FALSE(Stat(legacy).ok());
  // The accepted form of the request that was refused twice above.
  json::Value cleared =
      Send("PATCH", "/api/desktop/settings",
           json::Value{{"memory_enabled", false}, {"delete_existing_memory", true}}, 200);
  EXPECT_EQ(cleared["settings"]["memory_enabled"], false);

  // Task folder: relative refused, absolute created; recovery absent; the two modes.
  EXPECT_EQ(Send("PUT", "/api/desktop/task-folder", json::Value{{"path", "rel"}}, 400)["error"],
            "任务文件夹必须是绝对路径");
  // A body of the wrong type gets another text than a bad path does.
  EXPECT_EQ(Send("PUT", "/api/desktop/task-folder", json::Value::array(), 400)["error"],
            "invalid JSON");
  // Neither of the two levels exists yet, so the route has to create both. The slash added in the
  // request must not be stored.
  const std::string tasks = root_->Join("tasks/new");
  EXPECT_EQ(Send("PUT", "/api/desktop/task-folder", json::Value{{"path", tasks + "/"}},
                 200)["settings"]["task_folder"],
            tasks);
  EXPECT_TRUE(Stat(tasks).ok());
  // This is the plain text for an unknown path and not a JSON refusal, so the body is compared as
  // it is.
  for (const std::string method : {"GET", "POST"}) {
    testutil::CurlReply rec = serve_->Curl(method, "/api/desktop/session-recovery");
    EXPECT_EQ(rec.status, 404) << method;
    EXPECT_EQ(rec.body, "404 page not found\n") << method;
  }
  EXPECT_EQ(Send("GET", "/api/collaboration-modes", nullptr, 200),
            (json::Value{{"modes", json::Value::array({"default", "plan"})}}));

  // "full" lets the next tool call run without asking.
  Send("PATCH", "/api/desktop/settings", json::Value{{"permission_mode", "full"}}, 200);
  // The command's own output file is the proof that it ran; the chat reply would not show it.
  const std::string ran = root_->Join("ran.txt");
  testutil::OpenAIStream call;
  call.ToolCall(0, "tc_1", "exec", json::Value{{"command", "echo ran > " + ran}}.dump())
      .Finish("tool_calls")
      .Done();
  // The queue now has the tool call first, and `Turn` adds its "ok" behind it. The first request
  // gets the call and the one that brings the tool's result gets the closing answer.
  fake_->Enqueue(call);
  Turn("conv-full");
  // `echo` adds the line end. Had the command waited for an approval, there would be no file and
  // the fallback would be empty.
  EXPECT_EQ(ReadFile(ran).value_or(""), "ran\n");
}

// A profile switch has to deal with work in progress. The test sets up one conversation that waits
// for an approval and one whose answer never ends, asks for the switch, checks what became of
// both, and then restarts to see the new profile in use.
TEST_F(ConsoleRoutesE2ETest, AgentProfileSwitchDrainsEndsWaitsAndSaves) {
  Start("desktop");
  // A new home runs and has saved the general profile, and nothing is pending.
  json::Value before = Send("GET", "/api/desktop/agent-profile", nullptr, 200);
  EXPECT_EQ(before["running_profile"], "general");
  EXPECT_EQ(before["marketplace_id"], "quelt-core");
  EXPECT_EQ(before["saved_profile"], "general");
  EXPECT_EQ(before["status"], "running");
  EXPECT_EQ(before["available_profiles"], json::Value::array({"general", "bioinformatics"}));
  // The field is absent and not null while no switch is pending.
  EXPECT_FALSE(before.contains("pending_profile"));
  // Trimmed and put in lower case, " General " is the running profile. Nothing has to stop for
  // that, so no turn is interrupted and no restart is asked for.
  EXPECT_EQ(Send("POST", "/api/desktop/agent-profile/prepare-switch",
                 json::Value{{"profile", " General "}}, 200),
            (json::Value{{"profile", "general"},
                         {"running_profile", "general"},
                         {"status", "unchanged"},
                         {"restart_required", false},
                         {"interrupted_turns", 0}}));
  // The body must be an object with a text `profile` and nothing else; an extra name is refused as
  // well.
  for (const json::Value& body : {json::Value{{"profile", "general"}, {"extra", 1}},
                                  json::Value::array(), json::Value{{"profile", 1}}}) {
    EXPECT_EQ(Send("POST", "/api/desktop/agent-profile/prepare-switch", body, 400)["error"],
              "invalid request body")
        << body;
  }
  EXPECT_EQ(Send("POST", "/api/desktop/agent-profile/prepare-switch",
                 json::Value{{"profile", "bioinformatics-beta"}}, 400)["code"],
            "invalid_agent_profile");

  // One conversation waits for an approval, another's turn runs.
  testutil::OpenAIStream asks;
  // With the default permissions a command needs an approval, which nobody gives here. The turn
  // therefore stays open for as long as the test needs it.
  asks.ToolCall(0, "tc_wait", "exec", json::Value{{"command", "true"}}.dump())
      .Finish("tool_calls")
      .Done();
  fake_->Enqueue(asks);
  // Asks for a short JSON answer in place of the stream. The two turns below do not finish by
  // themselves, so a streaming curl would wait for them.
  const std::vector<std::string> ack = {"-H", "X-Quelt-Chat-Ack: json"};
  ASSERT_EQ(
      serve_
          ->Curl("POST", "/api/chat",
                 json::Value{{"message", "go"}, {"session_id", "conv-wait"}, {"op_id", "op-wait"}}
                     .dump(),
                 ack)
          .status,
      200);
  // The approval is looked up in the server's database, where both its arrival and its later
  // cancellation can be seen.
  const std::string db = serve_->Home() + "/sessions/sessions.db";
  // A failing query gives an empty text, which the loop below takes for "not yet" and tries again.
  auto sql = [&](const std::string& query) {
    Command c({"sqlite3", db, query});
    return c.Output(Background()).value_or("");
  };
  // Has no semicolon, so that the later check can add another condition to it.
  const std::string waiting = "SELECT count(*) FROM pending_approvals WHERE session_id='conv-wait'";
  // Waits in steps of 50 ms, 600 at most, so about 30 seconds. The approval is stored after the
  // chat request has already been answered.
  for (int i = 0; i < 600 && sql(waiting + ";") != "1\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Tells a waiting approval from a loop that ran out of tries.
  ASSERT_EQ(sql(waiting + ";"), "1\n");
  testutil::OpenAIStream stall;
  // Sends one piece of text and then keeps the stream open, so this turn is still running when the
  // switch is asked for.
  stall.Content("wait").Hang();
  // Queued after the first turn has taken its answer; queued earlier, it could have gone to the
  // wrong conversation.
  fake_->Enqueue(stall);
  ASSERT_EQ(
      serve_
          ->Curl("POST", "/api/chat",
                 json::Value{{"message", "long"}, {"session_id", "conv-run"}, {"op_id", "op-run"}}
                     .dump(),
                 ack)
          .status,
      200);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
  // Two requests, one for each conversation: the second shows that the long turn has reached the
  // model. Without this wait the switch could come before there is a turn to interrupt.
  ASSERT_FALSE(fake_->WaitForRequests(ctx, 2));
  cancel();

  // Returns when the running work has been dealt with. The general profile goes on running until
  // the restart, and the reply says that one is needed.
  json::Value ready = Send("POST", "/api/desktop/agent-profile/prepare-switch",
                           json::Value{{"profile", "bioinformatics"}}, 200);
  EXPECT_EQ(ready["status"], "ready_to_restart");
  EXPECT_EQ(ready["running_profile"], "general");
  EXPECT_EQ(ready["restart_required"], true);
  // The running turn has to be counted. The bound leaves open whether the waiting conversation
  // counts too.
  EXPECT_GE(ready.value("interrupted_turns", 0), 1) << ready;
  // The approval is not deleted. Its row stays and gets a time of cancellation, so the count is
  // still one.
  EXPECT_EQ(sql(waiting + " AND json_extract(payload_json,'$.cancelled_at') > 0;"), "1\n");
  json::Value stored = Parse(ReadFile(serve_->Home() + "/config.json").value_or(""));
  // The new profile is on disk before the restart, which is where the next process reads it.
  EXPECT_EQ(stored["agent"]["profile"], "bioinformatics") << stored;
  // A new conversation is turned away while the switch is pending. Without this, a turn could
  // start after the drain and be cut off by the restart.
  EXPECT_NE(
      serve_
          ->Curl("POST", "/api/chat",
                 json::Value{{"message", "more"}, {"session_id", "conv-new"}, {"op_id", "op-new"}}
                     .dump(),
                 ack)
          .status,
      200);
  // Asked again the same it answers the same, without another drain; another profile waits.
  EXPECT_EQ(Send("POST", "/api/desktop/agent-profile/prepare-switch",
                 json::Value{{"profile", "bioinformatics"}}, 200),
            ready);
  // A different choice cannot replace the pending one, not even the profile that is still running.
  // The answer names the pending one.
  json::Value other = Send("POST", "/api/desktop/agent-profile/prepare-switch",
                           json::Value{{"profile", "general"}}, 409);
  EXPECT_EQ(other["code"], "agent_profile_switch_pending");
  EXPECT_EQ(other["pending_profile"], "bioinformatics");
  json::Value pending = Send("GET", "/api/desktop/agent-profile", nullptr, 200);
  EXPECT_EQ(pending["status"], "ready_to_restart");
  EXPECT_EQ(pending["pending_profile"], "bioinformatics");
  // The count is kept with the pending switch, so a console that loads later sees the same number.
  EXPECT_EQ(pending["interrupted_turns"], ready["interrupted_turns"]);
  EXPECT_EQ(pending["saved_profile"], "bioinformatics");

  // The test has to restart the server itself; the route just prepares for it.
  EXPECT_EQ(serve_->Stop(), 0) << serve_->Stderr();
  serve_.reset();
  Start("desktop");
  json::Value after = Send("GET", "/api/desktop/agent-profile", nullptr, 200);
  EXPECT_EQ(after["running_profile"], "bioinformatics");
  // The marketplace follows the running profile, so it has changed together with it.
  EXPECT_EQ(after["marketplace_id"], "quelt-biomed");
  EXPECT_EQ(after["status"], "running");
}

// Shows when no switch can be prepared: first with the profile set by the environment, then in the
// other mode.
TEST_F(ConsoleRoutesE2ETest, AgentProfileOverridesAndModes) {
  // Started directly, since the environment is not a parameter of the fixture's `Start`. The
  // blanks in the value must be trimmed, as the first check shows.
  auto serve = testutil::QueltServe::Start({QUELT_BINARY,
                                            "desktop",
                                            root_->Path(),
                                            fake_->BaseURL(),
                                            {"QUELT_AGENT_PROFILE= general "}});
  ASSERT_TRUE(serve.ok()) << serve.err().Message();
  serve_ = std::move(*serve);
  EXPECT_EQ(Send("GET", "/api/desktop/agent-profile", nullptr, 200)["environment_profile"],
            "general");
  // A saved profile would have no effect while the variable is set, so the request is refused
  // instead of storing something that would be ignored.
  EXPECT_EQ(Send("POST", "/api/desktop/agent-profile/prepare-switch",
                 json::Value{{"profile", "bioinformatics"}}, 409),
            (json::Value{{"error", "QUELT_AGENT_PROFILE overrides the saved agent profile"},
                         {"code", "agent_profile_env_override"},
                         {"environment_profile", "general"}}));
  // Asking for the running profile is still "unchanged" under the override, since nothing would
  // have to be saved.
  EXPECT_EQ(Send("POST", "/api/desktop/agent-profile/prepare-switch",
                 json::Value{{"profile", "general"}}, 200)["status"],
            "unchanged");
  EXPECT_EQ(serve_->Stop(), 0) << serve_->Stderr();
  serve_.reset();
  // The same home without the variable, so the refusal that follows comes from the mode alone. It
  // is a 409 with a code, where other desktop routes answer 404.
  Start("serve");
  EXPECT_EQ(Send("POST", "/api/desktop/agent-profile/prepare-switch",
                 json::Value{{"profile", "bioinformatics"}}, 409)["code"],
            "desktop_mode_required");
}

// Sets up hits of different kinds (message text, title and project description) beside an archived
// conversation and a project that must not be found.
TEST_F(ConsoleRoutesE2ETest, SearchFindsProjectsConversationsAndSchedules) {
  Start("desktop");
  // Like `Turn`, but with the question and the answer chosen by the test, as the number of hits
  // depends on both.
  auto turn = [&](const std::string& id, const std::string& text, const std::string& answer) {
    testutil::OpenAIStream s;
    s.Content(answer);
    fake_->Enqueue(s.Finish("stop").Done());
    testutil::CurlReply r = serve_->Curl(
        "POST", "/api/chat",
        json::Value{{"message", text}, {"session_id", id}, {"op_id", "op-" + id}}.dump(), {"-N"});
    ASSERT_EQ(r.status, 200) << r.body;
  };
  // Three hits: two in the question, one of them with a capital, and one in the answer.
  turn("conv-three", "a zebra and a Zebra", "one more zebra");
  // Nothing in its messages matches; the title set below has to make it a result.
  turn("conv-title", "nothing here", "nor here");
  turn("conv-archived", "zebra", "zebra");
  Send("PATCH", "/api/sessions/conv-title/metadata", json::Value{{"title", "Zebra notes"}}, 200);
  // A title of its own: the first message would otherwise name the conversation.
  Send("PATCH", "/api/sessions/conv-three/metadata", json::Value{{"title", "Stripes"}}, 200);
  // Would match by title and by text, so its absence from the results is due to the archive flag.
  Send("PATCH", "/api/sessions/conv-archived/metadata",
       json::Value{{"title", "zebra"}, {"archived", true}}, 200);
  const std::string folder = root_->Join("zoo");
  ASSERT_FALSE(MkdirAll(folder, 0755));
  // Just the description has the word, in capitals; the title does not match.
  const std::string project =
      Send("POST", "/api/projects",
           json::Value{
               {"title", "Zoo"}, {"description", "Where the ZEBRA lives"}, {"folder_path", folder}},
           200)["project"]["id"];
  Send("POST", "/api/projects", json::Value{{"title", "Other"}, {"folder_path", folder}}, 200);

  // Decoded, the term is " ZeBrA ", so this covers trimming and letter case in one request.
  json::Value found = Send("GET", "/api/search?q=%20ZeBrA%20", nullptr, 200)["results"];
  // One project and two conversations. The archived one and the project named "Other" are missing.
  ASSERT_EQ(found.size(), 3u) << found;
  // The project comes first. The order of the two conversations is left open, so they are looked
  // up by id below.
  EXPECT_EQ(found[0]["type"], "project");
  EXPECT_EQ(found[0]["id"], project);
  EXPECT_EQ(found[0]["folder_path"], folder);
  std::map<std::string, json::Value> by_id;
  for (const json::Value& f : found) by_id[f.value("id", "")] = f;
  // A `std::map` keeps references valid when elements are added, so `three` survives the next
  // lookup through `operator[]`, which could insert.
  const json::Value& three = by_id["conv-three"];
  EXPECT_EQ(three["type"], "session");
  EXPECT_EQ(three["match_count"], 3);
  EXPECT_EQ(three["title_match"], false);
  // For a hit in the text, the description is an excerpt that contains the word.
  EXPECT_THAT(three.value("description", ""), HasSubstr("zebra"));
  const json::Value& titled = by_id["conv-title"];
  // The count covers message text and not the title, so a result can have 0 hits and still belong
  // here.
  EXPECT_EQ(titled["match_count"], 0);
  EXPECT_EQ(titled["title_match"], true);
  // With no hit to quote, the description shows other text of the conversation.
  EXPECT_THAT(titled.value("description", ""), HasSubstr("nothing here"));
  EXPECT_EQ(by_id.count("conv-archived"), 0u);
  // The plain term gives the same results in the same order as the one with blanks and capitals.
  EXPECT_EQ(Send("GET", "/api/search?q=zebra", nullptr, 200)["results"], found);

  // A blank term and a missing one find nothing; they are neither errors nor a request for
  // everything.
  EXPECT_EQ(Send("GET", "/api/search?q=%20%20", nullptr, 200),
            (json::Value{{"results", json::Value::array()}}));
  EXPECT_EQ(Send("GET", "/api/search", nullptr, 200),
            (json::Value{{"results", json::Value::array()}}));
  std::string q500;
  // Each character takes three bytes, so the term has 1500 bytes and is still accepted: the limit
  // counts characters.
  for (int i = 0; i < 500; ++i) q500 += "%E5%AD%97";  // 500 Chinese characters
  EXPECT_EQ(Send("GET", "/api/search?q=" + q500, nullptr, 200)["results"], json::Value::array());
  // 501 characters, one above the limit. The text says that a term may not be longer than 500.
  EXPECT_EQ(Send("GET", "/api/search?q=" + q500 + "a", nullptr, 400),
            (json::Value{{"error", "搜索词不能超过 500 字"}}));
}

// The account proxy reaches an official host through the route the console set, over TLS to a
// fake that the test's own authority signed.
TEST_F(ConsoleRoutesE2ETest, AccountRequestsGoThroughTheConfiguredRoute) {
  // The certificate is made for a name that only this test uses. The server gets there through the
  // proxy's table and checks the certificate against the authority's file.
  auto ca = testutil::TestCA::New({"account.test"});
  ASSERT_TRUE(ca.ok()) << ca.err().Message();
  auto account = testutil::NewHTTPSTestServer(**ca);
  ASSERT_TRUE(account.ok()) << account.err().Message();
  // An unusual status and a content type that does not fit the body show which of the two is
  // passed on: the checks below expect 201 but `application/json`.
  account->http->Handle("GET", "/v1/users/me",
                        testutil::ResponseScript(201)
                            .SetHeader("Content-Type", "text/plain")
                            .Body(R"({"name":"ann"})"));
  // The target is never meant to be contacted; the redirect itself has to come back to the caller.
  account->http->Handle(
      "POST", "/v1/moved",
      testutil::ResponseScript(302).SetHeader("Location", "https://elsewhere.test/").Body("moved"));
  // `3 << 20` is 3145728 bytes, more than the route accepts in an answer.
  account->http->Handle("GET", "/v1/huge",
                        testutil::ResponseScript(200).Body(std::string(3 << 20, 'x')));
  // Maps the official name and port to the local fake, so no name lookup is needed and the client
  // still sees the host it asked for.
  auto proxy = testutil::ConnectProxy::New();
  ASSERT_TRUE(proxy.ok());
  (*proxy)->Map("account.test:443", account->Port());
  // A second proxy that turns each request down, for the failure at the end.
  auto refusing = testutil::ConnectProxy::New(testutil::ConnectProxy::Mode::kReject407);
  ASSERT_TRUE(refusing.ok());

  auto serve = testutil::QueltServe::Start(
      {QUELT_BINARY,
       "desktop",
       root_->Path(),
       fake_->BaseURL(),
       {"QUELT_MODE=desktop", "QUELT_OFFICIAL_ACCOUNT_HOST=account.test",
        "QUELT_OFFICIAL_CA_FILE=" + (*ca)->CAFile()}});
  ASSERT_TRUE(serve.ok()) << serve.err().Message();
  serve_ = std::move(*serve);
  // The form in which the console hands over a route: the word PROXY, then host and port.
  const std::string route = "PROXY 127.0.0.1:" + std::to_string((*proxy)->Port());
  // Takes the body as text and not as a value, because one of the bad cases is two JSON values in
  // a row.
  auto network = [&](const std::string& body, int want) {
    testutil::CurlReply r = serve_->Curl("PUT", "/api/desktop/cloud-network", body);
    EXPECT_EQ(r.status, want) << body << ": " << r.body;
    return Parse(r.body);
  };
  const json::Value good{{"mode", "system"}, {"proxies", {{"account.test", route}}}};
  EXPECT_EQ(network(good.dump(), 200), (json::Value{{"mode", "system"}}));
  // An unknown mode, a host that is not an official one, a route of 4097 characters, an unknown
  // name and a second value behind the first. All get the same text.
  for (const std::string& bad :
       {json::Value{{"mode", "manual"}}.dump(),
        json::Value{{"mode", "system"}, {"proxies", {{"example.org", route}}}}.dump(),
        json::Value{{"mode", "system"}, {"proxies", {{"account.test", std::string(4097, 'a')}}}}
            .dump(),
        json::Value{{"mode", "system"}, {"extra", 1}}.dump(), good.dump() + good.dump()}) {
    EXPECT_EQ(network(bad, 400), (json::Value{{"error", "invalid network configuration"}}));
  }

  auto ask = [&](const json::Value& body, std::vector<std::string> extra = {}) {
    return serve_->Curl("POST", "/api/desktop/cloud-auth-request", body.dump(), std::move(extra));
  };
  // Sends a cookie and a header of the caller's own along with the request, to see that neither
  // travels on to the account service.
  testutil::CurlReply me = ask({{"target", "account"},
                                {"path", "/v1/users/me?x=1"},
                                {"method", "GET"},
                                {"authorization", "Bearer tok-9"}},
                               {"-H", "Cookie: c=1", "-H", "X-Other: 2"});
  EXPECT_EQ(me.status, 201) << me.body;
  EXPECT_EQ(me.body, R"({"name":"ann"})");
  EXPECT_EQ(me.Header("Cache-Control"), "no-store");
  EXPECT_EQ(me.Header("Content-Type"), "application/json");
  std::vector<testutil::RecordedRequest> seen = account->http->Requests();
  // Exactly one request arrived, so the values below belong to it.
  ASSERT_EQ(seen.size(), 1u);
  // The query was part of `path` in the request; it is split off and passed on.
  EXPECT_EQ(seen[0].query, "x=1");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer tok-9");
  // A header that is missing reads as an empty text, so these three checks mean "not sent". The
  // last one is the token of the local API.
  EXPECT_EQ(seen[0].header.Get("Cookie"), "");
  EXPECT_EQ(seen[0].header.Get("X-Other"), "");
  EXPECT_EQ(seen[0].header.Get("X-Quelt-API-Token"), "");
  // Shows that the request really took the configured route and did not find the fake in another
  // way.
  EXPECT_FALSE((*proxy)->Requests().empty());

  // The redirect is not followed: its status and body come back as they are, and the authorisation
  // stays with the official host.
  testutil::CurlReply moved =
      ask({{"target", "account"}, {"path", "/v1/moved"}, {"method", "POST"}, {"body", {{"a", 1}}}});
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.body, "moved");
  // The object under `body` becomes the JSON text of the upstream request.
  EXPECT_EQ(account->http->Requests().back().body, R"({"a":1})");
  // Too large an answer is an error with a code of its own; it is not cut short and passed on.
  testutil::CurlReply huge = ask({{"target", "account"}, {"path", "/v1/huge"}, {"method", "GET"}});
  EXPECT_EQ(huge.status, 502);
  EXPECT_EQ(Parse(huge.body)["code"], "AUTH_RESPONSE_INVALID");

  struct Case {
    json::Value body;
    std::string error;
  };
  // The path is checked before the method, as "/v2/x" with "get" shows. The halvikai paths are
  // compared whole, so neither a trailing slash nor a longer word passes. Dot segments, a double
  // slash at the start, a fragment and a backslash are refused as well. Methods are compared with
  // their letter case.
  for (const Case& c : std::vector<Case>{
           {{{"target", "account"}, {"path", "/v1/a/../b"}, {"method", "GET"}},
            "account path not allowed"},
           {{{"target", "account"}, {"path", "//evil/v1/x"}, {"method", "GET"}},
            "account path not allowed"},
           {{{"target", "account"}, {"path", "/v1/a#f"}, {"method", "GET"}},
            "account path not allowed"},
           {{{"target", "account"}, {"path", "/v1/a\\b"}, {"method", "GET"}},
            "account path not allowed"},
           {{{"target", "account"}, {"path", "/v2/x"}, {"method", "get"}},
            "account path not allowed"},
           {{{"target", "halvikai"}, {"path", "/api/user/self/"}, {"method", "GET"}},
            "account path not allowed"},
           {{{"target", "halvikai"}, {"path", "/api/user/selfie"}, {"method", "GET"}},
            "account path not allowed"},
           {{{"target", "other"}, {"path", "/v1/x"}, {"method", "GET"}},
            "account path not allowed"},
           {{{"target", "account"}, {"path", "/v1/x"}, {"method", "get"}},
            "account method not allowed"},
           {{{"target", "account"}, {"path", "/v1/x"}, {"method", "GET"}, {"extra", 1}},
            "invalid account request"},
       }) {
    testutil::CurlReply r = ask(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    // The whole object is compared, so these refusals have no `code`, unlike the failures with
    // 502.
    EXPECT_EQ(Parse(r.body), (json::Value{{"error", c.error}})) << c.body;
  }

  // A proxy that refuses is a network failure.
  EXPECT_EQ(network(json::Value{{"mode", "system"},
                                {"proxies",
                                 {{"account.test",
                                   "PROXY 127.0.0.1:" + std::to_string((*refusing)->Port())}}}}
                        .dump(),
                    200),
            (json::Value{{"mode", "system"}}));
  // The account fake still runs and the path is the one that worked before; only the route has
  // changed, and without a restart.
  testutil::CurlReply refused =
      ask({{"target", "account"}, {"path", "/v1/users/me"}, {"method", "GET"}});
  EXPECT_EQ(refused.status, 502) << refused.body;
  EXPECT_EQ(Parse(refused.body)["error"], "暂时无法连接账号服务，请稍后重试");
  // Some code must be there, but which one is left open. The text asks the user to try again
  // later.
  EXPECT_FALSE(Parse(refused.body).value("code", "").empty()) << refused.body;
}

// In this mode the two routes do not exist at all: the answer is the plain text for an unknown
// path and carries no reason.
TEST_F(ConsoleRoutesE2ETest, CloudRoutesAreDesktopOnly) {
  Start("serve");
  for (const std::string path : {"/api/desktop/cloud-network", "/api/desktop/cloud-auth-request"}) {
    // Each path gets the method it has in desktop mode, so the 404 cannot be put down to a wrong
    // method.
    testutil::CurlReply r = serve_->Curl(path == "/api/desktop/cloud-network" ? "PUT" : "POST",
                                         path, R"({"mode":"system"})");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

// Each file stands for one decision of the preview: encoding, size limit, a character cut in two,
// binary content and something that is not a regular file.
TEST_F(ConsoleRoutesE2ETest, PreviewOfProjectFiles) {
  Start("desktop");
  const std::string folder = root_->Join("pv");
  ASSERT_FALSE(MkdirAll(folder, 0755));
  // The mark FF FE, then "h" and "é" in two bytes each, lower byte first: six bytes in all.
  ASSERT_FALSE(WriteFile(folder + "/u16.txt", std::string("\xFF\xFEh\0\xE9\0", 6)));
  // 1048577 is one byte above the limit of 1024 × 1024.
  ASSERT_FALSE(WriteFile(folder + "/big.txt", std::string(1048577, 'a')));
  // A two-byte character whose second byte lies past the limit.
  ASSERT_FALSE(WriteFile(folder + "/straddle.txt", std::string(1048575, 'a') + "\xC3\xA9"));
  // The zero byte in the middle is what makes it binary; the length is given because a plain
  // literal would end there.
  ASSERT_FALSE(WriteFile(folder + "/zero.bin", std::string("ab\0cd", 5)));
  // Opening a pipe for reading waits until somebody writes to it, and nobody does here. An answer
  // at all shows that the route does not get stuck.
  ASSERT_EQ(mkfifo((folder + "/pipe").c_str(), 0600), 0);
  const std::string id =
      Send("POST", "/api/projects", json::Value{{"title", "P"}, {"folder_path", folder}},
           200)["project"]["id"];
  // `-G` moves the encoded data into the query, so any path can be tested without escaping it by
  // hand. The message shortens the body, which can be a megabyte.
  auto preview = [&](const std::string& path, int want) {
    testutil::CurlReply r = serve_->Curl("GET", "/api/projects/" + id + "/preview", "",
                                         {"-G", "--data-urlencode", "path=" + path});
    EXPECT_EQ(r.status, want) << path << ": " << r.body.substr(0, 200);
    return Parse(r.body);
  };
  json::Value u16 = preview("u16.txt", 200);
  // The text arrives as UTF-8 whatever the file's encoding was; `encoding` names the original.
  EXPECT_EQ(u16["text"], "h\xC3\xA9");
  EXPECT_EQ(u16["encoding"], "utf-16le");
  EXPECT_EQ(u16["name"], "u16.txt");
  // The size is that of the file, six bytes, and not of the three bytes of converted text.
  EXPECT_EQ(u16["size"], 6);
  EXPECT_EQ(u16["limit"], 1048576);
  json::Value big = preview("big.txt", 200);
  // The text has exactly the size of the limit; the one byte beyond it is dropped and reported by
  // `truncated`.
  EXPECT_EQ(big["text"].get<std::string>().size(), 1048576u);
  EXPECT_EQ(big["truncated"], true);
  json::Value straddle = preview("straddle.txt", 200);
  // A cut at 1048576 would keep the first byte of the last character and lose its second. The half
  // character is dropped as well, which leaves 1048575 bytes of valid UTF-8.
  EXPECT_EQ(straddle["text"].get<std::string>(), std::string(1048575, 'a'));
  EXPECT_EQ(straddle["truncated"], true);
  EXPECT_EQ(preview("zero.bin", 415), (json::Value{{"error", "file is not valid UTF-8 text"}}));
  // The pipe, the missing file and the empty path share one answer, so it does not tell what is
  // there.
  EXPECT_EQ(preview("pipe", 404), (json::Value{{"error", "file not found"}}));
  EXPECT_EQ(preview("missing.txt", 404), (json::Value{{"error", "file not found"}}));
  EXPECT_EQ(preview("", 404), (json::Value{{"error", "file not found"}}));
}

// The same workspace is looked at through three routes: single files, listings and downloads. The
// links and the pipe check that none of them leaves the workspace or gets stuck. The folder picker
// comes last.
TEST_F(ConsoleRoutesE2ETest, WorkspaceFilesListingsDownloadsAndTheFolderPicker) {
  Start("desktop");
  Turn("conv-ws");
  // The turn just made has created the conversation; the test places its files straight into the
  // workspace folder.
  const std::string ws = serve_->Home() + "/sessions/conv-ws/workspace";
  const std::string outside = root_->Join("outside");
  ASSERT_FALSE(MkdirAll(ws + "/sub", 0755));
  ASSERT_FALSE(MkdirAll(outside, 0755));
  ASSERT_FALSE(WriteFile(ws + "/a.txt", "hello world"));
  // The quote in the name matters for the download header further down.
  ASSERT_FALSE(WriteFile(ws + "/a\"b.txt", "quoted"));
  ASSERT_FALSE(WriteFile(ws + "/sub/c.txt", std::string(5000, 'c')));
  ASSERT_FALSE(WriteFile(outside + "/secret.txt", "secret"));
  // One link has its target inside the workspace and one outside, so following links and leaving
  // the workspace can be told apart.
  ASSERT_FALSE(Symlink("a.txt", ws + "/link-in"));
  ASSERT_FALSE(Symlink(outside, ws + "/link-out"));
  ASSERT_EQ(mkfifo((ws + "/pipe").c_str(), 0600), 0);

  testutil::CurlReply file = serve_->Curl("GET", "/workspace/conv-ws/a.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "hello world");
  // Both ends of a byte range count, so 0-4 is five bytes.
  testutil::CurlReply part = serve_->Curl("GET", "/workspace/conv-ws/a.txt", "", {"-r", "0-4"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "hello");
  // The file has 11 bytes, so this range starts behind its end and cannot be met.
  EXPECT_EQ(serve_->Curl("GET", "/workspace/conv-ws/a.txt", "", {"-r", "100-200"}).status, 416);
  // A link that stays inside is followed.
  EXPECT_EQ(serve_->Curl("GET", "/workspace/conv-ws/link-in").body, "hello world");
  // A path through the outside link, a folder, a pipe and a missing name all look the same to the
  // caller.
  for (const std::string path : {"link-out/secret.txt", "sub", "pipe", "missing"}) {
    testutil::CurlReply r = serve_->Curl("GET", "/workspace/conv-ws/" + path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }

  auto list = [&](const std::string& path, int want) {
    testutil::CurlReply r = serve_->Curl(
        "GET", "/api/workspace/files", "",
        {"-G", "--data-urlencode", "session_id=conv-ws", "--data-urlencode", "path=" + path});
    EXPECT_EQ(r.status, want) << path << ": " << r.body;
    return Parse(r.body);
  };
  json::Value top = list("", 200);
  EXPECT_EQ(top["root"], ws);
  EXPECT_EQ(top["session_id"], "conv-ws");
  // The order of the listing is left open, so entries are looked up by name.
  std::map<std::string, json::Value> by_name;
  for (const json::Value& f : top["files"]) by_name[f.value("name", "")] = f;
  ASSERT_EQ(by_name.count("a.txt"), 1u) << top;
  const json::Value& a = by_name["a.txt"];
  EXPECT_EQ(a["url"], "/workspace/conv-ws/a.txt");
  EXPECT_EQ(a["absolute_path"], ws + "/a.txt");
  EXPECT_EQ(a["size"], 11);
  EXPECT_EQ(a["is_regular"], true);
  std::set<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.insert(it.key());
  // Pins the names of a regular file's entry; `url` is among them just because the file can be
  // opened.
  EXPECT_EQ(keys, (std::set<std::string>{"name", "path", "absolute_path", "is_dir", "is_symlink",
                                         "is_regular", "size", "modified", "url"}));
  // The link is reported as a link and gets no `url`, although the file route above does serve it.
  EXPECT_EQ(by_name["link-in"]["is_symlink"], true);
  EXPECT_FALSE(by_name["link-in"].contains("url"));
  EXPECT_EQ(by_name["sub"]["is_dir"], true);
  // The path is given from the root of the workspace and not from the listed folder, so it can be
  // sent back as it is.
  EXPECT_EQ(list("sub", 200)["files"][0]["path"], "sub/c.txt");
  // A link to the outside is refused with the same text as a path that climbs out.
  EXPECT_EQ(list("link-out", 400), (json::Value{{"error", "invalid path"}}));
  EXPECT_EQ(list("../x", 400), (json::Value{{"error", "invalid path"}}));
  // A folder that is not there lists as empty, with status 200, unlike the two invalid paths
  // above.
  EXPECT_TRUE(list("nothing-here", 200)["files"].empty());
  EXPECT_EQ(Send("GET", "/api/workspace/files", nullptr, 400),
            (json::Value{{"error", "session_id is required"}}));

  auto download = [&](const std::string& path) {
    return serve_->Curl(
        "GET", "/api/workspace/download", "",
        {"-G", "--data-urlencode", "session_id=conv-ws", "--data-urlencode", "path=" + path});
  };
  // The quote has to be escaped with a backslash, or the header's quoted file name would end after
  // the first letter.
  testutil::CurlReply quoted = download("a\"b.txt");
  EXPECT_EQ(quoted.status, 200);
  EXPECT_EQ(quoted.body, "quoted");
  EXPECT_EQ(quoted.Header("Content-Disposition"), R"(attachment; filename="a\"b.txt")");
  testutil::CurlReply pipe = download("pipe");
  EXPECT_EQ(pipe.status, 404);
  EXPECT_EQ(Parse(pipe.body), (json::Value{{"error", "not found"}}));
  // The outside link is an invalid path here as in the listing, while the pipe is merely not
  // found.
  EXPECT_EQ(download("link-out").status, 400);
  // An empty path means the whole workspace, packed into an archive that is named after the
  // session.
  testutil::CurlReply zip = download("");
  ASSERT_EQ(zip.status, 200) << zip.body.substr(0, 200);
  EXPECT_EQ(zip.Header("Content-Disposition"), R"(attachment; filename="conv-ws.zip")");
  const std::string archive = root_->Join("ws.zip");
  ASSERT_FALSE(WriteFile(archive, zip.body));
  // `unzip -t` checks every entry and prints its name, so one run proves that the archive is sound
  // and shows what is in it.
  Command test({"unzip", "-t", archive});
  Result<std::string> tested = test.Output(Background());
  EXPECT_TRUE(tested.ok()) << tested.value_or("");
  EXPECT_THAT(tested.value_or(""), HasSubstr("sub/c.txt"));
  // The folder behind the outside link must not have been packed.
  EXPECT_THAT(tested.value_or(""), Not(HasSubstr("secret")));

  // Without a path the picker starts at the root that the test gave the server.
  json::Value home = Send("GET", "/api/directories", nullptr, 200);
  EXPECT_EQ(home["path"], root_->Path());
  EXPECT_EQ(home["supports_create"], true);
  json::Value root = Send("GET", "/api/directories?path=/", nullptr, 200);
  // The empty parent marks the top, so a console knows when there is no way further up.
  EXPECT_EQ(root["parent"], "");
  EXPECT_FALSE(root["entries"].empty());
  EXPECT_EQ(Send("GET", "/api/directories?path=rel", nullptr, 400),
            (json::Value{{"error", "directory path must be absolute: rel"}}));
  // A file is an invalid path for the picker, while a missing folder is a 404, the same codes that
  // creating a folder uses.
  EXPECT_EQ(Send("GET", "/api/directories?path=" + ws + "/a.txt", nullptr, 400)["code"],
            "invalid_directory_path");
  EXPECT_EQ(Send("GET", "/api/directories?path=/nowhere-at-all", nullptr, 404)["code"],
            "directory_not_found");
}

// The eight providers' model lists, fetched over TLS from fakes that the test's authority
// signed, each with its own key header.
TEST_F(ConsoleRoutesE2ETest, ProviderModelListsOverHTTPS) {
  auto ca = testutil::TestCA::New({"localhost"});
  ASSERT_TRUE(ca.ok()) << ca.err().Message();
  auto vendor = testutil::NewHTTPSTestServer(**ca);
  ASSERT_TRUE(vendor.ok()) << vendor.err().Message();
  // Plays all providers at once. The key decides the answer: one with "bad" is refused, one with
  // "moved" is redirected, any other gets the list. Joining both key headers works because an
  // absent one reads as empty.
  auto answer = [](const testutil::RecordedRequest& req) {
    const std::string auth = req.header.Get("Authorization") + req.header.Get("x-api-key");
    if (auth.find("bad") != std::string::npos) return testutil::ResponseScript(401);
    if (auth.find("moved") != std::string::npos) {
      return testutil::ResponseScript(302).SetHeader("Location", "https://127.0.0.1:1/");
    }
    return testutil::ResponseScript(200)
        .SetHeader("Content-Type", "application/json")
        // Both list keys the providers' answers use.
        .Body(R"({"data":[{"id":"chat-one"},{"id":"text-embedding-x"}],)"
              R"("models":[{"id":"chat-one"}]})");
  };
  // The providers differ in the path of their list, so the same answer is given under each of
  // them.
  for (const char* path : {"/models", "/v1/models", "/v1/language-models", "/openai/v1/models"}) {
    vendor->http->HandleFunc("GET", path, answer);
  }
  const std::string host = "127.0.0.1:" + std::to_string(vendor->Port());
  // Besides the authority's file, one variable for each provider points its host at the fake.
  std::vector<std::string> env = {"QUELT_OFFICIAL_CA_FILE=" + (*ca)->CAFile()};
  const std::vector<std::string> providers = {"deepseek",  "kimi",    "siliconflow", "openai",
                                              "anthropic", "mistral", "xai",         "groq"};
  for (const std::string& p : providers) {
    std::string key = p;
    // `toupper` is defined for values of an unsigned char, hence the inner cast. "groq" becomes
    // "GROQ" at the end of the variable's name.
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    env.push_back("QUELT_MODELS_HOST_" + key + "=" + host);
  }
  auto serve =
      testutil::QueltServe::Start({QUELT_BINARY, "desktop", root_->Path(), fake_->BaseURL(), env});
  ASSERT_TRUE(serve.ok()) << serve.err().Message();
  serve_ = std::move(*serve);

  for (const std::string& p : providers) {
    // The fake collects the requests of all providers, so the count before the call shows that
    // each list costs exactly one.
    const size_t before = vendor->http->Requests().size();
    json::Value got = Send("POST", "/api/third-party/official/models",
                           json::Value{{"provider", p}, {"api_key", "sk-" + p}}, 200);
    ASSERT_TRUE(got["models"].is_array()) << p << ": " << got;
    ASSERT_FALSE(got["models"].empty()) << p << ": " << got;
    // The answer has the model under both list names; whichever the provider's reader takes, this
    // id comes first.
    EXPECT_EQ(got["models"][0]["id"], "chat-one") << p;
    std::vector<testutil::RecordedRequest> seen = vendor->http->Requests();
    ASSERT_EQ(seen.size(), before + 1) << p;
    const testutil::RecordedRequest& req = seen.back();
    // Anthropic gets its key in a header of its own and a version beside it, and no
    // `Authorization` at all. The others get a bearer token.
    if (p == "anthropic") {
      EXPECT_EQ(req.header.Get("x-api-key"), "sk-anthropic");
      EXPECT_EQ(req.header.Get("anthropic-version"), "2023-06-01");
      EXPECT_EQ(req.header.Get("Authorization"), "");
    } else {
      EXPECT_EQ(req.header.Get("Authorization"), "Bearer sk-" + p) << p;
    }
  }
  // The provider's 401 becomes a 422 with a code, so the console can tell a wrong provider key
  // from a failed login to its own API.
  json::Value refused = Send("POST", "/api/third-party/official/models",
                             json::Value{{"provider", "openai"}, {"api_key", "bad"}}, 422);
  EXPECT_EQ(refused["code"], "provider_key_invalid");
  // The redirect is not followed, which would carry the key to another address; it counts as a
  // failure of the provider.
  Send("POST", "/api/third-party/official/models",
       json::Value{{"provider", "openai"}, {"api_key", "moved"}}, 502);
  // The older-style route for one provider takes no `provider` name and must reach the same fake.
  json::Value deepseek =
      Send("POST", "/api/third-party/deepseek/models", json::Value{{"api_key", "sk-d"}}, 200);
  EXPECT_FALSE(deepseek["models"].empty()) << deepseek;
}

}  // namespace
}  // namespace quelt::cmdquelt
