/*
 * Exercises the image deck assembler from its single steps up to a whole request. The first tests
 * call the part builder, zip writer, name, key and page checks directly. The fixture tests send
 * JSON through the handler with a temporary workspace and a local HTTP server, first on host files
 * and then with a sandbox workspace in the context. Later steps inside a test lean on earlier
 * ones: the deck built by the first call is reused, altered and rebuilt by the calls after it. The
 * last test needs LibreOffice and otherwise skips.
 */
#include "tools/image_pptx.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "testutil/http_test_server.h"
#include "testutil/temp_home.h"
#include "tools/context_values.h"
#include "tools/image_pptx_sandbox.h"
#include "tools/test_tools.h"
#include "tools/tool_arguments.h"

namespace quelt::tools {
namespace {

// Write callback for stb, with a std::string as context. It appends because stb may hand over one
// image in several pieces, as its JPEG writer does.
void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
}

// Builds a plain grey image in memory. Equal arguments give equal bytes, so a test can encode
// again and compare the result with a stored file instead of keeping a copy.
std::string encoded(bool png, int w, int h, unsigned char shade = 0x80) {
  std::vector<unsigned char> rgb(static_cast<size_t>(w * h * 3), shade);
  std::string out;
  if (png) {
    stbi_write_png_to_func(append, &out, w, h, 3, rgb.data(), w * 3);
  } else {
    // 90 is the JPEG quality. Unlike the PNG call above, this one takes no row stride.
    stbi_write_jpg_to_func(append, &out, w, h, 3, rgb.data(), 90);
  }
  return out;
}

// A 1x1 GIF of two frames.
std::string animatedGIF() {
  // The explicit lengths are needed because the data holds NUL bytes; built from a bare literal,
  // the string would stop at the first one.
  const std::string frame_head = std::string("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8) +
                                 std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
  // Both frames share one head and differ in a single data byte.
  return std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13) +
         std::string("\xFF\x00\x00\x00\x00\xFF", 6) + frame_head +
         std::string("\x02\x02\x44\x01\x00", 5) + frame_head +
         std::string("\x02\x02\x4C\x01\x00", 5) + ";";
}

// The label is image/png whatever the bytes are; the LibreOffice test passes JPEG data through it
// as well.
std::string dataURL(const std::string& bytes) {
  return "data:image/png;base64," + base64::StdEncoding.EncodeToString(bytes);
}

// A command that fails marks the test as failed but does not stop it; the caller then goes on with
// an empty string.
std::string run(std::vector<std::string> argv) {
  Command cmd(std::move(argv));
  quelt::Result<std::string> out = cmd.Output(Background());
  EXPECT_TRUE(out.ok()) << out.err().Message();
  return out.value_or("");
}

// Each entry of a zip file as "name date method", one per line, in the archive's order.
std::string zipEntries(const std::string& path) {
  return run({"/usr/bin/python3", "-c",
              "import sys, zipfile\n"
              "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
              "    print(i.filename, '%04d-%02d-%02d' % i.date_time[:3], i.compress_type)\n",
              path});
}

// An unreadable directory gives an empty list, so callers compare with a name or a count they
// expect, which an empty list cannot satisfy.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  quelt::Result<std::vector<DirEntry>> entries = ReadDir(dir);
  if (entries.ok()) {
    for (const DirEntry& e : *entries) names.push_back(e.name);
  }
  return names;
}

