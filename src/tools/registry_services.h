// The collaborators a tool Registry holds for the tools: the front ends' callbacks and the
// services of other subsystems (runtime bundle, paper library, schedules, installers). Each is a
// small type here, so this package depends on none of those subsystems; they implement these
// interfaces and install them on the registry. A collaborator that is not installed behaves as
// "nothing there": no callback answers, no store is found, no installer is configured.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "config/config.h"
#include "protocol/conversation_records.h"
#include "tools/schedule_records.h"
#include "runtime/bundle.h"

namespace quelt::tools {

// --- Front-end callbacks --------------------------------------------------------------------

// Asks the user to approve a call; true approves. May block until the user answers and is called
// concurrently by the calls of one batch.
using ApprovalFunc =
    std::function<bool(const Context& ctx, std::string_view name, std::string_view arguments)>;
// Puts questions to the user; gives the answers keyed as ask_user reads them.
using AskUserFunc = std::function<quelt::Result<std::map<std::string, std::string>>(
    const Context& ctx, const std::vector<protocol::AskUserQuestion>& questions)>;
// Asks for a larger cloud computer: explicit when the user asked for it, automatic when the
// runtime rather than the model asks. Gives the text for the model; empty: nothing to report.
using SandboxUpgradeFunc =
    std::function<std::string(const Context& ctx, bool explicit_request, bool automatic)>;

// One command for the desktop app's in-app browser.
struct InAppBrowserRequest {
  std::string SessionID;
  std::string Tool;
  json::RawMessage Args;
};
// The front end's bridge to the desktop app's browser; gives the browser's raw JSON answer.
using InAppBrowserFunc = std::function<quelt::Result<json::RawMessage>(
    const Context& ctx, const InAppBrowserRequest& request)>;

// Gives back a lease or a unit of admitted work; called exactly once.
using ReleaseFunc = std::function<void()>;
// Serialises changes to one workspace folder: waits until the folder's lease is free or ctx ends.
using WorkspaceMutationLockFunc =
    std::function<quelt::Result<ReleaseFunc>(const Context& ctx, std::string_view folder)>;
// Admits one unit of background work, or refuses (a maintenance drain is in progress).
using WorkAdmissionFunc = std::function<quelt::Result<ReleaseFunc>()>;

// Saves a long tool output where the model can page through it; gives the file's path.
using ToolOutputSaver =
    std::function<quelt::Result<std::string>(const Context& ctx, std::string_view text)>;

// --- Runtime bundle -------------------------------------------------------------------------

// The discovered runtime bundle of the workspace (Python, Node.js, native tools). The registry
// only stores it and hands it to the tools that run programs, which read it.
using RuntimeBundle = runtime::Bundle;

// --- Paper library --------------------------------------------------------------------------

// The options of a PDF text extraction; passed through to the paper library.
struct ExtractAssetTextOptions {
  bool Force = false;
  std::string Parser;
  std::string Pipeline;
  std::string VLMModel;
  bool ForceOCR = false;
};
QUELT_JSON_RECORD(ExtractAssetTextOptions, (Force, "force"), (Parser, "parser"),
                  (Pipeline, "pipeline"), (VLMModel, "vlm_model"), (ForceOCR, "force_ocr"));

// A published PDF asset of the paper library; the registry passes it through unread.
struct LiteratureAsset;

// The paper library's text extraction worker.
class LiteratureExtractionWorker {
 public:
  virtual ~LiteratureExtractionWorker() = default;
  // Cancels the worker once and waits for it to finish (at most 5 seconds).
  virtual void Stop() = 0;
};

// The paper library store.
class LiteratureStore {
 public:
  virtual ~LiteratureStore() = default;
  // Closes a local store's database.
  virtual Error Close() = 0;
  // True when an extraction is queued or running, or an asset waits for one.
  virtual quelt::Result<bool> HasRecoverableExtractions(const Context& ctx) = 0;
  // Starts the text extraction worker on this store in a task of its own; the first admission
  // function is asked before each unit of work.
  virtual std::shared_ptr<LiteratureExtractionWorker> StartExtractionWorker(
      std::vector<WorkAdmissionFunc> admissions) = 0;
};

using LiteratureStoreResolver =
    std::function<quelt::Result<std::shared_ptr<LiteratureStore>>(const Context& ctx)>;
using LiteraturePDFPublisher = std::function<quelt::Result<std::shared_ptr<const LiteratureAsset>>(
    const Context& ctx, std::string_view paper_id, std::string_view file_name,
    std::string_view data)>;
using LiteraturePDFExtractor = std::function<quelt::Result<std::map<std::string, json::Value>>(
    const Context& ctx, std::string_view asset_id, const ExtractAssetTextOptions& options)>;

// --- Schedules ------------------------------------------------------------------------------

// The schedule store the schedule tools work on (the desktop's schedules.json, or a tenant's
// store in web mode). The schedule tools call its operations; the registry only hands it out.
// Normalising, validating and timing schedules are the store's; its errors reach the model as
// they are. Called concurrently by the calls of one batch.
class ScheduleRepository {
 public:
  virtual ~ScheduleRepository() = default;
  // Every schedule, as shown for reading.
  virtual quelt::Result<std::vector<Schedule>> ListSchedules(const Context& ctx) = 0;
  // Stores a new schedule from the request's title, cadence, time, time zone, prompt and
  // permission mode; gives it as stored.
  virtual quelt::Result<Schedule> CreateSchedule(const Context& ctx, const Schedule& request) = 0;
  // Applies the change to the schedule of exactly this ID; gives it as stored.
  virtual quelt::Result<Schedule> UpdateSchedule(const Context& ctx, std::string_view id,
                                                 const ScheduleUpdate& update) = 0;
  // Removes the schedules of exactly this ID; an unknown ID is no error.
  virtual Error DeleteSchedule(const Context& ctx, std::string_view id) = 0;
};

using ScheduleStoreResolver =
    std::function<quelt::Result<std::shared_ptr<ScheduleRepository>>(const Context& ctx)>;

// --- Installers -----------------------------------------------------------------------------

struct InstallSkillRequest {
  std::string SuggestedSlug;
  std::string SourceURL;
  std::string SkillDir;
};

struct InstallSkillResult {
  std::string ComponentID;
};

struct InstallMCPRecord {
  std::string Slug;
  std::string Name;
  std::string ServerName;
  config::MCPServerConfig Server;
  std::string Source;
  std::string SourceURL;
};

using InstallSkillInstaller = std::function<quelt::Result<InstallSkillResult>(
    const Context& ctx, const InstallSkillRequest& request)>;
using InstallMCPRecorder = std::function<Error(const Context& ctx, const InstallMCPRecord& record)>;

// The back end of the marketplace plugin download tool (the app server). The download tool calls
// its operations; the registry holds it, and its presence makes the plugin lifecycle ready.
class MarketplacePluginDownloader {
 public:
  virtual ~MarketplacePluginDownloader() = default;
};

}  // namespace quelt::tools
