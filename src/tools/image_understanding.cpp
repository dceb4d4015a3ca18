/*
 * Answers a question about a remote image by sending its URL and a prompt to a chat model, so no
 * image bytes pass through here. The handler checks the arguments, the image URL, the account
 * token and the gateway address in that order, and makes its one request only when all four hold.
 * The address is worked out again on each call, so a changed environment variable applies to the
 * next one. Failures come back as the error of the TextResult, with empty text.
 */
#include "tools/image_understanding.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "net/loopback.h"
#include "provider/construct.h"
#include "tools/halvikai_auth.h"
#include "tools/image_normalize.h"
#include "tools/registry.h"
#include "tools/research_errors.h"
#include "tools/tool_modules.h"

namespace quelt::tools {
namespace {

constexpr std::string_view kDefaultGatewayOrigin = "https://api.halvikai.com";
constexpr std::string_view kVisionModel = "auto-vision";
constexpr double kTemperature = 0.2;
// Used twice per call, as an argument of Chat and as an extra request field, so both follow this
// one value.
constexpr int64_t kMaxTokens = 2048;
constexpr std::string_view kDefaultPrompt =
    "Describe this image concisely. Include visible text (OCR), important objects, layout, "
    "numbers, and any details relevant to the user's request.";
constexpr std::string_view kDescription =
    "Understand an image with the HalvikAI relay's auto-vision model. Inspect images directly "
    "when your model supports them; use this tool when direct inspection is unavailable, fails, "
    "or needs a focused visual cross-check. Pass an HTTPS image URL supplied in the conversation "
    "or by render_pdf_pages and a focused question; the result contains the visual answer and "
    "any relevant OCR.";

struct understandImageArgs {
  std::string image_url;
  std::string prompt;
};
QUELT_JSON_RECORD(understandImageArgs, (image_url, "image_url"), (prompt, "prompt"));

// Only image_url is required, and unknown properties are ruled out. The property names must match
// those in the record above, which decodes the arguments.
std::string schema() {
  json::Value s = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"image_url"}},
      {"properties",
       {{"image_url",
         {{"type", "string"},
          {"description",
           "The HTTP(S) URL of an image attached in the conversation or returned by "
           "render_pdf_pages."}}},
        {"prompt",
         {{"type", "string"},
          {"description",
           "What to inspect in the image. Ask a focused question when possible; omit for a "
           "concise general description."}}}}}};
  return json::Marshal(s).value_or("{}");
}

}  // namespace

quelt::Result<std::string> imageUnderstandingBaseURLFor(std::string_view raw) {
  std::string origin(TrimSpace(raw));
  if (origin.empty()) origin = std::string(kDefaultGatewayOrigin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  quelt::Result<url::URL> u = url::Parse(origin);
  if (!u.ok() || u->Host.empty()) return NewError("model gateway origin is not a valid URL");
  const std::string scheme = AsciiLower(u->Scheme);
  // The account token travels to this address, so plain http is accepted only when it does not
  // leave the machine.
  if (scheme != "https" && !(scheme == "http" && net::isLoopbackHost(AsciiLower(u->Hostname())))) {
    return NewError("model gateway origin must use https (plain http only on a loopback host)");
  }
  return origin + "/v1";
}

quelt::Result<std::string> imageUnderstandingBaseURL() {
  // An unset variable is treated like an empty one, since a null pointer must not become a
  // string_view.
  const char* v = std::getenv("QUELT_MODEL_GATEWAY_URL");
  return imageUnderstandingBaseURLFor(v ? v : "");
}

TextResult understandImageHandler(const Context& ctx, const ToolArguments& arguments) {
  understandImageArgs args;
  if (Error err = arguments.Decode(&args)) {
    return {"", Errorf("invalid understand_image arguments: %w", err)};
  }
  const std::string image_url(TrimSpace(args.image_url));
  std::string prompt(TrimSpace(args.prompt));
  // Local paths and data URLs stop here, because the gateway has to fetch the picture by itself.
  if (!isHTTPImageURL(image_url)) {
    return {"", NewError("image_url must be an HTTP(S) URL from an attached image")};
  }
  std::optional<HalvikAIAuth> auth = HalvikAIAuthFromContext(ctx);
  // A present account with a blank token counts as signed out, which avoids sending an empty
  // bearer token.
  if (!auth || TrimSpace(auth->Token).empty()) return {"", errNotLoggedIn};
  quelt::Result<std::string> base = imageUnderstandingBaseURL();
  if (!base.ok()) return {"", Errorf("auto-vision image understanding failed: %w", base.err())};
  if (prompt.empty()) prompt = std::string(kDefaultPrompt);
  // The chat provider leaves the output limit to the model; the vision call asks for its own.
  auto limit = std::make_shared<const std::map<std::string, json::RawMessage>>(
      std::map<std::string, json::RawMessage>{
          {"max_tokens", json::RawMessage(std::to_string(kMaxTokens))}});
  // Built anew for each call, because the token belongs to the caller's context and the base
  // address may have changed.
  std::shared_ptr<provider::Provider> vision =
      provider::NewProvider(auth->Token, *base, "openai", std::move(limit));
  provider::Message message;
  message.Role = "user";
  // The question goes before the picture, and both are parts of one user message.
  message.ContentParts.push_back({.Type = "text", .Text = prompt});
  provider::ContentPart image;
  image.Type = "image_url";
  image.ImageURL = provider::ImageURL{image_url, "high"};
  message.ContentParts.push_back(std::move(image));
  // The empty second argument and the single message mean the model sees nothing of the
  // conversation; whatever it needs must be in the prompt.
  quelt::Result<provider::Response> answer =
      vision->Chat(ctx, {message}, {}, std::string(kVisionModel), kMaxTokens, kTemperature);
  if (!answer.ok()) {
    return {"", Errorf("auto-vision image understanding failed: %w", answer.err())};
  }
  return {std::string(TrimSpace(answer->Content)), {}};
}

void RegisterImageUnderstanding(Registry& registry) {
  ModuleRegistrar(registry, ImageUnderstandingModule)
      .RegisterReadOnly("understand_image", std::string(kDescription), json::RawMessage(schema()),
                        understandImageHandler);
}

}  // namespace quelt::tools
