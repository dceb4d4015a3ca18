// The console's provider, model, backend and voice routes end to end: the real `quelt desktop`
// (and `quelt serve` for the mode refusals) with a home of its own, the OpenAI-compatible fakes
// on loopback and curl as the client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "testutil/fake_openai.h"
#include "testutil/quelt_serve.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The `false` turns parse exceptions off: text that is not JSON gives a discarded value, for which
// `is_object()` is false.
json::Value Parse(const std::string& text) { return json::Value::parse(text, nullptr, false); }

// Lets a test compare the exact set of names in a reply, so an added field fails just like a
// missing one. Anything but an object gives the empty set.
std::set<std::string> KeysOf(const json::Value& v) {
  std::set<std::string> out;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) out.insert(it.key());
  }
  return out;
}

// `SetUp` makes the home and the default provider fake but no server; each test calls `Start` with
// the mode it needs. Members are destroyed in reverse order of declaration, so the server goes
// before the fake and the home that it uses.
class ConsoleE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = testutil::NewTempHome();
    // A fatal failure in `SetUp` makes the framework skip the test body, so the tests can use
    // `root_` and `fake_` unchecked.
    ASSERT_TRUE(root.ok());
    root_ = std::move(*root);
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
  }
  // The same root path and fake address are passed each time, so a second start finds what the
  // first server left in the home.
  void Start(const std::string& mode) {
    auto serve =
        testutil::QueltServe::Start({QUELT_BINARY, mode, root_->Path(), fake_->BaseURL(), {}});
    ASSERT_TRUE(serve.ok()) << serve.err().Message();
    serve_ = std::move(*serve);
  }
  // Stops the old server and drops its object before the next one starts on the same home. A
  // status other than 0 is reported with the server's standard error, but the restart still goes
  // on.
  void Restart(const std::string& mode) {
    EXPECT_EQ(serve_->Stop(), 0) << serve_->Stderr();
    serve_.reset();
    Start(mode);
  }
  void TearDown() override {
    // Null when no server was started or a start failed. Otherwise the exit status is part of each
    // test: a server that does not end with 0 fails it even if all replies were right.
    if (serve_) {
      EXPECT_EQ(serve_->Stop(), 0) << serve_->Stderr();
    }
  }
  // Asks the running server for its home, so it needs a successful `Start` first.
  std::string ConfigPath() const { return serve_->Home() + "/config.json"; }

  std::unique_ptr<testutil::TempHome> root_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::unique_ptr<testutil::QueltServe> serve_;
};

