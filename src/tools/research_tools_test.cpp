// The research tools through the registry against the loopback fake: image references and
// uploads, argument normalisation, task waiting, the template catalogue and the sandbox boundary.
#include "tools/research_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/regexp.h"
#include "base/url.h"
#include "testutil/fake_research.h"
#include "tools/context_values.h"
#include "tools/image_upload.h"
#include "tools/ppt_templates.h"
#include "tools/registry.h"
#include "tools/research_errors.h"
#include "tools/research_tasks.h"
#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

using testutil::FakeResearchService;
using testutil::RecordedRequest;
using testutil::ResponseScript;

// The eight bytes of the PNG signature. They hold no NUL, so building the view from a literal
// keeps them all. Files made from it are recognised as PNG by content, whatever follows the
// signature.
constexpr std::string_view kPNGHeader = "\x89PNG\r\n\x1a\n";

// A sandbox workspace over a folder: ReadFile reads below it.
class FolderWorkspace : public testing::NullWorkspace {
 public:
  explicit FolderWorkspace(std::string root) : root_(std::move(root)) {}
  quelt::Result<std::string> ReadFile(const Context&, std::string_view path) override {
    // The requested path is always joined below the root, so the workspace finds the same a.png
    // that the host registry finds, and both ways can be compared byte for byte.
    return quelt::ReadFile(filepath::Join(root_, path));
  }

 private:
  std::string root_;
};

// Each test gets its own fake service, temporary folder and registry. The service address travels
// through the environment variable QUELT_RESEARCH_BASE, which is process-wide state: SetUp sets it
// before anything calls a tool, and TearDown clears it so that no later test reaches a stopped
// fake.
class ResearchToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = *testutil::StartFakeResearchService();
    ::setenv("QUELT_RESEARCH_BASE", fake_->Base().c_str(), 1);
    dir_ = *MkdirTemp("", "research-tools-*");
    // The temporary folder is given to the registry, so a relative reference such as "a.png" in a
    // call resolves to the file written below.
    registry_ = NewRegistry(dir_, dir_, {WithoutHostPersistence()});
    // The account whose token and name the tests expect back: "Bearer tok" in the upload-URL
    // request and username "ann" in queries and call bodies.
    ctx_ = WithHalvikAIAuth(Background(), HalvikAIAuth{.Token = "tok", .Username = "ann"});
    png_ = std::string(kPNGHeader) + "rest-of-png";
    ASSERT_FALSE(WriteFile(filepath::Join(dir_, "a.png"), png_));
  }
  void TearDown() override {
    // The registry is closed before its folder is removed, so nothing it still holds works on a
    // deleted directory.
    registry_->Close();
    RemoveAll(dir_).IgnoreError();
    ::unsetenv("QUELT_RESEARCH_BASE");
  }
  // Gives back only the text the model would see. A failed call therefore looks like any other
  // result here, and tests tell failures apart by lines such as "kind: auth". Without a context
  // the logged-in one is used.
  std::string Run(std::string_view tool, std::string_view args, const Context* ctx = nullptr) {
    return registry_->Execute(ctx ? *ctx : ctx_, tool, args).text;
  }
  // Only the tool calls themselves; upload-URL and object requests go to other paths and are left
  // out, so a count of these shows whether a call was really sent.
  std::vector<RecordedRequest> Calls() const {
    return fake_->RequestsTo("/v1/research/tools/call");
  }

  std::unique_ptr<FakeResearchService> fake_;
  std::string dir_;
  std::shared_ptr<Registry> registry_;
  Context ctx_;
  std::string png_;
};

