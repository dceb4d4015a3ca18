// The session of a `quelt exec` run: a new one, whose id the caller may choose in advance, or an
// existing one continued with `--resume`; and the exec log, the writer behind the session's
// `full_output.log` that also keeps the lines logged before the session folder is known.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/events/events.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "protocol/conversation_records.h"

namespace quelt::cmdquelt {

// "use either --resume or --session-id" when both are given (non-empty after trimming).
Error checkExecSessionFlags(std::string_view resume_id, std::string_view new_session_id);

// The id of a new exec session: "run_<unix ms>_<8 hex digits>" when requested (trimmed) is empty;
// otherwise the requested id, refused when it is not a plain folder name of <home>/sessions or
// when that folder already exists.
Result<std::string> newExecSessionID(std::string_view home, std::string_view requested);

// What resolving a `--resume` id needs of the agent: one request answered by the first event that
// carries the operation's id.
class execSessionRequester {
 public:
  virtual ~execSessionRequester() = default;
  virtual Result<agent::EventPtr> Request(const Context& ctx, agent::OpPtr op) = 0;
};

// The local, unarchived session whose id is wanted or, failing that, the one session whose id
// begins with it. Its run state is asked for and logged, never failing the resume.
Result<protocol::Session> resolveExecResume(const Context& ctx, execSessionRequester& requester,
                                            std::string_view wanted);

// The exec log: buffers what is written until Open names the file, then writes there, and drops
// everything after Close (or after an Open that failed). Safe for concurrent use; every logging
// task of the run writes through it.
class execLog {
 public:
  execLog() = default;
  execLog(const execLog&) = delete;
  execLog& operator=(const execLog&) = delete;
  ~execLog() { Close(); }

  // Always reports the whole of data as taken: a log that cannot be written never fails the
  // caller's line.
  Result<size_t> Write(std::string_view data) QUELT_EXCLUDES(mu_);
  // Opens path for appending (created 0600; emptied first when truncate is set) and flushes the
  // buffered lines into it.
  void Open(std::string_view path, bool truncate) QUELT_EXCLUDES(mu_);
  void Close() QUELT_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::optional<File> file_ QUELT_GUARDED_BY(mu_);
  std::string pending_ QUELT_GUARDED_BY(mu_);
  bool done_ QUELT_GUARDED_BY(mu_) = false;
};

}  // namespace quelt::cmdquelt
