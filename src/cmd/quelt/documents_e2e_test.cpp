// Document tools through `quelt exec` over files made by Debian's LibreOffice: read_file of a Word
// document and a deck, review_docx inspecting and validating an annotated document, and the PDF
// tools with a runtime bundle whose Python is Debian's.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "testutil/fake_openai.h"
#include "testutil/http_test_server.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using testutil::OpenAIStream;

// Flat OpenDocument sources: LibreOffice turns them into the fixtures.
constexpr const char* kReportHTML =
    "<html><body><h1>Quarterly report</h1><table><tr><td>North</td><td>12</td></tr>"
    "<tr><td>South</td><td>30</td></tr></table></body></html>";
// The annotation spans the whole second paragraph, so the comment's anchor is "Cost was 5 per
// unit." while its own text says 6. The review test compares both sentences and the paragraph
// before them word for word, so change them together.
constexpr const char* kAnnotatedODT = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:dc="http://purl.org/dc/elements/1.1/" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">
<office:body><office:text>
<text:p>Revenue was 100 units.</text:p>
<text:p><office:annotation office:name="c1"><dc:creator>Reviewer</dc:creator><text:p>Cost was 6 per unit.</text:p></office:annotation>Cost was 5 per unit.<office:annotation-end office:name="c1"/></text:p>
</office:text></office:body></office:document>
)";
// Style B breaks the page before its paragraph, so the three paragraphs give exactly three pages.
// The tests rely on that count: page 2 holds only the Bravo line, page 4 is out of range, and
// pdfinfo must report 3.
constexpr const char* kPagesODT = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">
<office:automatic-styles><style:style style:name="B" style:family="paragraph"><style:paragraph-properties fo:break-before="page"/></style:style></office:automatic-styles>
<office:body><office:text>
<text:p>Alpha river stone</text:p>
<text:p text:style-name="B">Bravo forest cloud</text:p>
<text:p text:style-name="B">Charlie meadow light</text:p>
</office:text></office:body></office:document>
)";
// Two slides with one text box each: with a marker line per slide, the extracted text comes to
// four lines.
constexpr const char* kDeckODP = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
<office:master-styles><style:master-page style:name="M"/></office:master-styles>
<office:body><office:presentation>
<draw:page draw:name="p1" draw:master-page-name="M"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>Roadmap overview</text:p></draw:text-box></draw:frame></draw:page>
<draw:page draw:name="p2" draw:master-page-name="M"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>Launch in May</text:p></draw:text-box></draw:frame></draw:page>
</office:presentation></office:body></office:document>
)";

