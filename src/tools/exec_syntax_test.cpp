/*
 * Tests the syntax check from whole refusals down to the slots, the buffer and the shell cache.
 * Most cases run the host's real sh or bash, while scripts written to a temporary home stand in
 * for checking shells with chosen exit codes and output. The cache test drives its own clock, so
 * it does not sleep.
 */
#include "tools/exec_syntax.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "testutil/temp_home.h"

namespace quelt::tools {
namespace {

using namespace std::chrono_literals;

// A background context never ends by itself, so in these tests only the check's own limits can cut
// it short.
const Context kCtx = Context::Background();

TEST(ExecSyntaxTest, LocalSyntaxErrorIsRefused) {
  auto [text, err] = execSyntaxRefusal(kCtx, "if true; then echo x", false);
  EXPECT_TRUE(Is(err, errShellSyntax));
  const std::string head = "Shell syntax check failed, so no part of the command was run.\n";
  ASSERT_TRUE(text.starts_with(head)) << text;
  // The diagnostic is the shell's own message.
  EXPECT_NE(text.find("fi"), std::string::npos) << text;
  // The command holds no heredoc, so no collision hint may be added.
  EXPECT_EQ(text.find("Likely cause"), std::string::npos);

  auto [ok_text, ok_err] = execSyntaxRefusal(kCtx, "if true; then echo x; fi", false);
  EXPECT_EQ(ok_text, "");
  EXPECT_FALSE(ok_err);
}

TEST(ExecSyntaxTest, CommandsThatAreNotChecked) {
  const std::string broken = "if true; then echo x";
  // The broken command has 20 bytes; a space and 65515 more bytes bring it to exactly 65536, the
  // largest size that is checked.
  std::string at_limit = broken + " " + std::string(65536 - broken.size() - 1, 'y');
  ASSERT_EQ(at_limit.size(), 65536u);
  struct Case {
    std::string command;
    bool checked;
  };
  // The two words are searched for as plain text, so even an echo of expand_aliases switches the
  // check off. Each command is broken, so an empty diagnostic proves that it was skipped.
  const Case cases[] = {
      {"shopt -s extglob; " + broken, false},
      {"echo expand_aliases; " + broken, false},
      {at_limit, true},
      {at_limit + "y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.substr(0, 40));
    EXPECT_EQ(!execShellSyntaxError(kCtx, c.command, false).empty(), c.checked);
  }
}

TEST(ExecSyntaxTest, CheckingShellOutcomes) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  // Writes an executable script that ignores both the -n argument and its standard input, so its
  // body alone decides the outcome.
  auto shell = [&](const std::string& name, const std::string& body) {
    const std::string path = (*home)->Join(name);
    EXPECT_FALSE(WriteFile(path, "#!/bin/sh\n" + body + "\n"));
    EXPECT_FALSE(Chmod(path, 0755));
    return path;
  };
  // Status 2 without a message yields an empty diagnostic, which counts as no refusal.
  EXPECT_EQ(shellSyntaxDiagnostic(kCtx, shell("silent2", "exit 2"), "x"), "");
  EXPECT_EQ(shellSyntaxDiagnostic(kCtx, shell("other", "echo bad >&2; exit 3"), "x"), "");
  EXPECT_EQ(shellSyntaxDiagnostic(kCtx, shell("passes", "echo noise >&2; exit 0"), "x"), "");
  // The start fails here, so there is no exit status at all and the command counts as unchecked.
  EXPECT_EQ(shellSyntaxDiagnostic(kCtx, (*home)->Join("missing"), "x"), "");
  EXPECT_EQ(shellSyntaxDiagnostic(kCtx, shell("short", "echo '  oops  ' >&2; exit 2"), "x"),
            "oops");

  // 4999 bytes of diagnostic; the cut at 2048 falls inside a three-byte character.
  const std::string diag = shellSyntaxDiagnostic(
      kCtx,
      shell("chatty",
            "{ printf 'a'; i=0; while [ $i -lt 1666 ]; do printf '\\342\\202\\254'; "
            "i=$((i+1)); done; } >&2; exit 2"),
      "x");
  ASSERT_TRUE(diag.ends_with("\n\u2026")) << diag.size();
  // The suffix is a newline and a three-byte ellipsis, hence the 4.
  const std::string kept = diag.substr(0, diag.size() - 4);
  EXPECT_LE(kept.size(), 2048u);
  // One 'a' leaves 2047 of the 2048 bytes, room for 682 characters of three bytes, so 2047 bytes
  // are kept.
  EXPECT_EQ(kept.size(), 1u + 682 * 3);  // whole characters only
}

TEST(ExecSyntaxTest, HeredocCollisionIsRefused) {
  const std::string command =
      "python3 - <<EOF\n"
      "cat <<EOF > inner.txt\n"
      "EOF\n"
      "echo more\n"
      "EOF";
  // The fields are delimiter, opened, nested, closing and stray line, and found.
  EXPECT_EQ(findHeredocCollision(command), (heredocCollision{"EOF", 1, 2, 3, 5, true}));
  auto [text, err] = execSyntaxRefusal(kCtx, command, false);
  EXPECT_TRUE(Is(err, errHeredocCollision));
  // The collision error wraps the general one, so a caller that tests only for errShellSyntax
  // still recognises it.
  EXPECT_TRUE(Is(err, errShellSyntax));
  EXPECT_EQ(err.Message(),
            "shell syntax error: command was not executed (heredoc delimiter reused inside a "
            "heredoc)");
  EXPECT_EQ(text,
            "Heredoc delimiter reused inside a heredoc, so no part of the command was run.\n"
            "The heredoc <<EOF opened on line 1 contains another heredoc with the same delimiter "
            "on line 2. A heredoc ends at the first line that is exactly \"EOF\", so line 3 "
            "closes the outer heredoc early. The shell would feed only the lines before it to the "
            "outer command and run the lines after it, up to the leftover \"EOF\" on line 5, as "
            "separate commands.\n\nGive each heredoc a distinct delimiter (for example <<'PY' "
            "\u2026 PY around a Python script), or write the inner file with a file tool or a "
            "separate step.");

  // When the shell stumbles first, its refusal carries the collision as a hint.
  const std::string broken =
      "python3 - <<EOF\n"
      "cat <<EOF > inner.txt\n"
      "EOF\n"
      "print(1)\n"
      "EOF";
  auto [broken_text, broken_err] = execSyntaxRefusal(kCtx, broken, false);
  EXPECT_TRUE(Is(broken_err, errShellSyntax));
  EXPECT_FALSE(Is(broken_err, errHeredocCollision));
  EXPECT_TRUE(broken_text.ends_with(
      "\n\nLikely cause: the heredoc <<EOF opened on line 1 contains another heredoc with the "
      "same delimiter on line 2. A heredoc ends at the first line that is exactly \"EOF\", so "
      "line 3 closes the outer heredoc early and the lines after it are parsed as shell "
      "commands. Give each heredoc a distinct delimiter (for example <<'PY' \u2026 PY around a "
      "Python script), or write the inner file with a file tool or a separate step."))
      << broken_text;
}

TEST(ExecSyntaxTest, HeredocSearchEdges) {
  struct Case {
    const char* name;
    std::string command;
    heredocCollision want;
  };
  const Case cases[] = {
      {"distinct delimiters", "python3 - <<'PY'\ncat <<EOF\nx\nEOF\nPY\nEOF", {}},
      {"hyphen form ends at a tabbed delimiter",
       "cat <<-EOF\ncat <<EOF\n\t\tEOF\necho\nEOF",
       {"EOF", 1, 2, 3, 5, true}},
      {"plain form does not", "cat <<EOF\ncat <<EOF\n\tEOF\necho\nEOF", {"EOF", 1, 2, 5, 0, true}},
      {"here-string opens nothing", "cat <<<EOF\ncat <<EOF\nEOF\nEOF", {}},
      {"two heredocs on one line are read in turn",
       "cat <<A <<B\nx\nA\ncat <<B\nB\nB",
       {"B", 1, 4, 5, 6, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findHeredocCollision(c.command), c.want);
  }
  // Covers the hyphen, both quote styles, a blank before a backslash, and a here-string that must
  // be left out.
  EXPECT_EQ(heredocStarts("cat <<-'A b' <<\"C\" << \\D <<<E", 7),
            (std::vector<heredocStart>{{"A b", true, 7}, {"C", false, 7}, {"D", false, 7}}));
  EXPECT_EQ(heredocCollisionHint("echo fine"), "");
}

// The failure at second 1000 blocks detection at 1059 and allows it at 1060, because the wait must
// be less than 60 seconds to block.
TEST(ExecSyntaxTest, SandboxShellCacheRetriesAfterAMinute) {
  Time now = Time::Unix(1000, 0);
  int detections = 0;
  std::string found;
  sandboxSyntaxShellCache cache(
      [&] {
        ++detections;
        return found;
      },
      [&] { return now; });
  EXPECT_EQ(cache.get(), "");
  now = now.Add(59s);
  EXPECT_EQ(cache.get(), "");
  EXPECT_EQ(detections, 1);
  now = now.Add(1s);
  found = "/bin/bash";
  EXPECT_EQ(cache.get(), "/bin/bash");
  // A path once found is kept, so this later change of the detector must not show.
  found = "";
  EXPECT_EQ(cache.get(), "/bin/bash");
  EXPECT_EQ(detections, 2);
}

// Depends on the host: it needs a bash of major version 4 or later on PATH, and an sh that does
// not accept arrays.
TEST(ExecSyntaxTest, SandboxCommandsAreCheckedWithBash) {
  const std::string bash = detectSandboxSyntaxShell();
  ASSERT_TRUE(bash.ends_with("/bash")) << bash;
  // An array assignment is bash syntax that sh rejects.
  EXPECT_EQ(execShellSyntaxError(kCtx, "a=(1 2); echo ${a[0]}", true), "");
  EXPECT_NE(execShellSyntaxError(kCtx, "a=(1 2); echo ${a[0]}", false), "");
  EXPECT_NE(execShellSyntaxError(kCtx, "if true; then", true), "");
}

TEST(ExecSyntaxTest, CheckSlotsWaitForAFreeSlotOrTheContext) {
  syntaxCheckSlots slots(1);
  ASSERT_TRUE(slots.Acquire(kCtx));
  auto [ended, cancel] = WithCancel(kCtx);
  cancel();
  EXPECT_FALSE(slots.Acquire(ended));

  auto [waiting, stop_waiting] = WithCancel(kCtx);
  bool got = true;
  // The cancel may come before or after the thread starts to wait; both orders must return false,
  // so the test needs no sleep.
  std::thread waiter([&, ctx = waiting] { got = slots.Acquire(ctx); });
  stop_waiting();
  waiter.join();
  EXPECT_FALSE(got);

  std::thread taker([&] { got = slots.Acquire(kCtx); });
  // Gives back the slot taken at the start of the test, the only one there is. It may happen
  // before or during the taker's wait, and either way the taker gets it.
  slots.Release();
  taker.join();
  EXPECT_TRUE(got);
}

// Three bytes fit under the limit of 4, then only the 'd' of the second write, which still reports
// 3.
TEST(ExecSyntaxTest, CappedBufferReportsEveryByte) {
  cappedBuffer b{.limit = 4};
  EXPECT_EQ(b.Write("abc"), 3u);
  EXPECT_FALSE(b.truncated);
  EXPECT_EQ(b.Write("def"), 3u);
  EXPECT_EQ(b.buf, "abcd");
  EXPECT_TRUE(b.truncated);
}

}  // namespace
}  // namespace quelt::tools
