/*
 * Checks the failure rules with errors built by hand, so no network is used and no clock is read.
 * Most tests run a table of cases through one function and print the case on a mismatch, while the
 * classification test sends each error through all three predicates to pin down where they differ.
 * The expected texts are spelled out in full in Chinese or English, so a changed sentence or
 * translation must be changed here as well.
 */
#include "agent/loop/provider_failure.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/format.h"
#include "cloudnet/network_error.h"
#include "net/http_client.h"
#include "protocol/turn_events.h"
#include "provider/anthropic_encode.h"
#include "provider/anthropic_stream.h"
#include "provider/api_error.h"

namespace quelt::agent {
namespace {

using namespace std::chrono_literals;
using provider::APIError;

// The category is assigned even when empty, which clears any that NewAPIError may have set. A case
// then rests on its status and body unless it names a category.
Error API(int status, std::string body = "", std::string category = "") {
  APIError e = provider::NewAPIError(status, std::move(body));
  e.Category = std::move(category);
  return MakeError<APIError>(std::move(e));
}

// The URL is fixed because its host, api.example.test, is what the name lookup test expects to
// read in the message.
Error HTTPErr(net::HTTPErrorKind kind, std::string detail) {
  return MakeError<net::HTTPError>(kind, "POST", "https://api.example.test/v1/chat/completions",
                                   std::move(detail));
}

TEST(ProviderFailureTest, Classification) {
  // The overflow flag is set by hand, so the case does not depend on how the body "too long" is
  // interpreted.
  APIError overflow = provider::NewAPIError(400, "too long");
  overflow.ContextLengthExceeded = true;
  // Two typed errors in one chain: the outer one alone would be retried, but the inner 400
  // decides.
  const Error overloaded_400 =
      MakeError<provider::AnthropicStreamError>("overloaded_error", API(400, "bad request"));
  // The capitals matter: the markers are lower case, so this passes only if the text is
  // lower-cased before the search.
  const Error unexpected_eof = NewError("Unexpected EOF");
  struct Case {
    const char* name;
    Error err;
    // The expected answers of isTransientLLMError, temporaryProviderFailure and
    // streamTransportFailure, in that order.
    bool transient, temporary, transport;
  };
  // Several rows guard a boundary between the predicates. 600 is transient but not temporary.
  // "Unexpected EOF" becomes a transport failure only once it is wrapped in "read stream". A lost
  // connection worded "Recv failure" matches no transient marker, yet its error kind makes it a
  // transport failure. "read stream: line too long" has the phrase but no sign of a lost
  // connection, so it is neither.
  const Case cases[] = {
      {"none", Error(), false, false, false},
      {"503", API(503), true, true, false},
      {"429", API(429), true, true, false},
      {"404", API(404, "not here"), false, false, false},
      {"600", API(600), true, false, false},
      {"401 mentioning timeout", API(401, "timeout"), false, false, false},
      {"auth category", API(500, "", "authentication_error"), false, false, false},
      {"403", API(403), false, false, false},
      {"quota", API(402), false, false, false},
      {"model not found", API(503, "model_not_found"), false, false, false},
      {"context overflow", MakeError<APIError>(overflow), false, false, false},
      {"canceled", Wrap(Canceled, "chat"), false, false, false},
      {"deadline", Wrap(DeadlineExceeded, "chat"), false, false, false},
      {"anthropic overload", MakeError<provider::AnthropicStreamError>("overloaded_error", Error()),
       true, true, false},
      {"anthropic other", MakeError<provider::AnthropicStreamError>("invalid_request", Error()),
       false, false, false},
      {"anthropic overload over a 400", overloaded_400, false, false, false},
      {"incomplete stream", Wrap(provider::ErrIncompleteStream, "read"), true, false, false},
      {"invalid stream json", provider::ErrInvalidStreamJSON, true, false, false},
      {"incomplete tool call", provider::ErrIncompleteCatalogToolCall, true, false, false},
      {"unexpected eof", unexpected_eof, true, false, false},
      {"unexpected eof while reading", Wrap(unexpected_eof, "read stream"), true, false, true},
      {"read stream eof", NewError("read stream: EOF"), true, false, true},
      {"connection lost while reading",
       Wrap(HTTPErr(net::HTTPErrorKind::kConnectionLost, "Recv failure"), "read stream"), false,
       false, true},
      {"read stream without marker", NewError("read stream: line too long"), false, false, false},
      {"network time-out", HTTPErr(net::HTTPErrorKind::kTimeout, "Operation too slow"), true, false,
       false},
      {"aborted connection", Wrap(ErrnoErr(ECONNABORTED), "read stream"), true, false, true},
      {"reset connection", Wrap(ErrnoErr(ECONNRESET), "read stream"), true, false, true},
      {"cloud network", MakeError<cloudnet::Error>("NETWORK_UNAVAILABLE", NewError("down")), true,
       false, false},
      {"marker 502", NewError("gateway said 502"), true, false, false},
      {"idle stream", MakeError<provider::StreamIdleError>(5min, false), true, false, false},
      {"unreachable", HTTPErr(net::HTTPErrorKind::kConnectionRefused, "Connection refused"), true,
       false, false},
      {"protocol error", provider::NewProtocolError("bad block"), false, false, false},
      {"anything else", NewError("disk full"), false, false, false},
  };
  // All three are asked about each error, so a change that makes one predicate overlap another
  // shows up here.
  for (const Case& c : cases) {
    EXPECT_EQ(isTransientLLMError(c.err), c.transient) << c.name;
    EXPECT_EQ(temporaryProviderFailure(c.err), c.temporary) << c.name;
    EXPECT_EQ(streamTransportFailure(c.err), c.transport) << c.name;
  }
}

TEST(ProviderFailureTest, RetryDelay) {
  // A fixed time, passed on to providerRetryDelay, makes the waits for the date cases exact.
  const Time now = Time::Unix(1700000000, 0);
  // Builds a 429 whose only variable part is the hint. The value goes in as text, just as the
  // parser receives it.
  const auto retry_after = [](std::string value) {
    APIError e = provider::NewAPIError(429, "");
    e.RetryAfter = std::move(value);
    return MakeError<APIError>(std::move(e));
  };
  struct Case {
    const char* name;
    Error err;
    std::chrono::nanoseconds want;
  };
  // The fallback of 1500 ms equals none of the valid hints, so a result of 1500 ms proves that the
  // hint was missing or refused. 86400 and 86401 mark both sides of the one-day limit, and the
  // date ten seconds in the past must give zero, not -10 s.
  const Case cases[] = {
      {"no APIError", NewError("x"), 1500ms},
      {"no hint", API(429), 1500ms},
      {"zero seconds", retry_after("0"), 0s},
      {"seconds", retry_after("7"), 7s},
      {"a day", retry_after("86400"), 86400s},
      {"over a day", retry_after("86401"), 1500ms},
      {"date ahead", retry_after(now.Add(10s).UTC().Format("Mon, 02 Jan 2006 15:04:05 GMT")), 10s},
      {"rfc 850 date", retry_after(now.Add(20s).UTC().Format(kRFC850)), 20s},
      {"asctime date", retry_after(now.Add(30s).UTC().Format(kANSIC)), 30s},
      {"date passed", retry_after(now.Add(-10s).UTC().Format("Mon, 02 Jan 2006 15:04:05 GMT")), 0s},
      {"garbage", retry_after("soon"), 1500ms},
  };
  for (const Case& c : cases) EXPECT_EQ(providerRetryDelay(c.err, 1500ms, now), c.want) << c.name;
  // Through the budget error to the failure behind it.
  EXPECT_EQ(providerRetryDelay(MakeError<providerRetryBudgetError>(retry_after("3")), 1s, now), 3s);
}

TEST(ProviderFailureTest, ServiceFailureMessage) {
  // Status and category each add a sentence, so this one error shows both and fixes their order.
  APIError both = provider::NewAPIError(429, "");
  both.Category = "upstream_timeout";
  // Wrapped in the budget error to show that the texts are chosen by the failure inside, although
  // the wrapper has a message of its own.
  const Error budget = MakeError<providerRetryBudgetError>(MakeError<APIError>(both));
  EXPECT_EQ(budget.Message(), "model service recovery time budget exhausted");
  const std::string closing = "本次请求未完成，对话和已有文件已保留，可稍后发送“继续”重试。";
  // The middle part is taken from the provider function and not spelled out, so this case tests
  // only the order and the joining.
  EXPECT_EQ(providerServiceFailureMessage(budget, "zh-CN"),
            "模型服务请求过于频繁，已停止自动重试。模型服务响应超时。" +
                provider::TemporaryFailureMessageForLanguage(budget, "zh-CN") + closing);
  // The sentences are joined without a separator, so the spaces between the English ones have to
  // come from the translated texts themselves.
  EXPECT_EQ(providerServiceFailureMessage(API(503), "en-US"),
            "The model service is temporarily unavailable (HTTP 503). Please try again later. "
            "This request did not complete. Your conversation and existing files have been "
            "preserved. Send “continue” later to try again.");
  // Without an APIError neither hint applies, and only the general text and the closing sentence
  // remain.
  EXPECT_EQ(providerServiceFailureMessage(NewError("x"), "zh-CN"),
            "模型服务暂时不可用，请稍后重试。" + closing);
}

TEST(ProviderFailureTest, UnreachableMessage) {
  // The host is cut out of the request URL, and is found even though the error is wrapped.
  EXPECT_EQ(
      unreachableProviderMessage(
          Wrap(HTTPErr(net::HTTPErrorKind::kDNS, "Could not resolve host"), "chat"), "zh-CN"),
      "无法连接模型服务：api.example.test 域名解析失败。请检查网络连接和代理/VPN 设置后再试。");
  // A DNSError carries its host directly, so no URL is involved.
  EXPECT_EQ(
      unreachableProviderMessage(MakeError<cloudnet::DNSError>("gw.example.test", "nx"), "en-US"),
      "Unable to connect to model service: gw.example.test Domain name resolution failed. "
      "Please check your network connection and proxy/VPN settings and try again.");
  // This error has the same URL, but its kind is not a failed lookup, so the host must not be
  // named.
  EXPECT_EQ(unreachableProviderMessage(
                HTTPErr(net::HTTPErrorKind::kConnectionRefused, "Connection refused"), "zh-CN"),
            "无法连接模型服务：网络连接失败。请检查网络连接和代理/VPN 设置后再试。");
}

TEST(ProviderFailureTest, StreamMessages) {
  struct Case {
    Error err;
    std::string phrase;
  };
  // 120 s divides into whole minutes and 90 s does not. 400 ms rounds to zero and is raised to one
  // second. An error of another type carries no idle time and gets the vague phrase.
  const Case cases[] = {
      {MakeError<provider::StreamIdleError>(120s, false), "超过 2 分钟"},
      {MakeError<provider::StreamIdleError>(90s, false), "超过 90 秒"},
      {MakeError<provider::StreamIdleError>(400ms, true), "超过 1 秒"},
      {NewError("other"), "长时间"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(streamIdleMessage(c.err, false, "zh-CN"),
              "模型连接中断：" + c.phrase +
                  "没有收到数据，可能是电脑休眠或网络断开了。请确认网络正常后发送「继续」。");
  }
  // The counterpart with partial set: the ending points to the text already shown instead of
  // asking the user to check the network.
  EXPECT_EQ(streamIdleMessage(MakeError<provider::StreamIdleError>(120s, false), true, "en-US"),
            "Model connection interrupted: More than 2 minutes No data was received. It may be "
            "that the computer is sleeping or the network is disconnected. The above is the part "
            "that was output before the interruption. Send \"Continue\" to continue.");
  // Guards the partial flag: both variants open alike, and this fails if they ever become the same
  // text.
  EXPECT_NE(streamTransportMessage(true, "zh-CN"), streamTransportMessage(false, "zh-CN"));
  EXPECT_EQ(streamTransportMessage(false, "en-US"),
            "Model connection interrupted: the network connection to the model service was "
            "interrupted, and the reply could not be completed. Check your network and send "
            "\"Continue\" to retry.");
  EXPECT_EQ(incompleteStreamMessage(true, "zh-CN"),
            "模型服务的回复中途断开了，没有正常结束。上面是断开前已输出的部分，发送「继续」即可"
            "接着做。");
}

TEST(ProviderFailureTest, TerminalOutcome) {
  struct Case {
    std::string protocol, finish;
    bool unsupported_content;
    std::string_view want;
  };
  // The cases hold std::string members, and a string_view does not convert to one implicitly.
  const std::string anthropic(provider::kProtocolAnthropicMessages);
  // The second row shows that the protocol is tested first: "length" and unsupported content
  // change nothing for a reply that is not Anthropic's. "end_turn" appears twice to show that
  // unsupported content outranks a normal finish. The last two rows cover an empty reason and one
  // the function does not list.
  const Case cases[] = {
      {"openai_chat_completions", "", false, "completed"},
      {"openai_chat_completions", "length", true, "completed"},
      {anthropic, "end_turn", false, "completed"},
      {anthropic, "tool_use", false, "completed"},
      {anthropic, "stop_sequence", false, "completed"},
      {anthropic, "end_turn", true, "unsupported"},
      {anthropic, "refusal", false, "refused"},
      {anthropic, "max_tokens", false, "truncated"},
      {anthropic, "model_context_window_exceeded", false, "truncated"},
      {anthropic, "", false, "unsupported"},
      {anthropic, "pause_turn", false, "unsupported"},
  };
  for (const Case& c : cases) {
    provider::Response r;
    r.RawProtocol = c.protocol;
    r.FinishReason = c.finish;
    // Only the presence of the key counts, so an empty list is enough.
    if (c.unsupported_content) r.Extras["unsupported_content"] = json::RawMessage("[]");
    EXPECT_EQ(anthropicTerminalOutcome(r), c.want) << c.protocol << " " << c.finish;
  }
  std::map<std::string, json::RawMessage> meta;
  // Starts with an old outcome, which must be replaced, and an unrelated key, which must survive
  // the merge.
  meta["outcome"] = json::RawMessage("\"old\"");
  meta["keep"] = json::RawMessage("1");
  meta = mergeTerminalMetadata(std::move(meta), "truncated", "max_tokens");
  // The stored bytes are JSON, so the quotes are part of the expected value.
  EXPECT_EQ(meta["outcome"].bytes, "\"truncated\"");
  EXPECT_EQ(meta["provider_stop_reason"].bytes, "\"max_tokens\"");
  EXPECT_EQ(meta["keep"].bytes, "1");
}

TEST(ProviderFailureTest, RevisionStamp) {
  const auto reader = [](std::string auth) -> TurnProviderStateReader {
    // auth is captured by value because the returned function is called after this lambda's
    // parameter is gone.
    return [auth](const Context&) { return std::optional<TurnProviderState>({auth, 42}); };
  };
  // Stands for a call outside a running turn, where there is no state to read.
  const TurnProviderStateReader outside = [](const Context&) {
    return std::optional<TurnProviderState>();
  };
  struct Case {
    const char* name;
    std::string code;
    TurnProviderStateReader state;
    std::optional<uint64_t> want;
  };
  // Only the first row meets every condition; each later row breaks exactly one. The nullptr
  // becomes an empty std::function, which must be noticed before it is called.
  const Case cases[] = {
      {"account login", "auth_required", reader("halvikai"), 42},
      {"api key", "auth_required", reader("api_key"), std::nullopt},
      {"other code", "quota_exceeded", reader("halvikai"), std::nullopt},
      {"outside a turn", "auth_required", outside, std::nullopt},
      {"no reader", "auth_required", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new event for each case, so a revision set by an earlier one cannot carry over.
    protocol::EventError ev;
    ev.Code = c.code;
    stampProviderErrorRevision(Background(), ev, c.state);
    EXPECT_EQ(ev.ProviderRevision, c.want) << c.name;
  }
  // An event of another type has no revision to compare. The call only has to return, which shows
  // that the failed cast is handled.
  protocol::EventAgentMessageDelta delta;
  stampProviderErrorRevision(Background(), delta, reader("halvikai"));
}

}  // namespace
}  // namespace quelt::agent
