// The Word review tool over packages written by Python's zipfile: reading the inputs, the comment
// view of a package, the preservation check, the checklist and disposition checks, the
// calculator and the tool's answer.
#include "tools/docx_review.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/process.h"
#include "testutil/temp_home.h"
#include "tools/context_values.h"
#include "tools/docx_review_checks.h"
#include "tools/docx_review_math.h"
#include "tools/docx_review_package.h"
#include "tools/registry.h"
#include "tools/test_tools.h"
#include "tools/tool_arguments.h"

namespace quelt::tools {
namespace {

// Prefix w is bound to this namespace in the documents built here, and the comment ids are
// expected to be found in it. documentXML and commentsXML take it as their default.
constexpr const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
// Used for one case only, as the namespace of the id attribute while the comment elements stay in
// kW. It shows that the namespace of the id counts, not just its local name.
constexpr const char* kWStrict = "http://purl.oclc.org/ooxml/wordprocessingml/main";

// Writes a zip of the parts given as name, content pairs after the path; "@pad:N" adds N empty
// entries, "@zeros:N" is N zero bytes, and QUELT_UNDERSTATE names a part whose size the central
// directory then declares as 10 bytes.
constexpr const char* kMakeZip = R"(
import os, struct, sys, zipfile
path, parts = sys.argv[1], sys.argv[2:]
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(0, len(parts), 2):
        name, data = parts[i], parts[i + 1]
        if name.startswith('@pad:'):
            for k in range(int(name[5:])): z.writestr('pad/%d' % k, '')
            continue
        if data.startswith('@zeros:'): data = b'\0' * int(data[7:])
        z.writestr(name, data)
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

// The helpers from here to commentsXML paste their arguments in unescaped, so a text holding an
// ampersand or an angle bracket would break the XML or be read as markup. That is also what lets
// callers nest runs, range marks and tables.
std::string p(const std::string& runs) { return "<w:p>" + runs + "</w:p>"; }
// The preserve attribute marks the spaces at the ends of a run as content; the tracked insertion
// in the preservation test relies on such a run, "new " with its trailing space.
std::string r(const std::string& text) {
  return R"(<w:r><w:t xml:space="preserve">)" + text + "</w:t></w:r>";
}
std::string start(const std::string& id) {
  return R"(<w:commentRangeStart w:id=")" + id + R"("/>)";
}
std::string end(const std::string& id) { return R"(<w:commentRangeEnd w:id=")" + id + R"("/>)"; }
// The reference sits in a run of its own with no text, so it adds nothing to the text of the
// paragraph.
std::string reference(const std::string& id) {
  return R"(<w:r><w:commentReference w:id=")" + id + R"("/></w:r>)";
}
// The whole markup of one comment around text, inside a paragraph.
std::string marked(const std::string& id, const std::string& text) {
  // The order start, text, end, reference with exactly one of each is what the parser accepts
  // without an issue. Tests for bad markup put the same pieces together by hand in another order
  // or leave some out.
  return start(id) + r(text) + end(id) + reference(id);
}
std::string documentXML(const std::string& body, const char* ns = kW) {
  return Sprintf(R"(<?xml version="1.0"?><w:document xmlns:w="%s"><w:body>%s</w:body>)"
                 R"(</w:document>)",
                 ns, body);
}
// What a test puts into the comments part: entries are written in vector order, which need not be
// the order in which the parsed view returns them.
struct commentSpec {
  std::string id;
  std::string text;
};
// Elements and the author use prefix w, the id uses prefix s. With the default both prefixes name
// the same namespace, so s:id means the same as w:id; another id_ns moves the id alone out of the
// expected namespace.
std::string commentsXML(const std::vector<commentSpec>& comments, const char* id_ns = kW) {
  std::string out = Sprintf(R"(<w:comments xmlns:w="%s" xmlns:s="%s">)", kW, id_ns);
  for (const commentSpec& c : comments) {
    out +=
        Sprintf(R"(<w:comment s:id="%s" w:author="r"><w:p>%s</w:p></w:comment>)", c.id, r(c.text));
  }
  return out + "</w:comments>";
}

constexpr const char* kContentTypes =
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="doc"/></Types>)";
// Must stay equal to kContentTypes apart from the one added Override. The preservation check
// accepts a changed index only when comment entries were added, so any other difference would make
// every commented package fail it.
constexpr const char* kContentTypesWithComments =
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="doc"/>)"
    R"(<Override PartName="/word/comments.xml" ContentType="comments"/></Types>)";
constexpr const char* kRels =
    R"(<Relationships xmlns="urn:rels"><Relationship Id="rId1" Type="styles" )"
    R"(Target="styles.xml"/></Relationships>)";
// Repeats the relationship of kRels unchanged and appends rId9, so the target alone decides the
// verdict: comments.xml passes the preservation check, media/i.png does not.
std::string relsAdding(const std::string& target) {
  return R"(<Relationships xmlns="urn:rels"><Relationship Id="rId1" Type="styles" )"
         R"(Target="styles.xml"/><Relationship Id="rId9" Type="x" Target=")" +
         target + R"("/></Relationships>)";
}

