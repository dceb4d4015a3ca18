/*
 * Runs EscapeXMLText over a table of inputs and compares each result byte for byte with the
 * expected text.
 */
#include "textutil/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::textutil {
namespace {

TEST(XMLTest, EscapeXMLText) {
  struct Case {
    std::string in, want;
  };
  // The explicit length 5 keeps the NUL inside the third input, where a plain literal would end;
  // both control characters become U+FFFD.
  const Case cases[] = {
      {"/Fonts & <Co> \"q\" 'a'", "/Fonts &amp; &lt;Co&gt; &#34;q&#34; &#39;a&#39;"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {std::string("x\x01y\0z", 5), "x\xEF\xBF\xBDy\xEF\xBF\xBDz"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},                                  // U+FFFE is not allowed
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // kept as is
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeXMLText(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace quelt::textutil
