// The record layer: a session's six records, served from sessions.db once the session is
// imported and from its folder before.
#include <algorithm>
#include <limits>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "fileops/fileops.h"
#include "session/catalog.h"
#include "session/errors.h"
#include "session/ids.h"
#include "session/metadata.h"
#include "session/sqlite_store.h"

namespace quelt::session {
namespace {

constexpr size_t kMaxContextVersions = 10;
constexpr size_t kPreviewRunes = 100;

// Runs a statement for its effect and drops the result, so an UPDATE or DELETE that matches no row
// counts as success. Code that needs the session to exist has to check that separately, as
// requireSessionTx does.
template <class... A>
Error Exec(const Context& ctx, sqlite::DB& db, std::string_view sql, const A&... args) {
  Result<sqlite::ExecResult> r = db.ExecParams(ctx, sql, args...);
  return r.ok() ? Error() : r.err();
}

// Exec through the writer's statement cache when a store is given (hot paths inside WriteTx).
template <class... A>
Error ExecOn(const Context& ctx, sqliteStore* store, sqlite::DB& db, std::string_view sql,
             const A&... args) {
  if (store == nullptr) return Exec(ctx, db, sql, args...);
  // The extra null keeps the array from having zero length when there are no arguments, which
  // standard C++ does not allow. The span stops at sizeof...(A), so the null is not bound.
  const sqlite::Param params[] = {sqlite::Param(args)..., sqlite::Param(nullptr)};
  return store->execCachedTx(ctx, db, sql, std::span<const sqlite::Param>(params, sizeof...(A)));
}

template <class... A>
Result<int64_t> QueryIntCached(const Context& ctx, sqliteStore& store, sqlite::DB& db,
                               std::string_view sql, const A&... args) {
  const sqlite::Param params[] = {sqlite::Param(args)..., sqlite::Param(nullptr)};
  return store.queryIntCachedTx(ctx, db, sql, std::span<const sqlite::Param>(params, sizeof...(A)));
}

// A record absent from the database is reported as a missing file, so callers can treat it like
// one that is absent from the session folder.
const Error& NotFound() { return fileops::ErrFileNotFound; }

// One run of the run-control record, as far as its row needs it.
struct runColumns {
  std::string State;
  int64_t StartedAt = 0;
  std::string Model;
};
QUELT_JSON_RECORD(runColumns, (State, "state"), (StartedAt, "started_at"), (Model, "model"));

// One pending approval or question, as far as its row needs it.
struct interactionColumns {
  std::string CallID;
  std::string OpID;
  std::string BatchID;
};
QUELT_JSON_RECORD(interactionColumns, (CallID, "call_id"), (OpID, "op_id"), (BatchID, "batch_id"));

using Members = std::map<std::string, json::RawMessage>;

// Compact JSON with members in key order, bytes of nested raw values kept apart from compaction.
Result<std::string> EncodeMembers(const Members& members) {
  return json::Marshal(members, json::EncodeOptions{.escape_html = false});
}

// Any name other than the approvals record maps to the questions table, so callers must check the
// name first. SQL cannot bind a table name as a parameter; joining it into the statement works
// because the result is one of two fixed words.
std::string_view InteractionTable(std::string_view name) {
  return name == kApprovalsRecord ? "pending_approvals" : "pending_questions";
}

// The run-control document as its rows need it, read in one pass: the members beside "runs" as
// they are, and the text of each run, viewed in the document. A "runs" that is not an object is
// kept as its text; a document that is not an object only marks itself.
struct runControlDocument {
  Members header;
  std::optional<std::string_view> runsText;  // "runs" when it is not an object
  bool hasRuns = false;
  bool notObject = false;
  // Views into the decoded text, which therefore has to outlive this struct.
  std::map<std::string, std::string_view, std::less<>> runs;
};

// Notes a wrong shape in the struct instead of failing, so that WriteRunControlTx can choose the
// error. A value of the wrong kind is still skipped or read, which leaves the reader behind it.
void DecodeJSON(json::Reader& r, runControlDocument& doc) {
  if (r.Peek() != json::Kind::kObject) {
    doc.notObject = true;
    r.Skip();
    return;
  }
  r.ForEachMember([&](std::string_view key) {
    if (key != "runs") {
      doc.header[std::string(key)] = json::RawMessage(std::string(r.RawValue()));
      return;
    }
    // A later "runs" replaces an earlier one, as a later member does.
    doc.hasRuns = true;
    doc.runs.clear();
    doc.runsText.reset();
    if (r.Peek() != json::Kind::kObject) {
      doc.runsText = r.RawValue();
      return;
    }
    r.ForEachMember([&](std::string_view run_id) {
      std::string id(run_id);
      doc.runs[std::move(id)] = r.RawValue();
    });
  });
}

// Writes the record's rows: the header, and of the runs only those whose payload changed (a new
// run is inserted, a run gone from the document deleted). The rows are those a rewrite of every
// run would leave.
Error WriteRunControlTx(const Context& ctx, sqlite::DB& tx, std::string_view id,
                        std::string_view data) {
  runControlDocument doc;
  if (Error err = json::Unmarshal(data, &doc)) return NewRecordContentError(err);
  if (doc.notObject) {
    // The decoder's own words for what is wrong.
    Members header;
    return NewRecordContentError(json::Unmarshal(data, &header));
  }
  // Covers a missing "runs" and one of the wrong kind by decoding its text into a map just to get
  // the decoder's error: {} decodes the empty text, {"runs":5} decodes 5. A null is left out here
  // and gets its own message below.
  if (!doc.hasRuns || (doc.runsText && *doc.runsText != "null")) {
    std::map<std::string, json::RawMessage> runs;
    return NewRecordContentError(json::Unmarshal(doc.runsText.value_or(""), &runs));
  }
  if (doc.runsText) return NewRecordContentError(NewError("run control requires runs map"));
  QUELT_ASSIGN_OR_RETURN(std::string header_json, EncodeMembers(doc.header));

  // Must stay alive until the loop over doc.runs is done, because before points into its rows.
  QUELT_ASSIGN_OR_RETURN(
      sqlite::Rows stored,
      tx.Query(ctx, "SELECT run_id,payload_json FROM runs WHERE session_id=?", id));
  // Views into the rows read.
  std::map<std::string_view, std::string_view> before;
  for (const sqlite::Row& row : stored.rows) before.emplace(row[0].Bytes(), row[1].Bytes());
  // Runs gone from the document are deleted first. With a and b stored and a document that holds a
  // changed b and a new c, this loop removes a, and the next one updates b and inserts c.
  for (const auto& [run_id, payload] : before) {
    if (doc.runs.contains(run_id)) continue;
    QUELT_RETURN_IF_ERROR(
        Exec(ctx, tx, "DELETE FROM runs WHERE session_id=? AND run_id=?", id, run_id));
  }
  for (const auto& [run_id, payload] : doc.runs) {
    auto old = before.find(run_id);
    // Payloads are compared byte for byte, so a run that differs just in spacing is written again.
    // An unchanged run is skipped before it is decoded.
    if (old != before.end() && old->second == payload) continue;
    runColumns cols;
    if (Error err = json::Unmarshal(payload, &cols)) return NewRecordContentError(err);
    const std::string model(TrimSpace(cols.Model));
    if (old == before.end()) {
      QUELT_RETURN_IF_ERROR(Exec(ctx, tx,
                                 "INSERT INTO runs(session_id,run_id,state,started_at,model,"
                                 "payload_json) VALUES(?,?,?,?,?,?)",
                                 id, run_id, cols.State, cols.StartedAt, model, payload));
    } else {
      QUELT_RETURN_IF_ERROR(Exec(ctx, tx,
                                 "UPDATE runs SET state=?,started_at=?,model=?,payload_json=? "
                                 "WHERE session_id=? AND run_id=?",
                                 cols.State, cols.StartedAt, model, payload, id, run_id));
    }
  }
  // Written even when no run changed. A non-null run_header_json is what tells readRecord that the
  // record exists, so a document with an empty runs map is still found.
  return Exec(ctx, tx, "UPDATE sessions SET activity_dirty=1,run_header_json=? WHERE id=?",
              header_json, id);
}

Error WriteInteractionsTx(const Context& ctx, sqlite::DB& tx, std::string_view id,
                          std::string_view name, std::string_view data) {
  std::vector<json::RawMessage> entries;
  if (Error err = json::Unmarshal(data, &entries)) return NewRecordContentError(err);
  const std::string table(InteractionTable(name));
  // Replaces the whole list: the old rows go, then the new ones follow with their list index as
  // position. An entry refused halfway leaves the table incomplete, so this has to run in a
  // transaction that the returned error rolls back.
  QUELT_RETURN_IF_ERROR(Exec(ctx, tx, "DELETE FROM " + table + " WHERE session_id=?", id));
  std::set<std::string> seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    interactionColumns cols;
    if (Error err = json::Unmarshal(entries[i].bytes, &cols)) return NewRecordContentError(err);
    if (cols.CallID.empty()) {
      return NewRecordContentError(NewError("interaction call_id required"));
    }
    if (!seen.insert(cols.CallID).second) {
      return NewRecordContentError(Errorf("interaction call_id %q appears twice", cols.CallID));
    }
    QUELT_RETURN_IF_ERROR(Exec(ctx, tx,
                               "INSERT INTO " + table +
                                   "(session_id,call_id,position,op_id,batch_id,payload_json) "
                                   "VALUES(?,?,?,?,?,?)",
                               id, cols.CallID, static_cast<int64_t>(i), cols.OpID, cols.BatchID,
                               entries[i].bytes));
  }
  return {};
}

// The session folder, its ID and the data folder of a record path.
struct RecordPath {
  std::string dir, id, root, name;
};
// For /data/s1/metadata.json this gives name metadata.json, dir /data/s1, id s1 and root /data.
// The ID is the folder's name and has to pass validation, so a path with an invalid one fails
// before a store is opened.
Result<RecordPath> SplitRecordPath(std::string_view path) {
  RecordPath p;
  p.name = filepath::Base(path);
  p.dir = filepath::Dir(path);
  QUELT_ASSIGN_OR_RETURN(p.id, ValidateSessionID(filepath::Base(p.dir)));
  p.root = filepath::Dir(p.dir);
  return p;
}

// Walks a JSON-lines file from the session folder, forwards in chunks or backwards from a full
// copy in memory. Blank lines are passed over, and a visitor that returns false ends the walk
// without an error.
Error VisitLegacyFile(const Context& ctx, std::string_view path, bool reverse,
                      const MessageVisitor& visitor) {
  auto visit_line = [&](std::string_view line) { return TrimSpace(line).empty() || visitor(line); };
  if (reverse) {
    QUELT_ASSIGN_OR_RETURN(std::string data, ReadFile(path));
    size_t end = data.size();
    while (true) {
      // With end at 0, end - 1 would wrap around and the search would start from the file's end
      // again. For "a\nb\n" the lines come as an empty one, b, then a: end goes from 4 to 3 to 1,
      // and finding no further newline ends the loop after a.
      const size_t nl = end == 0 ? std::string::npos : data.rfind('\n', end - 1);
      const size_t start = nl == std::string::npos ? 0 : nl + 1;
      QUELT_RETURN_IF_ERROR(ctx.Err());
      if (!visit_line(std::string_view(data).substr(start, end - start))) return {};
      if (nl == std::string::npos) return {};
      end = nl;
    }
  }
  QUELT_ASSIGN_OR_RETURN(File file, fileops::OpenShared(path));
  std::string line;
  char buf[4096];
  while (true) {
    Result<size_t> n = file.Read(std::span<char>(buf, sizeof buf));
    if (!n.ok()) {
      // End of file arrives as an error. Text still held in line is then a last line without a
      // newline and is visited too; the visitor's answer no longer matters.
      if (!Is(n.err(), ErrEOF)) return n.err();
      if (line.empty()) return {};
      QUELT_RETURN_IF_ERROR(ctx.Err());
      visit_line(line);
      return {};
    }
    std::string_view chunk(buf, *n);
    size_t pos = 0;
    while (pos < chunk.size()) {
      const size_t nl = chunk.find('\n', pos);
      if (nl == std::string_view::npos) {
        line.append(chunk.substr(pos));
        break;
      }
      line.append(chunk.substr(pos, nl - pos));
      pos = nl + 1;
      QUELT_RETURN_IF_ERROR(ctx.Err());
      // The visitor gets a view of line, which is cleared and reused next, so it has to copy what
      // it wants to keep.
      if (!visit_line(line)) return {};
      line.clear();
    }
  }
}

}  // namespace

