/*
 * Asks model vendors for their model lists with a key supplied in the request, and reduces the
 * differing answers to one common model object. Each handler checks the body and the key, builds a
 * client and calls its fetch function, which returns either models or an error with an HTTP
 * status. The handler then writes the list or maps that status to a reply. Both handlers take
 * their URLs from one table, built on first use from built-in hosts and environment overrides. The
 * fetch functions share the request and card helpers but differ in how strictly they filter cards.
 */
#include "frontend/appserver/vendor_models.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cloudnet/settings.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"

namespace quelt::appserver {
namespace {

constexpr int64_t kOfficialModelsBodyLimit = 2 * 1024 * 1024;
constexpr int64_t kDeepSeekModelsBodyLimit = 1024 * 1024;
// The two caps count models kept, not cards read: a skipped card uses up no place.
constexpr size_t kOfficialModelsCap = 200;
constexpr size_t kDeepSeekModelsCap = 100;
constexpr size_t kMaxVendorKeyBytes = 4096;
constexpr size_t kMaxVendorModelIDBytes = 256;
constexpr size_t kMaxVendorBodyBytes = 8192;

std::string hostSetting(std::string_view key, std::string_view fallback) {
  std::string name = "QUELT_MODELS_HOST_";
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const char* v = std::getenv(name.c_str());
  std::string host = v ? std::string(TrimSpace(v)) : "";
  return host.empty() ? std::string(fallback) : host;
}

// The key becomes part of a header value, where a line break would end the header early, so CR and
// LF are refused. Callers trim first, which means that only breaks inside the key get this far.
bool validKey(std::string_view key) {
  return !key.empty() && key.size() <= kMaxVendorKeyBytes &&
         key.find_first_of("\r\n") == std::string_view::npos;
}

// The trimmed id, or "" when it is unusable.
std::string usableID(const json::Value& card) {
  auto it = card.find("id");
  if (it == card.end() || !it->is_string()) return "";
  std::string id(TrimSpace(it->get<std::string>()));
  if (id.size() > kMaxVendorModelIDBytes || id.find_first_of("\r\n") != std::string::npos) {
    return "";
  }
  return id;
}

// A missing or non-array member gives an empty list, and entries that are not strings are dropped
// without failing the card.
std::vector<std::string> stringList(const json::Value& card, const char* key) {
  std::vector<std::string> out;
  auto it = card.find(key);
  if (it == card.end() || !it->is_array()) return out;
  for (const json::Value& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A card that names no output modalities is taken as text. So ["image"] is refused, while
// ["text","image"] and a missing list pass.
bool textOutput(const json::Value& card) {
  std::vector<std::string> out = stringList(card, "output_modalities");
  return out.empty() || std::find(out.begin(), out.end(), "text") != out.end();
}

std::string stringField(const json::Value& card, const char* key) {
  auto it = card.find(key);
  return it != card.end() && it->is_string() ? it->get<std::string>() : "";
}

// The return value is false both for a stored false and for a missing or non-boolean member;
// present tells the two apart. An obj that is not an object counts as having no members.
bool boolField(const json::Value& obj, const char* key, bool* present = nullptr) {
  auto it = obj.is_object() ? obj.find(key) : obj.end();
  bool has = it != obj.end() && it->is_boolean();
  if (present) *present = has;
  return has && it->get<bool>();
}

// Both keys are in the result whatever the card holds: null levels and an empty default stand in
// for missing or wrongly typed members. The levels array is copied without checking its entries.
json::Value effortOf(const json::Value& card) {
  json::Value effort{{"supported_levels", nullptr}, {"default_level", ""}};
  auto it = card.find("effort");
  if (it == card.end() || !it->is_object()) return effort;
  auto levels = it->find("supported_levels");
  if (levels != it->end() && levels->is_array()) effort["supported_levels"] = *levels;
  auto def = it->find("default_level");
  if (def != it->end() && def->is_string()) effort["default_level"] = *def;
  return effort;
}

// The reply object: empty name, zero window and empty modalities left out.
json::Value modelOption(std::string id, std::string name, int64_t window,
                        std::vector<std::string> in, std::vector<std::string> out,
                        json::Value effort) {
  json::Value v{{"id", std::move(id)}};
  if (!name.empty()) v["name"] = std::move(name);
  if (window > 0) v["context_window"] = window;
  if (!in.empty()) v["input_modalities"] = std::move(in);
  if (!out.empty()) v["output_modalities"] = std::move(out);
  v["effort"] = std::move(effort);
  return v;
}

vendorModelsResult failure(int status, std::string text) {
  return {{}, status, NewError(std::move(text))};
}

// GETs url with the key; the answer is returned for any status.
Result<std::unique_ptr<net::HTTPResponse>> getModels(const Context& ctx, net::HTTPClient& client,
                                                     std::string_view url,
                                                     std::string_view key_header,
                                                     std::string_view key, int64_t limit) {
  net::HTTPRequest req;
  req.url = std::string(url);
  // A named key header selects the x-api-key style together with its version header; an empty name
  // selects a bearer token. In the table only the anthropic row names a header.
  if (!key_header.empty()) {
    req.header.Set(std::string(key_header), std::string(key));
    req.header.Set("anthropic-version", "2023-06-01");
  } else {
    req.header.Set("Authorization", "Bearer " + std::string(key));
  }
  req.header.Set("Accept", "application/json");
  // Redirects are turned off so that the key is not carried on to another address.
  req.max_redirects = 0;
  // The limit differs by caller: 2 MiB for the official lists, 1 MiB for the DeepSeek handler.
  req.max_body_bytes = limit;
  return client.Do(ctx, std::move(req));
}

}  // namespace

// The table is a function-local static, so it is built once, even with concurrent first calls, and
// references into it stay valid afterwards. Host variables changed after the first call have no
// effect until a restart.
const std::map<std::string, officialModelProvider>& officialModelProviders() {
  static const std::map<std::string, officialModelProvider> table = [] {
    struct Row {
      const char* key;
      const char* host;
      const char* path;
      const char* header;
    } rows[] = {
        {"deepseek", "api.deepseek.com", "/models", ""},
        {"kimi", "api.moonshot.cn", "/v1/models", ""},
        {"siliconflow", "api.siliconflow.cn", "/v1/models?sub_type=chat", ""},
        {"openai", "api.openai.com", "/v1/models", ""},
        {"anthropic", "api.anthropic.com", "/v1/models", "x-api-key"},
        {"mistral", "api.mistral.ai", "/v1/models", ""},
        {"xai", "api.x.ai", "/v1/language-models", ""},
        {"groq", "api.groq.com", "/openai/v1/models", ""},
    };
    std::map<std::string, officialModelProvider> out;
    for (const Row& r : rows) {
      out[r.key] = {"https://" + hostSetting(r.key, r.host) + r.path, r.header};
    }
    return out;
  }();
  return table;
}

// Turns the vendor's status into a reply status first, then walks the cards, skipping unusable
// ones instead of failing the list. If all cards are skipped the result is an empty list without
// an error.
vendorModelsResult fetchOfficialModels(const Context& ctx, net::HTTPClient& client,
                                       std::string_view provider, const officialModelProvider& row,
                                       std::string_view key) {
  auto resp = getModels(ctx, client, row.url, row.apiKeyHeader, key, kOfficialModelsBodyLimit);
  if (!resp.ok()) return {{}, 502, resp.err()};
  std::unique_ptr<net::HTTPResponse> answer = std::move(*resp);
  const int status = answer->status;
  // These two statuses are passed on unchanged because writeVendorModelsError picks them out to
  // report a refused key; other failures, apart from 429, become 502.
  if (status == 401 || status == 403) {
    answer->Close();
    return failure(status, "API Key 无效或无权获取模型");
  }
  if (status == 429) {
    answer->Close();
    return failure(429, "获取模型过于频繁，请稍后重试");
  }
  if (status != 200) {
    answer->Close();
    return failure(502, "官方模型列表暂时无法读取");
  }
  Result<std::string> body = answer->ReadAll(ctx);
  answer->Close();
  // With exceptions off, malformed text gives a discarded value and a failed read gives null.
  // Neither is an object, so both end in the format error below.
  json::Value doc = body.ok() ? json::Value::parse(*body, nullptr, false) : json::Value();
  const char* list_key = provider == "xai" ? "models" : "data";
  if (!doc.is_object() || !doc.contains(list_key) || !(*doc.find(list_key)).is_array()) {
    return failure(502, "官方模型列表格式不匹配");
  }
  const bool filter_kinds = provider == "openai" || provider == "groq";
  vendorModelsResult out;
  for (const json::Value& card : *doc.find(list_key)) {
    if (out.models.size() >= kOfficialModelsCap) break;
    if (!card.is_object()) continue;
    std::string id = usableID(card);
    if (id.empty()) continue;
    auto caps = card.find("capabilities");
    const json::Value capabilities = caps != card.end() ? *caps : json::Value();
    bool has_chat = false;
    bool chat = boolField(capabilities, "completion_chat", &has_chat);
    // Only an explicit false excludes the card; vendors that do not report completion_chat keep
    // theirs.
    if (has_chat && !chat) continue;
    if (!textOutput(card)) continue;
    if (filter_kinds) {
      std::string lower = ToLower(id);
      bool skip = false;
      // For these two vendors the kind of model is judged from its id, by substring and ignoring
      // case. "whisper-large-v3" is dropped, and the stem "transcrib" covers both "transcribe" and
      // "transcription".
      for (const char* word :
           {"embedding", "whisper", "tts", "transcrib", "moderation", "image", "guard"}) {
        skip = skip || lower.find(word) != std::string::npos;
      }
      if (skip) continue;
    }
    std::string name = stringField(card, "display_name");
    if (name.empty()) name = stringField(card, "name");
    int64_t window = 0;
    // The first key holding a positive integer wins, in this order. A context_window of 0 with a
    // context_length of 131072 gives 131072; if none fits, the window stays 0 and modelOption
    // leaves it out.
    for (const char* k :
         {"context_window", "context_length", "max_context_length", "max_input_tokens"}) {
      auto it = card.find(k);
      if (it != card.end() && it->is_number_integer() && it->get<int64_t>() > 0) {
        window = it->get<int64_t>();
        break;
      }
    }
    std::vector<std::string> in = stringList(card, "input_modalities");
    // These vendors flag image input with a boolean, so a set flag replaces whatever input list
    // the card had.
    if ((provider == "kimi" && boolField(card, "supports_image_in")) ||
        (provider == "mistral" && boolField(capabilities, "vision"))) {
      in = {"text", "image"};
    }
    out.models.push_back(modelOption(std::move(id), std::move(name), window, std::move(in),
                                     stringList(card, "output_modalities"), effortOf(card)));
  }
  return out;
}

// Follows the same steps as fetchOfficialModels but reads only "data" and "name", and applies
// neither the completion_chat check nor the id word filter.
vendorModelsResult fetchDeepSeekModels(const Context& ctx, net::HTTPClient& client,
                                       std::string_view endpoint, std::string_view key) {
  auto resp = getModels(ctx, client, endpoint, "", key, kDeepSeekModelsBodyLimit);
  if (!resp.ok()) return {{}, 502, resp.err()};
  std::unique_ptr<net::HTTPResponse> answer = std::move(*resp);
  const int status = answer->status;
  if (status == 401 || status == 403) {
    answer->Close();
    return failure(status, "DeepSeek API Key 无效或无权获取模型");
  }
  if (status == 429) {
    answer->Close();
    return failure(429, "DeepSeek 请求过于频繁，请稍后重试");
  }
  if (status != 200) {
    answer->Close();
    return failure(502, "DeepSeek 模型列表暂时无法读取");
  }
  Result<std::string> body = answer->ReadAll(ctx);
  answer->Close();
  json::Value doc = body.ok() ? json::Value::parse(*body, nullptr, false) : json::Value();
  if (!doc.is_object() || !doc.contains("data") || !(*doc.find("data")).is_array()) {
    return failure(502, "DeepSeek 模型列表暂时无法读取");
  }
  vendorModelsResult out;
  for (const json::Value& record : *doc.find("data")) {
    if (out.models.size() >= kDeepSeekModelsCap) break;
    if (!record.is_object()) continue;
    std::string id = usableID(record);
    if (id.empty() || !textOutput(record)) continue;
    out.models.push_back(modelOption(std::move(id), stringField(record, "name"),
                                     record.value("context_window", int64_t{0}),
                                     stringList(record, "input_modalities"),
                                     stringList(record, "output_modalities"), effortOf(record)));
  }
  return out;
}

namespace {

// Called once per request, so no client is shared between callers. The 12 second timeout bounds
// how long a slow vendor can hold up the handler.
std::shared_ptr<net::HTTPClient> vendorClient() {
  net::ClientOptions options;
  options.timeout = std::chrono::seconds(12);
  options.max_redirects = 0;
  options.ca_file = cloudnet::Settings().ca_file;
  return net::NewHTTPClient(options);
}

void writeVendorModelsError(net::ResponseWriter& w, int status, const std::string& message) {
  json::Value body{{"error", message}};
  // A vendor's 401 or 403 goes out as 422 with a code, so the UI cannot mistake a refused vendor
  // key for this server refusing the request itself.
  if (status == 401 || status == 403) {
    body["code"] = "provider_key_invalid";
    status = 422;
  }
  writeJSON(w, status, body);
}

// The body as one JSON object of at most 8192 bytes with nothing after it.
bool readVendorBody(net::Request& r, json::Value* doc) {
  // The output document is written only after every check has passed; on false the caller's value
  // is unchanged.
  Result<std::string> body = r.ReadAll(r.Context());
  if (!body.ok() || body->size() > kMaxVendorBodyBytes) return false;
  Result<json::Value> parsed = json::DecodeDocument(*body, 64);
  if (!parsed.ok() || !parsed->is_object()) return false;
  *doc = std::move(*parsed);
  return true;
}

void writeModels(net::ResponseWriter& w, std::vector<json::Value> models) {
  // The list depends on the key in the request, so caches are told not to keep it. An empty vector
  // is written as [], not null.
  w.Header().Set("Cache-Control", "no-store");
  writeJSON(w, 200, json::Value{{"models", json::Value(std::move(models))}});
}

}  // namespace

void Server::handleOfficialModels(net::ResponseWriter& w, net::Request& r) {
  json::Value doc;
  // The type checks have to come before the value() calls below, which throw when a present member
  // has another type. Missing members pass here, become "" and are then refused by the provider
  // lookup or validKey.
  if (!readVendorBody(r, &doc) || (doc.contains("provider") && !doc["provider"].is_string()) ||
      (doc.contains("api_key") && !doc["api_key"].is_string())) {
    return writeJSON(w, 400, json::Value{{"error", "请求格式无效"}});
  }
  std::string provider = doc.value("provider", "");
  auto row = officialModelProviders().find(provider);
  if (row == officialModelProviders().end()) {
    return writeJSON(w, 400, json::Value{{"error", "不支持的官方供应商"}});
  }
  std::string key(TrimSpace(doc.value("api_key", "")));
  if (!validKey(key)) return writeJSON(w, 400, json::Value{{"error", "请填写有效的 API Key"}});
  std::shared_ptr<net::HTTPClient> client = vendorClient();
  vendorModelsResult got = fetchOfficialModels(r.Context(), *client, provider, row->second, key);
  // The fetch error's text is shown as it is, including the HTTP client's own message when the
  // request failed.
  if (got.err) return writeVendorModelsError(w, got.status, got.err.Message());
  writeModels(w, std::move(got.models));
}

void Server::handleDeepSeekModels(net::ResponseWriter& w, net::Request& r) {
  json::Value doc;
  if (!readVendorBody(r, &doc) || (doc.contains("api_key") && !doc["api_key"].is_string())) {
    return writeJSON(w, 400, json::Value{{"error", "API Key 格式无效"}});
  }
  std::string key(TrimSpace(doc.value("api_key", "")));
  if (!validKey(key)) {
    return writeJSON(w, 400, json::Value{{"error", "请填写有效的 DeepSeek API Key"}});
  }
  std::shared_ptr<net::HTTPClient> client = vendorClient();
  // The URL comes from the same table row, so a host override for deepseek applies to this handler
  // too.
  vendorModelsResult got =
      fetchDeepSeekModels(r.Context(), *client, officialModelProviders().at("deepseek").url, key);
  if (got.err) {
    // Only these three statuses keep the text chosen by the fetch; any other failure, such as a
    // connection error, is replaced by one fixed message and a 502.
    if (got.status == 401 || got.status == 403 || got.status == 429) {
      return writeVendorModelsError(w, got.status, got.err.Message());
    }
    return writeVendorModelsError(w, 502, "DeepSeek 模型列表暂时无法读取");
  }
  writeModels(w, std::move(got.models));
}

}  // namespace quelt::appserver
