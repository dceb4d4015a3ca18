// MCP servers added by hand end to end: the real `quelt desktop` with a home of its own, the
// npm server-everything as the stdio server, and the installed MCP index read back from disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/file.h"
#include "base/json.h"
#include "mcp/peers_for_test.h"
#include "testutil/fake_openai.h"
#include "testutil/quelt_serve.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Drives one running desktop process over HTTP through curl, and checks both what its agent lists
// and what it writes to the index file. The fixture starts a fake model endpoint and then the
// process for each test, and stops it again with an expected exit status of 0. Tests change state
// with POST and DELETE, then compare two views: Listed asks the process, IndexEntry reads the file
// again from disk. Replies go through Parse, which turns malformed text into a discarded value
// instead of throwing, so bad JSON shows up as a failed expectation.
json::Value Parse(const std::string& text) { return json::Value::parse(text, nullptr, false); }

class MCPServersE2ETest : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body but still call TearDown, so each step
  // may rely on the ones before it. The endpoint has to exist before the process starts, because
  // its URL is one of the start options.
  void SetUp() override {
    ASSERT_TRUE(mcp::testing::PeersInstalled()) << "run scripts/setup.sh to install tests/peers";
    auto root = testutil::NewTempHome();
    ASSERT_TRUE(root.ok());
    root_ = std::move(*root);
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    auto serve =
        testutil::QueltServe::Start({QUELT_BINARY, "desktop", root_->Path(), fake_->BaseURL(), {}});
    ASSERT_TRUE(serve.ok()) << serve.err().Message();
    serve_ = std::move(*serve);
  }
  void TearDown() override {
    // serve_ is still null when SetUp stopped before the start succeeded.
    if (serve_) {
      EXPECT_EQ(serve_->Stop(), 0) << serve_->Stderr();
    }
  }

  // The listed server of that name; null when the list does not have it.
  json::Value Listed(const std::string& name) {
    testutil::CurlReply r = serve_->Curl("GET", "/api/mcp/servers");
    // The checks in this helper are EXPECT, not ASSERT: a fatal assertion returns without a value,
    // which does not compile in a function that returns one.
    EXPECT_EQ(r.status, 200) << r.body;
    json::Value list = Parse(r.body)["servers"];
    EXPECT_TRUE(list.is_array()) << r.body;
    for (const json::Value& s : list) {
      // Checked on each lookup, whatever name was asked for: the entry owned by the browser
      // connector must stay out of this list. The loop returns at the match, so entries behind it
      // are not looked at.
      EXPECT_NE(s["name"], "remote_browser");
      EXPECT_TRUE(s["tools"].is_array()) << s.dump();
      if (s["name"] == name) return s;
    }
    return nullptr;
  }
  // The index entry of that slug; null when the file does not have it.
  json::Value IndexEntry(const std::string& slug) {
    // Read anew on each call, so a result shows what has reached the disk by then and not what the
    // process holds in memory.
    Result<std::string> text = ReadFile(serve_->Home() + "/desktop/installed-halvikmcps.json");
    // A file that cannot be read counts as having no entry, the same as a list without the slug.
    if (!text.ok()) return nullptr;
    json::Value doc = Parse(*text);
    // The store writes an empty list as null.
    EXPECT_TRUE(doc.is_array() || doc.is_null()) << *text;
    if (doc.is_null()) return nullptr;
    for (const json::Value& e : doc) {
      if (e["slug"] == slug) return e;
    }
    return nullptr;
  }
  // Looks for part of a name, so "echo" also matches a tool listed under a longer name that
  // contains it.
  static bool HasTool(const json::Value& server, const std::string& part) {
    for (const json::Value& t : server["tools"]) {
      if (t.get<std::string>().find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order: the process handle goes first, then the model endpoint
  // it was pointed at, and the temporary directory last.
  std::unique_ptr<testutil::TempHome> root_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::unique_ptr<testutil::QueltServe> serve_;
};

TEST_F(MCPServersE2ETest, AddListToggleRemove) {
  const std::string secret = "s3cr3t-value-for-the-child";
  // The input is untidy on purpose of the checks below: spaces around the name and the command, an
  // argument of blanks only, and headers on a server that is started by command. The env map holds
  // one literal value and one "$HOME" reference, which are treated differently in replies.
  json::Value add = {{"name", " Everything-1 "},
                     {"command", " node "},
                     {"args", {mcp::testing::EverythingScript(), "stdio", "  "}},
                     {"env", {{"EVERYTHING_TOKEN", secret}, {"REF", "$HOME"}}},
                     {"headers", {{"Dropped", "for stdio"}}}};
  testutil::CurlReply added = serve_->Curl("POST", "/api/mcp/servers", add.dump());
  ASSERT_EQ(added.status, 200) << added.body << serve_->Stderr();
  // Compares the whole object, so an additional key would fail too. The name comes back trimmed
  // but with its capital letter and dash. The extra parentheses keep the commas inside the braces
  // from splitting the macro's arguments.
  EXPECT_EQ(Parse(added.body), (json::Value{{"ok", true}, {"server", "Everything-1"}}));

  json::Value listed = Listed("Everything-1");
  ASSERT_FALSE(listed.is_null());
  EXPECT_EQ(listed["type"], "stdio");
  EXPECT_EQ(listed["enabled"], true);
  // A tool in the list shows that the child was really started and asked, since the request named
  // no tools.
  EXPECT_TRUE(HasTool(listed, "echo")) << listed.dump();

  // The slug is derived from the name: "Everything-1" becomes lower case, its dash turns into an
  // underscore and "local-" goes in front, giving "local-everything_1". The routes below accept
  // either form.
  json::Value entry = IndexEntry("local-everything_1");
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry["server_name"], "Everything-1");
  EXPECT_EQ(entry["name"], "Everything-1");
  EXPECT_EQ(entry["source"], "settings");
  EXPECT_EQ(entry["source_url"], "node");
  EXPECT_EQ(entry["enabled"], true);
  EXPECT_EQ(entry["security_status"], "local");
  EXPECT_EQ(entry["runtime_status"], "active");
  EXPECT_EQ(entry["server"]["command"], "node");
  // Three arguments were sent; the blank one is dropped, which leaves the script and "stdio".
  EXPECT_EQ(entry["server"]["args"].size(), 2u);
  EXPECT_FALSE(entry["server"].contains("headers"));
  // The index keeps what the agent connects with.
  EXPECT_EQ(entry["server"]["env"]["EVERYTHING_TOKEN"], secret);

  // Off by slug: the reply shows the record without its secrets.
  testutil::CurlReply off =
      serve_->Curl("POST", "/api/mcp/servers/local-everything_1/toggle", R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  json::Value off_body = Parse(off.body);
  EXPECT_EQ(off_body["ok"], true);
  EXPECT_EQ(off_body["enabled"], false);
  EXPECT_EQ(off_body["installed"]["enabled"], false);
  // The literal value is masked, while the reference in REF is shown as written because it only
  // names a variable.
  EXPECT_EQ(off_body["installed"]["server"]["env"]["EVERYTHING_TOKEN"], "********");
  EXPECT_EQ(off_body["installed"]["server"]["env"]["REF"], "$HOME");
  // Searches the raw reply, so the value would also be noticed in a field that the checks above do
  // not read.
  EXPECT_THAT(off.body, Not(HasSubstr(secret)));
  listed = Listed("Everything-1");
  ASSERT_FALSE(listed.is_null());
  EXPECT_EQ(listed["enabled"], false);
  EXPECT_EQ(IndexEntry("local-everything_1")["enabled"], false);
  // Masking must touch the reply only. If the masked record were written back, the server would
  // get eight asterisks as its token when enabled again.
  EXPECT_EQ(IndexEntry("local-everything_1")["server"]["env"]["EVERYTHING_TOKEN"], secret);

  // On again by server name: the agent connects it anew.
  testutil::CurlReply on =
      serve_->Curl("POST", "/api/mcp/servers/Everything-1/toggle", R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(Parse(on.body)["installed"]["enabled"], true);
  listed = Listed("Everything-1");
  ASSERT_FALSE(listed.is_null());
  EXPECT_EQ(listed["enabled"], true);
  // The tools must be back after the reconnect, not just the enabled flag.
  EXPECT_TRUE(HasTool(listed, "echo")) << listed.dump();
  EXPECT_EQ(IndexEntry("local-everything_1")["enabled"], true);

  testutil::CurlReply removed = serve_->Curl("DELETE", "/api/mcp/servers/Everything-1");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(Parse(removed.body), (json::Value{{"ok", true}}));
  // Removal has to reach both the agent and the file; an entry left in either one would be found
  // here.
  EXPECT_TRUE(Listed("Everything-1").is_null());
  EXPECT_TRUE(IndexEntry("local-everything_1").is_null());
  // Checked last, so the log of adding, toggling and removing is covered.
  EXPECT_THAT(serve_->Stderr(), Not(HasSubstr(secret)));
}

// The agent changes before the index: a server that cannot connect again stays off there.
TEST_F(MCPServersE2ETest, EnablingAServerThatCannotConnectLeavesTheIndexOff) {
  json::Value add = {
      {"name", "ev"}, {"command", "node"}, {"args", {mcp::testing::EverythingScript(), "stdio"}}};
  ASSERT_EQ(serve_->Curl("POST", "/api/mcp/servers", add.dump()).status, 200);
  // The server is switched off first, so that enabling it below needs a new connection instead of
  // finding one already open.
  ASSERT_EQ(serve_->Curl("POST", "/api/mcp/servers/ev/toggle", R"({"enabled":false})").status, 200);

  const std::string index = serve_->Home() + "/desktop/installed-halvikmcps.json";
  Result<std::string> text = ReadFile(index);
  ASSERT_TRUE(text.ok());
  json::Value doc = Parse(*text);
  // The edit below uses doc[0], which is the right entry only if there is exactly one.
  ASSERT_TRUE(doc.is_array() && doc.size() == 1u) << *text;
  // Changes the stored command behind the running process. The enable request carries no command,
  // so it fails only if the process takes the command from this file.
  doc[0]["server"]["command"] = root_->Path() + "/no-such-program";
  ASSERT_FALSE(WriteFile(index, doc.dump(), 0600));

  testutil::CurlReply on =
      serve_->Curl("POST", "/api/mcp/servers/ev/toggle", R"({"enabled":true})");
  // The same kind of failure gives 400 when a server is added, as the "broken" case below expects,
  // but 500 when a recorded one is enabled.
  EXPECT_EQ(on.status, 500) << on.body;
  EXPECT_FALSE(Parse(on.body)["error"].get<std::string>().empty()) << on.body;
  EXPECT_EQ(IndexEntry("local-ev")["enabled"], false);
}

// The refusals run in order against one process, then the skills list is read from it, which also
// shows that it still answers after them.
TEST_F(MCPServersE2ETest, RefusalsAndSkills) {
  struct Case {
    std::string method, path, body;
    int status;
    // The error is the text for people and the code a fixed word for programs; an empty string
    // here means that the field is not compared.
    std::string error, code;
  } cases[] = {
      {"POST", "/api/mcp/servers", "", 400, "invalid request body", ""},
      {"POST", "/api/mcp/servers", "[1]", 400, "invalid request body", ""},
      {"POST", "/api/mcp/servers", R"({"name":"a b","command":"x"})", 400,
       "MCP server name must contain only letters, numbers, dot, dash, or underscore", ""},
      {"POST", "/api/mcp/servers", R"({"name":"remote_browser","command":"x"})", 409,
       "remote_browser is managed by the Browser connector settings", "connector_owned_mcp"},
      {"POST", "/api/mcp/servers", R"({"name":"broken","command":"/nonexistent/program"})", 400, "",
       ""},
      {"DELETE", "/api/mcp/servers/remote_browser", "", 409,
       "remote_browser is managed by the Browser connector settings", "connector_owned_mcp"},
      {"DELETE", "/api/mcp/servers/from-config", "", 409,
       "this MCP server is not managed by the installed MCP index; remove it from mcp.json or "
       "environment config",
       "not_installed_mcp"},
      {"POST", "/api/mcp/servers/remote_browser/toggle", R"({"enabled":true})", 409,
       "remote_browser is managed by the Browser connector settings", "connector_owned_mcp"},
      {"POST", "/api/mcp/servers/x/toggle", R"({"enabled":"yes"})", 400, "invalid request body",
       ""},
      {"POST", "/api/mcp/servers/nobody/toggle", R"({"enabled":true})", 400,
       "unknown MCP server: nobody", ""},
  };
  for (const Case& c : cases) {
    testutil::CurlReply r = serve_->Curl(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    json::Value body = Parse(r.body);
    // The program that does not exist is such a case: only its status is fixed, and the text is
    // left open.
    if (!c.error.empty()) {
      EXPECT_EQ(body["error"], c.error) << c.path << " " << c.body;
    }
    if (!c.code.empty()) {
      EXPECT_EQ(body["code"], c.code) << c.path;
    }
  }
  // A server that failed to register is not recorded.
  EXPECT_TRUE(IndexEntry("local-broken").is_null());

  testutil::CurlReply skills = serve_->Curl("GET", "/api/skills");
  ASSERT_EQ(skills.status, 200) << skills.body;
  json::Value list = Parse(skills.body)["skills"];
  ASSERT_TRUE(list.is_array()) << skills.body;
  bool builtin = false;
  for (const json::Value& s : list) {
    // A missing builtin flag counts as false, so the skill must be marked as built in and also
    // come with content.
    if (s["name"] == "create-workflow")
      builtin = s.value("builtin", false) && !s["content"].empty();
  }
  EXPECT_TRUE(builtin) << skills.body;
}

}  // namespace
}  // namespace quelt::cmdquelt
