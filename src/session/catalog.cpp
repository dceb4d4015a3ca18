#include "session/catalog.h"

#include <algorithm>
#include <map>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/utf8.h"
#include "fileops/fileops.h"
#include "session/activity.h"
#include "session/errors.h"
#include "session/ids.h"
#include "session/manager.h"
#include "session/sqlite_store.h"

namespace quelt::session {
namespace {

constexpr std::string_view kApprovalBatchMarker = "\"approval_batch_id\"";

std::string CutRunes(std::string_view text, size_t runes) {
  if (utf8::RuneCount(text) <= runes) return std::string(text);
  size_t pos = 0;
  for (size_t i = 0; i < runes; ++i) pos += utf8::DecodeRune(text, pos).size;
  return std::string(text.substr(0, pos)) + "...";
}

// The imported session IDs of the database.
Result<std::set<std::string>> ImportedIDs(const Context& ctx, sqliteStore& store) {
  QUELT_ASSIGN_OR_RETURN(sqlite::PooledDB conn, store.rdb->Acquire(ctx));
  QUELT_ASSIGN_OR_RETURN(sqlite::Rows rows,
                         conn->Query(ctx, "SELECT id FROM sessions WHERE imported=1"));
  std::set<std::string> ids;
  for (const sqlite::Row& row : rows.rows) ids.insert(row[0].Text());
  return ids;
}

}  // namespace

std::string sessionPathPrefix(std::string_view root) {
  std::string prefix = filepath::Clean(root);
  if (!prefix.ends_with('/')) prefix += '/';
  return prefix;
}

bool metadataListable(const SessionMetadata& md) {
  if (!TrimSpace(md.Title).empty() || !TrimSpace(md.ReasoningEffort).empty()) return true;
  if (md.Remote && !TrimSpace(md.Remote->DeviceID).empty() &&
      !TrimSpace(md.Remote->SessionID).empty()) {
    return true;
  }
  if (md.Project && !TrimSpace(md.Project->ProjectID).empty()) return true;
  return md.Goal && !TrimSpace(md.Goal->Objective).empty();
}

std::string sessionTitle(std::string_view id, std::string_view preview) {
  std::string title = CutRunes(preview, 60);
  struct Channel {
    std::string_view colon, underscore, prefix;
  };
  for (const Channel& c :
       {Channel{"wechat:", "wechat_", "微信 · "}, Channel{"feishu:", "feishu_", "飞书 · "},
        Channel{"dingtalk:", "dingtalk_", "钉钉 · "}}) {
    if (id.starts_with(c.colon) || id.starts_with(c.underscore)) {
      return std::string(c.prefix) + title;
    }
  }
  return title;
}

std::string sessionDisplayTitle(std::string_view id, std::string_view title,
                                std::string_view preview) {
  const std::string_view trimmed = TrimSpace(title);
  const bool placeholder =
      trimmed.empty() || trimmed == "对话" || trimmed == "新对话" || trimmed == "远程对话";
  if (placeholder && !TrimSpace(preview).empty()) return sessionTitle(id, preview);
  return std::string(trimmed);
}

int64_t legacyTranscriptTime(std::string_view dir) {
  for (std::string_view name : {kContextRecord, kArchiveRecord}) {
    if (Result<FileInfo> info = Stat(filepath::Join(dir, name)); info.ok()) {
      return fileTimeMillis(info->mtime_sec, info->mtime_nsec);
    }
  }
  return 0;
}

namespace {

// Whether decoding the metadata document straight into a row could set a member the metadata
// has no key for and the row does not set itself ("models", "cumulative_usage"). Keys match
// without regard to ASCII case, may be spelt with escapes, and may spell s as the long s (U+017F),
// which the decoder folds to s.
bool MayHoldRowOnlyKeys(std::string_view body) {
  if (body.find('\\') != std::string_view::npos) return true;
  if (body.find("\xC5\xBF") != std::string_view::npos) return true;
  for (std::string_view key : {std::string_view("models"), std::string_view("cumulative_usage")}) {
    for (size_t i = 0; i + key.size() <= body.size(); ++i) {
      if (AsciiEqualFold(body.substr(i, key.size()), key)) return true;
    }
  }
  return false;
}

// The members a row shares with the metadata, as decoding the same document into the row gives
// them: both records read these keys with the same types and rules.
void CopySharedMetadata(const SessionMetadata& meta, WebSession& row) {
  row.CollaborationMode = meta.CollaborationMode;
  row.AgentProfile = meta.AgentProfile;
  row.ActivityMessageID = meta.ActivityMessageID;
  row.ActivityAt = meta.ActivityAt;
  row.ActivityRevision = meta.ActivityRevision;
  row.ActivityRunID = meta.ActivityRunID;
  row.Revision = meta.Revision;
  row.MutationID = meta.MutationID;
  row.LiteraturePaperID = meta.LiteraturePaperID;
  row.Model = meta.Model;
  row.ReasoningEffort = meta.ReasoningEffort;
  row.ForkedFromID = meta.ForkedFromID;
  row.ForkedFromTitle = meta.ForkedFromTitle;
  row.ForkRootID = meta.ForkRootID;
  row.ForkedFromMessageIndex = meta.ForkedFromMessageIndex;
  row.Project = meta.Project;
  row.Remote = meta.Remote;
  row.Usage = meta.Usage;
  row.Goal = meta.Goal;
  row.Archived = meta.Archived;
  row.ArchivedAt = meta.ArchivedAt;
}

}  // namespace

WebSession webSessionRow(std::string_view dir, std::string_view id, std::string_view body,
                         const SessionMetadata& meta, bool decoded, std::string_view preview,
                         int64_t count) {
  WebSession row;
  // The row takes the document's members as stored. They are the metadata's own, already
  // decoded, unless the document holds a key only the row knows; a list builds one row per
  // conversation, so the second decode is spared where it cannot change the row.
  if (decoded) {
    if (MayHoldRowOnlyKeys(body)) {
      json::Unmarshal(body, &row).IgnoreError();
    } else {
      CopySharedMetadata(meta, row);
    }
  }
  row.ID = std::string(id);
  row.Title = sessionDisplayTitle(id, meta.Title, preview);
  row.Preview = std::string(preview);
  row.TurnCount = count;
  row.CreatedAt = meta.CreatedAt;
  row.UpdatedAt = meta.UpdatedAt;
  if (row.CreatedAt <= 0 || row.UpdatedAt <= 0) {
    const int64_t legacy = legacyTranscriptTime(dir);
    if (legacy > 0) {
      if (row.CreatedAt <= 0) row.CreatedAt = legacy;
      if (row.UpdatedAt <= 0) row.UpdatedAt = legacy;
    }
  }
  return row;
}

Result<bool> sqliteStore::hasSession(const Context& ctx, std::string_view id) {
  QUELT_ASSIGN_OR_RETURN(sqlite::PooledDB conn, rdb->Acquire(ctx));
  Result<sqlite::Row> row = conn->QueryRow(ctx, "SELECT 1 FROM sessions WHERE id=?", id);
  if (row.ok()) return true;
  if (Is(row.err(), sqlite::ErrNoRows)) return false;
  return row.err();
}

Result<int64_t> sqliteStore::historyStamp(const Context& ctx, std::string_view id) {
  QUELT_ASSIGN_OR_RETURN(sqlite::PooledDB conn, rdb->Acquire(ctx));
  QUELT_ASSIGN_OR_RETURN(
      sqlite::Row row, conn->QueryRow(ctx, "SELECT history_revision FROM sessions WHERE id=?", id));
  return row[0].Int64();
}

Result<std::vector<WebSession>> Manager::sqliteCatalog(const Context& ctx) {
  // The stored texts of every row go into one buffer: a list reads three texts per
  // conversation, and one allocation each would cost more than reading them.
  struct storedRow {
    size_t id, body, preview, end;  // offsets into text
    int64_t count = 0;
  };
  std::string text;
  std::vector<storedRow> stored;
  std::map<std::string, std::vector<std::string>> by_session;
  {
    QUELT_ASSIGN_OR_RETURN(StoreRef store, openSQLite(ctx, dataDir));
    QUELT_ASSIGN_OR_RETURN(sqlite::PooledDB conn, store->rdb->Acquire(ctx));
    QUELT_ASSIGN_OR_RETURN(
        sqlite::Stmt stmt,
        conn->Prepare(
            ctx,
            "SELECT id,COALESCE(metadata_json,'{}'),preview,user_turn_count FROM sessions "
            "WHERE imported=1 ORDER BY updated_at DESC,id"));
    while (true) {
      QUELT_ASSIGN_OR_RETURN(bool has_row, stmt.Step(ctx));
      if (!has_row) break;
      const std::string_view id = stmt.ColumnTextView(0);
      if (id.starts_with(".")) continue;
      storedRow row{text.size(), 0, 0, 0, stmt.ColumnInt64(3)};
      text += id;
      row.body = text.size();
      text += stmt.ColumnTextView(1);
      row.preview = text.size();
      text += stmt.ColumnTextView(2);
      row.end = text.size();
      stored.push_back(row);
    }
    QUELT_ASSIGN_OR_RETURN(sqlite::Rows models,
                           conn->Query(ctx,
                                       "SELECT DISTINCT session_id,model FROM runs WHERE model<>'' "
                                       "ORDER BY session_id,model"));
    for (const sqlite::Row& row : models.rows) by_session[row[0].Text()].push_back(row[1].Text());
  }

  // Decoding the metadata and building the rows is most of a long list's cost and each row
  // stands alone, so the rows are built in shares on several threads, each into its own slot.
  const std::string prefix = sessionPathPrefix(dataDir);
  std::vector<WebSession> out(stored.size());
  std::vector<uint8_t> listed(stored.size(), 0);
  ForEachShare(stored.size(), 256, [&](size_t begin, size_t end) {
    std::string dir = prefix;
    for (size_t i = begin; i < end; ++i) {
      const storedRow& row = stored[i];
      const std::string_view all = text;
      const std::string_view id = all.substr(row.id, row.body - row.id);
      const std::string_view body = all.substr(row.body, row.preview - row.body);
      const std::string_view preview = all.substr(row.preview, row.end - row.preview);
      SessionMetadata meta;
      const bool decoded = !json::Unmarshal(body, &meta);
      if (!decoded) meta = SessionMetadata{};
      if (preview.empty() && !metadataListable(meta)) continue;
      // Stored IDs are single path elements (they passed ValidateSessionID).
      dir.resize(prefix.size());
      dir += id;
      out[i] = webSessionRow(dir, id, body, meta, decoded, preview, row.count);
      listed[i] = 1;
    }
  });
  size_t kept = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!listed[i]) continue;
    WebSession& row = out[i];
    if (auto it = by_session.find(row.ID); it != by_session.end()) {
      row.Models = it->second;
    } else if (!row.Model.empty()) {
      row.Models = {row.Model};
    }
    if (kept != i) out[kept] = std::move(row);
    ++kept;
  }
  out.resize(kept);
  return out;
}

