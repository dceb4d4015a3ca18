/*
 * Checks the tag parser with a table of whole texts, then the attribute reader alone on values
 * that never close. The table pairs accepted tags with near misses, and a refused text must leave
 * every field empty, not just ok false.
 */
#include "agent/turn/attachment_display_tag.h"

#include <gtest/gtest.h>

namespace quelt::agent {
namespace {

TEST(AttachmentDisplayTagTest, ParsesTagsOnTheFirstLine) {
  struct Case {
    const char* text;
    bool ok;
    const char* kind;
    const char* name;
    const char* path;
  } cases[] = {
      {R"(<attachment kind="file" name="a.txt" path="/w/a.txt">)", true, "file", "a.txt",
       "/w/a.txt"},
      {"  <attachment kind=\"folder\" name=\"d\" path=\"/w/d\">\nbody", true, "folder", "d",
       "/w/d"},
      {R"(<image name="p\u00e9.png" path="/w/p.png">)", true, "image", "p\xc3\xa9.png", "/w/p.png"},
      {R"(<image name="a\"b" path=unquoted>)", true, "image", "a\"b", ""},
      {R"(<image name="bad\q" path="x">)", true, "image", "bad\\q", "x"},
      {R"(<attachment kind="image" name="a" path="b">)", false, "", "", ""},
      {R"(<attachment name="a" path="b">)", false, "", "", ""},
      {"text before\n<image name=\"a\">", false, "", "", ""},
      {"<imagename=\"a\">", false, "", "", ""},
  };
  // The unquoted path and the bad escape show that a faulty value does not refuse the tag: the
  // first gives an empty path, the second keeps its backslash.
  for (const auto& c : cases) {
    AttachmentDisplayTag tag = parseAttachmentDisplayTag(c.text);
    EXPECT_EQ(tag.ok, c.ok) << c.text;
    EXPECT_EQ(tag.kind, c.kind) << c.text;
    EXPECT_EQ(tag.name, c.name) << c.text;
    EXPECT_EQ(tag.path, c.path) << c.text;
  }
}

// One value has an opening quote but no closing one, the other has nothing after the equals sign;
// neither may read past the end of the line.
TEST(AttachmentDisplayTagTest, UnclosedValueIsEmpty) {
  EXPECT_EQ(parseQuotedTagAttr(R"(<image name="open)", "name"), "");
  EXPECT_EQ(parseQuotedTagAttr(R"(<image name=)", "name"), "");
}

}  // namespace
}  // namespace quelt::agent
