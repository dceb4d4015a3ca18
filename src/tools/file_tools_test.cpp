/*
 * Runs the three tools through the registry against real files in a temporary workspace and
 * compares the text the model would get. The fixture builds a registry whose guard has a chosen
 * mode. Put and WriteFile change files behind the tools' back while Call goes through them, and
 * the guard tests rest on this difference. Image and Office readers are replaced by lambdas, a URL
 * is served by a test server, and the sandbox is a map in memory. The line-argument parser is
 * tested directly.
 */
#include "tools/file_tools.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "testutil/http_test_server.h"
#include "tools/file_change_set.h"
#include "tools/file_content_readers.h"
#include "tools/file_read_guard.h"
#include "tools/registry.h"
#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

// The length is given because the bytes contain zeros, which would end a C string early: 8 bytes
// of signature, 4 of chunk length and 4 of chunk name make 16. That is enough for the file to be
// taken for an image.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
// A whole 1 x 1 PNG, as the remote image reader accepts it.
const std::string kTinyPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
    "\x00\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63"
    "\xf8\xcf\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae"
    "\x42\x60\x82",
    69);

// The model's view of a call: the text, with "[tool_error]\n" in front of a failure.
struct FileToolsTest : public ::testing::Test {
  void SetUp() override {
    std::string dir = *MkdirTemp("", "file-tools-test-*");
    char buf[PATH_MAX];
    // A temporary path may run through a symbolic link. Resolving it first lets the absolute paths
    // in results be compared with W() as text.
    ASSERT_NE(::realpath(dir.c_str(), buf), nullptr);
    root_ = buf;
    ASSERT_FALSE(Mkdir(W("")));
    ASSERT_FALSE(Mkdir(filepath::Join(root_, "home")));
    Use("stale");
  }
  void TearDown() override {
    // The readers are shared by the process, and a test's lambdas refer to its local variables, so
    // they must be gone before the next test.
    SetFileContentReaders({});
    RemoveAll(root_).IgnoreError();
  }

  // Replaces registry and guard together, so records made under the former mode are forgotten;
  // ctx_ and its session stay.
  void Use(std::string mode) {
    registry_ = NewRegistry(filepath::Join(root_, "home"), W(""),
                            {WithoutHostPersistence(),
                             WithFileReadGuard(std::make_shared<fileReadGuard>(std::move(mode)))});
  }
  std::string W(std::string_view rel) const { return filepath::Join(root_, "ws", rel); }
  std::string Call(std::string_view tool, std::string_view args) const {
    return registry_->Execute(ctx_, tool, args).text;
  }
  std::string Content(std::string_view rel) const { return ReadFile(W(rel)).value_or("<none>"); }
  // Writes straight to disk, so the guard gets no record. A failed ASSERT here leaves this helper,
  // not the calling test.
  void Put(std::string_view rel, std::string_view content) const {
    ASSERT_FALSE(MkdirAll(filepath::Dir(W(rel))));
    ASSERT_FALSE(WriteFile(W(rel), content));
  }

  std::string root_;
  std::shared_ptr<Registry> registry_;
  // One session serves a whole test, so a read and a later write share their records.
  // WithEditedFiles adds the list that EditedFiles returns.
  Context ctx_ = WithEditedFiles(WithSessionID(Background(), "s1"));
};

TEST(OptionalLineArgTest, Values) {
  struct Case {
    std::string raw;
    std::string want;  // the value, or the error text
  };
  // The default is 7, so a fallback cannot be mistaken for the 0 that was passed. 5000 comes
  // through unchanged because the 2000-line cap belongs to read_file, and the "whole number" error
  // repeats the raw argument, quotes included.
  const std::vector<Case> cases = {
      {"", "7"},
      {"null", "7"},
      {"0", "7"},
      {"\"5\"", "5"},
      {" 12 ", "12"},
      {"007", "7"},
      {"5000", "5000"},
      {"-1", "offset must not be negative, got -1"},
      {"2.5", "offset must be a whole number of lines, got 2.5"},
      {"\"x\"", "offset must be a whole number of lines, got \"x\""},
  };
  for (const Case& c : cases) {
    quelt::Result<int64_t> n = optionalLineArg("offset", json::RawMessage(c.raw), 7);
    EXPECT_EQ(n.ok() ? std::to_string(*n) : n.err().Message(), c.want) << c.raw;
  }
}

