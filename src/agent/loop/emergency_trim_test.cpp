/*
 * Checks the emergency cuts against exact results: byte lengths, the messages kept and their
 * order. User, Reminder and History build the input, and several tests compare messages whole, so
 * a lost field shows up as well as a wrong text. The tests go from the cut of one text, to the cut
 * of a message list, to the full history cut and the choice of anchors. Sizes are picked so that
 * the limits come out even at 3 bytes for each estimated token.
 */
#include "agent/loop/emergency_trim.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/agentctx/token_estimate.h"

namespace quelt::agent {
namespace {

using provider::ContentPart;
using provider::Message;

Message User(std::string text) { return Message{.Role = "user", .Content = std::move(text)}; }

// Stands in for the request assembly's reminder constructor.
Message Reminder(std::string_view text) {
  Message m{.Role = "user",
            .Content = "<system-reminder>\n" + std::string(text) + "\n</system-reminder>"};
  // The flag sets this message apart from a plain user message with the same text, so comparing
  // the cut history with it also shows that the supplied constructor was used.
  m.Metadata["loop_synthetic_reminder"] = json::RawMessage("true");
  return m;
}

// A working history of n messages: a user request, then rounds of an assistant tool call and its
// result, with the message's index in every text.
std::vector<Message> History(int n) {
  std::vector<Message> out;
  for (int i = 1; i <= n; ++i) {
    const std::string tag = "#" + std::to_string(i);
    // The index modulo 4 fixes the role: 1 is a request, 2 a tool call, 3 its result, 0 a closing
    // answer. With n = 40 the requests are #1, #5, #9 and so on up to #37, which the truncation
    // test relies on.
    switch (i % 4) {
      case 1:
        out.push_back(User("request " + tag));
        break;
      case 2:
        out.push_back(Message{.Role = "assistant",
                              .Content = "working " + tag,
                              .ToolCalls = {{.ID = "call" + tag,
                                             .Type = "function",
                                             .Function = {.Name = "read_file",
                                                          .Arguments = "{\"path\":\"a.txt\"}"}}}});
        break;
      case 3:
        // A result answers the message just before it: message 3 carries call#2, the ID that
        // message 2 built from its own tag.
        out.push_back(Message{.Role = "tool",
                              .Content = "result " + tag + std::string(500, 'r'),
                              .ToolCallID = "call#" + std::to_string(i - 1),
                              .Name = "read_file"});
        break;
      default:
        out.push_back(Message{.Role = "assistant", .Content = "done " + tag});
    }
  }
  return out;
}

// Walks the text by characters, taking each length from the lead byte's high bits: 0xE2, the first
// byte of €, shifted right by 4 is 14, so 3 bytes. A stray continuation byte fits no pattern, gets
// length 0 and fails, which catches a tail that starts inside a character.
bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    const size_t len = c < 0x80         ? 1
                       : (c >> 5) == 6  ? 2
                       : (c >> 4) == 14 ? 3
                       : (c >> 3) == 30 ? 4
                                        : 0;
    // The length test must come before the loop below, which would otherwise read past the end of
    // a text cut inside its last character.
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

TEST(TrimMiddleTest, Cuts) {
  // The limits below are worked out from this size: 56 plus two line breaks is 58 bytes of
  // overhead. With a limit of 100, 42 bytes remain, 21 for the head and 21 for the tail, which
  // starts at 200 - 21 = 179. A marker of another length stops the build here.
  static_assert(kEmergencyUserTruncatedMarker.size() == 56);
  const std::string marker(kEmergencyUserTruncatedMarker);
  std::string ascii;
  for (int i = 0; i < 200; ++i) ascii += static_cast<char>('a' + i % 26);
  std::string euros;
  for (int i = 0; i < 40; ++i) euros += "€";  // 3 bytes each
  struct Case {
    const char* name;
    std::string text;
    int64_t max;
    std::string want;
  };
  // The limit of 58 is the edge: marker and line breaks alone would fill it, so the text's own
  // first 58 bytes are kept. At 62 the marker stays, though no euro fits beside it.
  const Case cases[] = {
      {"fits", std::string(20, 'x'), 20, std::string(20, 'x')},
      {"head and tail around the marker", ascii, 100,
       ascii.substr(0, 21) + "\n" + marker + "\n" + ascii.substr(179)},
      {"no room: plain prefix", ascii, 58, ascii.substr(0, 58)},
      {"zero", ascii, 0, ""},
      {"negative", ascii, -5, ""},
      // room 62 - 58 = 4: head 2 and tail 2 fall inside characters, so both shrink to nothing.
      {"never splits a character", euros, 62, "\n" + marker + "\n"},
      // room 10: head 5 keeps one euro, tail 5 keeps one.
      {"keeps whole characters", euros, 68, "€\n" + marker + "\n€"},
  };
  for (const Case& c : cases) {
    const std::string got = trimMiddle(c.text, c.max, marker);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(static_cast<int64_t>(got.size()), std::max<int64_t>(c.max, 0)) << c.name;
    EXPECT_TRUE(ValidUTF8(got)) << c.name;
  }
  EXPECT_EQ(trimMiddle(ascii, 100, marker).size(), 100u);
}

TEST(TrimLargeMessageContentTest, Cuts) {
  // Has 50000 bytes against a limit of 10000, yet must come back whole: its raw payload holds a
  // signed thinking block, and cutting Content would drop that payload.
  Message signed_thinking{.Role = "assistant", .Content = std::string(50000, 's')};
  signed_thinking.RawAssistant = json::RawMessage(
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"x"}]})");
  signed_thinking.RawProtocol = std::string(provider::kProtocolAnthropicMessages);
  Message parts_only{.Role = "user"};
  parts_only.ContentParts = {ContentPart{.Type = "text", .Text = std::string(50000, 'p')}};
  Message long_tool{.Role = "tool", .Content = std::string(30000, 't'), .ToolCallID = "c1"};
  long_tool.ToolResultParts = {ContentPart{.Type = "text", .Text = "x"}};
  // A raw payload alone does not protect a message. This one has no signed thinking in it, so the
  // message is cut and the payload goes.
  long_tool.RawAssistant = json::RawMessage("{}");
  long_tool.RawProtocol = "openai_chat_completions";
  const Message short_user = User("short");

  {
    const std::vector<Message> input = {signed_thinking, parts_only, short_user};
    const auto [out, changed] = trimLargeMessageContent(input, 10000);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out, input);
  }
  {
    const std::vector<Message> input = {short_user, long_tool, signed_thinking};
    const auto [out, changed] = trimLargeMessageContent(input, 10000);
    ASSERT_TRUE(changed);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], short_user);
    EXPECT_EQ(out[2], signed_thinking);
    const Message& cut = out[1];
    EXPECT_EQ(cut.Content.size(), 10000u);
    EXPECT_NE(
        cut.Content.find("\n[tool message content truncated from 30000 chars to fit context]\n"),
        std::string::npos);
    EXPECT_TRUE(cut.RawAssistant.empty());
    EXPECT_TRUE(cut.RawProtocol.empty());
    EXPECT_TRUE(cut.ToolResultParts.empty());
    EXPECT_EQ(cut.ToolCallID, "c1");
    EXPECT_EQ(input[1], long_tool);  // the input stays as it was
  }
  {
    const std::vector<Message> input = {long_tool};
    // A limit of 0 turns the message cut off, whereas trimMiddle with 0 returns an empty text.
    const auto [out, changed] = trimLargeMessageContent(input, 0);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out, input);
  }
}