// Splits at newlines without adding an empty entry for a final one: "a\nb\n" gives "a" and "b",
// while "a\n\nb" keeps the empty line between them. Empty text gives no entries.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    out.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// Eleven slides take the numbering into two digits, which the id and sort order checks below
// depend on. Slide 3 is the one JPEG, so both media types occur in the package.
TEST(ImagePPTXPackageTest, PartsAndTheZipFile) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string dir = (*home)->Path();
  std::vector<imagePPTXSlide> slides;
  for (int k = 1; k <= 11; ++k) {
    imagePPTXSlide s;
    s.Index = k;
    const bool jpg = k == 3;
    s.LocalPath = Sprintf("/deck/slides/slide-%03d.%s", k, jpg ? "jpg" : "png");
    s.MediaType = jpg ? "image/jpeg" : "image/png";
    // The writer takes the image bytes from this file. Its .img name does not reach the archive,
    // where slide 3 becomes ppt/media/image3.jpg.
    s.zipPath = Sprintf("%s/%d.img", dir, k);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE is the check for success
    // here and in the tests below.
    ASSERT_FALSE(WriteFile(s.zipPath, encoded(!jpg, 2, 2)));
    slides.push_back(s);
  }
  const std::string title = "Q&A <draft> \"one\"";
  std::map<std::string, std::string> parts = imagePPTXParts(title, slides);
  // Each slide adds two XML parts, the slide and its relationships, to 14 shared ones: 14 + 22 =
  // 36. Images are not in this map.
  EXPECT_EQ(parts.size(), 14u + 2 * 11);
  const std::string& types = parts["[Content_Types].xml"];
  EXPECT_NE(types.find(R"(<Default Extension="jpg" ContentType="image/jpeg"/><Default )"
                       R"(Extension="png" ContentType="image/png"/>)"),
            std::string::npos);
  // Slide k has id 255 + k and relationship rId(k + 1), so slide 1 is 256 with rId2 and slide 11
  // is 266 with rId12.
  EXPECT_NE(parts["ppt/presentation.xml"].find(R"(<p:sldId id="256" r:id="rId2"/>)"),
            std::string::npos);
  EXPECT_NE(parts["ppt/presentation.xml"].find(R"(<p:sldId id="266" r:id="rId12"/>)"),
            std::string::npos);
  // The relationships after the slides continue the count, so with eleven slides presProps gets
  // rId13. The number moves with the slide count and must stay clear of the slide ids.
  EXPECT_NE(parts["ppt/_rels/presentation.xml.rels"].find(
                R"(<Relationship Id="rId13" Type="http://schemas.openxmlformats.org/)"
                R"(officeDocument/2006/relationships/presProps" Target="presProps.xml"/>)"),
            std::string::npos);
  // Relationship ids are local to each slide, so the picture is rId2 here and the blip below must
  // name the same id.
  EXPECT_NE(parts["ppt/slides/_rels/slide3.xml.rels"].find(
                R"(Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/)"
                R"(relationships/image" Target="../media/image3.jpg")"),
            std::string::npos);
  EXPECT_NE(parts["ppt/slides/slide3.xml"].find(R"(<a:blip r:embed="rId2"/>)"), std::string::npos);
  // The title is escaped, and only the core properties carry it.
  EXPECT_NE(
      parts["docProps/core.xml"].find("<dc:title>Q&amp;A &lt;draft&gt; &#34;one&#34;</dc:title>"),
      std::string::npos);
  for (const auto& [name, data] : parts) {
    EXPECT_TRUE(data.starts_with(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"))
        << name;
    if (name != "docProps/core.xml") {
      EXPECT_EQ(data.find("draft"), std::string::npos) << name;
    }
  }

  const std::string pptx = dir + "/deck.pptx";
  ASSERT_FALSE(writeImagePPTX(pptx, title, slides));
  const std::vector<std::string> entries = lines(TrimSpace(zipEntries(pptx)).data());
  // In the archive each slide also brings its image, so three entries per slide: 14 + 33 = 47.
  ASSERT_EQ(entries.size(), 14u + 3 * 11);
  std::vector<std::string> names;
  for (const std::string& e : entries) {
    // The entries share one fixed date, so it does not depend on when the deck is built. Method 8
    // is deflate, used for the images too.
    EXPECT_TRUE(e.ends_with(" 2000-01-01 8")) << e;
    names.push_back(e.substr(0, e.find(' ')));
  }
  // The order is by byte value, which puts "[" before "_" and both before the lower-case names.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names[0], "[Content_Types].xml");
  EXPECT_EQ(names[1], "_rels/.rels");
  // The image of slide 10 sorts before the image of slide 2, and bytes go in unchanged.
  auto at = [&names](const std::string& n) { return std::find(names.begin(), names.end(), n); };
  EXPECT_LT(at("ppt/media/image10.png"), at("ppt/media/image2.png"));
  // unzip -p writes the bare entry to standard output, so its bytes can be compared directly with
  // a fresh encoding of the same image.
  EXPECT_EQ(run({"/usr/bin/unzip", "-p", pptx, "ppt/media/image3.jpg"}), encoded(false, 2, 2));
  // The writer does not create a parent directory; it returns an error when there is none.
  EXPECT_FALSE(writeImagePPTX(dir + "/none/deck.pptx", title, slides).ok());
}

TEST(ImagePPTXRequestTest, KeysNamesAndReviewPages) {
  // A run of unsuitable characters becomes one hyphen, then spaces, dots and hyphens are trimmed
  // from both ends, and "image-deck" is used when nothing is left. The limit of 48 counts
  // characters, not bytes: four Chinese characters plus 44 letters are kept.
  const std::pair<std::string, std::string> names[] = {
      {"Quarterly: Q1/Q2 \"plan\"", "Quarterly- Q1-Q2 -plan"},
      {" ..-Deck-.. ", "Deck"},
      {"/?*", "image-deck"},
      {"a\x01\x02z", "a-z"},
      {std::string(60, 'x'), std::string(48, 'x')},
      {"演示文稿" + std::string(50, 'y'), "演示文稿" + std::string(44, 'y')},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(safeImagePPTXName(in), want) << in;

  // The two requests differ only in spaces around the URL and in a blank against an empty title,
  // so they must share one folder.
  imagePPTXRequest a{{" https://img/a.png ", "b.png"}, "  ", std::nullopt};
  imagePPTXRequest b{{"https://img/a.png", "b.png"}, "", std::nullopt};
  quelt::Result<imagePPTXKey> ka = imagePPTXOutputKey(a);
  quelt::Result<imagePPTXKey> kb = imagePPTXOutputKey(b);
  ASSERT_TRUE(ka.ok() && kb.ok());
  EXPECT_EQ(ka->title, "图片版演示文稿");
  EXPECT_EQ(ka->folder, kb->folder);
  // Computing the key also trims the references inside the request itself, which is why it is not
  // passed as a constant.
  EXPECT_EQ(a.ImageURLs[0], "https://img/a.png");
  // The folder is the cleaned title, a hyphen and the first 12 hex digits of the SHA-256 of this
  // JSON. Any change to the text, even in key order or spacing, gives another folder, and a
  // repeated request would no longer find its finished deck.
  const std::string text = R"({"title":"图片版演示文稿","urls":["https://img/a.png","b.png"]})";
  EXPECT_EQ(ka->folder, "图片版演示文稿-" + Sha256Hex(text).substr(0, 12));
  // The order of the images is part of the key, because it is the order of the slides.
  imagePPTXRequest reordered{{"b.png", "https://img/a.png"}, "", std::nullopt};
  EXPECT_NE(imagePPTXOutputKey(reordered)->folder, ka->folder);

  // 61 is one above the limit. The blank reference below is reported by its zero-based position,
  // hence img_urls[1] for the second.
  imagePPTXRequest many{std::vector<std::string>(61, "a.png"), "", std::nullopt};
  EXPECT_EQ(imagePPTXOutputKey(many).err().Message(),
            "assemble_image_pptx: img_urls must contain between 1 and 60 images");
  imagePPTXRequest blank{{"a.png", "   "}, "", std::nullopt};
  EXPECT_EQ(imagePPTXOutputKey(blank).err().Message(), "assemble_image_pptx: img_urls[1] is empty");

  // Leaving the list out is valid, but an empty one is refused. The nine pages are distinct and in
  // range, so only their number can be at fault. The last row shows that pages need not be in
  // ascending order.
  const std::pair<std::optional<std::vector<int>>, std::string> pages[] = {
      {std::nullopt, ""},
      {std::vector<int>{}, "assemble_image_pptx: review_pages must not be empty when supplied"},
      {std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9},
       "assemble_image_pptx: review_pages accepts at most 8 pages"},
      {std::vector<int>{0},
       "assemble_image_pptx: review_pages must contain distinct page "
       "numbers between 1 and 10"},
      {std::vector<int>{11},
       "assemble_image_pptx: review_pages must contain distinct page "
       "numbers between 1 and 10"},
      {std::vector<int>{2, 2},
       "assemble_image_pptx: review_pages must contain distinct page "
       "numbers between 1 and 10"},
      {std::vector<int>{10, 1}, ""},
  };
  for (const auto& [list, want] : pages) {
    // Ten images make 10 the highest valid page, so 11 is just outside and 0 just below.
    imagePPTXRequest r{std::vector<std::string>(10, "a.png"), "", list};
    Error err = validateImagePPTXReviewPages(r);
    EXPECT_EQ(err ? err.Message() : "", want);
  }
  // The last argument is the attempt: the first adds no suffix, later ones add their number, as in
  // "-3".
  EXPECT_EQ(preservedImagePPTXName("deck-1", "20240131T235959", 1),
            "deck-1.incomplete-20240131T235959");
  EXPECT_EQ(preservedImagePPTXName("deck-1", "20240131T235959", 3),
            "deck-1.incomplete-20240131T235959-3");
}

// Gives each test its own home directory, a workspace "ws" inside it and an HTTP server. Files
// placed in the home but beside "ws" count as outside the workspace. A failed assertion in SetUp
// keeps the test body from running.
class ImagePPTXTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
    ws_ = home_->Join("ws");
    ASSERT_FALSE(MkdirAll(ws_ + "/pics"));
    auto server = testutil::NewHTTPTestServer();
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
    ctx_ = WithSessionWorkspace(Background(), ws_);
  }

  // Passes raw JSON to the handler, so argument decoding is tested along with assembly. The
  // context is a parameter so that a test can drop the workspace or add a sandbox.
  TypedResult Call(const std::string& args, const Context& ctx) {
    return imagePPTXHandler(ctx, ToolArguments(args));
  }
  TypedResult Call(const std::string& args) { return Call(args, ctx_); }

  std::unique_ptr<testutil::TempHome> home_;
  std::string ws_;
  std::unique_ptr<testutil::HTTPTestServer> server_;
  Context ctx_;
};

