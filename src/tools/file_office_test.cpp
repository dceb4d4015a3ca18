// The DOCX and PPTX text of read_file, over packages written by Python's zipfile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "testutil/temp_home.h"
#include "tools/context_values.h"
#include "tools/file_docx.h"
#include "tools/file_pptx.h"
#include "tools/registry.h"
#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

// The default namespace of the generated documents; kWStrict stands for the other one that
// isDOCXWordName accepts.
constexpr const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kWStrict = "http://purl.oclc.org/ooxml/wordprocessingml/main";

// Writes a zip of the parts given as name, content pairs (argv after the path), with the size of
// a part named in QUELT_UNDERSTATE patched down to 10 bytes in the central directory.
constexpr const char* kMakeZip = R"(
import os, struct, sys, zipfile
path, parts = sys.argv[1], sys.argv[2:]
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(0, len(parts), 2):
        data = parts[i + 1]
        if data.startswith('@zeros:'): data = '<a>' + ' ' * int(data[7:]) + '</a>'
        if data.startswith('@pres:'):
            n = int(data[6:])
            data = ('<p:presentation xmlns:p="urn:p" xmlns:r="%s"><p:sldIdLst>' % R +
                    ''.join('<p:sldId id="%d" r:id="rId%d"/>' % (255 + i, i) for i in range(1, n + 1)) +
                    '</p:sldIdLst></p:presentation>')
        if data.startswith('@rels:'):
            data = ('<Relationships xmlns="urn:rels">' +
                    ''.join('<Relationship Id="rId%d" Type="x/slide" Target="slides/s.xml"/>' % i
                            for i in range(1, int(data[6:]) + 1)) + '</Relationships>')
        z.writestr(parts[i], data)
lie = os.environ.get('QUELT_UNDERSTATE')
if lie:
    data = bytearray(open(path, 'rb').read())
    i = data.find(b'PK\x01\x02')
    while i >= 0:
        n = struct.unpack_from('<H', data, i + 28)[0]
        if data[i + 46:i + 46 + n] == lie.encode(): struct.pack_into('<I', data, i + 24, 10)
        i = data.find(b'PK\x01\x02', i + 4)
    open(path, 'wb').write(data)
)";

// Gives each test a fresh home with a workspace folder, ws, and a registry over it. Packages are
// written to ws and then read by bare name, so the tests also pass through the registry's path
// resolution.
class OfficeTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
    // An Error converts to true when it holds a failure, hence ASSERT_FALSE on calls that should
    // succeed.
    ASSERT_FALSE(MkdirAll(home_->Join("ws")));
    ASSERT_FALSE(MkdirAll(home_->Join("sys")));
    registry_ = NewRegistry(home_->Join("sys"), home_->Join("ws"), {WithoutHostPersistence()});
  }
  // Writes the package ws/name; its bytes.
  std::string Package(const std::string& name, const std::vector<std::string>& parts,
                      const std::string& understate = "") {
    // The script sees the path as its first argument and the parts after it as name, content
    // pairs, so parts must have an even length. Contents too large for a command line are passed
    // as markers such as @zeros:17000000, which the script expands itself.
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kMakeZip, home_->Join("ws/" + name)};
    argv.insert(argv.end(), parts.begin(), parts.end());
    Command py(argv);
    // Set just for packages that should lie: the named part keeps its real data but declares 10
    // bytes.
    if (!understate.empty()) py.Setenv("QUELT_UNDERSTATE", understate);
    quelt::Result<std::string> out = py.CombinedOutput(Background());
    // A non-fatal check, since ASSERT cannot be used in a function that returns a value. Two parts
    // of the same name draw just a warning from zipfile, so such packages are still written.
    EXPECT_TRUE(out.ok()) << out.err().Message();
    return ReadFile(home_->Join("ws/" + name)).value_or("");
  }
  // Wraps body in a document whose w prefix is bound to ns, so the same body can be tried in
  // either namespace.
  std::string DOCX(const std::string& name, const std::string& body, const char* ns = kW) {
    return Package(name, {"word/document.xml",
                          Sprintf(R"(<?xml version="1.0"?><w:document xmlns:w="%s"><w:body>%s)"
                                  R"(</w:body></w:document>)",
                                  ns, body)});
  }
  // Folds success and failure into one string, so that a table of cases can compare both with
  // plain equality. The defaults ask for the first 2000 lines, more than the documents here have.
  std::string ReadDOCX(const std::string& name, int64_t offset = 1, int64_t limit = 2000) {
    quelt::Result<std::string> r = readDOCXFile(Background(), *registry_, name, offset, limit);
    return r.ok() ? *r : "error: " + r.err().Message();
  }
  // The same folding for presentations, with a fixed page.
  std::string ReadPPTX(const std::string& name, const Context& ctx = Background()) {
    quelt::Result<std::string> r = readPPTXFile(ctx, *registry_, name, 1, 2000);
    return r.ok() ? *r : "error: " + r.err().Message();
  }
  // Declared before registry_, so it is destroyed after it and the folders outlast the fixture's
  // hold on the registry.
  std::unique_ptr<testutil::TempHome> home_;
  std::shared_ptr<Registry> registry_;
};

