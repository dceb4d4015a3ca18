// The research client against the loopback fake service: the exact request, the failure
// classification and its model text, the sanitiser, the base address rule, and the web fetch
// guard.
#include "tools/research_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "base/regexp.h"
#include "testutil/fake_research.h"
#include "tools/context_values.h"
#include "tools/research_errors.h"
#include "tools/web_fetch_guard.h"

namespace quelt::tools {
namespace {

using testutil::FakeResearchService;
using testutil::ResponseScript;

// Gives a test its own fake service, a context signed in as ann, and the environment variable
// through which the client finds the service. The client takes its base address from that
// variable, so a test that replaces fake_ has to set the variable again before its next call.
class ResearchClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = *testutil::StartFakeResearchService();
    ::setenv("QUELT_RESEARCH_BASE", fake_->Base().c_str(), 1);
    // SendsTheExactRequest expects both values back: the token in the Bearer header and the name
    // as "username" in the body.
    ctx_ = WithHalvikAIAuth(Background(), HalvikAIAuth{.Token = "tok-secret", .Username = "ann"});
  }
  // The variable belongs to the whole process, so leaving it set would carry this test's address
  // into the tests that run after it.
  void TearDown() override { ::unsetenv("QUELT_RESEARCH_BASE"); }

  // Folds both outcomes into one string: the tool's result on success, otherwise the text
  // formatToolError builds for the model. A null ctx means the fixture's signed-in context.
  std::string Call(std::string_view tool, std::string_view args, const Context* ctx = nullptr) {
    quelt::Result<std::string> r = callVuverurureTool(ctx ? *ctx : ctx_, tool, args);
    return r.ok() ? *r : formatToolError(tool, r.err());
  }
  // Counts what the current fake_ has recorded, so replacing fake_ starts the count again.
  size_t Calls() const { return fake_->RequestsTo("/v1/research/tools/call").size(); }

  std::unique_ptr<FakeResearchService> fake_;
  Context ctx_;
};

TEST_F(ResearchClientTest, SendsTheExactRequest) {
  // One scripted answer serves both calls below.
  fake_->ScriptCall("web_search", FakeResearchService::Success("web_search", R"([{"a":1}])"));
  EXPECT_EQ(Call("web_search", R"({"query":"q"})"), R"([{"a":1}])");
  // Empty arguments still have to reach the service as an object, which is why the second body
  // holds "arguments":{}.
  EXPECT_EQ(Call("web_search", ""), R"([{"a":1}])");
  std::vector<testutil::RecordedRequest> reqs = fake_->RequestsTo("/v1/research/tools/call");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The bodies are compared as text, so the order of the keys and the absence of spaces are part
  // of the test.
  EXPECT_EQ(reqs[0].body,
            R"({"arguments":{"query":"q"},"tool_name":"web_search","username":"ann"})");
  EXPECT_EQ(reqs[1].body, R"({"arguments":{},"tool_name":"web_search","username":"ann"})");
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Bearer tok-secret");
  EXPECT_EQ(reqs[0].header.Get("Content-Type"), "application/json");
  EXPECT_TRUE(
      Regexp::MustCompile("^quelt_[A-Z2-7]{26}$").MatchString(reqs[0].header.Get("X-Request-ID")));
  // Tool and account are the same in both requests, yet the second must get an ID of its own.
  EXPECT_NE(reqs[0].header.Get("X-Request-ID"), reqs[1].header.Get("X-Request-ID"));
}

TEST_F(ResearchClientTest, WithoutAnAccountNothingIsSent) {
  // Token and username are both required: neither, the token alone and the username alone must all
  // give errNotLoggedIn.
  for (HalvikAIAuth auth :
       {HalvikAIAuth{}, HalvikAIAuth{.Token = "t"}, HalvikAIAuth{.Username = "u"}}) {
    Context ctx = WithHalvikAIAuth(Background(), auth);
    // Goes to callVuverurureToolHTTP directly, so the account check is tested at that level and
    // not just behind callVuverurureTool.
    quelt::Result<std::string> r = callVuverurureToolHTTP(ctx, "web_search", "{}");
    EXPECT_TRUE(Is(r.err(), errNotLoggedIn));
  }
  // This context has no HalvikAIAuth at all, unlike the empty one in the loop.
  const Context anonymous = Background();
  // The whole text is compared. formatToolError has a separate branch for errNotLoggedIn that
  // fills in the kind, the charge and the original text but no request ID, so there is no
  // request_id line.
  EXPECT_EQ(Call("web_search", "{}", &anonymous),
            "[tool_error]\nkind: auth\nretryable: false\ncharged: false\nuser: HalvikAI "
            "登录态缺失或失效，无法使用工具 \"web_search\"；请重新登录后再试。\nmodel: "
            "Authentication is missing or expired. Do not retry automatically; ask the user to "
            "sign in again.\noriginal: halvikai not logged in");
  // Covers the three direct attempts and the one through Call.
  EXPECT_EQ(Calls(), 0u);
}

