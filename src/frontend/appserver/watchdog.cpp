/*
 * Watches a running server in two ways: for requests that get no response and for a growing heap.
 * Serving threads enter a request under a mutex, and the first use of its wrapped writer removes
 * it. A loop that ticks each second copies out entries older than the limit and, outside the lock,
 * writes a report of threads and memory to a file and the log. A slower loop samples memory, logs
 * it regularly and calls a reporter when the heap passes a doubling threshold. Both loops block
 * their caller until the context ends.
 */
#include "frontend/appserver/watchdog.h"

#include <dirent.h>
#include <malloc.h>

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"

namespace quelt::appserver {
namespace {

constexpr auto kStallAfter = std::chrono::seconds(8);
// Holds for all requests together: a second stall within ten minutes of a report gets none of its
// own.
constexpr auto kReportEvery = std::chrono::minutes(10);
constexpr size_t kReportsKept = 3;
constexpr uint64_t kMiB = 1048576;

// The views point into s, which must outlive them. Empty text gives one empty line, and "a\n"
// gives "a" and an empty line.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The writer of a tracked request: its first use ends the tracking.
class StallTrackedWriter final : public net::ResponseWriter,
                                 public net::Flusher,
                                 public net::Hijacker {
 public:
  // Keeps references to the writer and the watchdog, so both must outlive this object.
  StallTrackedWriter(net::ResponseWriter& w, RequestStallWatchdog& dog, uint64_t id)
      : w_(w), dog_(dog), id_(id) {}
  net::Header& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    answer();
    w_.WriteHeader(status);
  }
  Error Write(std::string_view data) override {
    answer();
    return w_.Write(data);
  }
  Error Flush() override {
    answer();
    // Without a flusher underneath this succeeds and does nothing more, but the request already
    // counts as answered.
    if (net::FindFlusher(w_) == nullptr) return Error();
    return net::Flush(w_);
  }
  Result<std::unique_ptr<net::HijackedConn>> Hijack() override {
    answer();
    return net::Hijack(w_);
  }
  net::ResponseWriter* Unwrap() override { return &w_; }
  // The exchange succeeds for one caller only, so later writes skip the watchdog's mutex, and a
  // second call, from done or another thread, is harmless.
  void answer() {
    bool expected = false;
    if (answered_.compare_exchange_strong(expected, true)) dog_.remove(id_);
  }

 private:
  net::ResponseWriter& w_;
  RequestStallWatchdog& dog_;
  uint64_t id_;
  std::atomic<bool> answered_{false};
};

std::string localRFC3339(Time t) { return t.Local().Format(kRFC3339); }

}  // namespace

// A setting that is blank after trimming counts as unset, and then the home directory is used.
std::string requestStallReportDir(std::string_view home, const EnvLookup& env) {
  std::string data(TrimSpace(env("QUELT_DESKTOP_USER_DATA_DIR").value_or("")));
  if (!data.empty()) return filepath::Join(data, "logs");
  return filepath::Join(home, "logs");
}

// Reads the bracketed part of a header. "thread 7 [S]:" gives state "S"; "[waiting, 12 minutes]"
// gives state "waiting", minutes 12 and wait "12 minutes". Without a proper pair of brackets the
// default state is returned.
TaskState parseTaskState(std::string_view header) {
  TaskState st;
  size_t open = header.find('[');
  size_t close = header.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
    return st;
  }
  std::string_view inner = header.substr(open + 1, close - open - 1);
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t at = inner.find(", ", start);
    pieces.push_back(
        inner.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  st.state = std::string(pieces.front());
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::string_view p = pieces[i];
    size_t blank = p.find(' ');
    // A wait has exactly one blank, between number and unit; pieces of any other form are passed
    // over.
    if (blank == std::string_view::npos || p.find(' ', blank + 1) != std::string_view::npos) {
      continue;
    }
    std::string_view n = p.substr(0, blank), unit = p.substr(blank + 1);
    if (!unit.starts_with("minute") || n.empty()) continue;
    bool digits = std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) continue;
    st.minutes = std::stoi(std::string(n));
    st.wait = std::string(p);
  }
  return st;
}