// Repeated here because the original is local to file_docx.cpp; a change of the wording there has
// to be made here too.
constexpr const char* kDOCXPreamble =
    "DOCX extracted body text (table cells separated by tabs). Comments are not included: use "
    "review_docx (find_tools by name if needed) for comments with anchored original passages and "
    "review validation. Images, equations, headers/footnotes and page layout are not included; "
    "inspect visually when needed.\n";

// A paragraph around ready-made markup; nothing is escaped, so callers pass well-formed XML.
std::string p(const std::string& runs) { return "<w:p>" + runs + "</w:p>"; }
// A run with a single text element. The attribute marks spaces at the ends as significant, as in
// "kept ". The text goes in unescaped, so it must not contain < or &.
std::string r(const std::string& text) {
  return R"(<w:r><w:t xml:space="preserve">)" + text + "</w:t></w:r>";
}

// Compares the whole answer for each body: preamble, header with line count and archive size, and
// numbered lines.
TEST_F(OfficeTextTest, DOCXText) {
  // Two paragraphs in one cell have to come out on one line, joined by a space: "c1 c2".
  const std::string cell2 = "<w:tc>" + p(r("c1")) + p(r("c2")) + "</w:tc>";
  // A cell that holds a table of two rows, the first with two cells. The inner rows must not
  // become lines of their own; they end up inside the outer cell's text.
  const std::string nested = "<w:tc><w:tbl><w:tr><w:tc>" + p(r("n1")) + "</w:tc><w:tc>" +
                             p(r("n2")) + "</w:tc></w:tr><w:tr><w:tc>" + p(r("n3")) +
                             "</w:tc></w:tr></w:tbl></w:tc>";
  struct Case {
    const char* name;
    std::string body;
    // Each line ends with a newline, as extractDOCXText writes it; line numbers and header are
    // added further down.
    std::string want;  // the extracted text
  };
  const Case cases[] = {
      {"heading, table, closing",
       p(r("Title")) + "<w:tbl><w:tr><w:tc>" + p(r("a")) + "</w:tc><w:tc>" + p(r("b")) +
           "</w:tc></w:tr><w:tr><w:tc>" + p(r("c")) + "</w:tc><w:tc>" + p(r("d")) +
           "</w:tc></w:tr></w:tbl>" + p(r("End")),
       "Title\na\tb\nc\td\nEnd\n"},
      {"break at the end and a tab", p(r("x") + "<w:r><w:tab/><w:t>y</w:t><w:br/></w:r>"),
       "x\ty\n\n"},
      {"tracked changes, drawings, pictures, custom tab stops",
       p("<w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>" + r("kept ") +
         "<w:del><w:r><w:delText>gone</w:delText><w:t>gone</w:t></w:r></w:del>" + "<w:ins>" +
         r("inserted") + "</w:ins>" + "<w:moveFrom>" + r("moved") + "</w:moveFrom>" +
         "<w:r><w:drawing><w:t>box</w:t></w:drawing><w:pict><w:t>pic</w:t></w:pict></w:r>"),
       "kept inserted\n"},
      {"two paragraphs per cell", "<w:tbl><w:tr>" + cell2 + cell2 + "</w:tr></w:tbl>",
       "c1 c2\tc1 c2\n"},
      {"a table nested in a cell", "<w:tbl><w:tr>" + nested + "</w:tr></w:tbl>", "n1\tn2 n3\n"},
  };
  // Numbers the files, so every case writes its own package.
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "d" + std::to_string(i++) + ".docx";
    const std::string bytes = DOCX(name, c.body);
    // The extracted lines, numbered, behind the preamble and the header with the archive's size.
    std::vector<std::string> lines;
    size_t start = 0;
    // Splits at each newline without adding a line after the last. For "x\ty\n\n" this yields two
    // lines, numbered 1 and 2, the second with no text: one newline comes from the break and one
    // from the end of the paragraph.
    for (size_t nl; (nl = c.want.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(Sprintf("%d\t%s", lines.size() + 1, c.want.substr(start, nl - start)));
    }
    std::string want =
        std::string(kDOCXPreamble) + Sprintf("File: %s (lines 1-%d of %d; %d bytes)\n", name,
                                             lines.size(), lines.size(), bytes.size());
    // Newlines go between lines, not after the last, as in the page that read_file shows.
    for (size_t n = 0; n < lines.size(); ++n) want += (n > 0 ? "\n" : "") + lines[n];
    EXPECT_EQ(ReadDOCX(name), want);
  }
}