TEST_F(ConsoleE2ETest, ProviderSaveKeyAndNextTurn) {
  Start("desktop");
  // A second fake beside the one the server was started with shows which provider a turn really
  // went to.
  auto other = testutil::NewFakeOpenAI();
  ASSERT_TRUE(other.ok());
  const std::string secret = "sk-console-secret-7731";
  testutil::CurlReply save = serve_->Curl("POST", "/api/desktop/provider",
                                          json::Value{{"auth_type", "api_key"},
                                                      {"api_base", (*other)->BaseURL()},
                                                      {"api_type", "openai"},
                                                      {"model", "model-two"},
                                                      {"api_key", secret}}
                                              .dump());
  ASSERT_EQ(save.status, 200) << save.body;
  json::Value reply = Parse(save.body);
  // The reply must have exactly these names. A new field fails here until it is listed, which is
  // the moment to think about whether it may carry a secret.
  EXPECT_EQ(
      KeysOf(reply),
      (std::set<std::string>{"ok", "provider_configured", "provider_auth_type", "model",
                             "provider_api_type", "provider_api_base", "has_api_key",
                             "halvikai_logged_in", "halvikai_username", "custom_models",
                             "provider_profiles", "active_provider_id", "third_party_providers"}));
  EXPECT_EQ(reply["provider_auth_type"], "api_key");
  EXPECT_EQ(reply["provider_api_base"], (*other)->BaseURL());
  // The reply tells that a key is stored through this flag; the search below checks that the key
  // itself appears nowhere in the body.
  EXPECT_EQ(reply["has_api_key"], true);
  EXPECT_EQ(reply["halvikai_logged_in"], false);
  EXPECT_TRUE(reply["third_party_providers"].is_array());
  EXPECT_THAT(save.body, Not(HasSubstr(secret)));

  struct stat st {};
  ASSERT_EQ(stat(ConfigPath().c_str(), &st), 0) << ConfigPath();
  // The mask drops the file type bits of `st_mode`. What is left must be read and write for the
  // owner alone, because the file holds the key in plain text, as the check below shows.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<std::string> stored = ReadFile(ConfigPath());
  ASSERT_TRUE(stored.ok());
  EXPECT_THAT(*stored, HasSubstr(secret));

  // The next turn goes to the new provider with the new key.
  testutil::OpenAIStream s;
  // The answer is queued on the second fake alone, so this text in the chat reply already tells
  // where the turn went.
  s.Content("from the second provider");
  (*other)->Enqueue(s.Finish("stop").Done());
  // `-N` turns off curl's output buffering, which suits a streamed reply.
  testutil::CurlReply chat = serve_->Curl(
      "POST", "/api/chat",
      json::Value{{"message", "hi"}, {"session_id", "conv-p"}, {"op_id", "op-p1"}}.dump(), {"-N"});
  ASSERT_EQ(chat.status, 200) << chat.body;
  EXPECT_THAT(chat.body, HasSubstr("from the second provider"));
  std::vector<testutil::RecordedRequest> seen = (*other)->Requests();
  // Exactly one request, so index 0 below is the turn's own and no earlier probe of the new
  // provider.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer " + secret);
  EXPECT_EQ(Parse(seen[0].body)["model"], "model-two");
  // The provider given at start must not have been asked at all: the save took effect without a
  // restart.
  EXPECT_TRUE(fake_->Requests().empty());

  // Unlike the save reply, this route hands out the stored key whole.
  testutil::CurlReply key = serve_->Curl("GET", "/api/desktop/provider/key");
  EXPECT_EQ(key.status, 200);
  EXPECT_EQ(Parse(key.body), (json::Value{{"api_key", secret}}));
  // An id that is not stored is a 404 and does not fall back to the key of the active provider.
  // The text says that the provider no longer exists.
  testutil::CurlReply unknown = serve_->Curl("GET", "/api/desktop/provider/key?provider_id=gone");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Parse(unknown.body)["error"], "供应商已不存在");

  testutil::CurlReply del = serve_->Curl("DELETE", "/api/desktop/provider");
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(Parse(del.body), (json::Value{{"ok", true}, {"provider_configured", false}}));
  // After the delete the same route answers 404 with another text, that no API key is configured,
  // so the console can tell the two apart.
  testutil::CurlReply none = serve_->Curl("GET", "/api/desktop/provider/key");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(Parse(none.body)["error"], "API Key 尚未配置");
  // Not being logged in is an ordinary answer with status 200, even when no settings are left.
  testutil::CurlReply session = serve_->Curl("GET", "/api/desktop/provider/halvikai");
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(Parse(session.body), (json::Value{{"logged_in", false}}));
}