TEST_F(ResearchToolsTest, ImageGenUploadsALocalImage) {
  fake_->ScriptCall("image_gen", FakeResearchService::Success("image_gen", R"({"task_id":"t-1"})"));
  // One local and one remote reference in the same array. The remote one carries blanks around it,
  // which must be trimmed and must not cause an upload.
  std::string text =
      Run("image_gen", R"({"prompt":"p","image_urls":["a.png"," https://x.example/b.png "]})");
  EXPECT_EQ(text,
            "{\n  \"next\": \"Pass this task_id to await_tool_tasks. For multiple submitted tasks, "
            "wait for all task IDs in one call instead of polling each task through the model.\",\n"
            "  \"status\": \"submitted\",\n  \"task_id\": \"t-1\",\n  \"tool\": \"image_gen\"\n}");
  std::vector<RecordedRequest> all = fake_->Requests();
  // Three requests prove that only a.png was uploaded: the remote URL adds neither an upload-URL
  // request nor a PUT.
  ASSERT_EQ(all.size(), 3u);
  // The upload URL, the PUT and the call, in that order.
  EXPECT_EQ(all[0].path, "/v1/research/ppt/templates/get_upload_url");
  EXPECT_EQ(all[0].header.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(all[0].body, "");
  quelt::Result<url::Values> q = url::ParseQuery(all[0].query);
  EXPECT_TRUE(all[0].query.starts_with("expired=300&file_name="));
  const std::string name = q->Get("file_name");
  // The stored name is 32 hex digits plus the extension and says nothing of the local name
  // "a.png", so two uploads of files with equal names do not overwrite each other.
  EXPECT_TRUE(Regexp::MustCompile("^[0-9a-f]{32}\\.png$").MatchString(name)) << name;
  EXPECT_EQ(q->Get("username"), "ann");
  EXPECT_EQ(all[1].method, "PUT");
  EXPECT_EQ(all[1].path, "/objects/" + name);
  EXPECT_EQ(all[1].body, png_);
  // The two checks belong together: the header must be present and its value empty. A check of the
  // value alone would not show that the header was sent.
  EXPECT_TRUE(all[1].header.Has("Content-Type"));
  EXPECT_EQ(all[1].header.Get("Content-Type"), "");
  // The account token goes to the research service only and must not reach the object store, which
  // receives the PUT under its own URL.
  EXPECT_FALSE(all[1].header.Has("Authorization"));
  // The references keep their order, with a.png replaced by its public URL at the same index. The
  // default model is filled in although the caller gave none.
  EXPECT_EQ(
      all[2].body,
      R"({"arguments":{"image_urls":[")" + fake_->PublicURL(name) +
          R"(","https://x.example/b.png"],"model":"gemini-nano-banana-2.1","prompt":"p"},"tool_name":"image_gen","username":"ann"})");
}