// Covers paging, the empty document, one failure for each check on the way from path to text, and
// last the sandbox.
TEST_F(OfficeTextTest, DOCXExactTextAndFailures) {
  // The exact extraction, strict namespace included.
  DOCX("strict.docx", p(r("one")) + p(r("two")), kWStrict);
  // Offsets count lines from 1, so offset 2 with limit 1 must show the second paragraph and leave
  // out the first.
  quelt::Result<std::string> page = readDOCXFile(Background(), *registry_, "strict.docx", 2, 1);
  ASSERT_TRUE(page.ok()) << page.err().Message();
  EXPECT_NE(page->find("2\ttwo"), std::string::npos) << *page;
  EXPECT_EQ(page->find("1\tone"), std::string::npos) << *page;

  // An empty body is no error: the header then has a short form without a line range. The odd
  // capitals check that the name is shown as it was written.
  const std::string empty = DOCX("Empty.DOCX", "");
  EXPECT_EQ(
      ReadDOCX("Empty.DOCX"),
      std::string(kDOCXPreamble) + Sprintf("File: Empty.DOCX (empty, %d bytes)", empty.size()));

  // The root element is right but closes at once, so body_seen stays false.
  Package("nobody.docx", {"word/document.xml", Sprintf(R"(<w:document xmlns:w="%s"/>)", kW)});
  // The contents never get parsed, because the duplicate is found while listing the entries.
  Package("twice.docx", {"word/document.xml", "<a/>", "word/document.xml", "<a/>"});
  Package("none.docx", {"word/other.xml", "<a/>"});
  // A cell with no row around it, so its end tag finds the row stack empty.
  Package("cell.docx",
          {"word/document.xml",
           Sprintf(R"(<w:document xmlns:w="%s"><w:body><w:tc/></w:body></w:document>)", kW)});
  // 17000000 spaces and the 7 bytes of <a></a> exceed 16777216, and the archive declares this
  // honestly, so the part is refused before it is opened.
  Package("big.docx", {"word/document.xml", "@zeros:17000000"});
  // The same data declared as 10 bytes: it passes the check of the declared size and has to be
  // stopped while it is being read.
  Package("lying.docx", {"word/document.xml", "@zeros:17000000"}, "word/document.xml");
  ASSERT_FALSE(WriteFile(home_->Join("ws/text.docx"), "plain text"));
  // A folder with the right extension; it opens read-only like a file, and the directory check
  // after Stat catches it.
  ASSERT_FALSE(MkdirAll(home_->Join("ws/dir.docx")));
  const struct {
    const char* name;
    std::string want;
  } cases[] = {
      {"nobody.docx", "error: extract DOCX text: missing DOCX body"},
      {"twice.docx", "error: extract DOCX text: duplicate word/document.xml"},
      {"none.docx",
       "error: extract DOCX text: missing word/document.xml; expected a DOCX document"},
      {"cell.docx", "error: extract DOCX text: invalid DOCX table cell"},
      {"big.docx", "error: extract DOCX text: document XML exceeds 16777216-byte limit"},
      {"lying.docx", "error: extract DOCX text: document XML exceeds 16777216-byte limit"},
      {"text.docx", "error: open DOCX archive: zip: not a valid zip file"},
      {"dir.docx", "error: DOCX path is a directory; use list_dir"},
      {"missing.docx",
       "error: open DOCX: open " + home_->Join("ws/missing.docx") + ": no such file or directory"},
  };
  // Whole messages are compared, prefix included, so the table also fixes which stage reports each
  // failure. Both oversized packages must answer alike.
  for (const auto& c : cases) EXPECT_EQ(ReadDOCX(c.name), c.want) << c.name;

  // In a sandboxed conversation the bytes come from the sandbox.
  auto ws = std::make_shared<testing::MapWorkspace>();
  // The path exists just in this map, not on disk, so finding the text proves that the bytes came
  // from the sandbox.
  ws->files["/box/s.docx"] = *ReadFile(home_->Join("ws/strict.docx"));
  quelt::Result<std::string> boxed =
      readDOCXFile(WithSandboxWorkspace(Background(), ws), *registry_, "/box/s.docx", 1, 10);
  ASSERT_TRUE(boxed.ok()) << boxed.err().Message();
  EXPECT_NE(boxed->find("1\tone"), std::string::npos);
  // rfind with position 0 tests for a prefix; what follows is the workspace's own error text,
  // which is not fixed here.
  EXPECT_EQ(readDOCXFile(WithSandboxWorkspace(Background(), ws), *registry_, "/box/x.docx", 1, 10)
                .err()
                .Message()
                .rfind("read sandbox DOCX: ", 0),
            0u);
}