// Holds one temporary home and one scripted model server per test. A test first makes its files
// with Office, then queues tool calls with CallTool, then starts the program with Run, and last
// reads what the program sent back with ToolResult. The first request carries only the query, so
// the result of the k-th queued call (from 0) is in request k + 1.
class DocumentsE2ETest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the set-up, and GoogleTest then does not run the test body.
  void SetUp() override {
    auto root = testutil::NewTempHome();
    ASSERT_TRUE(root.ok());
    root_ = std::move(*root);
    // home becomes QUELT_HOME, ws the workspace, cwd the working directory and xdg the cache root
    // of the program under test; src holds the inputs for LibreOffice.
    for (const char* dir : {"home", "ws", "cwd", "xdg", "src"}) {
      ASSERT_FALSE(MkdirAll(root_->Join(dir), 0755));
    }
    ws_ = root_->Join("ws");
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
  }

  // Converts the named sources (written under src/) into the workspace with one soffice run;
  // every run of a test shares one profile.
  void Office(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& in,
              const std::string& out = "") {
    // A profile under the temporary home keeps the run apart from the user's own LibreOffice
    // settings. The path is absolute, so the address gets its third slash from the path itself.
    std::vector<std::string> argv = {"soffice",
                                     "-env:UserInstallation=file://" + root_->Join("profile"),
                                     "--headless",
                                     "--convert-to",
                                     filter,
                                     "--outdir",
                                     out.empty() ? ws_ : out};
    // LibreOffice keeps the base name and changes the extension: report.html converted to docx
    // comes out as report.docx. The tests count on these names.
    for (const auto& [name, text] : in) {
      ASSERT_FALSE(WriteFile(root_->Join("src/" + name), text));
      argv.push_back(root_->Join("src/" + name));
    }
    Command cmd(argv);
    quelt::Result<std::string> said = cmd.CombinedOutput(Background());
    ASSERT_TRUE(said.ok()) << said.err().Message();
  }

  // Queues one streamed model reply that asks for a single tool. Replies are used in the order
  // they were queued, so the order of these calls is the order in which the tools run. args must
  // already be JSON text.
  void CallTool(const std::string& id, const std::string& tool, const std::string& args) {
    fake_->Enqueue(
        OpenAIStream().ToolCall(0, id, tool, args).Finish("tool_calls").Usage(10, 5).Done());
  }

  // Queues the closing answer itself, so every CallTool must come before it; a tool call queued
  // later would stand behind the reply that ends the conversation. Returns the program's exit
  // code, or -1 if there is none to report.
  int Run(const std::vector<std::string>& extra_env = {}) {
    fake_->Enqueue(OpenAIStream().Content("done").Finish("stop").Usage(10, 5).Done());
    // The model's side is scripted, so the wording of the query has no influence on which tools
    // are called.
    Command cmd({QUELT_BINARY, "exec", "--api-key", "K", "--api-base", fake_->BaseURL(),
                 "--workspace", ws_, "--query", "documents"});
    // The gateway and manifest addresses stay on the loopback interface and automatic runtime
    // installation is off, so a test does not depend on outside services. XDG_CACHE_HOME must stay
    // at xdg, because the PDF tests place their runtime bundle below it. The fixed language
    // settings keep the host's locale out of the run.
    cmd.SetEnv({"QUELT_HOME=" + root_->Join("home"), "HOME=" + root_->Path(),
                "XDG_CACHE_HOME=" + root_->Join("xdg"), "PATH=/usr/local/bin:/usr/bin:/bin",
                "LANG=en_US.UTF-8", "QUELT_LANGUAGE=en-US",
                "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
                "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json",
                "QUELT_RUNTIME_AUTO_INSTALL=false"});
    // Applied after the defaults, so an entry can replace one of them. The split is at the first
    // equals sign: "A=b=c" sets A to "b=c". Each entry must contain one.
    for (const std::string& entry : extra_env)
      cmd.Setenv(entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1));
    // The working directory is not the workspace, so a relative path such as report.docx is found
    // only if the tool resolves it against --workspace.
    cmd.SetDir(root_->Join("cwd"));
    // With no input to read, the program cannot sit waiting for a terminal.
    cmd.SetStdin(Stdio::Null());
    cmd.SetStdout(Stdio::Capture());
    cmd.SetStderr(Stdio::Capture());
    // A guard against a run that never ends, not a measure of its speed.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(3));
    Error err = cmd.Run(ctx);
    cancel();
    // Kept before the result is worked out, so a failed check on Run can print it: GoogleTest
    // evaluates the streamed message only after the comparison.
    stderr_ = cmd.CapturedStderr();
    std::optional<ExitStatus> status = cmd.Status();
    // An ExitError still means that the program ended by itself, so its real code is returned. Any
    // other error, such as a failed start, gives -1, and so does a missing status.
    return err && !As<ExitError>(err) ? -1 : status ? status->code : -1;
  }

  // The text the model was given as the result of the tool call of request n (0-based).
  std::string ToolResult(size_t n) {
    const std::vector<testutil::RecordedRequest> reqs = fake_->Requests();
    // With fewer requests than expected the result is empty, so the caller's text check fails with
    // a message instead of reading past the end.
    if (n >= reqs.size()) return "";
    // Parsing is told not to throw; a body without messages ends as an empty string on the next
    // line.
    json::Value body = json::Value::parse(reqs[n].body, nullptr, false);
    if (!body.contains("messages")) return "";
    // The program appends the tool's result to the conversation before asking the model again, so
    // it is the last message. If that message is something else, its whole JSON is returned, which
    // shows in the failure output what was sent instead.
    const json::Value& last = body["messages"].back();
    return last.value("role", "") == "tool" && last["content"].is_string()
               ? last["content"].get<std::string>()
               : last.dump();
  }

  std::unique_ptr<testutil::TempHome> root_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::string ws_, stderr_;
};

