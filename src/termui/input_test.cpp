/*
 * Checks the parser by turning its messages into one short string and comparing that with the
 * expected text. ParseAll feeds a whole input and flushes it, which suits the table of single
 * sequences. The other tests drive Feed and Flush themselves, because they are about where reads
 * are cut, when bytes are held and how a long paste is gathered.
 */
#include "termui/input.h"

#include <gtest/gtest.h>

namespace quelt::termui {
namespace {

// One line per message: "key:<name>", "paste:<text>", "focus", "blur", "mouse:<b>,<a>,x,y".
std::string Describe(const std::vector<Msg>& msgs) {
  // Messages are joined with '|', so a wrong count or order shows up in the comparison as well as
  // a wrong name.
  std::string out;
  for (const auto& m : msgs) {
    if (!out.empty()) out += '|';
    if (const auto* k = std::any_cast<KeyMsg>(&m)) {
      out += (k->paste ? "paste:" : "key:") + k->name;
    } else if (m.type() == typeid(FocusMsg)) {
      out += "focus";
    } else if (m.type() == typeid(BlurMsg)) {
      out += "blur";
    } else if (const auto* mm = std::any_cast<MouseMsg>(&m)) {
      out += "mouse:" + std::to_string(static_cast<int>(mm->button)) + "," +
             std::to_string(static_cast<int>(mm->action)) + "," + std::to_string(mm->x) + "," +
             std::to_string(mm->y);
    }
  }
  return out;
}

std::string ParseAll(std::string_view bytes) {
  InputParser p;
  std::vector<Msg> msgs = p.Feed(bytes);
  // Without the flush, inputs such as a lone Esc or "\xff" would stay held and give no message.
  for (auto& m : p.Flush()) msgs.push_back(std::move(m));
  return Describe(msgs);
}

TEST(InputParser, Table) {
  // The "\x1b" "a" entry is two literals because a hex escape takes every hex digit that follows:
  // "\x1ba" would be a single escape.
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"a", "key:a"},
      {"abc", "key:abc"},
      {" ", "key:space"},
      {"≤", "key:≤"},
      {"\r", "key:enter"},
      {"\t", "key:tab"},
      {"\n", "key:ctrl+j"},
      {"\x7f", "key:backspace"},
      {"\x08", "key:backspace"},
      {"\x01", "key:ctrl+a"},
      {"\x1a", "key:ctrl+z"},
      {"\x03", "key:ctrl+c"},
      {"\x1b", "key:esc"},
      {"\x1b"
       "a",
       "key:alt+a"},
      {"\x1b,", "key:alt+,"},
      {"\x1b\r", "key:alt+enter"},
      {"\x1b[A", "key:up"},
      {"\x1bOB", "key:down"},
      {"\x1b[1;3A", "key:alt+up"},
      {"\x1b\x1b[A", "key:alt+up"},
      {"\x1b[1;5H", "key:ctrl+home"},
      {"\x1b[1;5F", "key:ctrl+end"},
      {"\x1b[Z", "key:shift+tab"},
      {"\x1b[5~", "key:pgup"},
      {"\x1b[6~", "key:pgdown"},
      {"\x1b[3~", "key:delete"},
      {"\x1bOP", "key:f1"},
      {"\x1b[15~", "key:f5"},
      {"\x1b[H", "key:home"},
      {"\x1b[4~", "key:end"},
      {"\x1b[I", "focus"},
      {"\x1b[O", "blur"},
      {"\x1b[<0;5;3M", "mouse:1,0,4,2"},
      {"\x1b[<0;5;3m", "mouse:1,1,4,2"},
      {"\x1b[<32;6;3M", "mouse:1,2,5,2"},
      {"\x1b[<64;1;1M", "mouse:4,0,0,0"},
      {"\x1b[<65;1;1M", "mouse:5,0,0,0"},
      {"\x1b[200~line1\r\nline2\rline3\x1b[201~", "paste:line1\nline2\nline3"},
      {"\x1b[200~\r\x1b[201~", "paste:\n"},
      {"\x1b[99;99X", ""},                  // unknown: dropped
      {"\x1b[1\x01x", "key:ctrl+a|key:x"},  // broken: dropped up to the stray byte
      {"\xff", "key:\xEF\xBF\xBD"},
      {"\x1b]11;rgb:0/0/0\a", ""},  // a terminal reply
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAll(c.bytes), c.want) << c.bytes;
}

