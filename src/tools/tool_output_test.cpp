/*
 * Checks the naming, cutting, spilling, running and sweeping of captured command output, mostly on
 * real files in a temporary home. CaptureOf plays a command that has finished: it makes a capture,
 * fills and closes it, and the finish tests then look at the returned text and at what is left on
 * disk. Lines gives numbered 80-byte lines, so expected cut points are multiples of 80.
 * RunWithChild starts real shells instead and hands back the pid of a background child. The sweep
 * tests set ages with utimes and sizes with sparse files, so they need neither waiting nor much
 * disk space.
 */
#include "tools/tool_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "base/crypto.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "testutil/temp_home.h"
#include "tools/background_tasks.h"
#include "tools/process_tree.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

std::unique_ptr<testutil::TempHome> Home() {
  auto home = testutil::NewTempHome();
  EXPECT_TRUE(home.ok());
  return std::move(*home);
}

uint32_t Perm(const std::string& path) {
  quelt::Result<FileInfo> info = Stat(path);
  EXPECT_TRUE(info.ok()) << path;
  // The 0 after a failed Stat matches neither 0700 nor 0600, so the caller's comparison fails too.
  return info.ok() ? info->Perm() : 0;
}

// A capture in the home's spill folder holding data, as a finished command leaves it.
execCapture CaptureOf(const testutil::TempHome& home, std::string_view call,
                      std::string_view data) {
  quelt::Result<execCapture> c = newExecCaptureIn(home.Path(), "sess", call);
  EXPECT_TRUE(c.ok());
  EXPECT_FALSE(c->file.Write(data));
  // Closed as runShellCommandWithOutput would do it; finish reopens the file by its path.
  EXPECT_FALSE(c->file.Close());
  return std::move(*c);
}

// Lines of 80 bytes (79 characters and a line feed) until size bytes.
std::string Lines(size_t size) {
  std::string out;
  out.reserve(size);
  for (int i = 0; out.size() < size; ++i) {
    std::string line = std::to_string(i);
    // The number in front makes each line different, so a cut that is off by whole lines shows up
    // in a comparison.
    line.resize(79, 'x');
    out += line + "\n";
  }
  // Cuts the last line where size is no multiple of 80: 20001 bytes are 250 full lines and the
  // first character of the next.
  out.resize(size);
  return out;
}