// An expected value that starts with "=" means success with the content after it; other values are
// the exact error text.
TEST_F(ImagePPTXTest, Sources) {
  std::shared_ptr<net::HTTPClient> client = net::NewHTTPClient();
  server_->Handle("GET", "/missing.png", testutil::ResponseScript(404));
  ASSERT_FALSE(WriteFile(ws_ + "/pics/a.png", "png bytes"));
  ASSERT_FALSE(WriteFile(home_->Join("outside.png"), "png bytes"));
  // 33,554,433 bytes, one more than 32 MiB. The limit applies to the decoded data, as the base64
  // text is about a third longer.
  const std::string big = base64::StdEncoding.EncodeToString(std::string((32 << 20) + 1, 'x'));
  // The media type of a data URL is not checked at this stage, so text/plain loads. The host of a
  // file URL is ignored here, whereas the sandbox test expects a foreign host to be refused.
  const std::pair<std::string, std::string> cases[] = {
      {"data:image/png," + base64::StdEncoding.EncodeToString("x"),
       "only base64 data image URLs are supported"},
      {"data:image/png;base64", "only base64 data image URLs are supported"},
      {"data:;base64,!!!", "decode data URL: illegal base64 data at input byte 0"},
      {"data:image/png;base64," + big, "image exceeds the 32 MiB limit"},
      {"data:text/plain;base64," + base64::StdEncoding.EncodeToString("ok"), "=ok"},
      {server_->URL() + "/missing.png", "HTTP 404"},
      {"pics/a.png", "=png bytes"},
      {ws_ + "/pics/a.png", "=png bytes"},
      {"file://ignored" + ws_ + "/pics/a.png", "=png bytes"},
      {home_->Join("outside.png"),
       "local image must be inside the current workspace or a project folder"},
      {"../outside.png", "local image must be inside the current workspace or a project folder"},
      {"ftp://host/a.png", "unsupported image scheme \"ftp\""},
  };
  for (const auto& [ref, want] : cases) {
    quelt::Result<std::string> r = loadImagePPTXSource(ctx_, *client, ws_, ref);
    // Only the start of the reference is shown, as the oversized one runs to more than 44 million
    // characters.
    EXPECT_EQ(r.ok() ? "=" + *r : r.err().Message(), want) << ref.substr(0, 60);
  }
}