constexpr const char* kA = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr const char* kR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Some packages below use x/slide or a/slide instead and expect those to count as slide
// relationships as well.
constexpr const char* kSlideType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide";

// Lists the slides as rId1 onwards, matching the ids that rels hands out. The numeric ids begin at
// 255 + 1 = 256, the lowest the format allows. Another rel_ns moves r:id out of the relationships
// namespace.
std::string presentation(int slides, const char* rel_ns = kR) {
  std::string list;
  for (int i = 1; i <= slides; ++i) {
    list += Sprintf(R"(<p:sldId id="%d" r:id="rId%d"/>)", 255 + i, i);
  }
  return Sprintf(R"(<p:presentation xmlns:p="urn:p" xmlns:r="%s"><p:sldIdLst>%s</p:sldIdLst>)"
                 R"(</p:presentation>)",
                 rel_ns, list);
}

// The position in targets decides the id: the first becomes rId1. extra is raw XML for
// relationships that break this pattern. A slide master is added each time, under a type that
// begins like a slide's but must not be taken for one.
std::string rels(const std::vector<std::string>& targets, const std::string& extra = "") {
  std::string out = R"(<Relationships xmlns="urn:rels">)";
  for (size_t i = 0; i < targets.size(); ++i) {
    out += Sprintf(R"(<Relationship Id="rId%d" Type="%s" Target="%s"/>)", i + 1, kSlideType,
                   targets[i]);
  }
  return out + extra + R"(<Relationship Id="rIdM" Type="x/slideMaster" Target="m.xml"/>)" +
         "</Relationships>";
}

