// Building the chat completions request of OpenAIProvider.
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "provider/history_hygiene.h"
#include "provider/http_client.h"
#include "provider/openai.h"
#include "provider/reasoning_effort.h"

namespace quelt::provider {

namespace {

// The slash belongs to the prefix: "halvikai/m" becomes "m", while "halvikaim" stays as it is.
constexpr std::string_view kProviderPrefix = "halvikai/";
constexpr std::string_view kOpenAIAPIHost = "api.openai.com";
// Compared with a lowercased model name, so it has to be spelled in lower case here.
constexpr std::string_view kFixedTemperatureModel = "kimi-k2.7-code-highspeed";

// A message as the chat completions format carries it.
struct apiMessage {
  std::string Role;
  // Already encoded, since it may be a text or a list of parts. An empty text arrives as two quote
  // characters, not as zero bytes, so kOmitEmpty does not drop it.
  json::RawMessage Content;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
  std::string Name;
};
QUELT_JSON_RECORD(apiMessage, (Role, "role"), (Content, "content", kOmitEmpty),
                  (ToolCalls, "tool_calls", kOmitEmpty), (ToolCallID, "tool_call_id", kOmitEmpty),
                  (Name, "name", kOmitEmpty));

// Set for streamed requests, to make the endpoint report token usage. OpenAI sends that report in
// a chunk without choices, which HandleLine accepts.
struct streamOptions {
  bool IncludeUsage = true;
};
QUELT_JSON_RECORD(streamOptions, (IncludeUsage, "include_usage"));

// There is no member for a token limit, in line with buildRequest ignoring max_tokens. Messages
// are held as encoded JSON so that replayed raw messages can stand next to newly built ones.
struct chatRequest {
  std::string Model;
  std::vector<json::RawMessage> Messages;
  std::vector<Tool> Tools;
  std::optional<double> Temperature;
  bool Stream = false;
  std::optional<streamOptions> StreamOptions;
  std::string PromptCacheKey;
};
QUELT_JSON_RECORD(chatRequest, (Model, "model"), (Messages, "messages"),
                  (Tools, "tools", kOmitEmpty), (Temperature, "temperature", kOmitEmpty),
                  (Stream, "stream"), (StreamOptions, "stream_options", kOmitEmpty),
                  (PromptCacheKey, "prompt_cache_key", kOmitEmpty));

// The temperature member: fixed at 1 for one model, left out for Claude models and for 0.
std::optional<double> RequestTemperature(std::string_view model, double temperature) {
  std::string lower = AsciiLower(model);
  // Has to come before the test for 0, so that this model gets 1 even when the caller passes 0.
  if (lower == kFixedTemperatureModel) return 1.0;
  // A NaN is "not 0": it is sent, and the encoder refuses it.
  if (temperature != 0 && lower.rfind("claude-", 0) != 0) return temperature;
  return std::nullopt;
}

}  // namespace

// ---- Construction ----

OpenAIProvider::OpenAIProvider(std::string api_key, std::string_view api_base, ExtraBody extra_body,
                               std::shared_ptr<HTTPTransport> client,
                               std::chrono::nanoseconds stream_idle_timeout)
    : httpProvider(std::move(api_key), api_base, std::move(client), stream_idle_timeout),
      extraBody_(std::move(extra_body)) {}

std::shared_ptr<OpenAIProvider> NewOpenAI(std::string api_key, std::string_view api_base,
                                          ExtraBody extra_body) {
  return std::make_shared<OpenAIProvider>(std::move(api_key), api_base, std::move(extra_body),
                                          nullptr, resolveStreamIdleTimeout());
}

// ---- Messages ----

std::string StripProviderPrefix(std::string_view model) {
  // substr stops at the end of a shorter name, so no length check is needed. The prefix is removed
  // once: "halvikai/halvikai/m" gives "halvikai/m".
  if (model.substr(0, kProviderPrefix.size()) == kProviderPrefix) {
    model.remove_prefix(kProviderPrefix.size());
  }
  return std::string(model);
}

Message ProjectBioMessage(Message message) {
  if (message.Role == "bio_action") {
    message.Role = "assistant";
  } else if (message.Role == "bio_observation") {
    message.Role = "user";
  } else {
    return message;
  }
  // The raw payload has to go along with the old role. Otherwise toAPIMessages could replay a
  // former bio_action, now an assistant message, from its raw bytes instead of building it from
  // the members.
  message.RawAssistant = {};
  message.RawProtocol.clear();
  return message;
}

std::vector<json::RawMessage> toAPIMessages(const std::vector<Message>& messages) {
  std::vector<Message> projected =
      ProjectMessagesForProtocol(messages, kProtocolOpenAIChatCompletions);
  std::vector<json::RawMessage> out;
  out.reserve(projected.size());
  for (Message& original : projected) {
    Message m = ProjectBioMessage(std::move(original));
    // Tested after the projection, which may have changed the role and dropped the raw bytes.
    // Replaying bypasses apiMessage, so members it has no place for, such as reasoning_content,
    // reach the endpoint.
    if (m.Role == "assistant" && !m.RawAssistant.empty() && canReplayOpenAIRaw(m)) {
      out.push_back(std::move(m.RawAssistant));
      continue;
    }
    apiMessage wire;
    wire.Role = m.Role;
    // Parts win: when a message has both, its Content is not sent.
    Result<std::string> content =
        m.ContentParts.empty() ? json::Marshal(m.Content) : json::Marshal(m.ContentParts);
    // Neither a text nor a list of plain parts can fail to encode; an empty content stays "".
    wire.Content = json::RawMessage(content.ok() ? std::move(*content) : std::string("\"\""));
    wire.ToolCalls = std::move(m.ToolCalls);
    wire.ToolCallID = std::move(m.ToolCallID);
    wire.Name = std::move(m.Name);
    Result<std::string> encoded = json::Marshal(wire);
    out.push_back(json::RawMessage(encoded.ok() ? std::move(*encoded) : std::string()));
  }
  return out;
}

bool acceptsPromptCacheKey(std::string_view api_base) {
  Result<url::URL> u = url::Parse(api_base);
  if (!u.ok()) return false;
  // Compares the whole parsed host, so an address that merely has the name in its path or as part
  // of a longer host does not match.
  return u->Hostname() == kOpenAIAPIHost;
}

// ---- The request ----

Result<net::HTTPRequest> OpenAIProvider::buildRequest(
    const Context& ctx, const std::vector<Message>& messages, const std::vector<Tool>& tools,
    const std::string& model, int64_t /*max_tokens*/, double temperature, bool stream) const {
  // A provider pinned to a catalogue model sends only what the catalogue builds, and only for
  // that model.
  if (const std::shared_ptr<CatalogPolicy>& pinned = catalog()) {
    // The full name is compared, without removing the provider prefix. This branch returns early,
    // so temperature, extra body, reasoning effort and the request log below do not apply to a
    // pinned provider.
    if (model != pinned->ModelID()) {
      return NewError("model differs from pinned catalog configuration");
    }
    Result<net::HTTPRequest> req = pinned->OpenAIRequest(ctx, messages, tools, stream);
    // The gateway's redirect answers are not followed: they come back as HTTP errors.
    if (req.ok()) req->max_redirects = 0;
    return req;
  }
  // Stripped first, because the temperature and reasoning rules compare against the bare model
  // name.
  const std::string short_model = StripProviderPrefix(model);
  chatRequest req;
  req.Model = short_model;
  req.Messages = toAPIMessages(messages);
  req.Temperature = RequestTemperature(short_model, temperature);
  req.Stream = stream;
  if (stream) req.StreamOptions = streamOptions{};
  req.Tools = tools;
  if (acceptsPromptCacheKey(apiBase())) req.PromptCacheKey = PromptCacheKeyFromContext(ctx);

  Result<std::string> body = json::Marshal(req);
  if (!body.ok()) return Errorf("marshal request: %w", body.err());

  if (extraBody_ && !extraBody_->empty()) {
    std::map<std::string, json::RawMessage> members;
    if (Error err = json::Unmarshal(*body, &members)) return Errorf("marshal extra body: %w", err);
    // Whole top-level members are replaced, with no merging inside them: an extra "stream_options"
    // object displaces the one built above. Going through the map also puts the members in name
    // order.
    for (const auto& [name, value] : *extraBody_) members[name] = value;
    body = json::Marshal(members);
    if (!body.ok()) return Errorf("marshal extra body: %w", body.err());
  }

  const std::string effort = ReasoningEffortFromContext(ctx);
  // Runs after the extra body is merged, so the reasoning rules see those members and work on the
  // final document.
  if (!effort.empty() || CustomModelReasoningFromContext(ctx) != nullptr) {
    RequestBody doc;
    if (Error err = json::Unmarshal(*body, &doc)) {
      return Errorf("unmarshal reasoning request: %w", err);
    }
    // The custom model's settings go first; the effort from the context is applied when they did
    // not take effect.
    if (!applyCustomModelReasoning(ctx, short_model, doc) && !effort.empty()) {
      applyModelReasoning(doc, short_model, effort);
    }
    body = json::Marshal(doc);
    if (!body.ok()) return Errorf("marshal reasoning request: %w", body.err());
  }

  net::HTTPRequest http;
  http.method = "POST";
  // The base has lost its trailing slashes, so exactly one slash joins the two.
  http.url = apiBase() + "/chat/completions";
  // Parsed just to report a malformed base here as an error; the parsed value is not used.
  if (Result<url::URL> u = url::Parse(http.url); !u.ok()) {
    return Errorf("create request: %w", u.err());
  }
  http.header.Set("Content-Type", "application/json");
  http.header.Set("Authorization", "Bearer " + apiKey());
  http.body = std::move(*body);

  const std::string log_path = HTTPLogPathFromContext(ctx);
  // The log entry holds the URL, the stream flag and the body. The headers, and with them the
  // bearer key, are not written to it.
  if (!log_path.empty()) {
    appendHTTPLog(log_path,
                  Sprintf(">>>>>>>> REQUEST >>>>>>>>\nPOST %s\nstream=%v", http.url, stream),
                  http.body);
  }
  return http;
}

}  // namespace quelt::provider