// Turns "/plan do it" into "do it". The trimmed text stays whole if it does not start with a
// slash, if nothing follows the command ("/plan"), or if a blank comes right after the slash ("/
// do it"), where blank is 1.
std::string stripLeadingSkillCommand(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty() || trimmed.front() != '/') return std::string(trimmed);
  const size_t blank = trimmed.find_first_of(" \t\r\n");
  if (blank == std::string_view::npos || blank == 1) return std::string(trimmed);
  return std::string(TrimSpace(trimmed.substr(blank + 1)));
}

std::string previewText(const provider::Message& msg) {
  if (msg.Role != "user") return "";
  std::string text = stripLeadingSkillCommand(msg.TextContent());
  if (utf8::RuneCount(text) <= kPreviewRunes) return text;
  size_t pos = 0;
  // Adds up the byte sizes of the first 100 code points, so the cut does not split a UTF-8
  // sequence. A text of 101 code points becomes the first 100 plus the dots.
  for (size_t i = 0; i < kPreviewRunes; ++i) pos += utf8::DecodeRune(text, pos).size;
  return text.substr(0, pos) + "...";
}

// Reads JSON values one after another with optional whitespace between them, so a message may span
// lines. Empty text gives an empty list, and one bad message fails the whole read. A value without
// an end is passed on as it is, for Unmarshal to describe the error.
Result<std::vector<provider::Message>> decodeStoredMessages(std::string_view data) {
  std::vector<provider::Message> out;
  size_t pos = 0;
  while (true) {
    while (pos < data.size() && IsSpace(static_cast<unsigned char>(data[pos]))) ++pos;
    if (pos >= data.size()) return out;
    size_t end = json::ValueEnd(data, pos);
    if (end == std::string_view::npos) end = data.size();
    provider::Message msg;
    QUELT_RETURN_IF_ERROR(json::Unmarshal(data.substr(pos, end - pos), &msg));
    out.push_back(std::move(msg));
    pos = end;
  }
}

