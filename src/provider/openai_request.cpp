// Building the chat completions request of OpenAIProvider, and the HTTP log file of model calls.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <tuple>
#include <utility>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "provider/history_hygiene.h"
#include "provider/http_client.h"
#include "provider/openai.h"
#include "provider/reasoning_effort.h"

namespace quelt::provider {

namespace {

constexpr std::string_view kProviderPrefix = "halvikai/";
constexpr std::string_view kOpenAIAPIHost = "api.openai.com";
constexpr std::string_view kFixedTemperatureModel = "kimi-k2.7-code-highspeed";

// A message as the chat completions format carries it.
struct apiMessage {
  std::string Role;
  json::RawMessage Content;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
  std::string Name;
};
QUELT_JSON_RECORD(apiMessage, (Role, "role"), (Content, "content", kOmitEmpty),
                  (ToolCalls, "tool_calls", kOmitEmpty), (ToolCallID, "tool_call_id", kOmitEmpty),
                  (Name, "name", kOmitEmpty));

struct streamOptions {
  bool IncludeUsage = true;
};
QUELT_JSON_RECORD(streamOptions, (IncludeUsage, "include_usage"));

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
  if (lower == kFixedTemperatureModel) return 1.0;
  // A NaN is "not 0": it is sent, and the encoder refuses it.
  if (temperature != 0 && lower.rfind("claude-", 0) != 0) return temperature;
  return std::nullopt;
}

// "[2026-01-02 15:04:05] " in the process's local time zone.
std::string LogTimeHeader() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string("\n[") + buf + "] ";
}