TEST_F(ImagePPTXTest, AssemblesPublishesAndReviewsADeck) {
  const std::string png = encoded(true, 32, 18, 0x20);
  const std::string jpeg = encoded(false, 16, 9);
  ASSERT_FALSE(WriteFile(ws_ + "/pics/local.png", png));
  server_->Handle("GET", "/photo.jpg", testutil::ResponseScript(200).Body(jpeg));
  ASSERT_FALSE(WriteFile(ws_ + "/pics/anim.gif", animatedGIF()));
  const std::string photo = server_->URL() + "/photo.jpg";
  // One slide for each kind of source: data URL, workspace PNG, animated GIF and HTTP. The spaces
  // around the last check that references are trimmed before they are fetched and reported.
  const std::string refs = Sprintf(R"(["%s","pics/local.png","pics/anim.gif"," %s "])",
                                   dataURL(encoded(true, 4, 4)), photo);
  const std::string args = R"({"img_urls":)" + refs + R"(,"title":"Launch / Plan"})";
  TypedResult r = Call(args);
  ASSERT_FALSE(r.err) << r.err.Message();
  imagePPTXResult result;
  ASSERT_FALSE(json::Unmarshal(r.result.Text, &result)) << r.result.Text;
  EXPECT_EQ(result.Title, "Launch / Plan");
  EXPECT_EQ(result.SlideCount, 4);
  // The slash is replaced only in the folder name; the title in the result keeps it.
  EXPECT_TRUE(filepath::Base(result.OutputDirectory).starts_with("Launch - Plan-"));
  EXPECT_EQ(filepath::Dir(result.OutputDirectory), ws_ + "/ppt-output");
  EXPECT_EQ(result.PPTXRelativePath,
            "ppt-output/" + filepath::Base(result.OutputDirectory) + "/presentation-image.pptx");
  const std::vector<std::string> want_names = {"slide-001.png", "slide-002.png", "slide-003.png",
                                               "slide-004.jpg"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(filepath::Base(result.Slides[i].LocalPath), want_names[i]);
    // The recorded hash is of the saved slide file, which later calls rely on to notice a change.
    EXPECT_EQ(Sha256Hex(*ReadFile(result.Slides[i].LocalPath)), result.Slides[i].SHA256);
  }
  EXPECT_EQ(*ReadFile(result.Slides[1].LocalPath), png);  // PNG kept byte for byte
  EXPECT_EQ(result.Slides[2].MediaType, "image/png");     // the GIF's first frame
  EXPECT_EQ(result.Slides[3].Width, 16);
  // The manifest is the answer, indented; nothing but the deck's three entries is left.
  EXPECT_EQ(*ReadFile(result.OutputDirectory + "/manifest.json"),
            *json::MarshalIndent(result, "", "  ") + "\n");
  quelt::Result<std::vector<DirEntry>> out = ReadDir(ws_ + "/ppt-output");
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(lines(TrimSpace(zipEntries(result.PPTXPath)).data()).size(), 14u + 3 * 4);
  // Content: the JSON, a label and an image per page, the closing text.
  ASSERT_EQ(r.result.ContentParts.size(), 1u + 2 * 4 + 1);
  EXPECT_EQ(r.result.ContentParts[0].Text, r.result.Text);
  EXPECT_EQ(r.result.ContentParts[7].Text,
            Sprintf("Slide 4 of 4, deck \"Launch / Plan\", source %s, SHA256 %s. Attached bytes "
                    "are the saved slide image. Original image URL for understand_image "
                    "fallback: %s",
                    result.Slides[3].RelativePath, result.Slides[3].SHA256, photo));
  EXPECT_EQ(r.result.ContentParts[8].ImageURL->URL,
            "data:image/jpeg;base64," + base64::StdEncoding.EncodeToString(jpeg));
  // Searching backwards from position 0 can match only at the start, so this checks a prefix and
  // leaves the rest of the text open.
  EXPECT_EQ(r.result.ContentParts[9].Text.rfind(
                "Slide images attached for pages [1 2 3 4] of 4. Pages omitted from this batch by "
                "the byte budget: []. ",
                0),
            0u);

  // A repeated call fetches nothing and attaches the pages asked for.
  const size_t fetched = server_->Requests().size();
  // review_pages is not part of the deck key, so this request finds the same folder. The pages are
  // attached in the order asked for, 4 before 2.
  TypedResult again =
      Call(R"({"img_urls":)" + refs + R"(,"title":"Launch / Plan","review_pages":[4,2]})");
  ASSERT_FALSE(again.err) << again.err.Message();
  EXPECT_EQ(server_->Requests().size(), fetched);
  ASSERT_EQ(again.result.ContentParts.size(), 1u + 2 * 2 + 1);
  EXPECT_EQ(again.result.ContentParts[1].Text.rfind("Slide 4 of 4", 0), 0u);
  EXPECT_EQ(again.result.ContentParts[3].Text.rfind("Slide 2 of 4", 0), 0u);
  // A saved slide changed after assembly is refused.
  ASSERT_FALSE(WriteFile(result.Slides[1].LocalPath, encoded(true, 3, 3)));
  EXPECT_EQ(Call(args).err.Message(),
            "assemble_image_pptx: review image for page 2 changed since assembly; reassemble from "
            "the intended source images");
  // A deck folder without a valid manifest is moved aside, never over an earlier one.
  ASSERT_FALSE(Remove(result.OutputDirectory + "/manifest.json"));
  const std::string deck = filepath::Base(result.OutputDirectory);
  // Takes the first-choice name for this second and the next two, because the clock may advance
  // before the call below. Whichever stamp the call uses, its first name is occupied and it has to
  // move on to "-2".
  for (int s = 0; s < 3; ++s) {
    const std::string stamp =
        Time::Now().Add(std::chrono::seconds(s)).UTC().Format("20060102T150405");
    ASSERT_FALSE(Mkdir(ws_ + "/ppt-output/" + preservedImagePPTXName(deck, stamp, 1)));
  }
  ASSERT_FALSE(Call(args).err);
  int second = 0;
  for (const std::string& name : namesIn(ws_ + "/ppt-output")) {
    // The deck folder itself cannot match, since it ends in 12 hex digits after its last hyphen.
    if (name.ends_with("-2")) {
      ++second;
      // The slide inside shows that the old deck was moved here, as the folders made above are
      // empty.
      EXPECT_TRUE(Stat(ws_ + "/ppt-output/" + name + "/slides/slide-004.jpg").ok());
    }
  }
  EXPECT_EQ(second, 1);
  EXPECT_TRUE(readImagePPTXManifest(result.OutputDirectory + "/manifest.json").has_value());
}