TEST_F(FileToolsTest, RegisteredAsWorkspaceTools) {
  for (const auto& [name, read_only] : std::vector<std::pair<std::string, bool>>{
           {"read_file", true}, {"write_file", false}, {"list_dir", true}}) {
    std::shared_ptr<const registeredTool> entry = registry_->toolSnapshot(name);
    ASSERT_TRUE(entry) << name;
    EXPECT_EQ(entry->options.module.name, "workspace");
    EXPECT_TRUE(entry->options.RequiresSandbox) << name;
    EXPECT_EQ(entry->options.ReadOnly, read_only) << name;
    EXPECT_FALSE(entry->options.AutoApprove || entry->options.Deferred) << name;
  }
}

TEST_F(FileToolsTest, ReadFileArguments) {
  Put("a.txt", "one\ntwo\nthree\nfour\nfive\nsix\n");
  Put("b.txt", "b\n");
  // The 28 bytes are 4 + 4 + 6 + 5 + 5 + 4, line breaks included; the shown text drops the last
  // line break.
  const std::string a_all =
      "File: a.txt (lines 1-6 of 6; 28 bytes)\n1\tone\n2\ttwo\n3\tthree\n4\tfour\n"
      "5\tfive\n6\tsix";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"path":"a.txt","file_path":"a.txt"})", a_all},
      {R"({"file_path":"a.txt"})", a_all},
      {R"({"path":"a.txt","file_path":"b.txt"})",
       "[tool_error]\npath and file_path refer to different files; call read_file with only "
       "{\"path\":\"the intended file\"}"},
      {R"({"path":"  "})",
       "[tool_error]\npath is required; example: read_file({\"path\":\"README.md\"}). Use path, "
       "not filename or file"},
      {R"({"path":"a.txt","offset":"5"})",
       "File: a.txt (lines 5-6 of 6; 28 bytes)\n5\tfive\n6\tsix"},
      {R"({"path":"a.txt","offset":null,"limit":2})",
       "File: a.txt (lines 1-2 of 6; 28 bytes)\n1\tone\n2\ttwo\n[Truncated. Continue with offset: "
       "3]"},
      {R"({"path":"a.txt","offset":0,"limit":5000})", a_all},
      {R"({"path":"a.txt","offset":-1})", "[tool_error]\noffset must not be negative, got -1"},
      {R"({"path":"a.txt","offset":2.5})",
       "[tool_error]\noffset must be a whole number of lines, got 2.5"},
      {R"({"path":"a.txt","offset":9})",
       "[tool_error]\nread file: offset 9 is past the end of the file (6 lines)"},
      {R"({"path":"missing.txt"})",
       "[tool_error]\nread file: open " + W("missing.txt") + ": no such file or directory"},
      {R"({"path":"."})",
       "[tool_error]\nread file: . is a directory; use list_dir to see what it holds"},
      {R"({"path":"data.bin"})",
       "[tool_error]\ndata.bin is a binary file (application/octet-stream, 3 bytes); read_file "
       "shows only text. Inspect it with a script through exec if you need its contents."},
  };
  Put("data.bin", std::string("\0\1\2", 3));
  for (const auto& [args, want] : cases) EXPECT_EQ(Call("read_file", args), want) << args;
}

// Makes a Unix socket file at path; the file stays after the socket is closed.
void BindUnixSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, so that the zeroed struct still leaves a terminator
  // after the copied bytes.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

// Reading a pipe nobody writes, or a device that never ends, would hold the call for good:
// read_file names what it found instead.
TEST_F(FileToolsTest, ReadFileRefusesWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo(W("pipe").c_str(), 0600), 0);
  BindUnixSocket(W("sock"));
  ASSERT_FALSE(Symlink("/dev/zero", W("zero")));
  // "zero" is a link to the device and is reported as a device, so the type that counts is the
  // target's, not the link's.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pipe", "named pipe"},
      {"sock", "socket"},
      {"/dev/zero", "character device"},
      {"zero", "character device"},
  };
  for (const auto& [path, kind] : cases) {
    EXPECT_EQ(Call("read_file", R"({"path":)" + *json::Marshal(path) + "}"),
              "[tool_error]\nread file: " + path + " is a " + kind +
                  "; read_file reads only regular files")
        << path;
  }
}

