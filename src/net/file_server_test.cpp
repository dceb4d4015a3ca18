/*
 * Runs the file server against a temporary folder and checks the recorded status, headers and
 * body. SetUp lays out a root with ordinary files and links, plus one file beside the root that
 * must stay unreachable. Most checks go through Get, which builds a request and calls ServeFileIn;
 * the last test calls ServeOpenFile directly.
 */
#include "net/file_server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "testutil/temp_home.h"

namespace quelt::net {
namespace {

using ::testing::HasSubstr;

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testutil::NewTempHome();
    ASSERT_TRUE(made.ok());
    home_ = std::move(*made);
    root_ = home_->Join("root");
    ASSERT_FALSE(MkdirAll(root_ + "/sub", 0755));
    ASSERT_FALSE(WriteFile(root_ + "/digits.txt", "0123456789"));
    // The explicit length keeps the leading NUL, which would otherwise end the string at once.
    // With no extension in the name, the type has to come from these bytes.
    ASSERT_FALSE(WriteFile(root_ + "/blob", std::string("\x00\x01\x02", 3)));
    ASSERT_FALSE(WriteFile(home_->Join("outside.txt"), "outside"));
    // An absolute link to a file outside the root, against the relative link below that stays
    // inside; the first must fail and the second must work.
    ASSERT_FALSE(Symlink(home_->Join("outside.txt"), root_ + "/escape"));
    ASSERT_FALSE(Symlink("digits.txt", root_ + "/inside"));
  }

  ResponseRecorder Get(std::string name, std::string range = "", std::string method = "GET",
                       std::string since = "") {
    auto r = NewRequest(method, "/x");
    EXPECT_TRUE(r.ok());
    if (!range.empty()) (*r)->Header().Set("Range", range);
    if (!since.empty()) (*r)->Header().Set("If-Modified-Since", since);
    ResponseRecorder rec;
    ServeFileIn(rec, **r, root_, name);
    return rec;
  }

  std::unique_ptr<testutil::TempHome> home_;
  std::string root_;
};

TEST_F(FileServerTest, WholeFilesAndTypes) {
  ResponseRecorder whole = Get("/digits.txt");
  EXPECT_EQ(whole.status(), 200);
  EXPECT_EQ(whole.body(), "0123456789");
  EXPECT_EQ(whole.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(whole.sent_header().Get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(whole.sent_header().Get("Last-Modified").empty());
  EXPECT_EQ(Get("blob").sent_header().Get("Content-Type"), "application/octet-stream");
  ResponseRecorder head = Get("digits.txt", "", "HEAD");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head.sent_header().Get("Content-Length"), "10");
  // Sending back the server's own Last-Modified must count as unchanged; the 2006 date further
  // down is older than the file and must not.
  ResponseRecorder fresh = Get("digits.txt", "", "GET", whole.sent_header().Get("Last-Modified"));
  EXPECT_EQ(fresh.status(), 304);
  EXPECT_EQ(Get("digits.txt", "", "GET", "Mon, 02 Jan 2006 15:04:05 GMT").status(), 200);
  EXPECT_EQ(Get("inside").body(), "0123456789");
}

TEST_F(FileServerTest, NeverOutsideTheRoot) {
  for (std::string name : {"escape", "../outside.txt", "sub/../../outside.txt", "sub", "missing"}) {
    ResponseRecorder rec = Get(name);
    EXPECT_EQ(rec.status(), 404) << name;
    // Catches both the contents of the outside file and an error page that repeats the requested
    // name.
    EXPECT_THAT(rec.body(), ::testing::Not(HasSubstr("outside"))) << name;
  }
}

TEST_F(FileServerTest, Ranges) {
  // With 10 bytes, offset 10 is one past the end, hence 416. A malformed range or another unit is
  // ignored and the whole file comes back without Content-Range.
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"}, {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},   {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},      {"bytes=x", 200, "0123456789", ""},
      {"items=1-2", 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    ResponseRecorder rec = Get("digits.txt", c.range);
    EXPECT_EQ(rec.status(), c.status) << c.range;
    // The 416 body is an error text, so it is not compared.
    if (c.status != 416) {
      EXPECT_EQ(rec.body(), c.body) << c.range;
    }
    EXPECT_EQ(rec.sent_header().Get("Content-Range"), c.content_range) << c.range;
  }
  ResponseRecorder multi = Get("digits.txt", "bytes=0-1, 5-6");
  EXPECT_EQ(multi.status(), 206);
  std::string type = multi.sent_header().Get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_THAT(multi.body(), HasSubstr("--" + boundary + "\r\nContent-Range: bytes 0-1/10\r\n"));
  // The CRLF after "01" belongs to the next boundary line, not to the data.
  EXPECT_THAT(multi.body(), HasSubstr("\r\n\r\n01\r\n--"));
  EXPECT_THAT(multi.body(), HasSubstr("\r\n\r\n56\r\n--" + boundary + "--\r\n"));
  // Holds the length computed in advance to the bytes really written, part headers and closing
  // boundary included.
  EXPECT_EQ(multi.sent_header().Get("Content-Length"), std::to_string(multi.body().size()));
}

TEST_F(FileServerTest, AnOpenedFile) {
  Result<File> f = File::Open(root_ + "/digits.txt");
  ASSERT_TRUE(f.ok());
  auto r = NewRequest("GET", "/x");
  ASSERT_TRUE(r.ok());
  (*r)->Header().Set("Range", "bytes=1-2");
  ResponseRecorder rec;
  // The name differs from the opened path on purpose: the type must follow the name given here,
  // while the bytes come from the descriptor.
  ServeOpenFile(rec, **r, *f, "notes.html");
  EXPECT_EQ(rec.status(), 206);
  EXPECT_EQ(rec.body(), "12");
  EXPECT_EQ(rec.sent_header().Get("Content-Type"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace quelt::net
