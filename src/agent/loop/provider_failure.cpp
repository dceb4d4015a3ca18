/*
 * Sorts a failed model request by the errors in its chain, then derives retry decisions, waits and
 * user texts from that. The predicates depend on the order of their tests: cancellation, quota and
 * login failures are ruled out before a status code or a text marker can speak for a retry. Typed
 * errors are judged first, and message text is searched only when no type has settled the case.
 * The text functions normalise the language once and use the Chinese sentences as translation
 * keys. Nothing is kept between calls.
 */
#include "agent/loop/provider_failure.h"

#include <cerrno>

#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "cloudnet/network_error.h"
#include "localization/localization.h"
#include "net/http_client.h"
#include "protocol/turn_events.h"
#include "provider/anthropic_encode.h"
#include "provider/anthropic_stream.h"
#include "provider/api_error.h"
#include "provider/error_envelope.h"

namespace quelt::agent {
namespace {

using localization::Translate;
using provider::AnthropicStreamError;
using provider::APIError;

// Text markers of failures worth another attempt, matched in the lower-cased error text.
constexpr std::string_view kTransientMarkers[] = {
    "eof",
    "connection reset",
    "connection aborted",
    "connection was aborted",
    "software caused connection abort",
    "connection refused",
    "actively refused",
    "connection was forcibly closed",
    "closed network connection",
    "socket disconnected",
    "timeout",
    "timed out",
    "did not properly respond after a period of time",
    "connected host has failed to respond",
    "broken pipe",
    "temporary",
    "tls handshake timeout",
    "stream error: stream id",
    "server sent goaway",
    "client connection lost",
    "502",
    "503",
    "504",
    "429",
    "rate limit",
};

// Text markers of a connection lost while a stream was read.
constexpr std::string_view kStreamTransportMarkers[] = {
    "wsarecv",
    "connection reset",
    "connection was aborted",
    "software caused connection abort",
    "connection was forcibly closed",
    "closed network connection",
    "socket disconnected",
    "broken pipe",
    "did not properly respond after a period of time",
    "connected host has failed to respond",
    "unexpected eof",
    "read stream: eof",
    "stream error: stream id",
    "server sent goaway",
    "client connection lost",
};

// Walks the error tree depth first, testing an error before its causes and stopping at the first
// hit. Because pred sees each node itself, it can match on a value such as the kind of an
// HTTPError, and not just on a type.
template <class Pred>
bool anyInChain(const Error& err, const Pred& pred) {
  if (!err) return false;
  if (pred(*err.get())) return true;
  // An error may have several causes, so each branch is searched in turn.
  for (const Error& cause : err.Unwrap()) {
    if (anyInChain(cause, pred)) return true;
  }
  return false;
}

// The array size is deduced, so tables of different length can share this. The markers are lower
// case and compared as plain substrings: the caller must lower-case the text first, and "eof" also
// hits "unexpected eof".
template <size_t N>
bool containsAny(std::string_view text, const std::string_view (&markers)[N]) {
  for (std::string_view m : markers) {
    if (text.find(m) != std::string_view::npos) return true;
  }
  return false;
}

// A network error that reports a time-out.
bool networkTimeout(const Error& err) {
  return anyInChain(err, [](const ErrorBase& e) {
    const auto* h = dynamic_cast<const net::HTTPError*>(&e);
    return h != nullptr && h->Timeout();
  });
}

// The system error numbers of an aborted (and, with reset, a reset) connection. The
// Windows-socket numbers the turn loop was first written against map to these.
bool connectionErrno(const Error& err, bool reset) {
  return anyInChain(err, [reset](const ErrorBase& e) {
    const auto* n = dynamic_cast<const ErrnoError*>(&e);
    return n != nullptr && (n->code() == ECONNABORTED || (reset && n->code() == ECONNRESET));
  });
}

// A network operation that failed while reading: the transfer lost its connection.
bool readOperationFailure(const Error& err) {
  return anyInChain(err, [](const ErrorBase& e) {
    const auto* h = dynamic_cast<const net::HTTPError*>(&e);
    return h != nullptr && h->kind() == net::HTTPErrorKind::kConnectionLost;
  });
}

// A body that ended before its announced end. The client words it in its own terms ("transfer
// closed with outstanding read data remaining"), so the "unexpected eof" marker cannot see it.
bool bodyCutShort(const Error& err) {
  return anyInChain(err, [](const ErrorBase& e) {
    const auto* h = dynamic_cast<const net::HTTPError*>(&e);
    return h != nullptr && h->kind() == net::HTTPErrorKind::kUnexpectedEOF;
  });
}

// Either sign is enough: a status of 500 with the category "authentication_error" still counts as
// a login failure. Null is accepted so that callers can pass the result of As directly.
bool authFailure(const APIError* api) {
  return api != nullptr && (api->StatusCode == 401 || api->Category == "authentication_error");
}

bool permissionFailure(const APIError* api) {
  return api != nullptr && (api->StatusCode == 403 || api->Category == "permission_denied");
}

// The reply did arrive, but it was incomplete or could not be parsed. isTransientLLMError retries
// these, while streamTransportFailure excludes them because they do not prove a lost connection.
bool streamSentinel(const Error& err) {
  return Is(err, provider::ErrIncompleteStream) || Is(err, provider::ErrInvalidStreamJSON) ||
         Is(err, provider::ErrIncompleteCatalogToolCall);
}

bool overloadType(std::string_view type) {
  return type == "overloaded_error" || type == "api_error" || type == "rate_limit_error";
}

// The host of a failed name lookup, "" when the error holds none.
std::string dnsHost(const Error& err) {
  std::string host;
  // The walk is used for its side effect: the lambda fills host, and returning true once it is set
  // keeps the first host found. The result of the walk itself is not needed.
  anyInChain(err, [&host](const ErrorBase& e) {
    if (const auto* d = dynamic_cast<const cloudnet::DNSError*>(&e); d != nullptr) {
      host = d->host();
    } else if (const auto* h = dynamic_cast<const net::HTTPError*>(&e);
               h != nullptr && h->kind() == net::HTTPErrorKind::kDNS) {
      if (Result<url::URL> u = url::Parse(h->url()); u.ok()) host = u->Hostname();
    }
    return !host.empty();
  });
  return host;
}

}  // namespace

// Works from the surest evidence to the weakest: exclusions, stream sentinels, the service's own
// answer, network error types and finally the message text.
bool isTransientLLMError(const Error& err) {
  if (!err) return false;
  const APIError* api = As<APIError>(err);
  // Must come before the status test below, or a 500 with the category "authentication_error"
  // would be sent again with the same login.
  if (Is(err, Canceled) || provider::IsQuotaError(err) || authFailure(api)) return false;
  if (permissionFailure(api)) return false;
  // Tested ahead of the network time-outs and the "timeout" markers, so that the caller's own
  // spent deadline is not taken for a slow network.
  if (Is(err, DeadlineExceeded)) return false;
  if (streamSentinel(err)) return true;
  // An APIError is decided here for good, and its text is not searched: a 404 whose body mentions
  // a timeout stays final.
  if (api != nullptr) {
    if (api->ContextLengthExceeded || provider::IsModelNotFound(err)) return false;
    return api->StatusCode == 429 || api->StatusCode >= 500;
  }
  // Reached only without an APIError in the chain, so an "overloaded_error" wrapped around a 400
  // has already been refused above.
  if (const auto* stream = As<AnthropicStreamError>(err); stream != nullptr) {
    return overloadType(stream->Type);
  }
  // ECONNRESET is not matched by number here, as the second argument is false. A reset has to get
  // through another test, such as the "connection reset" marker.
  if (cloudnet::IsTransient(err) || networkTimeout(err) || connectionErrno(err, false) ||
      bodyCutShort(err)) {
    return true;
  }
  return containsAny(AsciiLower(err.Message()), kTransientMarkers);
}

// Accepts only what the service itself reported, by status or by stream error type. No message
// text is searched, so a plain network failure gives false even when isTransientLLMError gives
// true.
bool temporaryProviderFailure(const Error& err) {
  if (!err) return false;
  const APIError* api = As<APIError>(err);
  if (Is(err, Canceled) || provider::IsQuotaError(err) || authFailure(api) ||
      permissionFailure(api) || provider::IsModelNotFound(err)) {
    return false;
  }
  if (api != nullptr) {
    if (api->ContextLengthExceeded) return false;
    // Bounded at 599, unlike the transient test: a status of 600 may be retried but does not count
    // as a failing service.
    return api->StatusCode == 429 || (api->StatusCode >= 500 && api->StatusCode <= 599);
  }
  const auto* stream = As<AnthropicStreamError>(err);
  return stream != nullptr && overloadType(stream->Type);
}

// Needs two things at once: the text "read stream", and proof of a lost connection by type, error
// number or marker. Idle and unreachable failures are turned away first; they have message
// functions of their own below.
bool streamTransportFailure(const Error& err) {
  if (!err || Is(err, Canceled) || Is(err, DeadlineExceeded) ||
      provider::IsStreamIdleTimeout(err) || provider::IsUnreachable(err) || streamSentinel(err) ||
      As<APIError>(err) != nullptr || As<AnthropicStreamError>(err) != nullptr) {
    return false;
  }
  const std::string text = AsciiLower(err.Message());
  // The phrase in the message is the only sign that the failure happened while reading. Rewording
  // it where errors are wrapped would make this function return false for them.
  if (text.find("read stream") == std::string::npos) return false;
  if (readOperationFailure(err) || bodyCutShort(err) || networkTimeout(err) ||
      connectionErrno(err, true)) {
    return true;
  }
  return containsAny(text, kStreamTransportMarkers);
}

// As looks through wrappers, so a providerRetryBudgetError still yields the hint of the failure
// inside it.
std::chrono::nanoseconds providerRetryDelay(const Error& err, std::chrono::nanoseconds fallback,
                                            Time now) {
  const APIError* api = As<APIError>(err);
  if (api == nullptr || api->RetryAfter.empty()) return fallback;
  const std::string_view value = TrimSpace(api->RetryAfter);
  // "0" means no wait and "86400" is the longest accepted. "86401" or a negative number drops
  // through to the date layouts, matches none and ends in fallback.
  if (Result<int64_t> seconds = ParseInt(value, 10, 64);
      seconds.ok() && *seconds >= 0 && *seconds <= 86400) {
    return std::chrono::seconds(*seconds);
  }
  // A layout pattern, not a real date: its parts show Parse where each field stands.
  constexpr std::string_view kIMFFixdate = "Mon, 02 Jan 2006 15:04:05 GMT";
  for (std::string_view layout : {kIMFFixdate, kRFC850, kANSIC}) {
    if (Result<Time> at = Parse(layout, value); at.ok()) {
      // A date already passed gives zero instead of a negative wait.
      return std::max(at->Sub(now), std::chrono::nanoseconds(0));
    }
  }
  return fallback;
}

// Each hint is put in front of the text so far, so the one added last is read first. A 429 with
// the category "upstream_timeout" yields the rate-limit sentence, the time-out sentence, the
// general text and then the closing one.
std::string providerServiceFailureMessage(const Error& err, std::string_view language) {
  const std::string tag = localization::Normalize(language);
  std::string text = provider::TemporaryFailureMessageForLanguage(err, tag);
  if (const APIError* api = As<APIError>(err); api != nullptr) {
    if (api->Category == "upstream_timeout") text = Translate(tag, "模型服务响应超时。") + text;
    if (api->StatusCode == 429) {
      text = Translate(tag, "模型服务请求过于频繁，已停止自动重试。") + text;
    }
  }
  return text + Translate(tag, "本次请求未完成，对话和已有文件已保留，可稍后发送“继续”重试。");
}

std::string unreachableProviderMessage(const Error& err, std::string_view language) {
  const std::string tag = localization::Normalize(language);
  if (std::string host = dnsHost(err); !host.empty()) {
    return Sprintf(
        Translate(tag, "无法连接模型服务：%s 域名解析失败。请检查网络连接和代理/VPN 设置后再试。"),
        host);
  }
  return Translate(tag, "无法连接模型服务：网络连接失败。请检查网络连接和代理/VPN 设置后再试。");
}

// Names the idle time in the largest unit that fits exactly: 120 s reads as 2 minutes, but 90 s
// stays 90 seconds. Without a StreamIdleError, or with a zero time, the phrase remains the vague
// "长时间".
std::string streamIdleMessage(const Error& err, bool partial, std::string_view language) {
  const std::string tag = localization::Normalize(language);
  std::string phrase = Translate(tag, "长时间");
  if (const auto* idle = As<provider::StreamIdleError>(err);
      idle != nullptr && idle->Idle.count() > 0) {
    using std::chrono::minutes;
    using std::chrono::seconds;
    if (idle->Idle % minutes(1) == std::chrono::nanoseconds(0)) {
      phrase = Sprintf(Translate(tag, "超过 %d 分钟"),
                       std::chrono::duration_cast<minutes>(idle->Idle).count());
    } else {
      // Rounding takes 400 ms to 0, so the result is raised to 1 and the text cannot say zero
      // seconds.
      const int64_t secs =
          std::max<int64_t>(std::chrono::round<seconds>(idle->Idle).count(), int64_t{1});
      phrase = Sprintf(Translate(tag, "超过 %d 秒"), secs);
    }
  }
  std::string text =
      Sprintf(Translate(tag, "模型连接中断：%s没有收到数据，可能是电脑休眠或网络断开了。"), phrase);
  return text + (partial ? Translate(tag, "上面是中断前已输出的部分，发送「继续」即可接着做。")
                         : Translate(tag, "请确认网络正常后发送「继续」。"));
}

std::string streamTransportMessage(bool partial, std::string_view language) {
  const std::string tag = localization::Normalize(language);
  if (partial) {
    // The adjacent literals are joined before Translate sees them, so the line break inside a word
    // does not alter the key. Any change to the characters does.
    return Translate(tag,
                     "模型连接中断：与模型服务的网络连接在回复过程中断开了。上面是中断前已输出的部"
                     "分，请检查网络后发送「继续」重试。");
  }
  return Translate(tag,
                   "模型连接中断：与模型服务的网络连接在回复过程中断开了，回复未能完成。请检查网络"
                   "后发送「继续」重试。");
}

std::string incompleteStreamMessage(bool partial, std::string_view language) {
  const std::string tag = localization::Normalize(language);
  if (partial) {
    return Translate(tag,
                     "模型服务的回复中途断开了，没有正常结束。上面是断开前已输出的部分，发送「继续"
                     "」即可接着做。");
  }
  // This text says that automatic retries have failed too, so it fits only once retrying is over.
  return Translate(tag,
                   "模型服务的回复中途断开了，没有正常结束，自动重试也没有成功。请稍后发送「继续」"
                   "重试，或换一个模型。");
}

// Unsupported content is tested before the finish reason and outranks it: "end_turn" with such
// content is "unsupported". An empty or unknown reason also ends there. The returned views point
// at constants and outlive the response.
std::string_view anthropicTerminalOutcome(const provider::Response& response) {
  if (response.RawProtocol != provider::kProtocolAnthropicMessages) return kOutcomeCompleted;
  if (response.Extras.contains("unsupported_content")) return kOutcomeUnsupported;
  const std::string& reason = response.FinishReason;
  if (reason == "refusal") return kOutcomeRefused;
  if (reason == "end_turn" || reason == "tool_use" || reason == "stop_sequence") {
    return kOutcomeCompleted;
  }
  if (reason == "max_tokens" || reason == "model_context_window_exceeded") {
    return kOutcomeTruncated;
  }
  return kOutcomeUnsupported;
}

// Takes the map by value, so a caller can move it in and assign the result back. Other keys are
// kept.
std::map<std::string, json::RawMessage> mergeTerminalMetadata(
    std::map<std::string, json::RawMessage> metadata, std::string_view outcome,
    std::string_view stop_reason) {
  // Encoding a string cannot fail; an empty value would only follow a broken encoder.
  metadata["outcome"] = json::RawMessage(json::Marshal(std::string(outcome)).value_or("\"\""));
  metadata["provider_stop_reason"] =
      json::RawMessage(json::Marshal(std::string(stop_reason)).value_or("\"\""));
  return metadata;
}

void stampProviderErrorRevision(const Context& ctx, protocol::Event& event,
                                const TurnProviderStateReader& state) {
  auto* error_event = dynamic_cast<protocol::EventError*>(&event);
  if (error_event == nullptr || error_event->Code != "auth_required" || !state) return;
  // The state is read only after the cheap tests have passed, so other events do not touch the
  // reader or its lock.
  std::optional<TurnProviderState> current = state(ctx);
  if (current && current->authType == "halvikai") error_event->ProviderRevision = current->revision;
}

}  // namespace quelt::agent
