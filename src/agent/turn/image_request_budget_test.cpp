/*
 * Checks the two image cuts, the folding of text-only tool results and the byte count on small
 * made-up conversations. The helpers build messages whose image URLs are plain runs of one letter,
 * since the code under test looks at a URL's length and not at its meaning. Kept turns a result
 * into a string with one character per message, so a table row can state the expected cut at a
 * glance.
 */
#include "agent/turn/image_request_budget.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::agent {
namespace {

using provider::ContentPart;
using provider::Message;

constexpr int64_t KiB = 1024;

// The default fill gives equal images for equal sizes; pass another letter where a comparison must
// tell them apart.
ContentPart Image(int64_t bytes, char fill = 'x') {
  return ContentPart{.Type = "image_url",
                     .ImageURL = provider::ImageURL{.URL = std::string(bytes, fill)}};
}

ContentPart TextPart(std::string text) {
  return ContentPart{.Type = "text", .Text = std::move(text)};
}

// One user message per image, oldest first.
std::vector<Message> UserImages(int n, int64_t bytes) {
  std::vector<Message> out;
  for (int i = 0; i < n; ++i) {
    Message m{.Role = "user"};
    // The image sits at part index 1, behind its label, and tests that look at a replaced part
    // rely on that position.
    m.ContentParts = {TextPart("shot " + std::to_string(i)),
                      Image(bytes, static_cast<char>('a' + i))};
    out.push_back(std::move(m));
  }
  return out;
}

// Which messages still carry their image.
std::string Kept(const std::vector<Message>& messages) {
  std::string out;
  // Each message is measured alone, so the string reads oldest to newest: "--I" means that just
  // the newest of three kept its image.
  for (const Message& m : messages) out += requestImageBytes({m}) > 0 ? 'I' : '-';
  return out;
}

TEST(ImageRequestBudgetTest, Budget) {
  struct Case {
    const char* name;
    int images;
    int64_t bytes;
    imageRequestBudget budget;
    std::string kept;
  };
  // In the strict row a chunk holds 1024 KiB, so two images of 600 KiB do not share one; the last
  // two chunks add up to 1200 KiB, within 2048, and both stay. In the last row half of maxImages
  // is 0 and is raised to 1, giving three chunks; the last two hold 2 images against a limit of 1,
  // so one chunk stays.
  const Case cases[] = {
      {"ten fit", 10, 100 * KiB, defaultImageRequestBudget, "IIIIIIIIII"},
      {"eleventh makes chunks 5, 5, 1", 11, 100 * KiB, defaultImageRequestBudget, "-----IIIIII"},
      {"strict keeps the newest two", 4, 600 * KiB, strictImageRequestBudget, "--II"},
      {"larger than the budget", 1, 3 * 1024 * KiB, strictImageRequestBudget, "-"},
      {"one image per chunk at most", 3, 10, imageRequestBudget{.maxBytes = 1000, .maxImages = 1},
       "--I"},
  };
  for (const Case& c : cases) {
    const std::vector<Message> input = UserImages(c.images, c.bytes);
    const std::vector<Message> before = input;
    ImageCut cut = applyImageRequestBudget(input, c.budget);
    EXPECT_EQ(Kept(cut.Or(input)), c.kept) << c.name;
    EXPECT_EQ(cut.omitted, static_cast<int>(std::count(c.kept.begin(), c.kept.end(), '-')))
        << c.name;
    // A list must come back exactly when something was cut, since callers read a missing list as
    // "send the input".
    EXPECT_EQ(cut.messages.has_value(), cut.omitted > 0) << c.name;
    EXPECT_EQ(input, before) << c.name;
  }
}

TEST(ImageRequestBudgetTest, CutImagesBecomeNotesAndDropTheRawPayload) {
  std::vector<Message> input = UserImages(3, 10);
  // Message 0 is the oldest and loses its image, so its raw form no longer matches its parts and
  // both raw fields must be emptied.
  input[0].RawProtocol = "anthropic_messages";
  input[0].RawAssistant = json::RawMessage(R"({"content":[]})");
  ImageCut cut = applyImageRequestBudget(input, {.maxBytes = 1000, .maxImages = 1});
  ASSERT_TRUE(cut.messages);
  const Message& first = (*cut.messages)[0];
  // The count stays 2 because folding applies to ToolResultParts; a user message keeps its note as
  // a separate part.
  ASSERT_EQ(first.ContentParts.size(), 2u);
  EXPECT_EQ(first.ContentParts[1], TextPart(std::string(kImageBudgetCutText)));
  EXPECT_TRUE(first.RawAssistant.empty());
  EXPECT_TRUE(first.RawProtocol.empty());
  EXPECT_EQ((*cut.messages)[2], input[2]);
}

TEST(ImageRequestBudgetTest, SettledToolImages) {
  const auto history = [](int64_t newer_tokens) {
    Message tool{.Role = "tool", .ToolCallID = "c1", .Name = "read_file"};
    tool.ToolResultParts = {TextPart("chart.png"), Image(100)};
    Message user{.Role = "user"};
    user.ContentParts = {Image(100)};  // attached by the user: never settled
    // The text is sized at three characters per token, so 95997 characters stand for 31999 tokens
    // and 96000 for 32000. A change to the token estimate has to be followed here, or the two
    // histories no longer fall on either side of the limit.
    Message newer{.Role = "assistant", .Content = std::string(newer_tokens * 3, 'n')};
    return std::vector<Message>{user, tool, newer};
  };
  const std::vector<Message> below = history(31999);
  EXPECT_FALSE(omitSettledToolImages(below).messages);

  const std::vector<Message> at = history(32000);
  ImageCut cut = omitSettledToolImages(at);
  ASSERT_TRUE(cut.messages);
  EXPECT_EQ(cut.omitted, 1);
  const Message& tool = (*cut.messages)[1];
  EXPECT_TRUE(tool.ToolResultParts.empty());
  // The label and the note were the tool's two parts; with no image left they are joined by a
  // newline and moved into the empty content.
  EXPECT_EQ(tool.Content, "chart.png\n" + std::string(kSettledToolImageText));
  // The user's message is older than the tool's and so has even more conversation after it, yet it
  // must come back unchanged.
  EXPECT_EQ((*cut.messages)[0], at[0]);
  // The stored history is untouched, so building twice gives the same request.
  EXPECT_EQ(*omitSettledToolImages(at).messages, *cut.messages);
}

TEST(ImageRequestBudgetTest, FoldTextOnlyToolParts) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<ContentPart> parts;
    std::string want_content;
    size_t want_parts;
  };
  // The first row also shows that an empty text part adds no blank line: "a", "" and "b" give
  // "a\nb".
  const Case cases[] = {
      {"empty content", "", {TextPart("a"), TextPart(""), TextPart("b")}, "a\nb", 0},
      {"content without the text", "top", {TextPart("a")}, "top\n\na", 0},
      {"content holding the text", "see a here", {TextPart("a")}, "see a here", 0},
      {"an image stays", "head", {TextPart("a"), Image(5)}, "head", 2},
  };
  for (const Case& c : cases) {
    std::vector<Message> messages = {Message{.Role = "tool", .Content = c.content}};
    messages[0].ToolResultParts = c.parts;
    foldTextOnlyToolParts(messages, {0});
    EXPECT_EQ(messages[0].Content, c.want_content) << c.name;
    EXPECT_EQ(messages[0].ToolResultParts.size(), c.want_parts) << c.name;
  }
}

TEST(ImageRequestBudgetTest, RequestImageBytes) {
  Message m{.Role = "tool"};
  m.ContentParts = {Image(7), TextPart("t"), ContentPart{.Type = "image_url"}};
  m.ToolResultParts = {Image(5), ContentPart{.Type = "text", .ImageURL = provider::ImageURL{}}};
  // Each message counts 7 + 5 = 12 bytes, and the list holds it twice. The part without an
  // ImageURL and the text part with an empty one add nothing.
  EXPECT_EQ(requestImageBytes({m, m}), 24);
  EXPECT_EQ(requestImageBytes({}), 0);
}

}  // namespace
}  // namespace quelt::agent
