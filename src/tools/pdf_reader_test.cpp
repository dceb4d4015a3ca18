/*
 * Checks the PDF tools at three levels: page-range parsing, validation and text formatting as
 * plain calls, the registered tools run through a registry, and installation of PyMuPDF into a
 * virtual environment. The fixture gives each tool test its own home with a small PDF and swaps in
 * an uploader that records what it is handed. Output is compared with independent programs,
 * pdftotext for words and pdftoppm for image size, so /usr/bin/python3 with PyMuPDF and both of
 * those must be installed. The upload hooks are shared by the whole process, so a test that
 * replaces one has to put the previous one back.
 */
#include "tools/pdf_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "runtime/bundle.h"
#include "testutil/http_test_server.h"
#include "testutil/temp_home.h"
#include "tools/context_values.h"
#include "tools/halvikai_auth.h"
#include "tools/registry.h"
#include "tools/test_tools.h"
#include "tools/typed_result.h"

namespace quelt::tools {
namespace {

// Gives back the command's output. A failure is recorded but does not stop the test, because the
// fatal ASSERT macros cannot be used in a function that returns a value; the caller then goes on
// with an empty string.
std::string run(std::vector<std::string> argv) {
  Command cmd(std::move(argv));
  quelt::Result<std::string> out = cmd.Output(Background());
  EXPECT_TRUE(out.ok()) << out.err().Message();
  return out.value_or("");
}

// PDF pages of Latin text, made by Debian's PyMuPDF.
void makePDF(const std::string& path, int pages) {
  // With "-c", Python puts the first extra argument in sys.argv[1], so the path and the page count
  // must stay in this order. Page n carries the word "alpha" followed by n, which lets a test tell
  // which page a piece of text came from.
  run({"/usr/bin/python3", "-c",
       "import sys, fitz\n"
       "doc = fitz.open()\n"
       "for i in range(int(sys.argv[2])):\n"
       "    page = doc.new_page()\n"
       "    page.insert_text((72, 72), 'Page %d says alpha%d and beta.' % (i + 1, i + 1))\n"
       "doc.save(sys.argv[1])\n",
       path, std::to_string(pages)});
}

// The width and height in a PNG's header.
std::pair<int, int> pngSize(const std::string& data) {
  // Joins four bytes with the highest first, as PNG stores its numbers. Reading through unsigned
  // char keeps a byte of 0x80 or more from turning negative. For example, 00 00 04 C8 gives 4 *
  // 256 + 200 = 1224.
  auto be = [&data](size_t at) {
    const auto* u = reinterpret_cast<const unsigned char*>(data.data() + at);
    return (u[0] << 24) | (u[1] << 16) | (u[2] << 8) | u[3];
  };
  // A PNG starts with an 8-byte signature, then the 4-byte length and 4-byte type of its header
  // chunk, so the width is at 16 and the height at 20. Data under 24 bytes, such as the empty
  // string of a failed read, gives 0 by 0 instead of a read past the end.
  return data.size() < 24 ? std::pair<int, int>{0, 0} : std::pair<int, int>{be(16), be(20)};
}

TEST(PDFReaderTest, PageRanges) {
  struct Case {
    const char* raw;
    // The largest number of pages one request may span; the error text repeats it.
    int most;
    std::string want;  // "first-last" or the error
  };
  // Both ends of a range count, so "1-8" is 8 pages and just fits a limit of 8, while "1-9" is 9
  // and fails. An empty string takes the default range passed in below, and blanks around the
  // numbers and the dash are ignored. "-3" is reported as a bad start, not as a malformed range.
  const Case cases[] = {
      {"", 20, "1-10"},
      {"3", 20, "3-3"},
      {" 2 - 4 ", 20, "2-4"},
      {"7-3", 20, "pages range must end on or after its start"},
      {"0", 20, "pages must start at page 1 or later"},
      {"-3", 20, "pages must start at page 1 or later"},
      {"a", 20, "pages must start at page 1 or later"},
      {"1-2-3", 20, "pages must be a page number or range such as 3 or 3-7"},
      {"1-21", 20, "request at most 20 PDF pages at a time"},
      {"1-9", 8, "request at most 8 PDF pages at a time"},
      {"1-8", 8, "1-8"},
  };
  for (const Case& c : cases) {
    // The 1 and 10 are the default first and last page, seen only in the case with an empty
    // string.
    quelt::Result<std::pair<int, int>> r = parsePDFPages(c.raw, 1, 10, c.most);
    // A parsed range is turned into "first-last" text so that one expected string serves for both
    // successes and errors.
    EXPECT_EQ(r.ok() ? Sprintf("%d-%d", r->first, r->second) : r.err().Message(), c.want) << c.raw;
  }
}

TEST(PDFReaderTest, ValidationAndFormatting) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string dir = (*home)->Path();
  // These file helpers return an error that tests as true when something went wrong, hence
  // ASSERT_FALSE.
  ASSERT_FALSE(WriteFile(dir + "/limit.pdf", "%PDF-1.7"));
  // Truncate grows the file to the exact limit without the test having to write that much data.
  // The file is opened without O_TRUNC, so the "%PDF-1.7" at its start stays and only the size is
  // being tested.
  ASSERT_TRUE(File::Open(dir + "/limit.pdf", O_WRONLY)->Truncate(kPDFSizeLimit).ok());
  ASSERT_FALSE(WriteFile(dir + "/over.pdf", "%PDF-1.7"));
  // One byte over the limit, so this file and the one above pin down both sides of the boundary.
  ASSERT_TRUE(File::Open(dir + "/over.pdf", O_WRONLY)->Truncate(kPDFSizeLimit + 1).ok());
  ASSERT_FALSE(WriteFile(dir + "/text.pdf", "hello world"));
  ASSERT_FALSE(WriteFile(dir + "/short.pdf", "%PD"));
  // The two bad headers fail in different ways: "hello world" is long enough to read but does not
  // match, while the three bytes of "%PD" run out during the read. An expected empty string means
  // the path is accepted.
  const std::pair<std::string, std::string> cases[] = {
      {dir + "/limit.pdf", ""},
      {dir + "/over.pdf", "PDF is larger than the 100 MB limit"},
      {dir + "/text.pdf", "file is not a PDF"},
      {dir + "/short.pdf", "read PDF header: unexpected EOF"},
      {dir, "PDF path must be a regular file"},
      {"", "PDF path is required"},
      {dir + "/none.pdf", "stat PDF: stat " + dir + "/none.pdf: no such file or directory"},
  };
  for (const auto& [path, want] : cases) {
    quelt::Result<std::string> r = validatePDFPath(path);
    EXPECT_EQ(r.ok() ? "" : r.err().Message(), want) << path;
  }
  // The same check on bytes in memory: "%PDF" alone is refused, and it passes once the dash and
  // version follow.
  EXPECT_EQ(validatePDFData("%PDF").Message(), "file is not a PDF");
  EXPECT_TRUE(validatePDFData("%PDF-1.4").ok());

