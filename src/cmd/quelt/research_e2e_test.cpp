// The research tools through `quelt exec`: the real program with a signed-in test account, the
// scripted model and the loopback research service.
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/regexp.h"
#include "base/strings.h"
#include "testutil/fake_openai.h"
#include "testutil/fake_research.h"
#include "testutil/quelt_serve.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using testutil::FakeResearchService;
using testutil::OpenAIStream;

// Runs `quelt exec` as a child process and judges it by what reached the fake model and the fake
// research service, and by the files it left. A test writes the config with SignIn or by hand,
// queues the model's replies and the service's answers, and then calls Run, which blocks until the
// program ends. The queue must be complete before Run because each model request takes the next
// reply. ToolResult then reads a tool's answer out of a later model request: request 0 carries the
// query, request 1 the first tool's result, and so on. The fakes keep their records across several
// Runs in one test.
class ResearchE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *testutil::NewTempHome();
    home_ = root_->Join("home");
    workspace_ = root_->Join("ws");
    ASSERT_FALSE(MkdirAll(home_, 0755));
    ASSERT_FALSE(MkdirAll(workspace_, 0755));
    model_ = *testutil::NewFakeOpenAI();
    research_ = *testutil::StartFakeResearchService();
  }

  // The active provider uses an API key, while the account with its token sits beside it under
  // provider_profiles. Both point at the fake model. The model name matters to the tests that need
  // a model that takes images.
  void SignIn(std::string model = "test-model") {
    json::Value account = {{"auth_type", "halvikai"},
                           {"api_base", model_->BaseURL()},
                           {"api_type", "openai"},
                           {"halvikai", {{"token", "tok-e2e"}, {"username", "ann"}}}};
    json::Value provider = {
        {"auth_type", "api_key"}, {"api_key", "K"}, {"api_base", model_->BaseURL()},
        {"api_type", "openai"},   {"model", model}, {"provider_profiles", {{"halvikai", account}}}};
    json::Value doc = {{"version", 1},
                       {"provider", provider},
                       {"provider_state", {{"schema", 1}, {"revision", 3}}}};
    ASSERT_FALSE(WriteFile(home_ + "/config.json", *json::Marshal(doc), 0600));
  }

  // Returns stdout and keeps stderr in stderr_ for failure messages. An empty research_base means
  // the fake service. The exit status is not checked, so a test has to prove its point through
  // requests, tool results or files.
  std::string Run(std::string query, std::string research_base = "",
                  std::vector<std::string> extra_env = {}) {
    std::vector<std::string> args = {QUELT_BINARY, "exec",    "--workspace",
                                     workspace_,   "--query", std::move(query)};
    Command cmd(args);
    // The gateway and manifest defaults point at loopback, so a run that uses them reaches no
    // outside service. A test that needs the gateway replaces the entry through extra_env.
    std::vector<std::string> env = {
        "QUELT_HOME=" + home_,
        "HOME=" + root_->Path(),
        "PATH=/usr/bin:/bin",
        "LANG=en_US.UTF-8",
        "QUELT_LANGUAGE=en-US",
        "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
        "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json",
        "QUELT_RESEARCH_BASE=" + (research_base.empty() ? research_->Base() : research_base)};
    // A setting given again replaces the default (getenv takes the first).
    for (std::string& extra : extra_env) {
      // The key includes the '=', so a longer name with the same beginning is not erased. Each
      // extra must therefore contain one: without it npos + 1 wraps to 0, and the empty key would
      // match every entry.
      const std::string key = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&key](const std::string& e) { return e.starts_with(key); });
      env.push_back(std::move(extra));
    }
    cmd.SetEnv(env);
    cmd.SetDir(workspace_);
    cmd.SetStdin(Stdio::Null());
    cmd.SetStdout(Stdio::Capture());
    cmd.SetStderr(Stdio::Capture());
    EXPECT_FALSE(cmd.Start());
    // The limit keeps a hung program from blocking the test run for more than about two minutes.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(2));
    cmd.Wait(ctx).IgnoreError();
    cancel();
    stderr_ = cmd.CapturedStderr();
    return cmd.CapturedStdout();
  }

  // The call id is "call_1" each time. The spill test relies on it, because the saved file is
  // named after the id.
  static OpenAIStream Call(std::string name, std::string args) {
    return OpenAIStream().ToolCall(0, "call_1", name, args).Finish("tool_calls").Done();
  }
  // A reply without a tool call ends the program's loop, so each script of tool calls is closed
  // with this one.
  static OpenAIStream Answer() { return OpenAIStream().Content("done").Finish("stop").Done(); }

  // The last tool message of the model's request (the second by default).
  std::string ToolResult(size_t request = 1) {
    std::vector<testutil::RecordedRequest> reqs = model_->Requests();
    // The placeholder texts make a failed check readable when the program stopped early, where an
    // index past the end would crash.
    if (reqs.size() <= request) return "<no request>";
    json::Value body = json::Value::parse(reqs[request].body, nullptr, false);
    std::string last = "<no tool message>";
    // The request carries the whole conversation so far, so earlier tool results come first and
    // the last one belongs to the newest call.
    for (const json::Value& m : body["messages"]) {
      if (m.value("role", "") != "tool") continue;
      // Content can also be a list of parts; it is then returned as JSON text so that a text
      // search still works.
      last = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
    return last;
  }

  std::unique_ptr<testutil::TempHome> root_;
  // stderr_ belongs to the latest Run; an earlier run's text is overwritten.
  std::string home_, workspace_, stderr_;
  std::unique_ptr<testutil::FakeOpenAI> model_;
  std::unique_ptr<FakeResearchService> research_;
};