// Each test gets a fresh home holding a workspace directory, ws, and a registry rooted at it.
// Packages are written into ws with the helpers below and then read either as bytes by the parser
// or by relative path through the tool, so both see the same file.
class DOCXReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
    // MkdirAll yields an error value that tests true on failure, hence the inverted assertion.
    // WriteFile is checked the same way in the tests.
    ASSERT_FALSE(MkdirAll(home_->Join("ws")));
    ASSERT_FALSE(MkdirAll(home_->Join("sys")));
    // Relative paths given to the tool resolve against the second directory, ws. A missing file is
    // therefore reported with the full path that WS builds.
    registry_ = NewRegistry(home_->Join("sys"), home_->Join("ws"), {WithoutHostPersistence()});
  }
  std::string WS(const std::string& name) const { return home_->Join("ws/" + name); }
  // Writes the package ws/name; its bytes.
  std::string Package(const std::string& name, const std::vector<std::string>& parts,
                      const std::string& understate = "") {
    // With -c, Python puts the arguments after the script into sys.argv from index 1, so the path
    // comes first and the parts follow as pairs. An odd number of strings would make the script
    // fail. Zero bytes need the @zeros form because a process argument cannot contain them.
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kMakeZip, WS(name)};
    argv.insert(argv.end(), parts.begin(), parts.end());
    Command py(argv);
    // Set only when asked for; the script rewrites the finished archive if the variable is present
    // and not empty.
    if (!understate.empty()) py.Setenv("QUELT_UNDERSTATE", understate);
    quelt::Result<std::string> out = py.CombinedOutput(Background());
    // An EXPECT, since the fatal ASSERT macros cannot be used in a function that returns a value.
    // If Python fails, its output is in the message and the caller goes on with whatever could be
    // read, or with an empty string.
    EXPECT_TRUE(out.ok()) << out.err().Message();
    return ReadFile(WS(name)).value_or("");
  }
  // A minimal Word package: content types, document relationships, styles, settings, the
  // document and, when given, the comments part.
  std::string DOCX(const std::string& name, const std::string& body,
                   const std::vector<commentSpec>& comments = {},
                   std::vector<std::string> overrides = {}) {
    // A map lets an override replace a part instead of adding a second one of the same name, which
    // the parser refuses. It also fixes the order in which the parts are written. With comments,
    // the content types and relationships must announce the comments part as well, so the three
    // change together.
    std::map<std::string, std::string> parts = {
        {"[Content_Types].xml", comments.empty() ? kContentTypes : kContentTypesWithComments},
        {"word/_rels/document.xml.rels", comments.empty() ? kRels : relsAdding("comments.xml")},
        {"word/styles.xml", "<styles/>"},
        {"word/settings.xml", "<settings/>"},
        {"word/document.xml", documentXML(body)}};
    if (!comments.empty()) parts["word/comments.xml"] = commentsXML(comments);
    // Applied last, so an override wins over the parts generated above. The pairs are name,
    // content; a name left over at the end without content is ignored.
    for (size_t i = 0; i + 1 < overrides.size(); i += 2) parts[overrides[i]] = overrides[i + 1];
    std::vector<std::string> flat;
    for (const auto& [k, v] : parts) {
      flat.push_back(k);
      flat.push_back(v);
    }
    return Package(name, flat);
  }
  // On failure this records a test failure and returns an empty view, so that the caller can run
  // on without touching a missing value.
  reviewDOCX View(const std::string& bytes) {
    quelt::Result<reviewDOCX> view = parseReviewDOCX(Background(), bytes);
    EXPECT_TRUE(view.ok()) << view.err().Message();
    return view.ok() ? *view : reviewDOCX{};
  }
  // Folds success and failure into one string, so a test can compare against "ok" or against the
  // exact message.
  std::string ParseError(const std::string& bytes) {
    quelt::Result<reviewDOCX> view = parseReviewDOCX(Background(), bytes);
    return view.ok() ? "ok" : view.err().Message();
  }
  // The tool's answer as JSON, or {"error": message}.
  nlohmann::json Call(const std::string& raw, const Context& ctx = Background()) {
    // Calls the handler directly, without the registry's mode and approval steps; the last test
    // covers that route through Execute.
    TextResult res = docxReviewHandler(ctx, *registry_, ToolArguments(raw));
    if (res.err) return {{"error", res.err.Message()}};
    // An answer that is not valid JSON throws here and so fails the test.
    return nlohmann::json::parse(res.text);
  }

  std::unique_ptr<testutil::TempHome> home_;
  std::shared_ptr<Registry> registry_;
};

