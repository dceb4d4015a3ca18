/*
 * Settles which session an exec run works in and keeps that run's log. The flag check rules out
 * asking for both a new and an existing session; after that an id is either made or checked
 * against the sessions folder, or looked up in the list the agent returns. The log stands apart
 * from this: it holds lines in memory until Open names a file, then writes there, and file_ and
 * done_ together tell under one lock whether a line is buffered, written or dropped.
 */
#include "cmd/quelt/exec_session.h"

#include <chrono>
#include <utility>

#include "base/crypto.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/time.h"
#include "frontend/resume/resume.h"
#include "protocol/conversation_ops.h"
#include "protocol/protocol.h"
#include "protocol/turn_events.h"
#include "session/ids.h"

namespace quelt::cmdquelt {

Error checkExecSessionFlags(std::string_view resume_id, std::string_view new_session_id) {
  if (!TrimSpace(resume_id).empty() && !TrimSpace(new_session_id).empty()) {
    return NewError("use either --resume or --session-id");
  }
  return {};
}

// Only looks and creates nothing, so the name is free at the time of the check but not reserved.
Result<std::string> newExecSessionID(std::string_view home, std::string_view requested) {
  std::string want(TrimSpace(requested));
  if (want.empty()) {
    // Four random bytes give the eight hex digits that separate runs started in the same
    // millisecond.
    Result<std::string> random = ReadRandomHex(4);
    if (!random.ok()) return random.err();
    return Sprintf("run_%d_%s", Time::Now().UnixMilli(), *random);
  }
  Result<std::string> valid = session::ValidateSessionID(want);
  // An id that the validator returns in a different form is refused, so the caller never gets a
  // session under another name. want is not empty here, which front() needs.
  if (!valid.ok() || *valid != want || want.front() == '.') {
    return Errorf(
        "--session-id %q: invalid session id (no path separators, \"..\" or leading \".\")", want);
  }
  Result<FileInfo> info = Lstat(filepath::Join(home, "sessions", want));
  if (info.ok()) {
    return Errorf("--session-id %q: session already exists; use --resume %s to continue it", want,
                  want);
  }
  // Only "does not exist" leaves the name free; another failure, such as a denied permission, is
  // reported and not taken for absence.
  if (!Is(info.err(), ErrNotExist)) return Errorf("--session-id %q: %w", want, info.err());
  return want;
}

Result<protocol::Session> resolveExecResume(const Context& ctx, execSessionRequester& requester,
                                            std::string_view wanted) {
  // One deadline of 30 seconds covers both requests, so a slow list leaves less time for the run
  // state.
  auto [req_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
  ScopeExit release{cancel};

  auto list = std::make_unique<protocol::OpListSessions>();
  list->ID = Sprintf("exec_resume_list_%d", Time::Now().UnixNano());
  Result<agent::EventPtr> answer = requester.Request(req_ctx, std::move(list));
  if (!answer.ok()) return Errorf("list sessions: %w", answer.err());
  const protocol::Event* event = answer->get();
  if (const auto* failed = dynamic_cast<const protocol::EventError*>(event)) {
    return Errorf("list sessions: %s", failed->Message);
  }
  const auto* listed = dynamic_cast<const protocol::EventSessionListUpdate*>(event);
  if (listed == nullptr) return Errorf("list sessions: unexpected %s", protocol::typeName(event));

  Result<protocol::Session> found = resume::Find(listed->Sessions, wanted, "");
  if (!found.ok()) return Errorf("--resume: %w", found.err());
  if (Error err = resume::CheckLocal(*found)) return Errorf("--resume %s: %w", found->ID, err);

  auto run_state = std::make_unique<protocol::OpGetRunState>();
  run_state->ID = Sprintf("exec_resume_run_%d", Time::Now().UnixNano());
  run_state->SessionID = found->ID;
  Result<agent::EventPtr> state = requester.Request(req_ctx, std::move(run_state));
  if (!state.ok()) {
    // The session is already found, so a failure here is only logged. RUN_NOT_FOUND is not logged
    // at all, since a session need not have a run.
    log::Warn("resume: run state unavailable", "session", found->ID, "error", state.err());
  } else if (const auto* failed = dynamic_cast<const protocol::EventError*>(state->get());
             failed != nullptr && failed->Code != "RUN_NOT_FOUND") {
    log::Info("resume: run state", "session", found->ID, "code", failed->Code, "message",
              failed->Message);
  }
  return found;
}

Result<size_t> execLog::Write(std::string_view data) {
  // The lock serialises the lines of every logging task on the one file handle.
  MutexLock lock(mu_);
  if (file_) {
    if (Error err = file_->Write(data)) return err;
  } else if (!done_) {
    // With no file and done_ set, the data is dropped.
    pending_.append(data);
  }
  return data.size();
}

void execLog::Open(std::string_view path, bool truncate) {
  // Appending always: the agent's chat log appends its sections to the same file through a
  // handle of its own, and a line written at this handle's own offset would overwrite them. The
  // file receives the whole conversation, so it is the owner's alone.
  Result<File> opened =
      File::Open(path, O_WRONLY | O_CREAT | O_APPEND | (truncate ? O_TRUNC : 0), 0600);
  // Taken only after the file is opened, so logging tasks do not wait on that.
  MutexLock lock(mu_);
  if (!opened.ok()) {
    pending_.clear();
    done_ = true;
    return;
  }
  // A repeated Open replaces the earlier file. done_ needs no reset, because Write looks at file_
  // first.
  if (file_) file_->Close().IgnoreError();
  file_ = std::move(opened).value();
  // Flushed under the same lock that publishes file_, so no new line can get ahead of the buffered
  // ones.
  if (!pending_.empty()) file_->Write(pending_).IgnoreError();
  pending_.clear();
}

void execLog::Close() {
  MutexLock lock(mu_);
  if (file_) {
    file_->Close().IgnoreError();
    file_.reset();
  }
  pending_.clear();
  done_ = true;
}

}  // namespace quelt::cmdquelt
