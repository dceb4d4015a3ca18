/*
 * Turns a catalogue snapshot into the list of models a chat can call. Load passes a one-slot gate,
 * answers from memory while the list is fresh, and otherwise builds a service, reads its cache,
 * refreshes if needed and filters the result. The options builder below prepares the settings for
 * such a service.
 */
#include "frontend/appserver/model_options.h"

#include <cstdlib>

#include "base/path.h"

namespace quelt::appserver {
namespace {

constexpr std::chrono::minutes kModelOptionsFresh{5};

bool callableChatModel(const modelcatalog::Model& m) {
  return (m.Protocol.Type == "openai_chat_completions" ||
          m.Protocol.Type == "anthropic_messages") &&
         m.Capabilities.Streaming && m.Capabilities.FunctionTools;
}

}  // namespace

ModelOptionsCache::ModelOptionsCache(ServiceFactory factory, const Clock* clock)
    : factory_(std::move(factory)), clock_(clock ? clock : &RealClock()) {}

Result<std::vector<protocol::CatalogModel>> ModelOptionsCache::Load(const Context& ctx) {
  // Waiting here ends with an error if the context does; nothing has been acquired then, so the
  // releasing guard is declared only afterwards.
  if (Error err = gate_.Send(ctx, true)) return err;
  struct Release {
    const Chan<bool>& gate;
    ~Release() { gate.TryRecv(); }
  } release{gate_};
  if (Error err = ctx.Err()) return err;
  // Read after the wait, so a caller queued behind a load can reuse the list that load just
  // stored.
  const Time now = clock_->Now();
  if (!fetchedAt_.IsZero() && now.Sub(fetchedAt_) < kModelOptionsFresh) return *models_;

  Result<std::shared_ptr<modelcatalog::Service>> service = factory_();
  if (!service.ok()) return service.err();
  (void)(*service)->LoadCache(ctx);
  Error refresh_err;
  std::optional<modelcatalog::Snapshot> snap = (*service)->Snapshot();
  if (!snap || now.Sub(snap->FetchedAt) >= kModelOptionsFresh) {
    // A client that goes away does not cut the fetch short.
    refresh_err = (*service)->Refresh(WithoutCancel(ctx)).second;
  }
  snap = (*service)->Snapshot();
  // A snapshot older than the list already held is not adopted, so the served list never goes back
  // in time.
  if (!snap || snap->FetchedAt.Before(fetchedAt_)) {
    if (models_) return *models_;
    return refresh_err ? refresh_err : NewError("model catalogue unavailable");
  }
  std::vector<protocol::CatalogModel> models;
  for (const modelcatalog::Model& m : snap->Catalog.Data) {
    if (!callableChatModel(m)) continue;
    protocol::CatalogModel out;
    out.Callable = true;
    out.ID = m.ID;
    out.DisplayName = m.DisplayName;
    out.RateBadge = m.RateBadge;
    out.ContextWindow = m.ContextWindow.value;
    out.InputModalities = m.InputModalities;
    out.OutputModalities = m.OutputModalities;
    out.Protocol = m.Protocol.Type;
    out.ReasoningDefault = m.Reasoning.Default;
    models.push_back(std::move(out));
  }
  // Age counts from the fetch, not from this call: a snapshot fetched at 12:00 and loaded at 12:04
  // expires at 12:05. Both fields are set together, which lets the fresh path dereference models_
  // unchecked.
  fetchedAt_ = snap->FetchedAt;
  models_ = models;
  return models;
}

modelcatalog::Options modelOptionsServiceOptions(std::string origin, std::string_view home) {
  modelcatalog::Options options;
  options.MemoryOnly = true;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (origin.ends_with("/v1")) origin.resize(origin.size() - 3);
  options.AllowHTTPForTesting = origin.starts_with("http://");
  options.Origin = std::move(origin);
  if (!home.empty()) {
    options.CacheDir = filepath::Join(home, "cache", "modelcatalog");
  } else {
    const char* tmp = std::getenv("TMPDIR");
    options.CacheDir = tmp && *tmp ? tmp : "/tmp";
  }
  options.Source = "halvikai_model_options";
  return options;
}

}  // namespace quelt::appserver
