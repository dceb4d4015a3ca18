#include "termui/viewport.h"

#include <gtest/gtest.h>

namespace quelt::termui {
namespace {

LineBlock Block(int n, const std::string& tag) {
  auto v = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < n; ++i) v->push_back(tag + std::to_string(i));
  return v;
}

TEST(Viewport, BlocksReadAsOneContent) {
  Viewport vp;
  vp.SetSize(10, 3);
  vp.SetBlocks({Block(2, "a"), Block(0, "e"), nullptr, Block(3, "b")});
  EXPECT_EQ(vp.TotalLines(), 5);
  EXPECT_EQ(vp.Line(1), "a1");
  EXPECT_EQ(vp.Line(2), "b0");
  EXPECT_EQ(vp.Line(5), "");
  vp.SetYOffset(1);
  EXPECT_EQ(vp.View(), "a1\nb0\nb1");
  vp.GotoBottom();
  EXPECT_EQ(vp.YOffset(), 2);
  // A wide line is cut to the width; short content is padded with empty lines.
  vp.SetLines({"0123456789abc"});
  EXPECT_EQ(vp.View(), "0123456789\n\n");
}

// Content given for later behaves as if it had been set at once; a burst of changes builds once
// while the view follows the bottom, or while a floor of the lines shows the view stays put.
TEST(Viewport, LaterContentKeepsTheScrollRules) {
  Viewport vp;
  vp.SetSize(10, 4);
  int builds = 0, lines = 10, floor = 0;
  auto later = [&] {
    vp.SetContentLater(
        [&] {
          ++builds;
          return std::vector<LineBlock>{Block(lines, "l")};
        },
        [&] { return floor; });
  };
  later();
  EXPECT_EQ(builds, 0);
  EXPECT_EQ(vp.TotalLines(), 10);
  EXPECT_EQ(builds, 1);
  // At the bottom: five changes, one build, at the bottom of the last content.
  for (int i = 0; i < 5; ++i) {
    lines += 3;
    later();
  }
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(vp.View(), "l21\nl22\nl23\nl24");
  EXPECT_EQ(builds, 2);
  EXPECT_TRUE(vp.AtBottom());

  // Scrolled up with no floor: each change is built at once and the line stays.
  vp.SetYOffset(5);
  lines = 30;
  later();
  EXPECT_EQ(builds, 3);
  EXPECT_EQ(vp.YOffset(), 5);
  // With a floor below the view: the changes wait and still keep the line.
  floor = 20;
  lines = 40;
  later();
  lines = 45;
  later();
  EXPECT_EQ(builds, 3);
  EXPECT_EQ(vp.YOffset(), 5);
  EXPECT_EQ(builds, 4);
  EXPECT_FALSE(vp.AtBottom());

  // Content shrinking under the view clamps it to the bottom at once, and the next change then
  // follows the bottom.
  floor = 0;
  vp.SetYOffset(30);
  lines = 8;
  later();
  EXPECT_EQ(builds, 5);
  lines = 50;
  later();
  EXPECT_EQ(vp.YOffset(), 46);
  EXPECT_EQ(builds, 6);

  // Content set directly replaces what was pending.
  later();
  vp.SetLines({"x"});
  EXPECT_FALSE(vp.ContentPending());
  EXPECT_EQ(vp.TotalLines(), 1);
  EXPECT_EQ(builds, 6);
}

}  // namespace
}  // namespace quelt::termui
