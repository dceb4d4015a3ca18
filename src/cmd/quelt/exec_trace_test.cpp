/*
 * Checks the trace exporter and its file primitives on real files under a temporary folder made
 * anew for each fixture test. The usual path is to write logs or records into the session folder,
 * run a mirror pass or an Export, and read back what arrived in the trace folder. Content alone
 * can't tell an append from a full copy, so some tests plant a mark in the copy or compare inode
 * numbers. Periodic mirroring runs on a fake clock, while its pass still happens on the exporter's
 * own task and has to be waited for.
 */
#include "cmd/quelt/exec_trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/file.h"
#include "base/path.h"
#include "session/sqlite_store.h"
#include "session/test_helpers.h"

namespace quelt::cmdquelt {
namespace {

using namespace std::chrono_literals;

class ExecTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT_FALSE on a call returning Error, here and below, means the call must succeed: an
    // Error tests true when it holds a failure.
    Result<std::string> dir = MkdirTemp("", "exec-trace-test-*");
    ASSERT_TRUE(dir.ok());
    base_ = *dir;
    // The session lies one level below "sessions" because the session database belongs to that
    // parent folder, whose path TearDown closes.
    session_ = filepath::Join(base_, "sessions", "s1");
    // Only named, not created: the exporter has to make the folder itself, and a test can check
    // that it was left unmade.
    trace_ = filepath::Join(base_, "trace");
    ASSERT_FALSE(MkdirAll(session_, 0755));
  }
  void TearDown() override {
    // The database is closed before its folder is removed, so no open handle outlives the files.
    session::CloseDatabase(filepath::Join(base_, "sessions")).IgnoreError();
    RemoveAll(base_).IgnoreError();
  }

  // Replaces the whole content, so a shorter text shrinks the log as a rotation would. A failed
  // assertion here ends only the helper, not the test that called it.
  void Put(std::string_view name, std::string_view data) {
    ASSERT_FALSE(WriteFile(filepath::Join(session_, name), data));
  }
  void Append(std::string_view name, std::string_view data) {
    // Opened without O_CREAT, so the log must have been written with Put first.
    Result<File> f = File::Open(filepath::Join(session_, name), O_WRONLY | O_APPEND);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(f->Write(data));
  }
  // A failed read comes back as text, so a comparison shows the reason and a polling loop can call
  // this before the copy exists.
  std::string Traced(std::string_view name) {
    Result<std::string> data = ReadFile(filepath::Join(trace_, name));
    return data.ok() ? *data : "<missing: " + data.err().Message() + ">";
  }
  // Names in the folder that are not diagnostic files (temporary files left behind).
  std::vector<std::string> Strays(std::string_view dir) {
    std::vector<std::string> out;
    Result<std::vector<DirEntry>> entries = ReadDir(dir);
    // An unreadable folder yields one entry, so a check for no strays fails instead of passing on
    // a folder that could not be listed.
    if (!entries.ok()) return {"<" + entries.err().Message() + ">"};
    for (const DirEntry& e : *entries) {
      bool known = false;
      for (std::string_view name : execDiagnosticFiles) known = known || e.name == name;
      if (!known) out.push_back(e.name);
    }
    return out;
  }

  std::string base_, session_, trace_;
};

TEST(ExecPathWithinTest, ContainmentIsByWholePathElements) {
  struct Case {
    std::string path, folder;
    bool within;
  };
  // The paths are cleaned before they are compared: "/a/b/../c" becomes "/a/c" and falls outside
  // "/a/b". "/a/..b" is inside "/a" because its relative path "..b" is neither ".." nor begins
  // with "../". The lone space trims to an empty folder, which contains nothing.
  const std::vector<Case> cases = {
      {"/a/b", "/a/b", true},      {"/a/b/c/d", "/a/b", true}, {"/a/b/", "/a/b", true},
      {"/a/bc", "/a/b", false},    {"/a", "/a/b", false},      {"/a/b/../c", "/a/b", false},
      {"/a/b/./c", "/a/b/", true}, {"", "/a", false},          {"/a", " ", false},
      {" /a/b/c ", "/a/b", true},  {"/a/..b", "/a", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathWithin(c.path, c.folder), c.within) << c.path << " in " << c.folder;
  }
  // Relative paths are taken from the working folder.
  const std::string cwd = Getwd().value();
  EXPECT_TRUE(pathWithin("x/y", cwd));
  EXPECT_FALSE(pathWithin("..", cwd));
}

