// The console routes of the desktop application: the handler lookup for the provider, model,
// backend and voice routes, and the thin routes among them that turn one request into one agent
// operation.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "agent/agent.h"
#include "base/strings.h"
#include "cloudnet/settings.h"
#include "config/provider_config.h"
#include "frontend/appserver/model_options.h"
#include "frontend/appserver/origin.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/route_table.h"
#include "frontend/appserver/server.h"
#include "frontend/appserver/voice_sessions.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"
#include "session/manager.h"

namespace quelt::appserver {
namespace {

// The plain error form: text/plain, nosniff, the text and a line feed.
void writePlainError(net::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n").IgnoreError();
}

struct modelSelectionRequest {
  std::string Model;
  std::string ReasoningEffort;
};
QUELT_JSON_RECORD(modelSelectionRequest, (Model, "model"), (ReasoningEffort, "reasoning_effort"));

constexpr size_t kMaxModelSelectionBody = 4096;
constexpr size_t kMaxSelectionModelBytes = 512;
// The three limits count bytes, not characters, so text outside ASCII reaches them sooner.
constexpr size_t kMaxSelectionEffortBytes = 128;

}  // namespace

// Looks the name up in the table and binds the method found to this server; an unknown name gives
// nullptr. The server must be owned by a shared_ptr, because weak_from_this yields an empty
// pointer otherwise.
net::Handler Server::boundHandler(std::span<const std::pair<std::string_view, RouteMethod>> table,
                                  std::string_view handler) {
  for (const auto& [name, method] : table) {
    if (name != handler) continue;
    RouteMethod m = method;
    // A weak pointer keeps a stored handler from prolonging the server's life. Locking it holds
    // the server for the length of one call; once the server is gone the handler returns without
    // writing.
    std::weak_ptr<Server> self = weak_from_this();
    return [self, m](net::ResponseWriter& w, net::Request& r) {
      if (std::shared_ptr<Server> s = self.lock()) ((*s).*m)(w, r);
    };
  }
  return nullptr;
}

net::Handler Server::consoleHandler(std::string_view handler) {
  using Method = RouteMethod;
  // The strings are lookup keys and must equal the names callers ask for; a method renamed on one
  // side alone is no longer found.
  static const std::pair<std::string_view, Method> kHandlers[] = {
      {"handleDesktopProviderSave", &Server::handleDesktopProviderSave},
      {"handleDesktopProviderKeyGet", &Server::handleDesktopProviderKeyGet},
      {"handleDesktopProviderDelete", &Server::handleDesktopProviderDelete},
      {"handleDesktopProviderHalvikAISession", &Server::handleDesktopProviderHalvikAISession},
      {"handleDesktopProviderHalvikAIClear", &Server::handleDesktopProviderHalvikAIClear},
      {"handleModelCatalog", &Server::handleModelCatalog},
      {"handleResolveModelSelection", &Server::handleResolveModelSelection},
      {"handleHalvikAIModelOptions", &Server::handleHalvikAIModelOptions},
      {"handleOfficialModels", &Server::handleOfficialModels},
      {"handleDeepSeekModels", &Server::handleDeepSeekModels},
      {"handleBackendInfo", &Server::handleBackendInfo},
      {"handleWebVoiceSession", &Server::handleWebVoiceSession},
  };
  return boundHandler(kHandlers, handler);
}

// Asks the agent for its catalog and waits for the answering event. A missing agent or a failed
// request gives 503, while an answer of a different event type gives 501.
void Server::handleModelCatalog(net::ResponseWriter& w, net::Request& r) {
  if (!agent_) return writePlainError(w, 503, "catalog query unavailable");
  auto op = std::make_unique<protocol::OpGetModelCatalog>();
  op->ID = nextOpID("model_catalog");
  Result<agent::EventPtr> answer = agent_->Request(r.Context(), std::move(op));
  if (!answer.ok()) return writePlainError(w, 503, "catalog query unavailable");
  // This pointer looks into the event owned by answer, so answer has to live until the reply is
  // written.
  auto* catalog = dynamic_cast<const protocol::EventModelCatalog*>(answer->get());
  if (!catalog) return writePlainError(w, 501, "catalog query unsupported");
  writeJSON(w, 200, catalog->Catalog);
}

struct modelOptionsReply {
  std::vector<protocol::CatalogModel> Models;
};
QUELT_JSON_RECORD(modelOptionsReply, (Models, "models"));

void Server::handleHalvikAIModelOptions(net::ResponseWriter& w, net::Request& r) {
  // The cache is made by the first request, which fixes the gateway address and home folder for
  // the life of this server. Later changes of the environment variable are not seen, and
  // concurrent first requests wait for one setup.
  std::call_once(halvikAIOptionsOnce_, [this] {
    // The gateway setting of the program (a loopback fake in tests), else the gateway of the
    // account provider.
    const char* env = std::getenv("QUELT_MODEL_GATEWAY_URL");
    std::string origin =
        env && *env ? std::string(TrimSpace(env)) : std::string(config::kHalvikAIAPIBase);
    std::string home = agent_ ? agent_->HomePath() : "";
    // Both strings are captured by value because the cache keeps this factory beyond the setup
    // call, whose locals are gone by then.
    halvikAIOptions_ = std::make_shared<ModelOptionsCache>(
        [origin, home] { return modelcatalog::New(modelOptionsServiceOptions(origin, home)); });
  });
  Result<std::vector<protocol::CatalogModel>> models = halvikAIOptions_->Load(r.Context());
  if (!models.ok()) return writeJSON(w, 503, json::Value{{"error", "模型列表暂时无法读取"}});
  writeJSON(w, 200, modelOptionsReply{std::move(*models)});
}

// Validates the whole request before it looks for an agent, so a malformed body gets 400 even when
// no agent is there. The selection itself is worked out by the agent, and its result is returned
// unchanged.
void Server::handleResolveModelSelection(net::ResponseWriter& w, net::Request& r) {
  auto invalid = [&] { writeJSON(w, 400, json::Value{{"error", "invalid model selection"}}); };
  Result<std::string> body = r.ReadAll(r.Context());
  // A body of exactly 4096 bytes is still accepted; 4097 is refused.
  if (!body.ok() || body->size() > kMaxModelSelectionBody) return invalid();
  // One object, nothing after it, no key the request does not name.
  Result<json::Value> doc = json::DecodeDocument(*body, 64);
  modelSelectionRequest req;
  json::DecodeOptions strict;
  strict.disallow_unknown_fields = true;
  // The document is decoded twice: first generically, to establish that it is one object, then
  // into the struct, where an unknown key is an error.
  if (!doc.ok() || !doc->is_object() || json::Unmarshal(*body, &req, strict)) return invalid();
  if (req.Model.size() > kMaxSelectionModelBytes ||
      req.ReasoningEffort.size() > kMaxSelectionEffortBytes) {
    return invalid();
  }
  if (!agent_) return writeJSON(w, 503, json::Value{{"error", "model selection unavailable"}});
  auto op = std::make_unique<protocol::OpResolveModelSelection>();
  op->ID = nextOpID("model_selection");
  op->Model = std::move(req.Model);
  op->ReasoningEffort = std::move(req.ReasoningEffort);
  Result<agent::EventPtr> answer = agent_->Request(r.Context(), std::move(op));
  // A failed request and an event of the wrong type both become null and share one 503, unlike the
  // catalog route, which tells them apart.
  auto* resolved = answer.ok()
                       ? dynamic_cast<const protocol::EventModelSelectionResolved*>(answer->get())
                       : nullptr;
  if (!resolved) return writeJSON(w, 503, json::Value{{"error", "model selection unavailable"}});
  writeJSON(w, 200, resolved->Selection);
}

json::Value Server::apiCapabilities() {
  // Every probed group is served outside web mode (the server is never built in web mode).
  json::Value caps = json::Value::object();
  for (const char* key :
       {"search", "session_logs", "workspace", "literature", "schedules", "plugin_lifecycle",
        "session_search", "message_routes", "subagents", "terminal"}) {
    caps[key] = true;
  }
  // The remote devices group is there when this server's own route table serves its listing.
  bool remote = false;
  // Derived from the route table and not set by hand, so the flag follows the table. The
  // comparison is exact: changing that pattern in the table without changing it here would turn
  // the flag off.
  for (const RouteSpec& spec : RoutesForMode(mode_)) {
    remote = remote || spec.pattern == "GET /api/remote/ssh/config-hosts";
  }
  caps["remote_devices"] = remote;
  caps["bio_workbench"] = !WebMode();
  return caps;
}

void Server::handleBackendInfo(net::ResponseWriter& w, net::Request&) {
  const bool cloud = WebMode();
  // Stays empty in web mode, without an agent, or when the id cannot be read. The reply is a 200
  // in each case, so a client must expect an empty executor_id.
  std::string executor;
  if (!cloud && agent_) {
    Result<std::string> id = agent_->sessions().ExecutorID();
    if (id.ok()) executor = *id;
  }
  writeJSON(w, 200,
            json::Value{{"storage", cloud ? "cloud" : "local"},
                        {"executor_id", executor},
                        {"run_executor_schema", 1},
                        {"conversation_sync_schema", 0},
                        {"cloud_profile_admission", 1},
                        {"api_capabilities", apiCapabilities()}});
}

void Server::handleWebVoiceSession(net::ResponseWriter& w, net::Request& r) {
  // Options are gathered once, on the first voice request, and the resulting object serves all
  // later ones.
  std::call_once(webVoiceOnce_, [this] {
    webVoiceOptions options;
    options.web = WebMode();
    options.default_api_base = std::string(config::kHalvikAIAPIBase);
    // Captures the server by plain pointer, so these options must not be used after the server is
    // destroyed.
    options.origin_allowed = [this](const net::Request& req) {
      return isAllowedOrigin(*this, req, req.Header().Get("Origin"));
    };
    // This build has no web store: no web login, and no account-service login to send.
    options.require_session = [this](net::ResponseWriter& rw, net::Request&) {
      writeRequestError(rw, 401, NewError("please login first"));
      // The 401 has already been written when this empty value is returned, so nothing more should
      // be sent for the request.
      return std::optional<std::string>();
    };
    options.client_ip = [](const net::Request& req) {
      const std::string& addr = req.RemoteAddr();
      const size_t colon = addr.rfind(':');
      std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      return host;
    };
    options.ca_file = cloudnet::Settings().ca_file;
    webVoice_ = std::make_shared<webVoiceSessions>(std::move(options));
  });
  webVoice_->Serve(w, r);
}

}  // namespace quelt::appserver