// A generation of 0 or less selects the archive table, a positive one the context rows of that
// generation. Numbering starts at 0, so the target should hold no rows yet: replaceArchiveTx
// deletes first, and replaceContextTx passes a new generation.
Error insertMessagesTx(const Context& ctx, sqlite::DB& tx, std::string_view id, int64_t generation,
                       const std::vector<provider::Message>& messages) {
  const bool archive = generation <= 0;
  QUELT_ASSIGN_OR_RETURN(
      sqlite::Stmt stmt,
      tx.Prepare(ctx, archive ? "INSERT INTO messages(session_id,seq,role,tool_call_id,created_at,"
                                "payload_json) VALUES(?,?,?,?,?,?)"
                              : "INSERT INTO context_messages(session_id,generation,position,role,"
                                "tool_call_id,payload_json) VALUES(?,?,?,?,?,?)"));
  for (size_t i = 0; i < messages.size(); ++i) {
    const provider::Message& m = messages[i];
    QUELT_ASSIGN_OR_RETURN(std::string payload, json::Marshal(m));
    const int64_t index = static_cast<int64_t>(i);
    Error bind = archive ? stmt.BindAll(id, index, m.Role, m.ToolCallID, m.Timestamp, payload)
                         : stmt.BindAll(id, generation, index, m.Role, m.ToolCallID, payload);
    QUELT_RETURN_IF_ERROR(bind);
    QUELT_RETURN_IF_ERROR(stmt.Step(ctx).err());
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    QUELT_RETURN_IF_ERROR(stmt.Reset());
  }
  return {};
}

