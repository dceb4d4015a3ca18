// control_files: the one path-based way the session store, the run journal and the app server
// read, write and list a conversation's control records, whichever place holds them.
//
// Local modes never bind a store, so `ControlFiles` is unbound there and every call falls back to
// the record layer (sessions.db, or the session folder's files). A hosted process binds one
// `ControlStore`; each call then forwards to it with a fresh 5-second context of its own, so a
// slow store cannot hold a caller past that bound whatever the caller's own context allows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "provider/message.h"

namespace quelt::session {

// Where a hosted process keeps control records instead of the session folders. A missing record
// is reported as an error matching ErrNotExist. Implementations synchronise themselves.
class ControlStore {
 public:
  virtual ~ControlStore() = default;
  virtual Result<std::vector<provider::Message>> ControlTranscript(const Context& ctx,
                                                                   std::string_view id) = 0;
  virtual Result<std::vector<std::string>> ListControlSessions(const Context& ctx) = 0;
  virtual Result<std::string> ReadControl(const Context& ctx, std::string_view id,
                                          std::string_view name) = 0;
  virtual Error WriteControl(const Context& ctx, std::string_view id, std::string_view name,
                             std::string_view data) = 0;
};

// How long one forwarded store call may take.
inline constexpr std::chrono::seconds kControlStoreTimeout{5};

// One listed session folder: a directory entry of the data folder, or a session a bound store
// lists (which has no file behind it).
struct controlEntry {
  std::string name;
  uint32_t type = 0;  // type bits only (S_IFDIR, ...)
  std::string dir;    // the folder listed; empty for an entry a store listed

  bool IsDir() const;
  // Lstat of the listed path; a store's entry fails with "SQL control record has no filesystem
  // metadata".
  Result<FileInfo> Info() const;
};

// A whole record served from memory; closing it releases nothing else.
class ControlReader {
 public:
  explicit ControlReader(std::string data) : data_(std::move(data)) {}
  // Copies up to n bytes into buf; 0 at the end.
  size_t Read(char* buf, size_t n);
  // What is left to read.
  std::string_view Rest() const { return std::string_view(data_).substr(pos_); }
  void Close() {}

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Paths given to ControlFiles are data folder / session folder / record name. With a store bound
// the session ID is the name of the record's folder and the record name its last element.
struct ControlFiles {
  std::shared_ptr<ControlStore> Store;

  bool Bound() const { return Store != nullptr; }
  Result<std::string> ReadControl(std::string_view path) const;
  // Unbound: false and no error, nothing written; the caller writes the local record itself.
  // Bound: true and the store's error.
  std::pair<bool, Error> WriteBoundControl(std::string_view path, std::string_view data) const;
  // The session folders of dir: sorted by name when local; bound, the store's sessions, every ID
  // checked by ValidateSessionID (the first invalid one fails the whole call).
  Result<std::vector<controlEntry>> ControlEntries(std::string_view dir) const;
  // The transcript of path's session: bound, the store's messages as JSON Lines (the record name
  // is ignored); unbound, the whole record.
  Result<std::unique_ptr<ControlReader>> ControlTranscriptReader(std::string_view path) const;
};

}  // namespace quelt::session