TEST_F(ResearchToolsTest, ArgumentNormalisation) {
  struct Case {
    std::string tool, args, sent;  // sent "": the call fails before sending
    std::string failure;
  };
  // A default is added only when its key is absent: "model":7 goes out unchanged even though it is
  // no string. The two tools differ on arguments that are no object: image_gen passes [1,2] on,
  // while img2pptx refuses an empty text and null because it cannot work without img_urls. The
  // reference "~" counts as a local path and fails only when it is read, as a directory.
  const std::vector<Case> cases = {
      {"image_gen", R"({"prompt":"p"})", R"({"model":"gemini-nano-banana-2.1","prompt":"p"})", ""},
      {"image_gen", R"({"prompt":"p","model":"gpt-image-2"})",
       R"({"prompt":"p","model":"gpt-image-2"})", ""},
      {"image_gen", R"({"model":7})", R"({"model":7})", ""},
      {"image_gen", R"([1,2])", R"([1,2])", ""},
      {"image_gen", R"({"image_urls":null})", "", "image_urls must be an array of strings"},
      {"image_gen", R"({"image_urls":[1]})", "", "image_urls[0] must be a string"},
      {"image_gen", R"({"mask_url":"data:image/png;base64,AA"})", "",
       "mask_url uses unsupported URL scheme \"data\"; use a local path or HTTP(S) URL"},
      {"img2pptx", "", "",
       "img2pptx arguments must be a JSON object with a non-empty img_urls array"},
      {"img2pptx", "null", "",
       "img2pptx arguments must be a JSON object with a non-empty img_urls array"},
      {"img2pptx", R"({"img_urls":[]})", "", "img_urls must contain at least one image reference"},
      {"img2pptx", R"({"img_urls":"a"})", "", "img_urls must be an array of strings"},
      {"img2pptx", R"({})", "",
       "img2pptx.img_urls is required and must be a non-empty array of strings"},
      {"img2pptx", R"({"img_urls":["https://h/a.png"],"banana_provider":"image2"})",
       R"({"img_urls":["https://h/a.png"],"banana_provider":"image2"})", ""},
      {"img2pptx", R"({"img_urls":["https://h/a.png"]})",
       R"({"banana_provider":"image2.5","img_urls":["https://h/a.png"]})", ""},
      {"img2pptx", R"({"img_urls":["file:///a.png"]})", "",
       "img_urls[0] uses unsupported URL scheme \"file\"; use a local path or HTTP(S) URL"},
      {"img2pptx", R"({"img_urls":["https://"]})", "",
       "img_urls[0] HTTP(S) URL must include a host"},
      {"img2pptx", R"({"img_urls":["~"]})", "", "is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    // The fake keeps the calls of all earlier cases, so each case compares with the count before
    // it and not with zero or one.
    const size_t before = Calls().size();
    std::string text = Run(c.tool, c.args);
    if (c.sent.empty()) {
      EXPECT_EQ(Calls().size(), before);
      // Bad arguments are reported as retryable and not charged, since the call fails before
      // anything is sent to the service.
      EXPECT_NE(text.find("kind: invalid_argument\nretryable: true\ncharged: false\n"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find(c.failure), std::string::npos) << text;
      continue;
    }
    ASSERT_EQ(Calls().size(), before + 1);
    json::Value body = json::Value::parse(Calls().back().body);
    // Both sides are parsed and dumped, so spacing does not matter in this comparison.
    EXPECT_EQ(body["arguments"].dump(), json::Value::parse(c.sent).dump());
    // For these cases the exact text counts too. Arguments that need no default keep the caller's
    // key order, as in "prompt" before "model", while img2pptx with an added provider is written
    // with banana_provider ahead of img_urls.
    if (c.tool == "img2pptx" || c.args.find("gpt-image-2") != std::string::npos) {
      EXPECT_NE(Calls().back().body.find(c.sent), std::string::npos) << Calls().back().body;
    }
  }
}

TEST(ImageReferenceTest, ChecksAndMIMETypes) {
  // Drive letters and share paths must not be taken for URLs: in "c:/a.png" the part before the
  // colon looks like a scheme but names a drive.
  for (std::string_view local :
       {"/a.png", "~", "~/a.png", "C:\\p\\a.png", "c:/a.png", "\\\\share\\a.png", "rel/a.png"}) {
    // The result has three outcomes: false for a local reference, true for an HTTP(S) one, and an
    // error for a reference that cannot be used. A caller has to check ok() before reading the
    // bool.
    quelt::Result<bool> r = validateImageReference(local, "x");
    ASSERT_TRUE(r.ok()) << local;
    EXPECT_FALSE(*r) << local;
  }
  EXPECT_TRUE(*validateImageReference("HTTPS://h.example/a", "x"));
  EXPECT_FALSE(imageReferenceStringRequiresSandbox(" HTTP://h/a "));
  // References with an unsupported scheme count as needing the sandbox, although validation
  // refuses them later. Only HTTP(S) references and blank ones are exempt.
  EXPECT_TRUE(imageReferenceStringRequiresSandbox("data:image/png;base64,AA"));
  EXPECT_TRUE(imageReferenceStringRequiresSandbox("file:///a"));
  EXPECT_FALSE(imageReferenceStringRequiresSandbox("  "));

  const std::string png = std::string(kPNGHeader) + std::string(20, '\0');
  // Content wins over the name: PNG bytes in x.jpg give image/png. The next cases fall back to the
  // extension, in either letter case, because their bytes are plain text.
  EXPECT_EQ(imageDataMIMEType("x.jpg", png), "image/png");
  EXPECT_EQ(imageDataMIMEType("notes.png", "just text"), "image/png");
  EXPECT_EQ(imageDataMIMEType("a.JPEG", "text"), "image/jpeg");
  EXPECT_EQ(imageDataMIMEType("a.webp", "text"), "image/webp");
  EXPECT_EQ(imageDataMIMEType("a.gif", "text"), "image/gif");
  EXPECT_EQ(imageDataMIMEType("a.bmp", "BM\x00\x00"), "");
  // Only the extension of the last path element counts, so the ".png" of a folder does not make
  // "a" an image.
  EXPECT_EQ(imageDataMIMEType("dir.png/a", "text"), "");
  EXPECT_TRUE(uniqueVuverurureUploadFileName("dir/Photo.JPG")->ends_with(".jpg"));
  EXPECT_TRUE(uniqueVuverurureUploadFileName("noext")->ends_with(".png"));
  // 36 characters are the 32 hex digits and the four of ".png". As the cases above show, the
  // extension is put in lower case and a name without one gets ".png".
  EXPECT_EQ(uniqueVuverurureUploadFileName("a.png")->size(), 36u);
}

TEST(ImageReferenceTest, UploadAnswerShapes) {
  struct Case {
    std::string payload;
    std::string upload;  // "" : fails
  };
  // The URL fields are found at the top level or one level down, under data, upload, file, asset
  // or result. An object under another key is not searched, so the last case fails as if no URL
  // had been sent.
  for (const Case& c : std::vector<Case>{
           {R"({"upload_url":"https://u/1"})", "https://u/1"},
           {R"({"data":{"put_url":"https://u/2"}})", "https://u/2"},
           {R"({"upload":{"url":"https://u/3"}})", "https://u/3"},
           {R"({"file":{"upload_url":"https://u/4"}})", "https://u/4"},
           {R"({"asset":{"upload_url":"https://u/5"}})", "https://u/5"},
           {R"({"result":{"upload_url":"https://u/6"}})", "https://u/6"},
           {R"({"elsewhere":{"upload_url":"https://u/7"}})", ""},
       }) {
    quelt::Result<vuverurureUploadURLResponse> r = parseVuverurureUploadURLResponse(c.payload);
    if (c.upload.empty()) {
      EXPECT_EQ(r.err().Message(), "upload-url response missing URL fields");
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.payload;
    // Joining the three fields equals the expected URL only if exactly one of them is filled, so
    // this also checks that the other two stayed empty.
    EXPECT_EQ(r->upload_url + r->put_url + r->url, c.upload);
  }
}

TEST_F(ResearchToolsTest, UploadFailures) {
  // An absolute path, because these calls go to UploadImageReference directly, without a registry
  // to resolve a relative one.
  const std::string png_path = filepath::Join(dir_, "a.png");
  struct Case {
    std::string answer;
    int status;
    std::string want;
  };
  // The HTTP status alone does not decide: four of the answers with status 200 fail because of a
  // false success flag, a code of 403 or missing URL fields. When the service gives a reason it is
  // quoted, as with "quota", and a body that is no JSON is quoted with its HTTP status.
  for (const Case& c : std::vector<Case>{
           {R"({"code":200,"data":{"success":false,"ErrMsg":"quota"}})", 200,
            "upload-url request failed: quota"},
           {R"({"success":false})", 200, "upload-url response success=false"},
           {R"({"code":200,"data":{"bucket":"b"}})", 200, "upload-url response missing URL fields"},
           {R"({"code":403,"message":"denied"})", 200,
            "upload-url request failed (code=403): denied"},
           {R"({"error":"x"})", 500, "upload-url request failed (HTTP 500): {\"error\":\"x\"}"},
           {"<html>", 502, "upload-url non-JSON response (HTTP 502): <html>"},
           {R"({"upload_url":"ftp://u/1"})", 200,
            "upload-url response has invalid upload URL: upload URL uses unsupported URL scheme"},
           {R"({"upload_url":"/local"})", 200,
            "upload-url response upload URL must be HTTP(S) with a host"},
       }) {
    SCOPED_TRACE(c.answer);
    ResponseScript s(c.status);
    s.Body(c.answer);
    fake_->ScriptUploadURL(s);
    quelt::Result<std::string> r =
        UploadImageReference(Background(), {.Token = "t", .Username = "u"}, png_path);
    const vuverurureToolError* f = asVuverurureToolError(r.err());
    ASSERT_NE(f, nullptr);
    // Whatever goes wrong in these cases, the kind is the same, so callers can rely on the kind
    // and leave the message to the reader.
    EXPECT_EQ(f->Kind, vuverurureErrKind::kUploadFailed);
    EXPECT_NE(f->Message.find(c.want), std::string::npos) << f->Message;
  }
  // Only an upload URL with a signed query: the public URL is it without the query.
  ResponseScript only_upload(200);
  // With no separate public URL in the answer, the result has to be derived from the upload URL by
  // cutting its query, which must not end up in the arguments of a call.
  only_upload.Body(R"({"upload_url":")" + fake_->PutURL("z.png") + R"("})");
  fake_->ScriptUploadURL(only_upload);
  quelt::Result<std::string> url =
      UploadImageReference(Background(), {.Token = "t", .Username = "u"}, png_path);
  ASSERT_TRUE(url.ok()) << url.err().Message();
  EXPECT_EQ(*url, fake_->Origin() + "/objects/z.png");
  // A failing PUT.
  fake_->server().Handle("PUT", "*", ResponseScript(500).Body("nope"));
  // Here the upload URL is obtained and the object store refuses the PUT. The message carries its
  // status and body and names the object upload as the failing step.
  url = UploadImageReference(Background(), {.Token = "t", .Username = "u"}, png_path);
  EXPECT_NE(url.err().Message().find("object upload failed (HTTP 500): nope"), std::string::npos);
}

TEST_F(ResearchToolsTest, HostAndSandboxWaysWithoutAnAccount) {
  // Host way: auth.
  const Context anonymous = Background();
  // With no account in the context the same arguments give a different kind on each way: the host
  // way reports auth itself, while the sandbox way wraps that error with the argument and the
  // reference it was working on.
  std::string text = Run("img2pptx", R"({"img_urls":["a.png"]})", &anonymous);
  EXPECT_NE(text.find("kind: auth\n"), std::string::npos) << text;
  // Sandbox way: upload_failed around the auth message.
  Context sandbox = WithSandboxWorkspace(Background(), std::make_shared<FolderWorkspace>(dir_));
  text = Run("img2pptx", R"({"img_urls":["a.png"]})", &sandbox);
  EXPECT_NE(text.find("kind: upload_failed\n"), std::string::npos) << text;
  EXPECT_NE(text.find("upload sandbox img_urls[0] \"a.png\": halvikai not logged in"),
            std::string::npos)
      << text;
  // Not even an upload URL was asked for: the missing account is noticed before the first request
  // on both ways.
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(ResearchToolsTest, SizeLimit) {
  std::string big = std::string(kPNGHeader);
  // The resize counts the signature, so the file is exactly at the limit of 20971520 bytes (20 *
  // 1024 * 1024) and must pass. The one byte added below makes 20971521, the smallest size that
  // fails.
  big.resize(kMaxUploadImageBytes, 'x');
  ASSERT_FALSE(WriteFile(filepath::Join(dir_, "big.png"), big));
  EXPECT_TRUE(UploadImageReference(Background(), {.Token = "t", .Username = "u"},
                                   filepath::Join(dir_, "big.png"))
                  .ok());
  big.push_back('x');
  ASSERT_FALSE(WriteFile(filepath::Join(dir_, "big.png"), big));
  quelt::Result<std::string> r = UploadImageReference(Background(), {.Token = "t", .Username = "u"},
                                                      filepath::Join(dir_, "big.png"));
  EXPECT_NE(r.err().Message().find("is too large (20971521 bytes, max 20971520)"),
            std::string::npos);
}

TEST_F(ResearchToolsTest, ResearchBaseRuleForUploadsAndTheCatalogue) {
  ::setenv("QUELT_RESEARCH_BASE", "http://example.invalid/v1/research/tools", 1);
  quelt::Result<std::string> up = UploadImageReference(
      Background(), {.Token = "t", .Username = "u"}, filepath::Join(dir_, "a.png"));
  const vuverurureToolError* f = asVuverurureToolError(up.err());
  ASSERT_NE(f, nullptr);
  // The same rejected base gives kUploadFailed here and kUnknown from the catalogue below. Both
  // messages name the variable, so the user can see which setting to change.
  EXPECT_EQ(f->Kind, vuverurureErrKind::kUploadFailed);
  EXPECT_NE(f->Message.find("QUELT_RESEARCH_BASE"), std::string::npos);
  quelt::Result<std::vector<PPTTemplate>> all = fetchAllPPTTemplates(ctx_);
  f = asVuverurureToolError(all.err());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Kind, vuverurureErrKind::kUnknown);
  EXPECT_NE(f->Message.find("QUELT_RESEARCH_BASE"), std::string::npos);
}

TEST_F(ResearchToolsTest, TaskResultsAndWaiting) {
  // Task a needs four answers to finish and b one. Both "a" and " a " name one task, so the waiter
  // asks for a and b in round one and for a alone in rounds two to four, which makes a poll_count
  // of 5: requests are counted, not rounds.
  fake_->ScriptTask(
      "a", {R"({"status":"pending"})", R"({"status":"running"})", R"({"status":"running"})",
            R"({"status":" Succeeded","url":" https://o/a.png "})"});
  fake_->ScriptTask("b", {R"({"status":"CANCELED"})"});
  std::vector<std::string> streamed;
  Context ctx = WithToolOutput(ctx_, [&](std::string_view d) { streamed.emplace_back(d); });
  std::string text =
      Run("await_tool_tasks",
          R"({"task_ids":["a"," a ","b"],"poll_interval_ms":250,"timeout_ms":5000})", &ctx);
  EXPECT_EQ(
      text,
      R"({"status":"completed","tasks":[{"task_id":"a","status":"succeeded","url":"https://o/a.png"},{"task_id":"b","status":"canceled"}],"poll_count":5})");
  // A line is streamed only when a status changes, so the second "running" of a adds none.
  // Statuses are trimmed and put in lower case first, in the stream as in the result.
  EXPECT_EQ(streamed, (std::vector<std::string>{"a: pending\n", "b: canceled\n", "a: running\n",
                                                "a: succeeded\n"}));

  // An empty error text is replaced by "tool task failed". No charged line may appear, unlike in
  // the argument failures, which can promise that nothing was charged.
  fake_->ScriptTask("f", {R"({"status":"FAILED","error":""})"});
  text = Run("get_tool_task_result", R"({"task_id":"f"})");
  EXPECT_NE(text.find("kind: execution_failed\n"), std::string::npos) << text;
  EXPECT_NE(text.find("original: tool task failed"), std::string::npos);
  EXPECT_EQ(text.find("charged:"), std::string::npos);
  // The same failed status becomes a billing failure because of its error text, so the kind
  // depends on the wording the service sends.
  fake_->ScriptTask("g",
                    {R"({"status":"failed","error":"insufficient points or billing failed"})"});
  EXPECT_NE(Run("get_tool_task_result", R"({"task_id":"g"})").find("kind: billing\n"),
            std::string::npos);

  // A time-out is an answer.
  fake_->ScriptTask("slow", {R"({"status":"processing"})"});
  // Both values are the smallest the tool accepts, which keeps this test to about a second. The
  // unfinished task is still listed with its last status, so the model can go on waiting for it.
  text =
      Run("await_tool_tasks", R"({"task_ids":["slow"],"poll_interval_ms":250,"timeout_ms":1000})");
  EXPECT_TRUE(
      text.starts_with(R"({"status":"timeout","tasks":[{"task_id":"slow","status":"processing"}])"))
      << text;
}

TEST(ResearchTasksTest, ArgumentTable) {
  struct Case {
    std::string args, failure;
  };
  std::string many = R"({"task_ids":[)";
  // All 65 entries are the same "x", so the limit of 64 is checked on the list as given, before
  // duplicates are merged.
  for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + "\"x\"";
  many += "]}";
  // The numeric cases sit one step outside their ranges: 249 and 30001 for the interval, 999 for
  // the time-out.
  for (const Case& c : std::vector<Case>{
           {R"({"task_ids":[]})", "task_ids must contain at least one task ID"},
           {many, "task_ids contains 65 entries; maximum is 64"},
           {R"({"task_ids":["a"," "]})", "task_ids must not contain empty values"},
           {R"({"task_ids":["a"],"poll_interval_ms":249})",
            "poll_interval_ms must be between 250 and 30000"},
           {R"({"task_ids":["a"],"poll_interval_ms":30001})",
            "poll_interval_ms must be between 250 and 30000"},
           {R"({"task_ids":["a"],"timeout_ms":999})",
            "timeout_ms must be between 1000 and 7200000"},
           {R"({"task_ids":"a"})", "invalid arguments: "},
       }) {
    // The bare context holds no account, so these checks have to run before the handler looks for
    // one.
    TextResult r = vuverurureTaskAwaitHandler(Background(), ToolArguments(c.args));
    EXPECT_TRUE(r.err) << c.args;
    EXPECT_NE(r.text.find(c.failure), std::string::npos) << r.text;
  }
  for (std::string_view s :
       {" Succeeded", "CANCELED", "done", "error", "failed", "success", "cancelled", "completed"}) {
    EXPECT_TRUE(vuverurureAwaitTerminal(s)) << s;
  }
  for (std::string_view s : {"running", "processing", "unknown", "pending"})
    EXPECT_FALSE(vuverurureAwaitTerminal(s));
  // An answer that is no JSON gives "unknown", which the loop above shows is not terminal: one
  // garbled answer lets the wait go on instead of ending it.
  EXPECT_EQ(parseVuverurureAwaitTask("t", "not json").status, "unknown");
}

// A catalogue entry with flaws to clean up: blanks around the id, which must be trimmed, and an
// ftp thumbnail, which must be dropped. Without an image the entry keeps an empty image_url and is
// expected to be left out.
std::string Template(int i, bool image = true) {
  return Sprintf(
      R"({"template_id":" t%d ","name":"n%d","owner_type":"official","image_url":"%s","thumb_url":"ftp://x"})",
      i, i, image ? "https://img.example/" + std::to_string(i) + ".png" : "");
}

TEST_F(ResearchToolsTest, TemplateList) {
  std::vector<std::string> all;
  // Six entries go in and four come out: t2 has no image and the last one no id. The count in the
  // result is that of the kept templates.
  for (int i = 0; i < 5; ++i) all.push_back(Template(i, i != 2));
  all.push_back(R"({"template_id":"","image_url":"https://img.example/x.png"})");
  fake_->SetTemplates(all);
  std::string text = Run("list_ppt_templates", "");
  EXPECT_EQ(
      text,
      R"({"count":4,"templates":[{"template_id":"t0","name":"n0","owner_type":"official","image_url":"https://img.example/0.png"},{"template_id":"t1","name":"n1","owner_type":"official","image_url":"https://img.example/1.png"},{"template_id":"t3","name":"n3","owner_type":"official","image_url":"https://img.example/3.png"},{"template_id":"t4","name":"n4","owner_type":"official","image_url":"https://img.example/4.png"}]})");
  RecordedRequest req = fake_->RequestsTo("/v1/research/ppt/templates/list").back();
  // A call without arguments asks for 40 templates from offset 0.
  EXPECT_EQ(req.query, "include_official=true&limit=40&offset=0&username=ann");
  EXPECT_EQ(req.header.Get("Accept"), "application/json");
  Run("list_ppt_templates", R"({"query":"   ","limit":0})");
  EXPECT_EQ(fake_->RequestsTo("/v1/research/ppt/templates/list").back().query.find("query="),
            std::string::npos);
  EXPECT_NE(Run("list_ppt_templates", R"({"limit":101})")
                .find("list_ppt_templates.limit must be between 1 and 100"),
            std::string::npos);
  // The flag decides, not the HTTP status: a 200 with success false is an error, though its empty
  // list could pass for an empty catalogue.
  fake_->ScriptTemplates(ResponseScript(200).Body(R"({"success":false,"templates":[]})"));
  EXPECT_NE(Run("list_ppt_templates", "null").find("PPT template catalog did not report success"),
            std::string::npos);
  ::setenv("QUELT_RESEARCH_BASE", (fake_->Origin() + "/v1/research/other").c_str(), 1);
  EXPECT_NE(Run("list_ppt_templates", "{}").find("Vuverurure tool base must end in /tools"),
            std::string::npos);
}

TEST_F(ResearchToolsTest, WholeCatalogue) {
  std::vector<std::string> all;
  for (int i = 0; i < 1000; ++i) all.push_back(Template(i));
  fake_->SetTemplates(all);
  quelt::Result<std::vector<PPTTemplate>> got = fetchAllPPTTemplates(ctx_);
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(got->size(), 1000u);
  // Pages hold 100 templates, so 1000 fill ten of them. As a full tenth page does not show that
  // the catalogue ends there, an eleventh request is needed.
  EXPECT_EQ(fake_->RequestsTo("/v1/research/ppt/templates/list").size(), 11u);

  // Pages that repeat the same templates make no progress.
  std::string page = R"({"success":true,"templates":[)";
  // A full page with the same 100 ids at any offset. The second one adds nothing new, and without
  // the progress check the loop would keep asking for more.
  for (int i = 0; i < 100; ++i) page += (i ? "," : "") + Template(i);
  page += "]}";
  fake_->ScriptTemplates(ResponseScript(200).Body(page));
  got = fetchAllPPTTemplates(ctx_);
  EXPECT_NE(got.err().Message().find("PPT catalog pagination made no progress"), std::string::npos);

  // 1,001 distinct templates are too many.
  all.push_back(Template(1000));
  fake_->SetTemplates(all);
  // Exactly 1000 templates passed above, so the limit is inclusive and the 1001st turns the whole
  // fetch into an error instead of a shortened list.
  got = fetchAllPPTTemplates(ctx_);
  EXPECT_NE(got.err().Message().find("PPT catalog exceeds 1000 templates"), std::string::npos);
}

TEST_F(ResearchToolsTest, SandboxBoundaryOfImageSlides) {
  registry_->SetSandboxRequired(true);
  struct Case {
    std::string name, args;
    bool sandbox, identity;
    std::string want;  // found in the result
  };
  // The need for a sandbox depends on the arguments: a remote reference runs without one even when
  // the registry requires it, while a local one needs both a workspace and an identity. The first
  // two cases lack one of these and are refused.
  const std::vector<Case> cases = {
      {"local, no sandbox", R"({"img_urls":["a.png"]})", false, false,
       "refusing to execute workspace tool \"img2pptx\" without a sandbox workspace"},
      {"local, no identity", R"({"img_urls":["a.png"]})", true, false,
       "refusing to execute workspace tool \"img2pptx\" without tenant and session identity"},
      {"remote only", R"({"img_urls":["https://h/a.png"]})", false, false, "\"task_id\": \"s-1\""},
      {"local in the sandbox", R"({"img_urls":["a.png"]})", true, true, "\"task_id\": \"s-1\""},
  };
  // The result is a bare JSON string, not an object; it is still taken as the task id and shown as
  // "task_id".
  fake_->ScriptCall("img2pptx", FakeResearchService::Success("img2pptx", R"("s-1")"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = ctx_;
    if (c.sandbox) ctx = WithSandboxWorkspace(ctx, std::make_shared<FolderWorkspace>(dir_));
    if (c.identity) ctx = WithSandboxIdentity(ctx, {.UserID = "u1", .SessionID = "s1"});
    std::string text = Run("img2pptx", c.args, &ctx);
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
  }
  // In the sandbox the image was read through the workspace and uploaded.
  EXPECT_EQ(fake_->RequestsTo("/objects/*").size(), 1u);
  EXPECT_EQ(fake_->RequestsTo("/objects/*")[0].body, png_);
  // A local registry runs a local reference on the host.
  registry_->SetSandboxRequired(false);
  EXPECT_NE(Run("img2pptx", R"({"img_urls":["a.png"]})").find("\"task_id\": \"s-1\""),
            std::string::npos);
}

TEST(ResearchToolsFormatTest, Results) {
  // An empty raw text is named as such, but an empty list is a real answer of web_search and is
  // shown. For web_fetch both null and an empty string mean a page without content.
  EXPECT_EQ(formatVuverurureResult("web_search", ""), "web_search: (empty result)");
  EXPECT_EQ(formatVuverurureResult("web_search", "[]"), "[]");
  EXPECT_EQ(formatVuverurureResult("web_fetch", "null"), "web_fetch: (empty content)");
  EXPECT_EQ(formatVuverurureResult("web_fetch", "\"\""), "web_fetch: (empty content)");
  EXPECT_EQ(formatVuverurureResult("x", R"({"a":[1]})"), "{\n  \"a\": [\n    1\n  ]\n}");
  // Without a task id in it, an image_gen result is no started task and is shown as plain indented
  // JSON.
  EXPECT_EQ(formatVuverurureResult("image_gen", R"({"nothing":1})"), "{\n  \"nothing\": 1\n}");
  EXPECT_NE(formatVuverurureResult("img2pptx", R"({"taskId":"k"})").find("\"task_id\": \"k\""),
            std::string::npos);
  EXPECT_EQ(formatVuverurureResult("x", "not json"), "not json");
  EXPECT_EQ(firstNonEmpty({" ", " a "}), "a");
}

}  // namespace
}  // namespace quelt::tools
