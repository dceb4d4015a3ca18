// The transcript in the viewport: entries rendered once and kept as lines, a frame reading only
// what it shows, and the scroll rules of a refresh while a reply streams.
#include <gtest/gtest.h>

#include "frontend/tui/model.h"
#include "termui/text.h"

namespace quelt::tui {
namespace {

class TranscriptView : public ::testing::Test {
 protected:
  TranscriptView() : m(nullptr, "chat_1_abcdef01", "fake-model", "confirm") {
    m.clock = &clock;
    m.Update(termui::WindowSizeMsg{80, 24});
    for (int i = 0; i < 200; ++i) {
      m.history.push_back(turn{"you", "question " + std::to_string(i), "", {}});
      m.history.push_back(turn{"agent",
                               "## Answer " + std::to_string(i) +
                                   "\n\nSome *prose* here.\n\n```python\ndef f(x):\n    return "
                                   "x\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |",
                               "",
                               {}});
      m.history.push_back(turn{"tool_ok", "exec ls  →  ok", "", {}});
    }
    m.history.push_back(turn{"agent", "", "", {}});
    m.refreshViewport();
  }

  // The viewport's lines against the same window of the whole transcript drawn at once.
  void ExpectWindowMatchesFullRender() {
    std::vector<std::string> all = termui::Lines(m.renderHistory());
    int y = m.viewport.YOffset(), h = m.viewport.Height();
    std::vector<std::string> want;
    for (int i = y; i < y + h; ++i) {
      want.push_back(i < static_cast<int>(all.size()) ? termui::Cut(all[static_cast<size_t>(i)], 80)
                                                      : "");
    }
    EXPECT_EQ(termui::Lines(m.viewport.View()), want) << "at line " << y;
  }

  void Stream(const std::string& piece) {
    m.history.back().content += piece;
    m.refreshViewport();
  }

  FakeClock clock;
  model m;
};

TEST_F(TranscriptView, AStreamedReplyRendersOnlyItsOwnEntryAndFollowsTheBottom) {
  std::vector<termui::LineBlock> before = m.historyBlocks();
  for (int i = 0; i < 40; ++i) Stream("word" + std::to_string(i) + (i % 10 == 9 ? "\n\n" : " "));
  EXPECT_TRUE(m.viewport.AtBottom());
  ExpectWindowMatchesFullRender();
  std::vector<termui::LineBlock> after = m.historyBlocks();
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i + 1 < after.size(); ++i) {
    ASSERT_EQ(before[i].get(), after[i].get()) << "block " << i << " was drawn again";
  }
  EXPECT_NE(before.back().get(), after.back().get());
}

TEST_F(TranscriptView, AViewScrolledUpKeepsItsLineWhileTheReplyGrows) {
  m.Update(termui::KeyMsg{"pgup"});
  m.Update(termui::KeyMsg{"pgup"});
  int y = m.viewport.YOffset();
  ASSERT_FALSE(m.viewport.AtBottom());
  for (int i = 0; i < 30; ++i) Stream("more text that keeps coming\n\n");
  EXPECT_EQ(m.viewport.YOffset(), y);
  ExpectWindowMatchesFullRender();
  // Back at the bottom, the next piece is followed again.
  m.Update(termui::KeyMsg{"ctrl+end"});
  Stream("the end");
  EXPECT_TRUE(m.viewport.AtBottom());
  EXPECT_NE(m.viewport.View().find("the end"), std::string::npos);
  // A resize draws every entry at the new width.
  m.Update(termui::WindowSizeMsg{50, 20});
  std::vector<std::string> all = termui::Lines(m.renderHistory());
  for (const auto& l : all) ASSERT_LE(termui::StringWidth(l), 50) << l;
  EXPECT_TRUE(m.viewport.AtBottom());
}

TEST_F(TranscriptView, ClearingTheTranscriptShowsTheWelcomeAgain) {
  m.Update(termui::KeyMsg{"ctrl+l"});
  EXPECT_NE(termui::StripEscapes(m.viewport.View()).find(">_ Quelt"), std::string::npos);
  EXPECT_TRUE(m.viewport.AtTop());
}

// A long reply is drawn by its top-level pieces; the pieces must give what the whole text gives.
TEST(LongReplies, PiecesRenderAsTheWholeText) {
  const char* bodies[] = {
      "# Title\n\nA paragraph with *emphasis*\nand a soft break.\n\n> quoted\n>\n> more\n\n",
      "- one\n\n- two\n\n  still two\n\n- three\n\n1. first\n\n2. second\n\n",
      "```python\ndef f():\n\nreturn 1\n~~~\n\nnot a new block\n```\n\nafter\n\n",
      "~~~\n```\n\nx\n~~~\n\n---\n\n- [ ] task\n- [x] done\n\n",
      "Text\n\n    indented code\n\n    more code\n\nEnd of part.\n\n",
  };
  for (const char* body : bodies) {
    std::string src;
    while (src.size() < 12 * 1024) src += body;
    src += "tail words";
    Result<std::string> whole = termui::RenderMarkdown(src, tuiMarkdownStyle(), 60);
    ASSERT_TRUE(whole.ok());
    markdown md;
    EXPECT_EQ(md.renderText(src, 60), trimTrailingSpace(trimBlankLines(*whole))) << body;
    EXPECT_GT(markdownChunks(src).size(), 10u) << body;
    // Again from the kept pieces, with one more piece streamed in.
    src += " and more\n\nnew paragraph";
    whole = termui::RenderMarkdown(src, tuiMarkdownStyle(), 60);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(md.renderText(src, 60), trimTrailingSpace(trimBlankLines(*whole))) << body;
  }
}

}  // namespace
}  // namespace quelt::tui