TEST(InputParser, SplitReadsGiveTheSameMessages) {
  std::string all = "x\x1b[1;5H≤\x1b[200~a\r\nb\x1b[201~\x1b[<64;2;3M\x1b[Zy";
  std::string want = ParseAll(all);
  // Tries each cut inside the input, including those within the three bytes of "≤" and within both
  // paste markers. There is no Flush between the two reads, as if the second came before the wait
  // ran out.
  for (size_t cut = 1; cut < all.size(); ++cut) {
    InputParser p;
    std::vector<Msg> msgs = p.Feed(all.substr(0, cut));
    for (auto& m : p.Feed(all.substr(cut))) msgs.push_back(std::move(m));
    for (auto& m : p.Flush()) msgs.push_back(std::move(m));
    // Typed text split by the read may come as two messages; the keys are the same.
    std::string got = Describe(msgs);
    EXPECT_NE(got.find("key:ctrl+home"), std::string::npos) << cut;
    EXPECT_NE(got.find("paste:a\nb"), std::string::npos) << cut;
    EXPECT_NE(got.find("key:shift+tab"), std::string::npos) << cut;
    EXPECT_NE(got.find("mouse:4,0,1,2"), std::string::npos) << cut;
    // An "esc" here would mean that a sequence cut after its first byte was given up instead of
    // being held.
    EXPECT_EQ(got.find("esc"), std::string::npos) << cut;
  }
  // The exact order is compared only for the uncut input, where text cannot be divided.
  EXPECT_EQ(want, "key:x|key:ctrl+home|key:≤|paste:a\nb|mouse:4,0,1,2|key:shift+tab|key:y");
}

TEST(InputParser, LoneEscWaitsAndAltNeedsNoWait) {
  InputParser p;
  EXPECT_TRUE(p.Feed("\x1b").empty());
  EXPECT_TRUE(p.Pending());
  EXPECT_EQ(Describe(p.Flush()), "key:esc");
  EXPECT_FALSE(p.Pending());
  // Both bytes come in one read, so the key is known at once, without Flush.
  EXPECT_EQ(Describe(p.Feed("\x1bq")), "key:alt+q");
  EXPECT_EQ(Describe(p.Feed("\x1b")), "");
  // The Esc held from the previous call joins with "[B" into one arrow key.
  EXPECT_EQ(Describe(p.Feed("[B")), "key:down");
}

TEST(InputParser, LargePasteIsOneMessage) {
  std::string body;
  // 65536 pieces of 16 bytes make 1 MiB. Each '\r' stands alone and becomes one '\n', so the text
  // keeps its length, which the size check below relies on.
  for (int i = 0; i < (1 << 20) / 16; ++i) body += "0123456789abcde\r";
  InputParser p;
  std::vector<Msg> msgs;
  std::string all = "\x1b[200~" + body + "\x1b[201~";
  // 4093 is not a multiple of 16, so the reads end at shifting places within the repeated piece.
  for (size_t pos = 0; pos < all.size(); pos += 4093) {
    for (auto& m : p.Feed(all.substr(pos, 4093))) msgs.push_back(std::move(m));
  }
  ASSERT_EQ(msgs.size(), 1u);
  const auto& k = std::any_cast<const KeyMsg&>(msgs[0]);
  EXPECT_TRUE(k.paste);
  EXPECT_EQ(k.runes.size(), body.size());
  EXPECT_EQ(k.runes.find('\r'), std::string::npos);
  // An Esc in the text would mean that part of a marker had leaked into the paste.
  EXPECT_EQ(k.runes.find("\x1b"), std::string::npos);
}

}  // namespace
}  // namespace quelt::termui