TEST(EmergencyTruncateHistoryTest, KeepsTailAnchorsAndReminder) {
  const std::vector<Message> sixteen = History(16);
  // 16 messages with a tail of 16 is the longest list that gets neither anchor nor reminder.
  EXPECT_EQ(emergencyTruncateHistory(sixteen, 16, Reminder), sixteen);

  const std::vector<Message> forty = History(40);
  const std::vector<Message> out = emergencyTruncateHistory(forty, 16, Reminder);
  // The tail (messages 25 to 40) holds four requests: #25, #29, #33, #37; one place is left, for
  // the newest earlier request, #21.
  ASSERT_EQ(out.size(), 1u + 1u + 16u);
  EXPECT_EQ(out[0], forty[20]);
  EXPECT_EQ(out[1],
            Reminder("[Earlier conversation context was omitted by the harness because the "
                     "request exceeded the context budget. The last 16 messages are preserved "
                     "below. If needed, inspect files or logs again before continuing.]"));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[2 + i], forty[24 + i]) << i;
  EXPECT_EQ(forty, History(40));
}

// Which messages of the dropped part became anchors, by their Content, oldest first.
std::vector<std::string> AnchorTexts(const std::vector<Message>& older,
                                     const std::vector<Message>& tail) {
  std::vector<std::string> out;
  for (const Message& m : emergencyUserAnchors(older, tail)) out.push_back(m.Content);
  return out;
}

