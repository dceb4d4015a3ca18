// The registry's services beyond the tool table: background tasks (the live table and the
// operations of the front ends, recovery after a restart), the paper library, schedules, the
// runtime bundle, the installers and Close.
#include <cstdio>

#include "base/format.h"
#include "base/strings.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

// Implements the registry's background task operations and holds the replaceable services that
// tools call through it. Running tasks are kept in a live table under bg_->mu, while their records
// are in bg_->store; stopping and sending input need the live task, but listing and log reading
// use the record. Code that may take long copies what it needs under a lock and works on the copy
// after releasing it. Installed callbacks follow the same pattern, each with a reader-writer lock.
// Close ends tasks first, then the extraction worker, then the paper store.
constexpr std::string_view kStoppedByUser = "stopped by user";
constexpr int64_t kDefaultLogReadBytes = 65536;

}  // namespace

// --- Background tasks -----------------------------------------------------------------------

Error Registry::addBackgroundTask(std::shared_ptr<tools::backgroundTask> task) {
  {
    // The duplicate check and the insertion share one lock, so of two threads adding the same ID
    // exactly one succeeds.
    std::lock_guard<std::mutex> lock(bg_->mu);
    if (bg_->tasks.contains(task->id())) {
      return Errorf("background task ID already registered: %s", task->id());
    }
    bg_->tasks.emplace(task->id(), task);
  }
  // Checked after the insertion on purpose. RequestMaintenanceDrain begins the drain and then
  // lists the tasks, so a task added meanwhile is either in that list or sees the drain here;
  // checking first would let one slip between. The stop request goes to bg_->stoppers, and the
  // captured pointer keeps the task alive until it has run.
  if (bg_->admission.draining()) {
    bg_->stoppers.Go([task] { task->requestMaintenanceStop().IgnoreError(); });
  }
  return {};
}

// Gives null for an unknown ID. The shared pointer stays usable even if DeleteBackgroundTask
// removes the entry afterwards.
std::shared_ptr<tools::backgroundTask> Registry::backgroundTask(std::string_view id) const {
  std::lock_guard<std::mutex> lock(bg_->mu);
  auto it = bg_->tasks.find(id);
  return it == bg_->tasks.end() ? nullptr : it->second;
}

// Copies the table so that callers can loop without bg_->mu; stopTasks waits for tasks to finish,
// and holding the lock that long would block additions and lookups. Tasks added after the copy are
// not in it.
std::vector<std::shared_ptr<tools::backgroundTask>> Registry::liveTasks() const {
  std::lock_guard<std::mutex> lock(bg_->mu);
  std::vector<std::shared_ptr<tools::backgroundTask>> out;
  out.reserve(bg_->tasks.size());
  for (const auto& [id, task] : bg_->tasks) out.push_back(task);
  return out;
}

std::shared_ptr<tools::BackgroundTaskStore> Registry::BackgroundTaskStore() const {
  return bg_->store;
}

std::pair<Chan<BackgroundBroadcaster::EventPtr>, std::function<void()>>
Registry::SubscribeBackgroundEvents() const {
  return bg_->broadcaster->Subscribe();
}

std::shared_ptr<BackgroundBroadcaster> Registry::backgroundBroadcaster() const {
  return bg_->broadcaster;
}

std::vector<BackgroundTaskInfo> Registry::ListBackgroundTasks() const {
  return bg_->store->Snapshot();
}

std::optional<BackgroundTaskInfo> Registry::GetBackgroundTask(std::string_view id) const {
  return bg_->store->Get(id);
}

bool Registry::hasBackgroundTasksForChangeSet(std::string_view change_set_id,
                                              bool running_only) const {
  const std::string_view id = TrimSpace(change_set_id);
  // A blank ID matches nothing; without this check it would match the tasks that have no change
  // set.
  if (id.empty()) return false;
  for (const auto& task : liveTasks()) {
    BackgroundTaskInfo info = task->snapshot();
    if (info.ChangeSetID != id) continue;
    // With running_only false, a finished task still counts for as long as it is in the live
    // table, that is, until it is deleted.
    if (!running_only || info.Status == kBackgroundRunning) return true;
  }
  return false;
}

bool Registry::HasRunningBackgroundTasksForChangeSet(std::string_view change_set_id) const {
  return hasBackgroundTasksForChangeSet(change_set_id, true);
}

bool Registry::HasBackgroundTasksForChangeSet(std::string_view change_set_id) const {
  return hasBackgroundTasksForChangeSet(change_set_id, false);
}

