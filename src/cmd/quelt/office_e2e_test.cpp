// convert_document_to_pdf through `quelt exec`: Debian's LibreOffice converts a Word document
// into a preview beside the workspace's files, and without LibreOffice on the search path the
// failed converter is remembered for the rest of the conversation.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "testutil/fake_openai.h"
#include "testutil/http_test_server.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using testutil::OpenAIStream;

// Runs the real executable once per scripted conversation and judges it by what it sends back to
// the model and leaves in the workspace. A test first queues the model's replies with CallTool and
// a closing text reply, then calls Run, which blocks until the program exits. The fake endpoint
// hands out the replies in order and records the requests, so the result of the first tool call is
// found in request 1, not request 0. ToolResult picks it out of there. Files are made and checked
// with outside tools such as soffice, pdfinfo and Python.
class OfficeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = testutil::NewTempHome();
    ASSERT_TRUE(root.ok());
    root_ = std::move(*root);
    // "ws" is the workspace and "cwd" the directory the program starts in, kept apart so that
    // relative paths in tool calls cannot work by accident. "nobin" stays empty and serves as a
    // search path without programs.
    for (const char* dir : {"home", "ws", "cwd", "xdg", "nobin"}) {
      // MkdirAll and WriteFile return an error that is true when set, so ASSERT_FALSE means
      // success.
      ASSERT_FALSE(MkdirAll(root_->Join(dir), 0755));
    }
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
  }

  // Queues one model reply that asks for a single tool call. It must be called before Run, and a
  // conversation needs a plain text reply at its end, or the program would ask for a reply that
  // was not queued.
  void CallTool(const std::string& id, const std::string& args,
                const std::string& tool = "convert_document_to_pdf") {
    fake_->Enqueue(
        OpenAIStream().ToolCall(0, id, tool, args).Finish("tool_calls").Usage(10, 5).Done());
  }

  // One run; its exit code.
  int Run(const std::string& path) {
    Command cmd({QUELT_BINARY, "exec", "--api-key", "K", "--api-base", fake_->BaseURL(),
                 "--workspace", root_->Join("ws"), "--query", "convert"});
    // The home, cache and search path belong to this test, and the gateway and manifest addresses
    // point at the local machine, so the run depends on no outside service.
    cmd.SetEnv({"QUELT_HOME=" + root_->Join("home"), "HOME=" + root_->Path(),
                "XDG_CACHE_HOME=" + root_->Join("xdg"), "PATH=" + path, "LANG=en_US.UTF-8",
                "QUELT_LANGUAGE=en-US", "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
                "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json",
                "QUELT_RUNTIME_AUTO_INSTALL=false"});
    cmd.SetDir(root_->Join("cwd"));
    cmd.SetStdin(Stdio::Null());
    cmd.SetStdout(Stdio::Capture());
    cmd.SetStderr(Stdio::Capture());
    // A guard against a run that never ends, not a measure of its speed.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(3));
    Error err = cmd.Run(ctx);
    // Releases the timer once the run is over; by then the context has no further use.
    cancel();
    stderr_ = cmd.CapturedStderr();
    std::optional<ExitStatus> status = cmd.Status();
    // A non-zero exit arrives as an ExitError and is an ordinary result: exit code 3 returns 3.
    // Any other error, such as a program that could not be started or a run without a status,
    // returns -1.
    return err && !As<ExitError>(err) ? -1 : status ? status->code : -1;
  }

  // The text the model was given as the result of the tool call of request n (0-based).
  std::string ToolResult(size_t n) {
    const std::vector<testutil::RecordedRequest> reqs = fake_->Requests();
    // Too few requests give an empty string, so the caller's comparison fails and prints instead
    // of reading past the end.
    if (n >= reqs.size()) return "";
    json::Value body = json::Value::parse(reqs[n].body, nullptr, false);
    if (!body.contains("messages")) return "";
    // The conversation is sent whole with each request, so the newest tool result is its last
    // message.
    const json::Value& last = body["messages"].back();
    // When the last message is something else, its JSON is returned, so that a failed expectation
    // prints what was there.
    return last.value("role", "") == "tool" && last["content"].is_string()
               ? last["content"].get<std::string>()
               : last.dump();
  }

  std::unique_ptr<testutil::TempHome> root_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  // Holds the output of the latest Run only; a second run replaces it.
  std::string stderr_;
};