// Swaps the whole archive and recomputes the columns derived from it. They have to use the same
// measures as appendMessageTx, which adds to them: JSON bytes, the number of user messages, and
// the first user preview that is not empty.
Error replaceArchiveTx(const Context& ctx, sqlite::DB& tx, std::string_view id,
                       const std::vector<provider::Message>& messages) {
  QUELT_RETURN_IF_ERROR(Exec(ctx, tx, "DELETE FROM messages WHERE session_id=?", id));
  QUELT_RETURN_IF_ERROR(insertMessagesTx(ctx, tx, id, 0, messages));
  std::string preview;
  int64_t user_turns = 0;
  int64_t bytes = 0;
  for (const provider::Message& m : messages) {
    QUELT_ASSIGN_OR_RETURN(std::string payload, json::Marshal(m));
    bytes += static_cast<int64_t>(payload.size());
    if (m.Role != "user") continue;
    ++user_turns;
    if (preview.empty()) preview = previewText(m);
  }
  // archive_exists is set even for an empty list, so visit can tell an empty archive from an
  // absent one.
  return Exec(ctx, tx,
              "UPDATE sessions SET activity_dirty=1,archive_exists=1,preview=?,user_turn_count=?,"
              "history_bytes=?,history_revision=history_revision+1 WHERE id=?",
              preview, user_turns, bytes, id);
}

// Ends in one of three ways. If the stored messages equal the new ones, nothing is written; if
// they are a proper prefix, the rest is added to the current generation; otherwise a new
// generation is written. With a and b stored, the list a, b, c adds c at position 2, while a, c
// opens the next generation with both.
Error replaceContextTx(const Context& ctx, sqlite::DB& tx, std::string_view id,
                       const std::vector<provider::Message>& messages) {
  QUELT_ASSIGN_OR_RETURN(
      sqlite::Row row,
      tx.QueryRow(ctx, "SELECT context_generation,context_versions_json FROM sessions WHERE id=?",
                  id));
  const int64_t generation = row[0].Int64();
  const std::string versions_json = row[1].Text();
  if (generation > 0) {
    QUELT_ASSIGN_OR_RETURN(sqlite::Rows stored,
                           tx.Query(ctx,
                                    "SELECT payload_json FROM context_messages WHERE session_id=? "
                                    "AND generation=? ORDER BY position",
                                    id, generation));
    // A stored list longer than the new one cannot be its prefix; testing this first also keeps
    // messages[i] within range.
    bool prefix = stored.rows.size() <= messages.size();
    for (size_t i = 0; prefix && i < stored.rows.size(); ++i) {
      QUELT_ASSIGN_OR_RETURN(std::string payload, json::Marshal(messages[i]));
      prefix = stored.rows[i][0].Bytes() == payload;
    }
    if (prefix) {
      // Returns without raising history_revision, as the history is the same.
      if (stored.rows.size() == messages.size()) return {};
      std::vector<provider::Message> rest(messages.begin() + stored.rows.size(), messages.end());
      QUELT_ASSIGN_OR_RETURN(
          sqlite::Stmt stmt,
          tx.Prepare(ctx,
                     "INSERT INTO context_messages(session_id,generation,position,role,"
                     "tool_call_id,payload_json) VALUES(?,?,?,?,?,?)"));
      int64_t position = static_cast<int64_t>(stored.rows.size());
      for (const provider::Message& m : rest) {
        QUELT_ASSIGN_OR_RETURN(std::string payload, json::Marshal(m));
        QUELT_RETURN_IF_ERROR(
            stmt.BindAll(id, generation, position++, m.Role, m.ToolCallID, payload));
        QUELT_RETURN_IF_ERROR(stmt.Step(ctx).err());
        QUELT_RETURN_IF_ERROR(stmt.Reset());
      }
      return Exec(ctx, tx, "UPDATE sessions SET history_revision=history_revision+1 WHERE id=?",
                  id);
    }
  }
  if (generation == std::numeric_limits<int64_t>::max()) {
    return Errorf("session %s has context generation %d, which cannot advance", id, generation);
  }
  const int64_t next = generation + 1;
  QUELT_RETURN_IF_ERROR(insertMessagesTx(ctx, tx, id, next, messages));
  std::vector<int64_t> versions;
  QUELT_RETURN_IF_ERROR(json::Unmarshal(versions_json, &versions));
  versions.push_back(next);
  if (versions.size() > kMaxContextVersions) {
    // Keeps the newest ten: with 1 to 11 in the list, 1 is erased. The new generation was pushed
    // last, so it is among those kept, and front() below has an element to return.
    versions.erase(versions.begin(), versions.end() - kMaxContextVersions);
  }
  // An empty vector encodes as null; the column holds a JSON array.
  QUELT_ASSIGN_OR_RETURN(std::string list, json::Marshal(versions));
  QUELT_RETURN_IF_ERROR(Exec(ctx, tx,
                             "UPDATE sessions SET context_generation=?,context_versions_json=?,"
                             "history_revision=history_revision+1 WHERE id=?",
                             next, list, id));
  return Exec(ctx, tx, "DELETE FROM context_messages WHERE session_id=? AND generation<?", id,
              versions.front());
}