// A macro and not a method, because GTEST_SKIP returns only from the function it stands in. Use it
// before any step that needs soffice.
#define REQUIRE_LIBREOFFICE() \
  if (!LookPath("soffice").ok()) GTEST_SKIP() << "LibreOffice is not installed"

TEST_F(DocumentsE2ETest, ReadFileGivesTheTextOfLibreOfficeDocuments) {
  REQUIRE_LIBREOFFICE();
  // The part after the colon names the export filter, the part before it the file extension.
  Office("docx:MS Word 2007 XML", {{"report.html", kReportHTML}});
  Office("pptx", {{"deck.fodp", kDeckODP}});
  // Sizes are read from the converted files because they can differ between LibreOffice versions,
  // and the header line of each result must repeat them.
  const int64_t docx = ReadFile(ws_ + "/report.docx")->size();
  const int64_t pptx = ReadFile(ws_ + "/deck.pptx")->size();
  CallTool("call_0", "read_file", R"({"path":"report.docx"})");
  CallTool("call_1", "read_file", R"({"path":"deck.pptx"})");
  ASSERT_EQ(Run(), 0) << stderr_;

  // Index 1 is the result of call_0, since request 0 was sent before any tool had run.
  const std::string word = ToolResult(1);
  EXPECT_TRUE(word.starts_with("DOCX extracted body text (table cells separated by tabs)."))
      << word;
  // Four lines: the heading, the two table rows and the empty paragraph after the table.
  EXPECT_NE(word.find(Sprintf("File: report.docx (lines 1-4 of 4; %d bytes)\n", docx)),
            std::string::npos)
      << word;
  // LibreOffice ends a table with an empty paragraph.
  EXPECT_NE(word.find("1\tQuarterly report\n2\tNorth\t12\n3\tSouth\t30\n4\t"), std::string::npos)
      << word;

  const std::string deck = ToolResult(2);
  EXPECT_TRUE(deck.starts_with("PPTX extracted slide text in presentation order.")) << deck;
  EXPECT_NE(deck.find(Sprintf("File: deck.pptx (lines 1-4 of 4; %d bytes)\n", pptx)),
            std::string::npos)
      << deck;
  EXPECT_NE(deck.find("1\t[Slide 1]\n2\tRoadmap overview\n3\t[Slide 2]\n4\tLaunch in May"),
            std::string::npos)
      << deck;
}

