/*
 * Routes reads, writes and listings of control records either to the bound store or to local
 * records, depending on whether Store is set. On the bound path a call takes the session ID and
 * record name from the path where it needs them, makes one store call under its own timeout, then
 * cancels that context. Transcripts are turned into one in-memory buffer on both paths, so a
 * reader never goes back to the store or the disk.
 */
#include "session/control_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/json.h"
#include "base/path.h"
#include "session/ids.h"
#include "session/sqlite_store.h"

namespace quelt::session {

namespace {

// The session ID and record name a bound store is asked for: the record's folder name and the
// record's own name; everything before is ignored.
std::pair<std::string, std::string> boundKey(std::string_view path) {
  // For example, "/data/sessions/abc/run_control.json" gives "abc" and "run_control.json".
  return {filepath::Base(filepath::Dir(path)), filepath::Base(path)};
}

}  // namespace

bool controlEntry::IsDir() const { return (type & S_IFMT) == S_IFDIR; }

Result<FileInfo> controlEntry::Info() const {
  if (dir.empty()) return NewError("SQL control record has no filesystem metadata");
  return Lstat(filepath::Join(dir, name));
}

size_t ControlReader::Read(char* buf, size_t n) {
  // The cap keeps pos_ from passing data_.size(), so the unsigned subtraction cannot wrap. With 10
  // bytes held and pos_ at 8, a read of 4 takes 2 and the next one returns 0.
  const size_t take = std::min(n, data_.size() - pos_);
  if (take > 0) std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

Result<std::string> ControlFiles::ReadControl(std::string_view path) const {
  if (!Bound()) return ReadRecord(Background(), path);
  auto [ctx, cancel] = WithTimeout(Background(), kControlStoreTimeout);
  auto [id, name] = boundKey(path);
  Result<std::string> data = Store->ReadControl(ctx, id, name);
  cancel();
  return data;
}

std::pair<bool, Error> ControlFiles::WriteBoundControl(std::string_view path,
                                                       std::string_view data) const {
  if (!Bound()) return {false, Error()};
  auto [ctx, cancel] = WithTimeout(Background(), kControlStoreTimeout);
  auto [id, name] = boundKey(path);
  Error err = Store->WriteControl(ctx, id, name, data);
  cancel();
  return {true, err};
}

Result<std::vector<controlEntry>> ControlFiles::ControlEntries(std::string_view dir) const {
  std::vector<controlEntry> out;
  if (!Bound()) {
    // Nothing is filtered here: what ReadDir returns is passed on with its type, so callers use
    // IsDir to pick out folders.
    QUELT_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ReadDir(dir));
    out.reserve(entries.size());
    for (DirEntry& e : entries) {
      out.push_back(controlEntry{std::move(e.name), e.type, std::string(dir)});
    }
    return out;
  }
  auto [ctx, cancel] = WithTimeout(Background(), kControlStoreTimeout);
  Result<std::vector<std::string>> ids = Store->ListControlSessions(ctx);
  cancel();
  if (!ids.ok()) return ids.err();
  out.reserve(ids->size());
  for (const std::string& raw : *ids) {
    Result<std::string> id = ValidateSessionID(raw);
    if (!id.ok()) return id.err();
    // The entry takes the ID as ValidateSessionID returned it, not the raw one, and its empty dir
    // makes Info fail instead of looking on disk.
    out.push_back(controlEntry{*id, S_IFDIR, ""});
  }
  return out;
}

Result<std::unique_ptr<ControlReader>> ControlFiles::ControlTranscriptReader(
    std::string_view path) const {
  if (!Bound()) {
    QUELT_ASSIGN_OR_RETURN(std::string data, ReadRecord(Background(), path));
    return std::make_unique<ControlReader>(std::move(data));
  }
  auto [ctx, cancel] = WithTimeout(Background(), kControlStoreTimeout);
  Result<std::vector<provider::Message>> messages =
      Store->ControlTranscript(ctx, boundKey(path).first);
  // The messages are already held in memory, so encoding them below does not count against the
  // store's time limit.
  cancel();
  if (!messages.ok()) return messages.err();
  std::string buf;
  // An empty transcript gives a reader with nothing to read, and one message that fails to encode
  // discards the lines built so far.
  for (const provider::Message& m : *messages) {
    QUELT_ASSIGN_OR_RETURN(std::string line, json::MarshalLine(m));
    buf.append(line);
  }
  return std::make_unique<ControlReader>(std::move(buf));
}

}  // namespace quelt::session