// Merges threads with the same state and the same leading frames into one counted group. The input
// is blocks parted by blank lines, each headed by a "thread " line; other blocks are skipped.
std::vector<TaskStackGroup> summarizeTaskStacks(std::string_view dump, size_t limit) {
  std::vector<TaskStackGroup> groups;
  std::map<std::string, size_t> index;
  std::string text(dump);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\n\n", start);
    std::string_view block = TrimSpace(std::string_view(text).substr(
        start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? text.size() : end + 2;
    std::vector<std::string_view> ls = lines(block);
    if (ls.empty() || !ls[0].starts_with("thread ")) continue;
    TaskState st = parseTaskState(ls[0]);
    std::vector<std::string> frames;
    bool app = false;
    for (size_t i = 1; i < ls.size() && frames.size() < 8; ++i) {
      // A line starting with a tab is the location of the frame before it and was already joined
      // to that frame below.
      if (ls[i].starts_with("\t")) continue;
      std::string frame(TrimSpace(ls[i]));
      if (i + 1 < ls.size() && ls[i + 1].starts_with("\t")) {
        std::string_view loc = TrimSpace(ls[i + 1]);
        size_t off = loc.find(" +0x");
        // Shortens the location: "/src/a/b.cpp:42 +0x1f" loses its offset, then its directories,
        // and the frame ends in " (b.cpp:42)".
        if (off != std::string_view::npos) loc = loc.substr(0, off);
        size_t slash = loc.rfind('/');
        if (slash != std::string_view::npos) loc = loc.substr(slash + 1);
        frame += " (" + std::string(loc) + ")";
      }
      // Set from the frames kept, at most eight; a match further down the stack does not count.
      if (ls[i].find("quelt::") != std::string_view::npos) app = true;
      frames.push_back(std::move(frame));
    }
    std::string key = st.state;
    // The zero byte parts the frames, so "ab","c" and "a","bc" give different keys.
    for (const std::string& f : frames) key += '\0' + f;
    // Stores a position rather than a pointer, because groups may reallocate as it grows.
    auto [it, added] = index.emplace(key, groups.size());
    if (added) groups.push_back(TaskStackGroup{st.state, "", frames, 0, app, 0});
    TaskStackGroup& g = groups[it->second];
    g.count++;
    // Keeps the longest wait of the group; a group whose threads state none keeps an empty text.
    if (st.minutes > g.waitM) {
      g.waitM = st.minutes;
      g.wait = st.wait;
    }
  }
  // Groups with application frames come first, then larger ones, and ties stay in order of
  // appearance. Sorting has to precede the cut to the limit, or important groups could be lost.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
    if (a.app != b.app) return a.app;
    return a.count > b.count;
  });
  if (groups.size() > limit) groups.resize(limit);
  return groups;
}

// Lists this process's threads from /proc in the form summarizeTaskStacks reads. Each block has a
// header and, as its single frame, the thread's name, so threads are grouped by state and name.
// Empty if the directory cannot be opened.
std::string taskDump() {
  std::string out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string tid = e->d_name;
    // A thread may end between the listing and these reads; it then stays in the dump with an
    // empty name and the state "unknown".
    std::string comm(TrimSpace(ReadFile("/proc/self/task/" + tid + "/comm").value_or("")));
    std::string stat = ReadFile("/proc/self/task/" + tid + "/stat").value_or("");
    std::string state = "unknown";
    // The name stands in parentheses and may itself contain one, so the last is the one to find:
    // in "12 (a) b) S 1" the state is two characters after it, "S".
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size()) state = stat.substr(paren + 2, 1);
    // Each block ends in a line break, so one more makes the blank line that separates blocks.
    if (!out.empty()) out += "\n";
    out += "thread " + tid + " [" + state + "]:\n" + comm + "\n";
  }
  closedir(d);
  return out;
}

// Rounds to the nearest second first, so 59.6 seconds becomes 60 and prints "1m0s". 3725 seconds
// print "1h2m5s"; zero and negative spans print "0s".
std::string formatUptime(std::chrono::nanoseconds d) {
  int64_t s = (d.count() + 500000000) / 1000000000;
  if (s <= 0) return "0s";
  int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return Sprintf("%dh%dm%ds", h, m, sec);
  if (m > 0) return Sprintf("%dm%ds", m, sec);
  return Sprintf("%ds", sec);
}

// --- Request stall watchdog ----------------------------------------------------------------------

RequestStallWatchdog::RequestStallWatchdog(std::string dir, std::string version, const Clock& clock)
    : dir_(std::move(dir)), version_(std::move(version)), clock_(clock), started_(clock.Now()) {}