TEST_F(DocumentsE2ETest, ReviewDOCXInspectsAndValidatesAnAnnotatedDocument) {
  REQUIRE_LIBREOFFICE();
  Office("docx:MS Word 2007 XML", {{"annotated.fodt", kAnnotatedODT}});
  // The bytes are kept for writing the original and for working out the digests expected in the
  // receipt.
  const std::string copy = *ReadFile(ws_ + "/annotated.docx");
  // The original is the document as it stood before this round of review: the same bytes.
  ASSERT_FALSE(WriteFile(ws_ + "/original.docx", copy));
  // The whole file equals the quote given as evidence below, and the same literal is hashed for
  // the receipt, so all three must change together.
  ASSERT_FALSE(WriteFile(ws_ + "/ledger.txt", "unit cost: 6"));
  // One point under the heading, which the checklist entry with index 1 answers.
  ASSERT_FALSE(WriteFile(ws_ + "/review.md", "# Review\n## Points\nCheck the unit cost.\n"));
  // The same package with its styles part rewritten.
  Command restyle({"/usr/bin/python3", "-c",
                   "import sys, zipfile\n"
                   "src = zipfile.ZipFile(sys.argv[1])\n"
                   "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as out:\n"
                   "    for i in src.infolist():\n"
                   "        data = src.read(i.filename)\n"
                   "        if i.filename == 'word/styles.xml':\n"
                   "            data = data.replace(b'</w:styles>', b'<w:style w:styleId=\"X\"/>"
                   "</w:styles>')\n"
                   "        out.writestr(i.filename, data)\n",
                   ws_ + "/annotated.docx", ws_ + "/restyled.docx"});
  // The script copies every part and adds one empty style, so body text and comments stay equal
  // and only word/styles.xml differs from the original.
  ASSERT_TRUE(restyle.CombinedOutput(Background()).ok());

  // A fragment without outer braces, shared by both validating calls. Each caller puts its paths
  // in front and closes the object: the first after adding a checklist, the second with a single
  // brace.
  const std::string items =
      R"("items":[{"comment_id":"0","source_quote":"Cost was 5 per unit.",)"
      R"("replacement":"Cost was 6 per unit.","status":"supported","reason":"the ledger",)"
      R"("evidence":[{"path":"ledger.txt","quote":"unit cost: 6"}]}])";
  // review_docx is looked up before its first use. This lookup takes up request 1, so the three
  // review results are at ToolResult 2, 3 and 4.
  CallTool("call_0", "find_tools", R"({"names":["review_docx"]})");
  // Only a path is given, so this call inspects the document and asks for no validation.
  CallTool("call_1", "review_docx", R"({"path":"annotated.docx"})");
  CallTool("call_2", "review_docx",
           R"({"path":"annotated.docx","original_path":"original.docx",)"
           R"("checklist_path":"review.md",)" +
               items +
               R"(,"checklist":[{"index":1,"status":"supported","comment_ids":["0"],)"
               R"("reason":"mapped"}]})");
  // Same items, but against the restyled package and without a checklist, so the changed part is
  // what sets it apart from the original.
  CallTool("call_3", "review_docx",
           R"({"path":"restyled.docx","original_path":"original.docx",)" + items + "}");
  ASSERT_EQ(Run(), 0) << stderr_;

  // Text that is not JSON gives a discarded value instead of an exception; the next check then
  // fails and prints the raw result.
  nlohmann::json page = nlohmann::json::parse(ToolResult(2), nullptr, false);
  ASSERT_TRUE(page.is_object()) << ToolResult(2);
  EXPECT_EQ(page["comment_count"], 1);
  ASSERT_EQ(page["comments"].size(), 1u) << page.dump();
  EXPECT_EQ(page["comments"][0]["id"], "0");
  EXPECT_EQ(page["comments"][0]["text"], "Cost was 6 per unit.");
  EXPECT_EQ(page["comments"][0]["anchor"], "Cost was 5 per unit.");
  // The context takes in the paragraph before the commented one, joined by a line break.
  EXPECT_EQ(page["comments"][0]["context"], "Revenue was 100 units.\nCost was 5 per unit.");
  EXPECT_EQ(page["validation_requested"], false);

  nlohmann::json checked = nlohmann::json::parse(ToolResult(3), nullptr, false);
  ASSERT_TRUE(checked.is_object()) << ToolResult(3);
  // The receipt is compared as parsed JSON: key order does not matter, but a missing or additional
  // key fails. Both document digests are of the same bytes, because original.docx is a plain copy.
  EXPECT_EQ(
      checked["receipt"],
      nlohmann::json::parse(R"({"path":"annotated.docx","sha256":")" + Sha256Hex(copy) +
                            R"(","checklist_path":"review.md","checklist_sha256":")" +
                            Sha256Hex(*ReadFile(ws_ + "/review.md")) +
                            R"(","original_path":"original.docx","original_sha256":")" +
                            Sha256Hex(copy) + R"(","evidence_sha256":{"ledger.txt":")" +
                            Sha256Hex("unit cost: 6") + R"("},"validated":true,"issues":[]})"))
      << checked.dump();

  nlohmann::json restyled = nlohmann::json::parse(ToolResult(4), nullptr, false);
  ASSERT_TRUE(restyled.is_object()) << ToolResult(4);
  EXPECT_EQ(restyled["receipt"]["validated"], false);
  // The full list is compared, so an additional complaint about the text, comment or evidence
  // would fail the test as well.
  EXPECT_EQ(restyled["receipt"]["issues"],
            nlohmann::json::parse(R"(["source part changed/missing: word/styles.xml"])"))
      << restyled.dump();
}

