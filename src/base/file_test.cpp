/*
 * Checks the file helpers against the real file system: exact error texts, reads and writes on
 * open files, modes, links, directory listings, recursive removal and temporary names. The fixture
 * makes a fresh directory before a test body and removes it afterwards, so tests can reuse short
 * names without meeting each other's files. Many checks build on state left by earlier lines of
 * the same test, such as the file offset or a file's content, so their order matters. Descriptor
 * ownership and environment lookups are tested without the fixture, the latter in a child process.
 */
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"

namespace quelt {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = MkdirTemp("", "quelt-file-test-*");
    // A fatal failure in SetUp skips the test body, and *dir is read only once the result is known
    // to hold a value.
    ASSERT_TRUE(dir.ok()) << dir.err().Message();
    dir_ = *dir;
  }
  void TearDown() override { EXPECT_TRUE(RemoveAll(dir_).ok()); }
  std::string P(std::string_view name) const { return filepath::Join(dir_, name); }

  std::string dir_;
};

TEST_F(FileTest, ErrorTexts) {
  const std::string missing = P("missing");
  Result<std::string> read = ReadFile(missing);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.err().Message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(Is(read.err(), ErrNotExist));
  ASSERT_NE(As<PathError>(read.err()), nullptr);
  EXPECT_EQ(As<PathError>(read.err())->path(), missing);

  EXPECT_EQ(Stat(missing).err().Message(), "stat " + missing + ": no such file or directory");
  EXPECT_EQ(Lstat(missing).err().Message(), "lstat " + missing + ": no such file or directory");
  // Opening a directory read-only succeeds, so the failure comes from the first read and the text
  // starts with "read", not "open".
  EXPECT_EQ(ReadFile(dir_).err().Message(), "read " + dir_ + ": is a directory");

  Error exists = Mkdir(dir_);
  EXPECT_EQ(exists.Message(), "mkdir " + dir_ + ": file exists");
  EXPECT_TRUE(Is(exists, ErrExist));

  ASSERT_TRUE(WriteFile(P("f"), "x").ok());
  EXPECT_EQ(MkdirAll(P("f")).Message(), "mkdir " + P("f") + ": not a directory");
  // The message names the component that blocks the way, "f", and not the full path that was asked
  // for.
  EXPECT_EQ(MkdirAll(P("f/sub")).Message(), "mkdir " + P("f") + ": not a directory");
  EXPECT_EQ(Remove(dir_).Message(), "remove " + dir_ + ": directory not empty");
  EXPECT_EQ(Remove(missing).Message(), "remove " + missing + ": no such file or directory");

  Error rename = Rename(missing, P("other"));
  EXPECT_EQ(rename.Message(),
            "rename " + missing + " " + P("other") + ": no such file or directory");
  EXPECT_TRUE(Is(rename, ErrNotExist));
  EXPECT_EQ(Symlink("t", P("f")).Message(), "symlink t " + P("f") + ": file exists");
  // "f" is a regular file, and readlink reports EINVAL for anything that is not a symbolic link.
  EXPECT_EQ(Readlink(P("f")).err().Message(), "readlink " + P("f") + ": invalid argument");
  EXPECT_EQ(ReadDir(missing).err().Message(), "open " + missing + ": no such file or directory");

  // These two errors carry the pattern as given, without the directory.
  EXPECT_EQ(CreateTemp(dir_, "a/b*").err().Message(),
            "createtemp a/b*: pattern contains path separator");
  EXPECT_EQ(MkdirTemp(dir_, "a/b*").err().Message(),
            "mkdirtemp a/b*: pattern contains path separator");
}