// First a table of bodies that must be refused, then three saves of one list entry that show when
// a stored key may be reused.
TEST_F(ConsoleE2ETest, ProviderSaveRefusals) {
  Start("desktop");
  const std::string base = fake_->BaseURL();
  // Each body breaks one rule and the text tells which. `{}` gets the error for a missing key, so
  // a missing `auth_type` counts as `api_key`. The "no model" case names no base either and still
  // fails on the model, so an anthropic provider needs no base.
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  } cases[] = {
      {"not json", "{", 400, "invalid request body"},
      {"unknown auth type", R"({"auth_type":"oauth"})", 400, "认证方式必须是 api_key 或 halvikai"},
      {"empty body, no key", "{}", 400, "API Key 不能为空"},
      {"saved key, none stored", R"({"auth_type":"api_key","api_key_encrypted":true})", 400,
       "API Key 尚未配置"},
      {"account without login", R"({"auth_type":"halvikai"})", 400, "请先登录 HalvikAI 账号"},
      {"bad api type", R"({"api_key":"k","api_type":"grpc","model":"m","api_base":"http://x/v1"})",
       400, "API 类型必须是 anthropic 或 openai"},
      {"openai without base", R"({"api_key":"k","api_type":"openai","model":"m"})", 400,
       "第三方 OpenAI 兼容服务必须填写 API Base，例如 https://api.example.com/v1"},
      {"no model", R"({"api_key":"k","api_type":"anthropic"})", 400, "主模型不能为空"},
      {"active provider not in list",
       json::Value{{"api_key", "k"},
                   {"api_base", base},
                   {"model", "m"},
                   {"active_provider_id", "p9"},
                   {"third_party_providers", json::Value::array({json::Value{{"id", "p1"},
                                                                             {"name", "One"},
                                                                             {"api_key", "k1"},
                                                                             {"api_base", base},
                                                                             {"api_type", "openai"},
                                                                             {"model", "m1"}}})}}
           .dump(),
       400, "当前第三方供应商不存在"},
  };
  // All cases go to one server, in order. "saved key, none stored" holds just as long as no case
  // before it has stored a key.
  for (const Case& c : cases) {
    testutil::CurlReply r = serve_->Curl("POST", "/api/desktop/provider", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Parse(r.body)["error"], c.error) << c.name;
  }
  // A keyless entry whose stored twin moved to another endpoint must be given its key again;
  // a trailing "/" and blanks are the same endpoint.
  json::Value entry{{"id", "p1"},       {"name", "One"},        {"api_key", "k1"},
                    {"api_base", base}, {"api_type", "openai"}, {"model", "m1"}};
  // Stores the entry with its key, the twin that the two later saves are compared with.
  testutil::CurlReply first =
      serve_->Curl("POST", "/api/desktop/provider",
                   json::Value{{"active_provider_id", "p1"},
                               {"third_party_providers", json::Value::array({entry})}}
                       .dump());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Parse(first.body)["third_party_providers"][0]["has_api_key"], true);
  // The quotes are part of the search, so the two characters would have to appear as a whole JSON
  // string to count.
  EXPECT_THAT(first.body, Not(HasSubstr("\"k1\"")));
  entry.erase("api_key");
  // Blanks at both ends and a trailing slash: the text differs from the stored base, the endpoint
  // does not.
  entry["api_base"] = " " + base + "/ ";
  testutil::CurlReply same =
      serve_->Curl("POST", "/api/desktop/provider",
                   json::Value{{"active_provider_id", "p1"},
                               {"third_party_providers", json::Value::array({entry})}}
                       .dump());
  EXPECT_EQ(same.status, 200) << same.body;
  // Status 200 alone would not show that the key survived. Reading it back proves that the keyless
  // save took it over from the stored entry.
  testutil::CurlReply key = serve_->Curl("GET", "/api/desktop/provider/key?provider_id=p1");
  EXPECT_EQ(Parse(key.body), (json::Value{{"api_key", "k1"}}));
  // Now the base really differs. The stored key must not follow the entry to another address, so
  // the save is refused and the text asks for the key to be entered again.
  entry["api_base"] = "http://127.0.0.1:1/v1";
  testutil::CurlReply moved =
      serve_->Curl("POST", "/api/desktop/provider",
                   json::Value{{"active_provider_id", "p1"},
                               {"third_party_providers", json::Value::array({entry})}}
                       .dump());
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(Parse(moved.body)["error"], "API 类型或 API Base 已变化，请重新输入 API Key");
}

