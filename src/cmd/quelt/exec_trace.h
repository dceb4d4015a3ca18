// The exec trace folder: copies of a one-shot run's diagnostic files in a folder the caller
// chose, plus the file primitives that folder and the exec status file are written with.
//
// A one-shot run keeps its logs and records in the session folder under the program's home,
// which a caller (a benchmark harness, a container job) may not reach. The exporter mirrors the
// session's log files into the trace folder while the run goes on, appending only what was
// written since the last pass, and at the end exports the session records from the session store.
// A copy found in the trace folder whose end matches its log at the same offset (left by an
// earlier run of a resumed session) is gone on from rather than copied again.
//
// Ownership: the exec command creates one exporter per run, starts its mirroring task, stops it
// (waiting for the task) and runs the final Export. The destructor stops the task. Mirror passes,
// exports and SetSessionDir serialise on one mutex.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/task.h"
#include "base/thread_annotations.h"

namespace quelt::cmdquelt {

// What became of one diagnostic file, under its name in the status record's "log_files".
struct execLogFileStatus {
  std::string Source;  // <session folder>/<name>
  std::string Path;    // <trace folder>/<name>
  int64_t Size = 0;    // the source's size (log) or the exported record's bytes
  bool Copied = false;
  std::string Error;
};
QUELT_JSON_RECORD(execLogFileStatus, (Source, "source"), (Path, "path", kOmitEmpty),
                  (Size, "size", kOmitEmpty), (Copied, "copied"), (Error, "error", kOmitEmpty));

// The diagnostic files of a session, in the order they are exported. Those the session store
// keeps as records are exported from it; the others are logs and are mirrored.
inline constexpr std::array<std::string_view, 7> execDiagnosticFiles = {
    "chat.log",      "full_output.log", "http_raw.log", "messages.jsonl", "messages.compact.jsonl",
    "metadata.json", "usage.log"};

// How often the exec command mirrors the logs while the run goes on.
inline constexpr std::chrono::seconds execTraceMirrorInterval{10};
// How long Stop waits for the mirroring task.
inline constexpr std::chrono::seconds execTraceStopWait{20};

class execTraceExporter {
 public:
  // trace_output is trimmed; empty disables mirroring and export. The session folder may be
  // empty and set later (a resumed session).
  execTraceExporter(std::string_view session_dir, std::string_view trace_output);
  ~execTraceExporter();
  execTraceExporter(const execTraceExporter&) = delete;
  execTraceExporter& operator=(const execTraceExporter&) = delete;

  // Takes a new session folder; mirroring progress of the old one is forgotten.
  void SetSessionDir(std::string_view dir) QUELT_EXCLUDES(mu_);
  // Mirrors the logs every interval (ticks of clock, which must outlive the exporter) until
  // Stop. Does nothing without a trace folder or with an interval not above 0. At most once.
  void Start(std::chrono::nanoseconds interval, const Clock& clock = RealClock());
  // Ends periodic mirroring and waits for it, at most execTraceStopWait. Repeatable.
  void Stop();
  // Exports every diagnostic file (records from the session store, logs mirrored) and returns
  // what became of each; empty without a session folder or trace folder. Repeatable: later calls
  // only append what the logs gained since.
  std::map<std::string, execLogFileStatus> Export(const Context& ctx) QUELT_EXCLUDES(mu_);
  // One mirror pass over the logs (what the periodic task runs).
  void mirrorLogs() QUELT_EXCLUDES(mu_);

  const std::string& traceOutput() const { return traceOutput_; }

 private:
  execLogFileStatus mirrorLog(std::string_view name) QUELT_REQUIRES(mu_);
  execLogFileStatus exportRecord(const Context& ctx, std::string_view name) QUELT_REQUIRES(mu_);
  void run(std::chrono::nanoseconds interval, const Clock& clock);

  const std::string traceOutput_;
  Mutex mu_;
  std::string sessionDir_ QUELT_GUARDED_BY(mu_);
  std::map<std::string, int64_t, std::less<>> mirrored_ QUELT_GUARDED_BY(mu_);
  std::once_flag stopOnce_;
  std::atomic<bool> started_{false};
  const Chan<char> stop_{1};
  const Chan<char> done_{1};
  TaskGroup tasks_;
};

std::unique_ptr<execTraceExporter> newExecTraceExporter(std::string_view session_dir,
                                                        std::string_view trace_output);

// --- File primitives ---------------------------------------------------------------------------

// Bytes copied together with the outcome: a failed copy may still have moved some bytes.
struct ExecCopyResult {
  int64_t copied = 0;
  quelt::Error err;
};

// Whether path lies inside folder (or is folder itself), compared as absolute cleaned paths;
// false when either is empty or cannot be made absolute. "/a/bc" is not within "/a/b".
bool pathWithin(std::string_view path, std::string_view folder);

// The steps of replaceFile that make the new file durable, in the order it takes them: the
// temporary file is flushed, moved over the path, and the folder flushed, so that after a crash
// the path holds the old file or the whole new one, never an empty one. Tests replace them to
// watch that order.
struct ReplaceFileSteps {
  std::function<quelt::Error(File&)> flush = [](File& f) { return f.Sync(); };
  std::function<quelt::Error(std::string_view from, std::string_view to)> rename =
      [](std::string_view from, std::string_view to) { return Rename(from, to); };
  std::function<quelt::Error(std::string_view dir)> flushFolder;  // empty: the real flush
};

// Replaces path with what writer puts in a hidden temporary file of the same folder
// (".<name>.tmp-<random>"), given mode, then moved over path in one step; readers see the old
// file or the whole new one. The folder is created (0755) when missing; the temporary file is
// removed on every failure before the move. A failed flush of the folder after the move is
// returned, the new file being in place.
quelt::Error replaceFile(std::string_view path, mode_t mode,
                         const std::function<quelt::Error(File&)>& writer,
                         const ReplaceFileSteps& steps = {});
quelt::Error writeFileAtomic(std::string_view path, std::string_view data, mode_t mode,
                             const ReplaceFileSteps& steps = {});
// Replaces target with a whole copy of source (mode 0600: the copies are of logs).
ExecCopyResult copyFileAtomic(std::string_view source, std::string_view target);
// Appends exactly length bytes of source from offset to target, which must exist; a source that
// ends early is an error (after appending what it had).
ExecCopyResult appendFileRange(std::string_view source, std::string_view target, int64_t offset,
                               int64_t length);

}  // namespace quelt::cmdquelt
