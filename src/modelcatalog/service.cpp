/*
 * Fetches a model catalogue over HTTP, validates it and swaps it in as the current snapshot, with
 * a cache file as a second source. A refresh takes the gate, asks the limiter, then fetches and
 * validates without the lock, publishes under mu_ and writes the file last. Run only decides when
 * the next periodic refresh is due and goes through that same path. LoadCache is for startup: the
 * first refresh that gets as far as the limiter closes it, so old data can't replace newer.
 * Readers copy the snapshot pointer under mu_ and build their copies afterwards.
 */
#include "modelcatalog/service.h"

#include <cstring>

#include "archive/gzip.h"
#include "base/file.h"
#include "base/format.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "cloudnet/official_network.h"
#include "modelcatalog/cache.h"
#include "modelcatalog/errors.h"
#include "modelcatalog/validate.h"
#include "net/http_client.h"
#include "net/transport.h"
#include "provider/http_client.h"

namespace quelt::modelcatalog {

namespace {

constexpr std::string_view kCatalogPath = "/v1/quelt/models";
// This is 65537 below the int64_t maximum, so max_bytes_ + kEnvelopeRoom in LoadCache can't
// overflow: the largest sum is 9223372036854775806.
constexpr int64_t kMaxMaxBytes = 9223372036854710270LL;
constexpr int64_t kDefaultMaxBytes = 4 * 1024 * 1024;
constexpr int64_t kEnvelopeRoom = 65536;
constexpr size_t kErrorBodyLimit = 65536;

// A gzip body that does not start as gzip is an invalid compressed body; other failures are
// failures to read it.
Error gzipBodyError(Error err) {
  // A null error passes through unchanged, which lets fetch wrap the results of Feed and Finish
  // directly.
  if (Is(err, archive::ErrGzipHeader)) {
    return NewCatalogError(kStageNetwork, "invalid compressed body", err);
  }
  return err;
}

// Keeps an error that already carries a CatalogError, so the more exact reason set closer to the
// cause, such as "invalid compressed body", isn't hidden under the general one given here.
Error AsCatalogError(Error err, std::string_view stage, std::string reason) {
  if (As<CatalogError>(err) != nullptr) return err;
  return NewCatalogError(stage, std::move(reason), std::move(err));
}

}  // namespace

Result<std::shared_ptr<Service>> New(Options o) {
  Result<std::string> origin = normalizeOrigin(o.Origin, o.AllowHTTPForTesting);
  if (!origin.ok()) return NewCatalogError(kStageLifecycle, "invalid Origin", origin.err());
  // Zero is accepted for the durations and MaxBytes because it selects the default further down;
  // only negative values are refused. CacheDir is required even for a memory-only service.
  if (o.CacheDir.empty() || o.Timeout.count() < 0 || o.RefreshInterval.count() < 0 ||
      o.MaxBytes < 0 || o.MaxBytes > kMaxMaxBytes) {
    return NewCatalogError(kStageLifecycle, "invalid options");
  }
  auto s = std::make_shared<Service>();
  s->limiter_ = o.Limiter;
  // The process-wide limiter is the default only for real use. A caller that brings its own
  // transport or allows plain HTTP gets no limiting unless it passes a limiter.
  if (s->limiter_ == nullptr && o.Transport == nullptr && !o.AllowHTTPForTesting) {
    s->limiter_ = &SharedLimiter();
  }
  s->transport_ = o.Transport;
  if (s->transport_ == nullptr) {
    net::ClientOptions copts;
    // Redirects are refused so that a 3xx answer reaches fetch as a status error, and
    // decompression stays off so that fetch sees the original encoding and can apply the size
    // limit to the inflated bytes.
    copts.max_redirects = 0;
    copts.decompress = false;
    // client_ is set only in this branch; Run tests it for null before closing idle connections,
    // so a transport passed in by the caller is left alone.
    s->client_ = net::NewHTTPClient(copts);
    s->transport_ = cloudnet::DesktopTransport(std::make_shared<net::ClientTransport>(s->client_));
  }
  s->memory_only_ = o.MemoryOnly;
  s->origin_ = *origin;
  s->cache_path_ = cachePath(o.CacheDir, *origin);
  s->timeout_ = o.Timeout.count() == 0 ? std::chrono::seconds(15) : o.Timeout;
  s->interval_ = o.RefreshInterval.count() == 0 ? std::chrono::minutes(5) : o.RefreshInterval;
  s->max_bytes_ = o.MaxBytes == 0 ? kDefaultMaxBytes : o.MaxBytes;
  // The clock and the limiter are held as plain pointers, so the caller must keep them alive as
  // long as the service.
  s->clock_ = o.Clock != nullptr ? o.Clock : &RealClock();
  s->write_ = o.AtomicWrite ? o.AtomicWrite : atomicWrite;
  s->source_ = o.Source.empty() ? "unnamed" : o.Source;
  MutexLock lock(s->mu_);
  s->status_.PersistenceReason = o.PersistenceReason;
  return s;
}

Service::~Service() = default;

// updates_ has one slot, so several changes in a row may leave a single token. A receiver must
// read the status again rather than count tokens.
void Service::Notify() const { updates_.TrySend(true); }

Result<std::string> Service::fetch(const Context& ctx) {
  net::HTTPRequest req;
  req.method = "GET";
  req.url = origin_ + std::string(kCatalogPath);
  req.header.Set("Accept", "application/json");
  req.max_redirects = 0;
  req.decompress = false;
  Result<std::unique_ptr<net::HTTPResponse>> resp = transport_->RoundTrip(ctx, std::move(req));
  if (!resp.ok()) return NewCatalogError(kStageNetwork, "catalog GET failed", resp.err());
  net::HTTPResponse& r = **resp;
  ScopeExit close([&] { r.Close(); });
  // Up to 65536 bytes of an error body are read and dropped, each call asking only for the rest:
  // after 60000 bytes the next asks for 5536. A read error just ends the loop, since the status is
  // what gets reported.
  if (r.status != 200) {
    size_t drained = 0;
    while (drained < kErrorBodyLimit) {
      Result<std::string> chunk = r.ReadSome(ctx, kErrorBodyLimit - drained);
      if (!chunk.ok()) break;
      drained += chunk->size();
    }
    // Retry-After may be a number of seconds or a date, and a date needs the current time to
    // become a delay. The statusError is attached as the cause, so code holding the outer error
    // can still find the code and the delay with As.
    auto retry = parseRetryAfter(r.header.Get("Retry-After"), clock_->Now());
    return NewCatalogError(kStageHTTPStatus, Sprintf("unexpected status %d", r.status),
                           Error(std::make_shared<statusError>(r.status, retry)));
  }
  std::string encoding(TrimSpace(r.header.Get("Content-Encoding")));
  bool gzip = false;
  if (encoding == "gzip") {
    gzip = true;
  } else if (!encoding.empty() && encoding != "identity") {
    return NewCatalogError(kStageNetwork, "unsupported content encoding");
  }
  std::string body;
  archive::GzipInflater inflater;
  std::string buf(64 * 1024, '\0');
  // The test is <= so that a body of exactly max_bytes_ goes on to read the end of the stream,
  // while one byte more stops the loop and is refused below. With a limit of 10, a body of 10
  // passes and one of 11 fails. For gzip, body holds inflated bytes, so the limit applies to
  // those.
  while (static_cast<int64_t>(body.size()) <= max_bytes_) {
    Result<size_t> n = r.Read(ctx, std::span<char>(buf.data(), buf.size()));
    if (!n.ok()) {
      // ErrEOF is the normal end of the body. A gzip stream must also pass Finish before its
      // output is accepted.
      if (!Is(n.err(), ErrEOF)) {
        return NewCatalogError(kStageNetwork, "reading catalog failed", n.err());
      }
      if (gzip) {
        if (Error err = gzipBodyError(inflater.Finish())) {
          return AsCatalogError(err, kStageNetwork, "reading catalog failed");
        }
      }
      break;
    }
    if (gzip) {
      if (Error err =
              gzipBodyError(inflater.Feed(std::string_view(buf.data(), *n), &body, max_bytes_))) {
        return AsCatalogError(err, kStageNetwork, "reading catalog failed");
      }
    } else {
      body.append(buf.data(), *n);
    }
  }
  if (static_cast<int64_t>(body.size()) > max_bytes_) {
    return NewCatalogError(kStageJSON, "catalog body too large");
  }
  return body;
}

// Replaces the snapshot instead of changing it, so readers holding the old pointer keep a
// consistent view. Snapshot and status get the same revision, counted from 1 across both sources:
// a cache load gives 1, the next fetch 2. Persisted is left for the caller to set.
void Service::Publish(Catalog catalog, Time fetched_at, std::string source) {
  auto snap = std::make_shared<struct Snapshot>();
  snap->Catalog = std::move(catalog);
  snap->Revision = status_.Revision + 1;
  snap->FetchedAt = fetched_at;
  snap->Source = source;
  current_ = std::move(snap);
  status_.Revision += 1;
  status_.HasSnapshot = true;
  status_.Source = std::move(source);
  status_.LastPublished = clock_->Now();
}

std::pair<RefreshResult, Error> Service::Refresh(const Context& ctx) { return refresh(ctx, false); }

std::pair<RefreshResult, Error> Service::refresh(const Context& ctx, bool periodic) {
  // Sending into the one-slot gate takes it, and a second refresh waits here until give_back
  // empties the slot or its ctx ends. give_back is declared before the other guards, so it runs
  // last and the next refresh starts only after Fetching has been cleared.
  if (Error err = gate_.Send(ctx, true)) {
    return {{},
            NewCatalogError(kStageLifecycle, "refresh wait canceled", ctx.Err() ? ctx.Err() : err)};
  }
  ScopeExit give_back([&] { gate_.TryRecv(); });
  if (ctx.Done()) return {{}, NewCatalogError(kStageLifecycle, "refresh canceled", ctx.Err())};

  {
    MutexLock lock(mu_);
    Time now = clock_->Now();
    // A manual refresh may have finished while the periodic one waited for the gate. With a 5
    // minute interval and a completion one second ago, the periodic call returns an empty result.
    // A pending retry_at_ skips this test, because the loop may then be due before the interval is
    // over.
    if (periodic && !retry_at_ && !status_.LastCompleted.IsZero() &&
        now.Before(status_.LastCompleted.Add(interval_))) {
      return {};
    }
    if (limiter_ != nullptr) {
      Limiter::Admission a = limiter_->admit(origin_, source_, now);
      if (!a.admitted) {
        // Even a deferred attempt closes LoadCache. retry_at_ tells Run when to try again, and
        // LastAttempt and LastCompleted stay as they were since no request was made.
        network_started_ = true;
        retry_at_ = a.not_before;
        Error out;
        // With a snapshot in place the deferral is silent. Without one the caller gets an error,
        // and an earlier FetchError is kept because it says more than the deferral does.
        if (!status_.HasSnapshot) {
          if (!status_.FetchError) {
            status_.FetchError =
                NewCatalogError(kStageHTTPStatus,
                                a.had_failures ? "catalog request deferred after a failed request"
                                               : "catalog request deferred after a recent request");
          }
          out = status_.FetchError;
        }
        lock.Unlock();
        Notify();
        return {{}, out};
      }
    }
    retry_at_.reset();
    network_started_ = true;
    status_.LastAttempt = now;
    if (status_.FirstAttempt.IsZero()) status_.FirstAttempt = now;
    status_.Fetching = true;
  }
  Notify();
  // Runs on every return below, failed cache writes included, and the token in changed_ makes Run
  // recompute its timer from the new LastCompleted. The locks below are declared later and so
  // released first; otherwise taking mu_ here would deadlock.
  ScopeExit finish([&] {
    {
      MutexLock lock(mu_);
      status_.Fetching = false;
      status_.LastCompleted = clock_->Now();
    }
    Notify();
    changed_.TrySend(true);
  });

  // Not a structured binding: clang lets no lambda capture one.
  auto timed = WithTimeout(ctx, timeout_);
  const Context& fetch_ctx = timed.first;
  // One deadline spans fetch, validation and the start of the cache write. The write itself
  // receives no context, so once begun it isn't cut short.
  ScopeExit stop([&] { timed.second(); });
  Result<Catalog> catalog = [&]() -> Result<Catalog> {
    Result<std::string> body = fetch(fetch_ctx);
    if (!body.ok()) return body.err();
    return Validate(*body);
  }();
  // The limiter learns the outcome of fetch and validation only: an invalid catalogue counts as a
  // failure, a failed cache write does not.
  if (limiter_ != nullptr) {
    limiter_->record(origin_, clock_->Now(), catalog.ok() ? Error() : catalog.err());
  }
  Error failure = catalog.ok() ? Error() : catalog.err();
  if (!failure && fetch_ctx.Done()) {
    failure =
        NewCatalogError(kStageNetwork, "refresh canceled before publication", fetch_ctx.Err());
  }

  RefreshResult result;
  std::string raw;
  Time fetched_at;
  {
    MutexLock lock(mu_);
    // Checked again because ctx may have ended while this call waited for mu_.
    if (!failure && fetch_ctx.Done()) {
      failure =
          NewCatalogError(kStageNetwork, "refresh canceled before publication", fetch_ctx.Err());
    }
    // On failure the previous snapshot stays current and only FetchError changes. An error without
    // a stage is given the contract stage.
    if (failure) {
      if (As<CatalogError>(failure) == nullptr) {
        failure = NewCatalogError(kStageContract, "validation failed", failure);
      }
      status_.FetchError = failure;
      return {{}, failure};
    }
    fetched_at = clock_->Now();
    // Copied before Publish moves the catalogue away, since the envelope is encoded later, outside
    // the lock.
    raw = catalog->Raw;
    Publish(std::move(*catalog), fetched_at, "network");
    status_.Persisted = false;
    status_.LastSuccess = fetched_at;
    status_.FetchError = Error();
    result.Published = true;
    result.Revision = status_.Revision;
  }
  if (memory_only_) return {result, {}};

  Error write_err;
  if (fetch_ctx.Done()) {
    write_err = fetch_ctx.Err();
  } else {
    Result<std::string> envelope = encodeCache(origin_, fetched_at, raw);
    write_err = envelope.ok() ? write_(cache_path_, *envelope) : envelope.err();
  }
  // The gate is still held and LoadCache is closed by now, so no other publication can have come
  // between, and Persisted describes the snapshot published above.
  MutexLock lock(mu_);
  if (write_err) {
    status_.CacheError =
        NewCatalogError(kStageCacheWrite, "snapshot published but persistence failed", write_err);
    return {result, status_.CacheError};
  }
  status_.LastPersisted = clock_->Now();
  status_.CacheError = Error();
  status_.Persisted = true;
  result.Persisted = true;
  return {result, {}};
}

Error Service::Run(const Context& ctx) {
  {
    MutexLock lock(mu_);
    if (running_) return NewCatalogError(kStageLifecycle, "refresh loop already running");
    running_ = true;
  }
  ScopeExit done([&] {
    {
      MutexLock lock(mu_);
      running_ = false;
    }
    if (client_ != nullptr) client_->CloseIdleConnections();
  });
  // Until a refresh has completed, the interval counts from here, so Run makes no immediate
  // request; a caller wanting data at once calls Refresh.
  const Time start = clock_->Now();
  while (!ctx.Done()) {
    Time last;
    std::optional<Time> retry;
    {
      MutexLock lock(mu_);
      last = status_.LastCompleted;
      retry = retry_at_;
    }
    // A retry time can only bring the wake-up forward and the limiter can only push it back. With
    // the last completion at 10:00 and 5 minutes, next is 10:05; a retry at 10:02 makes it 10:02,
    // and a limiter bound of 10:03 makes it 10:03.
    Time next = (last.IsZero() ? start : last).Add(interval_);
    if (retry && retry->Before(next)) next = *retry;
    if (limiter_ != nullptr) {
      std::optional<Time> nb = limiter_->notBefore(origin_);
      if (nb && nb->After(next)) next = *nb;
    }
    auto wait = next.Sub(clock_->Now());
    if (wait.count() < 0) wait = std::chrono::nanoseconds(0);
    std::unique_ptr<Timer> timer = clock_->NewTimer(wait);
    // Index 0 is the timer and 1 is changed_, which starts no refresh but loops round to compute
    // the wait again. A negative result means ctx ended.
    int which = Select(ctx, OnRecv(timer->C, [](std::optional<Time>) {}),
                       OnRecv(changed_, [](std::optional<bool>) {}));
    timer->Stop();
    if (which < 0) return ctx.Err();
    if (which == 0) refresh(ctx, true).second.IgnoreError();
  }
  return ctx.Err();
}

Result<bool> Service::LoadCache(const Context& ctx) {
  // Declared before the lock further down, so the token is sent after mu_ has been released.
  ScopeExit notify([&] { Notify(); });
  {
    MutexLock lock(mu_);
    if (network_started_) return NewCatalogError(kStageLifecycle, "cache initialization closed");
  }
  if (ctx.Done()) return NewCatalogError(kStageCacheRead, "cache load canceled", ctx.Err());
  Result<std::string> bytes = readLimited(cache_path_, max_bytes_ + kEnvelopeRoom);
  // A missing file is an ordinary first start: it returns false and leaves CacheError untouched.
  if (!bytes.ok() && Is(bytes.err(), ErrNotExist)) return false;
  Error failure = bytes.ok() ? Error() : bytes.err();
  CachedCatalog cached;
  Result<Catalog> catalog = Catalog{};
  if (!failure) {
    Result<CachedCatalog> env = decodeCacheEnvelope(*bytes, origin_, max_bytes_);
    if (!env.ok()) {
      failure = env.err();
    } else {
      cached = std::move(*env);
      catalog = Validate(cached.catalog);
      if (!catalog.ok()) failure = catalog.err();
    }
  }
  if (!failure && ctx.Done()) failure = ctx.Err();
  MutexLock lock(mu_);
  // The file was read without the lock, so a refresh may have begun meanwhile. Without this second
  // test an old cached catalogue could replace a newer one from the network.
  if (network_started_) return NewCatalogError(kStageLifecycle, "cache initialization closed");
  if (!failure && ctx.Done()) failure = ctx.Err();
  if (failure) {
    status_.CacheError = NewCatalogError(kStageCacheRead, "cache unavailable or invalid", failure);
    return status_.CacheError;
  }
  // Keeps the fetch time stored in the file, so readers can tell how old the data is;
  // LastPublished gets the present time.
  Publish(std::move(*catalog), cached.fetched_at, "cache");
  status_.Persisted = true;
  status_.CacheError = Error();
  return true;
}

struct Snapshot Service::CopySnapshot(const std::shared_ptr<const struct Snapshot>& s) {
  struct Snapshot copy;
  // Decoding the raw bytes again gives the caller a catalogue that shares nothing with the
  // published one. If decoding fails, the copy keeps its revision, time and source but has an
  // empty catalogue.
  Result<Catalog> c = decodeCatalog(s->Catalog.Raw);
  if (c.ok()) copy.Catalog = std::move(*c);
  copy.Revision = s->Revision;
  copy.FetchedAt = s->FetchedAt;
  copy.Source = s->Source;
  return copy;
}

std::optional<struct Snapshot> Service::Snapshot() const {
  std::shared_ptr<const struct Snapshot> cur;
  {
    MutexLock lock(mu_);
    cur = current_;
  }
  if (cur == nullptr) return std::nullopt;
  return CopySnapshot(cur);
}

std::optional<Model> Service::Lookup(std::string_view id) const {
  std::shared_ptr<const struct Snapshot> cur;
  {
    MutexLock lock(mu_);
    cur = current_;
  }
  if (cur == nullptr) return std::nullopt;
  // cur keeps the snapshot alive during the scan even if a refresh replaces it. The first model
  // with the ID wins, and a failed clone looks to the caller like an unknown ID.
  for (const Model& m : cur->Catalog.Data) {
    if (m.ID != id) continue;
    Result<Model> copy = cloneModel(m);
    if (!copy.ok()) return std::nullopt;
    return std::move(*copy);
  }
  return std::nullopt;
}

struct Status Service::Status() const {
  MutexLock lock(mu_);
  return status_;
}

std::pair<struct Snapshot, struct Status> Service::View() const {
  // Both are taken under one lock so they belong together; the snapshot's copy (a decode) is
  // built from the immutable published snapshot after the lock.
  std::shared_ptr<const struct Snapshot> cur;
  struct Status status;
  {
    MutexLock lock(mu_);
    cur = current_;
    status = status_;
  }
  if (cur == nullptr || !status.HasSnapshot) return {{}, status};
  return {CopySnapshot(cur), status};
}

}  // namespace quelt::modelcatalog