  // The byte limit holds and cuts at a character boundary: "é" is two bytes.
  Error err;
  // After trimming, the first four bytes are c, a, f and 0xC3, which is half of the "é". The cut
  // therefore falls back to the three bytes of "caf" before the notice is added. The title shows
  // only the file's base name.
  EXPECT_EQ(
      formatPDFTextResult("/w/a.pdf", "  caf\xC3\xA9 au lait \n", 2, 4, 4, "PyMuPDF", false, &err),
      "PDF text from a.pdf (pages 2-4, extracted with PyMuPDF):\n\ncaf\n\n[Output truncated. "
      "Request a smaller page range to continue.]");
  // Cutting the text is not an error; the notice in the result is the only sign of it.
  EXPECT_TRUE(err.ok());
  // The flag marks a range the caller did not choose. The title then says "or fewer", since the
  // document may have less than 3 pages.
  EXPECT_EQ(formatPDFTextResult("a.pdf", "x", 1, 3, 10, "PyMuPDF", true, &err),
            "PDF text from a.pdf (first 3 pages or fewer, extracted with PyMuPDF):\n\nx");
  // Text that is only white space counts as no text. The failure comes through the error argument,
  // so the returned string is not looked at.
  formatPDFTextResult("a.pdf", " \n ", 2, 2, 10, "PyMuPDF", false, &err);
  EXPECT_EQ(err.Message(),
            "no selectable text was found on pages 2-2; call render_pdf_pages for scanned or "
            "visual content");
  // Output that is blank after trimming is passed over in favour of the other one, and the exit
  // code is used when neither has anything to say.
  EXPECT_EQ(sandboxCommandDetail(3, " out ", " \n"), "out");
  EXPECT_EQ(sandboxCommandDetail(3, "", ""), "exit code 3");
}

// Runs the tools against a temporary home where "ws" is the workspace, "rt" the runtime bundle and
// "sys" the registry's own folder. Tests name files relative to "ws".
class PDFToolsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can rely on the folders,
  // the registry and three.pdf being there.
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    // Held by the fixture so that the home lasts for the whole test and not just for SetUp.
    home_ = std::move(*home);
    ASSERT_FALSE(MkdirAll(home_->Join("ws")));
    ASSERT_FALSE(MkdirAll(home_->Join("rt/dependencies/python/bin")));
    // The bundle's Python is Debian's, so Debian's PyMuPDF is importable.
    ASSERT_FALSE(WriteFile(home_->Join("rt/dependencies/python/bin/python3"),
                           "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n", 0755));
    auto bundle = std::make_shared<RuntimeBundle>();
    bundle->Root = home_->Join("rt");
    bundle->UseInExec = true;
    bundle->Python = home_->Join("rt/dependencies/python/bin/python3");
    // The bundle is what gives the tools a Python to run; RuntimeAndText builds a second registry
    // without one to see the tools refuse.
    registry_ = NewRegistry(home_->Join("sys"), home_->Join("ws"),
                            {WithoutHostPersistence(), WithRuntimeBundle(bundle)});
    makePDF(home_->Join("ws/three.pdf"), 3);
    // The setter hands back the uploader it replaces, which TearDown needs. The new one captures
    // this fixture, so it must not stay installed after the fixture is gone.
    previous_ =
        SetUploadPDFPageImage([this](const Context&, const HalvikAIAuth& auth,
                                     const std::string& path) -> quelt::Result<std::string> {
          uploads_.push_back(path);
          // The image has to be measured now, because the render folder is removed before the tool
          // call returns. A file that cannot be read is recorded as 0 by 0.
          sizes_.push_back(pngSize(ReadFile(path).value_or("")));
          // The token the render test puts in its context must arrive here unchanged.
          EXPECT_EQ(auth.Token, "tok");
          return "https://img.example/" + filepath::Base(path);
        });
  }
  // Takes out the uploader that points into this fixture, so that a later test cannot call it.
  void TearDown() override { SetUploadPDFPageImage(previous_); }

  // Folds a result into one string, with "error: " in front of a failure, so that tests can
  // compare either outcome directly. Any text that came with an error is dropped.
  std::string Call(std::string_view tool, std::string_view args,
                   const Context& ctx = Background()) const {
    TextResult r = registry_->Execute(ctx, tool, args);
    return r.err ? "error: " + r.err.Message() : r.text;
  }

  std::unique_ptr<testutil::TempHome> home_;
  std::shared_ptr<Registry> registry_;
  // The uploader that was installed before SetUp; the render test also puts it back early to see
  // an upload fail.
  PDFPageUploader previous_;
  // Paths in upload order. The entry at the same index in sizes_ is that image's width and height.
  std::vector<std::string> uploads_;
  std::vector<std::pair<int, int>> sizes_;
};

