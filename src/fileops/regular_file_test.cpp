#include "fileops/regular_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/file.h"
#include "base/path.h"

namespace quelt::fileops {
namespace {

// Each kind the open may meet: the regular file opens and reads, the others fail by kind
// without blocking (a pipe with no writer, a socket whose open would fail, a device that never
// ends), and a missing path fails as its open does.
TEST(OpenRegularFileTest, OpensOnlyARegularFile) {
  Result<std::string> dir = MkdirTemp("", "regular-file-test-*");
  ASSERT_TRUE(dir.ok());
  const std::string file = filepath::Join(*dir, "a.txt");
  const std::string pipe = filepath::Join(*dir, "pipe");
  const std::string sock = filepath::Join(*dir, "sock");
  const std::string link = filepath::Join(*dir, "link");
  ASSERT_FALSE(WriteFile(file, "text"));
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.data(), sock.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_FALSE(Symlink(file, link));

  for (const std::string& path : {file, link}) {
    Result<File> f = OpenRegularFile(path);
    ASSERT_TRUE(f.ok()) << f.err().Message();
    EXPECT_EQ(f->ReadAll().value_or("?"), "text");
  }
  struct Case {
    std::string path;
    std::string kind;
  };
  const Case cases[] = {{*dir, "directory"},
                        {pipe, "named pipe"},
                        {sock, "socket"},
                        {"/dev/zero", "character device"}};
  for (const Case& c : cases) {
    Result<File> f = OpenRegularFile(c.path);
    ASSERT_FALSE(f.ok()) << c.path;
    const auto* other = As<NotRegularFileError>(f.err());
    ASSERT_NE(other, nullptr) << f.err().Message();
    EXPECT_EQ(other->kind(), c.kind);
    EXPECT_EQ(other->IsDir(), c.kind == "directory");
    EXPECT_EQ(f.err().Message(), c.path + " is a " + c.kind + ", not a regular file");
  }
  const std::string missing = filepath::Join(*dir, "missing");
  EXPECT_EQ(OpenRegularFile(missing).err().Message(),
            "open " + missing + ": no such file or directory");
  RemoveAll(*dir).IgnoreError();
}

}  // namespace
}  // namespace quelt::fileops
