/*
 * Drives typed and plain handlers through a test registry and checks the text, parts, flag and
 * error that come back. Returns makes a handler with a fixed outcome, AdaptTypedTool turns it into
 * a plain one, and the typed, plain and approved paths of the registry then call it. The last test
 * calls an adapted handler directly, with no sink in its context.
 */
#include "tools/typed_result.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include "base/base64.h"
#include "tools/registry.h"
#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

using testing::CountingTool;
using testing::NewTestRegistry;
using testing::Schema;

provider::ContentPart ImagePart(std::string url) {
  return provider::ContentPart{.Type = "image_url", .ImageURL = provider::ImageURL{url, "high"}};
}

// A PNG data URL too wide for a model: the image input compression scales it down.
std::string WidePNGDataURL() {
  // Three bytes per pixel make 2600 * 20 * 3 = 156000 bytes; the last argument of the writer,
  // width * 3, is the row stride in bytes.
  const int width = 2600, height = 20;
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3, 0x7f);
  std::string png;
  stbi_write_png_to_func(
      [](void* out, void* data, int size) {
        // Appending keeps the PNG whole even if the writer delivers it in several pieces.
        static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
      },
      &png, width, height, 3, pixels.data(), width * 3);
  return "data:image/png;base64," + base64::StdEncoding.EncodeToString(png);
}

// Both values are captured by copy, so one handler gives the same outcome on each of the three
// calls a case makes.
TypedToolFunc Returns(Result result, Error err = Error()) {
  return [result, err](const Context&, const ToolArguments&) { return TypedResult{result, err}; };
}

TEST(TypedResultTest, ResultsThroughTheChain) {
  const provider::ContentPart remote = ImagePart("https://example.com/a.png");
  const provider::ContentPart text_part{.Type = "text", .Text = "caption"};
  struct Case {
    std::string name;
    Result tool_result;
    Error tool_err;
    Result want;
  };
  const Error boom = NewError("boom");
  // The first case already carries the prefix and must not get a second one. The second returns
  // IsError as false, so the true it expects comes from the error alone.
  const Case cases[] = {
      {"failure flag without error keeps the text",
       {"[tool_error] own text", {}, true},
       Error(),
       {"[tool_error] own text", {}, true}},
      {"error with text and parts",
       {"render failed", {remote, text_part}, false},
       boom,
       {"[tool_error]\nrender failed", {remote, text_part}, true}},
      {"success with parts",
       {"two pages", {remote}, false},
       Error(),
       {"two pages", {remote}, false}},
  };
  for (const Case& c : cases) {
    auto r = NewTestRegistry();
    r->RegisterReadOnly("t", "", Schema(), AdaptTypedTool(Returns(c.tool_result, c.tool_err)));
    TypedResult got = r->ExecuteTyped(Background(), "t", "{}");
    EXPECT_EQ(got.result, c.want) << c.name;
    EXPECT_EQ(got.err, c.tool_err) << c.name;
    // The plain chain sees the text alone.
    EXPECT_EQ(r->Execute(Background(), "t", "{}").text, c.want.Text) << c.name;
    EXPECT_EQ(r->ExecuteApprovedTyped(Background(), "t", "{}").result, c.want) << c.name;
  }
}

TEST(TypedResultTest, PlainToolsAndRefusals) {
  auto r = NewTestRegistry();
  CountingTool t;
  r->Register("plain", "", Schema(), t.Fn("text"));
  PreparedTypedExecution prepared = r->PrepareTypedExecution(Background(), "plain", "{}");
  ASSERT_TRUE(prepared.run);
  TypedResult got = prepared.run(Background());
  EXPECT_EQ(got.result, (Result{"text", {}, false}));

  // The tool was registered with Register, not RegisterReadOnly, so after this switch the same
  // call is refused while it is being prepared and has no run function.
  r->SetMode("readonly");
  prepared = r->PrepareTypedExecution(Background(), "plain", "{}");
  EXPECT_FALSE(prepared.run);
  EXPECT_TRUE(prepared.result.IsError);
  EXPECT_TRUE(prepared.result.Text.starts_with("[tool_error]\n当前为只读模式"));
  EXPECT_TRUE(prepared.result.ContentParts.empty());
  EXPECT_EQ(prepared.err.Message(), "permission denied: readonly mode");
}

TEST(TypedResultTest, ImagePartsAreCompressed) {
  const std::string wide = WidePNGDataURL();
  const provider::ContentPart remote = ImagePart("https://example.com/a.png");
  auto r = NewTestRegistry();
  r->RegisterReadOnly("render", "", Schema(),
                      AdaptTypedTool(Returns({"page", {ImagePart(wide), remote}, false})));
  TypedResult got = r->ExecuteTyped(Background(), "render", "{}");
  // The number of parts that compression yields is left open, so the remote image is looked for at
  // the back instead of at index 1.
  ASSERT_GE(got.result.ContentParts.size(), 2u);
  ASSERT_TRUE(got.result.ContentParts[0].ImageURL.has_value());
  EXPECT_NE(got.result.ContentParts[0].ImageURL->URL, wide);
  EXPECT_TRUE(got.result.ContentParts[0].ImageURL->URL.starts_with("data:image/"));
  EXPECT_EQ(got.result.ContentParts.back(), remote);
}

// The parts and the true failure flag have nowhere to go without a sink: the text comes through
// and the error stays empty.
TEST(TypedResultTest, AdaptedToolWithoutSinkGivesItsText) {
  ToolFunc fn = AdaptTypedTool(Returns({"only text", {ImagePart("https://x")}, true}));
  TextResult out = fn(Background(), ToolArguments("{}"));
  EXPECT_EQ(out.text, "only text");
  EXPECT_FALSE(out.err);
}

}  // namespace
}  // namespace quelt::tools