namespace {

// Stores the document text as given and copies a few of its fields into columns. If the session is
// missing, both updates match no row and report no error, so WriteRecord and appendMessageTx run
// requireSessionTx first.
Error writeMetadataTx(const Context& ctx, sqliteStore* store, sqlite::DB& tx, std::string_view id,
                      std::string_view data) {
  metadataRecord record;
  if (Error err = json::Unmarshal(data, &record)) return NewRecordContentError(err);
  const SessionMetadata& md = record.Metadata;
  const std::string project = md.Project ? md.Project->ProjectID : std::string();
  QUELT_RETURN_IF_ERROR(ExecOn(ctx, store, tx,
                               "UPDATE sessions SET metadata_json=?,updated_at=? WHERE id=?", data,
                               md.UpdatedAt, id));
  // Setting an indexed column rewrites its index entries even when the value stays, so the
  // listing columns are only set when they change (most commits only touch the time).
  return ExecOn(ctx, store, tx,
                "UPDATE sessions SET title=?,project_id=?,archived=?,activity_at=? WHERE id=? AND "
                "(title IS NOT ? OR project_id IS NOT ? OR archived IS NOT ? OR activity_at IS NOT "
                "?)",
                md.Title, project, md.Archived, md.ActivityAt, id, md.Title, project, md.Archived,
                md.ActivityAt);
}

}  // namespace

// Picks the writer by record name, inside the caller's transaction. Content that cannot be decoded
// is wrapped by NewRecordContentError, while failures of the database statements pass through as
// they are.
Error writeRecordTx(const Context& ctx, sqlite::DB& tx, std::string_view id, std::string_view name,
                    std::string_view data) {
  if (name == kMetadataRecord) return writeMetadataTx(ctx, nullptr, tx, id, data);
  if (name == kArchiveRecord || name == kContextRecord) {
    Result<std::vector<provider::Message>> messages = decodeStoredMessages(data);
    if (!messages.ok()) return NewRecordContentError(messages.err());
    return name == kArchiveRecord ? replaceArchiveTx(ctx, tx, id, *messages)
                                  : replaceContextTx(ctx, tx, id, *messages);
  }
  if (name == kRunControlRecord) return WriteRunControlTx(ctx, tx, id, data);
  if (name == kApprovalsRecord || name == kQuestionsRecord) {
    return WriteInteractionsTx(ctx, tx, id, name, data);
  }
  return NewError("unsupported session record");
}

// Looks for the row inside the write transaction, where no other writer can remove it before the
// writes that follow. A missing row means that the session was deleted; its ID then moves from
// importedIDs to deletedIDs, so the two sets agree with the table.
Error sqliteStore::requireSessionTx(const Context& ctx, sqlite::DB& tx, std::string_view id) {
  Result<int64_t> row = QueryIntCached(ctx, *this, tx, "SELECT 1 FROM sessions WHERE id=?", id);
  if (row.ok()) return {};
  // Other failures, such as a cancelled query, say nothing about the row and must not mark the
  // session as deleted.
  if (!Is(row.err(), sqlite::ErrNoRows)) return row.err();
  MutexLock lock(importMu);
  importedIDs.erase(std::string(id));
  deletedIDs.insert(std::string(id));
  return ErrSessionDeleted;
}

Error sqliteStore::deleteSession(const Context& ctx, std::string_view id, const TxCheck& ready) {
  QUELT_RETURN_IF_ERROR(WriteTx(ctx, [&](sqlite::DB& tx) -> Error {
    // The caller's check shares the transaction with the delete, so what it saw still holds when
    // the row goes; its error stops the deletion.
    if (ready) QUELT_RETURN_IF_ERROR(ready(ctx, tx));
    return Exec(ctx, tx, "DELETE FROM sessions WHERE id=?", id);
  }));
  // The sets change after the transaction has succeeded. Done earlier, a failed delete would leave
  // an existing session marked as deleted.
  MutexLock lock(importMu);
  importedIDs.erase(std::string(id));
  deletedIDs.insert(std::string(id));
  return {};
}

// Rebuilds a record's document from its rows. The archive and context records are not handled here
// and end in the error at the bottom; ReadRecord sends them through visit.
Result<std::string> sqliteStore::readRecord(const Context& ctx, std::string_view id,
                                            std::string_view name) {
  QUELT_ASSIGN_OR_RETURN(sqlite::PooledDB conn, rdb->Acquire(ctx));
  if (name == kMetadataRecord) {
    Result<sqlite::Row> row = conn->QueryRow(
        ctx, "SELECT metadata_json FROM sessions WHERE id=? AND metadata_json IS NOT NULL", id);
    if (!row.ok()) return Is(row.err(), sqlite::ErrNoRows) ? NotFound() : row.err();
    return (*row)[0].Text();
  }
  if (name == kRunControlRecord) {
    Result<sqlite::Row> row = conn->QueryRow(
        ctx, "SELECT run_header_json FROM sessions WHERE id=? AND run_header_json IS NOT NULL", id);
    if (!row.ok()) return Is(row.err(), sqlite::ErrNoRows) ? NotFound() : row.err();
    Members header;
    QUELT_RETURN_IF_ERROR(json::Unmarshal((*row)[0].Text(), &header));
    QUELT_ASSIGN_OR_RETURN(
        sqlite::Rows runs,
        conn->Query(ctx, "SELECT run_id,payload_json FROM runs WHERE session_id=?", id));
    Members run_map;
    for (const sqlite::Row& r : runs.rows) run_map[r[0].Text()] = json::RawMessage(r[1].Text());
    std::string runs_json = "{}";
    if (!run_map.empty()) {
      QUELT_ASSIGN_OR_RETURN(runs_json, EncodeMembers(run_map));
    }
    // Set even without runs, as {}. WriteRunControlTx refuses a document that lacks "runs", so
    // this keeps what is read here fit to be written back.
    header["runs"] = json::RawMessage(runs_json);
    return EncodeMembers(header);
  }
  if (name == kApprovalsRecord || name == kQuestionsRecord) {
    QUELT_ASSIGN_OR_RETURN(
        sqlite::Rows rows,
        conn->Query(ctx,
                    "SELECT payload_json FROM " + std::string(InteractionTable(name)) +
                        " WHERE session_id=? ORDER BY position",
                    id));
    // An empty list leaves no rows when written, so it reads back as a missing record and not as
    // [].
    if (rows.rows.empty()) return NotFound();
    std::string out = "[";
    for (size_t i = 0; i < rows.rows.size(); ++i) {
      if (i > 0) out += ",";
      out += rows.rows[i][0].Bytes();
    }
    out += "]";
    return json::Compact(out, false);
  }
  return NewError("unsupported session record");
}