TEST_F(PDFToolsTest, RuntimeAndText) {
  // The version is asked of the system Python instead of being written here. The bundle's python3
  // is a script that runs the same interpreter, so the tool must report the same number.
  const std::string version = std::string(
      TrimSpace(run({"/usr/bin/python3", "-c", "import fitz; print(fitz.VersionBind)"})));
  EXPECT_EQ(Call("ensure_pdf_runtime", "{}"), "PDF runtime is ready: PyMuPDF " + version + ".");

  const std::string text = Call("read_pdf_text", R"({"path":"three.pdf"})");
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // "starts with this text". No pages were asked for, so the title gives the default of 10
  // although the file has 3.
  EXPECT_EQ(text.rfind("PDF text from three.pdf (first 10 pages or fewer, extracted with "
                       "PyMuPDF):\n\n",
                       0),
            0u)
      << text;
  // The words of each page as pdftotext gives them.
  for (int page = 1; page <= 3; ++page) {
    // Equal -f and -l values limit pdftotext to one page, and "-" sends its text to standard
    // output.
    const std::string oracle = run({"/usr/bin/pdftotext", "-f", std::to_string(page), "-l",
                                    std::to_string(page), home_->Join("ws/three.pdf"), "-"});
    for (const char* word : {"says", "beta."}) {
      EXPECT_NE(oracle.find(word), std::string::npos) << oracle;
    }
    // This word appears on one page only, so finding all three shows that the default range read
    // the whole document.
    const std::string token = Sprintf("alpha%d", page);
    EXPECT_NE(oracle.find(token), std::string::npos);
    EXPECT_NE(text.find(token), std::string::npos) << text;
  }
  // Page 4 is a valid request in itself. That it is past the end comes out only when the script
  // opens the PDF, so the error wraps the script's exit status and message.
  const std::string four = Call("read_pdf_text", R"({"path":"three.pdf","pages":"4"})");
  EXPECT_EQ(four.rfind("error: could not extract PDF text: PyMuPDF text extraction failed; call "
                       "ensure_pdf_runtime if it is not installed: exit status 1: ",
                       0),
            0u)
      << four;
  EXPECT_NE(four.find("requested pages 4-4, but PDF has only 3 pages"), std::string::npos);
  // One more than the maximum is refused, not lowered to 60000.
  EXPECT_EQ(Call("read_pdf_text", R"({"path":"three.pdf","max_chars":60001})"),
            "error: max_chars must be between 1 and 60000");
  // Through the tool, an empty path gets the message that validatePDFPath gives for a folder, not
  // its "PDF path is required".
  EXPECT_EQ(Call("read_pdf_text", R"({"path":""})"), "error: PDF path must be a regular file");

  // No runtime Python: the reading tools say how to get one.
  auto bare = NewRegistry(home_->Join("sys2"), home_->Join("ws"), {WithoutHostPersistence()});
  // Call() would use the fixture's registry, so this one is run directly.
  TextResult r = bare->Execute(Background(), "read_pdf_text", R"({"path":"three.pdf"})");
  EXPECT_EQ(r.err.Message(),
            "could not extract PDF text: PDF runtime is unavailable; call ensure_pdf_runtime "
            "first: Quelt runtime Python is not configured");
}