// One paragraph with one run per string; an empty list makes a slide without text.
std::string slide(const std::vector<std::string>& paragraphs) {
  std::string body;
  for (const std::string& para : paragraphs)
    body += "<a:p><a:r><a:t>" + para + "</a:t></a:r></a:p>";
  return Sprintf(R"(<p:sld xmlns:p="urn:p" xmlns:a="%s"><p:txBody>%s</p:txBody></p:sld>)", kA,
                 body);
}

// Slide order must come from the presentation's list, not from part names: slide2.xml is rId1 and
// so becomes Slide 1. The targets mix a path relative to ppt/ with one from the package root, and
// a part that no relationship names must not appear.
TEST_F(OfficeTextTest, PPTXText) {
  const std::string bytes = Package(
      "Deck.PPTX",
      {"ppt/presentation.xml", presentation(3), "ppt/_rels/presentation.xml.rels",
       rels({"slides/slide2.xml", "/ppt/slides/slide1.xml", "slides/empty.xml"}),
       "ppt/slides/slide1.xml", slide({"Second one", "and more"}), "ppt/slides/slide2.xml",
       Sprintf(R"(<p:sld xmlns:p="urn:p" xmlns:a="%s"><a:p><a:r><a:t>Title</a:t></a:r><a:br/>)"
               R"(</a:p><p:notes><a:t>shown</a:t></p:notes><t>other namespace</t></p:sld>)",
               kA),
       "ppt/slides/empty.xml", slide({}), "ppt/slides/unlisted.xml", slide({"never"})});
  EXPECT_EQ(ReadPPTX("Deck.PPTX"),
            "PPTX extracted slide text in presentation order. Tables are included as text; "
            "speaker notes, images, charts, equations and layout are not verified. Use visual "
            "preview for visual content.\n" +
                Sprintf("File: Deck.PPTX (lines 1-7 of 7; %d bytes)\n", bytes.size()) +
                "1\t[Slide 1]\n2\tTitle\n3\t\n4\tshown[Slide 2]\n5\tSecond one\n6\tand more\n"
                "7\t[Slide 3]");
}

