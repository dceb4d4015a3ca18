/*
 * Checks the error interpreters on literal JSON payloads and the failure text on hand-built
 * errors. The envelope tests pass raw payloads through streamEnvelopeError and read the resulting
 * APIError with MustAPIError; others cover header diagnostics, status and kind lookups, decoding
 * failures and refusals. The text tests compare whole localised messages, and the last one joins
 * both halves by turning an envelope straight into text. The tests share only constant data, so
 * they can run in any order.
 */
#include "provider/error_envelope.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace quelt::provider {
namespace {

// Several payloads below embed this exact key, so a leak shows up as a mismatch in an expected
// body, id or text.
const std::vector<std::string> kSecrets = {"sk-secret-key-123456"};

// Records a non-fatal failure and returns an empty APIError when err holds none, so the caller's
// remaining checks still run instead of dereferencing null. The reference may point into err, so
// keep err in a named variable when the result is used beyond one expression.
const APIError& MustAPIError(const Error& err) {
  const APIError* e = As<APIError>(err);
  EXPECT_NE(e, nullptr) << (err ? err.Message() : "success");
  static const APIError kEmpty;
  return e ? *e : kEmpty;
}

// The rows fix which member wins when they disagree. In the first, the type alone would mean 429
// and rate_limited, but the code insufficient_quota decides: 402 and quota_exceeded. With no
// message, the body falls back to that code.
TEST(ErrorEnvelopeTest, EnvelopeTable) {
  struct Case {
    std::string raw;
    int status;
    std::string category;
    std::string body;  // "" when not checked
    // Rows that leave this out still assert that the flag stays clear.
    bool context_overflow = false;
  };
  const Case cases[] = {
      {R"({"error":{"type":"rate_limit_error","code":"insufficient_quota"}})", 402,
       "quota_exceeded", "insufficient_quota"},
      {R"({"error":{"code":401,"type":"api_error","message":"bad key"}})", 401,
       "authentication_error", "bad key"},
      {R"({"error":{"status_code":"503"}})", 503, "upstream_unavailable", ""},
      {R"({"error":{"type":"overloaded_error","status":529}})", 529, "upstream_unavailable", ""},
      // A terminal category stays whatever the status says.
      {R"({"error":{"code":504,"type":"permission_error"}})", 504, "permission_denied", ""},
      {R"({"error":{"type":"invalid_request_error","code":"context_length_exceeded"}})", 400,
       "context_overflow", "", true},
      {R"({"error":{"type":"timeout_error"}})", 504, "upstream_timeout", ""},
      {R"({"error":{"type":"not_a_kind","code":" Model_Not_Found "}})", 404, "model_not_found",
       "model_not_found"},
      {R"({"error":{"code":"429"}})", 429, "rate_limited", ""},
      {R"({"error":{"code":"source_restricted","message":"blocked"}})", 403, "source_restricted",
       "blocked"},
      {R"({"error":{"message":"something odd"}})", 0, "unknown_provider_error", "something odd"},
      // The error members at the top level of an envelope typed "error".
      {R"({"type":"error","code":"model_refusal","message":"no"})", 422, "model_refusal", ""},
      {R"({"error":{"type":"api_error","message":"key sk-secret-key-123456 leaked"}})", 500,
       "upstream_unavailable", "key <redacted> leaked"},
  };
  for (const Case& c : cases) {
    // The named err keeps the object behind e alive for the rest of the iteration.
    Error err = streamEnvelopeError(c.raw, kSecrets);
    const APIError& e = MustAPIError(err);
    EXPECT_EQ(e.StatusCode, c.status) << c.raw;
    EXPECT_EQ(e.Category, c.category) << c.raw;
    if (!c.body.empty()) {
      EXPECT_EQ(e.Body, c.body) << c.raw;
    }
    EXPECT_EQ(e.ContextLengthExceeded, c.context_overflow) << c.raw;
  }
}

// Text that is not JSON counts as "no error reported" here, just like an ordinary chunk or an
// explicit null.
TEST(ErrorEnvelopeTest, NoErrorReported) {
  for (std::string raw :
       {R"({"choices":[]})", R"({"error":null})", "not json", R"({"type":"x"})"}) {
    EXPECT_FALSE(streamEnvelopeError(raw, kSecrets)) << raw;
  }
  EXPECT_FALSE(streamProviderError("", kSecrets));
  // The blanks around null show that the value is trimmed before it is compared.
  EXPECT_FALSE(streamProviderError(" null ", kSecrets));
}

TEST(ErrorEnvelopeTest, RetryHintsRequestIDsAndRejectedToolCalls) {
  // A number, a text and a sibling of the "error" member must all end up as the same text, "30".
  for (std::string raw : {R"({"error":{"type":"rate_limit_error","retry_after":30}})",
                          R"({"error":{"type":"rate_limit_error","retry_after":"30"}})",
                          R"({"error":{"type":"rate_limit_error"},"retry_after":30})"}) {
    EXPECT_EQ(MustAPIError(streamEnvelopeError(raw, kSecrets)).RetryAfter, "30") << raw;
  }
  // Each character of this id is allowed in a diagnostic id, so only the secret check can reject
  // it. The id is dropped whole rather than redacted.
  EXPECT_EQ(
      MustAPIError(streamEnvelopeError(
                       R"({"error":{"type":"api_error","request_id":"req_sk-secret-key-123456"}})",
                       kSecrets))
          .RequestID,
      "");
  // An id beside the "error" object is used when the object itself has none.
  EXPECT_EQ(MustAPIError(streamEnvelopeError(
                             R"({"error":{"type":"api_error"},"request_id":"req-7"})", kSecrets))
                .RequestID,
            "req-7");

  Error err =
      streamEnvelopeError(R"({"error":{"type":"api_error","request_id":"body-id"}})", kSecrets);
  // The header id must replace the body's, and the hint is normalised rather than copied: "0120"
  // becomes "120".
  net::Header header{{"X-Request-ID", "header-id"}, {"Retry-After", "0120"}};
  Error with = withResponseDiagnostics(err, header, kSecrets);
  EXPECT_EQ(MustAPIError(with).RequestID, "header-id");
  EXPECT_EQ(MustAPIError(with).RetryAfter, "120");
  // A header id that is not a diagnostic id leaves the body's.
  net::Header bad{{"X-Request-ID", "has space"}, {"Request-ID", "alt-id"}};
  // The space disqualifies the first header, so the second name is tried and its id replaces
  // "body-id".
  EXPECT_EQ(MustAPIError(withResponseDiagnostics(err, bad, kSecrets)).RequestID, "alt-id");
  // Through a wrapper the outer text stays.
  Error wrapped = withResponseDiagnostics(Wrap(err, "chat"), header, kSecrets);
  EXPECT_TRUE(wrapped.Message().starts_with("chat: "));
  EXPECT_EQ(MustAPIError(wrapped).RequestID, "header-id");

  // The flag needs both the type and a known reason.
  EXPECT_TRUE(
      MustAPIError(streamEnvelopeError(
                       R"({"error":{"type":"invalid_model_response","reason":"missing_tool_id"}})",
                       kSecrets))
          .RejectedToolCall);
  // The type is compared with its case here, unlike in providerErrorKind, which lower-cases its
  // input.
  EXPECT_FALSE(
      MustAPIError(streamEnvelopeError(
                       R"({"error":{"type":"Invalid_Model_Response","reason":"missing_tool_id"}})",
                       kSecrets))
          .RejectedToolCall);
  EXPECT_TRUE(IsRejectedToolCall(streamEnvelopeError(
      R"({"error":{"type":"invalid_model_response","reason":"invalid_tool_arguments_json"}})",
      kSecrets)));
}

TEST(ErrorEnvelopeTest, StatusesAndKinds) {
  EXPECT_EQ(errorStatus("401"), 401);
  // Numeric text may have blanks inside its quotes.
  EXPECT_EQ(errorStatus(R"(" 503 ")"), 503);
  // 200 and 600 lie on either side of the accepted range 400 to 599.
  EXPECT_EQ(errorStatus("200"), 0);
  EXPECT_EQ(errorStatus("600"), 0);
  EXPECT_EQ(errorStatus(R"("abc")"), 0);
  // A fraction is refused, not truncated to 401.
  EXPECT_EQ(errorStatus("401.5"), 0);
  EXPECT_EQ(errorStatus(""), 0);
  EXPECT_EQ(providerErrorKind("  Rate_Limit_Error "),
            (std::pair<int, std::string>{429, "rate_limited"}));
  EXPECT_EQ(providerErrorKind("unknown"), (std::pair<int, std::string>{0, ""}));
  EXPECT_TRUE(terminalErrorKind("quota_exceeded"));
  EXPECT_FALSE(terminalErrorKind("rate_limited"));
}

TEST(ErrorEnvelopeTest, InvalidStreamJSON) {
  std::map<std::string, int> v;
  // The closing brace, the 17th byte, stands where an array element is expected. The array would
  // not fit the map's int values either, yet the syntax error is the one reported.
  Error decode = json::Unmarshal(R"({"a":1,"b":[1,2,})", &v);
  ASSERT_TRUE(decode);
  Error err = invalidStreamJSON(decode);
  const auto* sj = As<StreamJSONError>(err);
  ASSERT_NE(sj, nullptr);
  EXPECT_EQ(sj->Kind, "syntax");
  EXPECT_EQ(sj->Offset, 17);
  EXPECT_EQ(err.Message(), "invalid catalog stream JSON (syntax at byte 17)");
  EXPECT_TRUE(Is(err, ErrInvalidStreamJSON));

  int n = 0;
  // Valid JSON of the wrong shape, a text read into an int, gives "type" instead of "syntax".
  Error type_err = invalidStreamJSON(json::Unmarshal(R"("text")", &n));
  EXPECT_EQ(As<StreamJSONError>(type_err)->Kind, "type");
  // An error that does not come from the decoder has no offset, so it falls back to "decode" at 0.
  Error other = invalidStreamJSON(NewError("boom"));
  EXPECT_EQ(other.Message(), "invalid catalog stream JSON (decode at byte 0)");
}

class RefusalStreamError final : public ErrorBase, public ProviderTypedError {
 public:
  // The message differs from "model_refusal" on purpose of the check: only ProviderErrorType can
  // make this error match.
  std::string Message() const override { return "refused"; }
  std::string ProviderErrorType() const override { return "model_refusal"; }
};

TEST(ErrorEnvelopeTest, ModelRefusal) {
  // The typed error has to be found through the wrapper, not just at the top of the chain.
  EXPECT_TRUE(IsModelRefusal(Wrap(MakeError<RefusalStreamError>(), "stream")));
  APIError by_body = NewAPIError(400, "model_refusal");
  EXPECT_TRUE(IsModelRefusal(MakeError<APIError>(by_body)));
  APIError other = NewAPIError(400, "bad request");
  EXPECT_FALSE(IsModelRefusal(MakeError<APIError>(other)));
  // A plain error with the very same text is no refusal; the text counts only in an APIError's
  // fields.
  EXPECT_FALSE(IsModelRefusal(NewError("model_refusal")));
}

// Builds an APIError whose Body is the fixed word "body". No expected text contains that word, so
// the rows without a detail also prove that Body is not shown; the reason comes from
// displayDetail.
Error APIErr(int status, std::string category = "", std::string detail = "",
             std::string request_id = "") {
  APIError e = NewAPIError(status, "body");
  e.Category = std::move(category);
  e.displayDetail = std::move(detail);
  e.RequestID = std::move(request_id);
  return MakeError<APIError>(std::move(e));
}

TEST(FailureTextTest, PerCaseAndLanguage) {
  struct Case {
    Error err;
    std::string language;
    std::string want;
  };
  // Texts are compared whole, including the trailing blank some of them end with. Status 0 has its
  // own wording, a category such as account_restricted replaces the general text for 403, and a
  // request id that fails the id check disappears together with its label.
  const Case cases[] = {
      {NewError("connection reset"), "en-US",
       "The model service is temporarily unavailable. Please try again later. "},
      {NewError("connection reset"), "zh-CN", "模型服务暂时不可用，请稍后重试。"},
      {APIErr(429), "en_US.UTF-8",
       "The model service is temporarily unavailable (HTTP 429). Please try again later. "},
      {APIErr(503), "de",
       "Der Modelldienst ist vorübergehend nicht verfügbar (HTTP 503). Bitte versuchen Sie es "
       "später erneut. "},
      {APIErr(404), "en-US",
       "The model service rejected this request (code 404). Check the request or account "
       "configuration."},
      {APIErr(0), "ja-JP",
       "モデルサービスがエラーを返しましたが、具体的なエラーコードはありませんでした。"},
      {APIErr(401), "en-US",
       "Model service authentication failed (code 401). Check your login or API key."},
      {APIErr(403), "fr-FR",
       "Le service de modèle a rejeté cette demande (code 403). Vérifiez l'état de votre compte "
       "ou vos droits d'accès."},
      {APIErr(403, "account_restricted"), "ko-KR",
       "계정의 모델 서비스 사용이 제한되었습니다. 고객 지원에 문의하세요."},
      {APIErr(422, "model_refusal"), "pt-BR",
       "O modelo recusou esta solicitação segundo sua política de segurança de conteúdo. "
       "Reformule o pedido e tente novamente, ou troque para outro modelo."},
      {APIErr(403, "client_not_supported"), "zh-CN",
       "当前客户端版本不受支持，请升级 Quelt 到最新版本后重试。"},
      {APIErr(500, "", "upstream exploded", "req-42"), "en-US",
       "The model service is temporarily unavailable (HTTP 500). Please try again later. "
       "Reason: upstream exploded. Request ID: req-42. "},
      {APIErr(500, "", "", "bad id/with slash"), "zh-CN",
       "模型服务暂时不可用（HTTP 500），请稍后重试。"},
      {APIErr(400, "source_restricted", "blocked"), "zh-CN",
       "当前网络或来源被模型服务限制访问。请更换网络环境后重试；仍无法使用请联系客服。原因：blocked"
       "。"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TemporaryFailureMessageForLanguage(c.err, c.language), c.want)
        << c.err.Message() << " / " << c.language;
  }
}

// The text built from an endpoint's envelope carries its cleaned reason and never the key.
TEST(FailureTextTest, FromEnvelopeWithoutSecrets) {
  // The payload has no status, so the 500 in the text comes from the type server_error.
  Error err = streamEnvelopeError(
      R"({"error":{"type":"server_error","message":"down for key sk-secret-key-123456","request_id":"r-1"}})",
      kSecrets);
  std::string text = TemporaryFailureMessageForLanguage(err, "en-US");
  EXPECT_EQ(text,
            "The model service is temporarily unavailable (HTTP 500). Please try again later. "
            "Reason: down for key <redacted>. Request ID: r-1. ");
}

}  // namespace
}  // namespace quelt::provider
