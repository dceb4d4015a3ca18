/*
 * Renders a message and its key/value pairs as one text line and hands it to a descriptor or a
 * callback. Write puts together everything that follows the time, then takes the sink's mutex,
 * reads the clock and emits the line, so records do not mix. Attributes passed to WithArgs are
 * turned into text once and reused for each later record. Copies of a Logger point at one Sink, so
 * a new level, output or clock set through one of them reaches the others.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "base/strconv.h"
#include "base/time.h"
#include "base/utf8.h"

namespace quelt::log {
namespace log_detail {

struct Sink {
  // Atomic and outside the mutex, so that a record below the level is dropped without taking the
  // lock.
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::mutex mu;  // guards the fields below and serialises records
  // Used only while `write` is empty.
  int fd = STDERR_FILENO;
  Logger::WriteFunc write;
  // Empty means the real clock, Time::Now().
  Logger::NowFunc now;
};

}  // namespace log_detail

namespace {

std::string ValueText(const FmtArg& arg) {
  // A byte string is text here, not a list of numbers.
  return FormatArgs(arg.kind == FmtArg::Kind::kBytes ? "%s" : "%v", std::span(&arg, 1));
}

bool IsKey(const FmtArg& arg) { return arg.kind == FmtArg::Kind::kString && !arg.is_stringer; }

// Appends " key=value" for each pair of args; a non-string key or a missing value is written
// under "!BADKEY".
void AppendArgs(std::string& out, std::span<const FmtArg> args) {
  for (size_t i = 0; i < args.size();) {
    out.push_back(' ');
    // A bad key uses up one argument, not two, so the next one can still be a key: 5, "k", "v"
    // gives `!BADKEY=5 k=v`.
    if (!IsKey(args[i])) {
      AppendAttr(out, "!BADKEY", ValueText(args[i]));
      ++i;
    } else if (i + 1 == args.size()) {
      AppendAttr(out, "!BADKEY", args[i].s);
      ++i;
    } else {
      AppendAttr(out, args[i].s, ValueText(args[i + 1]));
      i += 2;
    }
  }
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Interrupted before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log output
    }
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached by a value outside the four enumerators, such as static_cast<Level>(2).
  return "INFO";
}

Result<Level> ParseLevel(std::string_view name) {
  for (Level l : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
    std::string_view want = LevelName(l);
    // Equal lengths keep want[i] in range below and stop a prefix such as "WAR" from matching.
    if (name.size() != want.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      char c = name[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == want[i];
    }
    if (same) return l;
  }
  return NewError("slog: level string " + Quote(name) + ": unknown name");
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // `b <= ' '` covers the control characters and the space in one test. A backslash alone does
      // not force quotes.
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7f) return true;
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s, i);
    if (d.rune == utf8::kRuneError || !IsPrint(d.rune)) return true;
    i += d.size;
  }
  return false;
}

void AppendAttr(std::string& out, std::string_view key, std::string_view value) {
  out += NeedsQuoting(key) ? Quote(key) : std::string(key);
  out.push_back('=');
  out += NeedsQuoting(value) ? Quote(value) : std::string(value);
}

Logger::Logger() : sink_(std::make_shared<log_detail::Sink>()) {}

bool Logger::Enabled(Level level) const {
  // Relaxed is enough because the level guards no other data; another thread may see a change
  // slightly late.
  return static_cast<int>(level) >= sink_->level.load(std::memory_order_relaxed);
}

Level Logger::GetLevel() const { return static_cast<Level>(sink_->level.load()); }

void Logger::SetLevel(Level level) { sink_->level.store(static_cast<int>(level)); }

void Logger::SetOutput(int fd) {
  std::lock_guard lock(sink_->mu);
  sink_->fd = fd;
  // Write prefers the callback, so the descriptor takes effect only once this is cleared.
  sink_->write = nullptr;
}

void Logger::SetOutput(WriteFunc write) {
  std::lock_guard lock(sink_->mu);
  sink_->write = std::move(write);
}

void Logger::SetNow(NowFunc now) {
  std::lock_guard lock(sink_->mu);
  sink_->now = std::move(now);
}

Logger Logger::WithArgs(std::span<const FmtArg> args) const {
  Logger out = *this;
  AppendArgs(out.attrs_, args);
  return out;
}

void Logger::Write(Level level, std::string_view msg, std::span<const FmtArg> args) const {
  // Built before locking, so formatting the arguments does not hold up other threads.
  std::string tail = " level=";
  tail += LevelName(level);
  tail.push_back(' ');
  AppendAttr(tail, "msg", msg);
  tail += attrs_;
  AppendArgs(tail, args);
  tail.push_back('\n');

  // The clock is read under the lock too, so times are taken in the order the lines are written.
  // Neither callback may log through a logger that shares this sink: the mutex is not recursive.
  std::lock_guard lock(sink_->mu);
  std::string line = "time=";
  // RFC 3339 in local time with milliseconds (truncated), "Z" for a zero offset.
  line += (sink_->now ? sink_->now() : Time::Now()).Format("2006-01-02T15:04:05.000Z07:00");
  line += tail;
  if (sink_->write) {
    sink_->write(line);
  } else {
    WriteAll(sink_->fd, line);
  }
}

// Never destroyed: static destructors and exit handlers may still log.
Logger& Default() {
  static Logger& logger = *new Logger;
  return logger;
}

}  // namespace quelt::log
