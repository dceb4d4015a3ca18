// Read paths over a conversation's history that never load it into its Session: streaming the
// transcript, display windows, transcript stamps, metadata snapshots and context estimates.
#include <algorithm>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileops/fileops.h"
#include "session/errors.h"
#include "session/ids.h"
#include "session/manager.h"

namespace quelt::session {
namespace {

// Limits for one RefreshProjectionBatch transaction, so that a long transcript is projected in
// several short writes instead of one long one.
constexpr int kProjectionBatchRows = 256;
constexpr size_t kProjectionBatchBytes = 4194304;
// The number of sessions whose estimate is kept in contextEstimates.
constexpr size_t kMaxContextEstimates = 64;
// Messages visited between two looks at the context's cancellation.
constexpr int kCancelCheckEvery = 64;

// The offset and limit are already clamped to the total, so they can be used in a loop or a query
// as they are; info is the part that goes back to the caller.
struct WindowBounds {
  int64_t offset = 0;
  int64_t limit = 0;
  protocol::MessageWindowInfo info;
};

// Turns a request into bounds over total shown messages. With total 10 and limit 3 but no offset,
// it starts at 7 and reports more before and none after. A limit of zero or less means everything
// from the offset on.
WindowBounds ComputeWindow(const protocol::MessageWindowRequest& req, int64_t total) {
  int64_t start = 0;
  if (req.Offset) {
    start = *req.Offset;
  } else if (req.Limit > 0 && req.Limit < total) {
    start = total - req.Limit;  // the newest page
  }
  WindowBounds w;
  // An offset outside the range gives an edge, not an error: with total 10, an offset of 12
  // becomes 10 and the limit then becomes 0.
  w.offset = std::clamp<int64_t>(start, 0, total);
  w.limit = req.Limit > 0 ? std::min(req.Limit, total - w.offset) : total - w.offset;
  w.info.Offset = w.offset;
  w.info.Total = total;
  w.info.HasMoreBefore = w.offset > 0;
  w.info.HasMoreAfter = w.offset + w.limit < total;
  return w;
}

// Runs over a sequence of messages that can be visited twice.
using Replay = std::function<Error(const HistoryVisitor&)>;

// Replays the sequence twice: once to count the shown messages, as the newest page cannot be
// placed without the total, and once to collect. Only the messages of the window are kept. Both
// runs must give the same sequence for the bounds to fit.
Result<DisplayMessageWindow> StreamedWindow(const Replay& replay,
                                            const protocol::MessageWindowRequest& req,
                                            const MessagePredicate& shown) {
  int64_t total = 0;
  QUELT_RETURN_IF_ERROR(replay([&](const provider::Message& m) {
    if (shown(m)) ++total;
    return true;
  }));
  const WindowBounds w = ComputeWindow(req, total);
  DisplayMessageWindow window;
  window.Info = w.info;
  int64_t index = 0;
  bool waiting = false;
  QUELT_RETURN_IF_ERROR(replay([&](const provider::Message& m) {
    // Next is the message directly after an entry, shown or not, so this comes before the shown
    // check. For shown A, hidden h, shown B, the Next of A is h. One message can be the Next of
    // one entry and then an entry itself.
    if (waiting) {
      window.Messages.back().Next = m;
      waiting = false;
    }
    if (shown(m)) {
      if (index >= w.offset && index < w.offset + w.limit) {
        window.Messages.push_back(DisplayMessage{m, std::nullopt});
        waiting = true;
      }
      // Counts shown messages only, in step with total.
      ++index;
    }
    // Goes one message past the window when the last entry still waits for its Next.
    return index < w.offset + w.limit || waiting;
  }));
  return window;
}

// Visits a messages record, skipping lines that do not decode; a missing record is no error.
// Sets *delivered and *stopped for the caller's fallback decision.
Error VisitMessagesContext(const Context& ctx, std::string_view path, const HistoryVisitor& visitor,
                           int64_t* delivered, bool* stopped) {
  Error cancelled;
  auto [ok, err] = visitMessagesJSONL(ctx, path, [&](provider::Message& msg) {
    // The count starts at 0, so a context that is already cancelled stops the visit before the
    // first message.
    if (*delivered % kCancelCheckEvery == 0 && (cancelled = ctx.Err())) return false;
    // Counted before the visitor runs, so a message at which the visitor stops counts as delivered
    // too.
    ++*delivered;
    if (!visitor(msg)) {
      *stopped = true;
      return false;
    }
    return true;
  });
  // To the reader a cancellation looks like a visitor that stopped, so it has to be reported here.
  // The second check catches one that came between two looks.
  if (cancelled) return cancelled;
  if (Error end = ctx.Err()) return end;
  if (!ok && fileops::FileMissing(err)) return {};
  return err;
}

// Stores the verdict of shown in display_visible: -1 is not projected yet, 1 shown, 0 hidden and
// -2 not decodable. Each call handles one batch in a write transaction, and *updated becomes 0
// once no row is left. Later reads use the stored flag without asking shown again, so callers must
// pass the same predicate each time.
Error RefreshProjectionBatch(const Context& ctx, sqliteStore& store, const std::string& id,
                             const MessagePredicate& shown, int* updated) {
  QUELT_RETURN_IF_ERROR(ctx.Err());
  return store.WriteTx(ctx, [&](sqlite::DB& tx) -> Error {
    QUELT_ASSIGN_OR_RETURN(sqlite::Rows rows,
                           tx.Query(ctx,
                                    "SELECT seq,payload_json FROM messages WHERE session_id=? AND "
                                    "display_visible=-1 ORDER BY seq LIMIT ?",
                                    id, kProjectionBatchRows));
    std::vector<std::pair<int64_t, int>> flags;
    size_t bytes = 0;
    for (const sqlite::Row& row : rows.rows) {
      QUELT_RETURN_IF_ERROR(ctx.Err());
      const std::string& payload = row[1].Bytes();
      // The first row is taken whatever its size, otherwise a single payload above the byte limit
      // would stay at -1 and the caller's loop would end without it.
      if (!flags.empty() && bytes + payload.size() > kProjectionBatchBytes) break;
      provider::Message msg;
      // Unmarshal returns an error, so true means the payload did not decode.
      const int flag = json::Unmarshal(payload, &msg) ? -2 : (shown(msg) ? 1 : 0);
      // Checked again after the predicate has run, so that no flag is recorded once the context is
      // cancelled.
      QUELT_RETURN_IF_ERROR(ctx.Err());
      flags.emplace_back(row[0].Int64(), flag);
      bytes += payload.size();
      if (bytes >= kProjectionBatchBytes) break;
    }
    // The update repeats the -1 condition, so it cannot overwrite a flag that is already set.
    for (const auto& [seq, flag] : flags) {
      Result<sqlite::ExecResult> r =
          tx.ExecParams(ctx,
                        "UPDATE messages SET display_visible=? WHERE session_id=? AND seq=? AND "
                        "display_visible=-1",
                        flag, id, seq);
      if (!r.ok()) return r.err();
    }
    *updated = static_cast<int>(flags.size());
    return Error();
  });
}

// The id is bound to the single placeholder of the statement, and the first column of the row is
// the result.
Result<int64_t> QueryInt(const Context& ctx, sqlite::DB& db, std::string_view sql,
                         std::string_view id) {
  QUELT_ASSIGN_OR_RETURN(sqlite::Row row, db.QueryRow(ctx, sql, id));
  return row[0].Int64();
}

// The decodable messages of the session's current context view, in order.
Result<std::vector<provider::Message>> CurrentView(const Context& ctx, sqlite::DB& db,
                                                   std::string_view id) {
  // The subquery picks the session's current generation, so context rows of other generations are
  // left out.
  QUELT_ASSIGN_OR_RETURN(
      sqlite::Rows rows,
      db.Query(ctx,
               "SELECT payload_json FROM context_messages WHERE session_id=? AND "
               "generation=(SELECT context_generation FROM sessions WHERE id=?) ORDER BY position",
               id, id));
  std::vector<provider::Message> view;
  for (const sqlite::Row& row : rows.rows) {
    provider::Message msg;
    if (!json::Unmarshal(row[0].Bytes(), &msg)) view.push_back(std::move(msg));
  }
  return view;
}

}  // namespace

// Gives null for a session that is not in memory and does not load it. The shared pointer keeps
// the session alive after mu is released.
std::shared_ptr<Session> Manager::loadedSession(const std::string& id) {
  MutexLock lock(mu);
  auto it = sessions.find(id);
  return it == sessions.end() ? nullptr : it->second;
}

// Has three outcomes. A set store means the history is read from SQLite. A null store with dir and
// id filled means the caller reads the record files instead. Anything else is an error.
Result<Manager::HistoryStore> Manager::readHistoryStore(const Context& ctx, std::string_view raw) {
  HistoryStore out;
  QUELT_ASSIGN_OR_RETURN(out.dir, SessionDir(dataDir, raw));
  out.id = filepath::Base(out.dir);
  QUELT_RETURN_IF_ERROR(StorageErr());
  // Comes before the database is opened, so a missing folder ends here with the error of Stat,
  // which ReadDisplayWindow can turn into an empty window.
  QUELT_RETURN_IF_ERROR(Stat(out.dir).err());
  QUELT_ASSIGN_OR_RETURN(StoreRef store, openSQLite(ctx, dataDir));
  Error err = store->ensureSession(ctx, out.dir);
  if (!err) {
    out.store = store;
    return out;
  }
  // Records whose content the store cannot take are no failure: the result goes back without a
  // store.
  if (As<recordContentError>(err) != nullptr) return out;
  if (Is(err, ErrSessionDeleted)) return errSessionGone;
  return err;
}

// Tries the loaded history first, then the archive record, then the context record. A visitor that
// returns false ends the visit without an error.
Error Manager::VisitHistory(const Context& ctx, std::string_view raw_id,
                            const HistoryVisitor& visitor) {
  QUELT_ASSIGN_OR_RETURN(std::string dir, SessionDir(dataDir, raw_id));
  const std::string id = filepath::Base(dir);
  if (std::shared_ptr<Session> session = loadedSession(id)) {
    // Runs over a local vector, and loadedSession has released mu by now, so the visitor is not
    // called under the manager's lock.
    if (std::optional<std::vector<provider::Message>> history = session->loadedHistory()) {
      for (size_t i = 0; i < history->size(); ++i) {
        if (i % kCancelCheckEvery == 0) QUELT_RETURN_IF_ERROR(ctx.Err());
        if (!visitor((*history)[i])) return {};
      }
      return {};
    }
  }
  int64_t delivered = 0;
  bool stopped = false;
  Error err =
      VisitMessagesContext(ctx, filepath::Join(dir, kArchiveRecord), visitor, &delivered, &stopped);
  // The context record is used only when the archive gave no message at all, because it is missing
  // or empty. Falling back after even one delivered message would hand the visitor parts of both
  // records.
  if (err || stopped || delivered > 0) return err;
  return VisitMessagesContext(ctx, filepath::Join(dir, kContextRecord), visitor, &delivered,
                              &stopped);
}

// The stamp has two forms. With a store, only archive.ModTime is set, and it holds the history
// revision, not a time. With files, it holds the size and time of both records. Use it to compare,
// not to show a date.
Result<TranscriptStampValue> Manager::TranscriptStamp(const Context& ctx, std::string_view raw_id) {
  QUELT_ASSIGN_OR_RETURN(std::string dir, SessionDir(dataDir, raw_id));
  const std::string archive = filepath::Join(dir, kArchiveRecord);
  QUELT_ASSIGN_OR_RETURN(RecordLocation loc, recordStore(ctx, archive, false));
  TranscriptStampValue stamp;
  if (loc.store) {
    QUELT_ASSIGN_OR_RETURN(sqlite::PooledDB conn, loc.store->rdb->Acquire(ctx));
    QUELT_ASSIGN_OR_RETURN(
        stamp.archive.ModTime,
        QueryInt(ctx, *conn, "SELECT history_revision FROM sessions WHERE id=?", loc.id));
    return stamp;
  }
  auto file_stamp = [](const std::string& path) {
    Result<FileInfo> info = Stat(path);
    // A record that cannot be read gives an empty stamp instead of an error, so a session without
    // one of the files still gets a stamp.
    if (!info.ok()) return FileStamp{};
    return FileStamp{info->size, fileTimeNanos(info->mtime_sec, info->mtime_nsec)};
  };
  stamp.compact = file_stamp(filepath::Join(dir, kContextRecord));
  stamp.archive = file_stamp(archive);
  return stamp;
}

Result<SessionMetadata> Manager::ReadMetadataSnapshot(const Context& ctx, std::string_view raw_id) {
  // Runs for loaded sessions too, so a missing folder or a deleted session is an error even while
  // a Session object is still in memory.
  QUELT_ASSIGN_OR_RETURN(HistoryStore hs, readHistoryStore(ctx, raw_id));
  if (std::shared_ptr<Session> session = loadedSession(hs.id)) {
    MetadataResult r = session->ReadMetadata(ctx);
    if (r.Err) return r.Err;
    return r.Metadata;
  }
  QUELT_ASSIGN_OR_RETURN(metadataRecord record, readMetadataRecord(ctx, hs.dir));
  return record.Metadata;
}

Result<DisplayMessageWindow> Manager::streamedWindow(const Context& ctx, std::string_view id,
                                                     const protocol::MessageWindowRequest& req,
                                                     const MessagePredicate& shown) {
  return StreamedWindow([&](const HistoryVisitor& visit) { return VisitHistory(ctx, id, visit); },
                        req, shown);
}

// A session that does not exist gives an empty window. With a store, the window comes from the
// display flags in SQLite; without one, it is streamed from the history.
Result<DisplayMessageWindow> Manager::ReadDisplayWindow(const Context& ctx, std::string_view raw_id,
                                                        const protocol::MessageWindowRequest& req,
                                                        const MessagePredicate& shown) {
  Result<HistoryStore> hs = readHistoryStore(ctx, raw_id);
  if (!hs.ok()) {
    // An unavailable folder is kept apart, as an empty window would wrongly say that the session
    // has no messages.
    if (Is(hs.err(), ErrNotExist) && !Is(hs.err(), errSessionFolderUnavailable)) {
      return DisplayMessageWindow{};
    }
    return hs.err();
  }
  if (!hs->store) return streamedWindow(ctx, raw_id, req, shown);
  sqliteStore& store = *hs->store;
  const std::string& id = hs->id;

  // A consistent read that finds every row projected; unprojected rows are projected first.
  while (true) {
    QUELT_ASSIGN_OR_RETURN(sqlite::PooledDB conn, store.rdb->Acquire(ctx));
    // In SQLite, reads within one transaction see one state of the database. The check for
    // unprojected rows, the total and the page therefore agree with each other even if messages
    // are appended meanwhile.
    QUELT_ASSIGN_OR_RETURN(sqlite::Tx tx, conn->Begin(ctx, sqlite::TxMode::kDeferred));
    QUELT_ASSIGN_OR_RETURN(
        int64_t unprojected,
        QueryInt(ctx, *conn,
                 "SELECT EXISTS(SELECT 1 FROM messages WHERE session_id=? AND display_visible=-1)",
                 id));
    if (unprojected) {
      // The projection writes in transactions of its own, and this one would not see their flags,
      // so it ends first.
      QUELT_RETURN_IF_ERROR(tx.Rollback());
      // Starts at 1 only to enter the loop, which then runs until a batch finds nothing to flag.
      for (int updated = 1; updated > 0;) {
        updated = 0;
        QUELT_RETURN_IF_ERROR(RefreshProjectionBatch(ctx, store, id, shown, &updated));
      }
      // Starts over with a new transaction, because unprojected rows may have been added since the
      // last batch.
      continue;
    }
    QUELT_ASSIGN_OR_RETURN(
        int64_t has_rows,
        QueryInt(ctx, *conn, "SELECT EXISTS(SELECT 1 FROM messages WHERE session_id=?)", id));
    if (!has_rows) {
      // No transcript rows: the window runs over the current view.
      QUELT_ASSIGN_OR_RETURN(std::vector<provider::Message> view, CurrentView(ctx, *conn, id));
      // The view is in memory by now, so the transaction can end before shown is called on it.
      QUELT_RETURN_IF_ERROR(tx.Commit(ctx));
      return StreamedWindow(
          [&view](const HistoryVisitor& visit) {
            for (const provider::Message& m : view) {
              if (!visit(m)) break;
            }
            return Error();
          },
          req, shown);
    }
    QUELT_ASSIGN_OR_RETURN(
        int64_t total,
        QueryInt(ctx, *conn,
                 "SELECT count(*) FROM messages WHERE session_id=? AND display_visible=1", id));
    const WindowBounds w = ComputeWindow(req, total);
    // The newest page is read from the end. With 1000 shown messages and a limit of 50, descending
    // order takes the last 50 rows at once, where ascending order would have to step over 950.
    const bool newest_first = !req.Offset && req.Limit > 0;
    // The inner query finds the Next of each entry: the following row by seq, hidden ones
    // included, but not those flagged -2. The empty text stands for no such row.
    const std::string sql =
        std::string(
            "SELECT m.payload_json, COALESCE((SELECT n.payload_json FROM messages n WHERE "
            "n.session_id=m.session_id AND n.seq>m.seq AND n.display_visible<>-2 ORDER BY n.seq "
            "LIMIT 1),'') FROM messages m WHERE m.session_id=? AND m.display_visible=1 ORDER BY "
            "m.seq ") +
        (newest_first ? "DESC" : "ASC") + " LIMIT ? OFFSET ?";
    QUELT_ASSIGN_OR_RETURN(sqlite::Rows rows, conn->Query(ctx, sql, id, w.limit,
                                                          newest_first ? int64_t{0} : w.offset));
    DisplayMessageWindow window;
    window.Info = w.info;
    for (const sqlite::Row& row : rows.rows) {
      DisplayMessage entry;
      // A failure here is an error and not a skip, because RefreshProjectionBatch gives the flag 1
      // only to payloads that decoded.
      QUELT_RETURN_IF_ERROR(json::Unmarshal(row[0].Bytes(), &entry.Message));
      if (!row[1].Bytes().empty()) {
        provider::Message next;
        QUELT_RETURN_IF_ERROR(json::Unmarshal(row[1].Bytes(), &next));
        entry.Next = std::move(next);
      }
      window.Messages.push_back(std::move(entry));
    }
    // Puts a page that was read from the end back into transcript order.
    if (newest_first) std::reverse(window.Messages.begin(), window.Messages.end());
    QUELT_RETURN_IF_ERROR(tx.Commit(ctx));
    return window;
  }
}

// Adds up estimate over the current context view, and with a store remembers the sum. The
// estimator itself is not compared, so projection must change whenever estimate would count
// differently, or an old sum is returned.
Result<int64_t> Manager::EstimateContextTokens(const Context& ctx, std::string_view raw_id,
                                               std::string_view projection,
                                               const MessageEstimator& estimate) {
  QUELT_ASSIGN_OR_RETURN(HistoryStore hs, readHistoryStore(ctx, raw_id));
  if (!hs.store) {
    int64_t tokens = 0;
    // Without a store there is no revision to check against, so the sum is worked out anew on each
    // call. A missing record counts as 0 tokens.
    auto [ok, err] = visitMessagesJSONL(ctx, filepath::Join(hs.dir, kContextRecord),
                                        [&](provider::Message& msg) {
                                          tokens += estimate(msg);
                                          return true;
                                        });
    if (!ok && !fileops::FileMissing(err)) return err;
    return tokens;
  }
  // Held through the queries and the estimating, so a second caller waits and can then use the sum
  // the first one stored.
  MutexLock lock(contextEstimateMu);
  QUELT_ASSIGN_OR_RETURN(sqlite::PooledDB conn, hs.store->rdb->Acquire(ctx));
  // The revision and the view are read in the same transaction, so the sum is stored under the
  // revision it was made from.
  QUELT_ASSIGN_OR_RETURN(sqlite::Tx tx, conn->Begin(ctx, sqlite::TxMode::kDeferred));
  QUELT_ASSIGN_OR_RETURN(
      int64_t revision,
      QueryInt(ctx, *conn, "SELECT history_revision FROM sessions WHERE id=?", hs.id));
  if (auto it = contextEstimates.find(hs.id); it != contextEstimates.end() &&
                                              it->second.revision == revision &&
                                              it->second.projection == projection) {
    return it->second.tokens;
  }
  QUELT_ASSIGN_OR_RETURN(std::vector<provider::Message> view, CurrentView(ctx, *conn, hs.id));
  int64_t tokens = 0;
  for (const provider::Message& msg : view) tokens += estimate(msg);
  QUELT_RETURN_IF_ERROR(tx.Commit(ctx));
  // Makes room only for a session that has no entry yet; a new sum for a known one replaces its
  // old entry. What goes is the first entry in the map, not the least recently used.
  if (!contextEstimates.contains(hs.id) && contextEstimates.size() >= kMaxContextEstimates) {
    contextEstimates.erase(contextEstimates.begin());
  }
  contextEstimates[hs.id] = contextTokenEstimate{revision, tokens, std::string(projection)};
  return tokens;
}

}  // namespace quelt::session