TEST_F(PDFToolsTest, RenderNeedsAnAccountAndLabelsPages) {
  // The file does not exist either, yet the answer is about the login: the account is checked
  // first.
  EXPECT_EQ(Call("render_pdf_pages", R"({"path":"missing.pdf"})"), "error: halvikai not logged in");
  const Context signed_in = WithHalvikAIAuth(Background(), HalvikAIAuth{"tok", "u", "https://a"});
  // 102 pages let the range run from two-digit to three-digit numbers. Sorted by name,
  // page-100.png would come before page-98.png, so the first and last uploads below show that
  // pages go out in number order.
  makePDF(home_->Join("ws/long.pdf"), 102);
  // The typed result carries the content parts besides the text, which Call() would not show.
  TypedResult typed = runTyped(signed_in, [this](const Context& ctx) {
    return registry_->Execute(ctx, "render_pdf_pages", R"({"path":"long.pdf","pages":"98-102"})");
  });
  ASSERT_FALSE(typed.err) << typed.err.Message();
  // Both ends are included: 102 - 98 + 1 = 5 pages.
  ASSERT_EQ(uploads_.size(), 5u);
  EXPECT_EQ(filepath::Base(uploads_.front()), "page-98.png");
  EXPECT_EQ(filepath::Base(uploads_.back()), "page-102.png");
  EXPECT_NE(typed.result.Text.find("- Page 98: https://img.example/page-98.png\n- Page 99:"),
            std::string::npos)
      << typed.result.Text;
  // Each page gives two parts, a text label and then its image, so 5 pages make 10. Index 0 is the
  // label of page 98 and index 1 its image.
  ASSERT_EQ(typed.result.ContentParts.size(), 10u);
  EXPECT_EQ(typed.result.ContentParts[0].Text,
            "Page 98 of long.pdf: https://img.example/page-98.png");
  ASSERT_TRUE(typed.result.ContentParts[1].ImageURL.has_value());
  EXPECT_EQ(typed.result.ContentParts[1].ImageURL->Detail, "high");
  // The render folder is gone after the call.
  EXPECT_FALSE(Stat(filepath::Dir(uploads_.front())).ok());

  // The page images have pdftoppm's size at 144 dpi.
  run({"/usr/bin/pdftoppm", "-r", "144", "-png", "-f", "98", "-l", "98", home_->Join("ws/long.pdf"),
       home_->Join("oracle")});
  // pdftoppm adds the page number and extension to the name it is given, so the file is found by
  // its prefix.
  quelt::Result<std::vector<DirEntry>> made = ReadDir(home_->Path());
  ASSERT_TRUE(made.ok());
  std::string oracle;
  for (const DirEntry& e : *made) {
    if (e.name.starts_with("oracle")) oracle = *ReadFile(home_->Join(e.name));
  }
  // A PDF point is 1/72 inch, so 144 dpi gives two pixels per point: PyMuPDF's default page of 595
  // by 842 points becomes 1190 by 1684.
  EXPECT_EQ(sizes_.front(), pngSize(oracle));

  // Without an upload service, the pages render and the upload fails.
  SetUploadPDFPageImage(previous_);
  TypedResult none = runTyped(signed_in, [this](const Context& ctx) {
    return registry_->Execute(ctx, "render_pdf_pages", R"({"path":"three.pdf"})");
  });
  // The error names the page whose upload failed, and page 1 is the first one tried.
  EXPECT_EQ(none.err.Message(), "upload rendered page 1: image upload service is unavailable");
}

