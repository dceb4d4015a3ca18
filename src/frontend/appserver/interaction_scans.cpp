// The scans the durable approval and question records share: which sessions may hold a record,
// which tool calls a transcript already answers, and a line reader over transcripts.
#include <sys/stat.h>

#include "base/path.h"
#include "frontend/appserver/interactions.h"
#include "provider/message.h"
#include "session/catalog.h"
#include "session/ids.h"

namespace quelt::appserver {

namespace {
constexpr std::chrono::seconds kAbsenceTTL{10};
constexpr size_t kAbsenceLimit = 4096;
constexpr size_t kLineBuffer = 4096;
}  // namespace

// A hit needs the same modification time and an age under kAbsenceTTL: a folder recorded at second
// 100 is known at 109 and unknown at 110. Stale entries stay until record overwrites or clears
// them.
bool pendingFileAbsence::known(std::string_view folder, int64_t mtime_ns, Time now) {
  MutexLock lock(mu_);
  auto it = entries_.find(folder);
  if (it == entries_.end() || it->second.mtime_ns != mtime_ns) return false;
  return now.Sub(it->second.seen) < kAbsenceTTL;
}

void pendingFileAbsence::record(std::string_view folder, int64_t mtime_ns, Time now) {
  MutexLock lock(mu_);
  // The size is tested before the insert, so 4096 entries still admit one more; at 4097 the next
  // call drops them all and keeps just its own.
  if (entries_.size() > kAbsenceLimit) entries_.clear();
  entries_.insert_or_assign(std::string(folder), entry{mtime_ns, now});
}

pendingFileAbsence& approvalFileAbsence() {
  // Allocated once and not destroyed, so the cache stays usable while other statics are torn down
  // at exit.
  static pendingFileAbsence* cache = new pendingFileAbsence();
  return *cache;
}

pendingFileAbsence& askUserFileAbsence() {
  static pendingFileAbsence* cache = new pendingFileAbsence();
  return *cache;
}

Result<std::string> InteractionStore::sessionFolder(std::string_view id) const {
  return session::SessionDir(sessionsDir_, id);
}

Result<std::vector<std::string>> InteractionStore::controlSessionIDs(
    const Context& ctx, std::string_view root, std::string_view record) const {
  if (!controls_.Bound()) return session::RecordSessionIDs(ctx, root, record);
  // The bound listing runs under its own kControlStoreTimeout budget; ctx reaches just the local
  // scan. A store without RecordControlLister is not given the record name, so it cannot narrow
  // its list to that record.
  auto [budget, cancel] = WithTimeout(Background(), session::kControlStoreTimeout);
  Result<std::vector<std::string>> ids =
      dynamic_cast<RecordControlLister*>(controls_.Store.get())
          ? dynamic_cast<RecordControlLister*>(controls_.Store.get())
                ->ListControlSessionsForRecord(budget, record)
          : controls_.Store->ListControlSessions(budget);
  cancel();
  return ids;
}

Result<std::vector<std::string>> InteractionStore::controlEntryIDs(std::string_view root) const {
  QUELT_ASSIGN_OR_RETURN(std::vector<session::controlEntry> entries,
                         controls_.ControlEntries(root));
  std::vector<std::string> ids;
  for (session::controlEntry& e : entries) {
    if (e.IsDir()) ids.push_back(std::move(e.name));
  }
  return ids;
}

Result<std::vector<std::string>> InteractionStore::sessionFolders(std::string_view root) const {
  QUELT_ASSIGN_OR_RETURN(std::vector<session::controlEntry> entries,
                         controls_.ControlEntries(root));
  std::vector<std::string> folders;
  for (const session::controlEntry& e : entries) {
    if (!e.IsDir()) continue;
    // Skipping a name that SessionDir rejects keeps one stray folder from failing the whole
    // listing; controlEntryIDs returns such names unchecked.
    Result<std::string> folder = session::SessionDir(root, e.name);
    if (folder.ok()) folders.push_back(std::move(*folder));
  }
  return folders;
}

std::pair<std::set<std::string>, Error> InteractionStore::findControlToolResults(
    const Context& ctx, std::string_view transcript, const std::set<std::string>& wanted) const {
  if (!controls_.Bound()) {
    Result<std::set<std::string>> found = session::FindToolResults(ctx, transcript, wanted);
    if (!found.ok()) return {{}, found.err()};
    return {std::move(*found), Error()};
  }
  std::set<std::string> found;
  if (wanted.empty()) return {found, Error()};
  Error err = visitJSONLLines(transcript, [&](std::string_view line) {
    provider::Message m;
    // A line that does not parse is skipped and the scan goes on.
    if (json::Unmarshal(line, &m)) return true;
    if (m.Role == "tool" && wanted.count(m.ToolCallID)) found.insert(m.ToolCallID);
    // Ends the scan once each wanted id was seen: with two wanted, the first hit gives 1 < 2 and
    // reads on, the second gives 2 < 2 and stops. A repeated result does not count twice, as found
    // is a set.
    return found.size() < wanted.size();
  });
  return {std::move(found), err};
}

bool InteractionStore::sessionFileHasToolResult(const Context& ctx, std::string_view transcript,
                                                std::string_view tool_call_id) const {
  auto [found, err] = findControlToolResults(ctx, transcript, {std::string(tool_call_id)});
  // A failed read counts as unanswered.
  return !err && !found.empty();
}

Error InteractionStore::visitJSONLLines(
    std::string_view transcript, const std::function<bool(std::string_view line)>& visit) const {
  QUELT_ASSIGN_OR_RETURN(std::unique_ptr<session::ControlReader> reader,
                         controls_.ControlTranscriptReader(transcript));
  // Holds the bytes after the last line feed, so a line may span several reads: if one read ends
  // in "cd" and the next starts with "e" and a line feed, visit gets "cde" whole.
  std::string pending;
  char buf[kLineBuffer];
  for (;;) {
    const size_t n = reader->Read(buf, sizeof buf);
    if (n == 0) break;
    pending.append(buf, n);
    size_t start = 0;
    for (size_t nl = pending.find('\n', start); nl != std::string::npos;
         nl = pending.find('\n', start)) {
      // The view points into pending, so visit must not keep it: the erase below and the next
      // append invalidate it.
      std::string_view line(pending.data() + start, nl + 1 - start);
      start = nl + 1;
      if (line.size() > 1 && !visit(line)) {
        reader->Close();
        return {};
      }
    }
    pending.erase(0, start);
  }
  // A last line without a line feed is still handed over; its return value no longer matters.
  if (!pending.empty()) visit(pending);
  reader->Close();
  return {};
}

}  // namespace quelt::appserver