TEST_F(DocumentsE2ETest, PDFToolsUseTheBundlesPyMuPDF) {
  REQUIRE_LIBREOFFICE();
  // An installed runtime bundle whose Python is Debian's, which has PyMuPDF.
  const std::string runtime = root_->Join("xdg/quelt-runtimes/quelt-primary-runtime");
  // This folder lies below the XDG_CACHE_HOME that Run passes, which is how the program comes to
  // use the bundle.
  ASSERT_FALSE(MkdirAll(runtime + "/dependencies/python/bin", 0755));
  ASSERT_FALSE(WriteFile(runtime + "/runtime.json", R"({"bundleVersion":"e2e-1"})"));
  // exec replaces the shell with Python, so output and exit status pass straight through. The mode
  // makes the script executable.
  ASSERT_FALSE(WriteFile(runtime + "/dependencies/python/bin/python3",
                         "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n", 0755));
  Office("pdf", {{"pages.fodt", kPagesODT}});
  // The version is asked from the same Python that the bundle starts, so the expected text follows
  // the installed package.
  Command version({"/usr/bin/python3", "-c", "import fitz; print(fitz.VersionBind)"});
  quelt::Result<std::string> fitz = version.Output(Background());
  ASSERT_TRUE(fitz.ok());
  const std::string pdf = ws_ + "/pages.pdf";

  CallTool("call_0", "ensure_pdf_runtime", "{}");
  CallTool("call_1", "read_pdf_text", R"({"path":"pages.pdf"})");
  CallTool("call_2", "read_pdf_text", R"({"path":"pages.pdf","pages":"2"})");
  CallTool("call_3", "read_pdf_text", R"({"path":"pages.pdf","pages":"4"})");
  CallTool("call_4", "render_pdf_pages", R"({"path":"missing.pdf"})");
  ASSERT_EQ(Run(), 0) << stderr_;

  // The trim drops the newline that print adds after the version.
  EXPECT_EQ(ToolResult(1), "PDF runtime is ready: PyMuPDF " + std::string(TrimSpace(*fitz)) + ".");
  const std::string all = ToolResult(2);
  EXPECT_TRUE(all.starts_with("PDF text from pages.pdf (first 10 pages or fewer, extracted with "))
      << all;
  // Each page's words, as pdftotext reads them, in page order.
  size_t at = 0;
  // Each search starts where the previous page was found, so pages out of order fail. Once a page
  // is missing, at is npos and the later searches fail too.
  for (int page = 1; page <= 3; ++page) {
    Command text(
        {"/usr/bin/pdftotext", "-f", std::to_string(page), "-l", std::to_string(page), pdf, "-"});
    quelt::Result<std::string> words = text.Output(Background());
    ASSERT_TRUE(words.ok());
    const std::string want(TrimSpace(*words));
    // An empty string would be found anywhere, so a page without words must stop the test here.
    ASSERT_FALSE(want.empty());
    at = all.find(want, at);
    EXPECT_NE(at, std::string::npos) << "page " << page << ": " << want << "\n" << all;
  }
  const std::string second = ToolResult(3);
  EXPECT_NE(second.find("(pages 2-2, "), std::string::npos) << second;
  EXPECT_NE(second.find("Bravo forest cloud"), std::string::npos) << second;
  // Page 1's word must be absent, which shows that the page choice limits the text.
  EXPECT_EQ(second.find("Alpha"), std::string::npos) << second;
  EXPECT_NE(ToolResult(4).find("requested pages 4-4, but PDF has only 3 pages"), std::string::npos)
      << ToolResult(4);
  // Without a signed-in account nothing is read: the file does not even exist.
  EXPECT_NE(ToolResult(5).find("halvikai not logged in"), std::string::npos) << ToolResult(5);
}

