// POST /api/assets/image/upload-reference: turns a local image into a URL of the research asset
// service under the desktop's signed-in account, for prompts that refer to an image; an http(s)
// URL comes back unchanged.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "config/provider_store.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "tools/image_upload.h"

namespace quelt::appserver {
namespace {

struct imageReferenceRequest {
  std::string Path;
};
QUELT_JSON_RECORD(imageReferenceRequest, (Path, "path"));

constexpr std::string_view kLoginFirst = "请先登录 HalvikAI 账号";

}  // namespace

void Server::handleUploadImageReference(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  Result<std::string> body = r.ReadAll(r.Context());
  imageReferenceRequest req;
  if (!body.ok() || json::Unmarshal(*body, &req)) {
    return writeJSON(w, 400, json::Value{{"error", "invalid request body"}});
  }
  const std::string path(TrimSpace(req.Path));
  if (path.empty()) return writeJSON(w, 400, json::Value{{"error", "path is required"}});
  Result<config::ProviderConfig> settings = config::LoadDesktopProviderConfig(home_);
  if (!settings.ok()) return writeJSON(w, 401, json::Value{{"error", kLoginFirst}});
  // The account profile's login and address when it has a login, else the settings' own.
  std::optional<config::ProviderConfig> account = settings->HalvikAIProfile();
  std::optional<config::HalvikAIAuthConfig> login =
      account && account->HalvikAI ? account->HalvikAI : settings->HalvikAI;
  if (!login || TrimSpace(login->Token).empty() || TrimSpace(login->Username).empty()) {
    return writeJSON(w, 401, json::Value{{"error", kLoginFirst}});
  }
  tools::HalvikAIAuth auth;
  auth.Token = std::string(TrimSpace(login->Token));
  auth.Username = std::string(TrimSpace(login->Username));
  auth.APIBase = account ? account->APIBase : settings->APIBase;
  Result<std::string> url = tools::UploadImageReference(r.Context(), auth, path);
  if (!url.ok()) return writeRequestError(w, 502, url.err());
  writeJSON(w, 200, json::Value{{"url", *url}});
}

}  // namespace quelt::appserver