TEST_F(ExecTraceTest, ReplaceFileIsAllOrNothing) {
  const std::string target = filepath::Join(base_, "new", "deeper", "status.json");
  // Neither "new" nor "deeper" exists yet, so this also shows that missing parent folders are
  // created.
  ASSERT_FALSE(writeFileAtomic(target, "one", 0644));
  EXPECT_EQ(ReadFile(target).value(), "one");
  EXPECT_EQ(Stat(target)->Perm(), 0644u);

  // A writer that fails half way leaves the old content and no temporary file.
  Error err = replaceFile(target, 0600, [](File& f) -> Error {
    // The temporary name can be seen only while the writer runs, hence the check inside it.
    EXPECT_TRUE(filepath::Base(f.Name()).starts_with(".status.json.tmp-")) << f.Name();
    if (Error e = f.Write("half")) return e;
    return NewError("writer broke");
  });
  EXPECT_EQ(err.Message(), "writer broke");
  EXPECT_EQ(ReadFile(target).value(), "one");
  // One entry means status.json alone; a temporary file left behind would make it two.
  EXPECT_EQ(ReadDir(filepath::Dir(target))->size(), 1u);

  ASSERT_FALSE(writeFileAtomic(target, "two", 0600));
  EXPECT_EQ(ReadFile(target).value(), "two");
  // The mode is the one passed to this call, not the 0644 of the file being replaced.
  EXPECT_EQ(Stat(target)->Perm(), 0600u);
  EXPECT_EQ(ReadDir(filepath::Dir(target))->size(), 1u);
}

TEST_F(ExecTraceTest, CopyAndAppendRanges) {
  const std::string src = filepath::Join(base_, "src.log");
  const std::string dst = filepath::Join(base_, "dst.log");
  ASSERT_FALSE(WriteFile(src, "0123456789"));

  ExecCopyResult whole = copyFileAtomic(src, dst);
  ASSERT_FALSE(whole.err) << whole.err.Message();
  EXPECT_EQ(whole.copied, 10);
  EXPECT_EQ(ReadFile(dst).value(), "0123456789");
  // The logs hold the conversation: their copies are the owner's alone.
  EXPECT_EQ(Stat(dst)->Perm(), 0600u);

  ASSERT_FALSE(WriteFile(src, "0123456789abcdef"));
  // Six new bytes are there, but only four are asked for: the append must stop at "abcd" and leave
  // "ef".
  ExecCopyResult tail = appendFileRange(src, dst, 10, 4);
  ASSERT_FALSE(tail.err) << tail.err.Message();
  EXPECT_EQ(tail.copied, 4);
  EXPECT_EQ(ReadFile(dst).value(), "0123456789abcd");

  // The source ends before the length: what it had is appended and the copy fails.
  ExecCopyResult short_read = appendFileRange(src, dst, 14, 10);
  EXPECT_TRUE(Is(short_read.err, ErrUnexpectedEOF)) << short_read.err.Message();
  // From offset 14 the 16-byte source has two bytes left of the ten asked for; copied reports
  // those two beside the error.
  EXPECT_EQ(short_read.copied, 2);
  EXPECT_EQ(ReadFile(dst).value(), "0123456789abcdef");

  // The target is never created by an append.
  const std::string missing = filepath::Join(base_, "missing.log");
  EXPECT_TRUE(Is(appendFileRange(src, missing, 0, 1).err, ErrNotExist));
  EXPECT_FALSE(Stat(missing).ok());
  // Nor is anything written for a missing source.
  ExecCopyResult none = copyFileAtomic(filepath::Join(base_, "nope"), missing);
  // The source is opened before any temporary file is made, so a missing one fails without
  // touching the target's folder.
  EXPECT_TRUE(Is(none.err, ErrNotExist));
  EXPECT_FALSE(Stat(missing).ok());
}