namespace {

// What the stored rows say about one dirty session that is not loaded.
enum class dirtyVerdict {
  kLeave,    // stays dirty, nothing to do now
  kClean,    // nothing newer than the recorded activity: mark clean
  kRecover,  // recovery is due: load the session and let it recover
  kFailed,   // a read failed: the whole recovery returns err
};
struct dirtyOutcome {
  dirtyVerdict verdict = dirtyVerdict::kLeave;
  Error err;
};

// What the database holds about one dirty session: its metadata record, its newest activity
// time and its user messages.
struct dirtyRows {
  metadataRecord record;
  int64_t newest = 0;
  std::vector<provider::Message> users;
};

// Reads one session's rows with the two statements prepared on a reader connection (reset
// afterwards, so they serve the next session). Sets the outcome when the rows already decide it.
dirtyRows ReadDirtySession(const Context& ctx, sqlite::Stmt& newest_stmt, sqlite::Stmt& users_stmt,
                           const std::string& id, const std::string& body, dirtyOutcome& out) {
  dirtyRows rows;
  auto failed = [&out](Error err) { out = {dirtyVerdict::kFailed, std::move(err)}; };
  out = {dirtyVerdict::kLeave, {}};
  if (json::Unmarshal(body, &rows.record)) return rows;
  {
    if (Error err = newest_stmt.BindAll(id, id)) {
      failed(err);
      return rows;
    }
    Result<bool> row = newest_stmt.Step(ctx);
    if (row.ok() && *row) rows.newest = newest_stmt.ColumnInt64(0);
    newest_stmt.Reset().IgnoreError();
    if (!row.ok() || !*row) {
      failed(row.ok() ? Error(sqlite::ErrNoRows) : row.err());
      return rows;
    }
  }
  if (rows.newest == 0 || rows.newest < rows.record.Metadata.ActivityAt) {
    out = {dirtyVerdict::kClean, {}};
    return rows;
  }
  if (Error err = users_stmt.BindAll(id)) {
    failed(err);
    return rows;
  }
  while (true) {
    Result<bool> row = users_stmt.Step(ctx);
    if (!row.ok()) {
      users_stmt.Reset().IgnoreError();
      failed(row.err());
      return rows;
    }
    if (!*row) break;
    provider::Message msg;
    if (!json::Unmarshal(users_stmt.ColumnTextView(0), &msg)) rows.users.push_back(std::move(msg));
  }
  users_stmt.Reset().IgnoreError();
  out = {dirtyVerdict::kRecover, {}};  // until the facts say otherwise
  return rows;
}

// Decides a session whose rows did not: from its activity facts (which read the folder's run
// control record, and with it maybe the database: no reader connection may be held here).
void JudgeDirtySession(const Context& ctx, const dirtyRows& rows, const std::string& dir,
                       dirtyOutcome& out) {
  Result<std::vector<activityFact>> facts =
      activityFacts(ctx, visitActivityMessages(rows.users), nullptr, dir,
                    rows.record.Metadata.ActivityRevision == 0);
  if (!facts.ok()) {
    out = {dirtyVerdict::kLeave, {}};
  } else if (!activityRecoveryPending(*facts, rows.record)) {
    out = {dirtyVerdict::kClean, {}};
  }
}

// Marks the sessions clean in one transaction: after a start every session written since the
// last recovery is dirty, and one commit each would make the first list wait for thousands of
// flushes. A mark lost to a crash only leaves its session to be looked at again.
Error MarkCleanBatch(const Context& ctx, sqliteStore& store, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  return store.WriteTx(ctx, [&](sqlite::DB& tx) -> Error {
    QUELT_ASSIGN_OR_RETURN(sqlite::Stmt stmt,
                           tx.Prepare(ctx, "UPDATE sessions SET activity_dirty=0 WHERE id=?"));
    for (const std::string& id : ids) {
      QUELT_RETURN_IF_ERROR(stmt.BindAll(id));
      QUELT_RETURN_IF_ERROR(stmt.Step(ctx).err());
      QUELT_RETURN_IF_ERROR(stmt.Reset());
    }
    return {};
  });
}

}  // namespace

