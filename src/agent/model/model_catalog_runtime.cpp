/*
 * Keeps one catalogue service and at most one refresh run in step with the current provider. A
 * signal records the wanted key and origin under mu_, raises generation_, cancels the current run
 * and wakes the loop. The loop joins the old run, builds or reuses a service and starts the next
 * run on it. Readers build their view from the service's status under the same mutex, and the
 * state revision rises when the visible content has changed. The binding has to be in place before
 * Start, since the loop reads notify_ without a lock.
 */
#include "agent/model/model_catalog_runtime.h"

#include <utility>

#include "agent/model/model_selection.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/url.h"
#include "modelcatalog/errors.h"

namespace quelt::agent {

namespace {

constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";

// 26 characters of the base32 alphabet from a cryptographic source (130 random bits).
std::string randomEpoch() {
  std::string bytes = RandomBytes(26);
  std::string out;
  out.reserve(bytes.size());
  // 256 is a multiple of the 32 letters, so the remainder favours none of them; byte 35, for
  // example, gives index 3, the letter d.
  for (unsigned char b : bytes) out += kBase32Alphabet[b % kBase32Alphabet.size()];
  return out;
}

std::string errorStage(const Error& err) {
  if (!err) return "";
  if (const auto* coded = As<modelcatalog::CatalogError>(err)) return coded->stage();
  return std::string(modelcatalog::kStageLifecycle);
}

}  // namespace

std::string catalogOrigin(std::string_view api_base) {
  Result<url::URL> parsed = url::Parse(api_base);
  if (!parsed.ok()) return "";
  const url::URL& u = *parsed;
  if (u.Scheme.empty() || u.Host.empty() || u.User || !u.RawQuery.empty() || u.ForceQuery ||
      !u.Fragment.empty() || !u.RawFragment.empty()) {
    return "";
  }
  if (u.Path != "" && u.Path != "/" && u.Path != "/v1" && u.Path != "/v1/") return "";
  return u.Scheme + "://" + u.Host;
}

std::string catalogAccountKey(const config::ProviderConfig& cfg) {
  config::ProviderConfig normal = cfg.Normalized();
  if (normal.AuthType == config::kAuthTypeHalvikAI) {
    return normal.HalvikAI ? normal.HalvikAI->Token : std::string();
  }
  return normal.APIKey;
}

// options_ is declared before clock_, so the injected clock is already in place when clock_ is
// initialised from it.
catalogRuntime::catalogRuntime(CatalogRuntimeOptions options)
    : options_(std::move(options)),
      clock_(options_.Service && options_.Service->Clock ? options_.Service->Clock : &RealClock()),
      epoch_(randomEpoch()),
      loop_(WithCancel(Background())) {}

// The tasks capture this, so they have to be joined before the members they use are destroyed.
catalogRuntime::~catalogRuntime() { Close(); }

std::shared_ptr<catalogRuntime> NewCatalogRuntime(CatalogRuntimeOptions options) {
  return std::make_shared<catalogRuntime>(std::move(options));
}

void catalogRuntime::bind(CatalogRuntimeBinding binding) {
  if (binding.runtimeProfile == "web" && options_.Service) {
    publicOrigin_ = catalogOrigin(options_.Service->Origin);
  }
  notify_ = std::move(binding.notifyChanged);
}

void catalogRuntime::Start() {
  {
    MutexLock lock(mu_);
    if (closed_ || started_) return;
    started_ = true;
  }
  tasks_.Go([this] {
    catalogLoop();
    done_.Close();
  });
}

void catalogRuntime::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
    active_ = false;
  }
  // Cancelling makes the loop's Select return a negative index; the loop then joins its run and
  // releases the cache writer before it ends. mu_ must not be held here, because the tasks being
  // joined take it themselves.
  loop_.second();
  tasks_.Wait();
}

Time catalogRuntime::now() const { return clock_->Now(); }

void catalogRuntime::notifyChanged() const {
  if (notify_) notify_();
}

