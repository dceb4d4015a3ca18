/*
 * Checks the XML reader on short documents held in memory. The helper tokens() flattens a whole
 * token stream into one string, so that names, attributes, order and the final error can be
 * checked by a single comparison. One test covers well-formed and malformed input, one covers
 * entity references, and the last drives the reader by hand to see where DecodeElementText() and
 * Skip() leave it.
 */
#include "archive/xml_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::archive {
namespace {

// The tokens of doc as one line each: "<ns|local a=v>", "</local>", "'text'"; or the error.
std::string tokens(const std::string& doc) {
  // Declared before the reader, which keeps a pointer to it, and so destroyed after it.
  BytesSource src(doc);
  Result<std::unique_ptr<XMLReader>> r = XMLReader::New(&src);
  if (!r.ok()) return "error: " + r.err().Message();
  std::string out;
  for (;;) {
    Result<XMLToken> t = (*r)->Next();
    // Tokens read before a failure stay in front of the error text, so a test can also see what
    // had been delivered by then.
    if (!t.ok()) return Is(t.err(), ErrEOF) ? out : out + "error: " + t.err().Message();
    switch (t->kind) {
      case XMLToken::Kind::kStart:
        out += "<" + t->name.space + "|" + t->name.local;
        for (const XMLAttr& a : t->attrs)
          out += " " + a.name.space + "|" + a.name.local + "=" + a.value;
        out += ">";
        break;
      case XMLToken::Kind::kEnd:
        out += "</" + t->name.local + ">";
        break;
      case XMLToken::Kind::kCharData:
        out += "'" + t->text + "'";
        break;
      default:
        break;
    }
  }
}

// The expected string shows several rules at once: prefixes are replaced by URIs, xmlns
// declarations vanish from the attributes, an attribute without a prefix has an empty namespace,
// &amp; is decoded, the empty w:br gives a start and an end, the comment leaves no trace, and
// CDATA arrives as plain text.
TEST(XMLReaderTest, Tokens) {
  EXPECT_EQ(
      tokens(
          R"(<?xml version="1.0"?><w:d xmlns:w="urn:w" xmlns:r="urn:r"><w:t r:id="x" plain="y"> a &amp; b </w:t><w:br/><!-- c --><![CDATA[<raw>]]></w:d>)"),
      "<urn:w|d><urn:w|t urn:r|id=x |plain=y>' a & b '</t><urn:w|br></br>'<raw>'</d>");
  // Malformed documents fail with an error value.
  for (const char* bad : {"<a><b></a>", "<a>", "<a>&undeclared;</a>", "not xml"}) {
    EXPECT_NE(tokens(bad).find("error: XML syntax error"), std::string::npos) << bad;
  }
}

TEST(XMLReaderTest, EntitiesAreNeverSubstituted) {
  // A DTD-declared entity, an external one and a nested expansion: each reference is an error
  // and nothing is read from outside.
  for (const char* doc :
       {R"(<!DOCTYPE a [<!ENTITY e "expanded">]><a>&e;</a>)",
        R"(<!DOCTYPE a [<!ENTITY e SYSTEM "file:///etc/passwd">]><a>&e;</a>)",
        R"(<!DOCTYPE a [<!ENTITY x "xx"><!ENTITY y "&x;&x;&x;&x;">]><a>&y;</a>)"}) {
    const std::string got = tokens(doc);
    // The error must be there, and the two checks after it make sure no replacement text leaked
    // into the tokens: "expanded" is the value of the first entity, and "root:" would come from
    // the file named by the second.
    EXPECT_NE(got.find("error: "), std::string::npos) << doc << " gave " << got;
    EXPECT_EQ(got.find("expanded"), std::string::npos) << got;
    EXPECT_EQ(got.find("root:"), std::string::npos) << got;
  }
}

TEST(XMLReaderTest, ElementTextAndSkip) {
  const std::string doc =
      R"(<a><t>one <i>inner</i>two</t><skip><x><y/></x>text</skip><t/><z>after</z></a>)";
  BytesSource src(doc);
  auto r = XMLReader::New(&src);
  ASSERT_TRUE(r.ok());
  XMLReader& x = **r;
  // The document has no whitespace between its tags, so each Next() here lands directly on the
  // expected start tag.
  ASSERT_EQ(x.Next()->name.local, "a");
  ASSERT_EQ(x.Next()->name.local, "t");
  EXPECT_EQ(x.DecodeElementText().value_or("?"), "one two");
  // Finding skip here proves that DecodeElementText() consumed the end tag of t and nothing beyond
  // it.
  ASSERT_EQ(x.Next()->name.local, "skip");
  EXPECT_TRUE(x.Skip().ok());
  // Skip() must likewise stop just after its own end tag, despite the nested and empty elements
  // inside.
  ASSERT_EQ(x.Next()->name.local, "t");
  // For the empty <t/> the queued end token comes at once, so the text is empty and the element
  // after it is left untouched.
  EXPECT_EQ(x.DecodeElementText().value_or("?"), "");
  Result<XMLToken> z = x.Next();
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->name.local, "z");
}

}  // namespace
}  // namespace quelt::archive