TEST_F(DOCXReviewTest, CommentAnchorsContextsAndMarkupIssues) {
  // Five paragraphs with the comment on the second, B. The context window is one paragraph before
  // and two after, so it runs from A to D, and E is there to show that it stops.
  const std::string four = p(r("A")) + p(marked("1", "B")) + p(r("C")) + p(r("D")) + p(r("E"));
  // A table whose second row holds a nested table before v1, followed by a plain paragraph. The
  // expected context h1, h2, v1 shows that the enclosing table replaces the paragraph window, and
  // that neither the text of the nested table nor the paragraph after the table gets into it.
  const std::string cell = "<w:tbl><w:tr><w:tc>" + p(r("h1")) + "</w:tc><w:tc>" +
                           p(marked("1", "h2")) + "</w:tc></w:tr><w:tr><w:tc>" +
                           "<w:tbl><w:tr><w:tc>" + p(r("inner")) + "</w:tc></w:tr></w:tbl>" +
                           p(r("v1")) + "</w:tc></w:tr></w:tbl>" + p(r("after"));
  struct Case {
    const char* name;
    std::string body;
    std::vector<commentSpec> comments;
    // Listed in the order the view returns, which is by id compared as bytes: "10" comes before
    // "2" although the comments part names 2 first.
    std::vector<reviewComment> want;
    // Compared whole and in order, so an empty list also proves that well-formed markup raises
    // nothing.
    std::vector<std::string> issues;
    const char* id_ns = kW;
  };
  // In the three-paragraph case each anchored paragraph brings its own window and the windows are
  // joined without removing repeats: B gives A to D, C gives B to E, and D gives C to E, cut short
  // by the end of the document. In the case with the early end, id 3 has one start, two ends and
  // one reference, so it is reported both for order and for count.
  const Case cases[] = {
      {"one paragraph: anchor, one before and two after",
       four,
       {{"1", "note"}},
       {{"1", "note", "B", "A\nB\nC\nD"}},
       {}},
      {"a range over three paragraphs has overlapping windows",
       p(r("A")) + p(start("1") + r("B")) + p(r("C")) + p(r("D") + end("1") + reference("1")) +
           p(r("E")),
       {{"1", "x"}},
       {{"1", "x", "B\nC\nD", "A\nB\nC\nD\nB\nC\nD\nE\nC\nD\nE"}},
       {}},
      {"a range in a table cell has the table as context",
       cell,
       {{"1", "t"}},
       {{"1", "t", "h2", "h1\nh2\nv1"}},
       {}},
      {"a range start before the first paragraph adds nothing",
       start("1") + p(r("A") + end("1") + reference("1")) + p(r("B")),
       {{"1", "y"}},
       {{"1", "y", "A", "A\nB"}},
       {}},
      {"a comment without any range",
       p(r("A")),
       {{"2", "z"}},
       {{"2", "z", "", ""}},
       {"comment range/reference count mismatch: 2"}},
      {"an id in the strict namespace reads as empty",
       p(marked("1", "A")),
       {{"1", "s"}},
       {{"", "s", "", ""}},
       {"duplicate/empty comment ID", "orphan comment range: 1", "orphan comment end: 1",
        "orphan comment reference: 1", "comment range/reference count mismatch: "},
       kWStrict},
      {"no markup and no comments part", p(r("A")), {}, {}, {}},
      {"an end before its start, and orphans",
       p(end("3") + start("3") + r("A") + end("3") + reference("3") + start("4") + reference("5")),
       {{"3", "w"}},
       {{"3", "w", "A", "A"}},
       {"comment range ends before start: 3", "orphan comment range: 4",
        "orphan comment reference: 5", "comment range/reference count mismatch: 3"}},
      {"ids sort as bytes",
       p(marked("10", "a")) + p(marked("2", "b")),
       {{"2", "b"}, {"10", "a"}},
       {{"10", "a", "a", "a\nb"}, {"2", "b", "b", "a\nb"}},
       {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate file name for each case, so that no package is written over another.
    const std::string name = "c" + std::to_string(n++) + ".docx";
    // Just the document part, plus comments where there are any: parsing needs neither content
    // types nor relationships.
    std::vector<std::string> parts = {"word/document.xml", documentXML(c.body)};
    if (!c.comments.empty()) {
      parts.push_back("word/comments.xml");
      parts.push_back(commentsXML(c.comments, c.id_ns));
    }
    reviewDOCX view = View(Package(name, parts));
    // Fatal, because the loop below indexes the comments by the expected count and would read past
    // the end of a shorter list.
    ASSERT_EQ(view.Comments.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(view.Comments[i].ID, c.want[i].ID);
      EXPECT_EQ(view.Comments[i].Text, c.want[i].Text);
      EXPECT_EQ(view.Comments[i].Anchor, c.want[i].Anchor);
      EXPECT_EQ(view.Comments[i].Context, c.want[i].Context);
    }
    EXPECT_EQ(view.Issues, c.issues);
  }
  // The body text ends every paragraph with a newline, the last one included.
  EXPECT_EQ(View(Package("body.docx", {"word/document.xml", documentXML(four)})).Body,
            "A\nB\nC\nD\nE\n");
  // Paragraphs and text are recognised by local name: x:p with an undeclared prefix and a bare p
  // both count. Unlike the body above, the result has newlines between paragraphs only.
  EXPECT_EQ(reviewXMLText("<root><x:p><x:t>one</x:t></x:p><p><t>two</t></p></root>"), "one\ntwo");
}

TEST_F(DOCXReviewTest, PackageLimitsAndFaults) {
  const std::string doc = documentXML(p(r("A")));
  // The document itself counts as a part: 9999 empty entries plus the document make 10000 and
  // pass, while 10000 plus the document make 10001 and are refused.
  EXPECT_EQ(ParseError(Package("9999.docx", {"@pad:9999", "", "word/document.xml", doc})), "ok");
  EXPECT_EQ(ParseError(Package("10000.docx", {"@pad:10000", "", "word/document.xml", doc})),
            "too many DOCX parts");
  // Python's writer only warns about a repeated name and still stores both entries, so the refusal
  // has to come from the parser.
  EXPECT_EQ(ParseError(Package("dup.docx", {"word/document.xml", doc, "word/document.xml", doc})),
            "duplicate DOCX part");
  EXPECT_EQ(ParseError(Package("none.docx", {"word/other.xml", doc})), "missing DOCX document.xml");
  // 64 << 20 is 67108864 bytes, and this entry alone unpacks to one more. Zeros deflate to a tiny
  // file, so it is the unpacked size that is limited, not the size of the package.
  EXPECT_EQ(ParseError(Package("big.docx", {"word/document.xml", doc, "media/x",
                                            "@zeros:" + std::to_string((64 << 20) + 1)})),
            "DOCX extraction exceeds limit");
  // An entry that understates its size still stops one byte past the budget.
  EXPECT_EQ(ParseError(Package(
                "lie.docx",
                {"word/document.xml", doc, "media/x", "@zeros:" + std::to_string((64 << 20) + 1)},
                "media/x")),
            "DOCX extraction exceeds limit");
  // Only the failure is pinned down for cut-off XML, not its message. The second check shows that
  // a broken comments part fails the parse even when the document is sound.
  EXPECT_NE(ParseError(Package("badxml.docx", {"word/document.xml", "<w:document"})), "ok");
  EXPECT_NE(ParseError(Package("badcomments.docx", {"word/document.xml", doc, "word/comments.xml",
                                                    "<w:comments><w:c"})),
            "ok");
  // The bytes go straight to the parser, with no package written.
  EXPECT_EQ(ParseError("not a zip"), "zip: not a valid zip file");
  Context cancelled = Background();
  auto [ctx, cancel] = WithCancel(cancelled);
  // Cancelled before the parse begins. Package runs Python under its own background context, so a
  // sound file is still written and the cancellation alone explains the failure.
  cancel();
  EXPECT_FALSE(parseReviewDOCX(ctx, Package("ok.docx", {"word/document.xml", doc})).ok());
}

TEST_F(DOCXReviewTest, PreservationCheck) {
  const std::string body = p(r("Alpha")) + p(r("Beta"));
  // Same text as body, with comment markup around the second paragraph. The check compares text
  // and not markup, so this counts as unchanged.
  const std::string commented = p(r("Alpha")) + p(marked("0", "Beta"));
  const reviewDOCX original = View(DOCX("orig.docx", body));
  // The inserted run makes the second paragraph read "new Beta", so text inside a tracked
  // insertion counts as body text.
  const std::string ins = p(r("Alpha")) + p("<w:ins>" + r("new ") + "</w:ins>" + r("Beta"));
  // Splits Alpha into a bold "Al" and a plain "pha". The paragraph text is still Alpha, so a
  // change of formatting or of run boundaries is no issue.
  const std::string formatted =
      p("<w:r><w:rPr><w:b/></w:rPr><w:t>Al</w:t></w:r>" + r("pha")) + p(r("Beta"));
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
  };
  // Each package is compared with the uncommented original. The first one changes four things at
  // once, all of them allowed in a comment review: the comments part, its content type, its
  // relationship and the settings. The issue lists name the parts in sorted order, as the case
  // with several missing parts shows.
  const Case cases[] = {
      {"comments part, its override, its relationship and settings",
       DOCX("a.docx", commented, {{"0", "c"}}, {"word/settings.xml", "<settings changed=\"1\"/>"}),
       {}},
      {"the styles part changed too",
       DOCX("b.docx", commented, {{"0", "c"}}, {"word/styles.xml", "<styles x=\"1\"/>"}),
       {"source part changed/missing: word/styles.xml"}},
      {"formatting only", DOCX("c.docx", formatted), {}},
      {"a tracked insertion",
       DOCX("d.docx", ins),
       {"source document body text changed during comment-only review"}},
      {"a relationship to an image",
       DOCX("e.docx", body, {}, {"word/_rels/document.xml.rels", relsAdding("media/i.png")}),
       {"source part changed/missing: word/_rels/document.xml.rels"}},
      {"an index entry dropped",
       DOCX("f.docx", body, {},
            {"[Content_Types].xml",
             R"(<Types xmlns="urn:t"><Default Extension="xml" ContentType="application/xml"/>)"
             R"(</Types>)"}),
       {"source part changed/missing: [Content_Types].xml"}},
      {"a part removed",
       Package("g.docx", {"word/document.xml", documentXML(body)}),
       // settings.xml is never judged
       {"source part changed/missing: [Content_Types].xml",
        "source part changed/missing: word/_rels/document.xml.rels",
        "source part changed/missing: word/styles.xml"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compareReviewParts(original, View(c.bytes)), c.want);
  }
  const reviewDOCX with_comment = View(DOCX("h.docx", commented, {{"0", "c"}}));
  // The comments part holds id 5 while the document still marks id 0. That leaves markup issues in
  // the view, but the comparison looks at the comments themselves and reports that the original's
  // 0 is gone.
  const reviewDOCX replaced = View(DOCX("i.docx", commented, {{"5", "c"}}));
  EXPECT_EQ(compareReviewParts(with_comment, replaced),
            std::vector<std::string>{"pre-existing comment missing: 0"});
  // A malformed index version fails the entry check.
  EXPECT_FALSE(onlyAddsCommentEntries(kRels, "<Relationships>", "Target"));
  // A target written as an absolute part name, and the extended comments part, are accepted just
  // like the relative comments.xml.
  EXPECT_TRUE(onlyAddsCommentEntries(kRels, relsAdding("/word/commentsExtended.xml"), "Target"));
}

TEST_F(DOCXReviewTest, ReadingInputs) {
  // One byte over the limit of 131072 that the reader below passes in; exact.md sits right on it
  // and must still be read.
  ASSERT_FALSE(WriteFile(WS("list.md"), std::string(131073, 'x')));
  ASSERT_FALSE(WriteFile(WS("exact.md"), std::string(131072, 'x')));
  // Opening a pipe for reading normally blocks until someone opens it for writing. With no writer
  // here, a reader that did not refuse the file type would hang the test.
  ASSERT_EQ(mkfifo(WS("pipe").c_str(), 0600), 0);
  ASSERT_FALSE(MkdirAll(WS("dir")));
  // Returns the size read or the error message, so each case is a single string comparison.
  auto read = [&](const std::string& path, const Context& ctx = Background()) {
    quelt::Result<std::string> b = readReviewFile(ctx, *registry_, path, 131072);
    return b.ok() ? "size " + std::to_string(b->size()) : b.err().Message();
  };
  EXPECT_EQ(read("list.md"), "review input must be a regular bounded file");
  EXPECT_EQ(read("exact.md"), "size 131072");
  EXPECT_EQ(read("pipe"), "review input must be a regular bounded file");
  EXPECT_EQ(read("dir"), "review input must be a regular bounded file");
  EXPECT_EQ(read("missing.md"), "open " + WS("missing.md") + ": no such file or directory");

  // An in-memory workspace stands in for the sandbox. The size boundary is the same as on the
  // host, but the message for an oversized file differs.
  auto box = std::make_shared<testing::MapWorkspace>();
  box->files["/box/list.md"] = std::string(131073, 'x');
  box->files["/box/exact.md"] = std::string(131072, 'x');
  const Context boxed = WithSandboxWorkspace(Background(), box);
  EXPECT_EQ(read("/box/list.md", boxed), "review file exceeds size limit");
  EXPECT_EQ(read("/box/exact.md", boxed), "size 131072");

  // When the sandbox is required, an identity without its session is refused before any read.
  registry_->SetSandboxRequired(true);
  // The last field is the session. Left empty, the read is refused although the sandbox workspace
  // is attached and holds the file; with "session" filled in below, the same read succeeds.
  const Context no_session = WithSandboxIdentity(boxed, {false, "user", "", ""});
  EXPECT_EQ(read("/box/exact.md", no_session),
            "DOCX review requires the tenant session sandbox; refusing host fallback");
  // With a plain background context the file does exist on the host and was readable above, yet
  // the read is refused: once the sandbox is required, the host must not be used in its place.
  EXPECT_EQ(read("exact.md"),
            "DOCX review requires the tenant session sandbox; refusing host fallback");
  const Context full = WithSandboxIdentity(boxed, {false, "user", "", "session"});
  EXPECT_EQ(read("/box/exact.md", full), "size 131072");
  // Back to the default, because the checks below read and compare host paths without a sandbox.
  registry_->SetSandboxRequired(false);

  EXPECT_TRUE(sameReviewPath(Background(), *registry_, "exact.md", "./exact.md"));
  // On the host a relative path is resolved against the workspace, so it equals its absolute
  // spelling.
  EXPECT_TRUE(sameReviewPath(Background(), *registry_, "exact.md", WS("exact.md")));
  EXPECT_FALSE(sameReviewPath(Background(), *registry_, "exact.md", "list.md"));
  EXPECT_TRUE(sameReviewPath(boxed, *registry_, "a/b.docx", "./a//b.docx"));
  // In the sandbox, dot segments and doubled slashes are ignored, but a relative path and a rooted
  // one stay different, in contrast to the host case above.
  EXPECT_FALSE(sameReviewPath(boxed, *registry_, "a/b.docx", "/a/b.docx"));
  quelt::Result<std::string> digest = ReviewFileHash(Background(), *registry_, "exact.md");
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, reviewHash(std::string(131072, 'x')));
  EXPECT_EQ(reviewHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DOCXReviewChecks, ChecklistBlocks) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  // In the second case "intro" is dropped because no level 2 heading has come yet. The two
  // indented lines are trimmed and joined, and the blank line starts a new block. From the level 3
  // heading on, everything is one block that begins with the heading itself, so the blank line
  // between x and y does not split it. Under the level 1 heading B text is ignored, but a level 4
  // heading opens a block again, even with nothing below it.
  const Case cases[] = {
      {"only a title", "# Review\n\ntext under the title\n", {}},
      {"paragraphs under level 2, one block under level 3",
       "intro\n## Findings\r\nfirst line\n  second line  \n\nnext para\n### Detail\nx\n\ny\n",
       {"first line\nsecond line", "next para", "### Detail\nx\ny"}},
      {"seven hashes is an ordinary line",
       "## A\none\n####### not a heading\n",
       {"one\n####### not a heading"}},
      {"a bare heading mark is no heading", "## A\none\n##\ntwo", {"one\n##\ntwo"}},
      {"a level-1 heading ends the counting", "## A\none\n# B\nignored\n#### C", {"one", "#### C"}},
  };
  for (const Case& c : cases) EXPECT_EQ(reviewChecklistBlocks(c.text), c.want) << c.name;
}

TEST(DOCXReviewChecks, Calculations) {
  struct Case {
    std::string expr;
    double expected;
    // True means the expression was computed and matches the expected value; false covers both an
    // error and a plain mismatch. For expressions that fail, the expected number plays no part.
    bool pass;
  };
  // Twenty-one ones joined by twenty plus signs, just within the depth limit. One more "+1" goes
  // over it, so a long flat sum counts as nesting, the same as signs or parentheses.
  const std::string sum21 = "1" + [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "+1";
    return s;
  }();
  // 100e9/(2*150) is 333333333.33: a claim of 333333333, off by about 0.33, passes, and 333333334,
  // off by about 0.67, does not. The case 10 - 4 - 3 = 3 pins evaluation from left to right, since
  // the other grouping gives 9. Twenty signs or parentheses are accepted and twenty-one are not.
  const Case cases[] = {
      {"100e9/(2*150)", 333333333.3333333, true},
      {"100e9/(2*150)", 333333333, true},
      {"100e9/(2*150)", 333333334, false},
      {"2 + 3 * 4 - -1", 15, true},
      {"(2+3)*4/.5", 40, true},
      {"1.5e-3 * 1000", 1.5, true},
      {"10 - 4 - 3", 3, true},
      {"1e-10", 0, true},
      {"1/0", 0, false},
      {"2^3", 8, false},
      {"5%2", 1, false},
      {"x+1", 1, false},
      {"1,2", 1, false},
      {"0x10", 16, false},
      {sum21, 21, true},
      {sum21 + "+1", 22, false},
      {std::string(20, '+') + "1", 1, true},
      {std::string(21, '+') + "1", 1, false},
      {std::string(20, '(') + "1" + std::string(20, ')'), 1, true},
      {std::string(21, '(') + "1" + std::string(21, ')'), 1, false},
      {std::string(41, '1'), 1.11111111111111111e40, false},
      {"1e400", 0, false},
      {"1e308*10", 0, false},
      {std::string(257, ' ') + "1", 1, false},
      {"", 0, false},
  };
  for (const Case& c : cases) {
    quelt::Result<double> v = reviewCalculate(c.expr);
    // ok() is tested first, so the value is not read after a failed calculation.
    EXPECT_EQ(v.ok() && reviewNumbersEqual(*v, c.expected, kReviewTolerance), c.pass) << c.expr;
  }
  // 257 digits also break the rule on long literals, so this message shows that the length is
  // checked first. The 41 digits below are short enough to get as far as the literal check.
  EXPECT_EQ(reviewCalculate(std::string(257, '1')).err().Message(), "expression too long");
  EXPECT_EQ(reviewCalculate(std::string(21, '-') + "1").err().Message(), "expression too deep");
  EXPECT_EQ(reviewCalculate(std::string(41, '1')).err().Message(), "numeric literals only");
  // Division by zero shares its message with unsupported operators.
  EXPECT_EQ(reviewCalculate("4/0").err().Message(), "only numeric + - * / arithmetic is supported");
  // Both literals are finite, but the product is beyond the range of a double, so the result has
  // to be checked too.
  EXPECT_EQ(reviewCalculate("1e308*10").err().Message(), "nonfinite calculation");
  // NaN equals nothing, not even under a tolerance as wide as 1.
  EXPECT_FALSE(reviewNumbersEqual(std::nan(""), 0, 1));
}

TEST_F(DOCXReviewTest, ItemAndChecklistDispositions) {
  const std::string body = p(r("Revenue was 100 units.")) + p(marked("0", "Cost was 5.")) +
                           p(marked("1", "Margin held.")) + p(marked("2", "Staff grew."));
  // Comments 0 and 1 exist only in the copy and count as newly written; comment 2 has the same
  // text in both files. The difference decides which ones may be given the status "keep".
  const std::string copy_bytes =
      DOCX("copy.docx", body, {{"0", "Cost was 6."}, {"1", "Margin fell."}, {"2", "kept note"}});
  const reviewDOCX copy = View(copy_bytes);
  const reviewDOCX original = View(DOCX("orig.docx", body, {{"2", "kept note"}}));
  // Holds the quote "6 per unit" used by good0. A newline follows "unit", so the same quote with a
  // trailing space is not found.
  ASSERT_FALSE(WriteFile(WS("ledger.txt"), "cost line: 6 per unit\nmargin: fell"));
  DOCX("report.docx", p(r("first part")) + p(r("second part")));

  using Items = std::vector<docxReviewItem>;
  const docxReviewItem good0{
      "0", "Cost was 5.", "Cost was 6.", "supported", "ledger", {{"ledger.txt", "6 per unit"}}, {}};
  // Supported by a calculation alone, with no evidence. The replacement "fell" is only part of the
  // saved "Margin fell.", which is enough.
  const docxReviewItem good1{"1", "Margin held.", "fell", "supported", "calc", {}, {{"10-4", 6}}};
  // An unchanged comment may be kept without evidence or a calculation.
  const docxReviewItem keep2{"2", "Staff grew.", "kept note", "keep", "unchanged", {}, {}};
  struct Case {
    const char* name;
    Items items;
    std::vector<std::string> want;
  };
  // In the second case the repeated item 0 and the unknown 9 are reported and their contents
  // ignored, then each saved comment without an item is named. In the third, an unresolved item
  // does not have its missing evidence reported, though its calculation is still run. In the
  // fourth, a quote may span two paragraphs joined by a newline, while "part second" with a space
  // is absent, and ./copy.docx is recognised as the edited file despite its spelling.
  const Case cases[] = {
      {"all right", {good0, good1, keep2}, {}},
      {"quotes, reason, duplicate and uncovered",
       {{"0", "Cost was 7.", "Cost was 9.", "supported", " ", {{"ledger.txt", "6 per unit "}}, {}},
        {"0", "", "", "keep", "", {}, {}},
        {"9", "", "", "keep", "", {}, {}}},
       {"comment 0: source quote does not match the anchored passage/table",
        "comment 0: proposed wording is not in the actual saved comment",
        "comment 0: missing disposition reason", "comment 0: evidence quote absent from ledger.txt",
        "unknown/duplicate review comment: 0", "unknown/duplicate review comment: 9",
        "saved comment not reviewed: 1", "saved comment not reviewed: 2"}},
      {"statuses",
       {{"0", "Cost was 5.", "Cost was 6.", "keep", "r", {}, {}},
        {"1",
         "Margin held.",
         "fell",
         "unresolved",
         "no source",
         {{"missing.txt", "q"}},
         {{"1/0", 0}}},
        {"2", "Staff grew.", "kept note", "maybe", "r", {}, {}}},
       {"comment 0: keep cannot approve a newly written/changed comment",
        "comment 1: unresolved evidence/content: no source", "comment 1: calculation failed: 1/0",
        "comment 2: unknown review status"}},
      {"evidence faults",
       {{"0",
         "Cost was 5.",
         "Cost was 6.",
         "supported",
         "r",
         {{"", "q"},
          {"./copy.docx", "Cost"},
          {"missing.txt", "q"},
          {"report.docx", "first part\nsecond"},
          {"report.docx", "part second"}},
         {}},
        {"1", "Margin held.", "fell", "supported", "r", {}, {}},
        keep2},
       {"comment 0: empty evidence path/quote",
        "comment 0: the edited file cannot be its own supporting evidence",
        "comment 0: evidence unavailable: missing.txt",
        "comment 0: evidence quote absent from report.docx",
        "comment 1: changed wording has neither source evidence nor a checked calculation"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> digests;
    EXPECT_EQ(validateReviewItems(Background(), *registry_, "copy.docx", copy, original, c.items,
                                  &digests),
              c.want);
  }
  std::map<std::string, std::string> digests;
  validateReviewItems(Background(), *registry_, "copy.docx", copy, original,
                      {good0, good0, {"0", "", "", "supported", "", {{"report.docx", "x"}}, {}}},
                      &digests);
  // Had the duplicate been followed, report.docx would have been a second entry.
  EXPECT_EQ(digests.size(), 1u);  // the duplicate item reads nothing
  // The digest covers the whole evidence file, not the quoted passage.
  EXPECT_EQ(digests["ledger.txt"], reviewHash(*ReadFile(WS("ledger.txt"))));
  digests.clear();
  // A valid zip without any presentation content, whereas ledger.docx below is not a zip at all.
  // Both are reported as unreadable for their kind, and not as a missing quote.
  Package("bad.pptx", {"x", "y"});
  const Items bad_files = {{"0",
                            "Cost was 5.",
                            "Cost was 6.",
                            "supported",
                            "r",
                            {{"ledger.docx", "q"}, {"bad.pptx", "q"}},
                            {}}};
  ASSERT_FALSE(WriteFile(WS("ledger.docx"), "plain"));
  const std::vector<std::string> want_bad = {
      "comment 0: evidence DOCX unreadable", "comment 0: evidence PPTX unreadable",
      "saved comment not reviewed: 1", "saved comment not reviewed: 2"};
  EXPECT_EQ(validateReviewItems(Background(), *registry_, "copy.docx", copy, original, bad_files,
                                &digests),
            want_bad);
  // Both files could be read, though not understood, so their digests are recorded all the same.
  EXPECT_EQ(digests.size(), 2u);

  const std::vector<std::string> blocks = {"one", "two", "three"};
  // Comment 1 appears twice with different statuses, to show which one the checklist goes by.
  const Items items = {
      good0, {"1", "", "", "unresolved", "x", {}, {}}, {"1", "", "", "keep", "", {}, {}}};
  // Indexes count from 1 to the number of blocks, here 3. The second entry repeats index 1 and the
  // third points past the end, so both give the same message. A status of "supported" needs at
  // least one mapped comment, which the last entry lacks.
  const std::vector<reviewChecklistDisposition> dispositions = {
      {1, "supported", {"0", "1", "7"}, "mapped"},
      {1, "keep", {}, "again"},
      {4, "keep", {}, "out of range"},
      {2, "unresolved", {"0"}, "open"},
      {3, "supported", {}, "nothing"}};
  EXPECT_EQ(validateReviewChecklist(blocks, dispositions, items),
            (std::vector<std::string>{"checklist maps to unverified comment: 7",
                                      "invalid/duplicate checklist index",
                                      "invalid/duplicate checklist index",
                                      "checklist 2 unresolved or missing disposition reason",
                                      "checklist 3 has no mapped comments"}));
  // The later item for comment 1 ("keep") decides, so only 7 is unverified above; without it 1 is.
  EXPECT_EQ(
      validateReviewChecklist(blocks, {{1, "supported", {"1"}, "m"}, {2, "odd", {}, "r"}},
                              {items[1]}),
      (std::vector<std::string>{"checklist maps to unverified comment: 1",
                                "unknown checklist status", "original checklist entry 3 omitted"}));
  // With no blocks there is no valid index, so even 1 is refused.
  EXPECT_EQ(validateReviewChecklist({}, {{1, "keep", {}, "r"}}, {}),
            std::vector<std::string>{"invalid/duplicate checklist index"});
}

TEST_F(DOCXReviewTest, InspectionPagesAndShortening) {
  DOCX("plain.docx", p(r("nothing to see")));
  nlohmann::json first = Call(R"({"path":"plain.docx"})");
  // The expected text is parsed and dumped again so that both sides have their keys in the same
  // sorted order and the comparison does not depend on spacing. A next_offset of -1 means there is
  // no further page.
  EXPECT_EQ(
      first.dump(),
      nlohmann::json::parse(
          R"({"checklist":null,"comment_count":0,"comments":[],"issues_total":0,)"
          R"("limits":"Checks file structure, preservation, supplied item/checklist )"
          R"(coverage, quoted evidence availability and supported arithmetic only. Evidence )"
          R"(may still be misinterpreted. Professional factual/semantic accuracy and rendered )"
          R"(layout are not automatically certified; report these limits and any unresolved )"
          R"(items explicitly. Long inspection excerpts are abbreviated; use pagination and )"
          R"(read_file on original sources for required full passages.","next_offset":-1,)"
          R"("receipt":{"path":"plain.docx","sha256":")" +
          reviewHash(*ReadFile(WS("plain.docx"))) +
          R"(","validated":false,"issues":[]},"validation_requested":false})")
          .dump());
  // The receipt's keys keep their declared order in the text itself.
  TextResult raw =
      docxReviewHandler(Background(), *registry_, ToolArguments(R"({"path":"plain.docx"})"));
  EXPECT_LT(raw.text.find("\"path\""), raw.text.find("\"sha256\""));
  // This can only be seen in the raw text, since the parsed JSON sorts its keys and would put
  // "issues" before "validated" whatever the tool wrote.
  EXPECT_LT(raw.text.find("\"validated\""), raw.text.find("\"issues\":[]"));

  // An empty list still asks for validation, and with no saved comments it must not come out as
  // validated. A null list, tested below, is the same as leaving the field out.
  nlohmann::json empty_batch = Call(R"({"path":"plain.docx","items":[]})");
  EXPECT_EQ(empty_batch["validation_requested"], true);
  EXPECT_EQ(empty_batch["receipt"]["validated"], false);
  EXPECT_EQ(empty_batch["receipt"]["issues"][0],
            "no saved comments found; an empty batch cannot certify the requested comment review");
  EXPECT_EQ(Call(R"({"path":"plain.docx","items":null})")["validation_requested"], false);

  // 25 comments, the first one long; 33 markup issues (each comment lacks its reference, and
  // eight orphan references).
  std::string body;
  std::vector<commentSpec> comments;
  for (int i = 0; i < 25; ++i) {
    // Two digits keep the byte order of the ids equal to their numeric order; without the padding
    // c10 would come before c2.
    const std::string id = Sprintf("c%02d", i);
    body += p(start(id) + r("para " + id) + end(id));
    // The first text is one character over the excerpt limit of 3000, so it is the shortest that
    // gets cut.
    comments.push_back({id, i == 0 ? std::string(3001, 'w') : "note " + id});
  }
  for (int i = 0; i < 8; ++i) body += p(reference(Sprintf("x%d", i)));
  DOCX("many.docx", body, comments);
  nlohmann::json page = Call(R"({"path":"many.docx"})");
  EXPECT_EQ(page["comment_count"], 25);
  ASSERT_EQ(page["comments"].size(), 8u);
  EXPECT_EQ(page["comments"][7]["id"], "c07");
  // Eight comments is the page size when no limit is given, and the offset returned is where the
  // next call should start.
  EXPECT_EQ(page["next_offset"], 8);
  EXPECT_EQ(page["comments"][0]["text"],
            std::string(3000, 'w') + "… [excerpt truncated; inspect source]");
  EXPECT_EQ(page["comments"][1]["anchor"], "para c01");
  EXPECT_EQ(page["comments"][1]["context"], "para c00\npara c01\npara c02\npara c03");
  EXPECT_EQ(page["issues_total"], 33);
  // The receipt lists at most 32 issues, while issues_total keeps the full 25 + 8 = 33.
  EXPECT_EQ(page["receipt"]["issues"].size(), 32u);
  // Starting at 20 leaves c20 to c24, so five come back and paging ends, whatever larger limit was
  // asked for.
  nlohmann::json wide = Call(R"({"path":"many.docx","offset":20,"limit":50})");
  EXPECT_EQ(wide["comments"].size(), 5u);
  EXPECT_EQ(wide["comments"][0]["id"], "c20");
  EXPECT_EQ(wide["next_offset"], -1);
  // A limit of 50 is lowered to 20, although 25 comments are available.
  EXPECT_EQ(Call(R"({"path":"many.docx","limit":50})")["comments"].size(), 20u);
  // An offset past the last comment gives an empty array, not an error or null.
  nlohmann::json past = Call(R"({"path":"many.docx","offset":30})");
  EXPECT_EQ(past["comments"], nlohmann::json::array());
  EXPECT_EQ(past["next_offset"], -1);
  // The limit counts characters and not bytes: three accented letters take six bytes in UTF-8 and
  // are left whole.
  EXPECT_EQ(reviewExcerpt("ééé", 3), "ééé");
  EXPECT_EQ(reviewExcerpt("éééé", 3), "ééé… [excerpt truncated; inspect source]");
}