// Walks one session through an unread refusal, a read, the write it allows, and a change made
// outside the tools. The order matters: the read in the middle is what turns the same write_file
// call from refused to written.
TEST_F(FileToolsTest, ReadThenWriteFollowsTheGuard) {
  Put("a.txt", "old\n");
  EXPECT_EQ(Call("write_file", R"({"path":"a.txt","content":"new\n"})"),
            "[tool_error]\nwrite_file refused: a.txt already exists and has not been read in this "
            "session. Read it with read_file first, even if you intend to replace it completely");
  EXPECT_EQ(Content("a.txt"), "old\n");
  Call("read_file", R"({"path":"a.txt"})");
  EXPECT_EQ(Call("write_file", R"({"path":"a.txt","content":"new\n"})"),
            "File written: a.txt (4 bytes)");
  // The write was recorded, so a second write needs no new read.
  EXPECT_EQ(Call("write_file", R"({"path":"A.TXT","content":"newer\n"})"),
            "File written: A.TXT (6 bytes)");
  // Another program changes it: refused until read again.
  ASSERT_FALSE(WriteFile(W("a.txt"), "changed elsewhere\n"));
  EXPECT_TRUE(Call("write_file", R"({"path":"a.txt","content":"x"})")
                  .starts_with("[tool_error]\nwrite_file refused: a.txt changed since you last "
                               "read it"));
  // The list holds the resolved paths of the two writes that were saved, in that order, with "W"
  // as their kind; the two refused calls leave no entry.
  EXPECT_EQ(EditedFiles(ctx_), (std::vector<EditedFile>{{W("a.txt"), "W"}, {W("A.TXT"), "W"}}));
}

TEST_F(FileToolsTest, WriteFileGuardByMode) {
  struct Case {
    std::string mode;
    bool non_empty_written;
  };
  for (const Case& c : std::vector<Case>{{"stale", false}, {"strict", false}, {"off", true}}) {
    SCOPED_TRACE(c.mode);
    // Each round needs a new guard: the first one records "filled" for empty.txt, and the next Put
    // empties the file again, which the old guard would refuse as a change.
    Use(c.mode);
    Put("full.txt", "content\n");
    Put("empty.txt", "");
    Call("write_file", R"({"path":"full.txt","content":"replaced"})");
    EXPECT_EQ(Content("full.txt"), c.non_empty_written ? "replaced" : "content\n");
    EXPECT_EQ(Call("write_file", R"({"path":"empty.txt","content":"filled"})"),
              "File written: empty.txt (6 bytes)");
  }
}

