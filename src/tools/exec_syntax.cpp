/*
 * Has a shell parse a command without running it, and separately scans the text for a heredoc that
 * is closed early by its own nested delimiter. execSyntaxRefusal joins the two: the shell's
 * complaint comes first, with the collision as a hint, and a collision alone refuses only when a
 * leftover delimiter line follows it. Checking shells share one process-wide set of slots, and the
 * bash path for sandbox commands sits in one process-wide cache. An empty diagnostic means both
 * "passed" and "not checked", so callers cannot tell these apart.
 */
#include "tools/exec_syntax.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/process.h"
#include "base/regexp.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "textutil/truncate.h"
#include "tools/context_values.h"

namespace quelt::tools {
namespace {

// A command of exactly this size is still checked; one byte more skips the shell check.
constexpr size_t kMaxCheckedCommandBytes = 65536;
// One budget for the wait for a slot and the run of the shell together.
constexpr auto kCheckTimeout = std::chrono::seconds(3);
// Four bytes more than the diagnostic may hold, so text that is slightly too long is still seen as
// too long and can be cut between whole characters.
constexpr size_t kStderrLimit = 2052;
constexpr int64_t kMaxDiagnosticBytes = 2048;
constexpr auto kDetectTimeout = std::chrono::seconds(3);

constexpr std::string_view kHeredocAdvice =
    "Give each heredoc a distinct delimiter (for example <<'PY' \u2026 PY around a Python script), "
    "or write the inner file with a file tool or a separate step.";

// Group 1 is the hyphen, and groups 2, 3 and 4 are the single-quoted, double-quoted and bare
// delimiter, of which one matches. A bare word must start with a letter or underscore, so 1<<2
// opens nothing. The expression is compiled once, at first use.
const Regexp& heredocOpener() {
  static const Regexp re = Regexp::MustCompile(
      R"re(<<(-?)[ \t]*(?:'([^'\n]+)'|"([^"\n]+)"|\\?([A-Za-z_][A-Za-z0-9_]*)))re");
  return re;
}

// The environment of a checking shell: PATH and the C locale, nothing else.
std::vector<std::string> checkEnv() { return {"PATH=" + Getenv("PATH"), "LC_ALL=C"}; }


std::string_view withoutLeadingTabs(std::string_view line) {
  while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
  return line;
}

}  // namespace

syntaxCheckSlots::syntaxCheckSlots(int slots) : free_(slots) {}

// Takes a free slot without looking at ctx, so an ended context still succeeds when a slot is
// free; only a call that has to wait can fail.
bool syntaxCheckSlots::Acquire(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (free_ > 0) {
      --free_;
      return true;
    }
  }
  // Registered before the lock is taken: a context that has already ended runs the callback at
  // once on this thread, and the handle is stopped only after the lock is released.
  AfterDoneHandle on_done = ctx.AfterDone([this] {
    // Taking the mutex before notifying keeps the wake-up from falling between a waiter's test of
    // ctx.Done() and its sleep, where it would be lost.
    std::lock_guard wake(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
  if (free_ == 0) return false;
  --free_;
  return true;
}

void syntaxCheckSlots::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_all();
}

// The larger of 2 and the reported processor count, which also covers a count of 0 when it is
// unknown. The object is never deleted, so a check still running at process exit does not meet a
// destroyed mutex.
syntaxCheckSlots& execSyntaxCheckSlots() {
  static syntaxCheckSlots* slots =
      new syntaxCheckSlots(std::max(2, static_cast<int>(std::thread::hardware_concurrency())));
  return *slots;
}

size_t cappedBuffer::Write(std::string_view bytes) {
  // The comparison comes first because the sizes are unsigned and a plain subtraction could wrap
  // to a huge room.
  const size_t room = limit > buf.size() ? limit - buf.size() : 0;
  if (bytes.size() > room) truncated = true;
  buf.append(bytes.substr(0, room));
  return bytes.size();
}

sandboxSyntaxShellCache::sandboxSyntaxShellCache(std::function<std::string()> detect,
                                                 std::function<Time()> now,
                                                 std::chrono::nanoseconds retry)
    : detect_(std::move(detect)), now_(std::move(now)), retry_(retry) {}

std::string sandboxSyntaxShellCache::get() {
  MutexLock lock(mu_);
  if (!path_.empty()) return path_;
  // hasFailed_ keeps the very first call from being measured against a failedAt_ that was never
  // set.
  if (hasFailed_ && now_().Sub(failedAt_) < retry_) return std::string();
  path_ = detect_();
  if (path_.empty()) {
    hasFailed_ = true;
    // Read again after the detection, so the time the detection took does not count towards the
    // retry wait.
    failedAt_ = now_();
    log::Warn("exec syntax check unavailable for sandbox commands: no bash 4+ on this host",
              "retry_after", FormatDuration(retry_));
  }
  return path_;
}

std::string detectSandboxSyntaxShell() {
  Result<std::string> bash = LookPath("bash");
  if (!bash.ok()) return std::string();
  // Prints only the major version, for example 5, which ParseInt then reads; 3 or lower is turned
  // down below.
  Command cmd({*bash, "-c", "printf %s \"${BASH_VERSINFO[0]}\""});
  cmd.SetEnv(checkEnv());
  cmd.SetStdin(Stdio::Null());
  cmd.SetStderr(Stdio::Null());
  auto ctx = WithTimeout(Context::Background(), kDetectTimeout);
  Result<std::string> out = cmd.Output(ctx.first);
  ctx.second();
  if (!out.ok()) return std::string();
  Result<int64_t> major = ParseInt(TrimSpace(*out), 10, 64);
  if (!major.ok() || *major <= 3) return std::string();
  return *bash;
}

std::string execSyntaxSandboxShell() {
  static sandboxSyntaxShellCache* cache =
      new sandboxSyntaxShellCache(detectSandboxSyntaxShell, [] { return RealClock().Now(); });
  return cache->get();
}

bool skipExecSyntaxCheck(std::string_view command) {
  return command.find("extglob") != std::string_view::npos ||
         command.find("expand_aliases") != std::string_view::npos;
}

std::string shellSyntaxDiagnostic(const Context& ctx, const std::string& shell,
                                  std::string_view command) {
  auto [check_ctx, cancel] = WithTimeout(ctx, kCheckTimeout);
  auto warn_failed = [&](const Error& err) {
    if (!ctx.Done()) {
      log::Warn("exec syntax check failed open", "shell", shell, "session",
                SessionIDFromContext(ctx), "error", err.Message());
    }
  };
  // A failed Acquire holds no slot, so this path must not call Release.
  if (!execSyntaxCheckSlots().Acquire(check_ctx)) {
    cancel();
    if (!ctx.Done()) {
      log::Warn("exec syntax check skipped: checker busy", "session", SessionIDFromContext(ctx));
    }
    return std::string();
  }

  // The command goes in on standard input, so it needs no quoting and no temporary file.
  Command cmd({shell, "-n"});
  cmd.SetEnv(checkEnv());
  cmd.SetStdin(Stdio::FromString(std::string(command)));
  cmd.SetStdout(Stdio::Null());
  cmd.SetStderr(Stdio::Piped());
  cappedBuffer stderr_text{.limit = kStderrLimit};
  Error err = cmd.Start();
  if (!err) {
    char chunk[4096];
    // Reading goes on after the buffer is full; otherwise a shell with much to say could block on
    // a full pipe until the time-out.
    while (true) {
      Result<size_t> n = cmd.Stderr()->Read(check_ctx, chunk);
      if (!n.ok()) break;
      stderr_text.Write(std::string_view(chunk, *n));
    }
    err = cmd.Wait(check_ctx);
  }
  // Must be read before cancel(), which ends check_ctx itself and would make every check look
  // timed out.
  const bool check_ended = check_ctx.Done();
  execSyntaxCheckSlots().Release();
  cancel();

  if (!err) return std::string();
  const ExitError* exit = As<ExitError>(err);
  // Only a normal exit with status 2 counts as a syntax error. A time-out, a signal, a failed
  // start or another status lets the command through.
  if (check_ended || exit == nullptr || !exit->status().Exited() || exit->ExitCode() != 2) {
    warn_failed(err);
    return std::string();
  }
  std::string diagnostic(TrimSpace(stderr_text.buf));
  // With 2050 bytes nothing was dropped by the buffer, yet the text is over 2048 and is cut here
  // as well.
  if (stderr_text.truncated || diagnostic.size() > static_cast<size_t>(kMaxDiagnosticBytes)) {
    diagnostic = std::string(TrimSpace(textutil::PrefixBytes(diagnostic, kMaxDiagnosticBytes)));
    diagnostic += "\n\u2026";
  }
  return diagnostic;
}

std::string execShellSyntaxError(const Context& ctx, std::string_view command, bool sandbox) {
  if (skipExecSyntaxCheck(command)) return std::string();
  if (command.size() > kMaxCheckedCommandBytes) {
    log::Info("exec syntax check skipped for a large command", "bytes", command.size(), "limit",
              kMaxCheckedCommandBytes);
    return std::string();
  }
  const std::string shell = sandbox ? execSyntaxSandboxShell() : std::string(execSyntaxLocalShell);
  if (shell.empty()) return std::string();
  return shellSyntaxDiagnostic(ctx, shell, command);
}

std::vector<heredocStart> heredocStarts(std::string_view line, int64_t line_number) {
  std::vector<heredocStart> out;
  for (const std::vector<int>& m : heredocOpener().FindAllStringSubmatchIndex(line, -1)) {
    // In <<<EOF the expression matches from the second '<', so a '<' just before the match marks a
    // here-string.
    if (m[0] > 0 && line[m[0] - 1] == '<') continue;
    heredocStart start;
    // Group 1 takes part in each match but is empty without the hyphen, so its length decides.
    start.stripTabs = m[3] > m[2];
    for (int group : {2, 3, 4}) {
      if (m[2 * group] >= 0) {
        start.delimiter = std::string(line.substr(m[2 * group], m[2 * group + 1] - m[2 * group]));
        break;
      }
    }
    start.line = line_number;
    out.push_back(std::move(start));
  }
  return out;
}

heredocCollision findHeredocCollision(std::string_view command) {
  heredocCollision found;
  std::deque<heredocStart> open;
  int64_t nested = 0;
  int64_t number = 0;
  for (std::string_view line : SplitLines(command)) {
    ++number;
    if (!open.empty()) {
      const heredocStart& current = open.front();
      const std::string_view end = current.stripTabs ? withoutLeadingTabs(line) : line;
      if (end == current.delimiter) {
        if (!found.found && nested > 0) {
          // Copies the delimiter before pop_front below destroys the entry that current refers to.
          found = {current.delimiter, current.line, nested, number, 0, true};
        }
        nested = 0;
        open.pop_front();
      } else if (!found.found && nested == 0) {
        for (const heredocStart& inner : heredocStarts(line, number)) {
          if (inner.delimiter == current.delimiter) {
            nested = number;
            break;
          }
        }
      }
      // Body lines are plain text to the shell, so openers in them are never queued.
      continue;
    }
    // Reached only outside every body. Surrounding blanks are ignored because an indented
    // delimiter would run as the same command.
    if (found.found && TrimSpace(line) == found.delimiter) {
      found.strayLine = number;
      return found;
    }
    for (heredocStart& start : heredocStarts(line, number)) open.push_back(std::move(start));
  }
  return found;
}

std::string heredocCollisionHint(std::string_view command) {
  const heredocCollision c = findHeredocCollision(command);
  if (!c.found) return std::string();
  return Sprintf(
      "Likely cause: the heredoc <<%s opened on line %d contains another heredoc with the same "
      "delimiter on line %d. A heredoc ends at the first line that is exactly %q, so line %d "
      "closes the outer heredoc early and the lines after it are parsed as shell commands. %s",
      c.delimiter, c.openedLine, c.nestedLine, c.delimiter, c.closingLine, kHeredocAdvice);
}

std::string renderExecSyntaxError(std::string_view command, std::string_view diagnostic) {
  std::string out = "Shell syntax check failed, so no part of the command was run.\n";
  out += diagnostic;
  const std::string hint = heredocCollisionHint(command);
  if (!hint.empty()) {
    out += "\n\n";
    out += hint;
  }
  return out;
}

std::string renderHeredocCollisionRefusal(std::string_view delimiter, int64_t opened_line,
                                          int64_t nested_line, int64_t closing_line,
                                          int64_t stray_line) {
  return Sprintf(
      "Heredoc delimiter reused inside a heredoc, so no part of the command was run.\nThe "
      "heredoc <<%s opened on line %d contains another heredoc with the same delimiter on line "
      "%d. A heredoc ends at the first line that is exactly %q, so line %d closes the outer "
      "heredoc early. The shell would feed only the lines before it to the outer command and run "
      "the lines after it, up to the leftover %q on line %d, as separate commands.\n\n%s",
      delimiter, opened_line, nested_line, delimiter, closing_line, delimiter, stray_line,
      kHeredocAdvice);
}

std::pair<std::string, Error> execSyntaxRefusal(const Context& ctx, std::string_view command,
                                                bool sandbox) {
  const std::string diagnostic = execShellSyntaxError(ctx, command, sandbox);
  if (!diagnostic.empty()) {
    return {renderExecSyntaxError(command, diagnostic), errShellSyntax};
  }
  // This scan needs no shell, so it also covers commands that the shell check skipped. Without a
  // stray line the command is let through.
  const heredocCollision c = findHeredocCollision(command);
  if (c.found && c.strayLine > 0) {
    return {renderHeredocCollisionRefusal(c.delimiter, c.openedLine, c.nestedLine, c.closingLine,
                                          c.strayLine),
            errHeredocCollision};
  }
  return {std::string(), Error()};
}

}  // namespace quelt::tools