Error Manager::recoverCatalogActivity(const Context& ctx) {
  QUELT_ASSIGN_OR_RETURN(StoreRef store, openSQLite(ctx, dataDir));
  std::vector<std::pair<std::string, std::string>> dirty;
  {
    QUELT_ASSIGN_OR_RETURN(sqlite::PooledDB conn, store->rdb->Acquire(ctx));
    QUELT_ASSIGN_OR_RETURN(sqlite::Rows rows,
                           conn->Query(ctx,
                                       "SELECT id,COALESCE(metadata_json,'{}') FROM sessions "
                                       "WHERE imported=1 AND activity_dirty=1"));
    for (const sqlite::Row& row : rows.rows) dirty.emplace_back(row[0].Text(), row[1].Text());
  }
  if (dirty.empty()) return {};

  // The reads of each session stand alone, so they run in shares on several threads (each with
  // a reader connection of its own); what they found is then acted on here, in the order of the
  // rows, as if the sessions had been looked at one by one.
  std::vector<dirtyOutcome> outcomes(dirty.size());
  const std::string prefix = sessionPathPrefix(dataDir);
  ForEachShare(dirty.size(), 64, [&](size_t begin, size_t end) {
    constexpr size_t kChunk = 64;
    for (size_t chunk = begin; chunk < end; chunk += kChunk) {
      const size_t chunk_end = std::min(end, chunk + kChunk);
      // A session whose metadata does not decode is left dirty without a read, so a failure to
      // read reaches only the sessions that would have read.
      auto fail_rest = [&](const Error& err) {
        for (size_t i = chunk; i < end; ++i) {
          metadataRecord record;
          outcomes[i] = json::Unmarshal(dirty[i].second, &record)
                            ? dirtyOutcome{dirtyVerdict::kLeave, {}}
                            : dirtyOutcome{dirtyVerdict::kFailed, err};
        }
      };
      std::vector<dirtyRows> rows(chunk_end - chunk);
      {
        Result<sqlite::PooledDB> conn = store->rdb->Acquire(ctx);
        if (!conn.ok()) return fail_rest(conn.err());
        Result<sqlite::Stmt> newest = (*conn)->Prepare(
            ctx,
            "SELECT max(at) FROM (SELECT COALESCE(max(created_at),0) AS at FROM messages WHERE "
            "session_id=? AND role='user' UNION ALL SELECT COALESCE(max(started_at),0) FROM runs "
            "WHERE session_id=?)");
        if (!newest.ok()) return fail_rest(newest.err());
        Result<sqlite::Stmt> users = (*conn)->Prepare(
            ctx,
            "SELECT payload_json FROM messages WHERE session_id=? AND role='user' ORDER BY seq");
        if (!users.ok()) return fail_rest(users.err());
        for (size_t i = chunk; i < chunk_end; ++i) {
          if (Error err = ctx.Err()) return fail_rest(err);
          const auto& [id, body] = dirty[i];
          rows[i - chunk] = ReadDirtySession(ctx, *newest, *users, id, body, outcomes[i]);
        }
      }
      for (size_t i = chunk; i < chunk_end; ++i) {
        if (outcomes[i].verdict != dirtyVerdict::kRecover) continue;
        JudgeDirtySession(ctx, rows[i - chunk], prefix + dirty[i].first, outcomes[i]);
      }
    }
  });

  std::vector<std::string> clean;
  for (size_t i = 0; i < dirty.size(); ++i) {
    const std::string& id = dirty[i].first;
    if (Error err = ctx.Err()) {
      MarkCleanBatch(ctx, *store, clean).IgnoreError();
      return err;
    }
    if (std::shared_ptr<Session> loaded = loadedSession(id)) {
      if (!loaded->RecoverActivity(ctx)) clean.push_back(id);
      continue;
    }
    const dirtyOutcome& outcome = outcomes[i];
    switch (outcome.verdict) {
      case dirtyVerdict::kLeave:
        break;
      case dirtyVerdict::kClean:
        clean.push_back(id);
        break;
      case dirtyVerdict::kFailed:
        MarkCleanBatch(ctx, *store, clean).IgnoreError();
        return outcome.err;
      case dirtyVerdict::kRecover: {
        Result<std::shared_ptr<Session>> session = GetExisting(ctx, "web", id);
        if (!session.ok()) {
          if (fileops::FileMissing(session.err())) break;
          MarkCleanBatch(ctx, *store, clean).IgnoreError();
          return session.err();
        }
        if (Error err = (*session)->RecoverActivity(ctx)) {
          if (Is(err, ErrSessionDeleted)) break;
          MarkCleanBatch(ctx, *store, clean).IgnoreError();
          return err;
        }
        // The mark of a recovered session must not fail unseen.
        MarkCleanBatch(ctx, *store, clean).IgnoreError();
        clean.clear();
        QUELT_RETURN_IF_ERROR(MarkCleanBatch(ctx, *store, {id}));
        break;
      }
    }
  }
  MarkCleanBatch(ctx, *store, clean).IgnoreError();
  return {};
}