// Injected options ignore the origin argument and keep their own, which is why the loop compares
// the two before it builds a service.
modelcatalog::Options catalogRuntime::optionsFor(const std::string& origin) const {
  if (options_.Service) return *options_.Service;
  modelcatalog::Options o;
  o.Origin = origin;
  o.CacheDir = options_.HomePath + "/cache/modelcatalog";
  return o;
}

void catalogRuntime::signal(const providerRuntimeSnapshot& snapshot, bool startup_open) {
  std::string origin = catalogOrigin(snapshot.config.APIBase);
  std::string key;
  if (startup_open && snapshot.authType == config::kAuthTypeHalvikAI &&
      snapshot.config.HasCredential() && !origin.empty()) {
    // The NUL separates origin and credential, so a change of either one gives a different key and
    // with it a new generation.
    key = origin + '\0' + catalogAccountKey(snapshot.config);
  }
  // Here the key is the public origin alone, so tenants switching providers neither change it nor
  // restart the run.
  if (!publicOrigin_.empty() && startup_open) {
    key = publicOrigin_;
    origin = publicOrigin_;
  }
  CancelFunc cancel;
  {
    MutexLock lock(mu_);
    // A repeated signal for the same provider ends here and leaves the run and the revision as
    // they are. The initial key is empty, so an unwanted catalogue does not raise the generation
    // either.
    if (closed_ || key == desiredKey_) return;
    desiredKey_ = std::move(key);
    desiredOrigin_ = std::move(origin);
    ++generation_;
    firstStarted_ = Time();
    // Revisions start over with the generation. The view's epoch contains the generation, so
    // revision 1 after ":2" is distinct from revision 1 after ":1".
    stateRevision_ = 0;
    viewSignature_.clear();
    firstRefresh_ = Chan<char>(1);
    active_ = false;
    cancel = std::move(runCancel_);
    runCancel_ = nullptr;
  }
  if (cancel) cancel();
  // wake_ holds one entry, so several signals sent before the loop runs merge into one wake-up,
  // and the loop then reads the latest generation.
  wake_.TrySend(0);
}

Chan<char> catalogRuntime::firstRefresh() const {
  MutexLock lock(mu_);
  return firstRefresh_;
}

struct catalogRuntime::RunHandle {
  CancelFunc cancel;
  Chan<char> finished{1};
};