quelt::Result<BackgroundTaskInfo> Registry::StopBackgroundTask(std::string_view id) {
  std::shared_ptr<tools::backgroundTask> task = backgroundTask(id);
  if (!task) return Errorf("background task not found: %s", id);
  if (quelt::Result<std::string> stopped = task->stopWithReason(kStoppedByUser); !stopped.ok()) {
    return stopped.err();
  }
  // The stored record is preferred; the task's own snapshot serves when the store no longer has
  // one, for example after a concurrent delete.
  if (std::optional<BackgroundTaskInfo> stored = bg_->store->Get(id)) return *std::move(stored);
  return task->snapshot();
}

quelt::Result<size_t> Registry::SendBackgroundStdin(const Context& ctx, std::string_view id,
                                                    std::string_view data) {
  std::shared_ptr<tools::backgroundTask> task = backgroundTask(id);
  if (!task) return Errorf("background task not found: %s", id);
  return task->sendBytes(ctx, data);
}

quelt::Result<std::string> Registry::ReadBackgroundTaskLog(std::string_view id,
                                                           int64_t max_bytes) const {
  // Only the record is needed, so a log can be read even when the live table has no task of this
  // ID.
  std::optional<BackgroundTaskInfo> info = bg_->store->Get(id);
  if (!info) return Errorf("background task not found: %s", id);
  if (info->LogPath.empty()) return Errorf("task %s has no log path", id);
  // Reads the end of the log, not its start. A max_bytes of 0 or below selects the default of
  // 65536 bytes.
  return readExecOutputTail(info->LogPath, max_bytes > 0 ? max_bytes : kDefaultLogReadBytes);
}

Error Registry::DeleteBackgroundTask(std::string_view id) {
  {
    std::lock_guard<std::mutex> lock(bg_->mu);
    if (auto it = bg_->tasks.find(id); it != bg_->tasks.end()) {
      // The test is workComplete rather than the status, and it is made under the lock that also
      // covers the erase. Because state() runs with bg_->mu held, it must not call back into the
      // methods that take this lock.
      if (!it->second->state().workComplete) {
        return Errorf("task %s is still running; stop it before deleting", id);
      }
      bg_->tasks.erase(it);
    }
  }
  // Also reached when the ID is not in the live table, so a record without a live task can be
  // deleted. The store is called after the lock is released.
  return bg_->store->Delete(id);
}

void Registry::stopTasks(const std::function<bool(const tools::backgroundTask::State&)>& selected) {
  // One after another, so the call returns when every stopped task has finished.
  for (const auto& task : liveTasks()) {
    // One copy of the state serves the status test, the selection and the fallback, so the pid and
    // the process identity belong together.
    const tools::backgroundTask::State st = task->state();
    if (st.status != kBackgroundRunning || !selected(st)) continue;
    bool signalled = true;
    if (!task->stopWithReason(kStoppedByUser).ok()) {
      // The fallback signals the recorded process only while it is still the process that was
      // started; a reused id belongs to someone else, and then there is nothing to wait for.
      signalled = killRecordedProcessTree(st.pid, st.processIdentity);
    }
    // Waiting is right only if a stop went through, by request or by the fallback; otherwise
    // nothing has told the task to end and the wait could go on indefinitely.
    if (signalled) task->waitForCompletion();
  }
}

void Registry::StopAllBackgroundTasks() {
  stopTasks([](const tools::backgroundTask::State&) { return true; });
}

void Registry::StopBackgroundTasksByOwner(std::string_view owner_id) {
  // An empty owner would otherwise select every running task that has no owner and is not
  // detached.
  if (owner_id.empty()) return;
  stopTasks([owner_id](const tools::backgroundTask::State& st) {
    // A task detached from its owner is left running when that owner's tasks are stopped.
    return st.ownerID == owner_id && !st.ownerDetached;
  });
}

Error Registry::BackgroundInitErr() const { return bg_->initErr; }

fileReadGuard& Registry::ReadGuard() const { return *bg_->readGuard; }

void Registry::SetWorkAdmission(WorkAdmissionFunc acquire) {
  bg_->admission.set(std::move(acquire));
}

// On success the caller holds one unit of admitted work and must call the returned function
// exactly once; during a drain the request is refused.
quelt::Result<ReleaseFunc> Registry::acquireBackgroundWork() const {
  return bg_->admission.acquire();
}

Error Registry::RequestMaintenanceDrain() {
  // Must come before the list is taken: addBackgroundTask relies on this order to catch tasks
  // added during the drain.
  bg_->admission.beginDrain();
  Error last;
  for (const auto& task : liveTasks()) {
    // A failure does not end the loop, so each listed task is asked to stop; of several errors
    // only the last is returned. The tasks are not waited for here.
    if (Error err = task->requestMaintenanceStop()) last = err;
  }
  return last;
}

std::shared_ptr<tools::backgroundTask> Registry::hydrateRecoveredTask(
    const BackgroundTaskInfo& info) const {
  // The pid is copied into the callback, which may run after the caller's record is gone:
  // recoverBackgroundTasks passes its loop variable.
  const int64_t pid = info.PID;
  return tools::backgroundTask::hydrate(
      info, [pid] { return backgroundProcessIdentity(pid); }, bg_->store, bg_->broadcaster);
}