TEST_F(DOCXReviewTest, ValidationReceipt) {
  const std::string body = p(r("Revenue was 100 units.")) + p(r("Cost was 5 per unit."));
  DOCX("orig.docx", body);
  const std::string copy =
      DOCX("copy.docx", p(r("Revenue was 100 units.")) + p(marked("0", "Cost was 5 per unit.")),
           {{"0", "Cost was 6 per unit."}});
  ASSERT_FALSE(WriteFile(WS("ledger.txt"), "unit cost: 6"));
  ASSERT_FALSE(WriteFile(WS("review.md"), "# Review\n## Points\nCheck the unit cost.\n"));
  // The last piece needs the delimiter x because the expression ends in a parenthesis followed by
  // a quote, which would close a plain raw string early. The expected 333333333 is within
  // tolerance of the true quotient.
  const std::string items =
      R"("items":[{"comment_id":"0","source_quote":"Cost was 5 per unit.",)"
      R"("replacement":"Cost was 6 per unit.","status":"supported","reason":"ledger",)"
      R"("evidence":[{"path":"ledger.txt","quote":"unit cost: 6"}],)"
      R"x("calculations":[{"expression":"100e9/(2*150)","expected":333333333}]}])x";
  nlohmann::json ok = Call(R"({"path":"copy.docx","original_path":"orig.docx",)"
                           R"("checklist_path":"review.md",)" +
                           items +
                           R"(,"checklist":[{"index":1,"status":"supported","comment_ids":["0"],)"
                           R"("reason":"mapped"}]})");
  // Compared as a whole, so a missing digest or an extra field fails as well. The digests tie the
  // verdict to the exact bytes of the copy, the checklist, the original and each evidence file.
  EXPECT_EQ(ok["receipt"],
            nlohmann::json::parse(
                R"({"path":"copy.docx","sha256":")" + reviewHash(copy) +
                R"(","checklist_path":"review.md","checklist_sha256":")" +
                reviewHash(*ReadFile(WS("review.md"))) +
                R"(","original_path":"orig.docx","original_sha256":")" +
                reviewHash(*ReadFile(WS("orig.docx"))) + R"(","evidence_sha256":{"ledger.txt":")" +
                reviewHash("unit cost: 6") + R"("},"validated":true,"issues":[]})"))
      << ok.dump();
  EXPECT_EQ(ok["checklist"], nlohmann::json::parse(R"(["Check the unit cost."])"));
  EXPECT_EQ(ok["validation_requested"], true);

  // The original spelled as the copy is no original; without the checklist entry's disposition
  // the entry is omitted.
  nlohmann::json same = Call(R"({"path":"copy.docx","original_path":"./copy.docx",)"
                             R"("checklist_path":"review.md",)" +
                             items + "}");
  EXPECT_EQ(same["receipt"]["validated"], false);
  // The rejected original gets no digest, so the receipt cannot suggest that a comparison took
  // place.
  EXPECT_EQ(same["receipt"].count("original_sha256"), 0u);
  EXPECT_EQ(same["receipt"]["issues"],
            nlohmann::json::parse(R"(["original_path is required for validation",)"
                                  R"("original checklist entry 1 omitted"])"));

  // A copy whose styles part changed.
  DOCX("styled.docx", p(r("Revenue was 100 units.")) + p(marked("0", "Cost was 5 per unit.")),
       {{"0", "Cost was 6 per unit."}}, {"word/styles.xml", "<styles changed=\"1\"/>"});
  nlohmann::json styled =
      Call(R"({"path":"styled.docx","original_path":"orig.docx",)" + items + "}");
  // The only issue, so the added comments part and its index entries raise none, and leaving out
  // the checklist is allowed.
  EXPECT_EQ(styled["receipt"]["issues"],
            nlohmann::json::parse(R"(["source part changed/missing: word/styles.xml"])"));

  ASSERT_FALSE(WriteFile(WS("title.md"), "# Only a title\n"));
  // A title yields no blocks. This is reported even though no items were sent and validation was
  // not requested.
  EXPECT_EQ(Call(R"({"path":"copy.docx","checklist_path":"title.md"})")["receipt"]["issues"],
            nlohmann::json::parse(R"(["original review checklist is empty"])"));
}