Result<std::set<std::string>> FindToolResults(const Context& ctx, std::string_view path,
                                              const std::set<std::string>& wanted) {
  QUELT_ASSIGN_OR_RETURN(RecordLocation loc, recordStore(ctx, path, false));
  std::set<std::string> found;
  if (loc.store) {
    const bool view = filepath::Base(path) == kContextRecord;
    const std::string sql =
        view ? "SELECT 1 FROM context_messages WHERE session_id=? AND role='tool' AND "
               "tool_call_id=? AND generation=(SELECT context_generation FROM sessions WHERE "
               "id=?) LIMIT 1"
             : "SELECT 1 FROM messages WHERE session_id=? AND role='tool' AND tool_call_id=? "
               "LIMIT 1";
    QUELT_ASSIGN_OR_RETURN(sqlite::PooledDB conn, loc.store->rdb->Acquire(ctx));
    for (const std::string& call : wanted) {
      Result<sqlite::Row> row = view ? conn->QueryRow(ctx, sql, loc.id, call, loc.id)
                                     : conn->QueryRow(ctx, sql, loc.id, call);
      if (row.ok()) {
        found.insert(call);
      } else if (!Is(row.err(), sqlite::ErrNoRows)) {
        return row.err();
      }
    }
    return found;
  }
  Error err = VisitRecordMessages(ctx, path, false, [&](std::string_view line) {
    provider::Message msg;
    if (json::Unmarshal(TrimSpace(line), &msg) || msg.Role != "tool") return true;
    if (wanted.contains(msg.ToolCallID)) found.insert(msg.ToolCallID);
    return found.size() < wanted.size();
  });
  if (err) return err;
  return found;
}