TEST_F(ImagePPTXTest, FailuresLeaveNoStagingBehind) {
  ASSERT_FALSE(WriteFile(ws_ + "/pics/a.bmp", std::string("BM") + std::string(60, '\0')));
  // The last two cases name a file that does not exist, yet they report a request error: the
  // request is checked before an image is opened.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"img_urls":["pics/a.bmp"]})",
       "assemble_image_pptx: decode slide 1: image: unknown format"},
      {R"({"img_urls":["pics/none.png"]})", "assemble_image_pptx: download slide 1: open " + ws_ +
                                                "/pics/none.png: no such file or directory"},
      {R"({"img_urls":["a.png"],"extra":1})",
       "assemble_image_pptx: decode request: json: unknown field \"extra\""},
      {R"({"img_urls":["a.png"],"review_pages":[2]})",
       "assemble_image_pptx: review_pages must contain distinct page numbers between 1 and 1"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(Call(args).err.Message(), want) << args;
  EXPECT_EQ(Call(R"({"img_urls":["a.png"]})", Background()).err.Message(),
            "assemble_image_pptx: current session has no workspace");
  // The output folder must exist, since the failed builds got as far as creating it, and it must
  // hold no leftovers.
  quelt::Result<std::vector<DirEntry>> out = ReadDir(ws_ + "/ppt-output");
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
}