TEST_F(ResearchClientTest, PlainHTTPBaseOnlyOnLoopback) {
  for (const char* ok :
       {"https://research.example/v1/research/tools", "http://127.0.0.1:9/v1/research/tools",
        "http://[::1]:9/x/tools", "http://localhost:9/v1/research/tools"}) {
    EXPECT_FALSE(checkResearchBaseTransport(ok)) << ok;
  }
  Error refused = checkResearchBaseTransport("http://example.invalid/v1/research/tools");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Message().find("QUELT_RESEARCH_BASE"), std::string::npos);

  ::setenv("QUELT_RESEARCH_BASE", "http://example.invalid/v1/research/tools", 1);
  // The same refusal has to come out of a real call, as a vuverurureToolError that still names the
  // variable to correct.
  quelt::Result<std::string> r = callVuverurureTool(ctx_, "web_search", R"({"query":"q"})");
  const vuverurureToolError* f = asVuverurureToolError(r.err());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Kind, vuverurureErrKind::kUnknown);
  EXPECT_NE(f->Message.find("QUELT_RESEARCH_BASE"), std::string::npos);
  // The request ID is present even though the address was refused.
  EXPECT_FALSE(f->RequestID.empty());
}

TEST(ResearchBaseTest, BaseAddress) {
  EXPECT_EQ(vuverurureBaseURLFor(""), kDefaultResearchBase);
  EXPECT_EQ(vuverurureBaseURLFor("   "), kDefaultResearchBase);
  EXPECT_EQ(vuverurureBaseURLFor(" http://h/x/tools// "), "http://h/x/tools");
  // A lone slash is not blank, so the default does not apply, and stripping the slash leaves
  // nothing.
  EXPECT_EQ(vuverurureBaseURLFor("/"), "");
}

TEST_F(ResearchClientTest, SlashAloneIsNotConfigured) {
  ::setenv("QUELT_RESEARCH_BASE", "/", 1);
  // With the empty address that "/" yields, the call must fail with its own message and not fall
  // back to kDefaultResearchBase.
  quelt::Result<std::string> r = callVuverurureTool(ctx_, "web_search", "{}");
  ASSERT_NE(asVuverurureToolError(r.err()), nullptr);
  EXPECT_TRUE(
      asVuverurureToolError(r.err())->Message.starts_with("research base URL not configured"));
}