TEST_F(OfficeE2ETest, LibreOfficeConvertsAWordDocument) {
  if (!LookPath("soffice").ok()) GTEST_SKIP() << "LibreOffice is not installed";
  const std::string ws = root_->Join("ws");
  ASSERT_FALSE(WriteFile(root_->Join("report.html"),
                         "<html><body><h1>Quarterly report</h1><p>Alpha beta.</p></body></html>"));
  // LibreOffice makes its own input: a Word file from the HTML page, which lies outside the
  // workspace. The separate profile keeps this instance apart from one that is already running
  // under the user's default profile.
  Command fixture({"soffice", "-env:UserInstallation=file://" + root_->Join("profile"),
                   "--headless", "--convert-to", "docx:MS Word 2007 XML", "--outdir", ws,
                   root_->Join("report.html")});
  ASSERT_TRUE(fixture.CombinedOutput(Background()).ok());
  // Taken before the run and compared at the end, to show that the conversion leaves the source
  // document as it was.
  const std::string digest = Sha256Hex(*ReadFile(ws + "/report.docx"));
  CallTool("call_0", R"({"path":"report.docx"})");
  fake_->Enqueue(OpenAIStream().Content("done").Finish("stop").Usage(10, 5).Done());
  ASSERT_EQ(Run("/usr/local/bin:/usr/bin:/bin"), 0) << stderr_;
  const std::string result = ToolResult(1);
  const std::string prefix = "{\"path\":\"" + ws + "/document-preview-";
  // rfind with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(result.rfind(prefix, 0), 0u) << result;
  EXPECT_NE(result.find(R"(/preview.pdf","backend":"libreoffice","attempts":[{"backend":)"
                        R"("libreoffice","attempt":1}]})"),
            std::string::npos)
      << result;
  // The opening {"path":" is 9 characters long, so the path starts at 9 and its length is the
  // position of the backend key minus 9. For a path of 8 characters the key is found at 17, and 17
  // - 9 = 8.
  const std::string pdf = result.substr(9, result.find("\",\"backend\"") - 9);
  // A separate program reads the preview, so a file that only has the right name would not pass.
  Command info({"/usr/bin/pdfinfo", pdf});
  quelt::Result<std::string> pages = info.Output(Background());
  ASSERT_TRUE(pages.ok());
  EXPECT_NE(pages->find("Pages:"), std::string::npos);
  EXPECT_EQ(Sha256Hex(*ReadFile(ws + "/report.docx")), digest);
}

TEST_F(OfficeE2ETest, WithoutLibreOfficeTheConverterIsNotTriedAgain) {
  ASSERT_FALSE(WriteFile(root_->Join("ws/letter.rtf"), "{\\rtf1 Letter.\\par}"));
  CallTool("call_0", R"({"path":"letter.rtf"})");
  // The same document again within one conversation: the second answer depends on what the first
  // attempt left in the program's memory.
  CallTool("call_1", R"({"path":"letter.rtf"})");
  fake_->Enqueue(OpenAIStream().Content("done").Finish("stop").Usage(10, 5).Done());
  // The exit code is still 0, because a failed conversion is a result the model is told about and
  // not a failure of the run.
  ASSERT_EQ(Run(root_->Join("nobin")), 0) << stderr_;
  const std::string head =
      "PDF preview unavailable; failed converters will be skipped for this session. Keep the "
      "source document and report rendered layout as unverified; do not retry via exec. "
      "Attempts: ";
  const std::string first = ToolResult(1);
  EXPECT_NE(first.find(head + R"([{"backend":"libreoffice","attempt":1,"error":"converter is )"
                              R"(not installed or has no isolated instance"}])"),
            std::string::npos)
      << first;
  // The attempts are null now, not a list with an error: no converter was started for the second
  // call.
  const std::string second = ToolResult(2);
  EXPECT_NE(second.find(head + "null"), std::string::npos) << second;
  quelt::Result<std::vector<DirEntry>> left = ReadDir(root_->Join("ws"));
  ASSERT_TRUE(left.ok());
  for (const DirEntry& e : *left) {
    EXPECT_FALSE(e.name.starts_with("document-preview-")) << e.name;  // nothing stays behind
  }
}

// A 1x1 GIF of two frames.
std::string gif() {
  // The lengths are given because the data contains zero bytes; without them each string would end
  // at its first zero. They must match the literals, so the two parts here make 8 + 10 = 18 bytes.
  const std::string frame = std::string("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8) +
                            std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
  return std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13) +
         std::string("\xFF\x00\x00\x00\x00\xFF", 6) + frame +
         std::string("\x02\x02\x44\x01\x00", 5) + frame + std::string("\x02\x02\x4C\x01\x00", 5) +
         ";";
}