Result<std::vector<std::string>> ApprovalBatchTailSessionIDs(const Context& ctx,
                                                             std::string_view root) {
  std::map<std::string, bool> stored;  // imported session -> may end in an approval batch
  if (HasDatabase(root)) {
    QUELT_ASSIGN_OR_RETURN(StoreRef store, openSQLite(ctx, root));
    QUELT_ASSIGN_OR_RETURN(sqlite::PooledDB conn, store->rdb->Acquire(ctx));
    QUELT_ASSIGN_OR_RETURN(
        sqlite::Rows rows,
        conn->Query(ctx,
                    "SELECT s.id,"
                    "COALESCE((SELECT instr(COALESCE(m.payload_json,''),?1)>0 FROM messages m "
                    "WHERE m.session_id=s.id AND +m.role='assistant' ORDER BY m.seq DESC LIMIT "
                    "1),0) OR "
                    "COALESCE((SELECT instr(COALESCE(c.payload_json,''),?1)>0 FROM "
                    "context_messages c WHERE c.session_id=s.id AND "
                    "c.generation=s.context_generation AND +c.role='assistant' ORDER BY "
                    "c.position DESC LIMIT 1),0) "
                    "FROM sessions s WHERE s.imported=1",
                    kApprovalBatchMarker));
    for (const sqlite::Row& row : rows.rows) stored[row[0].Text()] = row[1].Int64() != 0;
  }
  QUELT_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ReadDir(root));
  std::vector<std::string> out;
  for (const DirEntry& entry : entries) {
    if (!entry.IsDir()) continue;
    if (auto it = stored.find(entry.name); it != stored.end() && !it->second) continue;
    if (!IsCanonicalSessionID(entry.name)) continue;
    out.push_back(entry.name);
  }
  return out;
}