void catalogRuntime::catalogLoop() {
  const Context& ctx = loop_.first;
  const Chan<bool> no_updates(1);  // stands in for the update queue while there is no service
  std::shared_ptr<RunHandle> run;
  std::shared_ptr<modelcatalog::Service> service;
  std::string service_origin;
  // Releases the cache writer held for the current service; a no-op while none is held.
  std::function<void()> release_writer = [] {};
  uint64_t handled = 0;

  auto stop_run = [&run] {
    if (!run) return;
    run->cancel();
    // Waits on Background and not on ctx: at shutdown ctx is already cancelled, and the loop would
    // go on before the run had ended.
    run->finished.Recv(Background());
    run.reset();
  };

  for (;;) {
    const Chan<bool> updates = service ? service->Changes() : no_updates;
    bool changed = false;
    const int which = Select(ctx, OnRecv(wake_, [](std::optional<char>) {}),
                             OnRecv(updates, [&changed](std::optional<bool>) { changed = true; }));
    if (which < 0) {
      stop_run();
      release_writer();
      return;
    }
    if (changed) {
      notifyChanged();
      continue;
    }

    std::string origin;
    uint64_t generation = 0;
    Chan<char> first_refresh(1);
    bool wanted = false;
    {
      MutexLock lock(mu_);
      origin = desiredOrigin_;
      generation = generation_;
      first_refresh = firstRefresh_;
      wanted = !desiredKey_.empty();
    }
    // A signal can land between an earlier wake-up and the read above. Its generation is then
    // handled in that round, and its own wake-up finds nothing left to do.
    if (generation == handled) continue;
    stop_run();

    // service_ stays set, so views go on listing the last models although no run is active.
    if (!wanted) {
      first_refresh.Close();
      notifyChanged();
      handled = generation;
      continue;
    }

    // A new credential at the same origin reuses the service with its snapshot; a new origin needs
    // a new service.
    if (!service || service_origin != origin) {
      modelcatalog::Options options = optionsFor(origin);
      if (options.Source.empty()) options.Source = "agent";
      if (catalogOrigin(options.Origin) != origin) {
        first_refresh.Close();
        notifyChanged();
        handled = generation;
        continue;
      }
      modelcatalog::CacheWriter writer = modelcatalog::AcquireCacheWriter(options);
      if (!writer.acquired) {
        options.MemoryOnly = true;
        options.PersistenceReason = writer.err ? "unavailable" : "not_owner";
      }
      Result<std::shared_ptr<modelcatalog::Service>> built = modelcatalog::New(options);
      if (!built.ok()) {
        if (writer.release) writer.release();
        first_refresh.Close();
        notifyChanged();
        handled = 0;
        continue;
      }
      (*built)->LoadCache(ctx).err().IgnoreError();
      // The old writer is given up after the new service has been built, so a failed build leaves
      // the old service with its writer.
      release_writer();
      release_writer = writer.release ? std::move(writer.release) : [] {};
      service = std::move(*built);
      service_origin = origin;
      // Published after the cache load, so the first view can already show cached models. The
      // remembered snapshot is dropped because revisions are compared within one service.
      MutexLock lock(mu_);
      service_ = service;
      origin_ = origin;
      lastSnapshot_.reset();
      lastSnapshotService_ = nullptr;
    }

    bool started = false;
    {
      MutexLock lock(mu_);
      // A signal or Close during the build makes this generation stale. Checking and storing
      // runCancel_ under one lock means that a later signal finds the cancel function of the run
      // started here.
      if (!closed_ && generation_ == generation) {
        std::pair<Context, CancelFunc> run_ctx = WithCancel(ctx);
        run = std::make_shared<RunHandle>();
        run->cancel = run_ctx.second;
        runCancel_ = run_ctx.second;
        active_ = true;
        firstStarted_ = now();
        tasks_.Go([this, service, run_ctx, first_refresh, finished = run->finished] {
          catalogRun(service, run_ctx.first, run_ctx.second, first_refresh, finished);
        });
        started = true;
      }
    }
    if (started) {
      notifyChanged();
    } else {
      // No run exists to close this queue, so it is closed here for those already waiting on it.
      first_refresh.Close();
    }
    handled = generation;
  }
}

void catalogRuntime::catalogRun(std::shared_ptr<modelcatalog::Service> service, Context run_ctx,
                                CancelFunc cancel, Chan<char> first_refresh, Chan<char> finished) {
  // Front ends learn when the loading countdown has run out, unless the run ended first.
  const Chan<char> threshold_done(1);
  std::unique_ptr<Timer> timer = clock_->NewTimer(kCatalogFirstRefreshWait);
  tasks_.Go([this, run_ctx, threshold_done, c = timer->C] {
    bool fired = false;
    Select(run_ctx, OnRecv(c, [&fired](std::optional<Time> t) { fired = t.has_value(); }));
    if (fired) notifyChanged();
    threshold_done.Close();
  });

  service->Refresh(run_ctx).second.IgnoreError();
  first_refresh.Close();
  if (!run_ctx.Err()) service->Run(run_ctx).IgnoreError();

  // Cancelling ends the threshold task if its timer has not fired. It is joined before finished
  // closes, so a run the loop has joined can no longer notify.
  cancel();
  threshold_done.Recv(Background());
  finished.Close();
}

std::shared_ptr<const modelcatalog::Snapshot> catalogRuntime::sharedSnapshot(
    modelcatalog::Snapshot snapshot) {
  if (lastSnapshot_ && lastSnapshotService_ == service_.get() &&
      lastSnapshot_->Revision == snapshot.Revision) {
    return lastSnapshot_;
  }
  lastSnapshot_ = std::make_shared<const modelcatalog::Snapshot>(std::move(snapshot));
  lastSnapshotService_ = service_.get();
  return lastSnapshot_;
}