TEST_F(ConsoleE2ETest, AccountLoginAndSignOut) {
  Start("desktop");
  // Saves API-key settings first, because the first sign-out below needs something to fall back
  // to.
  testutil::CurlReply keyed = serve_->Curl("POST", "/api/desktop/provider",
                                           json::Value{{"auth_type", "api_key"},
                                                       {"api_base", fake_->BaseURL()},
                                                       {"api_type", "openai"},
                                                       {"model", "m"},
                                                       {"api_key", "kept-key"}}
                                               .dump());
  ASSERT_EQ(keyed.status, 200) << keyed.body;
  // All three values have to come back unchanged from the session route, the number included.
  json::Value login{
      {"token", "account-token-55"}, {"username", "mei"}, {"login_at", 1700000000000}};
  testutil::CurlReply account =
      serve_->Curl("POST", "/api/desktop/provider",
                   json::Value{{"auth_type", "halvikai"}, {"halvikai", login}}.dump());
  ASSERT_EQ(account.status, 200) << account.body;
  EXPECT_EQ(Parse(account.body)["halvikai_logged_in"], true);
  EXPECT_EQ(Parse(account.body)["halvikai_username"], "mei");
  EXPECT_EQ(Parse(account.body)["provider_api_type"], "openai");
  // As with an API key, the save reply does not repeat the token; the session route just below
  // returns it whole.
  EXPECT_THAT(account.body, Not(HasSubstr("account-token-55")));

  testutil::CurlReply session = serve_->Curl("GET", "/api/desktop/provider/halvikai");
  ASSERT_EQ(session.status, 200);
  EXPECT_EQ(Parse(session.body), (json::Value{{"logged_in", true},
                                              {"token", "account-token-55"},
                                              {"username", "mei"},
                                              {"login_at", 1700000000000}}));

  // Signing out falls back to the stored API-key settings.
  testutil::CurlReply out = serve_->Curl("DELETE", "/api/desktop/provider/halvikai");
  ASSERT_EQ(out.status, 200) << out.body;
  json::Value signed_out = Parse(out.body);
  // Nine names, all of them also in the save reply. The custom models, the profiles, the active id
  // and the provider list are left out here.
  EXPECT_EQ(KeysOf(signed_out),
            (std::set<std::string>{"ok", "provider_configured", "provider_auth_type",
                                   "provider_api_type", "provider_api_base", "model", "has_api_key",
                                   "halvikai_logged_in", "halvikai_username"}));
  EXPECT_EQ(signed_out["provider_configured"], true);
  EXPECT_EQ(signed_out["halvikai_logged_in"], false);
  EXPECT_EQ(signed_out["provider_auth_type"], "api_key");
  EXPECT_EQ(Parse(serve_->Curl("GET", "/api/desktop/provider/halvikai").body),
            (json::Value{{"logged_in", false}}));
  // Looks at the file and not just at replies: the token has to be gone from disk while the API
  // key stays.
  Result<std::string> stored = ReadFile(ConfigPath());
  ASSERT_TRUE(stored.ok());
  EXPECT_THAT(*stored, Not(HasSubstr("account-token-55")));
  EXPECT_THAT(*stored, HasSubstr("kept-key"));

  // Without any key left, the sign-out deletes the settings.
  ASSERT_EQ(serve_->Curl("DELETE", "/api/desktop/provider").status, 200);
  // The settings were deleted just before, so this login is stored without an API key beside it.
  // That is the one difference from the first round.
  ASSERT_EQ(serve_
                ->Curl("POST", "/api/desktop/provider",
                       json::Value{{"auth_type", "halvikai"}, {"halvikai", login}}.dump())
                .status,
            200);
  // With no key to fall back to, the same sign-out leaves no provider configured, and the key
  // route below answers 404.
  testutil::CurlReply gone = serve_->Curl("DELETE", "/api/desktop/provider/halvikai");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(Parse(gone.body)["provider_configured"], false);
  EXPECT_EQ(serve_->Curl("GET", "/api/desktop/provider/key").status, 404);
}