TEST(ToolOutputName, Table) {
  // Hashed from the id as given, slash and colon included, not from its cleaned form.
  const std::string hash_abc = Sha256Hex("a/b:c").substr(0, 8);
  // All characters are allowed here, so only the length changes the id; that alone must bring the
  // hash.
  const std::string long_id(150, 'k');
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {"call_1", "call_1"},
      {"a/b:c", "a_b_c-" + hash_abc},
      {long_id, std::string(100, 'k') + "-" + Sha256Hex(long_id).substr(0, 8)},
      {"../x", "_x-" + Sha256Hex("../x").substr(0, 8)},
      {"\xC3\xA9t\xC3\xA9", "_t_-" + Sha256Hex("\xC3\xA9t\xC3\xA9").substr(0, 8)},
      {"", ""},
      {"...", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(toolOutputName(c.id), c.want) << c.id;
}

// Both "" and ".." leave nothing after the dots are trimmed, so they share the fallback folder.
// "/h" is absolute already, which keeps the last expectation independent of the working directory.
TEST(ToolOutputName, SessionFolderFallsBackToNoSession) {
  EXPECT_EQ(filepath::Base(toolOutputSessionDir("/h", "")), "_nosession");
  EXPECT_EQ(filepath::Base(toolOutputSessionDir("/h", "..")), "_nosession");
  EXPECT_EQ(toolOutputSessionDir("/h", "s1"), "/h/tool-outputs/s1");
}

TEST(ToolOutputSuffix, EightBase32Characters) {
  const std::string s = toolOutputSuffix();
  ASSERT_EQ(s.size(), 8u);
  EXPECT_EQ(s.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos) << s;
  // Two draws of 40 random bits agree once in 2^40 pairs, so a clash here is no practical concern.
  EXPECT_NE(s, toolOutputSuffix());
}

TEST(CreateToolOutputFile, PrivateFolderAndFilesWithSuffixOnClash) {
  auto home = Home();
  const std::string dir = home->Join("tool-outputs/s");
  quelt::Result<File> first = createToolOutputFile(dir, "call", ".capture");
  ASSERT_TRUE(first.ok()) << first.err().Message();
  EXPECT_EQ(first->Name(), dir + "/call.capture");
  EXPECT_EQ(Perm(home->Join("tool-outputs")), 0700u);
  EXPECT_EQ(Perm(dir), 0700u);
  EXPECT_EQ(Perm(first->Name()), 0600u);

  // The first file still exists, so the plain name fails and the second attempt adds a hyphen and
  // eight characters. Only the length and the beginning can be checked, as the suffix is random.
  quelt::Result<File> second = createToolOutputFile(dir, "call", ".capture");
  ASSERT_TRUE(second.ok()) << second.err().Message();
  const std::string base = filepath::Base(second->Name());
  EXPECT_EQ(base.size(), std::string("call-12345678.capture").size()) << base;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(base.rfind("call-", 0), 0u) << base;

  quelt::Result<File> unnamed = createToolOutputFile(dir, "", ".log");
  ASSERT_TRUE(unnamed.ok()) << unnamed.err().Message();
  EXPECT_EQ(filepath::Base(unnamed->Name()).size(), std::string("12345678.log").size());
}

TEST(ExecOutputByteCount, Table) {
  // 999 and 1000 lie on either side of the first comma. The negative number shows that grouping is
  // left out there, not shifted by the sign.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0"},          {999, "999"},           {1000, "1,000"},
      {20001, "20,001"}, {1234567, "1,234,567"}, {104857600, "104,857,600"},
      {-1234, "-1234"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(execOutputByteCount(n), want) << n;
}

TEST(ExecSpillTailCut, Table) {
  // Longer than the 512-byte window, and 'a' is 0x61, above 0x40. Neither of the first two rules
  // can therefore apply, which leaves the one for continuation bytes.
  const std::string letters(600, 'a');
  const std::pair<std::string, size_t> cases[] = {
      {"abc\ndef", 4},
      {std::string(511, 'a') + "\n", 512},
      {std::string(512, 'a') + "\nx", 0},  // the line feed lies past the window
      {"abc def", 4},                      // a blank is below 0x40
      {"\x82\xAC"
       "abc" +
           letters,
       2},                                // continuation bytes of a cut character
      {"\x80\x80\x80\x80" + letters, 3},  // at most three
      {letters, 0},
  };
  for (const auto& [bytes, want] : cases) {
    EXPECT_EQ(execSpillTailCut(bytes), want) << bytes.substr(0, 16);
  }
}

TEST(ExecCaptureFinish, ShortOutputsAreReturnedWholeAndLeaveNothing) {
  auto home = Home();
  // Exactly at the limit: finish asks for 20001 bytes, gets 20000 and does not treat the output as
  // long.
  const std::string exact = Lines(20000);
  execCapture c = CaptureOf(*home, "c1", exact);
  auto [text, err] = c.finish();
  EXPECT_FALSE(err);
  EXPECT_EQ(text, exact);
  EXPECT_FALSE(Lstat(c.path).ok());
  // This capture was allowed to become a spill file, so the missing log shows that length decides,
  // not the folder.
  EXPECT_FALSE(Lstat(home->Join("tool-outputs/sess/c1.log")).ok());
}

TEST(ExecCaptureFinish, InvalidRunsBecomeOneReplacementEach) {
  auto home = Home();
  // The two bytes after the first letter form one invalid run; 0xC3 opens a two-byte character
  // that the next letter breaks off. The literals are split because b and c are hex digits and
  // would otherwise join the escape before them.
  execCapture c = CaptureOf(*home, "c1",
                            "a\xff\xfe"
                            "b\xc3"
                            "c");
  auto [text, err] = c.finish();
  EXPECT_FALSE(err);
  EXPECT_EQ(text,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c");
}

TEST(ExecCaptureFinish, ReplacementGrowthIsCutAtACharacter) {
  auto home = Home();
  // 20000 bytes, each invalid on its own: they become one replacement character per run.
  std::string data;
  // Each pair grows from 2 to 4 bytes, as one stray byte becomes a three-byte U+FFFD. The file
  // stays at the limit with 20000 bytes, but its decoded text has 40000 and is cut only after
  // decoding.
  for (int i = 0; i < 10000; ++i)
    data +=
        "\xff"
        "a";
  execCapture c = CaptureOf(*home, "c1", data);
  auto [text, err] = c.finish();
  EXPECT_FALSE(err);
  const std::string tail = "\n... [output truncated at 20KB]";
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  const std::string kept = text.substr(0, text.size() - tail.size());
  EXPECT_LE(kept.size(), 20000u);
  // A cut that falls inside U+FFFD steps back by at most two bytes, so much more than this lower
  // bound must remain.
  EXPECT_GT(kept.size(), 19990u);
  EXPECT_EQ(kept.substr(kept.size() - 1), "a");  // never half a replacement character
}

TEST(ExecCaptureFinish, JustOverTheLimitSpillsTheWholeOutput) {
  auto home = Home();
  // The head ends at 4080. The tail window opens at 20001 - 16384 = 3617 and its first full line
  // starts at 3680, before the head's end, so the body is the whole file without an omission line.
  const std::string data = Lines(20001);
  execCapture c = CaptureOf(*home, "c1", data);
  auto [text, err] = c.finish();
  EXPECT_FALSE(err);
  const std::string spill = home->Join("tool-outputs/sess/c1.log");
  EXPECT_EQ(text,
            "[Output too long: 20,001 bytes. Showing the first 4 KB and the last 16 KB.\n"
            " Full output: " +
                spill +
                "\n"
                " Read more with read_file (offset/limit) instead of re-running the command.]\n" +
                data);
  EXPECT_EQ(*ReadFile(spill), data);
  // The capture was renamed rather than copied, so the mode it was created with stays.
  EXPECT_EQ(Perm(spill), 0600u);
  EXPECT_FALSE(Lstat(c.path).ok());
}

TEST(ExecCaptureFinish, LongOutputShowsHeadAndTailAtLineBoundaries) {
  auto home = Home();
  const std::string data = Lines(100000);
  execCapture c = CaptureOf(*home, "c1", data);
  auto [text, err] = c.finish();
  EXPECT_FALSE(err);
  // Lines end at multiples of 80: the last line end in bytes 3584..4095 is byte 4079.
  const size_t head_end = 4080;
  // The tail window starts at 100000-16384 = 83616, inside a line; the next line starts at 83680.
  const size_t tail_start = 83680;
  // Here the gap is 83680 - 4080 = 79600 bytes, shown as "79,600".
  const std::string body = data.substr(0, head_end) + "... [" +
                           execOutputByteCount(tail_start - head_end) + " bytes omitted] ...\n" +
                           data.substr(tail_start);
  const std::string spill = home->Join("tool-outputs/sess/c1.log");
  EXPECT_EQ(text,
            "[Output too long: 100,000 bytes. Showing the first 4 KB and the last 16 KB.\n"
            " Full output: " +
                spill +
                "\n"
                " Read more with read_file (offset/limit) instead of re-running the command.]\n" +
                body);
  EXPECT_EQ(*ReadFile(spill), data);
}

TEST(ExecCaptureFinish, SameCallTwiceGetsSuffixedNames) {
  auto home = Home();
  const std::string folder = home->Join("tool-outputs/sess/");
  execCapture first = CaptureOf(*home, "c1", Lines(30000));
  // Made while the first capture still holds the plain name, so this one has to take a suffix.
  execCapture second = CaptureOf(*home, "c1", Lines(30000));
  EXPECT_EQ(first.path, folder + "c1.capture");
  EXPECT_EQ(second.path.rfind(folder + "c1-", 0), 0u) << second.path;
  EXPECT_FALSE(first.finish().second);
  EXPECT_TRUE(Lstat(folder + "c1.log").ok());

  // The capture name is free again, the spill name is not.
  execCapture third = CaptureOf(*home, "c1", Lines(30000));
  EXPECT_EQ(third.path, folder + "c1.capture");
  // c1.log exists since the first finish, so save picks a suffixed spill name and the earlier
  // output survives.
  auto [text, err] = third.finish();
  EXPECT_FALSE(err);
  const size_t at = text.find(" Full output: " + folder + "c1-");
  ASSERT_NE(at, std::string::npos) << text.substr(0, 300);
  // Skips the 14 characters of " Full output: ", the folder, the 3 of "c1-" and the 8 of the
  // suffix. What follows must be the extension and the line end.
  EXPECT_EQ(text.substr(at + 14 + folder.size() + 3 + 8, 5), ".log\n");
  EXPECT_FALSE(Lstat(third.path).ok());
  // Its spill name comes from its own suffixed capture name, so it does not meet c1.log.
  EXPECT_FALSE(second.finish().second);
}

TEST(ExecCaptureFinish, OutputOverTheSpillCapKeepsItsEnd) {
  auto home = Home();
  // Far enough over the cap that the cut lies well inside the first block; the expected text can
  // then be taken from block directly.
  const int64_t size = execSpillMaxBytes + 100000;
  quelt::Result<execCapture> c = newExecCaptureIn(home->Path(), "sess", "big");
  ASSERT_TRUE(c.ok());
  const std::string block = Lines(1 << 20);
  for (int64_t written = 0; written < size;) {
    const int64_t n = std::min<int64_t>(size - written, static_cast<int64_t>(block.size()));
    ASSERT_FALSE(c->file.Write(std::string_view(block).substr(0, static_cast<size_t>(n))));
    written += n;
  }
  ASSERT_FALSE(c->file.Close());
  auto [text, err] = c->finish();
  EXPECT_FALSE(err);
  // The kept part starts at the first line start after size - 64 MiB (= 100000, inside the
  // block's line 1250, which ends at 100080).
  const int64_t start = 100080;
  // 100000 is 1250 * 80, so the cap falls on the first byte of a line. The cut still goes past the
  // next line feed, because it looks only at bytes from there on, and one whole line is dropped.
  EXPECT_NE(text.find(" The file keeps only the last " + execOutputByteCount(size - start) +
                      " bytes; the first " + execOutputByteCount(start) + " bytes were dropped.\n"),
            std::string::npos);
  const std::string spill = home->Join("tool-outputs/sess/big.log");
  quelt::Result<FileInfo> info = Stat(spill);
  ASSERT_TRUE(info.ok());
  const std::string header = "[Output was " + execOutputByteCount(size) + " bytes. The first " +
                             execOutputByteCount(start) +
                             " bytes were dropped; this file keeps "
                             "the last " +
                             execOutputByteCount(size - start) + ".]\n";
  // The header comes on top of the kept bytes, so the file's size is the sum of both.
  EXPECT_EQ(info->size, static_cast<int64_t>(header.size()) + size - start);
  quelt::Result<File> f = File::Open(spill);
  ASSERT_TRUE(f.ok());
  // Room for the header and one line: enough to show that the copy begins right behind the header
  // and at the right byte, without reading 64 MiB.
  std::string head(header.size() + 80, '\0');
  ASSERT_FALSE(readExecOutputAt(*f, head, 0));
  EXPECT_EQ(head, header + block.substr(static_cast<size_t>(start), 80));
  EXPECT_EQ(Perm(spill), 0600u);
  EXPECT_FALSE(Lstat(c->path).ok());
}

TEST(ExecCaptureFinish, TemporaryCaptureIsPrivateAndTruncatesLongOutput) {
  quelt::Result<execCapture> c = newExecCaptureIn("", "sess", "c1");
  ASSERT_TRUE(c.ok()) << c.err().Message();
  EXPECT_FALSE(c->keep);
  EXPECT_EQ(filepath::Dir(c->path), TempDir());
  EXPECT_EQ(filepath::Base(c->path).rfind("quelt-exec-output-", 0), 0u);
  EXPECT_EQ(Perm(c->path), 0600u);
  const std::string data = Lines(30000);
  ASSERT_FALSE(c->file.Write(data));
  ASSERT_FALSE(c->file.Close());
  auto [text, err] = c->finish();
  EXPECT_FALSE(err);
  // Byte 19999 of data is a line feed and the marker starts with another, so a blank line stands
  // between them.
  EXPECT_EQ(text, data.substr(0, 20000) + "\n... [output truncated at 20KB]");
  EXPECT_FALSE(Lstat(c->path).ok());
}

TEST(ExecCaptureFinish, UnwritableSpillFolderFallsBackToTemporaryFile) {
  auto home = Home();
  // A plain file where the folder should be makes MkdirAll fail. Unlike missing permissions, this
  // also works when the tests run as root.
  ASSERT_FALSE(WriteFile(home->Join("tool-outputs"), "not a folder"));
  quelt::Result<execCapture> c = newExecCaptureIn(home->Path(), "sess", "c1");
  ASSERT_TRUE(c.ok()) << c.err().Message();
  EXPECT_FALSE(c->keep);
  EXPECT_FALSE(c->file.Close());
  EXPECT_FALSE(c->finish().second);
}

TEST(RenderSpilledExecOutput, SaveFailureNamesTheReason) {
  // With an error set, path and dropped play no part in the text, so empty values do here.
  EXPECT_EQ(renderSpilledExecOutput(30000, "BODY", "", 0, NewError("disk full")),
            "[Output too long: 30,000 bytes. Showing the first 4 KB and the last 16 KB.\n"
            " The full output could not be saved: disk full]\nBODY");
}

// Runs command through the foreground runner in a capture of home; gives the run's error and the
// pid the command wrote to the file "pid" of home.
std::pair<Error, int64_t> RunWithChild(const testutil::TempHome& home, const Context& ctx,
                                       const std::string& command) {
  quelt::Result<execCapture> c = newExecCaptureIn(home.Path(), "s", "run");
  EXPECT_TRUE(c.ok());
  std::unique_ptr<shellCommand> cmd = shellCmd(ctx, command, Environ());
  // The commands write to the relative name "pid", which this places in home.
  cmd->Cmd().SetDir(home.Path());
  Error err = runShellCommandWithOutput(*cmd, c->file, nullptr);
  // Runs on the closed capture whatever the command's outcome was, so it also checks that a killed
  // command leaves a readable file.
  EXPECT_FALSE(c->finish().second);
  quelt::Result<std::string> pid_text = ReadFile(home.Join("pid"));
  EXPECT_TRUE(pid_text.ok());
  quelt::Result<int64_t> pid = ParseInt(TrimSpace(pid_text.ok() ? *pid_text : ""), 10, 64);
  EXPECT_TRUE(pid.ok());
  return {err, pid.ok() ? *pid : 0};
}

TEST(RunShellCommandWithOutput, KilledShellTakesItsBackgroundChildrenAlong) {
  auto home = Home();
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
  // The wait keeps the shell alive beyond the 300 ms, so it is killed and does not exit by itself.
  // Its child would run for 100 seconds if it were spared.
  auto [err, child] = RunWithChild(*home, ctx, "sleep 100 & echo $! > pid; wait");
  cancel();
  EXPECT_TRUE(Is(err, DeadlineExceeded)) << err.Message();
  ASSERT_GT(child, 0);
  // SIGKILL is delivered at once, but the child may take a moment to die.
  std::string identity = "alive";
  // Waits up to 500 * 20 ms = 10 seconds and stops as soon as the identity is empty.
  for (int i = 0; i < 500 && !identity.empty(); ++i) {
    identity = backgroundProcessIdentity(child).value();
    if (!identity.empty()) SleepFor(Background(), std::chrono::milliseconds(20)).IgnoreError();
  }
  EXPECT_EQ(identity, "");
}

TEST(RunShellCommandWithOutput, NormalExitLeavesBackgroundChildrenRunning) {
  auto home = Home();
  // Without wait the shell exits at once and normally, so runShellCommandWithOutput leaves its
  // group alone.
  auto [err, child] = RunWithChild(*home, Background(), "sleep 100 & echo $! > pid");
  EXPECT_FALSE(err) << err.Message();
  ASSERT_GT(child, 0);
  EXPECT_NE(*backgroundProcessIdentity(child), "");
  // Nothing else ends this child, which would otherwise outlive the test.
  killProcessTree(child);
}

TEST(RunShellCommandWithOutput, ExitStatusAndInterleavedStreams) {
  auto home = Home();
  quelt::Result<execCapture> c = newExecCaptureIn(home->Path(), "s", "run");
  ASSERT_TRUE(c.ok());
  std::unique_ptr<shellCommand> cmd =
      shellCmd(Background(), "echo a; echo b >&2; echo c; exit 3", Environ());
  Error err = runShellCommandWithOutput(*cmd, c->file, nullptr);
  const ExitError* exit = As<ExitError>(err);
  ASSERT_NE(exit, nullptr) << err.Message();
  // The shell's own code comes through the wait's error, and the output below can still be read
  // after it.
  EXPECT_EQ(exit->ExitCode(), 3);
  auto [text, finish_err] = c->finish();
  EXPECT_FALSE(finish_err);
  // The echoes run one after another into one shared file position, so this order is fixed
  // although b goes to stderr.
  EXPECT_EQ(text, "a\nb\nc\n");
}

TEST(RegistryToolOutputs, CapturesLiveInTheSessionFolderAndGoWithTheSession) {
  auto home = Home();
  auto r = NewRegistry(home->Path(), home->Join("work"), {WithoutHostPersistence()});
  // Neither id can be a file name as it is, so creating and removing only meet if both clean the
  // session id in the same way.
  const Context ctx = WithToolCallID(WithSessionID(Background(), "s/1"), "call:1");
  quelt::Result<execCapture> c = r->newExecCapture(ctx);
  ASSERT_TRUE(c.ok()) << c.err().Message();
  const std::string folder = toolOutputSessionDir(home->Path(), "s/1");
  EXPECT_EQ(c->path, folder + "/" + toolOutputName("call:1") + ".capture");
  EXPECT_TRUE(c->keep);
  // Another session's removal must not touch this capture.
  r->RemoveSessionToolOutputs("other");
  EXPECT_TRUE(Lstat(c->path).ok());
  r->RemoveSessionToolOutputs("s/1");
  EXPECT_FALSE(Lstat(folder).ok());
}

TEST(RegistryToolOutputs, WithoutASystemRootCapturesAreTemporary) {
  auto r = NewRegistry("", "/work", {WithoutHostPersistence()});
  quelt::Result<execCapture> c = r->newExecCapture(WithSessionID(Background(), "s"));
  ASSERT_TRUE(c.ok()) << c.err().Message();
  EXPECT_FALSE(c->keep);
  EXPECT_FALSE(c->file.Close());
  EXPECT_FALSE(c->finish().second);
  // The background context never ends, so without the check for an empty root this call would loop
  // for ever.
  r->RunToolOutputSweeper(Background());  // returns at once
}

// Sets a file's modification time to `age` before now.
void Age(const std::string& path, std::chrono::hours age) {
  const auto then = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch());
  // utimes sets access and modification time; the sweep looks at the second. Dropping the fraction
  // makes the file at most one second older than asked.
  const timeval times[2] = {{secs.count(), 0}, {secs.count(), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// A sparse file of the given size.
void Sparse(const std::string& path, int64_t size) {
  ASSERT_FALSE(MkdirAll(filepath::Dir(path), 0700));
  quelt::Result<File> f = File::Create(path);
  ASSERT_TRUE(f.ok());
  // Growing an empty file this way leaves a hole that takes almost no disk space, while the sweep
  // counts the full nominal size.
  ASSERT_FALSE(f->Truncate(size));
}

TEST(SweepToolOutputs, RemovesOldFilesThenOldestOverQuotaThenEmptyFolders) {
  auto home = Home();
  const std::string dir = home->Join("tool-outputs");
  // Half the quota of 1 GiB, so two such files just fit and a third goes over.
  const int64_t half = int64_t{1} << 29;
  Sparse(dir + "/a/old.log", 10);
  Age(dir + "/a/old.log", std::chrono::hours(24 * 8));
  Sparse(dir + "/a/stale.capture", 10);
  Age(dir + "/a/stale.capture", std::chrono::hours(24 * 8));
  // Neither extension matches, so the sweep does not count or remove this file despite its age.
  Sparse(dir + "/a/notes.txt", 10);
  Age(dir + "/a/notes.txt", std::chrono::hours(24 * 30));
  // 1.5 GiB of spill files: the two oldest go, the newest stays.
  Sparse(dir + "/b/1.log", half);
  Age(dir + "/b/1.log", std::chrono::hours(3));
  Sparse(dir + "/c/2.log", half);
  Age(dir + "/c/2.log", std::chrono::hours(2));
  Sparse(dir + "/b/3.log", half);
  Age(dir + "/b/3.log", std::chrono::hours(1));
  // The only file in its folder and past retention, so the folder is empty by the time folders are
  // removed.
  Sparse(dir + "/d/gone.log", 1);
  Age(dir + "/d/gone.log", std::chrono::hours(24 * 9));

  sweepToolOutputs(Background(), dir, Time::Now());
  EXPECT_FALSE(Lstat(dir + "/a/old.log").ok());
  EXPECT_FALSE(Lstat(dir + "/a/stale.capture").ok());
  EXPECT_TRUE(Lstat(dir + "/a/notes.txt").ok());
  EXPECT_FALSE(Lstat(dir + "/b/1.log").ok());
  // The three files make 1.5 GiB. Removing 1.log leaves exactly 1 GiB, which is no longer above
  // the quota, so the pass stops before this file.
  EXPECT_TRUE(Lstat(dir + "/c/2.log").ok());
  EXPECT_TRUE(Lstat(dir + "/b/3.log").ok());
  EXPECT_FALSE(Lstat(dir + "/d").ok());  // emptied, so removed
}

TEST(SweepToolOutputs, FreshCapturesCountButStay) {
  auto home = Home();
  const std::string dir = home->Join("tool-outputs");
  // Twice the quota by itself, so the total stays too high whatever else is removed.
  Sparse(dir + "/s/run.capture", int64_t{2} << 30);
  Sparse(dir + "/s/a.log", 100);
  Age(dir + "/s/a.log", std::chrono::hours(1));
  sweepToolOutputs(Background(), dir, Time::Now());
  EXPECT_TRUE(Lstat(dir + "/s/run.capture").ok());
  // Only an hour old, but the one file that may fall to the quota. It goes even though that does
  // not bring the total below the limit.
  EXPECT_FALSE(Lstat(dir + "/s/a.log").ok());
}

TEST(SweepToolOutputs, MissingFolderIsNothing) {
  auto home = Home();
  // The home has no such folder yet. The sweep must return without creating it.
  sweepToolOutputs(Background(), home->Join("tool-outputs"), Time::Now());
  EXPECT_FALSE(Lstat(home->Join("tool-outputs")).ok());
}

}  // namespace
}  // namespace quelt::tools