// convert_document_to_pdf with Debian's LibreOffice for the OpenDocument and RTF fixtures: one
// preview folder each, holding only the PDF, and the source untouched.
TEST_F(DocumentsE2ETest, ConvertDocumentToPDFTakesODTAndRTF) {
  REQUIRE_LIBREOFFICE();
  Office("odt", {{"pages.fodt", kPagesODT}});
  Office("rtf:Rich Text Format", {{"report.html", kReportHTML}});
  const std::vector<std::string> sources = {"pages.odt", "report.rtf"};
  // Digests are taken before the program runs, so the check at the end of the loop below can tell
  // whether a conversion changed its source.
  std::vector<std::string> digests;
  for (size_t i = 0; i < sources.size(); ++i) {
    digests.push_back(Sha256Hex(*ReadFile(ws_ + "/" + sources[i])));
    CallTool(Sprintf("call_%d", i), "convert_document_to_pdf",
             R"({"path":")" + sources[i] + R"("})");
  }
  ASSERT_EQ(Run(), 0) << stderr_;
  for (size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(sources[i]);
    // Call i answers in request i + 1.
    const std::string result = ToolResult(i + 1);
    const std::string prefix = "{\"path\":\"" + ws_ + "/document-preview-";
    const std::string suffix =
        R"(/preview.pdf","backend":"libreoffice","attempts":[{"backend":"libreoffice",)"
        R"("attempt":1}]})";
    // Only the end of the folder's name is left open. The suffix also requires that LibreOffice
    // succeeded at its first attempt.
    ASSERT_TRUE(result.starts_with(prefix) && result.ends_with(suffix)) << result;
    // The opening {"path":" is 9 characters long, so the path starts at offset 9 and runs up to
    // the quote before backend. For a path /w/document-preview-x/preview.pdf, Dir gives
    // /w/document-preview-x.
    const std::string folder = filepath::Dir(result.substr(9, result.find("\",\"backend\"") - 9));
    quelt::Result<std::vector<DirEntry>> held = ReadDir(folder);
    ASSERT_TRUE(held.ok()) << folder;
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ(held->front().name, "preview.pdf");
    Command info({"/usr/bin/pdfinfo", folder + "/preview.pdf"});
    quelt::Result<std::string> pages = info.Output(Background());
    ASSERT_TRUE(pages.ok());
    // The first source has the two forced page breaks and so three pages; the report fits on one.
    EXPECT_NE(pages->find(i == 0 ? "Pages:           3" : "Pages:           1"), std::string::npos)
        << *pages;
    EXPECT_EQ(Sha256Hex(*ReadFile(ws_ + "/" + sources[i])), digests[i]);
  }
}

// A wheel of "PyMuPDF" whose fitz reports 1.28.0, made by hand.
constexpr const char* kMakeWheel = R"(
import base64, hashlib, sys, zipfile
files = {'fitz/__init__.py': 'VersionBind = "1.28.0"\n',
         'pymupdf-1.28.0.dist-info/METADATA': 'Metadata-Version: 2.1\nName: PyMuPDF\nVersion: 1.28.0\n',
         'pymupdf-1.28.0.dist-info/WHEEL':
             'Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: py3-none-any\n'}
record = []
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for name, data in files.items():
        z.writestr(name, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data.encode()).digest()).rstrip(b'=')
        record.append('%s,sha256=%s,%d' % (name, digest.decode(), len(data)))
    record.append('pymupdf-1.28.0.dist-info/RECORD,,')
    z.writestr('pymupdf-1.28.0.dist-info/RECORD', '\n'.join(record) + '\n')
)";

