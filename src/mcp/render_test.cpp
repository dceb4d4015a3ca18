/*
 * Pins the exact texts, digests and names that rendering and naming produce. Results are built by
 * hand from content blocks, with no server involved, and compared with literal strings, so a
 * change of format shows up here. Boundaries are tested on both sides: the rendering limit and one
 * byte more, a 64-byte name and one of 65.
 */
#include "mcp/render.h"

#include <gtest/gtest.h>

#include "mcp/naming.h"

namespace quelt::mcp {
namespace {

ContentBlock TextBlock(std::string t) {
  ContentBlock b;
  b.Type = "text";
  b.Text = std::move(t);
  return b;
}

TEST(RenderForModelTest, Cases) {
  ContentBlock image;
  image.Type = "image";
  image.MIMEType = "image/png";
  image.Data = {1, 2, 3};
  // Keeps the three data bytes as well, so its case shows that a URI wins over the size and MIME
  // form.
  ContentBlock image_uri = image;
  image_uri.URI = "file:///a.png";
  ContentBlock link;
  link.Type = "resource_link";
  link.URI = "file:///l";
  ContentBlock embedded;
  embedded.Type = "resource";
  embedded.Resource = EmbeddedResource{"file:///e", "text/plain", "body", "", {}};

  struct Case {
    std::vector<ContentBlock> content;
    std::string structured;
    std::string want;
  };
  std::vector<Case> cases = {
      {{TextBlock("a"), TextBlock("b")}, "", "a\nb"},
      {{TextBlock(""), TextBlock("b")}, "", "b"},
      {{image}, "", "[image 3 bytes; MIME image/png]"},
      {{image_uri}, "", "[image file:///a.png]"},
      {{link}, "", "[resource file:///l]"},
      {{embedded}, "", "body\n[resource file:///e]"},
      {{}, "null", ""},
      {{TextBlock("t")}, "{}", "t\n[structuredContent]\n{}"},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    CallToolResult r;
    r.Content = c.content;
    r.StructuredContent.bytes = c.structured;
    EXPECT_EQ(RenderForModel(r), c.want);
  }
}

TEST(RenderForModelTest, TruncatesPastOneMiB) {
  CallToolResult r;
  r.Content = {TextBlock(std::string(kMaxRenderedBytes, 'x'))};
  // A text of exactly the limit stays whole; only the extra byte in the next case brings the cut
  // and its marker.
  EXPECT_EQ(RenderForModel(r).size(), kMaxRenderedBytes);
  r.Content = {TextBlock(std::string(kMaxRenderedBytes + 1, 'x'))};
  EXPECT_EQ(RenderForModel(r),
            std::string(kMaxRenderedBytes, 'x') + "\n... [MCP result projection truncated]");
}

TEST(ToolResultErrorTest, Texts) {
  CallToolResult empty;
  empty.IsError = true;
  EXPECT_EQ(ToolResultError(empty).Message(), "MCP tool returned isError=true");
  CallToolResult one = empty;
  // Blanks and the newline around the text are trimmed from the message. A result that renders to
  // nothing gets the fixed sentence above.
  one.Content = {TextBlock("  denied \n")};
  EXPECT_EQ(ToolResultError(one).Message(), "MCP tool failed: denied");
}

TEST(ResultDigestTest, IgnoresEnvelopeAndCoversContent) {
  CallToolResult a;
  a.Content = {TextBlock("<a>")};
  a.Meta.bytes = "null";
  CallToolResult b = a;
  // The envelope is the sole difference between a and b, so equal digests show that it is left
  // out.
  b.Envelope = ResultEnvelope{"s", "t", "d", "v", 1, "r", {}};
  EXPECT_EQ(resultDigest(a), resultDigest(b));
  // The JSON form the digest covers: "_meta" present as null, HTML characters escaped.
  EXPECT_EQ(resultDigest(a),
            Sha256Hex(R"({"content":[{"type":"text","text":"\u003ca\u003e"}],"_meta":null})"));
  CallToolResult c = a;
  c.Content[0].Text = "<b>";
  EXPECT_NE(resultDigest(a), resultDigest(c));
  CallToolResult bad = a;
  // Broken structured content makes the JSON encoding fail, and the digest falls back to that of
  // empty input.
  bad.StructuredContent.bytes = "{not json";
  EXPECT_EQ(resultDigest(bad), Sha256Hex(""));
}

TEST(ResultURIsTest, DistinctInOrder) {
  ContentBlock link;
  link.Type = "resource_link";
  link.URI = "u1";
  ContentBlock embedded;
  embedded.Type = "resource";
  // Loses to the URI of the embedded resource, so it must not appear in the list.
  embedded.URI = "ignored";
  embedded.Resource = EmbeddedResource{"u2", "", "", "", {}};
  CallToolResult r;
  // The repeated link is listed once, at its first position, and the text block adds nothing
  // because it has no URI.
  r.Content = {link, embedded, link, TextBlock("x")};
  EXPECT_EQ(resultResourceURIs(r), (std::vector<std::string>{"u1", "u2"}));
}

TEST(ToolNamingTest, Examples) {
  struct Case {
    std::string server, tool, want;
  };
  // The dot in "read.file" is not allowed and forces an alias, while the dash in "do-thing" is
  // kept. A server name is folded without causing an alias: "my-server" becomes "my_server", and
  // two three-byte characters become two underscores, which with the separators on both sides make
  // four.
  std::vector<Case> cases = {
      {"github", "create_issue", "mcp_github_create_issue"},
      {"my-server", "do-thing", "mcp_my_server_do-thing"},
      {"fs", "read.file", "mcp__quelt_alias_54378e77f2a3370486600a2c791701a0437950fe274813"},
      {std::string(30, 'a'), std::string(29, 'b'),
       "mcp_" + std::string(30, 'a') + "_" + std::string(29, 'b')},
      {"\xe4\xb8\xad\xe6\x96\x87", "list", "mcp____list"},
  };
  for (const Case& c : cases) EXPECT_EQ(prefixToolName(c.server, c.tool), c.want) << c.tool;
  // 4 + 30 + 1 + 29 = 64, the longest name that is kept; one more "b" makes 65 and gives the
  // 63-character alias.
  EXPECT_EQ(prefixToolName(std::string(30, 'a'), std::string(29, 'b')).size(), 64u);
  std::string long_name = prefixToolName(std::string(30, 'a'), std::string(30, 'b'));
  EXPECT_TRUE(long_name.starts_with(kToolAliasPrefix));
  EXPECT_EQ(long_name.size(), 63u);
  // The plain form would be "mcp__quelt_alias_x", which starts like an alias, so the size of 63
  // below shows that it was replaced by a real one.
  EXPECT_TRUE(prefixToolName("_quelt_alias", "x").starts_with(kToolAliasPrefix));
  EXPECT_EQ(prefixToolName("_quelt_alias", "x").size(), 63u);

  // This tool gets an alias, so its description has to carry the original name; the plain one
  // below keeps its text unchanged.
  ToolDef read{"read.file", "Reads.", {}, {}};
  EXPECT_EQ(mcpToolDescription("fs", read), "MCP server: fs; original tool: read.file. Reads.");
  ToolDef plain{"do-thing", "Does.", {}, {}};
  EXPECT_EQ(mcpToolDescription("my-server", plain), "Does.");
}

}  // namespace
}  // namespace quelt::mcp