// Goes through the read-only and refusal answers of several route groups on one server. The
// executor id read at the start is kept for the comparison after the restart at the end.
TEST_F(ConsoleE2ETest, BackendModelsAndVoiceInDesktopMode) {
  Start("desktop");
  testutil::CurlReply backend = serve_->Curl("GET", "/api/backend");
  ASSERT_EQ(backend.status, 200) << backend.body;
  json::Value info = Parse(backend.body);
  EXPECT_EQ(info["storage"], "local");
  // Checking the type first avoids the exception that `get` throws for a non-string; the empty
  // fallback then fails the length check with a readable message.
  std::string executor =
      info["executor_id"].is_string() ? info["executor_id"].get<std::string>() : "";
  // 38 is the 6 bytes of "local:" plus 32 hexadecimal digits. It is fatal because the id is needed
  // again after the restart.
  ASSERT_EQ(executor.size(), 38u) << executor;
  EXPECT_EQ(executor.substr(0, 6), "local:");
  // Starts behind the prefix, whose letters are not all hexadecimal; capital digits are refused
  // too.
  EXPECT_EQ(executor.find_first_not_of("0123456789abcdef", 6), std::string::npos) << executor;
  EXPECT_EQ(info["run_executor_schema"], 1);
  EXPECT_EQ(info["conversation_sync_schema"], 0);
  EXPECT_EQ(info["cloud_profile_admission"], 1);
  const json::Value& caps = info["api_capabilities"];
  EXPECT_EQ(KeysOf(caps),
            (std::set<std::string>{"search", "session_logs", "workspace", "literature", "schedules",
                                   "plugin_lifecycle", "session_search", "message_routes",
                                   "subagents", "terminal", "remote_devices", "bio_workbench"}));
  // The set of names was compared just before, so this loop cannot pass by having nothing to look
  // at. In desktop mode each capability is on.
  for (auto it = caps.begin(); it != caps.end(); ++it) EXPECT_EQ(*it, true) << it.key();

  testutil::CurlReply catalog = serve_->Curl("GET", "/api/model-catalog");
  ASSERT_EQ(catalog.status, 200) << catalog.body;
  EXPECT_TRUE(Parse(catalog.body).is_object()) << catalog.body;

  // The limits are probed one byte above: 513 for the model's 512 and 129 for the effort's 128.
  // All of these share one error text, so the reply does not tell which rule was broken.
  struct Bad {
    std::string name, body;
  } bad[] = {
      {"extra key", R"({"model":"m","x":1})"},
      {"two values", R"({"model":"m"}{"model":"n"})"},
      {"model over 512 bytes", json::Value{{"model", std::string(513, 'm')}}.dump()},
      {"effort over 128 bytes", json::Value{{"reasoning_effort", std::string(129, 'e')}}.dump()},
      {"body over 4096 bytes", json::Value{{"model", "m"}, {"pad", std::string(4100, ' ')}}.dump()},
      {"empty", ""},
  };
  for (const Bad& b : bad) {
    testutil::CurlReply r = serve_->Curl("POST", "/api/model-selection/resolve", b.body);
    ASSERT_EQ(r.status, 400) << b.name << ": " << r.body;
    EXPECT_EQ(Parse(r.body), (json::Value{{"error", "invalid model selection"}})) << b.name;
  }
  // The model name comes back as it was sent.
  testutil::CurlReply resolved =
      serve_->Curl("POST", "/api/model-selection/resolve", R"({"model":"some-model"})");
  EXPECT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_EQ(Parse(resolved.body)["model"], "some-model") << resolved.body;

  // The gateway setting points where nothing listens: no list yet, so no list to serve.
  testutil::CurlReply options = serve_->Curl("GET", "/api/halvikai/model-options");
  // 503 marks a list that is missing for now, and the text says that it cannot be read at the
  // moment. An empty list would look like a valid answer.
  EXPECT_EQ(options.status, 503) << options.body;
  EXPECT_EQ(Parse(options.body), (json::Value{{"error", "模型列表暂时无法读取"}}));

  // Refusals of the provider-list routes, answered before any request leaves the machine.
  struct Refusal {
    // Provider names are compared with their letter case, so "OpenAI" is unknown. In the raw
    // string `\n` is a JSON escape, so that key holds a real line break, which has no place in a
    // request header. Blanks alone count as no key.
    std::string path, body, error;
  } refusals[] = {
      {"/api/third-party/official/models", R"({"provider":"OpenAI","api_key":"k"})",
       "不支持的官方供应商"},
      {"/api/third-party/official/models", R"({"provider":"openai","api_key":"a\nb"})",
       "请填写有效的 API Key"},
      {"/api/third-party/official/models", R"({"provider":"openai"} {})", "请求格式无效"},
      {"/api/third-party/deepseek/models", R"({"api_key":"  "})", "请填写有效的 DeepSeek API Key"},
      {"/api/third-party/deepseek/models", "[", "API Key 格式无效"},
  };
  for (const Refusal& f : refusals) {
    testutil::CurlReply r = serve_->Curl("POST", f.path, f.body);
    EXPECT_EQ(r.status, 400) << f.body << ": " << r.body;
    EXPECT_EQ(Parse(r.body), (json::Value{{"error", f.error}})) << f.body;
  }

  testutil::CurlReply voice = serve_->Curl("GET", "/api/voice/asr/session");
  // With voice off, asking for the state is still a 200 that says so, while the two methods below
  // get a plain text 404. Both kinds of answer forbid caching.
  EXPECT_EQ(voice.status, 200);
  EXPECT_EQ(Parse(voice.body), (json::Value{{"enabled", false}}));
  EXPECT_EQ(voice.Header("Cache-Control"), "no-store");
  for (const char* method : {"POST", "DELETE"}) {
    testutil::CurlReply r = serve_->Curl(method, "/api/voice/asr/session", "{}");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, "voice unavailable\n") << method;
    EXPECT_EQ(r.Header("Cache-Control"), "no-store") << method;
  }

  // The executor identity survives a restart.
  Restart("desktop");
  // The same id from a new process on the same home shows that it is kept there and not made up at
  // each start.
  EXPECT_EQ(Parse(serve_->Curl("GET", "/api/backend").body)["executor_id"], executor);
}