Error sqliteStore::visit(const Context& ctx, std::string_view id, std::string_view name,
                         bool reverse, const MessageVisitor& visitor) {
  const bool context_view = name == kContextRecord;
  QUELT_ASSIGN_OR_RETURN(sqlite::PooledDB conn, rdb->Acquire(ctx));
  // A generation of 0 or an archive_exists of 0 means that there is no such view, which is
  // reported as not found. A view that exists but holds no messages succeeds without a call to the
  // visitor.
  Result<sqlite::Row> exists =
      conn->QueryRow(ctx,
                     context_view ? "SELECT context_generation FROM sessions WHERE id=?"
                                  : "SELECT archive_exists FROM sessions WHERE id=?",
                     id);
  if (!exists.ok()) return Is(exists.err(), sqlite::ErrNoRows) ? NotFound() : exists.err();
  if ((*exists)[0].Int64() == 0) return NotFound();
  const std::string order = reverse ? "DESC" : "ASC";
  Result<sqlite::Stmt> stmt =
      context_view
          ? conn->Prepare(ctx,
                          "SELECT payload_json FROM context_messages WHERE session_id=? AND "
                          "generation=(SELECT context_generation FROM sessions WHERE id=?) ORDER "
                          "BY position " +
                              order)
          : conn->Prepare(
                ctx, "SELECT payload_json FROM messages WHERE session_id=? ORDER BY seq " + order);
  if (!stmt.ok()) return stmt.err();
  // The context query takes the ID twice, once for the rows and once to look up the current
  // generation, so rows kept from older generations stay out.
  QUELT_RETURN_IF_ERROR(context_view ? stmt->BindAll(id, id) : stmt->BindAll(id));
  while (true) {
    QUELT_ASSIGN_OR_RETURN(bool has_row, stmt->Step(ctx));
    if (!has_row) return {};
    const std::string payload = stmt->ColumnText(0);
    if (!visitor(payload)) return {};
  }
}

// Decides whether the database or the folder serves a record. With create, the session is ensured
// in the store and store is set; without it, a null store tells the caller to read the file at the
// path.
Result<RecordLocation> recordStore(const Context& ctx, std::string_view path, bool create) {
  QUELT_ASSIGN_OR_RETURN(RecordPath p, SplitRecordPath(path));
  if (!create) {
    QUELT_ASSIGN_OR_RETURN(bool absent, databaseAbsent(p.root));
    if (absent) return RecordLocation{nullptr, p.id};
  }
  QUELT_ASSIGN_OR_RETURN(StoreRef store, openSQLite(ctx, p.root));
  if (create) {
    QUELT_RETURN_IF_ERROR(store->ensureSession(ctx, p.dir));
    return RecordLocation{store, p.id};
  }
  QUELT_ASSIGN_OR_RETURN(bool imported, store->imported(ctx, p.id));
  if (!imported) return RecordLocation{nullptr, p.id};
  return RecordLocation{store, p.id};
}

Result<std::string> ReadRecord(const Context& ctx, std::string_view path) {
  const std::string name = filepath::Base(path);
  if (!IsRecordName(name)) return ReadFile(path);
  QUELT_ASSIGN_OR_RETURN(RecordLocation loc, recordStore(ctx, path, false));
  if (!loc.store) return ReadFile(path);
  if (name == kArchiveRecord || name == kContextRecord) {
    std::string out;
    Error err = loc.store->visit(ctx, loc.id, name, false, [&out](std::string_view payload) {
      out.append(payload);
      out.push_back('\n');
      return true;
    });
    if (err) return err;
    return out;
  }
  return loc.store->readRecord(ctx, loc.id, name);
}

Error WriteRecord(const Context& ctx, std::string_view path, std::string_view data) {
  const std::string name = filepath::Base(path);
  if (!IsRecordName(name)) return NewError("unsupported session record");
  QUELT_ASSIGN_OR_RETURN(RecordLocation loc, recordStore(ctx, path, true));
  QUELT_RETURN_IF_ERROR(loc.store->WriteTx(ctx, [&](sqlite::DB& tx) -> Error {
    // recordStore ran before this transaction, so the session may have been deleted in between.
    // Without the check, an UPDATE would match no row and the write would still report success.
    QUELT_RETURN_IF_ERROR(loc.store->requireSessionTx(ctx, tx, loc.id));
    return writeRecordTx(ctx, tx, loc.id, name, data);
  }));
  const std::string dir = filepath::Dir(path);
  // Comes after the commit, and a folder that cannot be made is not reported, since the record is
  // already stored by then.
  if (MkdirAll(dir, 0700).ok()) writeSessionSentinel(dir);
  return {};
}