TEST_F(DOCXReviewTest, CallErrors) {
  DOCX("plain.docx", p(r("x")));
  // The fixed ending that follows the decoder's own text when arguments cannot be decoded. It
  // shows the caller the expected shape, as the usual mistake is sending a list as a string.
  const std::string invalid =
      "; items and checklist must be JSON arrays of objects, not JSON-encoded strings. Example "
      R"(checklist: [{"index":1,"status":"supported","comment_ids":["0"],"reason":"mapped to )"
      R"(saved comment"}])";
  std::string many_items = R"({"path":"plain.docx","items":[)";
  // The items are otherwise incomplete and repeat one id; the count is refused before any of that
  // is reported.
  for (int i = 0; i < 201; ++i)
    many_items += std::string(i > 0 ? "," : "") + R"({"comment_id":"0"})";
  many_items += "]}";
  // The cases go from arguments that cannot be decoded to well-formed ones that are refused. White
  // space after the object is accepted, a second object is not, and a path of blanks counts as
  // none.
  const struct {
    std::string raw;
    std::string want;  // the error, or its start and end around the decoder's text
    bool prefix_only;
  } cases[] = {
      {R"({"path":"plain.docx","items":"[]"})", "invalid review_docx arguments: ", true},
      {R"({"path":"plain.docx","color":"red"})", "invalid review_docx arguments: ", true},
      {R"({"path":"plain.docx","items":[{"comment_id":"0","extra":1}]})",
       "invalid review_docx arguments: ", true},
      {R"({"path":"plain.docx"} {"path":"plain.docx"})", "one JSON object with path is required",
       false},
      {R"({"path":"  "})", "one JSON object with path is required", false},
      {R"({"path":"plain.docx"}  )", "", false},
      {"{\"path\":\"" + std::string(524288, 'a') + "\"}", "review arguments too large", false},
      {many_items, "too many review items", false},
      {R"({"path":"missing.docx"})", "open " + WS("missing.docx") + ": no such file or directory",
       false},
  };
  for (const auto& c : cases) {
    TextResult res = docxReviewHandler(Background(), *registry_, ToolArguments(c.raw));
    const std::string got = res.err ? res.err.Message() : "";
    if (c.prefix_only) {
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test.
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
      // The size comparison comes first because the subtraction after it is unsigned and would
      // wrap for a message shorter than the ending.
      EXPECT_TRUE(got.size() > invalid.size() &&
                  got.compare(got.size() - invalid.size(), invalid.size(), invalid) == 0)
          << got;
    } else {
      // Only the first 80 characters are printed, as one of the cases is over half a megabyte.
      EXPECT_EQ(got, c.want) << c.raw.substr(0, 80);
    }
  }
  ASSERT_FALSE(WriteFile(WS("big.md"), std::string(131073, '#')));
  EXPECT_EQ(Call(R"({"path":"plain.docx","checklist_path":"big.md"})")["error"],
            "review input must be a regular bounded file");
  ASSERT_FALSE(WriteFile(WS("broken.docx"), "not a zip"));
  // An original that cannot be parsed ends the call with an error and no receipt, unlike
  // unreadable evidence, which becomes an issue in the receipt.
  EXPECT_EQ(Call(R"({"path":"plain.docx","original_path":"broken.docx","items":[]})")["error"],
            "zip: not a valid zip file");
}

TEST_F(DOCXReviewTest, RegisteredReadOnlyDeferredInWorkspaceModule) {
  // Tells a tool that is absent from the catalog from one that is listed; without it the loop
  // would pass with no match at all.
  bool listed = false;
  for (const DeferredToolInfo& tool : registry_->DeferredToolCatalog(true)) {
    if (tool.Name != "review_docx") continue;
    listed = true;
    EXPECT_EQ(tool.Group, "docx_review");
  }
  EXPECT_TRUE(listed);
  // A workspace tool: in a hosted conversation it runs against the sandbox.
  EXPECT_TRUE(registry_->RequiresSandbox("review_docx"));
  DOCX("plain.docx", p(r("x")));
  // The tool only reads, so in this mode it must run without asking for approval and return its
  // normal answer through the registry.
  registry_->SetMode("readonly");
  const std::string args = R"({"path":"plain.docx"})";
  EXPECT_FALSE(registry_->RequiresApproval(Background(), "review_docx", args));
  TextResult res = registry_->Execute(Background(), "review_docx", args);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(nlohmann::json::parse(res.text)["comment_count"], 0);
}

}  // namespace
}  // namespace quelt::tools