// The log holds request bodies, which may carry private conversation content: owner-only.
int OpenLogFile(std::string_view path) {
  std::string p(path);
  return ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void WriteAllIgnoringErrors(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// ---- Construction ----

OpenAIProvider::OpenAIProvider(std::string api_key, std::string_view api_base, ExtraBody extra_body,
                               std::shared_ptr<HTTPTransport> client,
                               std::chrono::nanoseconds stream_idle_timeout)
    : apiKey_(std::move(api_key)),
      apiBase_(TrimTrailingSlashes(api_base)),
      extraBody_(std::move(extra_body)),
      client_(std::move(client)),
      streamIdleTimeout_(stream_idle_timeout) {
  std::tie(live_, endLive_) = WithCancel(Background());
}

OpenAIProvider::~OpenAIProvider() {
  endLive_();
  tasks_.Wait();
}

std::shared_ptr<OpenAIProvider> NewOpenAI(std::string api_key, std::string_view api_base,
                                          ExtraBody extra_body) {
  std::string base(TrimTrailingSlashes(api_base));
  auto client = newProviderHTTPClient(base);
  return std::make_shared<OpenAIProvider>(std::move(api_key), base, std::move(extra_body),
                                          std::move(client), resolveStreamIdleTimeout());
}

std::chrono::nanoseconds resolveStreamIdleTimeout() {
  std::optional<std::string> raw = LookupEnv("QUELT_STREAM_IDLE_TIMEOUT_MS");
  if (!raw) return kDefaultStreamIdleTimeout;
  Result<int64_t> ms = ParseInt(*raw, 10, 64);
  if (!ms.ok() || *ms <= 0) return kDefaultStreamIdleTimeout;
  return std::chrono::milliseconds(*ms);
}

std::chrono::nanoseconds OpenAIProvider::idleTimeout() const {
  return streamIdleTimeout_.count() > 0 ? streamIdleTimeout_ : kDefaultStreamIdleTimeout;
}

// ---- Messages ----

std::string StripProviderPrefix(std::string_view model) {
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
    if (m.Role == "assistant" && !m.RawAssistant.empty() && canReplayOpenAIRaw(m)) {
      out.push_back(std::move(m.RawAssistant));
      continue;
    }
    apiMessage wire;
    wire.Role = m.Role;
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
  return u->Hostname() == kOpenAIAPIHost;
}

// ---- The request ----

Result<net::HTTPRequest> OpenAIProvider::buildRequest(
    const Context& ctx, const std::vector<Message>& messages, const std::vector<Tool>& tools,
    const std::string& model, int64_t /*max_tokens*/, double temperature, bool stream) const {
  const std::string short_model = StripProviderPrefix(model);
  chatRequest req;
  req.Model = short_model;
  req.Messages = toAPIMessages(messages);
  req.Temperature = RequestTemperature(short_model, temperature);
  req.Stream = stream;
  if (stream) req.StreamOptions = streamOptions{};
  req.Tools = tools;
  if (acceptsPromptCacheKey(apiBase_)) req.PromptCacheKey = PromptCacheKeyFromContext(ctx);

  Result<std::string> body = json::Marshal(req);
  if (!body.ok()) return Errorf("marshal request: %w", body.err());

  if (extraBody_ && !extraBody_->empty()) {
    std::map<std::string, json::RawMessage> members;
    if (Error err = json::Unmarshal(*body, &members)) return Errorf("marshal extra body: %w", err);
    for (const auto& [name, value] : *extraBody_) members[name] = value;
    body = json::Marshal(members);
    if (!body.ok()) return Errorf("marshal extra body: %w", body.err());
  }

  const std::string effort = ReasoningEffortFromContext(ctx);
  if (!effort.empty() || CustomModelReasoningFromContext(ctx) != nullptr) {
    RequestBody doc;
    if (Error err = json::Unmarshal(*body, &doc)) {
      return Errorf("unmarshal reasoning request: %w", err);
    }
    if (!applyCustomModelReasoning(ctx, short_model, doc) && !effort.empty()) {
      applyModelReasoning(doc, short_model, effort);
    }
    body = json::Marshal(doc);
    if (!body.ok()) return Errorf("marshal reasoning request: %w", body.err());
  }

  net::HTTPRequest http;
  http.method = "POST";
  http.url = apiBase_ + "/chat/completions";
  if (Result<url::URL> u = url::Parse(http.url); !u.ok()) {
    return Errorf("create request: %w", u.err());
  }
  http.header.Set("Content-Type", "application/json");
  http.header.Set("Authorization", "Bearer " + apiKey_);
  http.body = std::move(*body);

  const std::string log_path = HTTPLogPathFromContext(ctx);
  if (!log_path.empty()) {
    appendHTTPLog(log_path,
                  Sprintf(">>>>>>>> REQUEST >>>>>>>>\nPOST %s\nstream=%v", http.url, stream),
                  http.body);
  }
  return http;
}

// ---- The HTTP log ----

void appendHTTPLog(std::string_view path, std::string_view header, std::string_view body) {
  UniqueFd fd(OpenLogFile(path));
  if (!fd.valid()) return;
  std::string head = LogTimeHeader();
  head += header;
  head += '\n';
  WriteAllIgnoringErrors(fd.get(), head);
  WriteAllIgnoringErrors(fd.get(), body);
  if (body.empty() || body.back() != '\n') WriteAllIgnoringErrors(fd.get(), "\n");
}

httpLogTee::~httpLogTee() = default;
httpLogTee::httpLogTee(httpLogTee&& other) noexcept = default;
httpLogTee& httpLogTee::operator=(httpLogTee&& other) noexcept = default;

httpLogTee httpLogTee::Open(std::string_view path) {
  httpLogTee tee;
  if (path.empty()) return tee;
  tee.fd_.reset(OpenLogFile(path));
  if (tee.fd_.valid())
    WriteAllIgnoringErrors(tee.fd_.get(), LogTimeHeader() + "<<<<<<<< RESPONSE <<<<<<<<\n");
  return tee;
}

void httpLogTee::Write(std::string_view data) {
  if (fd_.valid()) WriteAllIgnoringErrors(fd_.get(), data);
}

void httpLogTee::Close() { fd_.reset(); }

}  // namespace quelt::provider
