// The structured logger: one line per record on standard error (or another output),
//
//   time=2026-12-17T19:17:55.123+08:00 level=INFO msg="starting server" addr=127.0.0.1:8080
//
// with the message and key/value attributes. Values of any type Sprintf's %v formats (strings,
// numbers, bools, durations, errors, types with String()) are written as text, double-quoted
// with escapes only when they are empty or hold spaces, '=', '"', control or non-printable
// characters. A key that is not a string, or a key without a value, is written as "!BADKEY".
// Secrets must never be passed here.
//
//   log::Info("starting server", "addr", addr, "mode", mode);
//   log::Logger l = log::Default().With("session", id);  l.Warn("slow turn", "took", d);
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/result.h"
#include "base/time.h"

namespace quelt::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);
// Accepts the four names in any case.
Result<Level> ParseLevel(std::string_view name);

namespace log_detail {
struct Sink;
}  // namespace log_detail

// A logger: a shared output and minimum level, plus attributes of its own added by With.
// Loggers made with With share the output and level of the one they came from, so setting
// either on the default logger reaches them all. Thread-safe; each record is one write.
class Logger {
 public:
  using WriteFunc = std::function<void(std::string_view line)>;
  using NowFunc = std::function<Time()>;

  // Writes to standard error at level INFO.
  Logger();

  template <class... Args>
  void Debug(std::string_view msg, const Args&... args) const {
    Log(Level::kDebug, msg, args...);
  }
  template <class... Args>
  void Info(std::string_view msg, const Args&... args) const {
    Log(Level::kInfo, msg, args...);
  }
  template <class... Args>
  void Warn(std::string_view msg, const Args&... args) const {
    Log(Level::kWarn, msg, args...);
  }
  template <class... Args>
  void Error(std::string_view msg, const Args&... args) const {
    Log(Level::kError, msg, args...);
  }
  template <class... Args>
  void Log(Level level, std::string_view msg, const Args&... args) const {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      Write(level, msg, {});
    } else {
      const FmtArg converted[] = {ToFmtArg(args)...};
      Write(level, msg, converted);
    }
  }

  // A logger that adds these key/value attributes to every record, after the message.
  template <class... Args>
  Logger With(const Args&... args) const {
    if constexpr (sizeof...(Args) == 0) {
      return *this;
    } else {
      const FmtArg converted[] = {ToFmtArg(args)...};
      return WithArgs(converted);
    }
  }

  bool Enabled(Level level) const;
  Level GetLevel() const;
  void SetLevel(Level level);
  // Writes records to fd (not owned; it must stay open while the logger is used).
  void SetOutput(int fd);
  // Hands each record, newline included, to write (called under the logger's lock).
  void SetOutput(WriteFunc write);
  // The source of record times (tests fix it).
  void SetNow(NowFunc now);

 private:
  void Write(Level level, std::string_view msg, std::span<const FmtArg> args) const;
  Logger WithArgs(std::span<const FmtArg> args) const;

  std::shared_ptr<log_detail::Sink> sink_;
  std::string attrs_;  // " key=value" text of the With attributes
};

// The process-wide logger behind the free functions.
Logger& Default();

template <class... Args>
void Debug(std::string_view msg, const Args&... args) {
  Default().Debug(msg, args...);
}
template <class... Args>
void Info(std::string_view msg, const Args&... args) {
  Default().Info(msg, args...);
}
template <class... Args>
void Warn(std::string_view msg, const Args&... args) {
  Default().Warn(msg, args...);
}
template <class... Args>
void Error(std::string_view msg, const Args&... args) {
  Default().Error(msg, args...);
}

// Appends key=value to out, quoting the value (or key) when it needs it.
void AppendAttr(std::string& out, std::string_view key, std::string_view value);
// True when s must be quoted in a record: empty, or holding a space, '=', '"', a control or
// non-printable character or invalid UTF-8.
bool NeedsQuoting(std::string_view s);

}  // namespace quelt::log
