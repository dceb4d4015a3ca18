/*
 * Checks the renderer by feeding the bytes it returns to a virtual terminal and comparing what
 * that screen shows with rows worked out straight from the frame. One test runs random frames
 * through size changes, one looks at how little is written and where the cursor lands, and one
 * redraws frames below earlier output without the alternate screen. The bytes must reach the
 * screen in the order they were rendered, since a later render may write only what differs from
 * the one before.
 */
#include "termui/renderer.h"

#include <gtest/gtest.h>

#include <random>

#include "termui/text.h"
#include "termui/vterm_screen_for_test.h"

namespace quelt::termui {
namespace {
using testing::VtermScreen;

// What the screen must show for a frame: its last height lines, each cut to the width.
std::vector<std::string> Expected(const std::string& frame, int width, int height) {
  std::vector<std::string> lines = Lines(frame);
  if (static_cast<int>(lines.size()) > height) {
    lines.erase(lines.begin(), lines.end() - height);
  }
  std::vector<std::string> out;
  for (int r = 0; r < height; ++r) {
    // Rows past the end of the frame are expected empty, and trailing blanks are dropped so that
    // only visible text is compared.
    std::string l = r < static_cast<int>(lines.size()) ? StripEscapes(Cut(lines[r], width)) : "";
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out.push_back(l);
  }
  return out;
}

std::string RandomFrame(std::mt19937& rng) {
  static const char* kPieces[] = {"word",
                                  " ",
                                  "日本",
                                  "\x1b[1m",
                                  "\x1b[0m",
                                  "é",
                                  "👍",
                                  "—",
                                  "\x1b[31m",
                                  "x",
                                  "long-long-long-token"};
  // Up to 39 lines, more than the tallest screen used below (24 rows), so some frames need
  // clipping; 0 lines gives an empty frame. Styles may be left open at a line's end.
  int lines = static_cast<int>(rng() % 40);
  std::string f;
  for (int i = 0; i < lines; ++i) {
    if (i) f += '\n';
    int n = static_cast<int>(rng() % 12);
    for (int j = 0; j < n; ++j) f += kPieces[rng() % std::size(kPieces)];
  }
  return f;
}

TEST(Renderer, ScreenEqualsTheLastFrameCutAndClipped) {
  // The fixed seed repeats the same frames on each run, so a reported step can be reproduced.
  std::mt19937 rng(7);
  int width = 30, height = 12;
  VtermScreen screen(width, height);
  Renderer r;
  r.SetAltScreen(true);
  r.Resize(width, height);
  // Autowrap is switched off along with the move to the alternate screen, so a full-width line
  // cannot spill onto the next row.
  screen.Feed("\x1b[?1049h\x1b[?7l");
  for (int step = 0; step < 300; ++step) {
    // Steps 49, 99 and so on change the size to 10-49 columns and 5-24 rows; screen and renderer
    // must agree before the next render.
    if (step % 50 == 49) {
      width = 10 + static_cast<int>(rng() % 40);
      height = 5 + static_cast<int>(rng() % 20);
      screen.Resize(width, height);
      r.Resize(width, height);
    }
    std::string frame = RandomFrame(rng);
    screen.Feed(r.Render(frame, std::nullopt));
    ASSERT_EQ(screen.Rows(), Expected(frame, width, height)) << "step " << step;
  }
}

TEST(Renderer, WritesOnlyChangedLinesAndPlacesTheCursor) {
  VtermScreen screen(20, 5);
  Renderer r;
  r.SetAltScreen(true);
  r.Resize(20, 5);
  screen.Feed(r.Render("a\nb\nc", CursorPos{2, 1}));
  std::string bytes = r.Render("a\nB\nc", CursorPos{2, 1});
  screen.Feed(bytes);
  EXPECT_EQ(bytes.find('a'), std::string::npos);
  EXPECT_NE(bytes.find('B'), std::string::npos);
  EXPECT_EQ(screen.Row(1), "B");
  EXPECT_EQ(screen.CursorPos().row, 2);
  EXPECT_EQ(screen.CursorPos().col, 1);
  EXPECT_TRUE(screen.CursorVisible());
  EXPECT_EQ(r.Render("a\nB\nc", CursorPos{2, 1}), "");  // nothing changed: nothing written
  // A tall frame keeps its bottom lines; the cursor row moves with the clipping.
  screen.Feed(r.Render("1\n2\n3\n4\n5\n6\n7", CursorPos{6, 0}));
  // Seven lines on five rows lose the first two, so the cursor's frame row 6 lands on screen row
  // 4.
  EXPECT_EQ(screen.Row(0), "3");
  EXPECT_EQ(screen.Row(4), "7");
  EXPECT_EQ(screen.CursorPos().row, 4);
}

TEST(Renderer, InlineFrameRedrawsInPlace) {
  VtermScreen screen(20, 5);
  Renderer r;
  r.Resize(20, 5);
  screen.Feed("before\r\n");
  screen.Feed(r.Render("one line", std::nullopt));
  screen.Feed(r.Render("two lines\nsecond", std::nullopt));
  // Shrinking from two lines to one must also clear the row that held "second".
  screen.Feed(r.Render("back to one", std::nullopt));
  EXPECT_EQ(screen.Row(0), "before");
  EXPECT_EQ(screen.Row(1), "back to one");
  EXPECT_EQ(screen.Row(2), "");
  screen.Feed(r.PrintAbove("printed"));
  screen.Feed(r.Render("frame", std::nullopt));
  EXPECT_EQ(screen.Row(1), "printed");
  EXPECT_EQ(screen.Row(2), "frame");
}

}  // namespace
}  // namespace quelt::termui
