// The identity of this installation's local executor, kept in sessions.db so that runs and cloud
// turns stamped by one process are recognised by the next.
#include "base/crypto.h"
#include "base/strings.h"
#include "session/manager.h"
#include "session/sqlite_store.h"

namespace quelt::session {
namespace {

constexpr std::string_view kExecutorPrefix = "local:";

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "local:" and 16 bytes in hexadecimal of either letter case.
bool ValidExecutorID(std::string_view id) {
  if (!id.starts_with(kExecutorPrefix)) return false;
  std::string_view hex = id.substr(kExecutorPrefix.size());
  if (hex.size() != 32) return false;
  for (char c : hex) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

}  // namespace

Result<std::string> Manager::ExecutorID() {
  const Context ctx = Background();
  QUELT_RETURN_IF_ERROR(StorageErr());
  QUELT_ASSIGN_OR_RETURN(StoreRef store, openSQLite(ctx, dataDir));
  QUELT_ASSIGN_OR_RETURN(std::string random, ReadRandomHex(16));
  const std::string candidate = std::string(kExecutorPrefix) + random;
  // Only the first insertion in the life of the database stores a value; concurrent first calls
  // race only here and all read back the one stored value.
  QUELT_RETURN_IF_ERROR(store->WriteTx(ctx, [&](sqlite::DB& tx) -> Error {
    Result<sqlite::ExecResult> r =
        tx.ExecParams(ctx,
                      "INSERT INTO runtime_identity(key, value) VALUES('executor', ?) "
                      "ON CONFLICT(key) DO NOTHING",
                      candidate);
    return r.ok() ? Error() : r.err();
  }));
  QUELT_ASSIGN_OR_RETURN(sqlite::PooledDB conn, store->rdb->Acquire(ctx));
  QUELT_ASSIGN_OR_RETURN(
      sqlite::Row row,
      conn->QueryRow(ctx, "SELECT value FROM runtime_identity WHERE key='executor'"));
  std::string stored = row[0].Text();
  if (!ValidExecutorID(stored)) return NewError("invalid local executor identity");
  return stored;
}

}  // namespace quelt::session
