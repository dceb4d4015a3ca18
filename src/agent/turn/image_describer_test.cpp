/*
 * Runs the image and sandbox preparation against an in-memory uploader and sandbox that record
 * their calls, so the tests can check which files were touched as well as what came back. The
 * history tests compare whole messages, and run the same input with the flag set to true to show
 * that it then passes unchanged. The attachment tests pin the order of work: runtime first, then
 * one upload after another up to the first failure; the sandbox tests do the same for reads.
 */
#include "agent/turn/image_describer.h"

#include <gtest/gtest.h>

#include <map>

#include "agent/testing/attachment_test_util.h"
#include "agent/turn/user_message.h"
#include "base/base64.h"
#include "base/format.h"
#include "tools/context_values.h"

namespace quelt::agent {
namespace {

using protocol::Attachment;
using provider::ContentPart;
using provider::Message;
using testing::AttachmentFilesTest;
using testing::MakePNG;

ContentPart TextPart(std::string text) { return {.Type = "text", .Text = std::move(text)}; }
// A blank url gives a part that has an ImageURL but no address, a different case from a part
// without ImageURL.
ContentPart Image(std::string url) {
  return {.Type = "image_url", .ImageURL = provider::ImageURL{std::move(url), "high"}};
}

class FakeUploader : public ImageReferenceUploader {
 public:
  Result<std::string> UploadImageReference(const Context&, const HalvikAIAuth& auth,
                                           std::string_view path) override {
    // Recorded before the failure, so calls counts attempts and not successes.
    calls.push_back({auth, std::string(path)});
    if (fail) return NewError("boom");
    // The base name alone makes the address, so two uploads of shot.png get the same one.
    return "https://cdn.example/" + filepath::Base(path);
  }
  std::vector<std::pair<HalvikAIAuth, std::string>> calls;
  bool fail = false;
};

// ReadFile serves the files map and notes each path it is asked for, found or not. The other
// operations fail, so code that strayed into them would show up as an error.
class FakeSandbox : public tools::SandboxWorkspace {
 public:
  Result<tools::SandboxCommandResult> Exec(const Context&, std::string_view) override {
    return NewError("not here");
  }
  Result<std::string> ListDir(const Context&, std::string_view) override {
    return NewError("not here");
  }
  Result<std::string> ReadFile(const Context&, std::string_view path) override {
    reads.push_back(std::string(path));
    auto it = files.find(std::string(path));
    if (it == files.end()) return NewError("no such file");
    return it->second;
  }
  Error Remove(const Context&, std::string_view) override { return NewError("not here"); }
  Error WriteFile(const Context&, std::string_view, std::string_view) override {
    return NewError("not here");
  }
  std::map<std::string, std::string> files;
  std::vector<std::string> reads;
};

TEST(StripImagesTest, Messages) {
  // The label is a text part, so dropping the image beside it leaves the label in the flattened
  // text.
  const ContentPart label = TextPart("<image name=\"a\" path=\"https://h/a.png\">");
  const json::RawMessage raw(R"({"x":1})");
  struct Case {
    std::string name;
    Message in;
    Message want;
    bool removed;
  };
  // A want without raw fields expects them cleared, which happens when parts were dropped or
  // flattened; the plain answer keeps its own. The flattened a, empty, b gives "a\nb" with removed
  // false, since removed reports dropped images and not changed messages.
  const Case cases[] = {
      {"tool result text and image merge into content",
       {.Role = "tool",
        .Content = "ran",
        .RawAssistant = raw,
        .RawProtocol = "p",
        .ToolResultParts = {TextPart("page 1"), Image("data:image/png;base64,AA")}},
       {.Role = "tool", .Content = "ran\n\npage 1"},
       true},
      {"tool text extending the content replaces it",
       {.Role = "tool", .Content = "ran", .ToolResultParts = {TextPart("ran\nmore"), Image("u")}},
       {.Role = "tool", .Content = "ran\nmore"},
       true},
      {"tool text already in the content",
       {.Role = "tool", .Content = "x page y", .ToolResultParts = {TextPart("page"), Image("u")}},
       {.Role = "tool", .Content = "x page y"},
       true},
      {"tool result image with a non-text part kept",
       {.Role = "tool", .ToolResultParts = {Image("u"), {.Type = "audio"}}},
       {.Role = "tool", .ToolResultParts = {{.Type = "audio"}}},
       true},
      {"URL image dropped, its label stays",
       {.Role = "user",
        .ContentParts = {TextPart("hi"), label, Image("https://h/a.png")},
        .RawAssistant = raw},
       {.Role = "user", .Content = "hi\n" + label.Text},
       true},
      {"text-only parts are flattened even with nothing dropped",
       {.Role = "user",
        .ContentParts = {TextPart("a"), TextPart(""), TextPart("b")},
        .RawProtocol = "p"},
       {.Role = "user", .Content = "a\nb"},
       false},
      {"image parts without a URL stay",
       {.Role = "user", .ContentParts = {TextPart("a"), {.Type = "image_url"}, Image("  ")}},
       {.Role = "user", .ContentParts = {TextPart("a"), {.Type = "image_url"}, Image("  ")}},
       false},
      {"image dropped beside a part that is not text",
       {.Role = "user",
        .Content = "c",
        .ContentParts = {Image("u"), {.Type = "audio"}},
        .RawAssistant = raw},
       {.Role = "user", .ContentParts = {{.Type = "audio"}}},
       true},
      {"plain content untouched",
       {.Role = "assistant", .Content = "answer", .RawAssistant = raw},
       {.Role = "assistant", .Content = "answer", .RawAssistant = raw},
       false},
  };
  for (const Case& c : cases) {
    // With no flag and a model name the facts do not know, the model counts as text-only.
    StrippedMessages got = stripImagesForTextModel("unknown-model", {c.in}, std::nullopt);
    // Fatal, because the next line indexes the list.
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0], c.want) << c.name;
    EXPECT_EQ(got.removed, c.removed) << c.name;
    // A model that takes images gets everything as it was.
    StrippedMessages kept = stripImagesForTextModel("unknown-model", {c.in}, true);
    EXPECT_EQ(kept.messages[0], c.in) << c.name;
    EXPECT_FALSE(kept.removed) << c.name;
  }
}

