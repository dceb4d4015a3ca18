#include "session/catalog.h"

#include <algorithm>
#include <map>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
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

template <class... A>
Error ExecWrite(const Context& ctx, sqliteStore& store, std::string_view sql, const A&... args) {
  return store.WriteTx(ctx, [&](sqlite::DB& tx) -> Error {
    Result<sqlite::ExecResult> r = tx.ExecParams(ctx, sql, args...);
    return r.ok() ? Error() : r.err();
  });
}

Error MarkClean(const Context& ctx, sqliteStore& store, const std::string& id) {
  return ExecWrite(ctx, store, "UPDATE sessions SET activity_dirty=0 WHERE id=?", id);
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
      return info->mtime_sec * 1000 + info->mtime_nsec / 1000000;
    }
  }
  return 0;
}

WebSession webSessionRow(std::string_view dir, std::string_view id, std::string_view body,
                         const SessionMetadata& meta, bool decoded, std::string_view preview,
                         int64_t count) {
  WebSession row;
  if (decoded) json::Unmarshal(body, &row).IgnoreError();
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
  QUELT_ASSIGN_OR_RETURN(StoreRef store, openSQLite(ctx, dataDir));
  QUELT_ASSIGN_OR_RETURN(sqlite::PooledDB conn, store->rdb->Acquire(ctx));
  QUELT_ASSIGN_OR_RETURN(
      sqlite::Rows rows,
      conn->Query(ctx,
                  "SELECT id,COALESCE(metadata_json,'{}'),preview,user_turn_count FROM sessions "
                  "WHERE imported=1 ORDER BY updated_at DESC,id"));
  std::vector<WebSession> out;
  for (const sqlite::Row& row : rows.rows) {
    const std::string id = row[0].Text();
    const std::string body = row[1].Text();
    const std::string preview = row[2].Text();
    SessionMetadata meta;
    const bool decoded = !json::Unmarshal(body, &meta);
    if (!decoded) meta = SessionMetadata{};
    if (id.starts_with(".")) continue;
    if (preview.empty() && !metadataListable(meta)) continue;
    out.push_back(webSessionRow(filepath::Join(dataDir, id), id, body, meta, decoded, preview,
                                row[3].Int64()));
  }
  QUELT_ASSIGN_OR_RETURN(sqlite::Rows models,
                         conn->Query(ctx,
                                     "SELECT DISTINCT session_id,model FROM runs WHERE model<>'' "
                                     "ORDER BY session_id,model"));
  std::map<std::string, std::vector<std::string>> by_session;
  for (const sqlite::Row& row : models.rows) by_session[row[0].Text()].push_back(row[1].Text());
  for (WebSession& row : out) {
    if (auto it = by_session.find(row.ID); it != by_session.end()) {
      row.Models = it->second;
    } else if (!row.Model.empty()) {
      row.Models = {row.Model};
    }
  }
  return out;
}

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
  for (const auto& [id, body] : dirty) {
    QUELT_RETURN_IF_ERROR(ctx.Err());
    if (std::shared_ptr<Session> loaded = loadedSession(id)) {
      if (!loaded->RecoverActivity(ctx)) MarkClean(ctx, *store, id).IgnoreError();
      continue;
    }
    metadataRecord record;
    if (json::Unmarshal(body, &record)) continue;
    int64_t newest;
    std::vector<provider::Message> users;
    {
      QUELT_ASSIGN_OR_RETURN(sqlite::PooledDB conn, store->rdb->Acquire(ctx));
      QUELT_ASSIGN_OR_RETURN(
          sqlite::Row row,
          conn->QueryRow(ctx,
                         "SELECT max(at) FROM (SELECT COALESCE(max(created_at),0) AS at FROM "
                         "messages WHERE session_id=? AND role='user' UNION ALL SELECT "
                         "COALESCE(max(started_at),0) FROM runs WHERE session_id=?)",
                         id, id));
      newest = row[0].Int64();
      if (newest == 0 || newest < record.Metadata.ActivityAt) {
        MarkClean(ctx, *store, id).IgnoreError();
        continue;
      }
      QUELT_ASSIGN_OR_RETURN(
          sqlite::Rows rows,
          conn->Query(ctx,
                      "SELECT payload_json FROM messages WHERE session_id=? AND role='user' "
                      "ORDER BY seq",
                      id));
      for (const sqlite::Row& r : rows.rows) {
        provider::Message msg;
        if (!json::Unmarshal(r[0].Bytes(), &msg)) users.push_back(std::move(msg));
      }
    }
    const std::string dir = filepath::Join(dataDir, id);
    Result<std::vector<activityFact>> facts = activityFacts(
        ctx, visitActivityMessages(users), nullptr, dir, record.Metadata.ActivityRevision == 0);
    if (!facts.ok()) continue;
    if (!activityRecoveryPending(*facts, record)) {
      MarkClean(ctx, *store, id).IgnoreError();
      continue;
    }
    Result<std::shared_ptr<Session>> session = GetExisting(ctx, "web", id);
    if (!session.ok()) {
      if (fileops::FileMissing(session.err())) continue;
      return session.err();
    }
    if (Error err = (*session)->RecoverActivity(ctx)) {
      if (Is(err, ErrSessionDeleted)) continue;
      return err;
    }
    QUELT_RETURN_IF_ERROR(MarkClean(ctx, *store, id));
  }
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

}  // namespace quelt::session