catalogRuntime::CatalogState catalogRuntime::catalogStateLocked() {
  CatalogState state;
  protocol::CatalogView& view = state.view;
  view.Models = std::vector<protocol::CatalogModel>{};
  view.Active = active_;
  view.Epoch = epoch_ + ":" + std::to_string(generation_);
  if (!service_) {
    view.Execution = protocol::CatalogExecution{.Mode = "blocked", .Reason = "catalog_unavailable"};
    versionView(view);
    return state;
  }
  modelcatalog::Status status = service_->Status();
  if (status.HasSnapshot) {
    // While the revision matches, the held snapshot is shared without asking the service for
    // another. Otherwise View returns snapshot and status together, and that status replaces the
    // first one, since a refresh may have landed in between.
    if (lastSnapshot_ && lastSnapshotService_ == service_.get() &&
        lastSnapshot_->Revision == status.Revision) {
      state.snapshot = lastSnapshot_;
    } else {
      auto [snapshot, fresh] = service_->View();
      status = std::move(fresh);
      if (status.HasSnapshot) state.snapshot = sharedSnapshot(std::move(snapshot));
    }
  }
  view.HasSnapshot = status.HasSnapshot;
  view.Revision = status.Revision;
  view.Source = status.Source;
  view.Persisted = status.Persisted;
  view.PersistenceReason = status.PersistenceReason;
  view.FetchError = errorStage(status.FetchError);
  view.CacheError = errorStage(status.CacheError);
  if (state.snapshot) {
    const modelcatalog::Snapshot& s = *state.snapshot;
    view.SchemaVersion = s.Catalog.SchemaVersion.value;
    view.ConfigVersion = s.Catalog.ConfigVersion;
    view.FetchedAt = s.FetchedAt;
    view.Models->reserve(s.Catalog.Data.size());
    for (const modelcatalog::Model& m : s.Catalog.Data) {
      view.Models->push_back(publicCatalogModel(m));
    }
  }
  view.Execution = execution(state.snapshot.get(), status);
  versionView(view);
  return state;
}

// Compares the encoded view with the last one, leaving out the counter and the countdown. Going
// from 5000 to 3500 ms left keeps the revision, while a change of mode raises it by one. If
// encoding fails the revision stays.
void catalogRuntime::versionView(protocol::CatalogView& view) {
  protocol::CatalogView copy = view;
  copy.StateRevision = 0;
  if (copy.Execution) copy.Execution->WaitRemainingMS = 0;
  Result<std::string> encoded = json::Marshal(copy);
  if (encoded.ok() && *encoded != viewSignature_) {
    ++stateRevision_;
    viewSignature_ = std::move(*encoded);
  }
  view.StateRevision = stateRevision_;
}

protocol::CatalogView catalogRuntime::catalogView() {
  MutexLock lock(mu_);
  return catalogStateLocked().view;
}

bool catalogRuntime::matchesProvider(const providerRuntimeSnapshot& snapshot) const {
  const std::string origin = catalogOrigin(snapshot.config.APIBase);
  // In web mode the key holds no credential, so only the origin is compared.
  if (!publicOrigin_.empty()) return origin == publicOrigin_ && desiredKey_ == origin;
  return desiredKey_ == origin + '\0' + catalogAccountKey(snapshot.config);
}

providerRuntimeSnapshot catalogRuntime::withCatalogSnapshotLocked(
    providerRuntimeSnapshot snapshot) {
  static const auto unavailable = std::make_shared<const protocol::CatalogExecution>(
      protocol::CatalogExecution{.Mode = "blocked", .Reason = "catalog_unavailable"});
  // desiredKey_ changes as soon as a signal arrives, while service_ may still belong to the
  // earlier origin until the loop catches up; origin_ is therefore checked as well.
  if (!service_ || !active_ || closed_ || !matchesProvider(snapshot) ||
      catalogOrigin(snapshot.config.APIBase) != origin_) {
    snapshot.catalogExecution = unavailable;
    return snapshot;
  }
  CatalogState state = catalogStateLocked();
  snapshot.catalogSnapshot = state.view.HasSnapshot ? state.snapshot : nullptr;
  snapshot.catalogExecution =
      std::make_shared<const protocol::CatalogExecution>(*state.view.Execution);
  return snapshot;
}

}  // namespace quelt::agent