Error DeleteRecord(const Context& ctx, std::string_view path) {
  const std::string name = filepath::Base(path);
  QUELT_ASSIGN_OR_RETURN(RecordLocation loc, recordStore(ctx, path, true));
  const std::string& id = loc.id;
  return loc.store->WriteTx(ctx, [&](sqlite::DB& tx) -> Error {
    // Clearing the JSON is not enough: the columns copied from it go back to their defaults as
    // well, or they would still describe the deleted document.
    if (name == kMetadataRecord) {
      return Exec(ctx, tx,
                  "UPDATE sessions SET metadata_json=NULL,title='',project_id='',archived=0,"
                  "activity_at=0,updated_at=0 WHERE id=?",
                  id);
    }
    if (name == kArchiveRecord) {
      QUELT_RETURN_IF_ERROR(Exec(ctx, tx, "DELETE FROM messages WHERE session_id=?", id));
      return Exec(ctx, tx,
                  "UPDATE sessions SET archive_exists=0,preview='',user_turn_count=0,"
                  "history_bytes=0,history_revision=history_revision+1 WHERE id=?",
                  id);
    }
    if (name == kContextRecord) {
      // Removes the rows of every generation, which the return to generation 0 needs: the next
      // append opens generation 1 again and must not meet old rows there.
      QUELT_RETURN_IF_ERROR(Exec(ctx, tx, "DELETE FROM context_messages WHERE session_id=?", id));
      return Exec(ctx, tx,
                  "UPDATE sessions SET context_generation=0,context_versions_json='[]',"
                  "history_revision=history_revision+1 WHERE id=?",
                  id);
    }
    if (name == kApprovalsRecord || name == kQuestionsRecord) {
      return Exec(ctx, tx,
                  "DELETE FROM " + std::string(InteractionTable(name)) + " WHERE session_id=?", id);
    }
    // The run-control record ends here too: it can be replaced through WriteRecord but not deleted
    // by this function.
    return NewError("unsupported session record deletion");
  });
}

Error VisitRecordMessages(const Context& ctx, std::string_view path, bool reverse,
                          const MessageVisitor& visitor) {
  QUELT_ASSIGN_OR_RETURN(RecordLocation loc, recordStore(ctx, path, false));
  if (loc.store) return loc.store->visit(ctx, loc.id, filepath::Base(path), reverse, visitor);
  return VisitLegacyFile(ctx, path, reverse, visitor);
}

namespace {

// The statements of one append, inside the caller's write transaction.
Error appendMessageTx(const Context& ctx, sqliteStore& store, sqlite::DB& tx, const std::string& id,
                      const provider::Message& msg, const std::string& payload) {
  const int64_t size = static_cast<int64_t>(payload.size());
  QUELT_RETURN_IF_ERROR(store.requireSessionTx(ctx, tx, id));
  QUELT_ASSIGN_OR_RETURN(
      int64_t generation,
      QueryIntCached(ctx, store, tx, "SELECT context_generation FROM sessions WHERE id=?", id));
  // The session has no context yet. An empty list makes replaceContextTx open generation 1 without
  // rows, and the number is read again for the insert below.
  if (generation == 0) {
    QUELT_RETURN_IF_ERROR(replaceContextTx(ctx, tx, id, {}));
    QUELT_ASSIGN_OR_RETURN(
        generation,
        QueryIntCached(ctx, store, tx, "SELECT context_generation FROM sessions WHERE id=?", id));
  }
  // The position is computed within the insert: with 0 and 1 taken, the new row gets 2. An
  // aggregate without GROUP BY returns a row even when nothing matches, so the first message is
  // inserted too, and COALESCE gives it 0.
  QUELT_RETURN_IF_ERROR(ExecOn(ctx, &store, tx,
                               "INSERT INTO context_messages(session_id,generation,position,role,"
                               "tool_call_id,payload_json) SELECT ?,?,COALESCE(MAX(position)+1,0),"
                               "?,?,? FROM context_messages WHERE session_id=? AND generation=?",
                               id, generation, msg.Role, msg.ToolCallID, payload, id, generation));
  QUELT_RETURN_IF_ERROR(ExecOn(ctx, &store, tx,
                               "INSERT INTO messages(session_id,seq,role,tool_call_id,created_at,"
                               "payload_json) SELECT ?,COALESCE(MAX(seq)+1,0),?,?,?,? FROM "
                               "messages WHERE session_id=?",
                               id, msg.Role, msg.ToolCallID, msg.Timestamp, payload, id));
  const bool user = msg.Role == "user";
  // activity_dirty is indexed: setting it again to 1 would rewrite its index page.
  QUELT_RETURN_IF_ERROR(
      ExecOn(ctx, &store, tx,
             "UPDATE sessions SET activity_dirty=1 WHERE id=? AND activity_dirty IS NOT 1", id));
  // The preview is filled once, by the first user message that yields one; previewText returns an
  // empty string for other roles, which leaves the column empty. The size added is that of the
  // JSON, as in replaceArchiveTx.
  return ExecOn(ctx, &store, tx,
                "UPDATE sessions SET archive_exists=1,"
                "history_revision=history_revision+1,history_bytes=history_bytes+?,"
                "user_turn_count=user_turn_count+?,preview=CASE WHEN preview='' THEN ? ELSE "
                "preview END WHERE id=?",
                size, user ? 1 : 0, previewText(msg), id);
}

}  // namespace