TEST(StripImagesTest, ModelFactsDecideWithoutFlag) {
  const std::vector<Message> in = {{.Role = "user", .ContentParts = {Image("https://h/a")}}};
  // The first call is decided by the model facts, the second by the flag.
  EXPECT_TRUE(stripImagesForTextModel("no-such-model", in, std::nullopt).removed);
  EXPECT_TRUE(stripImagesForTextModel("gpt-4o", in, false).removed);
}

class TextModelImagesTest : public AttachmentFilesTest {
 protected:
  // prepare_runtime stays empty, so attachments reach the upload step unchanged. The token acct
  // marks the agent's login, to tell it from one set in a context.
  TextModelImageServices Services() {
    return {.uploader = uploader_, .account = [] { return HalvikAIAuth{.Token = "acct"}; }};
  }
  std::shared_ptr<FakeUploader> uploader_ = std::make_shared<FakeUploader>();
};

TEST_F(TextModelImagesTest, LocalImagesAreUploaded) {
  const std::string png = Write("shot.png", MakePNG(2, 2));
  // The first two are uploaded, the second because its path names an image although its kind is
  // file. The third already has an address in its path, with the scheme in upper case, and
  // notes.txt is no image.
  const std::vector<Attachment> in = {
      {.Kind = "image", .Path = png, .Name = "shot"},
      {.Kind = "file", .Path = png},
      {.Kind = "image", .Path = "HTTPS://h/x.png"},
      {.Kind = "file", .Path = "notes.txt"},
  };
  Result<std::vector<Attachment>> got =
      prepareImageAttachmentsForTextModel(Background(), Services(), "m", in, false);
  ASSERT_TRUE(got.ok());
  const std::string url = "https://cdn.example/shot.png";
  EXPECT_EQ(*got,
            (std::vector<Attachment>{{.Kind = "image", .URL = url, .Path = url, .Name = "shot"},
                                     {.Kind = "file", .URL = url, .Path = url},
                                     in[2],
                                     in[3]}));
  // The same file is uploaded twice: addresses are not shared between attachments of one list.
  ASSERT_EQ(uploader_->calls.size(), 2u);
  EXPECT_EQ(uploader_->calls[0].first.Token, "acct");
  EXPECT_EQ(uploader_->calls[0].second, png);

  // The message shows the uploaded address in the URL label.
  Message msg = buildUserMessageForWorkspace("", {(*got)[0]}, "");
  ASSERT_EQ(msg.ContentParts.size(), 2u);
  EXPECT_TRUE(msg.ContentParts[0].Text.starts_with(
      Sprintf("<image name=\"shot\" path=%q source=\"url\">", url)));

  // The account of the turn's context wins over the agent's login.
  Context ctx = WithHalvikAIAuth(Background(), HalvikAIAuth{.Token = "web-user"});
  ASSERT_TRUE(prepareImageAttachmentsForTextModel(ctx, Services(), "m", {in[0]}, false).ok());
  // back() is the call just made, after the two from the first preparation.
  EXPECT_EQ(uploader_->calls.back().first.Token, "web-user");
}

TEST_F(TextModelImagesTest, NothingToDoOrFailures) {
  // The paths need not exist, since the fake uploader never opens them.
  const std::vector<Attachment> local = {{.Kind = "image", .Path = "a.png", .Name = "a"},
                                         {.Kind = "image", .Path = "b.png", .Name = "b"}};
  // A model that takes images: nothing is uploaded.
  EXPECT_EQ(*prepareImageAttachmentsForTextModel(Background(), Services(), "m", local, true),
            local);
  EXPECT_TRUE(uploader_->calls.empty());

  // The first failed upload fails the whole list.
  uploader_->fail = true;
  Result<std::vector<Attachment>> failed =
      prepareImageAttachmentsForTextModel(Background(), Services(), "m", local, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.err().Message(), "upload \"a\": boom");
  // One attempt, the failed one for a.png; b.png is not tried.
  EXPECT_EQ(uploader_->calls.size(), 1u);

  // The runtime's preparation runs first and its error is returned as it is.
  const Error refused = NewError("cloud attachments require a bound sandbox workspace");
  TextModelImageServices services = Services();
  services.prepare_runtime = [&](const Context&, std::vector<Attachment>) {
    return Result<std::vector<Attachment>>(refused);
  };
  // Passing true shows that the runtime's refusal comes even for a model that would need no
  // upload.
  EXPECT_EQ(prepareImageAttachmentsForTextModel(Background(), services, "m", local, true).err(),
            refused);
}

