// The store of background task records: one JSON document beside the folder of task logs, or
// memory only when the registry has no system root.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/thread_annotations.h"
#include "tools/background_tasks.h"

namespace quelt::tools {
namespace {

constexpr std::string_view kRegistrySchema = "quelt.bg-registry.v1";
// Finished records older than this are dropped when the document is read at start-up, so the
// document (rewritten whole at every change) stays small.
constexpr auto kRetention = std::chrono::hours(24);
// Commands and their output may hold secrets: only the user may read them.
constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;

struct registryFile {
  std::string Schema;
  std::map<std::string, BackgroundTaskInfo> Tasks;
};
QUELT_JSON_RECORD(registryFile, (Schema, "schema"), (Tasks, "tasks"));

bool keptAtOpen(const BackgroundTaskInfo& info, const Time& horizon) {
  return info.ResiduePending || info.Status == kBackgroundRunning ||
         info.StartedAt.After(horizon) || (info.FinishedAt && info.FinishedAt->After(horizon));
}

class backgroundTaskStore final : public BackgroundTaskStore {
 public:
  // A memory-only store.
  backgroundTaskStore() = default;
  backgroundTaskStore(std::string root, std::string path, std::string logs)
      : root_(std::move(root)), path_(std::move(path)), logs_(std::move(logs)) {}

  // Called once, before the store is shared.
  Error load() QUELT_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    quelt::Result<std::string> data = ReadFile(path_);
    if (!data.ok()) {
      if (Is(data.err(), ErrNotExist)) return {};
      return Errorf("read registry: %w", data.err());
    }
    registryFile doc;
    if (Error err = json::Unmarshal(*data, &doc)) {
      return Errorf("parse registry %s: %w", path_, err);
    }
    if (!doc.Schema.empty() && doc.Schema != kRegistrySchema) {
      return Errorf("registry %s: unsupported schema %q", path_, doc.Schema);
    }
    const Time horizon = Time::Now().Add(-kRetention);
    for (auto& [id, info] : doc.Tasks) {
      if (keptAtOpen(info, horizon)) entries_.emplace(id, std::move(info));
    }
    return {};
  }

  std::vector<BackgroundTaskInfo> Snapshot() const override {
    std::vector<BackgroundTaskInfo> out;
    {
      MutexLock lock(mu_);
      out.reserve(entries_.size());
      for (const auto& [id, info] : entries_) out.push_back(info);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return b.StartedAt.Before(a.StartedAt); });
    return out;
  }

  std::optional<BackgroundTaskInfo> Get(std::string_view id) const override {
    MutexLock lock(mu_);
    auto it = entries_.find(std::string(id));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  Error Upsert(const BackgroundTaskInfo& info) override {
    MutexLock lock(mu_);
    entries_[info.ID] = info;
    lastWriteErr_ = flushLocked();
    return lastWriteErr_;
  }

  Error Delete(std::string_view id) override {
    std::string log_path;
    bool removed = false;
    Error err;
    {
      MutexLock lock(mu_);
      if (auto it = entries_.find(std::string(id)); it != entries_.end()) {
        log_path = it->second.LogPath;
        entries_.erase(it);
        removed = true;
      }
      lastWriteErr_ = flushLocked();
      err = lastWriteErr_;
    }
    if (removed && !log_path.empty()) Remove(log_path).IgnoreError();
    return err;
  }

  std::string LogsDir() const override { return logs_; }
  bool Persistent() const override { return !path_.empty(); }

  Error maintenanceDurabilityError() const override {
    MutexLock lock(mu_);
    return lastWriteErr_;
  }

 private:
  // Writes every entry to the document through a temporary file and a rename, so a reader sees
  // the old document or the new one. Not flushed to disk: the document is an index that restart
  // recovery treats with suspicion anyway.
  Error flushLocked() const QUELT_REQUIRES(mu_) {
    if (path_.empty()) return {};
    registryFile doc{std::string(kRegistrySchema), entries_};
    quelt::Result<std::string> data = json::MarshalIndent(doc, "", "  ");
    if (!data.ok()) return Errorf("marshal registry: %w", data.err());
    const std::string tmp = path_ + ".tmp";
    if (Error err = writePrivate(tmp, *data)) return Errorf("write registry tmp: %w", err);
    if (Error err = Rename(tmp, path_)) return Errorf("commit registry: %w", err);
    return {};
  }

  // The file gets mode 0600 whatever the umask, also when a leftover temporary file existed.
  static Error writePrivate(const std::string& path, std::string_view data) {
    quelt::Result<File> f = File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, kPrivateFile);
    if (!f.ok()) return f.err();
    if (::fchmod(f->Fd(), kPrivateFile) != 0) return PathErr("chmod", path, errno);
    if (Error err = f->Write(data)) return err;
    return f->Close();
  }

  const std::string root_;
  const std::string path_;
  const std::string logs_;
  mutable Mutex mu_;
  std::map<std::string, BackgroundTaskInfo> entries_ QUELT_GUARDED_BY(mu_);
  Error lastWriteErr_ QUELT_GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<BackgroundTaskStore> NewMemoryBackgroundTaskStore() {
  return std::make_shared<backgroundTaskStore>();
}

quelt::Result<std::shared_ptr<BackgroundTaskStore>> NewBackgroundTaskStore(std::string_view root) {
  if (root.empty()) return NewMemoryBackgroundTaskStore();
  const std::string base = std::string(root) + "/background";
  const std::string logs = base + "/logs";
  if (Error err = MkdirAll(logs, kPrivateDir)) return Errorf("create background dirs: %w", err);
  // Folders made by earlier versions were readable by everyone; they are ours alone to tighten.
  for (const std::string& dir : {base, logs}) {
    if (Error err = Chmod(dir, kPrivateDir)) return Errorf("create background dirs: %w", err);
  }
  auto store = std::make_shared<backgroundTaskStore>(base, base + "/registry.json", logs);
  if (Error err = store->load()) return err;
  return std::shared_ptr<BackgroundTaskStore>(std::move(store));
}

}  // namespace quelt::tools