Result<int64_t> appendStoredMessage(const Context& ctx, std::string_view path,
                                    const provider::Message& msg) {
  QUELT_ASSIGN_OR_RETURN(RecordLocation loc, recordStore(ctx, path, true));
  // Encoded before the transaction starts, so a message that cannot be encoded fails without
  // taking the write lock.
  QUELT_ASSIGN_OR_RETURN(std::string payload, json::Marshal(msg));
  QUELT_RETURN_IF_ERROR(loc.store->WriteTx(ctx, [&](sqlite::DB& tx) -> Error {
    return appendMessageTx(ctx, *loc.store, tx, loc.id, msg, payload);
  }));
  return static_cast<int64_t>(payload.size());
}

// Reports two outcomes: an error Result is a failure of the append as a whole, while metadataErr
// in a successful one means that the message was stored and the metadata was not. Callers have to
// look at both.
Result<StoredAppend> appendStoredMessageWithMetadata(const Context& ctx, std::string_view path,
                                                     const provider::Message& msg,
                                                     std::string_view metadata) {
  QUELT_ASSIGN_OR_RETURN(RecordLocation loc, recordStore(ctx, path, true));
  QUELT_ASSIGN_OR_RETURN(std::string payload, json::Marshal(msg));
  StoredAppend out;
  out.size = static_cast<int64_t>(payload.size());
  QUELT_RETURN_IF_ERROR(loc.store->WriteTx(ctx, [&](sqlite::DB& tx) -> Error {
    QUELT_RETURN_IF_ERROR(appendMessageTx(ctx, *loc.store, tx, loc.id, msg, payload));
    // A failed metadata write must not take the message with it.
    QUELT_RETURN_IF_ERROR(tx.Exec(ctx, "SAVEPOINT append_metadata"));
    // The error is kept in out and not returned from the lambda, since returning it would undo the
    // message as well.
    out.metadataErr = writeMetadataTx(ctx, loc.store.get(), tx, loc.id, metadata);
    // ROLLBACK TO undoes the metadata updates but leaves the savepoint open, so the RELEASE that
    // follows is needed in both cases.
    if (out.metadataErr) QUELT_RETURN_IF_ERROR(tx.Exec(ctx, "ROLLBACK TO append_metadata"));
    return tx.Exec(ctx, "RELEASE append_metadata");
  }));
  if (!out.metadataErr) {
    const std::string dir = filepath::Dir(path);
    if (MkdirAll(dir, 0700).ok()) writeSessionSentinel(dir);
  }
  return out;
}

Error replaceStoredViews(const Context& ctx, std::string_view path,
                         const std::vector<provider::Message>& current,
                         const std::vector<provider::Message>& archive) {
  QUELT_ASSIGN_OR_RETURN(RecordLocation loc, recordStore(ctx, path, true));
  // One transaction covers both views, so they change together or not at all; a failure on the
  // archive also undoes the new context.
  return loc.store->WriteTx(ctx, [&](sqlite::DB& tx) -> Error {
    QUELT_RETURN_IF_ERROR(loc.store->requireSessionTx(ctx, tx, loc.id));
    QUELT_RETURN_IF_ERROR(replaceContextTx(ctx, tx, loc.id, current));
    return replaceArchiveTx(ctx, tx, loc.id, archive);
  });
}

// Empties the session but keeps its row, and leaves its runs, approvals and questions as they are.
// history_revision goes up instead of back to 0, so a value seen before the clear does not come
// back.
Error clearStoredSession(const Context& ctx, std::string_view path) {
  QUELT_ASSIGN_OR_RETURN(RecordLocation loc, recordStore(ctx, path, true));
  const std::string& id = loc.id;
  return loc.store->WriteTx(ctx, [&](sqlite::DB& tx) -> Error {
    QUELT_RETURN_IF_ERROR(loc.store->requireSessionTx(ctx, tx, id));
    QUELT_RETURN_IF_ERROR(Exec(ctx, tx, "DELETE FROM messages WHERE session_id=?", id));
    QUELT_RETURN_IF_ERROR(Exec(ctx, tx, "DELETE FROM context_messages WHERE session_id=?", id));
    return Exec(ctx, tx,
                "UPDATE sessions SET metadata_json=NULL,context_generation=0,"
                "context_versions_json='[]',archive_exists=0,preview='',user_turn_count=0,"
                "history_bytes=0,title='',project_id='',archived=0,activity_at=0,updated_at=0,"
                "history_revision=history_revision+1,activity_dirty=1 WHERE id=?",
                id);
  });
}

// A bad path, a missing database, a session not imported and a failed query yield 0 just as an
// empty history does, so callers cannot take 0 as proof of one.
int64_t storedHistoryBytes(const Context& ctx, std::string_view path) {
  Result<RecordPath> p = SplitRecordPath(path);
  if (!p.ok() || !HasDatabase(p->root)) return 0;
  Result<StoreRef> store = openSQLite(ctx, p->root);
  if (!store.ok()) return 0;
  Result<sqlite::PooledDB> conn = (*store)->rdb->Acquire(ctx);
  if (!conn.ok()) return 0;
  // Adds the archive's running byte count to the bytes of the current context generation, so a
  // message held in both views counts twice. A sum over no rows is NULL, which would make the
  // whole result NULL without COALESCE.
  Result<sqlite::Row> row = (*conn)->QueryRow(
      ctx,
      "SELECT history_bytes + COALESCE((SELECT sum(octet_length(payload_json)) FROM "
      "context_messages WHERE session_id=sessions.id AND "
      "generation=sessions.context_generation),0) FROM sessions WHERE id=? AND imported=1",
      p->id);
  return row.ok() ? (*row)[0].Int64() : 0;
}

}  // namespace quelt::session