TEST(SandboxPathTest, Checks) {
  const std::string relative = "cloud attachments must use a sandbox-relative path";
  const std::string escapes = "cloud attachment path escapes the sandbox workspace";
  // The second string is the cleaned path or the error text. The depth counts, not the presence of
  // dots: a/../b stays inside and gives b, while a/../../x climbs one level out.
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/hosts", relative}, {"~/a", relative},      {"~", relative}, {"  ", relative},
      {"../x", escapes},        {"a/../../x", escapes}, {"..", escapes}, {"a/../b", "b"},
      {" ./a ", "a"},           {"a//b/", "a/b"},
  };
  for (const auto& [value, want] : cases) {
    Result<std::string> got = safeSandboxAttachmentPath(value);
    EXPECT_EQ(got.ok() ? *got : got.err().Message(), want) << value;
  }
}

TEST(SandboxAttachmentsTest, Preparation) {
  auto sandbox = std::make_shared<FakeSandbox>();
  const std::string png = MakePNG(2, 2);
  // big.png holds 20 * 1024 * 1024 + 1 = 20971521 bytes, which must lie above
  // kMaxImageAttachmentBytes; it is no image either, so the size error shows that size is tested
  // before type.
  sandbox->files = {
      {"out/p.png", png}, {"big.png", std::string(20971521, 'x')}, {"notes.bin", "plain"}};
  const Context ctx = tools::WithSandboxWorkspace(Background(), sandbox);
  struct Case {
    std::string name;
    Attachment in;
    std::string want;  // the prepared attachment as JSON, or the error
  };
  const Case cases[] = {
      {"sandbox image inlined",
       {.Kind = "image", .Path = "./out/p.png", .Name = "p"},
       Sprintf(R"({"kind":"image","url":"data:image/png;base64,%s","path":"out/p.png","name":"p"})",
               base64::StdEncoding.EncodeToString(png))},
      {"HTTPS in upper case",
       {.Kind = " image ", .URL = " HTTPS://h/a.png "},
       R"({"kind":" image ","url":" HTTPS://h/a.png ","path":"HTTPS://h/a.png"})"},
      {"folder becomes a reference",
       {.Source = conversation::AttachmentSource{.SessionID = "s"},
        .Kind = "folder",
        .URL = "x",
        .Path = "src/",
        .Name = "src"},
       R"({"source":{"execution_target":"","session_id":"s","account_id":""},"kind":"file_ref",)"
       R"("path":"src","name":"src"})"},
      {"plain http refused",
       {.Kind = "image", .URL = "http://h/a.png"},
       "cloud image attachment URL must use HTTPS"},
      {"URL without host refused",
       {.Kind = "image", .URL = "https:///a.png"},
       "cloud image attachment URL must use HTTPS"},
      {"unreadable image",
       {.Kind = "image", .Path = "gone.png"},
       "read sandbox image attachment \"gone.png\": no such file"},
      {"too large",
       {.Kind = "image", .Path = "big.png"},
       "sandbox image attachment \"big.png\" is too large"},
      {"not an image",
       {.Kind = "image", .Path = "notes.bin"},
       "sandbox image attachment \"notes.bin\" has an unsupported type"},
      {"absolute file",
       {.Kind = "file", .Path = "/etc/passwd"},
       "cloud attachments must use a sandbox-relative path"},
      {"other kind", {.Kind = " song "}, "unsupported cloud attachment kind \"song\""},
  };
  for (const Case& c : cases) {
    Result<std::vector<Attachment>> got = prepareSandboxAttachments(ctx, {c.in});
    // Result and error share one string, so a case that fails unexpectedly shows its message in
    // the comparison.
    std::string text = got.ok() ? json::Marshal(got->at(0)).value_or("") : got.err().Message();
    EXPECT_EQ(text, c.want) << c.name;
  }
  // The first failure fails the whole list, and nothing after it is read.
  sandbox->reads.clear();
  EXPECT_FALSE(
      prepareSandboxAttachments(ctx, {{.Kind = "song"}, {.Kind = "image", .Path = "out/p.png"}})
          .ok());
  EXPECT_TRUE(sandbox->reads.empty());
  // Without a sandbox the list passes as it is.
  const std::vector<Attachment> local = {{.Kind = "file", .Path = "/etc/hosts"}};
  // The absolute path would be refused in a sandbox; here it shows that no path check runs.
  EXPECT_EQ(*prepareSandboxAttachments(Background(), local), local);
}

}  // namespace
}  // namespace quelt::agent