void Registry::recoverBackgroundTasks() {
  // Errors are ignored so that one bad record does not stop the others.
  for (BackgroundTaskInfo info : bg_->store->Snapshot()) {
    info.Detached = true;
    // Records that had already finished keep their status, error and finish time. Those still
    // marked running become lost, since stopTasks and the running-only query go by that status.
    if (info.Status == kBackgroundRunning) {
      // The process is neither adopted nor signalled: its id may belong to another process now.
      info.ResiduePending = true;
      info.Error =
          "unverified process residue; not adopted or signaled; inspect the recorded PID before "
          "maintenance";
      info.Status = std::string(kBackgroundLost);
      info.FinishedAt = Time::Now();
    }
    // The store and the live table are updated before the event is published, so that a subscriber
    // reacting to it can already look the task up.
    bg_->store->Upsert(info).IgnoreError();
    addBackgroundTask(hydrateRecoveredTask(info)).IgnoreError();
    bg_->broadcaster->Publish(backgroundStateChangeEvent(info));
  }
}

// --- Paper library --------------------------------------------------------------------------

void Registry::SetLiteratureStoreResolver(LiteratureStoreResolver resolver) {
  // One lock guards the resolver, the publisher and the extractor: setters take it exclusively,
  // readers share it.
  std::unique_lock lock(literatureResolverMu_);
  literatureResolver_ = std::move(resolver);
}

void Registry::SetLiteraturePDFPublisher(LiteraturePDFPublisher publisher) {
  std::unique_lock lock(literatureResolverMu_);
  literaturePDFPublisher_ = std::move(publisher);
}

void Registry::SetLiteraturePDFExtractor(LiteraturePDFExtractor extractor) {
  std::unique_lock lock(literatureResolverMu_);
  literaturePDFExtractor_ = std::move(extractor);
}

LiteraturePDFExtractor Registry::literaturePDFExtractor() const {
  std::shared_lock lock(literatureResolverMu_);
  return literaturePDFExtractor_;
}

bool Registry::hasLiteratureStoreResolver() const {
  std::shared_lock lock(literatureResolverMu_);
  return static_cast<bool>(literatureResolver_);
}

quelt::Result<std::shared_ptr<tools::LiteratureStore>> Registry::literatureStoreForContext(
    const Context& ctx, std::shared_ptr<tools::LiteratureStore> fallback) const {
  LiteratureStoreResolver resolver;
  {
    // The resolver is copied here and called after the lock is released, so a slow one does not
    // hold up the setters and one that calls a setter does not deadlock.
    std::shared_lock lock(literatureResolverMu_);
    resolver = literatureResolver_;
  }
  // An installed resolver has the final word: its error is returned as it is, and the fallback is
  // not tried.
  if (resolver) return resolver(ctx);
  if (fallback) return fallback;
  return NewError("literature store is unavailable");
}

quelt::Result<std::shared_ptr<const LiteratureAsset>> Registry::publishLiteraturePDF(
    const Context& ctx, std::string_view paper_id, std::string_view file_name,
    std::string_view data) const {
  LiteraturePDFPublisher publisher;
  {
    std::shared_lock lock(literatureResolverMu_);
    publisher = literaturePDFPublisher_;
  }
  if (!publisher) return NewError("cloud literature PDF publisher is unavailable");
  return publisher(ctx, paper_id, file_name, data);
}

std::shared_ptr<tools::LiteratureStore> Registry::LiteratureStore() const {
  std::lock_guard<std::mutex> lock(literatureMu_);
  return literatureStore_;
}

void Registry::setLiteratureStore(std::shared_ptr<tools::LiteratureStore> store, Error init_err) {
  // The store and its initialisation error change together. This is a different lock from the one
  // for the resolver.
  std::lock_guard<std::mutex> lock(literatureMu_);
  literatureStore_ = std::move(store);
  literatureInitErr_ = std::move(init_err);
}

void Registry::StartLiteratureExtractionWorker() {
  if (!hostPersistence_) return;
  std::lock_guard<std::mutex> lock(literatureMu_);
  // Makes repeated calls harmless. After Close the store is null, so a late call cannot start a
  // worker again.
  if (literatureWorker_ || !literatureStore_) return;
  // Extraction pauses during a maintenance drain like any other background work. Starting the
  // worker only launches its task, so it is done under the lock that makes it happen once.
  WorkAdmissionFunc admission = [bg = bg_] { return bg->admission.acquire(); };
  // The admission function holds a copy of bg_ instead of this registry's pointer, so the worker's
  // calls do not go through the registry object.
  literatureWorker_ = literatureStore_->StartExtractionWorker({std::move(admission)});
}

