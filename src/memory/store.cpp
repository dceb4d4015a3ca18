/*
 * Keeps the memory in an SQLite file under the home directory and applies prepared changes to it.
 * Each operation opens its own connection, which brings the schema up to date and imports old
 * Markdown memory, then runs one callback inside an immediate transaction that commits on success
 * and rolls back on error. A revision counter, raised by the operations that change the memory,
 * lets a writer detect that its snapshot is out of date; a generation counter also rises when the
 * memory is cleared. Times are stored as fixed-width UTC text, and the queries compare and sort
 * them as plain strings. The process shares just a mutex-guarded set of homes whose schema script
 * has run.
 */
#include "memory/store.h"

#include <mutex>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/sqlite.h"
#include "base/strings.h"

namespace quelt::memory {
namespace {

// Every statement can be run again without effect on an existing database. CHECK(id=1) holds the
// state and account tables to a single row. The two unique partial indexes allow one profile entry
// per category and one fact per normalized content, whatever the fact's category. The index on
// expires_at is left to migrateFactExpiry, because a table made before that column existed would
// make this script fail.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS memory_state (
  id INTEGER PRIMARY KEY CHECK(id=1),
  revision INTEGER NOT NULL DEFAULT 0,
  generation INTEGER NOT NULL DEFAULT 0,
  legacy_imported INTEGER NOT NULL DEFAULT 0);
INSERT OR IGNORE INTO memory_state(id) VALUES (1);
CREATE TABLE IF NOT EXISTS memory_sources (
  id TEXT PRIMARY KEY NOT NULL,
  original_json TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS memory_entries (
  id TEXT PRIMARY KEY NOT NULL,
  kind TEXT NOT NULL CHECK(kind IN ('profile','fact')),
  category TEXT NOT NULL,
  content TEXT NOT NULL,
  normalized TEXT NOT NULL,
  confidence REAL NOT NULL CHECK(confidence >= 0.7 AND confidence <= 1),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  expires_at TEXT,
  source_id TEXT NOT NULL REFERENCES memory_sources(id));
CREATE TABLE IF NOT EXISTS memory_revisions (
  id INTEGER PRIMARY KEY NOT NULL,
  entry_id TEXT NOT NULL REFERENCES memory_entries(id) ON DELETE CASCADE,
  content TEXT NOT NULL,
  confidence REAL NOT NULL,
  source_id TEXT NOT NULL REFERENCES memory_sources(id),
  recorded_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS memory_legacy_sources (
  name TEXT PRIMARY KEY NOT NULL,
  content TEXT NOT NULL,
  imported_at TEXT NOT NULL,
  processed INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS memory_deleted (
  kind TEXT NOT NULL,
  category TEXT NOT NULL,
  normalized TEXT NOT NULL,
  deleted_at TEXT NOT NULL,
  PRIMARY KEY (kind, category, normalized));
CREATE TABLE IF NOT EXISTS memory_account (
  id INTEGER PRIMARY KEY CHECK(id=1),
  account TEXT NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS memory_profile_field ON memory_entries(category)
  WHERE kind='profile';
CREATE UNIQUE INDEX IF NOT EXISTS memory_fact_identity ON memory_entries(normalized)
  WHERE kind='fact';
)sql";

// Follows the same order as entryBefore, so a read lists entries as the in-memory rules rank them,
// and the cut to kMaxFacts drops the lowest ranked. Sorting the times as text works because of the
// fixed width that stamp writes.
constexpr std::string_view kEntryOrder =
    "ORDER BY confidence DESC, updated_at DESC, created_at DESC, id ASC";

// Homes whose schema script this process has run.
std::mutex schema_mu;
// Allocated once and not destroyed at exit, so a thread still running then can use it. Take
// schema_mu for every access.
std::set<std::string>* schema_done = new std::set<std::string>();

Result<Time> ParseStamp(std::string_view s) { return Parse(kRFC3339Nano, s); }

std::chrono::nanoseconds Nanos(std::chrono::hours h) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(h);
}

using sqlite::DB;

// Owns the connection for the length of one operation; the database handle goes away with it.
class Session {
 public:
  Session(std::unique_ptr<DB> db, std::string home) : db_(std::move(db)), home_(std::move(home)) {}
  DB& db() { return *db_; }
  const std::string& home() const { return home_; }

 private:
  std::unique_ptr<DB> db_;
  std::string home_;
};

// Adds the expiry column to a database that lacks it and gives each stored fact seven days from
// its last update. It runs on each open, within the transaction of open, so a failure halfway
// leaves the old table as it was. A fact updated on 1 March gets 8 March and may therefore already
// be expired when the migration ends.
Error migrateFactExpiry(const Context& ctx, DB& db) {
  auto cols = db.Query(ctx, "PRAGMA table_info(memory_entries)");
  if (!cols.ok()) return cols.err();
  bool has = false;
  // Column 1 of a table_info row is the column's name.
  for (const auto& row : cols.value().rows) has = has || row.at(1).Text() == "expires_at";
  if (!has) {
    if (Error err = db.Exec(ctx, "ALTER TABLE memory_entries ADD COLUMN expires_at TEXT")) {
      return err;
    }
    auto facts = db.Query(ctx, "SELECT id, updated_at FROM memory_entries WHERE kind='fact'");
    if (!facts.ok()) return facts.err();
    for (const auto& row : facts.value().rows) {
      Result<Time> updated = ParseStamp(row.at(1).Text());
      if (!updated.ok()) return Errorf("migrate fact expiry: %w", updated.err());
      auto r = db.ExecParams(ctx, "UPDATE memory_entries SET expires_at=? WHERE id=?",
                             stamp(updated.value().Add(Nanos(kFactLifetime))), row.at(0).Text());
      if (!r.ok()) return r.err();
    }
    // The facts now carry expiries that earlier readers did not see, so a snapshot taken before
    // the migration must count as stale.
    auto r = db.ExecParams(ctx, "UPDATE memory_state SET revision=revision+1 WHERE id=1");
    if (!r.ok()) return r.err();
  }
  // Has to come after the column is known to exist, and runs for new and migrated databases alike.
  return db.Exec(ctx,
                 "CREATE INDEX IF NOT EXISTS memory_fact_expiry ON memory_entries(expires_at) "
                 "WHERE kind='fact'");
}

// Copies the old Markdown files into memory_legacy_sources once per database. The flag is set even
// when neither file exists, so a file that appears later is not picked up. The texts are stored
// raw and unprocessed; readSnapshot hands them out until an Apply marks them done.
Error importLegacy(const Context& ctx, DB& db, const std::string& home) {
  auto row = db.QueryRow(ctx, "SELECT legacy_imported FROM memory_state WHERE id=1");
  if (!row.ok()) return row.err();
  if (row.value().at(0).Int64() != 0) return Error();
  for (const char* name : {"MEMORY.md", "USER.md"}) {
    Result<std::string> content = ReadFile(home + "/" + name);
    if (!content.ok()) {
      // A missing file is normal, but any other read error aborts the import before the flag is
      // set, so the next open tries again.
      if (Is(content.err(), ErrNotExist)) continue;
      return content.err();
    }
    auto r = db.ExecParams(ctx,
                           "INSERT OR REPLACE INTO memory_legacy_sources(name, content, "
                           "imported_at, processed) VALUES (?, ?, ?, 0)",
                           name, content.value(), stamp(Time::Now()));
    if (!r.ok()) return r.err();
  }
  auto r = db.ExecParams(ctx, "UPDATE memory_state SET legacy_imported=1 WHERE id=1");
  return r.ok() ? Error() : r.err();
}

Result<std::unique_ptr<Session>> open(const Context& ctx, const std::string& home) {
  if (home.empty()) return NewError("memory home is required");
  if (Error err = MkdirAll(home, 0700)) return err;
  std::string path = home + "/memory.db";
  // A database file made anew (first use, or removed since) always gets the script.
  const bool fresh_file = !Stat(path).ok();
  auto db = sqlite::Open(sqlite::FileURI(path),
                         sqlite::kOpenReadWrite | sqlite::kOpenCreate | sqlite::kOpenURI);
  if (!db.ok()) return db.err();
  // Another connection may hold the write lock; wait up to five seconds for it before failing.
  db.value()->SetBusyTimeout(std::chrono::milliseconds(5000));
  // SQLite keeps both settings per connection, and foreign_keys cannot be changed inside a
  // transaction, so they are set here on each open. Without foreign_keys the cascade from entries
  // to their revisions would not run. With secure_delete, deleted content is overwritten with
  // zeros in the file.
  if (Error err = db.value()->Exec(ctx, "PRAGMA foreign_keys=ON; PRAGMA secure_delete=ON;")) {
    return err;
  }
  bool need_schema;
  {
    // The lock covers the set and not the script, so two threads may both run the script for one
    // home; that is harmless because it can be repeated.
    std::lock_guard<std::mutex> lock(schema_mu);
    need_schema = fresh_file || !schema_done->count(home);
  }
  if (need_schema) {
    if (Error err = db.value()->Exec(ctx, kSchema)) return err;
    // The home is recorded after the script succeeds, so a failed run is tried again by the next
    // open.
    std::lock_guard<std::mutex> lock(schema_mu);
    schema_done->insert(home);
  }
  if (Error err = Chmod(path, 0600)) return err;
  // Taking the write lock at the start keeps another process from migrating or importing between
  // the checks and the writes.
  auto tx = db.value()->Begin(ctx, sqlite::TxMode::kImmediate);
  if (!tx.ok()) return tx.err();
  Error err = migrateFactExpiry(ctx, *db.value());
  if (!err) err = importLegacy(ctx, *db.value(), home);
  if (!err) err = tx.value().Commit(ctx);
  if (err) return err;
  return std::make_unique<Session>(std::move(db.value()), home);
}

// Opens, begins, runs fn, commits (or rolls back when fn fails), closes.
Error transaction(const Context& ctx, const std::string& home,
                  const std::function<Error(DB&)>& fn) {
  // Declared before tx, so that on every return the transaction is destroyed while its connection
  // still exists.
  auto s = open(ctx, home);
  if (!s.ok()) {
    // A database whose schema was removed under us gets its script again next time.
    std::lock_guard<std::mutex> lock(schema_mu);
    schema_done->erase(home);
    return s.err();
  }
  // An immediate transaction holds the write lock from here on, so a revision that fn reads cannot
  // change before fn writes.
  auto tx = s.value()->db().Begin(ctx, sqlite::TxMode::kImmediate);
  if (!tx.ok()) return tx.err();
  if (Error err = fn(s.value()->db())) return err;  // the Tx rolls back when destroyed
  return tx.value().Commit(ctx);
}

// Raises the revision, which makes snapshots read earlier stale. With generation set, it also
// raises the generation and marks the legacy import as done, so that cleared memory does not
// return from Markdown files still on disk.
Error bump(const Context& ctx, DB& db, bool generation = false) {
  auto r =
      db.ExecParams(ctx, generation ? "UPDATE memory_state SET revision=revision+1, "
                                      "generation=generation+1, legacy_imported=1 WHERE id=1"
                                    : "UPDATE memory_state SET revision=revision+1 WHERE id=1");
  return r.ok() ? Error() : r.err();
}

// The pair is revision first, generation second.
Result<std::pair<int64_t, int64_t>> readState(const Context& ctx, DB& db) {
  auto row = db.QueryRow(ctx, "SELECT revision, generation FROM memory_state WHERE id=1");
  if (!row.ok()) return row.err();
  return std::make_pair(row.value().at(0).Int64(), row.value().at(1).Int64());
}

// Revisions and entries go before the sources, because both refer to memory_sources and a source
// still in use cannot be deleted. Tombstones go too, so what was deleted earlier may be learned
// again. The account row stays, and it is left to the caller to remove the files.
Error clearMemory(const Context& ctx, DB& db) {
  if (Error err = db.Exec(ctx,
                          "DELETE FROM memory_revisions; DELETE FROM memory_entries; "
                          "DELETE FROM memory_sources; DELETE FROM memory_deleted; "
                          "DELETE FROM memory_legacy_sources;")) {
    return err;
  }
  return bump(ctx, db, true);
}

// Reads columns by position: id, kind, category, content, confidence, created_at, updated_at,
// expires_at, source_id. A query that passes its rows here must select them in that order. A time
// that does not parse fails the whole read.
Result<Entry> EntryFromRow(const sqlite::Row& row) {
  Entry e;
  e.ID = row.at(0).Text();
  e.Kind = row.at(1).Text();
  e.Category = row.at(2).Text();
  e.Content = row.at(3).Text();
  e.Confidence = row.at(4).Double();
  auto created = ParseStamp(row.at(5).Text());
  if (!created.ok()) return created.err();
  auto updated = ParseStamp(row.at(6).Text());
  if (!updated.ok()) return updated.err();
  e.CreatedAt = created.value().UTC();
  e.UpdatedAt = updated.value().UTC();
  if (!row.at(7).IsNull() && e.Kind == "fact") {
    auto expires = ParseStamp(row.at(7).Text());
    if (!expires.ok()) return expires.err();
    e.ExpiresAt = expires.value().UTC();
  }
  e.SourceID = row.at(8).Text();
  return e;
}

// Reads the state as of now without deleting anything: expired facts and old tombstones are merely
// filtered out. A fact whose expiry equals now is already left out, as is one with no expiry,
// since a comparison with NULL is not true. A profile entry is listed regardless of time.
Result<Snapshot> readSnapshot(const Context& ctx, DB& db, const Time& now) {
  Snapshot s;
  auto state = readState(ctx, db);
  if (!state.ok()) return state.err();
  s.Revision = state.value().first;
  s.Generation = state.value().second;
  auto rows = db.Query(ctx,
                       Sprintf("SELECT id, kind, category, content, confidence, created_at, "
                               "updated_at, expires_at, source_id FROM memory_entries WHERE "
                               "kind='profile' OR (kind='fact' AND expires_at > ?) %s",
                               kEntryOrder),
                       stamp(now));
  if (!rows.ok()) return rows.err();
  for (const auto& row : rows.value().rows) {
    auto e = EntryFromRow(row);
    if (!e.ok()) return e.err();
    (e.value().Kind == "profile" ? s.UserProfile : s.Facts).push_back(std::move(e.value()));
  }
  auto legacy = db.Query(
      ctx, "SELECT name, content FROM memory_legacy_sources WHERE processed=0 ORDER BY name");
  if (!legacy.ok()) return legacy.err();
  for (const auto& row : legacy.value().rows) {
    s.LegacySources.push_back({row.at(0).Text(), row.at(1).Text()});
  }
  // The lower bound is inclusive, so a tombstone exactly 90 days old still counts, as it does in
  // Prepare.
  auto dead = db.Query(ctx,
                       "SELECT kind, category, normalized, deleted_at FROM memory_deleted WHERE "
                       "deleted_at >= ? ORDER BY kind, category, normalized",
                       stamp(now.Add(-Nanos(kTombstoneLifetime))));
  if (!dead.ok()) return dead.err();
  for (const auto& row : dead.value().rows) {
    auto at = ParseStamp(row.at(3).Text());
    if (!at.ok()) return at.err();
    s.Deleted.push_back({row.at(0).Text(), row.at(1).Text(), row.at(2).Text(), at.value().UTC()});
  }
  return s;
}

// Keeps one row per key, with the later of the two deletion times. The text max picks the later
// time because stamps have equal width, so repeating an older deletion cannot shorten a
// tombstone's life.
Error insertTombstone(const Context& ctx, DB& db, const Tombstone& t) {
  auto r = db.ExecParams(ctx,
                         "INSERT INTO memory_deleted(kind, category, normalized, deleted_at) "
                         "VALUES (?, ?, ?, ?) ON CONFLICT(kind, category, normalized) DO UPDATE "
                         "SET deleted_at = max(deleted_at, excluded.deleted_at)",
                         t.Kind, t.Category, t.Normalized, stamp(t.DeletedAt));
  return r.ok() ? Error() : r.err();
}

// Yields no value for a profile entry even if ExpiresAt is set, so profile rows do not expire.
std::optional<std::string> ExpiryParam(const Entry& e) {
  if (e.Kind != "fact" || !e.ExpiresAt) return std::nullopt;
  return stamp(*e.ExpiresAt);
}

// A plain insert: a second entry with the same id, the same profile category or the same fact
// identity fails, and with it the caller's transaction. The row in memory_sources for SourceID
// must already exist.
Error insertEntry(const Context& ctx, DB& db, const Entry& e) {
  auto r = db.ExecParams(ctx,
                         "INSERT INTO memory_entries(id, kind, category, content, normalized, "
                         "confidence, created_at, updated_at, expires_at, source_id) VALUES "
                         "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         e.ID, e.Kind, e.Category, e.Content, identity(e.Content), e.Confidence,
                         stamp(e.CreatedAt), stamp(e.UpdatedAt), ExpiryParam(e), e.SourceID);
  return r.ok() ? Error() : r.err();
}

}  // namespace

// Writes UTC with all nine fraction digits so that text order equals time order. With trimmed
// fractions "05Z" would sort after "05.5Z", because "." comes before "Z", and the comparisons, max
// and ORDER BY in SQL would go wrong.
std::string stamp(const Time& t) { return t.UTC().Format("2006-01-02T15:04:05.000000000Z"); }

std::unique_ptr<Store> NewStore(std::string home) {
  return std::make_unique<Store>(std::move(home));
}

// The result is moved out inside the callback but returned only once the commit has succeeded.
Result<memory::Snapshot> Store::Snapshot(const Context& ctx) {
  memory::Snapshot out;
  Error err = transaction(ctx, home_, [&](DB& db) -> Error {
    auto s = readSnapshot(ctx, db, Time::Now());
    if (!s.ok()) return s.err();
    out = std::move(s.value());
    return Error();
  });
  if (err) return err;
  return out;
}

// Writes a model's batch against the snapshot it was made from. The check of the counters, the
// evidence, the writes and the new revision share one transaction, so either all of it is stored
// or none. A caller that gets ErrStaleSnapshot needs a fresh snapshot before it can try again.
Error Store::Apply(const Context& ctx, const memory::Snapshot& base, const Batch& batch,
                   const Source& source, const Time& now) {
  return transaction(ctx, home_, [&](DB& db) -> Error {
    auto state = readState(ctx, db);
    if (!state.ok()) return state.err();
    if (state.value().first != base.Revision || state.value().second != base.Generation) {
      return ErrStaleSnapshot;
    }
    // Expired facts must go before the writes. Prepare gives a candidate equal to an expired fact
    // a new id, and the old row, still holding the same normalized text, would violate the unique
    // fact index.
    auto del = db.ExecParams(ctx,
                             "DELETE FROM memory_entries WHERE kind='fact' AND (expires_at IS "
                             "NULL OR expires_at <= ?)",
                             stamp(now));
    if (!del.ok()) return del.err();
    Result<Changes> changes = Prepare(base, batch, now);
    if (!changes.ok()) return changes.err();
    // Entries and revisions refer to this row, so it has to be inserted before them.
    if (!changes.value().SourceID.empty()) {
      Result<std::string> source_json = json::Marshal(source);
      if (!source_json.ok()) return source_json.err();
      auto r = db.ExecParams(ctx,
                             "INSERT INTO memory_sources(id, original_json, created_at) VALUES "
                             "(?, ?, ?)",
                             changes.value().SourceID, source_json.value(), stamp(now));
      if (!r.ok()) return r.err();
    }
    for (const Change& w : changes.value().Writes) {
      const Entry& e = w.entry;
      // A confirmation moves just the two times; content, confidence and source stay as stored.
      if (w.Refresh) {
        auto r =
            db.ExecParams(ctx, "UPDATE memory_entries SET updated_at=?, expires_at=? WHERE id=?",
                          stamp(e.UpdatedAt), ExpiryParam(e), e.ID);
        if (!r.ok()) return r.err();
        continue;
      }
      // Saves the old wording before the statement below overwrites it. The revision is dated with
      // the old entry's own update time, not with now.
      if (w.Previous) {
        const Entry& p = *w.Previous;
        auto r = db.ExecParams(ctx,
                               "INSERT INTO memory_revisions(entry_id, content, confidence, "
                               "source_id, recorded_at) VALUES (?, ?, ?, ?, ?)",
                               p.ID, p.Content, p.Confidence, p.SourceID, stamp(p.UpdatedAt));
        if (!r.ok()) return r.err();
      }
      // The id decides between insert and replacement. On replacement, created_at, kind and
      // category are absent from the update list and keep their stored values. A clash on another
      // unique index is not covered by ON CONFLICT(id) and fails the batch.
      auto r = db.ExecParams(
          ctx,
          "INSERT INTO memory_entries(id, kind, category, content, normalized, confidence, "
          "created_at, updated_at, expires_at, source_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(id) DO UPDATE SET content=excluded.content, "
          "normalized=excluded.normalized, confidence=excluded.confidence, "
          "updated_at=excluded.updated_at, source_id=excluded.source_id, "
          "expires_at=excluded.expires_at",
          e.ID, e.Kind, e.Category, e.Content, identity(e.Content), e.Confidence,
          stamp(e.CreatedAt), stamp(e.UpdatedAt), ExpiryParam(e), e.SourceID);
      if (!r.ok()) return r.err();
    }
    // Keeps the 50 best facts: with 50 stored and two added, the two ranked last by kEntryOrder
    // go, which may include the new ones. No tombstone is written, so a fact cut here can be
    // learned again.
    auto cut =
        db.ExecParams(ctx, Sprintf("DELETE FROM memory_entries WHERE kind='fact' AND id NOT IN "
                                   "(SELECT id FROM memory_entries WHERE kind='fact' %s LIMIT %d)",
                                   kEntryOrder, kMaxFacts));
    if (!cut.ok()) return cut.err();
    // Snapshots list unprocessed legacy texts only, so these disappear from the next read, even if
    // the batch produced no write.
    if (Error err = db.Exec(ctx, "UPDATE memory_legacy_sources SET processed=1")) return err;
    // Raised even for a batch without writes, so the same base cannot be applied twice.
    return bump(ctx, db);
  });
}

// Clears the database without touching the Markdown files; the import flag set by clearMemory
// keeps them from being read in again.
Error Store::Clear(const Context& ctx) {
  return transaction(ctx, home_, [&](DB& db) { return clearMemory(ctx, db); });
}

namespace {
// Ties the memory to an account. An empty account or the current owner changes nothing. Memory
// without an owner is kept and passes to the account, while memory of a different owner is cleared
// first, together with the legacy files, so it does not reach the new account.
Error bindAccount(const Context& ctx, DB& db, Store& store, const std::string& account) {
  if (account.empty()) return Error();
  auto rows = db.Query(ctx, "SELECT account FROM memory_account WHERE id=1");
  if (!rows.ok()) return rows.err();
  bool has_owner = !rows.value().rows.empty();
  if (has_owner && rows.value().rows[0].at(0).Text() == account) return Error();
  if (has_owner) {
    if (Error err = clearMemory(ctx, db)) return err;
    // Deleting files is not part of the transaction, but a failure here rolls the clear back and
    // leaves the old owner bound.
    if (Error err = store.DeleteLegacyFiles()) return err;
  } else if (Error err = bump(ctx, db)) {
    return err;
  }
  auto r = db.ExecParams(ctx, "INSERT OR REPLACE INTO memory_account(id, account) VALUES (1, ?)",
                         account);
  return r.ok() ? Error() : r.err();
}
}  // namespace

Error Store::BindAccount(const Context& ctx, const std::string& account) {
  return transaction(ctx, home_, [&](DB& db) { return bindAccount(ctx, db, *this, account); });
}

// Gives an empty string when no account is bound.
Result<std::string> Store::Account(const Context& ctx) {
  std::string account;
  Error err = transaction(ctx, home_, [&](DB& db) -> Error {
    auto rows = db.Query(ctx, "SELECT account FROM memory_account WHERE id=1");
    if (!rows.ok()) return rows.err();
    if (!rows.value().rows.empty()) account = rows.value().rows[0].at(0).Text();
    return Error();
  });
  if (err) return err;
  return account;
}

// Binding and reading share one transaction, so the snapshot cannot hold entries that belonged to
// a previous owner.
Result<memory::Snapshot> Store::AccountSnapshot(const Context& ctx, const std::string& account) {
  memory::Snapshot out;
  Error err = transaction(ctx, home_, [&](DB& db) -> Error {
    if (Error e = bindAccount(ctx, db, *this, account)) return e;
    auto s = readSnapshot(ctx, db, Time::Now());
    if (!s.ok()) return s.err();
    out = std::move(s.value());
    return Error();
  });
  if (err) return err;
  return out;
}

// Deletes one live entry and leaves a tombstone for its content. An expired fact counts as not
// found.
Error Store::DeleteAccountEntry(const Context& ctx, const std::string& account,
                                const std::string& id) {
  bool found = false;
  Error err = transaction(ctx, home_, [&](DB& db) -> Error {
    if (Error e = bindAccount(ctx, db, *this, account)) return e;
    Time now = Time::Now();
    auto rows = db.Query(ctx,
                         "SELECT id, kind, category, content, confidence, created_at, "
                         "updated_at, expires_at, source_id FROM memory_entries WHERE id=? AND "
                         "(kind='profile' OR (kind='fact' AND expires_at > ?))",
                         id, stamp(now));
    if (!rows.ok()) return rows.err();
    // Ends without an error so that the account binding above is still committed; found stays
    // false and the caller gets ErrEntryNotFound.
    if (rows.value().rows.empty()) return Error();
    auto e = EntryFromRow(rows.value().rows[0]);
    if (!e.ok()) return e.err();
    auto r = db.ExecParams(ctx, "DELETE FROM memory_entries WHERE id=?", id);
    if (!r.ok()) return r.err();
    // The tombstone must not be older than the entry it removes. If the entry was updated at 12:05
    // by a clock running ahead and it is 12:00 here, the deletion is dated 12:05.
    Time at = e.value().UpdatedAt.After(now) ? e.value().UpdatedAt : now;
    if (Error te = insertTombstone(ctx, db, NewTombstone(e.value(), at))) return te;
    found = true;
    return bump(ctx, db);
  });
  if (err) return err;
  return found ? Error() : ErrEntryNotFound;
}

namespace {
// Runs write only if the revision still equals the expected one. A mismatch is reported as false,
// not as an error, and leaves the memory unchanged; an error from write rolls everything back. The
// generation is not compared.
Result<bool> atRevision(const Context& ctx, const std::string& home, int64_t expected,
                        const std::function<Error(DB&)>& write) {
  bool applied = false;
  Error err = transaction(ctx, home, [&](DB& db) -> Error {
    auto state = readState(ctx, db);
    if (!state.ok()) return state.err();
    if (state.value().first != expected) return Error();
    if (Error e = write(db)) return e;
    applied = true;
    return Error();
  });
  if (err) return err;
  return applied;
}
}  // namespace

// The files are removed last, so an error in clearing the tables leaves them in place.
Result<bool> Store::ClearAtRevision(const Context& ctx, int64_t expected_revision) {
  return atRevision(ctx, home_, expected_revision, [&](DB& db) -> Error {
    if (Error err = clearMemory(ctx, db)) return err;
    return DeleteLegacyFiles();
  });
}

// Makes the local entries and tombstones equal to the account's copy. The snapshot's own revision
// and generation are not stored; the local counter simply moves up by one.
Result<bool> Store::ReplaceFromAccount(const Context& ctx, int64_t expected_revision,
                                       const memory::Snapshot& snapshot) {
  return atRevision(ctx, home_, expected_revision, [&](DB& db) -> Error {
    // The revisions of the deleted entries go with them through the cascade. Sources stay, so
    // evidence recorded on this device survives the replacement.
    if (Error err = db.Exec(ctx, "DELETE FROM memory_entries; DELETE FROM memory_deleted;")) {
      return err;
    }
    for (const auto* list : {&snapshot.UserProfile, &snapshot.Facts}) {
      for (const Entry& e : *list) {
        // An entry from the account names a source whose evidence is not in the snapshot. An empty
        // object satisfies the foreign key, and OR IGNORE keeps the real evidence where the id is
        // already known.
        auto r = db.ExecParams(ctx,
                               "INSERT OR IGNORE INTO memory_sources(id, original_json, "
                               "created_at) VALUES (?, '{}', ?)",
                               e.SourceID, stamp(e.CreatedAt));
        if (!r.ok()) return r.err();
        if (Error err = insertEntry(ctx, db, e)) return err;
      }
    }
    for (const Tombstone& t : snapshot.Deleted) {
      if (Error err = insertTombstone(ctx, db, t)) return err;
    }
    return bump(ctx, db);
  });
}

// Files that are already gone count as deleted, so the call can be repeated after a partial
// failure. The first other error stops it and leaves the remaining files in place.
Error Store::DeleteLegacyFiles() {
  for (const char* rel : {"MEMORY.md", "USER.md", "memory/consolidation.json"}) {
    Error err = Remove(home_ + "/" + rel);
    if (err && !Is(err, ErrNotExist)) return err;
  }
  return RemoveAll(home_ + "/memory/archive");
}

}  // namespace quelt::memory