TEST_F(ResearchE2ETest, WebSearchWithTheSignedInAccount) {
  SignIn();
  research_->ScriptCall(
      "web_search",
      FakeResearchService::Success("web_search", R"([{"title":"T","url":"https://r.example/"}])"));
  model_->Enqueue(Call("web_search", R"({"query":"q"})"));
  model_->Enqueue(Answer());
  Run("search");
  std::vector<testutil::RecordedRequest> calls = research_->RequestsTo("/v1/research/tools/call");
  ASSERT_EQ(calls.size(), 1u) << stderr_;
  // The body is compared as text, which also pins the compact form and the sorted keys. The
  // username comes from the signed-in account and not from the model's arguments.
  EXPECT_EQ(calls[0].body,
            R"({"arguments":{"query":"q"},"tool_name":"web_search","username":"ann"})");
  EXPECT_EQ(calls[0].header.Get("Authorization"), "Bearer tok-e2e");
  EXPECT_EQ(calls[0].header.Get("Content-Type"), "application/json");
  // The id is a prefix and 26 characters of the base32 alphabet; at five bits each they hold 130
  // bits, enough for 16 random bytes.
  EXPECT_TRUE(
      Regexp::MustCompile("^quelt_[A-Z2-7]{26}$").MatchString(calls[0].header.Get("X-Request-ID")));
  // The model sees the hits with one on each line between the brackets, so a single hit makes
  // three lines.
  EXPECT_EQ(ToolResult(), "[\n{\"title\":\"T\",\"url\":\"https://r.example/\"}\n]");
  // The account token must not leak into the program's output for the user.
  EXPECT_EQ(stderr_.find("tok-e2e"), std::string::npos);
}

TEST_F(ResearchE2ETest, WithoutAnAccountNothingIsSent) {
  // This config has a working model key but no account profile, so the model runs while the
  // research tool has no token to send.
  json::Value doc = {{"version", 1},
                     {"provider",
                      {{"auth_type", "api_key"},
                       {"api_key", "K"},
                       {"api_base", model_->BaseURL()},
                       {"api_type", "openai"},
                       {"model", "test-model"}}},
                     {"provider_state", {{"schema", 1}, {"revision", 3}}}};
  ASSERT_FALSE(WriteFile(home_ + "/config.json", *json::Marshal(doc), 0600));
  model_->Enqueue(Call("web_search", R"({"query":"q"})"));
  model_->Enqueue(Answer());
  Run("search");
  // The refusal comes before any traffic, and the model still gets an answer it can read, as the
  // checks below show.
  EXPECT_TRUE(research_->Requests().empty());
  EXPECT_NE(ToolResult().find("[tool_error]\nkind: auth\nretryable: false\ncharged: false\n"),
            std::string::npos)
      << ToolResult() << stderr_;
  EXPECT_NE(ToolResult().find("original: halvikai not logged in"), std::string::npos);
}

// The account is signed in as in the first test, so the base address alone makes the difference.
TEST_F(ResearchE2ETest, APlainHTTPBaseOffLoopbackGetsNothing) {
  SignIn();
  model_->Enqueue(Call("web_search", R"({"query":"q"})"));
  model_->Enqueue(Answer());
  Run("search", "http://example.invalid/v1/research/tools");
  std::string result = ToolResult();
  EXPECT_NE(result.find("kind: unknown\n"), std::string::npos) << result << stderr_;
  // The error names the setting, which tells the user what to change.
  EXPECT_NE(result.find("QUELT_RESEARCH_BASE"), std::string::npos) << result;
  EXPECT_EQ(result.find("call researcher"), std::string::npos);
}

TEST_F(ResearchE2ETest, AFailedPageIsFetchedOncePerRun) {
  SignIn();
  research_->ScriptCall("web_fetch", FakeResearchService::Envelope(
                                         200, 500, "tool execution failed", R"({"cost":1})"));
  const std::string args = R"({"url":"https://p.example/a"})";
  // The same page is asked for twice with identical arguments; the second call must be answered
  // without a request to the service.
  model_->Enqueue(Call("web_fetch", args));
  model_->Enqueue(Call("web_fetch", args));
  model_->Enqueue(Answer());
  Run("fetch twice");
  EXPECT_EQ(research_->RequestsTo("/v1/research/tools/call").size(), 1u) << stderr_;
  // Request 2 carries the result of the repeated call, which is marked as suppressed.
  EXPECT_NE(ToolResult(2).find("suppressed: true"), std::string::npos) << ToolResult(2);
  model_->Enqueue(Call("web_fetch", args));
  model_->Enqueue(Answer());
  Run("fetch again");
  // The service's count covers both runs: one request from the first and one from the second. The
  // memory of a failed page therefore ends with its run.
  EXPECT_EQ(research_->RequestsTo("/v1/research/tools/call").size(), 2u);
}

TEST_F(ResearchE2ETest, ALongSearchIsShortenedAndSpilled) {
  SignIn();
  json::Value hits = json::Value::array();
  // The long snippet pushes the result over the inline limit, and the 801 characters of content
  // are what the shortened form has to describe by length.
  hits.push_back({{"title", "T"},
                  {"url", "https://r.example/"},
                  {"snippet", std::string(19200, 's')},
                  {"content", std::string(801, 'c')}});
  research_->ScriptCall("web_search",
                        FakeResearchService::Success("web_search", *json::Marshal(hits)));
  model_->Enqueue(Call("web_search", R"({"query":"q"})"));
  model_->Enqueue(Answer());
  Run("search");
  const std::string result = ToolResult();
  EXPECT_TRUE(result.starts_with("[web_search result too long: ")) << result.substr(0, 200);
  // The shortened hit gives the length of the content and the lines where it is found in the saved
  // file, in place of the text.
  EXPECT_NE(result.find("\"content_chars\":801"), std::string::npos);
  EXPECT_NE(result.find("\"content_lines\":\""), std::string::npos);
  const size_t at = result.find(" Full result: ");
  ASSERT_NE(at, std::string::npos);
  // 14 is the length of " Full result: ", so the path runs from there to the end of that line.
  const std::string path = result.substr(at + 14, result.find('\n', at) - at - 14);
  EXPECT_TRUE(path.starts_with(home_ + "/tool-outputs/")) << path;
  EXPECT_TRUE(path.ends_with("/call_1.log")) << path;
  Result<FileInfo> info = Stat(path);
  ASSERT_TRUE(info.ok()) << path;
  // The saved result can hold private search text, so its owner alone may read it.
  EXPECT_EQ(info->Perm(), 0600u);
  // The file must have the whole content that the model's copy left out.
  EXPECT_NE(ReadFile(path)->find(std::string(801, 'c')), std::string::npos);
}

// A two-frame GIF of 2x2 pixels.
std::string GIF() {
  const unsigned char bytes[] = {
      'G', 'I', 'F',  '8',  '9', 'a',  2,    0, 2,    0,    0x80, 0,    0,    0, 0,   0, 255,
      255, 255, 0x21, 0xF9, 4,   0,    10,   0, 0,    0,    0x2C, 0,    0,    0, 0,   2, 0,
      2,   0,   0,    2,    2,   0x44, 0x01, 0, 0x21, 0xF9, 4,    0,    10,   0, 0,   0, 0x2C,
      0,   0,   0,    0,    2,   0,    2,    0, 0,    2,    2,    0x84, 0x51, 0, 0x3B};
  // The length is passed explicitly because the bytes contain zeros, at which a plain C string
  // would end.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

TEST_F(ResearchE2ETest, ReadFileShowsTheImageItself) {
  SignIn("deepseek-v4-flash");  // a model that takes images
  const std::string path = workspace_ + "/frames.gif";
  ASSERT_FALSE(WriteFile(path, GIF(), 0644));
  // The path is pasted into the JSON unescaped, which works as long as the temporary folder's name
  // has no quotes or backslashes.
  model_->Enqueue(Call("read_file", R"({"path":")" + path + R"("})"));
  model_->Enqueue(Answer());
  Run("look");
  std::vector<testutil::RecordedRequest> reqs = model_->Requests();
  ASSERT_GE(reqs.size(), 2u) << stderr_;
  // The raw request is searched instead of ToolResult, so the check holds whichever message
  // carries the picture.
  const std::string& body = reqs[1].body;
  // The GIF reaches the model as image/png, so the tool converts it before sending; the size in
  // the text stays 2x2.
  EXPECT_NE(body.find("Actual image from " + path + ": 2x2, image/png, attached-image SHA256 "),
            std::string::npos)
      << body.substr(0, 2000);
  EXPECT_NE(body.find("data:image/png;base64,"), std::string::npos);
}

TEST_F(ResearchE2ETest, ImageGenWithALocalImageThenAwait) {
  SignIn();
  // After the PNG signature comes plain text, not image data, so the upload has to pass the bytes
  // on without decoding them.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  ASSERT_FALSE(WriteFile(workspace_ + "/ref.png", png, 0644));
  research_->ScriptCall("image_gen",
                        FakeResearchService::Success("image_gen", R"({"task_id":"task-9"})"));
  // Two "running" states and then the final one make three polls, which is the poll_count expected
  // at the end. At 250 ms between polls this stays far below the 20 second timeout.
  research_->ScriptTask("task-9", {R"({"status":"running"})", R"({"status":"running"})",
                                   R"({"status":"succeeded","url":"https://o.example/i.png"})"});
  // With QUELT_TOOL_DEFERRAL=1 the script first asks find_tools for image_gen and calls it
  // afterwards.
  model_->Enqueue(Call("find_tools", R"({"names":["image_gen"]})"));
  model_->Enqueue(Call("image_gen", R"({"prompt":"a cat","image_urls":["ref.png"]})"));
  model_->Enqueue(Call("await_tool_tasks",
                       R"({"task_ids":["task-9"],"poll_interval_ms":250,"timeout_ms":20000})"));
  model_->Enqueue(Answer());
  Run("draw", "", {"QUELT_TOOL_DEFERRAL=1"});
  std::vector<testutil::RecordedRequest> all = research_->Requests();
  // The indexes below depend on the order of the upload: first the request for an upload URL, then
  // the PUT of the bytes, then the tool call that uses the result.
  ASSERT_GE(all.size(), 3u) << stderr_;
  EXPECT_EQ(all[0].path, "/v1/research/ppt/templates/get_upload_url");
  EXPECT_TRUE(all[0].query.starts_with("expired=300&file_name=")) << all[0].query;
  EXPECT_NE(all[0].query.find("&username=ann"), std::string::npos);
  EXPECT_EQ(all[1].method, "PUT");
  EXPECT_EQ(all[1].body, png);
  // The storage URL must not receive the account token.
  EXPECT_FALSE(all[1].header.Has("Authorization"));
  // The stored object gets 32 hex digits and the extension as its name, so the local name
  // "ref.png" is not passed on.
  const std::string name = all[1].path.substr(std::string("/objects/").size());
  EXPECT_TRUE(Regexp::MustCompile("^[0-9a-f]{32}\\.png$").MatchString(name)) << name;
  // The local "ref.png" has been replaced by the public URL of the uploaded object, and a model
  // has been filled in because the call named none.
  EXPECT_EQ(all[2].body, R"({"arguments":{"image_urls":[")" + research_->PublicURL(name) +
                             R"("],"model":"gemini-nano-banana-2.1","prompt":"a cat"},)"
                             R"("tool_name":"image_gen","username":"ann"})");
  // Request 1 holds the answer of find_tools, so image_gen is found in request 2 and the awaited
  // task in request 3.
  EXPECT_NE(ToolResult(2).find("\"task_id\": \"task-9\""), std::string::npos) << ToolResult(2);
  EXPECT_EQ(ToolResult(3),
            R"({"status":"completed","tasks":[{"task_id":"task-9","status":"succeeded",)"
            R"("url":"https://o.example/i.png"}],"poll_count":3})")
      << stderr_;
}

TEST_F(ResearchE2ETest, TemplateListAndAFailedTask) {
  SignIn();
  // An entry without an id or without an image cannot be offered, so one of the three is left and
  // the count is 1.
  research_->SetTemplates(
      {R"({"template_id":"t1","name":"One","owner_type":"official","image_url":"https://i/1.png"})",
       R"({"template_id":"","name":"No id","image_url":"https://i/2.png"})",
       R"({"template_id":"t3","name":"No image","image_url":""})"});
  // The upper-case status must still count as a failure, and the empty error text is replaced by
  // "tool task failed".
  research_->ScriptTask("bad", {R"({"status":"FAILED","error":""})"});
  model_->Enqueue(Call("find_tools", R"({"names":["list_ppt_templates","get_tool_task_result"]})"));
  model_->Enqueue(Call("list_ppt_templates", "{}"));
  model_->Enqueue(Call("get_tool_task_result", R"({"task_id":"bad"})"));
  model_->Enqueue(Answer());
  Run("templates", "", {"QUELT_TOOL_DEFERRAL=1"});
  EXPECT_EQ(ToolResult(2),
            R"({"count":1,"templates":[{"template_id":"t1","name":"One","owner_type":"official",)"
            R"("image_url":"https://i/1.png"}]})")
      << stderr_;
  const std::string failed = ToolResult(3);
  EXPECT_NE(failed.find("kind: execution_failed\n"), std::string::npos) << failed;
  EXPECT_NE(failed.find("original: tool task failed"), std::string::npos) << failed;
}

// stb hands over its output through this callback. Appending keeps the result right even when it
// comes in several pieces.
void AppendTo(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
}

// A PNG of one shade.
std::string PNG(int w, int h, uint8_t shade) {
  // The cast comes first so that the whole product is computed in size_t and not in int.
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3, shade);
  std::string out;
  // There are 3 bytes for each pixel and no padding, so a row is w * 3 bytes long.
  stbi_write_png_to_func(&AppendTo, &out, w, h, 3, px.data(), w * 3);
  return out;
}

// The JSON answer of a tool message, parsed; null when it is not JSON.
json::Value Parsed(const std::string& text) { return json::Value::parse(text, nullptr, false); }

TEST_F(ResearchE2ETest, ALongUnbrokenPageIsWrappedAndSpilled) {
  SignIn();
  // The page has no line break of its own, so any line structure in the result comes from the
  // tool's wrapping.
  const std::string page = std::string(60000, 'p');
  research_->ScriptCall("web_fetch",
                        FakeResearchService::Success(
                            "web_fetch", *json::Marshal(json::Value{{"url", "https://p.example/"},
                                                                    {"content", page}})));
  model_->Enqueue(Call("web_fetch", R"({"url":"https://p.example/"})"));
  model_->Enqueue(Answer());
  Run("fetch");
  const std::string result = ToolResult();
  // A line number that high can only appear because the single long line was broken up first.
  EXPECT_NE(result.find("line 27"), std::string::npos) << result.substr(0, 400);
  const size_t at = result.find(" Full result: ");
  ASSERT_NE(at, std::string::npos) << result.substr(0, 400);
  const std::string path = result.substr(at + 14, result.find('\n', at) - at - 14);
  Result<std::string> saved = ReadFile(path);
  ASSERT_TRUE(saved.ok()) << path;
  int full_lines = 0;
  for (std::string_view line : SplitLines(*saved)) {
    // 60,000 characters cut at 1,000 give 60 full lines. Counting exact lengths leaves out the
    // header and other short lines.
    if (line.size() == 1000) ++full_lines;
  }
  EXPECT_EQ(full_lines, 60) << saved->substr(0, 300);
  EXPECT_TRUE(saved->starts_with("[web_fetch result, 60,050 bytes. "));
}

TEST_F(ResearchE2ETest, UnderstandImageAsksTheGatewaysVisionModel) {
  SignIn();
  // A second fake plays the gateway, which keeps the vision request apart from the ordinary model
  // traffic.
  std::unique_ptr<testutil::FakeOpenAI> gateway = *testutil::NewFakeOpenAI();
  gateway->Enqueue(OpenAIStream().Content("a red square").Finish("stop").Done());
  model_->Enqueue(Call("understand_image",
                       R"({"image_url":"https://img.example/a.png","prompt":"what is it?"})"));
  // The second call passes a data URL, which the tool must refuse by itself; that is why the
  // gateway has a single answer queued.
  model_->Enqueue(
      OpenAIStream()
          .ToolCall(0, "call_1", "understand_image",
                    R"({"image_url":"data:image/png;base64,AAAA","prompt":"and this?"})")
          .Finish("tool_calls")
          .Done());
  model_->Enqueue(Answer());
  // The setting takes the gateway's root, so the part from the last "/v1" on is cut off the fake's
  // base URL.
  Run("look", "",
      {"QUELT_MODEL_GATEWAY_URL=" + gateway->BaseURL().substr(0, gateway->BaseURL().rfind("/v1"))});
  std::vector<testutil::RecordedRequest> asked = gateway->Requests();
  ASSERT_EQ(asked.size(), 1u) << "the data URL sends nothing\n" << stderr_;
  // The gateway is asked with the account's token and not with the provider's key "K".
  EXPECT_EQ(asked[0].header.Get("Authorization"), "Bearer tok-e2e");
  json::Value body = Parsed(asked[0].body);
  EXPECT_EQ(body["model"], "auto-vision");
  EXPECT_EQ(body["temperature"], 0.2);
  // Either name for the token limit is accepted, and 0 stands in when neither is present, which
  // fails the check.
  EXPECT_EQ(body.value("max_tokens", body.value("max_completion_tokens", 0)), 2048);
  ASSERT_EQ(body["messages"].size(), 1u) << asked[0].body;
  const json::Value& message = body["messages"][0];
  EXPECT_EQ(message["role"], "user");
  // The question comes first and the image second, and both are passed on as the model gave them.
  EXPECT_EQ(message["content"][0]["text"], "what is it?");
  EXPECT_EQ(message["content"][1]["image_url"]["url"], "https://img.example/a.png");
  EXPECT_EQ(message["content"][1]["image_url"]["detail"], "high");
  EXPECT_NE(ToolResult(1).find("a red square"), std::string::npos) << ToolResult(1);
  EXPECT_NE(ToolResult(2).find("image_url must be an HTTP(S) URL from an attached image"),
            std::string::npos)
      << ToolResult(2);
}

TEST_F(ResearchE2ETest, FigureCheckpointFingerprintsThePixels) {
  SignIn("deepseek-v4-flash");  // a model that takes images
  const std::string path = workspace_ + "/fig.png";
  // The redrawn figure has the same 8x8 size and differs only in shade, 40 against 200, so a
  // changed digest must come from the pixels.
  ASSERT_FALSE(WriteFile(path, PNG(8, 8, 40), 0644));
  const std::string inspect = R"({"action":"inspect","paths":[")" + path + R"("]})";
  model_->Enqueue(Call("figure_checkpoint", R"({"action":"begin","requirements":["red bars"]})"));
  model_->Enqueue(Call("figure_checkpoint", inspect));
  model_->Enqueue(Call("figure_checkpoint", inspect));
  // Between these two inspections the figure is redrawn (the test writes it when the model is
  // asked for its next step).
  model_->Enqueue(Call("figure_checkpoint", inspect));
  model_->Enqueue(Answer());
  std::thread redraw([&] {
    // The fourth model request already carries the result of the second inspection, so the new
    // drawing cannot affect the first two digests. If the wait fails, the figure is left as it is.
    if (model_->WaitForRequests(Background(), 4)) return;
    WriteFile(path, PNG(8, 8, 200), 0644).IgnoreError();
  });
  Run("draw");
  // The thread uses locals and members by reference, so it must end before the test does.
  redraw.join();
  json::Value begin = Parsed(ToolResult(1));
  EXPECT_EQ(begin["action"], "begin");
  EXPECT_EQ(begin["figure_checkpoint"], 1);
  EXPECT_EQ(begin["requirements"], json::Value::array({"red bars"}));
  std::vector<std::string> digests;
  // Request 1 answered "begin", so requests 2 to 4 hold the three inspections in order.
  for (size_t request = 2; request <= 4; ++request) {
    json::Value seen = Parsed(ToolResult(request));
    // This check is fatal because value() throws on a reply that is not an object, and the
    // comparisons below need all three digests.
    ASSERT_TRUE(seen.is_object()) << ToolResult(request);
    digests.push_back(seen["images"][0].value("sha256", ""));
  }
  // A SHA-256 digest is 32 bytes, written as 64 hex digits.
  EXPECT_EQ(digests[0].size(), 64u);
  EXPECT_EQ(digests[0], digests[1]) << "an unchanged figure";
  EXPECT_NE(digests[1], digests[2]) << "a redrawn figure";
}

TEST_F(ResearchE2ETest, RenderedPDFPagesAreUploaded) {
  SignIn();
  // The runtime bundle: its Python is Debian's, which has PyMuPDF.
  const std::string runtime = root_->Join("xdg/quelt-runtimes/quelt-primary-runtime");
  ASSERT_FALSE(MkdirAll(runtime + "/dependencies/python/bin", 0755));
  ASSERT_FALSE(WriteFile(runtime + "/runtime.json", R"({"bundleVersion":"e2e-1"})"));
  // The wrapper hands its arguments on to the system Python with exec, and it needs mode 0755 to
  // be started as a program.
  ASSERT_FALSE(WriteFile(runtime + "/dependencies/python/bin/python3",
                         "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n", 0755));
  const std::string pdf = workspace_ + "/two.pdf";
  // Each page is 200 by 100 points. A point is 1/72 inch, so at 144 dpi a page becomes 400 by 200
  // pixels.
  Command make(
      {"/usr/bin/python3", "-c",
       "import sys, fitz\n"
       "doc = fitz.open()\n"
       "for i in range(2):\n"
       "    doc.new_page(width=200, height=100).insert_text((20, 50), 'page %d' % (i + 1))\n"
       "doc.save(sys.argv[1])\n",
       pdf});
  ASSERT_TRUE(make.CombinedOutput(Background()).ok());
  model_->Enqueue(Call("render_pdf_pages", R"({"path":")" + pdf + R"(","pages":"1-2"})"));
  model_->Enqueue(Answer());
  // The cache folder must be the parent of "quelt-runtimes" from above, or the program would not
  // find the prepared bundle.
  Run("render", "", {"XDG_CACHE_HOME=" + root_->Join("xdg")});

  std::vector<testutil::RecordedRequest> puts;
  for (testutil::RecordedRequest& r : research_->Requests()) {
    // The service also records the other requests, so the PUTs are picked out; their order is the
    // page order that the loop below relies on.
    if (r.method == "PUT") puts.push_back(std::move(r));
  }
  ASSERT_EQ(puts.size(), 2u) << stderr_ << ToolResult();
  // pdftoppm at 144 dpi draws the same pages at the same size.
  Command ppm({"/usr/bin/pdftoppm", "-r", "144", "-png", pdf, root_->Join("ref")});
  ASSERT_TRUE(ppm.CombinedOutput(Background()).ok());
  std::string result = ToolResult();
  for (int page = 1; page <= 2; ++page) {
    // Eight signature bytes, a four-byte length and the four-byte IHDR tag come first in a PNG, so
    // the size starts at offset 16. Comparing just those bytes allows the two renderers to differ
    // in single pixels.
    const std::string& sent = puts[page - 1].body;
    ASSERT_TRUE(sent.starts_with("\x89PNG")) << page;
    const std::string ref = *ReadFile(root_->Join(Sprintf("ref-%d.png", page)));
    // Width and height are the eight bytes after the IHDR tag.
    EXPECT_EQ(sent.substr(16, 8), ref.substr(16, 8)) << "page " << page;
    // The object name from the PUT must come back in the line of the same page, which ties each
    // link to the right image.
    const std::string name = puts[page - 1].path.substr(std::string("/objects/").size());
    EXPECT_NE(result.find(Sprintf("- Page %d: ", page) + research_->PublicURL(name)),
              std::string::npos)
        << result;
  }
}

// Through `quelt desktop`: the image-reference upload and an attended question whose options
// are the template catalogue.
TEST_F(ResearchE2ETest, TheDesktopUploadsAndShowsTheCatalogue) {
  SignIn();
  research_->SetTemplates(
      {R"({"template_id":"t1","name":"One","image_url":"https://i/1.png"})",
       R"({"template_id":"t2","name":"Two","image_url":"https://i/2.png","tags":["blue"]})"});
  // The inner braces build a list with one question object. It has no options of its own, since
  // option_source names the catalogue to take them from.
  json::Value ask = {{"questions",
                      {{{"question", "Which template?"},
                        {"header", "Template"},
                        {"option_source", "ppt_templates"}}}}};
  model_->Enqueue(Call("ask_user", ask.dump()));
  model_->Enqueue(Answer());
  ASSERT_FALSE(WriteFile(workspace_ + "/ref.png", PNG(4, 4, 90), 0644));
  // The extra QUELT_HOME points the server at home_, where SignIn wrote the account; without it
  // the upload would have no token.
  Result<std::unique_ptr<testutil::QueltServe>> started = testutil::QueltServe::Start(
      {QUELT_BINARY,
       "desktop",
       root_->Path(),
       model_->BaseURL(),
       {"QUELT_RESEARCH_BASE=" + research_->Base(), "QUELT_HOME=" + home_}});
  ASSERT_TRUE(started.ok()) << started.err().Message();
  testutil::QueltServe& desktop = **started;

  testutil::CurlReply uploaded =
      desktop.Curl("POST", "/api/assets/image/upload-reference",
                   json::Value{{"path", workspace_ + "/ref.png"}}.dump());
  ASSERT_EQ(uploaded.status, 200) << uploaded.body << desktop.Stderr();
  json::Value url = Parsed(uploaded.body);
  ASSERT_TRUE(url["url"].is_string()) << uploaded.body;
  // PublicURL with an empty name gives the common beginning of the object URLs, as the object's
  // own name is not known here.
  EXPECT_TRUE(url["url"].get<std::string>().starts_with(research_->PublicURL(""))) << uploaded.body;

  // The op_id chosen here is the key under which the loop below reads the run's events.
  testutil::CurlReply chat =
      desktop.Curl("POST", "/api/chat",
                   R"({"op_id":"op_t","session_id":"session_t","message":"pick","workspace":")" +
                       workspace_ + R"("})",
                   {"-H", "X-Quelt-Chat-Ack: json"});
  ASSERT_EQ(chat.status, 200) << chat.body;
  // The run's journal from its start, read for a while: the question frame is in it.
  json::Value question;
  // Each read is cut off after a second by --max-time, because the stream can stay open while the
  // question waits for its answer. Forty tries bound the wait to roughly 40 seconds, and the loop
  // stops once the question is found.
  for (int i = 0; i < 40 && question.is_null(); ++i) {
    testutil::CurlReply events =
        desktop.Curl("GET", "/api/chat/events?op_id=op_t", "", {"-N", "--max-time", "1"});
    for (std::string_view line : SplitLines(events.body)) {
      // Lines without the "data: " prefix carry no payload; the prefix is six characters long,
      // which is what substr skips.
      if (!line.starts_with("data: ")) continue;
      json::Value v = Parsed(std::string(line.substr(6)));
      // A frame may hold the event directly or wrapped in an object under "event". In the direct
      // form "event" is a string with the event's name, so the type tells the two apart.
      const json::Value& ev = v.contains("event") && v["event"].is_object() ? v["event"] : v;
      if (ev.is_object() && ev.value("event", "") == "ask_user_request") {
        question = ev.contains("data") ? ev["data"] : ev;
      }
    }
  }
  ASSERT_TRUE(question.is_object()) << desktop.Stderr();
  const json::Value& q = question["questions"][0];
  EXPECT_EQ(q.value("display", ""), "gallery") << q.dump();
  std::vector<std::string> ids;
  for (const json::Value& o : q["options"]) ids.push_back(o.value("template_id", ""));
  // The list may be longer than the catalogue, but the templates must come first and in the
  // service's order.
  ASSERT_GE(ids.size(), 2u) << q.dump();
  EXPECT_EQ(ids[0], "t1");
  EXPECT_EQ(ids[1], "t2");
  // The second template has no description of its own; its tag "blue" is shown in that place.
  EXPECT_EQ(q["options"][1].value("description", ""), "blue");
}

}  // namespace
}  // namespace quelt::cmdquelt