TEST_F(FileToolsTest, WriteFileContentRules) {
  // With the guard off no file has to be read first, and the encoding, byte order mark and
  // line-number rules are shown to hold without it.
  Use("off");
  Put("a.txt", "keep\n");
  Put("bom.txt", "\xEF\xBB\xBFold\n");
  // Two bytes of mark, then h and i as two bytes each; the zeros make the explicit length 6
  // necessary.
  Put("utf16.txt", std::string("\xFF\xFEh\0i\0", 6));
  Put("plain.txt", "one\ntwo\nthree\n");
  Put("numbered.txt", "1\tone\n2\ttwo\n3\tthree\n");
  // In this raw string the backslashes reach the JSON parser, which turns them into tabs and line
  // breaks. Decoded, it is 6 + 6 + 8 = 20 bytes, the size in the results below.
  const std::string numbered = R"(1\tone\n2\ttwo\n3\tthree\n)";
  const std::string refused_numbers =
      "[tool_error]\nwrite_file refused: almost every line of content starts with a line number "
      "and a tab, as read_file shows lines, and plain.txt does not. Remove the line numbers and "
      "retry. If the numbers really belong in the file, delete the file first or write it with "
      "exec";
  struct Case {
    std::string args, want, file, content;
  };
  // The rows share files and run in order. The one with empty content clears a.txt, which is why
  // the numbered text is accepted there later: the line-number check skips files of size 0.
  // numbered.txt accepts it because it is numbered itself, new/deep/n.txt because it does not
  // exist yet.
  const std::vector<Case> cases = {
      {R"({"path":"a.txt"})",
       "[tool_error]\nthe \"content\" argument is required but was missing; call write_file "
       "again with the full file body in \"content\" (use an empty string only to intentionally "
       "clear the file)",
       "a.txt", "keep\n"},
      {R"({"path":"a.txt","content":null})",
       "[tool_error]\nthe \"content\" argument is required but was missing; call write_file "
       "again with the full file body in \"content\" (use an empty string only to intentionally "
       "clear the file)",
       "a.txt", "keep\n"},
      {R"({"path":"","content":"x"})", "[tool_error]\npath is required", "a.txt", "keep\n"},
      {R"({"path":"a.txt","content":""})", "File written: a.txt (0 bytes)", "a.txt", ""},
      {R"({"path":"bom.txt","content":"new"})",
       "File written: bom.txt (6 bytes, starting with the UTF-8 byte order mark the file already "
       "had)",
       "bom.txt", "\xEF\xBB\xBFnew"},
      {R"({"path":"utf16.txt","content":"x"})",
       "[tool_error]\nwrite_file cannot change utf16.txt: it is UTF-16LE text with a byte order "
       "mark (BOM), and write_file writes only UTF-8 text, which would garble it for programs "
       "that expect UTF-16LE. Change it with exec and keep the encoding and the BOM: in Python, "
       "open the file with encoding=\"utf-16\"; in PowerShell, use [IO.File]::ReadAllText($path, "
       "[Text.Encoding]::GetEncoding(1200)) and [IO.File]::WriteAllText($path, $text, "
       "[Text.Encoding]::GetEncoding(1200)). Convert it to UTF-8 only if the user asks.",
       "utf16.txt", std::string("\xFF\xFEh\0i\0", 6)},
      {R"({"path":"plain.txt","content":")" + numbered + "\"}", refused_numbers, "plain.txt",
       "one\ntwo\nthree\n"},
      {R"({"path":"numbered.txt","content":")" + numbered + "\"}",
       "File written: numbered.txt (20 bytes)", "numbered.txt", "1\tone\n2\ttwo\n3\tthree\n"},
      {R"({"path":"a.txt","content":")" + numbered + "\"}", "File written: a.txt (20 bytes)",
       "a.txt", "1\tone\n2\ttwo\n3\tthree\n"},
      {R"({"path":"new/deep/n.txt","content":")" + numbered + "\"}",
       "File written: new/deep/n.txt (20 bytes)", "new/deep/n.txt", "1\tone\n2\ttwo\n3\tthree\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call("write_file", c.args), c.want) << c.args;
    EXPECT_EQ(Content(c.file), c.content) << c.args;
  }
  // The process mask is read from /proc, since umask() cannot report it without setting it. The
  // digits after "Umask:", which is 6 characters long, are octal.
  const std::string status = ReadFile("/proc/self/status").value_or("");
  const mode_t mask = std::stoul(status.substr(status.find("Umask:") + 6), nullptr, 8);
  EXPECT_EQ(Stat(W("new/deep"))->Perm(), 0755u & ~mask);
  EXPECT_EQ(Stat(W("new/deep/n.txt"))->Perm(), 0644u & ~mask);
}

TEST_F(FileToolsTest, WriteFileSavesThroughLinksKeepingMode) {
  Use("off");
  Put("real/target.sh", "#!/bin/sh\n");
  // 0750 differs from the 0644 a new file starts from, so the check below shows that the old mode
  // was carried over.
  ASSERT_FALSE(Chmod(W("real/target.sh"), 0750));
  ASSERT_FALSE(Symlink("real/target.sh", W("link.sh")));
  EXPECT_EQ(Call("write_file", R"({"path":"link.sh","content":"echo hi\n"})"),
            "File written: link.sh (8 bytes)");
  // The link must still be a link: a save that renamed a new file over link.sh would replace it
  // and leave the target with its old content.
  EXPECT_TRUE(Lstat(W("link.sh"))->IsSymlink());
  EXPECT_EQ(Content("real/target.sh"), "echo hi\n");
  EXPECT_EQ(Stat(W("real/target.sh"))->Perm(), 0750u);
  std::vector<std::string> names;
  const std::vector<DirEntry> entries = ReadDir(W("real")).value_or({});
  for (const DirEntry& e : entries) names.push_back(e.name);
  // The target must be alone in its directory, so a temporary file used by the atomic save has to
  // be gone.
  EXPECT_EQ(names, std::vector<std::string>{"target.sh"});
}

