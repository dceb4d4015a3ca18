#include <gtest/gtest.h>

#include <string>

#include "base/file.h"
#include "frontend/appserver/server.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "testutil/temp_home.h"

namespace quelt::appserver {
namespace {

// A client connection that breaks after a number of body bytes.
class breakingWriter final : public net::ResponseWriter, public net::Aborter {
 public:
  explicit breakingWriter(size_t limit) : limit_(limit) {}
  net::Header& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Error Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (body_.size() + data.size() > limit_) return NewError("connection reset by peer");
    body_.append(data);
    return Error();
  }
  void Abort() override { aborted_ = true; }

  int status_ = 0;
  bool aborted_ = false;
  std::string body_;

 private:
  size_t limit_;
  net::Header header_;
};

// A folder download that fails halfway is cut short, never closed as a whole archive.
TEST(WorkspaceDownloadTest, AFailureHalfwayLeavesAnIncompleteTransfer) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string workspace = (*home)->Join("ws"), sessions = (*home)->Join("sessions");
  ASSERT_FALSE(MkdirAll(workspace + "/conv-z/docs", 0755));
  ASSERT_FALSE(MkdirAll(sessions, 0755));
  for (int i = 0; i < 8; ++i) {
    // Random-looking bytes so that deflate cannot shrink them below the limit.
    std::string data;
    uint32_t x = 2463534242u + i;
    for (int k = 0; k < 100000; ++k) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      data.push_back(static_cast<char>(x));
    }
    ASSERT_FALSE(WriteFile(workspace + "/conv-z/docs/f" + std::to_string(i), data));
  }
  Result<std::shared_ptr<Server>> s = NewServer(nullptr, workspace, sessions, {});
  ASSERT_TRUE(s.ok()) << s.err().Message();
  auto r = net::NewRequest("GET", "/api/workspace/download?session_id=conv-z");
  ASSERT_TRUE(r.ok());

  breakingWriter cut(300000);
  (*s)->serveLocalWorkspaceDownload(cut, **r, "conv-z", "");
  EXPECT_EQ(cut.status_, 200);
  EXPECT_TRUE(cut.aborted_);
  EXPECT_EQ(cut.Header().Get("Content-Disposition"), "attachment; filename=\"conv-z.zip\"");

  // The same download with room for everything ends with the archive's closing record.
  breakingWriter whole(100 << 20);
  (*s)->serveLocalWorkspaceDownload(whole, **r, "conv-z", "");
  EXPECT_FALSE(whole.aborted_);
  ASSERT_GT(whole.body_.size(), 22u);
  EXPECT_EQ(whole.body_.substr(whole.body_.size() - 22, 4), std::string("PK\x05\x06", 4));
}

}  // namespace
}  // namespace quelt::appserver