// Between file systems the kernel refuses its own copy, and the copy goes through a buffer.
TEST_F(ExecTraceTest, CopiesAcrossFileSystems) {
  Result<FileInfo> shm = Stat("/dev/shm");
  if (!shm.ok() || !shm->IsDir()) GTEST_SKIP() << "no /dev/shm";
  Result<std::string> dir = MkdirTemp("/dev/shm", "exec-trace-test-*");
  if (!dir.ok()) GTEST_SKIP() << dir.err().Message();
  const std::string src = filepath::Join(*dir, "http_raw.log");
  std::string data;
  // At least 3 MiB, more than the 1 MiB buffer holds, so a buffered copy needs several rounds and
  // must advance its offset correctly.
  for (int i = 0; data.size() < (3 << 20); ++i) data += "line " + std::to_string(i) + "\n";
  ASSERT_FALSE(WriteFile(src, data));
  const std::string dst = filepath::Join(base_, "copy.log");
  ExecCopyResult whole = copyFileAtomic(src, dst);
  EXPECT_FALSE(whole.err) << whole.err.Message();
  EXPECT_EQ(whole.copied, static_cast<int64_t>(data.size()));
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of text.
  EXPECT_TRUE(ReadFile(dst).value() == data);
  ASSERT_FALSE(WriteFile(src, data + "tail"));
  ExecCopyResult tail = appendFileRange(src, dst, static_cast<int64_t>(data.size()), 4);
  EXPECT_FALSE(tail.err) << tail.err.Message();
  EXPECT_TRUE(ReadFile(dst).value() == data + "tail");
  // This folder lies outside base_, so TearDown would not remove it.
  RemoveAll(*dir).IgnoreError();
}

TEST_F(ExecTraceTest, ExportMirrorsLogsAndExportsRecords) {
  Put("chat.log", "chat\n");
  Put("http_raw.log", "request 1\n");
  Put("full_output.log", "out\n");
  Put("metadata.json", R"({"title":"t"})");
  Put("messages.jsonl", "{\"role\":\"user\"}\n");
  // The blanks around the folder are trimmed by the constructor; the files must still land in
  // trace_.
  execTraceExporter exporter(session_, " " + trace_ + " ");
  std::map<std::string, execLogFileStatus> got = exporter.Export(Background());
  // One entry for each name in execDiagnosticFiles, including the two this test never writes.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(Traced("chat.log"), "chat\n");
  EXPECT_EQ(Traced("http_raw.log"), "request 1\n");
  EXPECT_EQ(Traced("metadata.json"), R"({"title":"t"})");
  EXPECT_EQ(Traced("messages.jsonl"), "{\"role\":\"user\"}\n");
  EXPECT_EQ(Stat(filepath::Join(trace_, "metadata.json"))->Perm(), 0600u);

  const execLogFileStatus& chat = got["chat.log"];
  EXPECT_EQ(chat.Source, filepath::Join(session_, "chat.log"));
  EXPECT_EQ(chat.Path, filepath::Join(trace_, "chat.log"));
  EXPECT_EQ(chat.Size, 5);
  EXPECT_TRUE(chat.Copied);
  // The empty error is left out of the JSON, while "copied" is written whatever its value.
  EXPECT_EQ(json::Marshal(chat).value(), R"({"source":")" + chat.Source + R"(","path":")" +
                                             chat.Path + R"(","size":5,"copied":true})");
  // For a record, Size is the number of bytes exported: {"title":"t"} has 13.
  EXPECT_EQ(got["metadata.json"].Size, 13);

  // A log never written: its own error, the others unaffected.
  const execLogFileStatus& usage = got["usage.log"];
  EXPECT_FALSE(usage.Copied);
  EXPECT_EQ(usage.Error,
            "stat " + filepath::Join(session_, "usage.log") + ": no such file or directory");
  // Size is set only after the source's stat succeeds, so it keeps its initial 0.
  EXPECT_EQ(usage.Size, 0);
  // A missing record likewise.
  EXPECT_FALSE(got["messages.compact.jsonl"].Copied);
  EXPECT_FALSE(got["messages.compact.jsonl"].Error.empty());
  EXPECT_TRUE(Strays(trace_).empty());
}

