// The project file routes end to end: the real `quelt desktop` with a home of its own, a project
// made through the desktop store over that home, and curl as the client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "desktop/projects.h"
#include "desktop/store.h"
#include "testutil/fake_openai.h"
#include "testutil/quelt_serve.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds a project folder full of awkward entries, registers it straight in the desktop store, and
// checks over HTTP what the running process lists, serves, packs and refuses. SetUp starts the
// process first and adds the project afterwards, so the process has to pick it up from the shared
// home without a restart. The tests go through Get, which fills in the project's ID and encodes
// the path; the chat test posts directly. What is reachable turns on where a path really leads, so
// links inside and outside the folder are part of the tree.
json::Value Parse(const std::string& text) { return json::Value::parse(text, nullptr, false); }

class ProjectFilesE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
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

    // The two folders are siblings, so the extra one cannot be reached by going down from the
    // project folder.
    folder_ = root_->Join("work/proj");
    extra_ = root_->Join("work/extra");
    ASSERT_FALSE(MkdirAll(folder_ + "/sub/deep", 0755));
    ASSERT_FALSE(MkdirAll(folder_ + "/empty", 0755));
    ASSERT_FALSE(MkdirAll(extra_, 0755));
    ASSERT_FALSE(MkdirAll(root_->Join("outside"), 0755));
    ASSERT_FALSE(WriteFile(folder_ + "/a.txt", "hello"));
    ASSERT_FALSE(WriteFile(folder_ + "/sub/b.txt", "bee"));
    ASSERT_FALSE(WriteFile(folder_ + "/sub/deep/c.txt", std::string(100000, 'c')));
    ASSERT_FALSE(WriteFile(extra_ + "/x.md", "# x"));
    ASSERT_FALSE(WriteFile(root_->Join("outside/secret.txt"), "secret"));
    // Leads out of the project, to the file whose content must not appear in a reply. The next
    // link is relative and stays inside, so the two differ only in their target.
    ASSERT_FALSE(Symlink(root_->Join("outside"), folder_ + "/link-out"));
    ASSERT_FALSE(Symlink("sub/b.txt", folder_ + "/link-in"));
    // Opening a pipe for reading normally blocks until a writer comes, and there is none; code
    // that opened it like a file would hang.
    ASSERT_EQ(mkfifo((folder_ + "/pipe").c_str(), 0600), 0);

    store_.emplace(desktop::NewStore(serve_->Home()));
    // The quotes in the title matter later, when it becomes a download's file name.
    auto project = desktop::CreateProjectWithDirectories(*store_, "My \"Proj\"", "", "", folder_,
                                                         std::vector<std::string>{extra_},
                                                         std::nullopt, std::nullopt);
    ASSERT_TRUE(project.ok()) << project.err().Message();
    id_ = project->ID;
  }
  void TearDown() override {
    if (serve_) {
      EXPECT_EQ(serve_->Stop(), 0) << serve_->Stderr();
    }
  }
  // An empty id means the fixture's project. -G moves the encoded data into the query string, so
  // paths with special characters arrive intact, and an empty path asks for the project folder
  // itself.
  testutil::CurlReply Get(const std::string& route, const std::string& path,
                          const std::string& id = "") {
    return serve_->Curl("GET", "/api/projects/" + (id.empty() ? id_ : id) + "/" + route, "",
                        {"-G", "--data-urlencode", "path=" + path});
  }

  std::unique_ptr<testutil::TempHome> root_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::unique_ptr<testutil::QueltServe> serve_;
  // Optional because the store needs the process's home, which is known only after the start.
  std::optional<desktop::Store> store_;
  std::string folder_, extra_, id_;
};

