/*
 * Stores the request behind an assistant message as a file named by the hash of its JSON, and
 * reads it back by that id. Recording writes the file if it is not there yet, then leaves the id
 * pending on the session under its mutex. Equal contexts therefore share one file.
 */
#include "session/training.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "session/session.h"

namespace quelt::session {

QUELT_JSON_INSTANTIATE(TrainingContext);

// Ids become file names, so this check also keeps separators and dots out of the path.
bool validTrainingContextID(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error writeTrainingContextAtomic(std::string_view path, std::string_view data) {
  Result<File> tmp = CreateTemp(filepath::Dir(path), ".training-context-*.tmp");
  if (!tmp.ok()) return Errorf("create training context temp file: %w", tmp.err());
  const std::string tmp_path = tmp->Name();
  Error err;
  if (Error e = tmp->Write(data)) {
    err = Errorf("write training context: %w", e);
  } else if (Error e = tmp->Sync()) {
    err = Errorf("sync training context: %w", e);
  }
  // Close runs after a failed write or sync too, but the first error is the one reported.
  if (Error e = tmp->Close(); e && !err) err = Errorf("close training context: %w", e);
  if (!err) {
    if (Error e = Rename(tmp_path, path); e && !Stat(path).ok()) {
      err = Errorf("commit training context: %w", e);
    }
  }
  // After a successful rename the temporary name no longer exists, so the failure of this removal
  // is expected.
  Remove(tmp_path).IgnoreError();
  return err;
}

Result<std::string> Session::SetNextAssistantTrainingContext(TrainingContext context) {
  // Set before encoding, because the id is the hash of the encoded bytes and the version is part
  // of them.
  context.SchemaVersion = 1;
  Result<std::string> data = json::Marshal(context);
  if (!data.ok()) return Errorf("marshal training context: %w", data.err());
  std::string id = Sha256Hex(*data);
  MutexLock lock(mu);
  if (fenced) return fenced;
  if (Error err = MkdirAll(trainingContextDir, 0755)) {
    return Errorf("create training context directory: %w", err);
  }
  const std::string path = filepath::Join(trainingContextDir, id + ".json");
  if (Result<FileInfo> existing = Stat(path); !existing.ok()) {
    if (!Is(existing.err(), ErrNotExist)) {
      return Errorf("stat training context: %w", existing.err());
    }
    QUELT_RETURN_IF_ERROR(writeTrainingContextAtomic(path, *data));
  }
  // Set last, so a pending id always has its file behind it.
  pendingTrainingContextID = id;
  return id;
}

Result<TrainingContext> Session::ReadTrainingContext(std::string_view id) const {
  if (!validTrainingContextID(id)) return NewError("invalid training context id");
  Result<std::string> data =
      ReadFile(filepath::Join(trainingContextDir, std::string(id) + ".json"));
  if (!data.ok()) return Errorf("read training context: %w", data.err());
  TrainingContext out;
  if (Error err = json::Unmarshal(*data, &out)) return Errorf("decode training context: %w", err);
  return out;
}

}  // namespace quelt::session