TEST_F(PDFToolsTest, SandboxBranches) {
  ASSERT_FALSE(MkdirAll(home_->Join("box/docs")));
  ASSERT_FALSE(WriteFile(home_->Join("box/docs/a.pdf"), *ReadFile(home_->Join("ws/three.pdf"))));
  ASSERT_FALSE(WriteFile(home_->Join("box/docs/b.pdf"), *ReadFile(home_->Join("ws/three.pdf"))));
  ASSERT_FALSE(WriteFile(home_->Join("box/not.pdf"), "plain"));
  // A sandbox backed by a plain folder that also keeps the commands it was given, so the test can
  // look at both files and commands.
  auto box = std::make_shared<testing::FolderWorkspace>(home_->Join("box"));
  // The workspace in the context is what sends the same registered tools down their sandbox path;
  // the registry itself is unchanged.
  const Context ctx = WithSandboxWorkspace(Background(), box);
  EXPECT_EQ(Call("ensure_pdf_runtime", "{}", ctx)
                .rfind("PDF runtime is ready in the sandbox: "
                       "PyMuPDF ",
                       0),
            0u);
  // The title must say "sandbox PyMuPDF" and drop the "docs/" folder.
  const std::string text = Call("read_pdf_text", R"({"path":"docs/a.pdf","pages":"2"})", ctx);
  EXPECT_EQ(text.rfind("PDF text from a.pdf (pages 2-2, extracted with sandbox PyMuPDF):\n\n", 0),
            0u)
      << text;
  EXPECT_NE(text.find("alpha2"), std::string::npos);
  // The same content under another path is staged once, under one name.
  Call("read_pdf_text", R"({"path":"docs/b.pdf","pages":"1"})", ctx);
  quelt::Result<std::vector<DirEntry>> staged = ReadDir(home_->Join("box/.quelt-pdf"));
  ASSERT_TRUE(staged.ok());
  // a.pdf and b.pdf are byte copies of three.pdf. A single entry after reading both shows that the
  // staged name does not depend on the path.
  ASSERT_EQ(staged->size(), 1u);
  EXPECT_EQ(staged->front().name.size(), 16u + 4u);
  // Not a PDF: refused before anything is written.
  const size_t commands = box->commands.size();
  // The command count taken just before must not move, so the refusal happens without running
  // anything in the sandbox.
  EXPECT_EQ(Call("read_pdf_text", R"({"path":"not.pdf"})", ctx), "error: file is not a PDF");
  EXPECT_EQ(box->commands.size(), commands);
  // Rendering past the last page fails with the script's message.
  const Context signed_in = WithHalvikAIAuth(ctx, HalvikAIAuth{"tok", "u", "https://a"});
  // Page 3 exists and page 4 does not, and the call as a whole fails instead of returning page 3
  // alone. The context is derived from the sandbox one, so it holds both the workspace and the
  // account.
  const std::string past =
      Call("render_pdf_pages", R"({"path":"docs/a.pdf","pages":"3-4"})", signed_in);
  EXPECT_EQ(past,
            "error: sandbox PyMuPDF rendering failed; call ensure_pdf_runtime first: "
            "requested page 4, but PDF has only 3 pages");
  // Rendering uploads each page under its file name and removes the render folder.
  std::vector<std::string> names;
  // Sandbox rendering uploads through this hook, not the fixture's. It gets a name, a type and the
  // bytes, where the other gets a path on the host.
  SandboxAssetUploader before = SetUploadVuverurureAsset(
      [&names](const Context&, const std::string& name, const std::string& type,
               const std::string& data) -> quelt::Result<std::string> {
        EXPECT_EQ(type, "image/png");
        // The opening bytes of the PNG signature. The hex escape ends after 89 because "P" is not
        // a hex digit.
        EXPECT_TRUE(data.starts_with("\x89PNG"));
        names.push_back(name);
        return "https://cdn.example/" + name;
      });
  TypedResult typed = runTyped(signed_in, [this](const Context& c) {
    return registry_->Execute(c, "render_pdf_pages", R"({"path":"docs/a.pdf","pages":"2-3"})");
  });
  // The lambda refers to the local names vector, so it has to go before this function ends. Doing
  // it ahead of the ASSERT matters, since a failed ASSERT returns at once.
  SetUploadVuverurureAsset(before);
  ASSERT_FALSE(typed.err) << typed.err.Message();
  // File names pad the page number to two digits, while the text label below says "Page 2".
  EXPECT_EQ(names, (std::vector<std::string>{"page-02.png", "page-03.png"}));
  EXPECT_EQ(typed.result.Text.rfind("Rendered PDF pages with sandbox PyMuPDF:\n- Page 2: "
                                    "https://cdn.example/page-02.png\n",
                                    0),
            0u);
  // The folder itself stays, with the staged PDF in it; only the render folders must be gone.
  quelt::Result<std::vector<DirEntry>> left = ReadDir(home_->Join("box/.quelt-pdf"));
  ASSERT_TRUE(left.ok());
  for (const DirEntry& e : *left) {
    EXPECT_FALSE(e.name.starts_with("render-")) << e.name;
  }
}

}  // namespace
}  // namespace quelt::tools