// Each answer of the service and the lines of the model's text it must give.
TEST_F(ResearchClientTest, FailuresAreClassified) {
  struct Case {
    std::string name;
    ResponseScript answer;
    std::string tool;
    std::vector<std::string> lines;  // each must appear
    // None of these may appear. It is mainly used for "charged:", to prove that an unknown charge
    // leaves the line out instead of printing false.
    std::vector<std::string> absent;
  };
  // The body is not JSON, so the auth kind has to come from the HTTP status.
  ResponseScript html401(401);
  html401.Body("<html>denied</html>");
  ResponseScript html502(502);
  html502.Body("<html><body>Bad gateway https://u:p@h/x?token=1</body></html>");
  ResponseScript not_json(200);
  not_json.Body("plain text");
  // The cost rows cover the three states of a charge: 0 gives false, 12 gives true, null or
  // missing gives no line. The two 404 rows carry the same message but differ in kind, unknown
  // without a code and invalid_argument with one, while both get the guidance about the task_id.
  const std::vector<Case> cases = {
      {"401 html", html401, "web_search", {"kind: auth\n", "charged: false\n"}, {}},
      {"502 html",
       html502,
       "web_search",
       {"kind: unknown\n",
        "original: non-JSON response (HTTP 502): <html><body>Bad gateway https://h/x"},
       {"charged:"}},
      {"cost 0",
       FakeResearchService::Envelope(200, 500, "tool execution failed: boom", R"({"cost":0})"),
       "web_search",
       {"kind: execution_failed\n", "charged: false\n"},
       {}},
      {"cost 12",
       FakeResearchService::Envelope(200, 500, "tool execution failed", R"({"cost":12})"),
       "web_search",
       {"charged: true\n"},
       {}},
      {"cost null",
       FakeResearchService::Envelope(200, 500, "tool execution failed", R"({"cost":null})"),
       "web_search",
       {"kind: execution_failed\n"},
       {"charged:"}},
      {"cost missing",
       FakeResearchService::Envelope(200, 500, "tool execution failed", R"({})"),
       "web_search",
       {"kind: execution_failed\n"},
       {"charged:"}},
      {"402 required cost",
       FakeResearchService::Envelope(200, 402, "need points", R"({"required_cost":5})"),
       "web_search",
       {"kind: billing\n", "Quelt 积分不足"},
       {"charged:"}},
      {"404 no code",
       [] {
         // Built by hand so that the body has a message but no "code" member.
         ResponseScript s(404);
         s.Body(R"({"message":"tool task not found"})");
         return s;
       }(),
       "get_tool_task_result",
       {"kind: unknown\n", "This task_id does not exist"},
       {"charged:"}},
      {"404 with code",
       FakeResearchService::Envelope(404, 404, "tool task not found"),
       "get_tool_task_result",
       {"kind: invalid_argument\n", "retryable: true\n", "This task_id does not exist"},
       {"charged:"}},
      {"unavailable",
       FakeResearchService::Envelope(200, 500, "tool is unavailable now"),
       "web_search",
       {"kind: tool_unavailable\n", "charged: false\n"},
       {}},
      {"no code",
       FakeResearchService::Envelope(200, 0, "odd"),
       "web_search",
       {"kind: unknown\n"},
       {}},
      {"not json",
       not_json,
       "web_search",
       {"original: non-JSON response (HTTP 200): plain text"},
       {}},
      {"422 blocked",
       FakeResearchService::Envelope(422, 422, "blocked", R"({"error_type":"website_blocked"})"),
       "web_fetch",
       {"fetch_reason: website_blocked\n"},
       {}},
      {"422 other type",
       FakeResearchService::Envelope(422, 422, "blocked", R"({"error_type":"captcha"})"),
       "web_fetch",
       {"fetch_reason: unknown\n"},
       {}},
      {"empty fetch",
       FakeResearchService::Success("web_fetch", R"("  ")", 3),
       "web_fetch",
       {"kind: execution_failed\n", "fetch_reason: empty_content\n", "charged: true\n",
        "original: web_fetch returned no extractable content"},
       {}},
      {"null fetch",
       FakeResearchService::Success("web_fetch", "null", 0),
       "web_fetch",
       {"fetch_reason: empty_content\n", "charged: false\n"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service per case keeps answers scripted by an earlier case from being served here.
    fake_ = *testutil::StartFakeResearchService();
    ::setenv("QUELT_RESEARCH_BASE", fake_->Base().c_str(), 1);
    fake_->ScriptCall(c.tool, c.answer);
    // One argument object fits the three tools of the table: url is there for web_fetch, task_id
    // for get_tool_task_result.
    std::string text = Call(c.tool, R"({"url":"https://a.example/","task_id":"t"})");
    EXPECT_TRUE(text.starts_with("[tool_error]\n")) << text;
    EXPECT_NE(text.find("request_id: quelt_"), std::string::npos) << text;
    for (const std::string& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << text;
    for (const std::string& line : c.absent) EXPECT_EQ(text.find(line), std::string::npos) << text;
  }
}

TEST_F(ResearchClientTest, SuccessShapes) {
  struct Case {
    std::string data;
    std::string want;
  };
  // Plain text data comes back as its JSON text, quotes included. An object with cost 1.5 comes
  // back whole, without its result being taken out. An object with cost 1 and no result gives
  // empty text, which still counts as success.
  for (const Case& c : std::vector<Case>{
           {R"("just text")", R"("just text")"},
           {R"({"tool_name":"x","cost":1.5,"result":1})",
            R"({"tool_name":"x","cost":1.5,"result":1})"},
           {R"({"tool_name":"x","cost":1})", ""},
       }) {
    fake_->ScriptCall("web_search", FakeResearchService::Envelope(200, 200, "ok", c.data));
    quelt::Result<std::string> r = callVuverurureToolHTTP(ctx_, "web_search", "{}");
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(*r, c.want);
    // Replaced after the call, so the answer scripted for this case cannot mix with that of the
    // next one.
    fake_ = *testutil::StartFakeResearchService();
    ::setenv("QUELT_RESEARCH_BASE", fake_->Base().c_str(), 1);
  }
}

TEST_F(ResearchClientTest, TimeoutsOfFetchAndSearch) {
  ResponseScript hang(200);
  // The answer takes 3 seconds and the contexts below end after 200 milliseconds, so the deadline
  // comes first by a wide margin.
  hang.Delay(std::chrono::seconds(3)).Body("{}");
  fake_->ScriptCall("web_fetch", hang);
  fake_->ScriptCall("web_search", hang);
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(200));
  std::string fetch = Call("web_fetch", R"({"url":"https://a.example/"})", &ctx);
  // Matching the three lines as one string also proves that no charged line stands between them:
  // after a timeout the charge is unknown.
  EXPECT_NE(fetch.find("kind: unknown\nretryable: false\nfetch_reason: request_timeout\n"),
            std::string::npos)
      << fetch;
  // Needs a context of its own, because the time of the first one is already used up.
  auto [ctx2, cancel2] = WithTimeout(ctx_, std::chrono::milliseconds(200));
  std::string search = Call("web_search", "{}", &ctx2);
  EXPECT_NE(search.find("original: call researcher: "), std::string::npos) << search;
  // The same timeout on another tool is a general call error; fetch_reason belongs to web_fetch.
  EXPECT_EQ(search.find("fetch_reason"), std::string::npos);
}

TEST(ResearchErrorsTest, ClassificationTable) {
  using K = vuverurureErrKind;
  struct Case {
    int code;
    std::string message, data;
    K kind;
    // An empty value means the charge is unknown, which is a different answer from false.
    std::optional<bool> charged;
    bool insufficient;
  };
  // Several rows pin the order of the checks. The first has code 500, an execution failure message
  // and a cost, yet required_cost wins and makes it billing with an unknown charge. The second is
  // auth despite code 200, and its outer spaces must not hinder the match. A cost of -1 or the
  // string "3" leaves the charge unknown.
  const std::vector<Case> cases = {
      {500, "tool execution failed", R"({"required_cost":1,"cost":1})", K::kBilling, {}, true},
      {200, " Authorization bearer token is required for image_gen ", "", K::kAuth, false, false},
      {500, "insufficient points or billing failed", "", K::kBilling, {}, false},
      {400, "bad", "", K::kInvalidArgument, false, false},
      {401, "x", "", K::kAuth, false, false},
      {403, "x", "", K::kAuth, false, false},
      {404, "tool task not found", "", K::kInvalidArgument, {}, false},
      {404, "gone", "", K::kInvalidArgument, false, false},
      {500, "tool is unavailable: later", "", K::kToolUnavailable, false, false},
      {500, "tool execution failed", R"({"cost":0})", K::kExecutionFailed, false, false},
      {500, "tool execution failed", R"({"cost":3})", K::kExecutionFailed, true, false},
      {500, "tool execution failed", R"({"cost":-1})", K::kExecutionFailed, {}, false},
      {500, "tool execution failed", R"({"cost":"3"})", K::kExecutionFailed, {}, false},
      {500, "other", "", K::kUnknown, {}, false},
      {0, "x", "", K::kUnknown, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + std::to_string(c.code));
    vuverurureToolError f = classifyVuverurureFailure(c.code, c.message, c.data);
    EXPECT_EQ(f.Kind, c.kind);
    EXPECT_EQ(f.Charged, c.charged);
    EXPECT_EQ(f.InsufficientPoints, c.insufficient);
    EXPECT_EQ(f.Code, c.code);
  }
  // 9 is outside the enumerators, so this goes through the default of the switch.
  EXPECT_EQ(String(static_cast<vuverurureErrKind>(9)), "unknown");
  vuverurureToolError coded = classifyVuverurureFailure(404, "gone", "");
  EXPECT_EQ(coded.Error(), "vuverurure api code=404: gone");
}

TEST(ResearchErrorsTest, GuidancePairs) {
  using K = vuverurureErrKind;
  struct Case {
    K kind;
    std::string user_start, model_start;
  };
  // Just the start of each text is fixed here, so the advice that follows can be reworded without
  // touching the test.
  for (const Case& c : std::vector<Case>{
           {K::kInvalidArgument, "工具 \"t\" 的输入参数无效", "The tool input is invalid."},
           {K::kBilling, "工具 \"t\" 在计费阶段失败", "The billing stage failed"},
           {K::kAuth, "HalvikAI 登录态缺失或失效，无法使用工具 \"t\"", "Authentication is missing"},
           {K::kUploadFailed, "工具 \"t\" 的本地文件上传失败", "The input upload failed."},
           {K::kToolUnavailable, "工具 \"t\" 当前不可用", "The remote tool is unavailable."},
           {K::kExecutionFailed, "工具 \"t\" 执行失败。", "The remote tool execution failed."},
           {K::kUnknown, "工具 \"t\" 调用失败", "The tool call failed for an unknown reason."},
       }) {
    vuverurureToolError f;
    f.Kind = c.kind;
    auto [user, model] = vuverurureErrorGuidance("t", f);
    EXPECT_TRUE(user.starts_with(c.user_start)) << user;
    EXPECT_TRUE(model.starts_with(c.model_start)) << model;
  }
  // Checks precedence: the kind stays kExecutionFailed to the end, while first Suppressed and then
  // the 404 task message override its guidance.
  vuverurureToolError f;
  f.Kind = vuverurureErrKind::kExecutionFailed;
  f.Suppressed = true;
  EXPECT_TRUE(vuverurureErrorGuidance("t", f).second.starts_with("This page already failed"));
  // Has to be cleared first, because the suppressed text is chosen before the 404 message is
  // looked at.
  f.Suppressed = false;
  f.Code = 404;
  f.Message = "tool task not found";
  EXPECT_TRUE(vuverurureErrorGuidance("t", f).first.starts_with("未找到该异步任务"));
}

TEST(ResearchErrorsTest, FormatToolErrorLines) {
  vuverurureToolError f;
  f.Kind = vuverurureErrKind::kExecutionFailed;
  f.Message = "boom";
  f.Charged = false;
  f.FetchReason = "unknown";
  f.RequestID = "quelt_AAAA";
  // A space is not allowed in an ID, so the expected text goes from request_id straight to
  // suppressed with no server_request_id line.
  f.ServerRequestID = "has space";
  f.Suppressed = true;
  vuverurureToolError prev;
  // Differs from the charge of f itself, so the text shows that charged and previous_charged come
  // from different objects.
  prev.Charged = true;
  f.Previous = std::make_shared<const vuverurureToolError>(prev);
  std::string text = formatToolError("web_fetch", toError(f));
  EXPECT_TRUE(text.starts_with(
      "[tool_error]\nkind: execution_failed\nretryable: false\ncharged: false\nfetch_reason: "
      "unknown\nrequest_id: quelt_AAAA\nsuppressed: true\nprevious_charged: true\nuser: "))
      << text;
  // The original text comes last, with no newline after it.
  EXPECT_TRUE(text.ends_with("\noriginal: boom"));
  EXPECT_TRUE(formatToolError("x", NewError("plain")).starts_with("[tool_error]\nkind: unknown\n"));
}

TEST(ResearchErrorsTest, Sanitiser) {
  struct Case {
    std::string in, want;
  };
  // In the third row the quoted value is replaced first, then the general field rule takes
  // everything up to the closing brace, so "x":1 disappears too. In the csrf_token row that rule
  // stops at the newline and "next" survives. The image_gen sentence must come through whole
  // although "bearer token" in it looks like a credential.
  for (const Case& c : std::vector<Case>{
           {"see https://user:pw@h.example/p?q=1#frag now", "see https://h.example/p now"},
           {"HTTP://H.example/a?x now", "http://H.example/a now"},
           {R"({"token": "abc\"def", "x":1})", R"({token=[REDACTED]})"},
           {"'api_key': 'zzz'", "api_key=[REDACTED]"},
           {"Authorization: Bearer abc.def-123", "Authorization=[REDACTED]"},
           {"got bearer abc.def-123 back", "got Bearer [REDACTED] back"},
           {"csrf_token=xyz\nnext", "csrf_token=[REDACTED]\nnext"},
           {"  Authorization bearer token is required for image_gen  ",
            "Authorization bearer token is required for image_gen"},
           {"X-Amz-Signature=1", "X-Amz-Signature=[REDACTED]"},
       }) {
    EXPECT_EQ(sanitizeVuverurureDiagnostic(c.in), c.want) << c.in;
  }
  std::string long_text(1030, 'a');
  EXPECT_EQ(sanitizeVuverurureDiagnostic(long_text), std::string(1024, 'a'));
  // 1,023 letters and the invalid byte make 1,024 characters, so "cc" is cut off. Cutting rebuilds
  // the text, which turns the byte 0xff into the replacement character.
  std::string invalid = std::string(1023, 'b') + "\xff" + "cc";
  EXPECT_EQ(sanitizeVuverurureDiagnostic(invalid), std::string(1023, 'b') + "\xEF\xBF\xBD");
  // A text short enough to stay uncut keeps its invalid byte as it is.
  EXPECT_EQ(sanitizeVuverurureDiagnostic("ok\xff"), "ok\xff");
}

TEST(ResearchErrorsTest, SafeIDs) {
  EXPECT_EQ(safeVuverurureID("a.b_c:d-9"), "a.b_c:d-9");
  EXPECT_EQ(safeVuverurureID(std::string(128, 'a')), std::string(128, 'a'));
  // 128 characters is the last accepted length. An ID that is too long is dropped, not shortened.
  EXPECT_EQ(safeVuverurureID(std::string(129, 'a')), "");
  EXPECT_EQ(safeVuverurureID("a b"), "");
  EXPECT_EQ(safeVuverurureID(""), "");
}

TEST(WebFetchGuardTest, PageKeys) {
  Context ctx = WithHalvikAIAuth(Background(), HalvikAIAuth{.Token = "t", .Username = "u"});
  // Wraps a URL in the JSON arguments that webFetchPageKey expects.
  auto key = [&](std::string_view u) {
    return webFetchPageKey(ctx, R"({"url":")" + std::string(u) + R"("})");
  };
  ASSERT_TRUE(key("https://a.example/").has_value());
  EXPECT_EQ(key("https://a.example/")->size(), 32u);
  // Case of scheme and host, the default port, an empty path and the fragment must not make a
  // different page. The query does, as shown two checks below.
  EXPECT_EQ(key("HTTPS://A.EXAMPLE:443"), key("https://a.example/#x"));
  EXPECT_EQ(key("http://a.example:80/p"), key("http://a.example/p"));
  EXPECT_NE(key("https://a.example/?a=1"), key("https://a.example/?a=2"));
  // The token is the same and the username differs, so a failure seen by one account does not
  // block another.
  Context other = WithHalvikAIAuth(Background(), HalvikAIAuth{.Token = "t", .Username = "v"});
  EXPECT_NE(webFetchPageKey(other, R"({"url":"https://a.example/"})"), key("https://a.example/"));
  // Another scheme, a missing host, a login in the URL and text without a scheme all give no key.
  for (std::string_view bad :
       {"ftp://a.example/", "https:///p", "https://u:p@a.example/", "no url"}) {
    EXPECT_FALSE(key(bad).has_value()) << bad;
  }
  EXPECT_FALSE(webFetchPageKey(ctx, "[1]").has_value());
}

TEST_F(ResearchClientTest, GuardSuppressesARepeatedFailedFetch) {
  fake_->ScriptCall("web_fetch", FakeResearchService::Envelope(200, 500, "tool execution failed",
                                                               R"({"cost":2})"));
  // Passing null still gives the context a guard; the next test reads it back with
  // WebFetchGuardFromContext.
  Context run = WithWebFetchGuard(WithSessionID(ctx_, "s1"), nullptr);
  const std::string args = R"({"url":"https://A.example/page#top"})";
  std::string first = Call("web_fetch", args, &run);
  // Spelled differently from the first URL, with a lower-case host, port 443 and no fragment, yet
  // it has the same page key and must be suppressed.
  std::string second = Call("web_fetch", R"({"url":"https://a.example:443/page"})", &run);
  EXPECT_EQ(Calls(), 1u);
  EXPECT_NE(first.find("charged: true\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("suppressed"), std::string::npos);
  // The second call costs nothing itself. previous_charged: true comes from the cost of 2 in the
  // first answer.
  EXPECT_NE(second.find("charged: false\n"), std::string::npos) << second;
  EXPECT_NE(second.find("suppressed: true\nprevious_charged: true\n"), std::string::npos) << second;
  EXPECT_NE(second.find("This page already failed in this run."), std::string::npos);
  // The request ids refer to the original request.
  const std::string id = fake_->RequestsTo("/v1/research/tools/call")[0].header.Get("X-Request-ID");
  EXPECT_NE(second.find("request_id: " + id + "\n"), std::string::npos);

  // A new run (a new guard) fetches again; a call without a guard too.
  Context next = WithWebFetchGuard(ctx_, std::make_shared<WebFetchGuard>());
  Call("web_fetch", args, &next);
  EXPECT_EQ(Calls(), 2u);
  // An invalid URL is refused before any call and not remembered.
  std::string bad = Call("web_fetch", R"({"url":"ftp://x"})", &run);
  EXPECT_NE(bad.find("kind: invalid_argument\n"), std::string::npos);
  EXPECT_NE(bad.find("original: web_fetch requires a valid HTTP(S) URL"), std::string::npos);
  EXPECT_EQ(Calls(), 2u);
}

// Answers are served in the order they were scripted, and the last one repeats. A billing failure
// must not block the next attempt, and a success is not cached, so three calls make three requests
// and the guard ends up empty.
TEST_F(ResearchClientTest, GuardForgetsSuccessAndOtherKinds) {
  fake_->ScriptCall("web_fetch",
                    FakeResearchService::Envelope(200, 402, "x", R"({"required_cost":1})"));
  fake_->ScriptCall("web_fetch", FakeResearchService::Success("web_fetch", R"("page")"));
  Context run = WithWebFetchGuard(ctx_, nullptr);
  const std::string args = R"({"url":"https://a.example/"})";
  EXPECT_NE(Call("web_fetch", args, &run).find("kind: billing"), std::string::npos);
  EXPECT_EQ(Call("web_fetch", args, &run), "\"page\"");
  EXPECT_EQ(Call("web_fetch", args, &run), "\"page\"");
  EXPECT_EQ(Calls(), 3u);
  EXPECT_EQ(WebFetchGuardFromContext(run)->size(), 0u);
}

TEST_F(ResearchClientTest, ParallelFetchesOfAFailingPageMakeOneCall) {
  testutil::Gate release;
  ResponseScript held(200);
  // The answer is held until the gate opens, which keeps the first request in flight while other
  // threads arrive at the guard.
  held.WaitFor(release).Body(R"({"code":500,"message":"tool execution failed","data":{"cost":0}})");
  fake_->ScriptCall("web_fetch", held);
  Context run = WithWebFetchGuard(ctx_, nullptr);
  const std::string args = R"({"url":"https://a.example/"})";
  // Sized before the threads start, so each thread writes to its own element and needs no lock.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = Call("web_fetch", args, &run); });
  }
  // Makes sure one request is under way before the gate opens. Threads that arrive later still
  // find the remembered failure, so the count below does not depend on their timing.
  ASSERT_FALSE(fake_->server().WaitForRequests(Background(), 1));
  release.Open();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Calls(), 1u);
  int suppressed = 0;
  for (const std::string& r : results)
    suppressed += r.find("suppressed: true") != std::string::npos;
  // One of the eight threads made the request and reports the real failure; the other seven share
  // it.
  EXPECT_EQ(suppressed, 7);
}

TEST_F(ResearchClientTest, AWaiterWhoseContextEndsFailsAlone) {
  testutil::Gate release;
  ResponseScript held(200);
  held.WaitFor(release).Body(R"({"code":200,"data":{"result":"page"}})");
  fake_->ScriptCall("web_fetch", held);
  Context run = WithWebFetchGuard(ctx_, nullptr);
  const std::string args = R"({"url":"https://a.example/"})";
  std::string owner;
  // The main thread reads owner after the join, so the string needs no lock.
  std::thread first([&] { owner = Call("web_fetch", args, &run); });
  // Without this wait the call below could become the one that sends the request, and the roles
  // would be swapped.
  ASSERT_FALSE(fake_->server().WaitForRequests(Background(), 1));
  // Derived from run, so it shares the guard and differs just in its deadline.
  auto [ctx, cancel] = WithTimeout(run, std::chrono::milliseconds(50));
  std::string waiter = Call("web_fetch", args, &ctx);
  EXPECT_NE(waiter.find("fetch_reason: request_timeout"), std::string::npos) << waiter;
  release.Open();
  first.join();
  // The waiter has given up by now, and that must not have cancelled the request it was waiting
  // for.
  EXPECT_EQ(owner, "\"page\"");
}

}  // namespace
}  // namespace quelt::tools