TEST_F(OfficeE2ETest, AnImageDeckIsAssembledAndReused) {
  const std::string ws = root_->Join("ws");
  // PNGs written by Debian's Python: a 2x1 slide and a 3x2 photo.
  Command make({"/usr/bin/python3", "-c",
                "import struct, sys, zlib\n"
                "def png(path, w, h):\n"
                "    def chunk(t, d):\n"
                "        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', "
                "zlib.crc32(t + d))\n"
                "    raw = b''.join(b'\\x00' + b'\\x80\\x40\\x20' * w for _ in range(h))\n"
                "    open(path, 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', "
                "struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) + chunk(b'IDAT', "
                "zlib.compress(raw)) + chunk(b'IEND', b''))\n"
                "png(sys.argv[1], 2, 1)\n"
                "png(sys.argv[2], 3, 2)\n",
                ws + "/slide.png", root_->Join("photo.png")});
  ASSERT_TRUE(make.CombinedOutput(Background()).ok());
  const std::string png = *ReadFile(ws + "/slide.png");
  // The photo stays outside the workspace, so the deck can get it only through the test server.
  const std::string photo = *ReadFile(root_->Join("photo.png"));
  ASSERT_FALSE(WriteFile(ws + "/anim.gif", gif()));
  auto server = testutil::NewHTTPTestServer();
  ASSERT_TRUE(server.ok());
  (*server)->Handle("GET", "/photo.png", testutil::ResponseScript(200).Body(photo));
  // One image of each kind of source: embedded data, a workspace PNG, an animated GIF and a web
  // address. Their order sets the slide numbers, so the GIF is slide 3 and the photo slide 4.
  const std::string args =
      Sprintf(R"({"img_urls":["data:image/png;base64,%s","slide.png","anim.gif","%s/photo.png"],)"
              R"("title":"Launch"})",
              base64::StdEncoding.EncodeToString(png), (*server)->URL());
  CallTool("call_0", R"({"names":["assemble_image_pptx"]})", "find_tools");
  CallTool("call_1", args, "assemble_image_pptx");
  fake_->Enqueue(OpenAIStream().Content("done").Finish("stop").Usage(10, 5).Done());
  ASSERT_EQ(Run("/usr/local/bin:/usr/bin:/bin"), 0) << stderr_;
  const std::vector<testutil::RecordedRequest> reqs = fake_->Requests();
  // One request for the query, one after find_tools and one after the deck is built; the last, at
  // index 2, carries the deck's result.
  ASSERT_EQ(reqs.size(), 3u);
  // The model saw the manifest and the four slide images.
  EXPECT_NE(reqs[2].body.find(R"(\"slide_count\":4)"), std::string::npos) << reqs[2].body;
  size_t images = 0;
  // The step past each match is needed, or find would return the same position forever.
  for (size_t at = 0; (at = reqs[2].body.find("data:image/", at)) != std::string::npos; ++at) {
    ++images;
  }
  // A lower bound, since the arguments of the tool call contain a data URL of their own that the
  // conversation may repeat.
  EXPECT_GE(images, 4u);
  quelt::Result<std::vector<DirEntry>> decks = ReadDir(ws + "/ppt-output");
  ASSERT_TRUE(decks.ok());
  ASSERT_EQ(decks->size(), 1u);
  const std::string deck = ws + "/ppt-output/" + decks->front().name;
  EXPECT_TRUE(decks->front().name.starts_with("Launch-"));
  // The package must not depend on when it was built: entries are sorted by name and carry the
  // fixed date 2000-01-01. The script prints the entry count and whether this holds.
  Command entries({"/usr/bin/python3", "-c",
                   "import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1])\n"
                   "names = [i.filename for i in z.infolist()]\n"
                   "ok = names == sorted(names) and all(i.date_time[:3] == (2000, 1, 1) and "
                   "i.compress_type == 8 for i in z.infolist())\n"
                   "print(len(names), ok)\n",
                   deck + "/presentation-image.pptx"});
  EXPECT_EQ(*entries.Output(Background()), "26 True\n");
  EXPECT_TRUE(Stat(deck + "/manifest.json").ok());
  EXPECT_TRUE(Stat(deck + "/slides/slide-003.png").ok());  // the GIF, kept as PNG
  // Only the photo has a web address, so one request is expected.
  EXPECT_EQ((*server)->Requests().size(), 1u);

  // A repeated call with review pages fetches nothing and attaches the pages asked for.
  CallTool("call_2", R"({"names":["assemble_image_pptx"]})", "find_tools");
  std::string review = args;
  // Inserts before the closing brace, the last character of args: ..."title":"Launch"} becomes
  // ..."title":"Launch","review_pages":[4]}.
  review.insert(review.size() - 1, R"(,"review_pages":[4])");
  CallTool("call_3", review, "assemble_image_pptx");
  fake_->Enqueue(OpenAIStream().Content("again").Finish("stop").Usage(10, 5).Done());
  ASSERT_EQ(Run("/usr/local/bin:/usr/bin:/bin"), 0) << stderr_;
  // The second run is a new process, so the photo can only be reused from what the first one left
  // on disk.
  EXPECT_EQ((*server)->Requests().size(), 1u);
  const std::string attached = fake_->Requests().back().body;
  EXPECT_NE(attached.find("Slide images attached for pages [4] of 4."), std::string::npos);

  // LibreOffice opens the deck: one page per slide.
  if (!LookPath("soffice").ok()) return;
  Command convert({"soffice", "-env:UserInstallation=file://" + root_->Join("profile"),
                   "--headless", "--convert-to", "pdf", "--outdir", root_->Path(),
                   deck + "/presentation-image.pptx"});
  ASSERT_TRUE(convert.CombinedOutput(Background()).ok());
  Command info({"/usr/bin/pdfinfo", root_->Join("presentation-image.pdf")});
  // pdfinfo pads its labels, so the number of spaces has to match its output exactly.
  EXPECT_NE(info.Output(Background())->find("Pages:           4"), std::string::npos);
}

}  // namespace
}  // namespace quelt::cmdquelt