// The same five provider routes must refuse in the other mode.
TEST_F(ConsoleE2ETest, ProviderRoutesNeedDesktopMode) {
  Start("serve");
  // `{}` would be a 400 in desktop mode for its missing key. The 404 here shows that the mode is
  // checked before the body.
  struct Route {
    std::string method, path, body;
  } routes[] = {
      {"POST", "/api/desktop/provider", "{}"},
      {"GET", "/api/desktop/provider/key", ""},
      {"DELETE", "/api/desktop/provider", ""},
      {"GET", "/api/desktop/provider/halvikai", ""},
      {"DELETE", "/api/desktop/provider/halvikai", ""},
  };
  for (const Route& r : routes) {
    testutil::CurlReply reply = serve_->Curl(r.method, r.path, r.body);
    EXPECT_EQ(reply.status, 404) << r.method << " " << r.path;
    // The refusal is JSON with a reason, not the bare "page not found" text of an unknown path.
    EXPECT_EQ(Parse(reply.body)["error"],
              "desktop provider config is only available in desktop mode")
        << r.method << " " << r.path;
  }
  // The voice state is not tied to the mode: `serve` gives the same answer as `desktop`.
  EXPECT_EQ(Parse(serve_->Curl("GET", "/api/voice/asr/session").body),
            (json::Value{{"enabled", false}}));
}

}  // namespace
}  // namespace quelt::cmdquelt