TEST_F(ProjectFilesE2ETest, ListingOfFoldersAndExtraFolders) {
  testutil::CurlReply top = Get("files", "");
  ASSERT_EQ(top.status, 200) << top.body;
  json::Value body = Parse(top.body);
  EXPECT_EQ(body["path"], "");
  EXPECT_EQ(body["project_id"], id_);
  EXPECT_EQ(body["root"], folder_);
  std::vector<std::string> names;
  // The order is kept as received, since the comparison below checks it; the later lookups by
  // index, such as 6 for "sub", rely on it.
  for (const json::Value& f : body["files"]) names.push_back(f["name"]);
  // The extra folder first, then the entries by name; links and the pipe are listed as they are.
  EXPECT_EQ(names, (std::vector<std::string>{"extra", "a.txt", "empty", "link-in", "link-out",
                                             "pipe", "sub"}));
  const json::Value& extra = body["files"][0];
  // The extra folder is addressed by a path the process makes up, so the test takes it from the
  // reply and uses it for the next listing.
  const std::string extra_name = extra["path"];
  EXPECT_THAT(extra_name, HasSubstr(".quelt-folders/"));
  // The made-up path is for requests; copy_path gives the real location on disk.
  EXPECT_EQ(extra["copy_path"], extra_);
  EXPECT_FALSE(extra.contains("url"));
  const json::Value& a = body["files"][1];
  EXPECT_EQ(a["path"], "a.txt");
  EXPECT_EQ(a["absolute_path"], folder_ + "/a.txt");
  // The length of "hello" in bytes.
  EXPECT_EQ(a["size"], 5);
  EXPECT_EQ(a["url"], "/api/projects/" + id_ + "/file?path=a.txt");
  EXPECT_FALSE(body["files"][6].contains("url"));  // a folder has no file URL
  EXPECT_EQ(body["files"][6]["is_dir"], true);
  EXPECT_EQ(body["files"][4]["is_dir"], false);  // the link is not followed

  testutil::CurlReply sub = Get("files", "sub");
  ASSERT_EQ(sub.status, 200) << sub.body;
  EXPECT_EQ(Parse(sub.body)["files"][0]["path"], "sub/b.txt");

  testutil::CurlReply in_extra = Get("files", extra_name);
  ASSERT_EQ(in_extra.status, 200) << in_extra.body;
  json::Value x = Parse(in_extra.body);
  EXPECT_EQ(x["path"], extra_name);
  ASSERT_EQ(x["files"].size(), 1u);
  // Entries keep the made-up prefix, so a client can pass the path back as it is.
  EXPECT_EQ(x["files"][0]["path"], extra_name + "/x.md");
  EXPECT_EQ(x["files"][0]["copy_path"], extra_ + "/x.md");

  // A folder outside the project and a file in place of a folder are both 400; only a name that
  // does not exist inside the project is 404. The absolute path is refused as an unregistered
  // folder, the climbing one as invalid.
  struct Case {
    std::string path;
    int status;
    std::string error;  // part of the error text
  } refusals[] = {
      {"link-out", 400, "invalid path"},
      {"../outside", 400, "invalid path"},
      {"/etc", 400, "project folder is not registered"},
      {"a.txt", 400, "project path is not a directory"},
      {"missing", 404, "no such file or directory"},
      {".quelt-folders/nope", 400, "project folder is not registered"},
  };
  for (const Case& c : refusals) {
    // Adds the path to failure messages, as the cases share the same checks.
    SCOPED_TRACE(c.path);
    testutil::CurlReply r = Get("files", c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_THAT(Parse(r.body).value("error", ""), HasSubstr(c.error)) << r.body;
  }
  testutil::CurlReply unknown = Get("files", "", "nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Parse(unknown.body)["error"], "project not found: nope");
}

TEST_F(ProjectFilesE2ETest, FilesAndDownloads) {
  testutil::CurlReply a = Get("file", "a.txt");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "hello");
  // The file route sets no attachment header, unlike the download route below.
  EXPECT_EQ(a.Header("Content-Disposition"), "");
  // A link is followed if its target lies within the project.
  testutil::CurlReply linked = Get("file", "link-in");
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(linked.body, "bee");

  struct Case {
    std::string route, path, error;
  } refusals[] = {
      {"file", "link-out/secret.txt", "invalid path"},
      {"file", "../outside/secret.txt", "invalid path"},
      {"file", "sub", "file not found"},
      {"file", "missing.txt", "file not found"},
      {"download", "link-out/secret.txt", "invalid path"},
      {"download", "missing.txt", "not found"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.route + " " + c.path);
    testutil::CurlReply r = Get(c.route, c.path);
    // Each refusal here is 404, also for paths that the listing route answers with 400.
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(Parse(r.body)["error"], c.error) << r.body;
    // The word is the content of the outside file and part of its name, so a reply may give away
    // neither.
    EXPECT_THAT(r.body, Not(HasSubstr("secret")));
  }

  testutil::CurlReply b = Get("download", "sub/b.txt");
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(b.body, "bee");
  EXPECT_EQ(b.Header("Content-Disposition"), "attachment; filename=\"b.txt\"");

  // The project folder downloads under the project's title, without the pipe and the links.
  testutil::CurlReply all = Get("download", "");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.Header("Content-Type"), "application/zip");
  // The quotes of the title are escaped by backslashes; otherwise the file name would end at the
  // first one.
  EXPECT_EQ(all.Header("Content-Disposition"), "attachment; filename=\"My \\\"Proj\\\".zip\"");
  const std::string zip = root_->Join("all.zip");
  ASSERT_FALSE(WriteFile(zip, all.body));
  // unzip -t unpacks each entry in memory and compares its checksum, which tests the data and not
  // just the directory of the archive.
  Command test({"unzip", "-t", zip});
  Result<std::string> tested = test.CombinedOutput(Background());
  ASSERT_TRUE(tested.ok()) << tested.err().Message();
  EXPECT_THAT(*tested, HasSubstr("No errors detected"));
  Command list({"unzip", "-Z1", zip});
  Result<std::string> names = list.Output(Background());
  ASSERT_TRUE(names.ok()) << names.err().Message();
  // The empty folder gets no entry, and the extra folder is not packed with the project.
  EXPECT_EQ(*names, "a.txt\nsub/b.txt\nsub/deep/c.txt\n");

  testutil::CurlReply sub = Get("download", "sub");
  ASSERT_EQ(sub.status, 200);
  EXPECT_EQ(sub.Header("Content-Disposition"), "attachment; filename=\"sub.zip\"");
  ASSERT_FALSE(WriteFile(zip, sub.body));
  Command list_sub({"unzip", "-Z1", zip});
  Result<std::string> sub_names = list_sub.Output(Background());
  ASSERT_TRUE(sub_names.ok());
  // Names are relative to the folder asked for: b.txt, not sub/b.txt.
  EXPECT_EQ(*sub_names, "b.txt\ndeep/c.txt\n");
}