// A bundle whose Python is a virtual environment without system packages: PyMuPDF comes from
// the fallback index once the primary one answers 404, and the second call needs no index.
TEST_F(DocumentsE2ETest, EnsurePDFRuntimeInstallsIntoTheBundlesVirtualEnvironment) {
  const std::string runtime = root_->Join("xdg/quelt-runtimes/quelt-primary-runtime");
  ASSERT_FALSE(MkdirAll(runtime, 0755));
  ASSERT_FALSE(WriteFile(runtime + "/runtime.json", R"({"bundleVersion":"e2e-venv"})"));
  // A plain venv does not see the system's packages, so a PyMuPDF installed for Debian's Python
  // cannot satisfy the first call.
  Command venv({"/usr/bin/python3", "-m", "venv", runtime + "/dependencies/python"});
  ASSERT_TRUE(venv.CombinedOutput(Background()).ok());
  // The local name is free, because pip reads version and tags from the name under which the
  // fallback server offers the wheel.
  Command wheel({"/usr/bin/python3", "-c", kMakeWheel, root_->Join("w.whl")});
  ASSERT_TRUE(wheel.CombinedOutput(Background()).ok());
  // No page is registered on this server, which makes it the index that fails.
  auto primary = testutil::NewHTTPTestServer();
  auto fallback = testutil::NewHTTPTestServer();
  ASSERT_TRUE(primary.ok() && fallback.ok());
  (*fallback)->Handle("GET", "/simple/pymupdf/",
                      testutil::ResponseScript(200)
                          .SetHeader("Content-Type", "text/html")
                          .Body("<html><body><a href=\"/files/pymupdf-1.28.0-py3-none-any.whl\">"
                                "pymupdf-1.28.0-py3-none-any.whl</a></body></html>"));
  (*fallback)->Handle("GET", "/files/pymupdf-1.28.0-py3-none-any.whl",
                      testutil::ResponseScript(200).Body(*ReadFile(root_->Join("w.whl"))));
  CallTool("call_0", "ensure_pdf_runtime", "{}");
  CallTool("call_1", "ensure_pdf_runtime", "{}");
  // pip appends the project name to an index address, so the one ending in /simple/ leads to the
  // /simple/pymupdf/ page registered above.
  ASSERT_EQ(Run({"QUELT_RUNTIME_PIP_INDEX_URL=" + (*primary)->URL() + "/simple/",
                 "QUELT_RUNTIME_PIP_FALLBACK_INDEX_URLS=" + (*fallback)->URL() + "/simple/"}),
            0)
      << stderr_;
  const std::string first = ToolResult(1);
  EXPECT_TRUE(first.starts_with("PDF runtime installed: PyMuPDF 1.28.0. ")) << first;
  EXPECT_NE(first.find("Successfully installed"), std::string::npos) << first;  // pip's output
  // Shows that the primary index was tried and not passed over in favour of the fallback.
  EXPECT_FALSE((*primary)->Requests().empty());
  // "is ready" instead of "installed": the second call found the package that the first one had
  // put into the environment.
  EXPECT_EQ(ToolResult(2), "PDF runtime is ready: PyMuPDF 1.28.0.");
  // The index was asked for the first call only: its page and the wheel.
  size_t pages = 0;
  // Only requests for the index page are counted; the wheel's download adds nothing. A second
  // installation would look the page up again and raise the count to 2.
  for (const testutil::RecordedRequest& r : (*fallback)->Requests()) {
    pages += r.path == "/simple/pymupdf/" ? 1 : 0;
  }
  EXPECT_EQ(pages, 1u);
}

}  // namespace
}  // namespace quelt::cmdquelt