Result<std::vector<std::string>> RecordSessionIDs(const Context& ctx, std::string_view root,
                                                  std::string_view name) {
  std::string_view table;
  if (name == kQuestionsRecord) {
    table = "pending_questions";
  } else if (name == kApprovalsRecord) {
    table = "pending_approvals";
  } else {
    return NewError("unsupported interaction record");
  }
  std::set<std::string> out;
  std::set<std::string> imported;
  if (HasDatabase(root)) {
    QUELT_ASSIGN_OR_RETURN(StoreRef store, openSQLite(ctx, root));
    QUELT_ASSIGN_OR_RETURN(imported, ImportedIDs(ctx, *store));
    QUELT_ASSIGN_OR_RETURN(sqlite::PooledDB conn, store->rdb->Acquire(ctx));
    // The table name is one of two constants above, never outside input.
    QUELT_ASSIGN_OR_RETURN(sqlite::Rows rows, conn->Query(ctx, "SELECT DISTINCT session_id FROM " +
                                                                   std::string(table)));
    for (const sqlite::Row& row : rows.rows) out.insert(row[0].Text());
  }
  QUELT_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ReadDir(root));
  for (const DirEntry& entry : entries) {
    if (entry.IsDir() && !imported.contains(entry.name) && IsCanonicalSessionID(entry.name)) {
      out.insert(entry.name);
    }
  }
  return std::vector<std::string>(out.begin(), out.end());
}

// The JSON codecs of the records in "session/catalog.h", compiled once here.
QUELT_JSON_INSTANTIATE(WebSession);

}  // namespace quelt::session