// A conversation's project folder decides where its runs work; a binding that cannot be trusted
// stops the chat before it starts.
TEST_F(ProjectFilesE2ETest, ChatRefusesUntrustedProjectBinding) {
  // The conversation is put into two projects with different folders, so there is no single answer
  // to where it should run.
  ASSERT_TRUE(desktop::AddProjectSession(*store_, id_, "conv-two").ok());
  auto other = desktop::CreateProject(*store_, "Other", "", "", extra_);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(desktop::AddProjectSession(*store_, other->ID, "conv-two").ok());
  const std::string gone_folder = root_->Join("work/gone");
  ASSERT_FALSE(MkdirAll(gone_folder, 0755));
  auto gone = desktop::CreateProject(*store_, "Gone", "", "", gone_folder);
  ASSERT_TRUE(gone.ok());
  ASSERT_TRUE(desktop::AddProjectSession(*store_, gone->ID, "conv-gone").ok());
  // The folder must exist while the project is created, and is removed only afterwards; rmdir
  // works because it is empty.
  ASSERT_EQ(rmdir(gone_folder.c_str()), 0);

  struct Case {
    std::string session, code;
  } cases[] = {
      {"conv-two", "PROJECT_BINDING_CONFLICT"},
      {"conv-gone", "PROJECT_FOLDER_MISSING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    testutil::CurlReply r = serve_->Curl(
        "POST", "/api/chat",
        json::Value{{"message", "hi"}, {"session_id", c.session}, {"op_id", "op-" + c.session}}
            .dump());
    // The refusal arrives as the stream's error event, before any model call.
    EXPECT_EQ(r.status, 200) << r.body;
    // The status is 200 even for a refusal, so the code in the stream is what tells the two cases
    // apart.
    EXPECT_THAT(r.body, HasSubstr("\"code\":\"" + c.code + "\""));
    EXPECT_THAT(r.body, HasSubstr("\"event\":\"error\""));
  }
  // Neither chat reached the model: the endpoint has recorded no request at all.
  EXPECT_TRUE(fake_->Requests().empty());
}

}  // namespace
}  // namespace quelt::cmdquelt