namespace quelt::tools {
namespace {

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

// A virtual environment without system packages as the bundle's Python, a primary index that
// answers 404 and a fallback index (the setting) that serves the wheel. The environment is
// changed in a fresh process of the test binary, where no other thread reads it.
TEST(PDFRuntimeInstallTest, InstallsFromTheFallbackIndexThenIsReady) {
  // Installs the handmade wheel through ensure_pdf_runtime, then calls the tool again to see that
  // the installed package is found without another download.
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string base = (*home)->Path();
  // In this style the child process starts the test binary anew and runs this test from its top,
  // so the lines above run in both processes and the child works out its own base folder.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Expectations that fail in the child would not reach the parent, which sees only the exit
  // status and standard error. The block therefore collects its failures as text and exits with 0
  // only if there are none. At least two requests must reach the fallback server, one for the
  // index page and one for the wheel, and the second tool call must leave that count as it was.
  EXPECT_EXIT(
      {
        std::string problems;
        auto check = [&problems](bool ok, const std::string& what) {
          // Adds to the list instead of stopping, so one run reports each check that failed.
          if (!ok) problems += what + "\n";
        };
        auto primary = testutil::NewHTTPTestServer();
        auto fallback = testutil::NewHTTPTestServer();
        Command venv({"/usr/bin/python3", "-m", "venv", base + "/venv"});
        quelt::Result<std::string> made = venv.CombinedOutput(Background());
        Command wheel({"/usr/bin/python3", "-c", kMakeWheel, base + "/w.whl"});
        quelt::Result<std::string> wheeled = wheel.CombinedOutput(Background());
        if (!primary.ok() || !fallback.ok() || !made.ok() || !wheeled.ok()) {
          // Without its servers, environment and wheel the block cannot test anything, so it exits
          // with 1, which the parent counts as a failure.
          std::fputs("set-up failed\n", stderr);
          std::_Exit(1);
        }
        (*fallback)->Handle(
            "GET", "/simple/pymupdf/",
            testutil::ResponseScript(200)
                .SetHeader("Content-Type", "text/html")
                .Body("<html><body><a href=\"/files/pymupdf-1.28.0-py3-none-any.whl\">"
                      "pymupdf-1.28.0-py3-none-any.whl</a></body></html>"));
        (*fallback)->Handle("GET", "/files/pymupdf-1.28.0-py3-none-any.whl",
                            testutil::ResponseScript(200).Body(*ReadFile(base + "/w.whl")));
        setenv("QUELT_RUNTIME_PIP_FALLBACK_INDEX_URLS", ((*fallback)->URL() + "/simple/").c_str(),
               1);
        auto bundle = std::make_shared<RuntimeBundle>();
        bundle->Root = base + "/rt";
        bundle->UseInExec = true;
        bundle->Python = base + "/venv/bin/python3";
        bundle->PipIndexURL = (*primary)->URL() + "/simple/";
        (void)MkdirAll(base + "/ws");
        auto registry = NewRegistry(base + "/sys", base + "/ws",
                                    {WithoutHostPersistence(), WithRuntimeBundle(bundle)});
        TextResult first = registry->Execute(Background(), "ensure_pdf_runtime", "{}");
        check(!first.err, "install failed: " + first.err.Message());
        check(first.text.starts_with("PDF runtime installed: PyMuPDF 1.28.0. "),
              "install answer: " + first.text);
        check(!(*primary)->Requests().empty(), "the primary index was not asked");
        const size_t asked = (*fallback)->Requests().size();
        check(asked >= 2, "the fallback index was not used");
        TextResult second = registry->Execute(Background(), "ensure_pdf_runtime", "{}");
        check(second.text == "PDF runtime is ready: PyMuPDF 1.28.0.", "second: " + second.text);
        check((*fallback)->Requests().size() == asked, "the second call asked the index");
        std::fputs(problems.c_str(), stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quelt::tools
