// Service keeps the current catalogue of one gateway origin: it loads the cache file once,
// fetches the catalogue on demand and on an interval, validates every answer, publishes it as an
// immutable snapshot, writes it to the cache file unless it runs memory-only, and reports a
// status. All network use goes through the per-origin fetch limiter.
//
// Ownership and locking: the caller owns the Service (shared, since Run's task and readers share
// it). mu_ (a plain mutex: readers only copy a reference and the status under it) guards the
// snapshot reference, the status, network-started, running and retry-at; the fetch, the validation,
// the cache write and the copies handed out run outside it. The gate (one slot) lets one refresh
// run at a time. Lock order: gate, then mu_; the limiter's own mutex is only taken with mu_ held,
// never the other way round.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "modelcatalog/catalog.h"
#include "modelcatalog/limiter.h"

namespace quelt::net {
class HTTPClient;
}
namespace quelt::net {
class HTTPTransport;
}

namespace quelt::modelcatalog {

struct Options {
  bool MemoryOnly = false;
  std::string PersistenceReason;
  std::string Origin;
  std::string CacheDir;
  // None: the platform's transport, carried by the official network in desktop mode.
  std::shared_ptr<net::HTTPTransport> Transport;
  bool AllowHTTPForTesting = false;
  std::chrono::nanoseconds Timeout{0};          // 0: 15 s
  std::chrono::nanoseconds RefreshInterval{0};  // 0: 5 minutes
  int64_t MaxBytes = 0;                         // 0: 4 MiB
  const class Clock* Clock = nullptr;           // none: the system clock
  std::function<Error(const std::string& path, std::string_view data)> AtomicWrite;
  // None: the shared limiter when Transport is none and AllowHTTPForTesting is false, else no
  // limiting.
  class Limiter* Limiter = nullptr;
  std::string Source;  // empty: "unnamed"
};

// The right to write one origin's cache file, held by one process at a time.
struct CacheWriter {
  std::function<void()> release;  // releases on its first call only
  bool acquired = false;
  Error err;
};
CacheWriter AcquireCacheWriter(const Options& options);

struct Snapshot {
  struct Catalog Catalog;
  uint64_t Revision = 0;
  Time FetchedAt;
  std::string Source;  // "cache" or "network"
};

struct Status {
  bool Fetching = false;
  Time FirstAttempt;
  bool Persisted = false;
  std::string PersistenceReason;
  bool HasSnapshot = false;
  uint64_t Revision = 0;
  std::string Source;
  Time LastAttempt;
  Time LastSuccess;
  Time LastPublished;
  Time LastPersisted;
  Time LastCompleted;
  Error FetchError;
  Error CacheError;
};

struct RefreshResult {
  bool Published = false;
  bool Persisted = false;
  uint64_t Revision = 0;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  ~Service();

  // Publishes the cache file's catalogue if nothing has gone to the network yet.
  Result<bool> LoadCache(const Context& ctx);
  // One refresh on demand. The result may carry Published with a cache-write error.
  std::pair<RefreshResult, Error> Refresh(const Context& ctx);
  // The periodic loop, until ctx ends; returns ctx's error.
  Error Run(const Context& ctx);

  // Independent copies.
  std::optional<struct Snapshot> Snapshot() const;
  std::optional<Model> Lookup(std::string_view id) const;
  struct Status Status() const;
  std::pair<struct Snapshot, struct Status> View() const;
  // A token here means status or snapshot may have changed.
  const Chan<bool>& Changes() const { return updates_; }

  // Use New.
  Service() = default;

 private:
  friend Result<std::shared_ptr<Service>> New(Options options);
  struct FetchOutcome;

  std::pair<RefreshResult, Error> refresh(const Context& ctx, bool periodic);
  Result<std::string> fetch(const Context& ctx);
  void Notify() const;
  void Publish(Catalog catalog, Time fetched_at, std::string source) QUELT_REQUIRES(mu_);
  static struct Snapshot CopySnapshot(const std::shared_ptr<const struct Snapshot>& s);

  bool memory_only_ = false;
  Chan<bool> updates_{1};
  std::string origin_;
  std::string cache_path_;
  std::shared_ptr<net::HTTPTransport> transport_;
  std::shared_ptr<net::HTTPClient> client_;  // when the service made its own transport
  std::chrono::nanoseconds timeout_{0};
  std::chrono::nanoseconds interval_{0};
  int64_t max_bytes_ = 0;
  const class Clock* clock_ = nullptr;
  std::function<Error(const std::string&, std::string_view)> write_;
  Chan<bool> gate_{1};
  Chan<bool> changed_{1};
  mutable Mutex mu_;
  std::shared_ptr<const struct Snapshot> current_ QUELT_GUARDED_BY(mu_);
  struct Status status_ QUELT_GUARDED_BY(mu_);
  bool network_started_ QUELT_GUARDED_BY(mu_) = false;
  bool running_ QUELT_GUARDED_BY(mu_) = false;
  class Limiter* limiter_ = nullptr;
  std::string source_;
  std::optional<Time> retry_at_ QUELT_GUARDED_BY(mu_);
};

Result<std::shared_ptr<Service>> New(Options options);

}  // namespace quelt::modelcatalog