TEST_F(ExecTraceTest, LaterPassesAppendOnlyTheNewTail) {
  Put("http_raw.log", "0123456789");
  execTraceExporter exporter(session_, trace_);
  exporter.mirrorLogs();
  ASSERT_EQ(Traced("http_raw.log"), "0123456789");

  // Mark the copy without changing its size: an appending pass keeps the mark, a full copy
  // would not.
  const std::string copy = filepath::Join(trace_, "http_raw.log");
  {
    // Opened without truncation: the copy must stay 10 bytes long to match the recorded progress.
    Result<File> f = File::Open(copy, O_WRONLY);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(f->Pwrite("X", 0));
  }
  Append("http_raw.log", "abc");
  exporter.mirrorLogs();
  EXPECT_EQ(Traced("http_raw.log"), "X123456789abc");
  // Nothing new: nothing copied.
  EXPECT_TRUE(exporter.Export(Background())["http_raw.log"].Copied);
  EXPECT_EQ(Traced("http_raw.log"), "X123456789abc");

  // Rotated (smaller) source: copied whole again.
  Put("http_raw.log", "new");
  // The log's 3 bytes are below the 13 recorded, so appending is ruled out, and the 13-byte copy
  // is too long to be taken for its beginning.
  exporter.mirrorLogs();
  EXPECT_EQ(Traced("http_raw.log"), "new");

  // A trace copy whose size changed is copied whole again too.
  ASSERT_FALSE(WriteFile(copy, "tampered with"));
  Append("http_raw.log", "er");
  // The copy now has 13 bytes where 3 were recorded, and the log only 5, so neither the progress
  // nor the copy found can be used.
  exporter.mirrorLogs();
  EXPECT_EQ(Traced("http_raw.log"), "newer");

  // A new session folder forgets all progress.
  const std::string other = filepath::Join(base_, "sessions", "s2");
  ASSERT_FALSE(MkdirAll(other, 0755));
  // The text is chosen to expose kept progress: with 5 bytes still recorded for "newer", only the
  // sixth byte would be appended, giving "newert". With progress cleared, "newer" is compared with
  // "newes", differs, and is replaced.
  ASSERT_FALSE(WriteFile(filepath::Join(other, "http_raw.log"), "newest"));
  exporter.SetSessionDir(other);
  exporter.mirrorLogs();
  EXPECT_EQ(Traced("http_raw.log"), "newest");
  EXPECT_TRUE(Strays(trace_).empty());
}

TEST_F(ExecTraceTest, ReplaceFileFlushesTheFileBeforeTheMoveAndTheFolderAfterIt) {
  const std::string target = filepath::Join(base_, "out", "status.json");
  std::vector<std::string> calls;
  ReplaceFileSteps steps;
  steps.flush = [&](File& f) {
    calls.push_back("flush " + filepath::Base(f.Name()));
    return f.Sync();
  };
  steps.rename = [&](std::string_view from, std::string_view to) {
    calls.push_back("rename " + filepath::Base(from) + " " + filepath::Base(to));
    return Rename(from, to);
  };
  steps.flushFolder = [&](std::string_view dir) {
    calls.push_back("flush folder " + std::string(dir));
    return Error();
  };
  auto writer = [&](File& f) {
    calls.push_back("write " + filepath::Base(f.Name()));
    return f.Write("{}\n");
  };
  ASSERT_FALSE(replaceFile(target, 0644, writer, steps));
  ASSERT_EQ(calls.size(), 4u);
  // Skips the six characters of "write " to get the temporary name, which must then be the same in
  // the flush and the rename.
  const std::string temp = calls[0].substr(6);
  EXPECT_TRUE(temp.starts_with(".status.json.tmp-")) << temp;
  EXPECT_EQ(calls, (std::vector<std::string>{"write " + temp, "flush " + temp,
                                             "rename " + temp + " status.json",
                                             "flush folder " + filepath::Dir(target)}));
  EXPECT_EQ(ReadFile(target).value(), "{}\n");

  // A flush that fails before the move leaves the old file and no temporary one.
  steps.flush = [](File&) { return NewError("disk gone"); };
  EXPECT_EQ(writeFileAtomic(target, "new", 0644, steps).Message(), "disk gone");
  EXPECT_EQ(ReadFile(target).value(), "{}\n");
  EXPECT_EQ(ReadDir(filepath::Dir(target))->size(), 1u);
  // The folder's flush failing after the move: the new file is in place, the failure reported.
  steps.flush = [](File& f) { return f.Sync(); };
  steps.flushFolder = [](std::string_view) { return NewError("folder not flushed"); };
  EXPECT_EQ(writeFileAtomic(target, "newer", 0644, steps).Message(), "folder not flushed");
  EXPECT_EQ(ReadFile(target).value(), "newer");
  EXPECT_EQ(ReadDir(filepath::Dir(target))->size(), 1u);
}

