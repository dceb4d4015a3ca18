// The syntax pre-check of exec commands and the refusal of reused heredoc delimiters.
//
// Before a command runs, the shell parses it without executing it ("-n"); a syntax error refuses
// the whole command, so no part of it runs. A heredoc whose body opens another heredoc with the
// same delimiter is refused as well when its early end would leave a stray delimiter line run as
// a command. The check is a guard, not a gate: when it cannot be done (no suitable shell, busy
// checkers, a time-out, an unexpected failure) the command runs unchecked and a warning is logged.
// Local commands are checked with "sh"; cloud sandbox commands, which run under bash there, with a
// bash of major version 4 or later found once on this host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace quelt::tools {

inline constexpr std::string_view execSyntaxLocalShell = "sh";

inline const Error errShellSyntax = NewError("shell syntax error: command was not executed");
inline const Error errHeredocCollision = WrapWithText(
    "shell syntax error: command was not executed (heredoc delimiter reused inside a heredoc)",
    {errShellSyntax});

// One heredoc opened on a line.
struct heredocStart {
  std::string delimiter;   // without quotes or backslash
  bool stripTabs = false;  // the <<- form: leading tabs of body lines are ignored
  int64_t line = 0;        // 1-based line that opens it

  friend bool operator==(const heredocStart&, const heredocStart&) = default;
};

// The first heredoc whose body opens another one with its own delimiter.
struct heredocCollision {
  std::string delimiter;
  int64_t openedLine = 0;
  int64_t nestedLine = 0;   // the body line that opens the inner heredoc
  int64_t closingLine = 0;  // the inner delimiter line, which ends the outer heredoc early
  int64_t strayLine = 0;    // the later delimiter line outside every body; 0 when none
  bool found = false;

  friend bool operator==(const heredocCollision&, const heredocCollision&) = default;
};

// A byte buffer that keeps what fits under its limit; writes always report full success, so the
// checking shell never sees a failed write.
struct cappedBuffer {
  std::string buf;
  size_t limit = 0;
  bool truncated = false;
  size_t Write(std::string_view bytes);
};

// A counting semaphore whose wait ends with a context: bounds how many checking shells run at
// once (execSyntaxCheckSlots, the larger of 2 and the usable processors).
class syntaxCheckSlots {
 public:
  explicit syntaxCheckSlots(int slots);
  // Takes a slot; false when ctx ended first.
  bool Acquire(const Context& ctx);
  void Release();

 private:
  // A plain std::mutex, since the condition variable waits on it; free_ is read and written only
  // under it.
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};
syntaxCheckSlots& execSyntaxCheckSlots();

// The bash used to check sandbox commands: found once, kept for the life of the process; a failed
// detection is retried no sooner than `retry` later.
class sandboxSyntaxShellCache {
 public:
  sandboxSyntaxShellCache(std::function<std::string()> detect, std::function<Time()> now,
                          std::chrono::nanoseconds retry = std::chrono::seconds(60));
  // The shell's path, or empty. A detection (up to 3 seconds) runs under the mutex, so concurrent
  // callers wait for it.
  std::string get() QUELT_EXCLUDES(mu_);

 private:
  const std::function<std::string()> detect_;
  const std::function<Time()> now_;
  const std::chrono::nanoseconds retry_;
  Mutex mu_;
  std::string path_ QUELT_GUARDED_BY(mu_);
  Time failedAt_ QUELT_GUARDED_BY(mu_);
  bool hasFailed_ QUELT_GUARDED_BY(mu_) = false;
};

// The refusal text and errShellSyntax or errHeredocCollision; empty text and no error when the
// command may run.
std::pair<std::string, Error> execSyntaxRefusal(const Context& ctx, std::string_view command,
                                                bool sandbox);
// The shell's diagnostic; empty when the command passed or was not checked.
std::string execShellSyntaxError(const Context& ctx, std::string_view command, bool sandbox);
// The check of execShellSyntaxError with a given shell (a path, or a name found on PATH).
std::string shellSyntaxDiagnostic(const Context& ctx, const std::string& shell,
                                  std::string_view command);
// Commands that change how the shell parses (extglob, expand_aliases) are not checked.
bool skipExecSyntaxCheck(std::string_view command);
std::string renderExecSyntaxError(std::string_view command, std::string_view diagnostic);

heredocCollision findHeredocCollision(std::string_view command);
std::vector<heredocStart> heredocStarts(std::string_view line, int64_t line_number);
// The hint added to a syntax refusal; empty when no collision is found.
std::string heredocCollisionHint(std::string_view command);
std::string renderHeredocCollisionRefusal(std::string_view delimiter, int64_t opened_line,
                                          int64_t nested_line, int64_t closing_line,
                                          int64_t stray_line);

// The path of a bash of major version 4 or later on PATH, or empty.
std::string detectSandboxSyntaxShell();
// The process's sandbox checking shell (one cache made at first use).
std::string execSyntaxSandboxShell();

}  // namespace quelt::tools