void Registry::StartLiteratureExtractionWorkerIfQueued() {
  // The store is copied out and queried without literatureMu_, which
  // StartLiteratureExtractionWorker locks itself; holding it across that call would deadlock.
  std::shared_ptr<tools::LiteratureStore> store = LiteratureStore();
  if (!store) return;
  quelt::Result<bool> queued = store->HasRecoverableExtractions(Background());
  // A failed query counts as nothing queued, and the worker is not started.
  if (queued.ok() && *queued) StartLiteratureExtractionWorker();
}

// --- Schedules ------------------------------------------------------------------------------

void Registry::SetScheduleStoreResolver(ScheduleStoreResolver resolver) {
  std::unique_lock lock(scheduleResolverMu_);
  scheduleResolver_ = std::move(resolver);
}

bool Registry::hasScheduleStoreResolver() const {
  std::shared_lock lock(scheduleResolverMu_);
  return static_cast<bool>(scheduleResolver_);
}

quelt::Result<std::shared_ptr<ScheduleRepository>> Registry::scheduleStoreForContext(
    const Context& ctx, std::shared_ptr<ScheduleRepository> fallback) const {
  ScheduleStoreResolver resolver;
  {
    std::shared_lock lock(scheduleResolverMu_);
    resolver = scheduleResolver_;
  }
  // As with the paper library, a resolver that fails does not lead to the fallback, so the caller
  // gets the error rather than schedules from another store.
  if (resolver) return resolver(ctx);
  if (fallback) return fallback;
  return NewError("schedule store is unavailable");
}

// --- Runtime bundle -------------------------------------------------------------------------

void Registry::SetRuntimeBundle(std::shared_ptr<tools::RuntimeBundle> bundle) {
  // Replaces only the registry's pointer; a tool that already obtained the previous bundle keeps
  // it alive until it lets go.
  std::unique_lock lock(runtimeMu_);
  runtime_ = std::move(bundle);
}

std::shared_ptr<tools::RuntimeBundle> Registry::RuntimeBundle() const {
  std::shared_lock lock(runtimeMu_);
  return runtime_;
}

// --- Installers -----------------------------------------------------------------------------

void Registry::SetInstallSkillInstaller(InstallSkillInstaller installer) {
  std::unique_lock lock(installSkillMu_);
  installSkillInstaller_ = std::move(installer);
}

quelt::Result<InstallSkillResult> Registry::installSkill(const Context& ctx,
                                                         const InstallSkillRequest& request) const {
  InstallSkillInstaller installer;
  {
    std::shared_lock lock(installSkillMu_);
    installer = installSkillInstaller_;
  }
  // A missing installer is an error, because without it nothing would be installed.
  if (!installer) return NewError("v4 Skill installer is not configured");
  return installer(ctx, request);
}

void Registry::SetInstallMCPRecorder(InstallMCPRecorder recorder) {
  std::unique_lock lock(installMCPMu_);
  installMCPRecorder_ = std::move(recorder);
}

Error Registry::recordInstalledMCP(const Context& ctx, const InstallMCPRecord& record) const {
  InstallMCPRecorder recorder;
  {
    std::shared_lock lock(installMCPMu_);
    recorder = installMCPRecorder_;
  }
  // Unlike a missing skill installer, a missing recorder counts as success: recording is optional.
  if (!recorder) return {};
  return recorder(ctx, record);
}

void Registry::SetMarketplacePluginDownloader(
    std::shared_ptr<MarketplacePluginDownloader> downloader) {
  std::unique_lock lock(marketplaceDownloadMu_);
  marketplaceDownloader_ = std::move(downloader);
}

std::shared_ptr<MarketplacePluginDownloader> Registry::marketplacePluginDownloader() const {
  std::shared_lock lock(marketplaceDownloadMu_);
  return marketplaceDownloader_;
}

// --- Close ----------------------------------------------------------------------------------

void Registry::Close() {
  // Returns once the tasks it managed to stop have finished, so they end before the paper library
  // is taken down.
  StopAllBackgroundTasks();
  std::shared_ptr<LiteratureExtractionWorker> worker;
  std::shared_ptr<tools::LiteratureStore> store;
  {
    std::lock_guard<std::mutex> lock(literatureMu_);
    // Both pointers are taken out under the lock, so a second Close finds nothing left to stop or
    // close. Stop can wait up to 5 seconds and therefore runs after the lock is released.
    worker = std::move(literatureWorker_);
    store = std::move(literatureStore_);
    literatureWorker_ = nullptr;
    literatureStore_ = nullptr;
  }
  // The worker must stop before the store is closed, since it works on that store.
  if (worker) worker->Stop();
  if (store) store->Close().IgnoreError();
}

}  // namespace quelt::tools