TEST_F(ImagePPTXTest, TheReviewBudget) {
  // PNG headers with padding after the image data: 20, 3 and 10 MiB files.
  const int sizes[] = {20, 3, 10};
  std::string refs;
  for (int i = 0; i < 3; ++i) {
    std::string data = encoded(true, 2, 2, static_cast<unsigned char>(i));
    // PNG decoders stop at the end marker and PNG files are kept byte for byte, so the padding
    // survives into the saved slide and counts towards the budget.
    data.resize(static_cast<size_t>(sizes[i]) << 20, '\0');
    ASSERT_FALSE(WriteFile(Sprintf("%s/pics/%d.png", ws_, i), data));
    refs += Sprintf("%s\"pics/%d.png\"", i > 0 ? "," : "", i);
  }
  TypedResult r = Call(R"({"img_urls":[)" + refs + "]}");
  ASSERT_FALSE(r.err) << r.err.Message();
  // Pages 1 and 2 total 23 MiB and are attached; page 3 would bring that to 33 MiB. It is left out
  // and named in the closing text, and the call still succeeds.
  ASSERT_EQ(r.result.ContentParts.size(), 1u + 2 * 2 + 1);
  EXPECT_EQ(r.result.ContentParts.back().Text.rfind(
                "Slide images attached for pages [1 2] of 3. Pages omitted from this batch by the "
                "byte budget: [3].",
                0),
            0u);
}