RequestStallWatchdog::Tracked RequestStallWatchdog::track(net::ResponseWriter& w,
                                                          const net::Request& r) {
  // Other methods, upgrades and event streams are not tracked; they get an empty Tracked with no
  // writer.
  if ((r.Method() != "GET" && r.Method() != "HEAD") || !r.Header().Get("Upgrade").empty() ||
      r.Header().Get("Accept").find("text/event-stream") != std::string::npos) {
    return Tracked{};
  }
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++nextID_;
    inflight_[id] = Stalled{r.Method(), r.Path(), clock_.Now()};
  }
  auto writer = std::make_unique<StallTrackedWriter>(w, *this, id);
  StallTrackedWriter* raw = writer.get();
  // The callback covers a handler that returns without writing. It holds a bare pointer to the
  // writer in the same Tracked, so it must be called while that writer exists.
  return Tracked{std::move(writer), [raw] { raw->answer(); }};
}

void RequestStallWatchdog::remove(uint64_t id) {
  std::lock_guard lock(mu_);
  inflight_.erase(id);
}

size_t RequestStallWatchdog::inflight() const {
  std::lock_guard lock(mu_);
  return inflight_.size();
}

// Returns the path of a saved report, or an empty text when nothing was due or nothing was saved.
std::string RequestStallWatchdog::check() {
  Time t = clock_.Now();
  std::vector<Stalled> stalled;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : inflight_) {
      // Exactly 8 seconds already counts as stalled.
      if (t.Sub(s.start) >= kStallAfter) stalled.push_back(s);
    }
    if (stalled.empty()) return "";
    if (!lastReport_.IsZero() && t.Sub(lastReport_) < kReportEvery) return "";
    // Set under the lock and before the report is made, so a check running at the same time cannot
    // start a second one. A report that fails to save still uses up the interval.
    lastReport_ = t;
  }
  std::stable_sort(stalled.begin(), stalled.end(), [](const Stalled& a, const Stalled& b) {
    return a.start.Sub(b.start).count() < 0;
  });
  // Works on copies with the mutex released, so file access does not hold up requests being
  // entered or removed.
  return report(t, std::move(stalled));
}

void RequestStallWatchdog::run(const Context& ctx) {
  std::unique_ptr<Ticker> ticker = clock_.NewTicker(std::chrono::seconds(1));
  while (ticker->C.Recv(ctx)) check();
  ticker->Stop();
}

// Builds the text, saves it and logs a shorter form. The file carries the twelve leading groups
// and then the full dump, so what the grouping cuts off can still be found.
std::string RequestStallWatchdog::report(Time t, std::vector<Stalled> stalled) {
  std::string dump = taskDump();
  MemorySample mem = readMemorySample();
  std::vector<TaskStackGroup> groups = summarizeTaskStacks(dump, 12);
  std::vector<std::string> request_lines;
  for (const Stalled& s : stalled) {
    double age = std::chrono::duration<double>(t.Sub(s.start)).count();
    request_lines.push_back(Sprintf("%s %s %.1fs", s.method, s.path, age));
  }
  std::string text = "Quelt request stall report\n";
  text += "time: " + localRFC3339(t) + "\n";
  text += "version: " + version_ + "\n";
  text += "uptime: " + formatUptime(t.Sub(started_)) + "\n";
  text += Sprintf("memory: heap_alloc_mb=%d heap_inuse_mb=%d sys_mb=%d num_gc=0 threads=%d\n",
                  mem.liveHeap / kMiB, mem.liveHeap / kMiB, mem.total / kMiB, mem.tasks);
  text += "stalled requests:\n";
  for (const std::string& l : request_lines) text += "  " + l + "\n";
  text += "\n== threads by state ==\n";
  for (const TaskStackGroup& g : groups) {
    text += Sprintf("%d x [%s]%s\n", g.count, g.state,
                    g.wait.empty() ? std::string() : " longest wait " + g.wait);
    for (const std::string& f : g.frames) text += "    " + f + "\n";
  }
  text += "\n== all threads ==\n" + dump;

  // Stays empty when saving fails or no directory is set; the warnings below are logged all the
  // same.
  std::string path;
  Result<std::string> written = writeReport(t, text);
  if (written.ok()) {
    path = *written;
  } else {
    log::Warn("request stall report could not be saved", "error", written.err());
  }
  std::string joined;
  for (const std::string& l : request_lines) joined += (joined.empty() ? "" : "; ") + l;
  log::Warn("request stall detected", "requests", joined, "threads", mem.tasks, "heap_mb",
            mem.liveHeap / kMiB, "sys_mb", mem.total / kMiB, "report", path);
  for (const TaskStackGroup& g : groups) {
    std::string stack;
    for (const std::string& f : g.frames) stack += (stack.empty() ? "" : " <- ") + f;
    log::Warn("threads stalled", "count", g.count, "state", g.state, "wait", g.wait, "stack",
              stack);
  }
  return path;
}