TEST_F(FileTest, OpenFileOperations) {
  Result<File> created = File::Create(P("data"));
  ASSERT_TRUE(created.ok());
  File f = std::move(*created);
  // Descriptors never leak into children.
  EXPECT_TRUE(::fcntl(f.Fd(), F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(f.Write("hello world").ok());
  // A positional write: byte 6 turns "hello world" into "hello World" while the file offset stays
  // at 11, where the first write ended.
  ASSERT_TRUE(f.Pwrite("W", 6).ok());
  EXPECT_EQ(*f.Seek(0, SEEK_SET), 0);

  char buf[5];
  EXPECT_EQ(*f.Read(buf), 5u);
  EXPECT_EQ(std::string_view(buf, 5), "hello");
  // Pread leaves the offset at 5, where Read stopped, which is why ReadAll below returns " World".
  EXPECT_EQ(*f.Pread(buf, 6), 5u);
  EXPECT_EQ(std::string_view(buf, 5), "World");
  // The file is 11 bytes long, so offset 11 is its end; end of file arrives as an error rather
  // than as a count of zero.
  EXPECT_TRUE(Is(f.Pread(buf, 11).err(), ErrEOF));
  EXPECT_EQ(*f.ReadAll(), " World");
  EXPECT_TRUE(Is(f.Read(buf).err(), ErrEOF));

  ASSERT_TRUE(f.Truncate(5).ok());
  ASSERT_TRUE(f.Sync().ok());
  EXPECT_EQ(f.Stat()->size, 5);
  EXPECT_EQ(f.Stat()->name, "data");

  ASSERT_TRUE(f.Close().ok());
  // A second Close is an error, not a no-op, and the file still knows its path for the message.
  Error again = f.Close();
  EXPECT_EQ(again.Message(), "close " + P("data") + ": file already closed");
  EXPECT_TRUE(Is(again, ErrClosed));
  EXPECT_EQ(f.Write("x").Message(), "write " + P("data") + ": file already closed");
  EXPECT_EQ(*ReadFile(P("data")), "hello");

  // Flags are passed through: O_EXCL refuses an existing file, O_APPEND appends.
  EXPECT_TRUE(Is(File::Open(P("data"), O_WRONLY | O_CREAT | O_EXCL, 0600).err(), ErrExist));
  // A fresh descriptor starts at offset 0, so without O_APPEND the "!" would replace the "h" and
  // give "!ello".
  Result<File> appender = File::Open(P("data"), O_WRONLY | O_APPEND);
  ASSERT_TRUE(appender.ok());
  ASSERT_TRUE(appender->Write("!").ok());
  EXPECT_EQ(*ReadFile(P("data")), "hello!");
}

TEST_F(FileTest, WriteFileStatAndModes) {
  // 0600 has no group or other bits, so a umask such as 022 removes nothing and the exact
  // comparison below holds.
  ASSERT_TRUE(WriteFile(P("secret"), "s3", 0600).ok());
  Result<FileInfo> info = Stat(P("secret"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Perm(), 0600u);
  EXPECT_EQ(info->size, 2);
  EXPECT_TRUE(info->IsRegular());
  EXPECT_FALSE(info->IsDir());

  // An existing file keeps its mode and is truncated.
  ASSERT_TRUE(WriteFile(P("secret"), "x", 0644).ok());
  EXPECT_EQ(Stat(P("secret"))->Perm(), 0600u);
  EXPECT_EQ(*ReadFile(P("secret")), "x");
  ASSERT_TRUE(Chmod(P("secret"), 0640).ok());
  EXPECT_EQ(Stat(P("secret"))->Perm(), 0640u);

  // utimensat takes the access time first and the modification time second. The two differ in both
  // fields, so reporting the wrong one would fail the checks.
  const timespec times[2] = {{1700000000, 123456789}, {1700000001, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, P("secret").c_str(), times, 0), 0);
  info = Stat(P("secret"));
  EXPECT_EQ(info->mtime_sec, 1700000001);
  EXPECT_EQ(info->mtime_nsec, 987654321);

  // The target is relative and is resolved from the link's own directory, so it reaches the
  // "secret" beside it. Readlink returns the stored text unresolved.
  ASSERT_TRUE(Symlink("secret", P("link")).ok());
  EXPECT_EQ(*Readlink(P("link")), "secret");
  EXPECT_TRUE(Lstat(P("link"))->IsSymlink());
  EXPECT_TRUE(Stat(P("link"))->IsRegular());
  // Equal inode numbers show that Stat followed the link to the very same file.
  EXPECT_EQ(Stat(P("link"))->ino, Stat(P("secret"))->ino);
}

TEST_F(FileTest, MkdirAllRenameRemove) {
  ASSERT_TRUE(MkdirAll(P("a/b/c/")).ok());
  EXPECT_TRUE(MkdirAll(P("a/b")).ok());  // already there
  EXPECT_TRUE(Stat(P("a/b/c"))->IsDir());
  ASSERT_TRUE(WriteFile(P("a/b/c/f"), "1").ok());
  ASSERT_TRUE(Rename(P("a/b/c/f"), P("a/g")).ok());
  EXPECT_EQ(*ReadFile(P("a/g")), "1");
  EXPECT_TRUE(Remove(P("a/g")).ok());
  // The rename moved "f" out of "a/b/c", so the directory is empty by now; Remove refuses one that
  // still has entries.
  EXPECT_TRUE(Remove(P("a/b/c")).ok());
  EXPECT_TRUE(Is(Stat(P("a/b/c")).err(), ErrNotExist));
}

TEST_F(FileTest, ReadDirSortsByBytes) {
  ASSERT_TRUE(Mkdir(P("list")).ok());
  for (const char* name : {"b", "\xc3\xa9", "a", "B", "_", "a0"}) {
    ASSERT_TRUE(WriteFile(P(std::string("list/") + name), "").ok());
  }
  ASSERT_TRUE(Mkdir(P("list/dir")).ok());
  ASSERT_TRUE(Symlink("dir", P("list/link")).ok());
  Result<std::vector<DirEntry>> entries = ReadDir(P("list"));
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) names.push_back(e.name);
  // Byte order: "B" is 0x42, "_" is 0x5f and "a" is 0x61, while 0xc3 counts as an unsigned byte
  // and so comes last. "a" precedes "a0" because a prefix sorts first.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_", "a", "a0", "b", "dir", "link", "\xc3\xa9"}));
  // The indexes follow the sorted names: 5 is "dir", 6 is "link" and 0 is "B". "link" points at a
  // directory, yet its entry describes the link itself.
  EXPECT_TRUE((*entries)[5].IsDir());
  EXPECT_TRUE((*entries)[6].IsSymlink());
  EXPECT_TRUE((*entries)[0].IsRegular());
}

TEST_F(FileTest, RemoveAllNeverFollowsSymlinks) {
  // Outside the tree: must survive.
  ASSERT_TRUE(MkdirAll(P("outside/deep")).ok());
  ASSERT_TRUE(WriteFile(P("outside/deep/keep"), "k").ok());
  // The tree: nested folders and links to the outside.
  ASSERT_TRUE(MkdirAll(P("tree/x/y/z")).ok());
  ASSERT_TRUE(WriteFile(P("tree/x/y/z/f"), "f").ok());
  ASSERT_TRUE(Symlink(P("outside"), P("tree/x/to_outside")).ok());
  ASSERT_TRUE(Symlink(P("outside/deep/keep"), P("tree/file_link")).ok());
  // This link has no target to reach, so removing it has to act on the link itself.
  ASSERT_TRUE(Symlink("/nonexistent", P("tree/dangling")).ok());

  ASSERT_TRUE(RemoveAll(P("tree/")).ok());
  EXPECT_TRUE(Is(Lstat(P("tree")).err(), ErrNotExist));
  EXPECT_EQ(*ReadFile(P("outside/deep/keep")), "k");

  // A link given as the path itself is removed, not followed.
  ASSERT_TRUE(Symlink(P("outside"), P("top_link")).ok());
  ASSERT_TRUE(RemoveAll(P("top_link")).ok());
  EXPECT_TRUE(Is(Lstat(P("top_link")).err(), ErrNotExist));
  EXPECT_EQ(*ReadFile(P("outside/deep/keep")), "k");

  // A path that does not exist counts as already removed, not as an error.
  EXPECT_TRUE(RemoveAll(P("never-existed")).ok());
  EXPECT_TRUE(RemoveAll("").ok());
  // Built by plain concatenation so that the final "/." reaches RemoveAll exactly as written.
  const std::string dot = dir_ + "/outside/.";
  EXPECT_EQ(RemoveAll(dot).Message(), "RemoveAll " + dot + ": invalid argument");
  EXPECT_EQ(*ReadFile(P("outside/deep/keep")), "k");
  EXPECT_EQ(RemoveAll("/").Message(), "RemoveAll /: invalid argument");
}

TEST_F(FileTest, TempNames) {
  Result<File> f = CreateTemp(dir_, "pre-*.suf");
  ASSERT_TRUE(f.ok());
  const std::string name = filepath::Base(f->Name());
  EXPECT_TRUE(name.starts_with("pre-") && name.ends_with(".suf")) << name;
  // The fixed parts alone come to eight characters, so at least one more must stand between them.
  EXPECT_GT(name.size(), std::string("pre-.suf").size());
  EXPECT_EQ(f->Stat()->Perm(), 0600u);
  EXPECT_EQ(filepath::Dir(f->Name()), dir_);

  Result<File> plain = CreateTemp(dir_, "plain");
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(filepath::Base(plain->Name()).starts_with("plain"));
  EXPECT_NE(plain->Name(), f->Name());

  Result<std::string> d1 = MkdirTemp(dir_, "d*");
  // The same pattern in the same directory has to give a second, different name instead of failing
  // on the first.
  Result<std::string> d2 = MkdirTemp(dir_, "d*");
  ASSERT_TRUE(d1.ok() && d2.ok());
  EXPECT_NE(*d1, *d2);
  EXPECT_EQ(Stat(*d1)->Perm(), 0700u);
}

// Follows fds[0] through a, b, c, a bare int and back into c, while fds[1] is closed when c is
// overwritten. The inner scope matters: the destructors run at its end, and only then can the last
// check find fds[0] closed.
TEST(UniqueFdTest, ClosesWhatItOwns) {
  // F_GETFD changes nothing and fails on a descriptor that is not open, so it works as a probe.
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
    UniqueFd c(fds[1]);
    c = std::move(b);  // closes what c held
    EXPECT_FALSE(is_open(fds[1]));
    EXPECT_EQ(c.get(), fds[0]);
    // release gives up ownership without closing, so raw stays open until reset hands it back to
    // c.
    const int raw = c.release();
    EXPECT_FALSE(c.valid());
    EXPECT_TRUE(is_open(raw));
    c.reset(raw);
  }
  EXPECT_FALSE(is_open(fds[0]));
}

// The environment is process wide and other tests run threads that read it, so it is changed
// only in a child process of its own (the threadsafe style starts the test binary afresh).
TEST(EnvDeathTest, LookupAndHome) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child, where a failed EXPECT would not reach the parent's results.
  // Problems are therefore gathered as text, printed to stderr and turned into exit status 1; the
  // parent accepts only 0.
  EXPECT_EXIT(
      {
        std::string problems;
        auto expect = [&problems](bool ok, const char* what) {
          if (!ok) problems += std::string(what) + "\n";
        };
        ::setenv("QUELT_FILE_TEST_VAR", "", 1);
        expect(LookupEnv("QUELT_FILE_TEST_VAR") == std::optional<std::string>(""),
               "an empty variable is set");
        ::unsetenv("QUELT_FILE_TEST_VAR");
        expect(LookupEnv("QUELT_FILE_TEST_VAR") == std::nullopt, "an unset variable is unset");
        expect(Getenv("QUELT_FILE_TEST_VAR").empty(), "an unset variable reads as empty");

        ::setenv("QUELT_FILE_TEST_VAR", "v=1", 1);
        std::vector<std::string> env = Environ();
        expect(std::find(env.begin(), env.end(), "QUELT_FILE_TEST_VAR=v=1") != env.end(),
               "Environ lists the variable");

        ::setenv("HOME", "", 1);
        expect(UserHomeDir().err().Message() == "$HOME is not defined", "an empty HOME fails");
        ::setenv("HOME", "/home/someone", 1);
        expect(UserHomeDir().value_or("") == "/home/someone", "HOME is the home");

        ::unsetenv("TMPDIR");
        expect(TempDir() == "/tmp", "without TMPDIR");
        ::setenv("TMPDIR", "/var/tmp", 1);
        expect(TempDir() == "/var/tmp", "with TMPDIR");

        std::fputs(problems.c_str(), stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quelt