// The sandbox root "box" is a different folder from the host workspace, so files found under it
// show that the work went through the sandbox.
TEST_F(ImagePPTXTest, SandboxAssembly) {
  const std::string box = home_->Join("box");
  ASSERT_FALSE(MkdirAll(box + "/pics"));
  const std::string png = encoded(true, 8, 8);
  const std::string jpeg = encoded(false, 16, 9);
  ASSERT_FALSE(WriteFile(box + "/pics/a.png", png));
  ASSERT_FALSE(WriteFile(home_->Join("secret.png"), png));
  // The link lies inside the root but its target does not, so the path check has to look at where
  // the link leads.
  ASSERT_FALSE(Symlink(home_->Join("secret.png"), box + "/pics/link.png"));
  server_->Handle("GET", "/photo.jpg", testutil::ResponseScript(200).Body(jpeg));
  auto sandbox = std::make_shared<testing::FolderWorkspace>(box);
  const Context ctx = WithSandboxWorkspace(ctx_, sandbox);
  const std::string refs = Sprintf(R"(["pics/a.png","%s","file://localhost%s/pics/a.png","%s"])",
                                   server_->URL() + "/photo.jpg", box, dataURL(png));
  TypedResult r = Call(R"({"img_urls":)" + refs + R"(,"title":"Box"})", ctx);
  ASSERT_FALSE(r.err) << r.err.Message();
  imagePPTXResult result;
  ASSERT_FALSE(json::Unmarshal(r.result.Text, &result));
  const std::string deck = "ppt-output/" + filepath::Base(result.OutputDirectory);
  // Sandbox results use paths relative to its root, so LocalPath and RelativePath are equal,
  // unlike the absolute paths of a host deck.
  EXPECT_EQ(result.OutputDirectory, deck);
  EXPECT_EQ(result.PPTXPath, deck + "/presentation-image.pptx");
  EXPECT_EQ(result.Slides[1].LocalPath, deck + "/slides/slide-002.jpg");
  EXPECT_EQ(result.Slides[1].RelativePath, result.Slides[1].LocalPath);
  ASSERT_EQ(r.result.ContentParts.size(), 1u + 2 * 4 + 1);
  const std::vector<std::string> entries =
      lines(TrimSpace(zipEntries(box + "/" + result.PPTXPath)).data());
  EXPECT_EQ(entries.size(), 14u + 3 * 4);
  // Only the deck is left: no stage, read copy or download.
  EXPECT_EQ(namesIn(box + "/ppt-output"), std::vector<std::string>{filepath::Base(deck)});
  EXPECT_FALSE(Stat(box + "/" + deck + "/package.json").ok());

  // A repeated call only prepares, then reads each review page.
  sandbox->commands.clear();
  ASSERT_FALSE(Call(R"({"img_urls":)" + refs + R"(,"title":"Box","review_pages":[3]})", ctx).err);
  EXPECT_EQ(sandbox->commands.size(), 3u);  // prepare, read, cleanup

  // The first three are refused for the form of the reference. The last two reach the sandbox
  // program, whose error kind appears in parentheses.
  const std::pair<std::string, std::string> refused[] = {
      {R"(["file://elsewhere/pics/a.png"])", "image file URL must refer to the current workspace"},
      {R"(["http://[::1"])", "invalid image reference for slide 1"},
      {R"(["gopher://h/a.png"])", "unsupported image scheme \"gopher\""},
      {R"(["pics/link.png"])",
       "read sandbox slide 1: sandbox image PPTX operation failed: image PPTX sandbox read failed "
       "(OutsideWorkspace)"},
      {R"(["pics"])",
       "read sandbox slide 1: sandbox image PPTX operation failed: image PPTX sandbox read failed "
       "(NotRegularFile)"},
  };
  for (const auto& [list, want] : refused) {
    EXPECT_EQ(Call(R"({"img_urls":)" + list + "}", ctx).err.Message(), want) << list;
  }
  EXPECT_EQ(namesIn(box + "/ppt-output"), std::vector<std::string>{filepath::Base(deck)});
}

// Debian's LibreOffice opens the deck and turns it into a PDF of one page per slide.
TEST(ImagePPTXLibreOfficeTest, TheDeckOpensInLibreOffice) {
  if (!LookPath("soffice").ok()) GTEST_SKIP() << "LibreOffice is not installed";
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string ws = (*home)->Path() + "/ws";
  ASSERT_FALSE(MkdirAll(ws));
  // The three sizes include an upright 9x16 picture, and the second image is a JPEG.
  const std::string refs = Sprintf(R"(["%s","%s","%s"])", dataURL(encoded(true, 64, 36)),
                                   dataURL(encoded(false, 64, 36)), dataURL(encoded(true, 9, 16)));
  TypedResult r = imagePPTXHandler(WithSessionWorkspace(Background(), ws),
                                   ToolArguments(R"({"img_urls":)" + refs + "}"));
  ASSERT_FALSE(r.err) << r.err.Message();
  imagePPTXResult result;
  ASSERT_FALSE(json::Unmarshal(r.result.Text, &result));
  // A profile of its own keeps this run apart from the user's LibreOffice settings and from an
  // instance that is already open.
  run({"soffice", "-env:UserInstallation=file://" + (*home)->Path() + "/profile", "--headless",
       "--convert-to", "pdf", "--outdir", (*home)->Path(), result.PPTXPath});
  // The match includes pdfinfo's column padding, so the spaces after "Pages:" matter.
  EXPECT_NE(run({"/usr/bin/pdfinfo", (*home)->Path() + "/presentation-image.pdf"})
                .find("Pages:           3"),
            std::string::npos);
}

}  // namespace
}  // namespace quelt::tools