TEST(EmergencyUserAnchorsTest, Selection) {
  const Message assistant{.Role = "assistant", .Content = "ok"};
  auto users = [](std::initializer_list<const char*> texts) {
    std::vector<Message> out;
    for (const char* t : texts) out.push_back(User(t));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Message> older;
    std::vector<Message> tail;
    std::vector<std::string> want;
  };
  // Requests are compared without their outer spaces. In the third case the tail's t1, t1, t2, t3
  // count as three, which leaves two places for a and b, and the older "  t1  " is dropped as a
  // copy.
  const Case cases[] = {
      {"five requests in the tail leave no place",
       users({"a", "b"}),
       users({"t1", "t2", "t3", "t4", "t5"}),
       {}},
      {"three in the tail: the two newest earlier ones, oldest first",
       users({"a", "b", "c", "d"}),
       users({"t1", "t2", "t3"}),
       {"c", "d"}},
      {"a request repeated in the tail counts once and keeps its older copy out",
       users({"a", "b", "  t1  "}),
       users({"t1", "t1", "t2", "t3"}),
       {"a", "b"}},
      {"repeats in the dropped part take no place",
       users({"a", "b", "b", "b"}),
       users({"t1", "t2", "t3"}),
       {"a", "b"}},
      {"system-written and reminder messages are never anchors",
       {User("real"), User(std::string(kBackgroundTaskDoneMarker) + " task 7 ended"),
        User(std::string(kGoalAutoContinueMarker) + " go on"),
        User("note <system-reminder>x</system-reminder>"), User("   "), assistant},
       {assistant},
       {"real"}},
  };
  for (const Case& c : cases) EXPECT_EQ(AnchorTexts(c.older, c.tail), c.want) << c.name;
}

TEST(EmergencyUserAnchorsTest, TokenAllowance) {
  auto keeps_ends = [](const std::string& cut, const std::string& original) {
    return cut.starts_with(original.substr(0, 100)) &&
           cut.ends_with(original.substr(original.size() - 100)) &&
           cut.find(kEmergencyUserTruncatedMarker) != std::string::npos;
  };
  std::string huge;
  // The running alphabet makes the first and last 100 bytes differ, so keeps_ends can tell a head
  // from a tail.
  for (int i = 0; i < 40000; ++i) huge += static_cast<char>('a' + i % 26);

  // The 40000-byte request alone takes the whole allowance: 30000 bytes, 10000 tokens.
  std::vector<Message> anchors = emergencyUserAnchors(std::vector{User("older"), User(huge)}, {});
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_EQ(anchors[0].Content.size(), 30000u);
  EXPECT_TRUE(keeps_ends(anchors[0].Content, huge));

  // A 15000-byte request (5000 tokens) leaves 5000 tokens, so the huge one before it gets 15000
  // bytes, and nothing after that.
  const std::string medium(15000, 'm');
  anchors = emergencyUserAnchors(std::vector{User("oldest"), User(huge), User(medium)}, {});
  ASSERT_EQ(anchors.size(), 2u);
  EXPECT_EQ(anchors[0].Content.size(), 15000u);
  EXPECT_TRUE(keeps_ends(anchors[0].Content, huge));
  EXPECT_EQ(anchors[1].Content, medium);
  // 5000 tokens from each of the two anchors use up the allowance exactly, so "oldest" finds
  // nothing left.
  EXPECT_EQ(agentctx::EstimateTokens(anchors), 10000);
}

TEST(EmergencyUserAnchorsTest, LongTextPartBecomesTextOnly) {
  Message with_image{.Role = "user"};
  with_image.ContentParts = {
      ContentPart{.Type = "text", .Text = std::string(40000, 'q')},
      ContentPart{.Type = "image_url",
                  .ImageURL = provider::ImageURL{.URL = "data:image/png;base64,AAAA"}}};
  // 100 tokens at 3 bytes each give 300 bytes. The text came from a part but ends up in Content,
  // with no parts left.
  const Message cut = truncateEmergencyUserMessage(with_image, 100);
  EXPECT_TRUE(cut.ContentParts.empty());
  EXPECT_EQ(cut.Content.size(), 300u);
  EXPECT_NE(cut.Content.find(kEmergencyUserTruncatedMarker), std::string::npos);

  const Message small = User("fits");
  EXPECT_EQ(truncateEmergencyUserMessage(small, 100), small);
  // An allowance of 0 leaves the message as it is, long text and image included.
  EXPECT_EQ(truncateEmergencyUserMessage(with_image, 0), with_image);
}

}  // namespace
}  // namespace quelt::agent