// An empty directory setting turns saving off and counts as success, with an empty path.
Result<std::string> RequestStallWatchdog::writeReport(Time t, std::string_view text) {
  if (dir_.empty()) return std::string();
  if (Error err = MkdirAll(dir_, 0755)) return err;
  // Date and time have a fixed width, so sorting the names also sorts the reports by the time in
  // them; the clean-up below needs this.
  std::string path =
      filepath::Join(dir_, "quelt-stall-" + t.Local().Format("20060102-150405") + ".txt");
  if (Error err = WriteFile(path, text, 0600)) return err;
  Chmod(path, 0600).IgnoreError();
  // Clean-up is best effort: a listing or removal that fails does not fail the report just
  // written.
  if (Result<std::vector<DirEntry>> entries = ReadDir(dir_); entries.ok()) {
    std::vector<std::string> names;
    for (const DirEntry& e : *entries) {
      if (e.name.starts_with("quelt-stall-") && e.name.ends_with(".txt")) names.push_back(e.name);
    }
    if (names.size() > kReportsKept) {
      std::sort(names.begin(), names.end());
      // With five reports, indexes 0 and 1 are removed and the three latest names stay.
      for (size_t i = 0; i + kReportsKept < names.size(); ++i) {
        Remove(filepath::Join(dir_, names[i])).IgnoreError();
      }
    }
  }
  return path;
}

// --- Memory watchdog -----------------------------------------------------------------------------

MemorySample readMemorySample() {
  MemorySample s;
  struct mallinfo2 mi = mallinfo2();
  // glibc counts large blocks it maps separately apart from the ordinary heap, so both figures are
  // needed for the bytes in use.
  s.liveHeap = mi.uordblks + mi.hblkhd;
  std::string status = ReadFile("/proc/self/status").value_or("");
  for (std::string_view line : lines(status)) {
    // Gathers the digits after the key: "VmRSS:   2048 kB" gives 2048, which times 1024 is 2097152
    // bytes. None if the line has another key or no digits.
    auto value = [&](std::string_view key) -> std::optional<uint64_t> {
      if (!line.starts_with(key)) return std::nullopt;
      std::string digits;
      for (char c : line.substr(key.size())) {
        if (c >= '0' && c <= '9') digits += c;
      }
      if (digits.empty()) return std::nullopt;
      return std::stoull(digits);
    };
    if (auto kb = value("VmRSS:")) s.total = *kb * 1024;
    if (auto n = value("Threads:")) s.tasks = *n;
  }
  // If the status could not be read, the calling thread itself still makes one.
  if (s.tasks == 0) s.tasks = 1;
  return s;
}

MemoryWatchdog::MemoryWatchdog(Sampler sample, Reporter report)
    : sample_(std::move(sample)), report_(std::move(report)) {}

void MemoryWatchdog::check() {
  MemorySample s = sample_();
  // Logs the first sample and each tenth after it, so every ten minutes when driven by run().
  if (samples_ % 10 == 0) {
    log::Info("daemon memory", "heap_live_mb", s.liveHeap / kMiB, "total_mb", s.total / kMiB,
              "threads", s.tasks);
  }
  samples_++;
  // Once the reports are used up, the regular log lines go on but no reporter is called again.
  if (reportsLeft_ == 0 || s.liveHeap < nextReport_) return;
  // Saved before the doubling, so the report names the threshold that was passed. With 512 MiB and
  // a heap of 1300 MiB it reports 512 and moves on to 2048, giving one report for the jump instead
  // of two.
  uint64_t threshold = nextReport_;
  while (nextReport_ <= s.liveHeap) nextReport_ *= 2;
  reportsLeft_--;
  report_(s, threshold);
}

void MemoryWatchdog::run(const Context& ctx, const Clock& clock) {
  std::unique_ptr<Ticker> ticker = clock.NewTicker(std::chrono::minutes(1));
  while (ticker->C.Recv(ctx)) check();
  ticker->Stop();
}

// Takes the arguments check() hands its reporter and writes one log line, without a file.
void logHeapReport(const MemorySample& s, uint64_t threshold) {
  log::Warn("daemon memory high", "threshold_mb", threshold / kMiB, "heap_live_mb",
            s.liveHeap / kMiB, "total_mb", s.total / kMiB, "threads", s.tasks, "sites", 0);
}

}  // namespace quelt::appserver
