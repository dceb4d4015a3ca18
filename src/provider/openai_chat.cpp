// The two calls of OpenAIProvider: Chat collects a streamed answer whole, ChatStream hands it to
// the caller piece by piece through the streamed call of httpProvider.
#include <utility>

#include "base/format.h"
#include "provider/error_envelope.h"
#include "provider/openai.h"
#include "provider/openai_stream.h"
#include "provider/quota_gate.h"

namespace quelt::provider {

namespace {

// A status other than 200: the body, read through the error-body limit with every secret
// redacted, becomes the APIError (and an entry of the HTTP log).
Error StatusError(const Context& ctx, net::HTTPResponse& resp,
                  const std::vector<std::string>& secrets) {
  std::string body = ReadErrorBody(ctx, resp, secrets).text;
  const std::string log_path = HTTPLogPathFromContext(ctx);
  if (!log_path.empty()) {
    appendHTTPLog(log_path, Sprintf("<<<<<<<< RESPONSE (HTTP %d ERROR) <<<<<<<<", resp.status),
                  body);
  }
  return MakeError<APIError>(NewAPIError(resp.status, std::move(body)));
}

}  // namespace

std::unique_ptr<openAIBodyParser> OpenAIProvider::newBodyParser(bool pieces) const {
  // The stream's error envelopes, interpreted with the call's secrets kept out of the texts.
  return std::make_unique<openAIBodyParser>(
      [secrets = secrets()](std::string_view payload) {
        return streamEnvelopeError(payload, secrets);
      },
      pieces, catalog());
}

streamCallPlan OpenAIProvider::streamSpec() const {
  streamCallPlan plan;
  if (catalog()) {
    // The gateway's error answers have their own cleaning and wording.
    plan.statusError = [secrets = secrets()](const Context& ctx, net::HTTPResponse& resp) {
      return catalogHTTPError(ctx, resp, secrets);
    };
  } else {
    plan.statusError = [secrets = secrets()](const Context& ctx, net::HTTPResponse& resp) {
      return StatusError(ctx, resp, secrets);
    };
  }
  plan.teeHTTPLog = true;
  plan.idleBeforeHeadIsNoResponse = true;
  plan.quietEndWhileSending = true;
  return plan;
}

// ---- Chat ----

Result<Response> OpenAIProvider::Chat(const Context& ctx, const std::vector<Message>& messages,
                                      const std::vector<Tool>& tools, const std::string& model,
                                      int64_t max_tokens, double temperature) {
  QUELT_ASSIGN_OR_RETURN(QuotaFinish finish, beginQuotaRequest(ctx, apiBase(), apiKey()));
  Result<Response> result = chatOnce(ctx, messages, tools, model, max_tokens, temperature);
  finish(result.ok() ? Error() : result.err());
  return result;
}

Result<Response> OpenAIProvider::chatOnce(const Context& ctx, const std::vector<Message>& messages,
                                          const std::vector<Tool>& tools, const std::string& model,
                                          int64_t max_tokens, double temperature) const {
  return runWholeCall<Response>(
      ctx,
      [&](const Context& call_ctx) {
        return buildRequest(call_ctx, messages, tools, model, max_tokens, temperature, true);
      },
      [&](const Context& call_ctx, net::HTTPResponse& r) -> Result<Response> {
        QUELT_RETURN_IF_ERROR(checkStreamHead(call_ctx, r, streamSpec()));
        httpLogTee tee = httpLogTee::Open(HTTPLogPathFromContext(ctx));
        std::unique_ptr<openAIBodyParser> parser = newBodyParser(false);
        if (Error err = readStreamBody(call_ctx, r, *parser, &tee, nullptr)) {
          return withResponseDiagnostics(err, &r, secrets());
        }
        return parser->TakeResponse();
      });
}

// ---- ChatStream ----

Result<std::shared_ptr<StreamReader>> OpenAIProvider::ChatStream(
    const Context& ctx, const std::vector<Message>& messages, const std::vector<Tool>& tools,
    const std::string& model, int64_t max_tokens, double temperature) {
  streamCallPlan plan = streamSpec();
  plan.parser = newBodyParser(true);
  plan.build = [&](const Context& call_ctx) {
    return buildRequest(call_ctx, messages, tools, model, max_tokens, temperature, true);
  };
  return runStreamCall(ctx, std::move(plan));
}

}  // namespace quelt::provider