TEST_F(FileToolsTest, ListDir) {
  ASSERT_FALSE(Mkdir(W("empty")));
  Put("d/sub/x", "x");
  Put("d/file.txt", "12345");
  // The link's size is that of its text "sub", 3 bytes, and it gets no folder mark although it
  // points to a directory.
  ASSERT_FALSE(Symlink("sub", W("d/link")));
  EXPECT_EQ(Call("list_dir", R"({"path":"empty"})"), "(empty directory)");
  const int64_t dir_size = Lstat(W("d/sub"))->size;
  EXPECT_EQ(Call("list_dir", R"({"path":"d"})"),
            "   file.txt (5 bytes)\n   link (3 bytes)\n\U0001F4C1 sub (" +
                std::to_string(dir_size) + " bytes)\n");
  EXPECT_EQ(Call("list_dir", R"({"path":"nope"})"),
            "[tool_error]\nlist directory: open " + W("nope") + ": no such file or directory");
  EXPECT_TRUE(Call("list_dir", "{}").find("empty (") != std::string::npos);
}

TEST_F(FileToolsTest, ImagesAndOfficeFilesGoToTheirReaders) {
  std::vector<std::string> seen;
  SetFileContentReaders(FileContentReaders{
      .imageReadResult = [&](std::string_view display,
                             std::string_view bytes) -> quelt::Result<Result> {
        seen.push_back(std::string(display) + " " + std::to_string(bytes.size()));
        return Result{.Text = "an image"};
      },
      .readDOCXFile = [&](const Context&, const Registry&, std::string_view path, int64_t offset,
                          int64_t limit) -> quelt::Result<std::string> {
        return "docx " + std::string(path) + " " + std::to_string(offset) + " " +
               std::to_string(limit);
      }});
  Put("pic.png", kPNG);
  EXPECT_EQ(Call("read_file", R"({"path":"pic.png"})"), "an image");
  EXPECT_EQ(seen, std::vector<std::string>{"pic.png 16"});
  // Report.DOCX is not on disk: the extension picks the reader, whatever its case. Offset 3
  // arrives as given, limit 9000 as 2000.
  EXPECT_EQ(Call("read_file", R"({"path":"Report.DOCX","offset":3,"limit":9000})"),
            "docx Report.DOCX 3 2000");
  // A URL is fetched and its bytes go to the same reader, under the URL.
  quelt::Result<std::unique_ptr<testutil::HTTPTestServer>> server = testutil::NewHTTPTestServer();
  ASSERT_TRUE(server.ok());
  (*server)->Handle("GET", "/pic.png", testutil::ResponseScript(200).Body(kTinyPNG));
  const std::string url = (*server)->URL() + "/pic.png";
  EXPECT_EQ(Call("read_file", "{\"path\":\"" + url + "\"}"), "an image");
  EXPECT_EQ(seen.back(), url + " 69");
  // The image read counts as a read for the guard.
  EXPECT_EQ(Call("write_file", R"({"path":"pic.png","content":"x"})"),
            "File written: pic.png (1 bytes)");
}

TEST_F(FileToolsTest, SandboxReadsAndListsThroughTheWorkspace) {
  auto ws = std::make_shared<testing::MapWorkspace>();
  ws->files["notes.txt"] = "a\nb\n";
  // The workspace comes in through the context. Registry and session stay the same, and this one
  // change switches the three tools over to the sandbox.
  ctx_ = WithSandboxWorkspace(ctx_, ws);
  EXPECT_EQ(Call("read_file", R"({"path":"notes.txt"})"),
            "File: notes.txt (lines 1-2 of 2; 4 bytes)\n1\ta\n2\tb");
  EXPECT_EQ(Call("read_file", R"({"path":"gone.txt"})"),
            "[tool_error]\nread sandbox file: no such file or directory");
  EXPECT_EQ(Call("list_dir", "{}"), "listing of .");
  // The read was recorded under the sandbox key, so the write is allowed.
  EXPECT_EQ(Call("write_file", R"({"path":"notes.txt","content":"c\n"})"),
            "File written: notes.txt (2 bytes)");
  EXPECT_EQ(ws->files["notes.txt"], "c\n");
}

}  // namespace
}  // namespace quelt::tools