// Each package breaks one rule. A web address is refused even without TargetMode, while
// TargetMode="External" is refused even with a local target. From ppt/, two steps up leave the
// package. A repeated id fails although its targets differ.
TEST_F(OfficeTextTest, PPTXFailures) {
  const std::string pres = presentation(1);
  const std::string one = slide({"x"});
  const struct {
    const char* name;
    std::vector<std::string> parts;
    // The start of the message after "error: "; the rest, such as the details of an XML syntax
    // error, is left open.
    std::string want;
  } cases[] = {
      {"external target",
       {"ppt/presentation.xml", pres, "ppt/_rels/presentation.xml.rels",
        rels({"https://example.invalid/s.xml"})},
       "external PPTX slide relationship is unsupported"},
      {"external mode",
       {"ppt/presentation.xml", pres, "ppt/_rels/presentation.xml.rels",
        R"(<Relationships xmlns="urn:rels"><Relationship Id="rId1" Type="a/slide" Target="s.xml" TargetMode="External"/></Relationships>)"},
       "external PPTX slide relationship is unsupported"},
      {"climbing target",
       {"ppt/presentation.xml", pres, "ppt/_rels/presentation.xml.rels",
        rels({"../../slide1.xml"})},
       "invalid slide target"},
      {"duplicate relationship ids",
       {"ppt/presentation.xml", pres, "ppt/_rels/presentation.xml.rels",
        rels({"slides/s.xml"},
             Sprintf(R"(<Relationship Id="rId1" Type="%s" Target="b.xml"/>)", kSlideType))},
       "duplicate slide relationship"},
      {"id in another namespace",
       {"ppt/presentation.xml", presentation(1, "urn:other"), "ppt/_rels/presentation.xml.rels",
        rels({"slides/s.xml"}), "ppt/slides/s.xml", one},
       "missing slide relationship "},
      {"no slides",
       {"ppt/presentation.xml", presentation(0), "ppt/_rels/presentation.xml.rels", rels({})},
       "missing or excessive PPTX slide list"},
      {"missing slide part",
       {"ppt/presentation.xml", pres, "ppt/_rels/presentation.xml.rels", rels({"slides/s.xml"})},
       "missing PPTX part: ppt/slides/s.xml"},
      {"duplicate part",
       {"ppt/presentation.xml", pres, "ppt/presentation.xml", pres},
       "duplicate PPTX part: ppt/presentation.xml"},
      {"broken slide XML",
       {"ppt/presentation.xml", pres, "ppt/_rels/presentation.xml.rels", rels({"slides/s.xml"}),
        "ppt/slides/s.xml", "<p:sld>"},
       "slide XML: XML syntax error"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "f" + std::to_string(i++) + ".pptx";
    Package(name, c.parts);
    // The read is repeated for the failure output, so a mismatch shows the full message.
    EXPECT_EQ(ReadPPTX(name).rfind("error: " + c.want, 0), 0u) << ReadPPTX(name);
  }
  ASSERT_FALSE(WriteFile(home_->Join("ws/text.pptx"), "plain"));
  EXPECT_EQ(ReadPPTX("text.pptx"), "error: open PPTX: zip: not a valid zip file");
  ASSERT_FALSE(MkdirAll(home_->Join("ws/dir.pptx")));
  // One message covers both a path that is no regular file and an archive that is too large,
  // unlike the DOCX reader's hint at list_dir.
  EXPECT_EQ(ReadPPTX("dir.pptx"),
            "error: PPTX is not a regular file within the archive size limit");
  // A budget shared by every part: a slide that lies about its size is stopped at the budget.
  Package("lying.pptx",
          {"ppt/presentation.xml", pres, "ppt/_rels/presentation.xml.rels", rels({"slides/s.xml"}),
           "ppt/slides/s.xml", "@zeros:17000000"},
          "ppt/slides/s.xml");
  EXPECT_EQ(ReadPPTX("lying.pptx"), "error: PPTX XML exceeds bounded extraction limit");
}

// Pins the limit from both sides: 2000 slides are read and 2001 are refused.
TEST_F(OfficeTextTest, PPTXSlideCountLimits) {
  for (int n : {2000, 2001}) {
    SCOPED_TRACE(n);
    // The script builds both lists from the markers, which keeps the arguments short. All
    // relationships point at the same slides/s.xml, so one slide part is enough for any count.
    std::vector<std::string> parts = {"ppt/presentation.xml",
                                      "@pres:" + std::to_string(n),
                                      "ppt/_rels/presentation.xml.rels",
                                      "@rels:" + std::to_string(n),
                                      "ppt/slides/s.xml",
                                      slide({"t"})};
    const std::string name = "n" + std::to_string(n) + ".pptx";
    Package(name, parts);
    // A page of one line will do, since the case is about whether the deck is accepted, not about
    // its text.
    quelt::Result<std::string> r = readPPTXFile(Background(), *registry_, name, 1, 1);
    if (n == 2000) {
      ASSERT_TRUE(r.ok()) << r.err().Message();
    } else {
      // The same message as for an empty slide list in PPTXFailures: zero and too many share one
      // check of the count.
      EXPECT_EQ(r.err().Message(), "missing or excessive PPTX slide list");
    }
  }
}

}  // namespace
}  // namespace quelt::tools