TEST_F(ExecTraceTest, ANewExporterGoesOnFromATraceCopyWhoseEndMatches) {
  // Larger than the stretch compared, so a difference before it goes unseen.
  std::string data;
  for (int i = 0; data.size() < (100 << 10); ++i) data += "request " + std::to_string(i) + "\n";
  const std::string copy = filepath::Join(trace_, "http_raw.log");
  struct Case {
    const char* name;
    std::string source;  // the earlier run's log (the copy made of it) ...
    std::string copied;  // ... the trace copy found by the new run
    bool appended;       // the new run adds the tail to that copy rather than copying whole
  };
  std::string early_mark = data;
  // Byte 0 of at least 100 KiB lies outside the 64 KiB compared, so this copy is accepted, mark
  // and all.
  early_mark[0] = 'X';
  std::string late_mark = data;
  // Near the very end, so inside the part compared.
  late_mark[late_mark.size() - 3] = 'X';
  // Each source gets a 13-byte tail before the export. In the case of the longer copy the log thus
  // has 17 bytes against 10, and it is the comparison of "0123456789" with "0123the ne" that
  // rejects it. The empty copy has nothing to compare and is accepted, with the append starting at
  // 0.
  const Case cases[] = {
      {"the copy is the log's start", data, data, true},
      {"a difference before the last 64 KiB", data, early_mark, true},
      {"a difference in the last 64 KiB", data, late_mark, false},
      {"a small copy compared whole", "0123456789", "01234", true},
      {"a small copy that differs", "0123456789", "0123x", false},
      {"a copy longer than the log", "0123", "0123456789", false},
      {"an empty copy", "0123", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveAll(trace_).IgnoreError();
    ASSERT_FALSE(MkdirAll(trace_, 0755));
    // A copy an earlier version left readable by everyone.
    ASSERT_FALSE(WriteFile(copy, c.copied, 0644));
    // The umask may narrow the mode at creation; setting it again ensures there is something for
    // the export to tighten.
    ASSERT_FALSE(Chmod(copy, 0644));
    // An append keeps the inode, while a full copy moves a new file over the path. The old file
    // still exists when the new one is made, so the numbers differ.
    const uint64_t inode = Stat(copy)->ino;
    Put("http_raw.log", c.source + "the new tail\n");

    // A new exporter has no recorded progress, so only the copy on disk can decide between
    // appending and copying.
    execTraceExporter exporter(session_, trace_);
    execLogFileStatus status = exporter.Export(Background())["http_raw.log"];
    EXPECT_TRUE(status.Copied) << status.Error;
    const std::string got = Traced("http_raw.log");
    if (c.appended) {
      EXPECT_EQ(Stat(copy)->ino, inode);
      // What was found stays as it was and the rest of the log follows: "01234", then "56789",
      // then the tail. A mark in the copy therefore survives.
      EXPECT_TRUE(got == c.copied + c.source.substr(c.copied.size()) + "the new tail\n");
    } else {
      EXPECT_NE(Stat(copy)->ino, inode);
      EXPECT_TRUE(got == c.source + "the new tail\n");
    }
    EXPECT_EQ(Stat(copy)->Perm(), 0600u);
    // The progress found is the exporter's from now on: a later pass appends only what is new.
    Append("http_raw.log", "more\n");
    exporter.mirrorLogs();
    EXPECT_TRUE(Traced("http_raw.log") == got + "more\n");
  }
}

TEST_F(ExecTraceTest, TraceFolderEqualToSessionFolder) {
  Put("chat.log", "chat\n");
  Put("metadata.json", R"({"title":"t"})");
  // A log whose source and target are the same path is reported as copied without being touched. A
  // record is read in full before it is written back over itself, so its content survives.
  execTraceExporter exporter(session_, session_);
  std::map<std::string, execLogFileStatus> got = exporter.Export(Background());
  EXPECT_TRUE(got["chat.log"].Copied);
  EXPECT_EQ(got["chat.log"].Size, 5);
  EXPECT_TRUE(got["metadata.json"].Copied);
  EXPECT_EQ(ReadFile(filepath::Join(session_, "chat.log")).value(), "chat\n");
  EXPECT_EQ(ReadFile(filepath::Join(session_, "metadata.json")).value(), R"({"title":"t"})");
}

TEST_F(ExecTraceTest, UnwritableTraceFolderGivesEveryFileTheError) {
  Put("chat.log", "chat\n");
  const std::string blocker = filepath::Join(base_, "plain-file");
  ASSERT_FALSE(WriteFile(blocker, "x"));
  // A plain file as the parent makes creating the folder fail whatever rights the test runs with,
  // root included.
  execTraceExporter exporter(session_, filepath::Join(blocker, "trace"));
  std::map<std::string, execLogFileStatus> got = exporter.Export(Background());
  ASSERT_EQ(got.size(), 7u);
  for (const auto& [name, status] : got) {
    SCOPED_TRACE(name);
    EXPECT_EQ(status.Source, filepath::Join(session_, name));
    // Export returns before any file is tried, so no target path is filled in.
    EXPECT_EQ(status.Path, "");
    EXPECT_FALSE(status.Copied);
    EXPECT_EQ(status.Error, "mkdir " + blocker + ": not a directory");
  }
}

TEST_F(ExecTraceTest, NothingWithoutSessionOrTraceFolder) {
  Put("chat.log", "chat\n");
  EXPECT_TRUE(execTraceExporter("", trace_).Export(Background()).empty());
  EXPECT_TRUE(execTraceExporter(session_, "  ").Export(Background()).empty());
  // Both exports return before the step that creates the trace folder.
  EXPECT_FALSE(Stat(trace_).ok());
}

TEST_F(ExecTraceTest, StoredSessionRecordsComeFromTheDatabase) {
  // The first record write moves the session into sessions.db.
  ASSERT_FALSE(
      session::WriteRecord(Background(), filepath::Join(session_, "pending_approvals.json"), "[]"));
  const std::string lines = session::testing::Line(session::testing::Msg("user", "hi")) +
                            session::testing::Line(session::testing::Msg("assistant", "hello"));
  ASSERT_FALSE(
      session::WriteRecord(Background(), filepath::Join(session_, "messages.jsonl"), lines));
  // With no such file in the session folder, the exported lines can only have come from the
  // session store.
  ASSERT_FALSE(Stat(filepath::Join(session_, "messages.jsonl")).ok());
  execTraceExporter exporter(session_, trace_);
  std::map<std::string, execLogFileStatus> got = exporter.Export(Background());
  EXPECT_TRUE(got["messages.jsonl"].Copied) << got["messages.jsonl"].Error;
  EXPECT_EQ(Traced("messages.jsonl"), lines);
}

TEST_F(ExecTraceTest, PeriodicMirroringUntilStop) {
  Put("chat.log", "a");
  // Declared before the exporter so that it is destroyed after it: the mirroring task holds a
  // reference to the clock.
  FakeClock clock;
  execTraceExporter exporter(session_, trace_);
  exporter.Start(execTraceMirrorInterval, clock);
  // The ticker is made on the exporter's task; advancing the clock before it exists would produce
  // no tick.
  ASSERT_FALSE(clock.BlockUntilWaiters(1, Background()));
  clock.Advance(execTraceMirrorInterval);
  // The pass runs on the exporter's task.
  for (int i = 0; i < 60000 && Traced("chat.log") != "a"; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(Traced("chat.log"), "a");
  exporter.Stop();
  // The second call finds the stop channel closed already and the task finished, so it returns
  // without waiting.
  exporter.Stop();
  // After Stop nothing mirrors any more, but Export still appends the tail.
  Append("chat.log", "b");
  clock.Advance(execTraceMirrorInterval);
  // Can be checked at once, without polling: Stop waited for the task, which stopped its ticker
  // before reporting that it was done.
  EXPECT_EQ(Traced("chat.log"), "a");
  EXPECT_TRUE(exporter.Export(Background())["chat.log"].Copied);
  // Export shares the progress of the periodic passes: one byte recorded, two in the log, so one
  // is appended.
  EXPECT_EQ(Traced("chat.log"), "ab");
}

TEST_F(ExecTraceTest, StartWithoutTraceFolderOrIntervalDoesNothing) {
  FakeClock clock;
  execTraceExporter no_folder(session_, "");
  no_folder.Start(execTraceMirrorInterval, clock);
  execTraceExporter no_interval(session_, trace_);
  no_interval.Start(0s, clock);
  // No waiter on the clock means that no ticker was made, so neither Start launched a task.
  EXPECT_EQ(clock.Waiters(), 0u);
  no_folder.Stop();
  no_interval.Stop();
}

}  // namespace
}  // namespace quelt::cmdquelt
