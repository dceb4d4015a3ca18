/*
 * Checks how a turn's text and attachments become one user message, working on real files, links
 * and pipes. Tables of cases go through buildUserMessageForWorkspace or folderAttachmentContent;
 * where whole texts are compared, a changed word in what the model reads fails here. Limits are
 * written out as numbers, so changing a constant in the header fails too. The literature block
 * needs no files and is tested without the fixture.
 */
#include "agent/turn/user_message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/testing/attachment_test_util.h"
#include "base/base64.h"
#include "base/format.h"
#include "imageinput/compress.h"

namespace quelt::agent {
namespace {

using provider::ContentPart;
using provider::Message;
using testing::AttachmentFilesTest;
using testing::MakePNG;

// Gives the raw JSON of a metadata value, so a string keeps its quotes. A missing key reads as
// empty, which no valid JSON value is.
std::string Meta(const Message& msg, const std::string& key) {
  auto it = msg.Metadata.find(key);
  return it == msg.Metadata.end() ? "" : it->second.bytes;
}

// The text of a message made of exactly one text part.
std::string OnlyText(const Message& msg) {
  EXPECT_EQ(msg.ContentParts.size(), 1u);
  // The check above records a failure but runs on, so this return keeps index 0 from being read on
  // an empty message.
  if (msg.ContentParts.size() != 1) return "";
  EXPECT_EQ(msg.ContentParts[0].Type, "text");
  return msg.ContentParts[0].Text;
}

using UserMessageTest = AttachmentFilesTest;

// With no parts, Content holds the text unchanged, blanks included; with at least one part,
// Content is empty. An attachment of unknown kind adds no part, yet it is still displayed.
TEST_F(UserMessageTest, MessageShapes) {
  const std::string missing = Path("missing.txt");
  struct Case {
    std::string name;
    std::string text;
    std::vector<Attachment> attachments;
    std::string content;
    std::vector<std::string> part_texts;
    std::string display_text;
    std::string display_attachments;
  };
  // The single space of the second case is kept as display text because a file is shown with it,
  // while the two spaces of the first case leave no metadata at all. The last case holds one
  // attachment with empty fields, not an empty list.
  const Case cases[] = {
      {"no attachments, blank text", "  ", {}, "  ", {}, "", ""},
      {"missing file, blank text",
       " ",
       {{.Kind = "file", .Path = missing}},
       "",
       {Sprintf("Quelt could not attach file %q: stat %s: no such file or directory", missing,
                missing)},
       "\" \"",
       Sprintf(R"([{"kind":"file","path":%q}])", missing)},
      {"unknown kind with text",
       "hi",
       {{.Kind = "song", .Name = "x"}},
       "",
       {"hi"},
       "\"hi\"",
       R"([{"kind":"song","name":"x"}])"},
      {"unknown kind, blank text",
       "",
       {{.Kind = "song", .URL = "u"}},
       "",
       {},
       "",
       R"([{"kind":"song","url":"u"}])"},
      {"empty attachment is not displayed", "", {{}}, "", {}, "", ""},
  };
  for (const Case& c : cases) {
    Message msg = buildUserMessageForWorkspace(c.text, c.attachments, "");
    EXPECT_EQ(msg.Role, "user") << c.name;
    std::vector<std::string> texts;
    for (const ContentPart& p : msg.ContentParts) texts.push_back(p.Text);
    EXPECT_EQ(texts, c.part_texts) << c.name;
    EXPECT_EQ(msg.Content, c.part_texts.empty() ? c.text : c.content) << c.name;
    EXPECT_EQ(Meta(msg, "display_text"), c.display_text) << c.name;
    EXPECT_EQ(Meta(msg, "display_attachments"), c.display_attachments) << c.name;
    if (c.display_text.empty() && c.display_attachments.empty()) {
      EXPECT_TRUE(msg.Metadata.empty()) << c.name;
    }
  }
}

TEST_F(UserMessageTest, TextFiles) {
  const std::string exact = Write("exact.txt", std::string(204800, 'a'));
  const std::string over = Write("over.txt", std::string(204801, 'b'));
  // A three-byte character whose first byte is byte 204799 (0-based): the cut falls inside it.
  const std::string split = Write("split.txt", std::string(204799, 'c') + "\xE4\xB8\xAD" + "z");
  // The length 6 is given because the text holds zero bytes: without it the string would end after
  // three bytes. The zeros do not make the file binary, since the byte-order mark lets it decode
  // to "hi".
  const std::string utf16 = Write("utf16.txt", std::string("\xFF\xFE"
                                                           "h\0i\0",
                                                           6));
  // Has both things the binary rule asks for: bytes that do not decode, and a zero near the start,
  // here at index 2.
  const std::string binary = Write("blob.dat", std::string("ab\0\x01\xFF\xFE\x80", 7));
  // A plain open of a pipe without a writer waits for one, so code that opened it would hang this
  // test.
  const std::string fifo = Fifo("pipe");
  struct Case {
    std::string name;
    Attachment att;
    std::string want;
  };
  // Without a Name the tag shows the last path component, such as exact.txt, while error texts
  // fall back to the whole path. In the split case 204799 bytes remain, though the marker still
  // names the limit of 204800.
  const Case cases[] = {
      {"exactly at the limit",
       {.Kind = "file", .Path = exact},
       Sprintf("<attachment kind=\"file\" name=\"exact.txt\" path=%q>\n%s\n</attachment>", exact,
               std::string(204800, 'a'))},
      {"one byte over",
       {.Kind = "file", .Path = over, .Name = "o"},
       Sprintf("<attachment kind=\"file\" name=\"o\" path=%q>\n%s\n\n[truncated at 204800 "
               "bytes]\n</attachment>",
               over, std::string(204800, 'b'))},
      {"cut before a split character",
       {.Kind = "file", .Path = split},
       Sprintf("<attachment kind=\"file\" name=\"split.txt\" path=%q>\n%s\n\n[truncated at 204800 "
               "bytes]\n</attachment>",
               split, std::string(204799, 'c'))},
      {"UTF-16 with byte-order mark",
       {.Kind = "file", .Path = utf16},
       Sprintf("<attachment kind=\"file\" name=\"utf16.txt\" path=%q>\nhi\n</attachment>", utf16)},
      {"binary",
       {.Kind = "file", .Path = binary, .Name = "b.dat"},
       Sprintf("Quelt could not inline file \"b.dat\" because it appears to be binary. The local "
               "file path is %q; use exec or an appropriate file tool to inspect it if needed.",
               binary)},
      {"named pipe is never opened",
       {.Kind = "file", .Path = fifo, .Name = "p"},
       "Quelt could not attach file \"p\": path is not a regular file"},
      {"folder kind on a file",
       {.Kind = "folder", .Path = exact, .Name = "f"},
       "Quelt could not attach folder \"f\": path is not a directory"},
      {"no path",
       {.Kind = "file", .Path = "  ", .Name = "n"},
       "Quelt could not attach file \"n\": path is required"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OnlyText(buildUserMessageForWorkspace("", {c.att}, "")), c.want) << c.name;
  }
}

// The attachment says file, but what is on disk decides, so the tag says folder. Paths inside it
// are relative to that folder.
TEST_F(UserMessageTest, FileNamingADirectoryIsInlinedAsFolder) {
  const std::string dir = Mkdir("proj");
  Write("proj/a.txt", "A");
  EXPECT_EQ(OnlyText(buildUserMessageForWorkspace("", {{.Kind = "file", .Path = dir}}, "")),
            Sprintf("<attachment kind=\"folder\" name=\"proj\" path=%q>\n\n<file "
                    "path=\"a.txt\">\nA\n</file>\n</attachment>",
                    dir));
}

TEST_F(UserMessageTest, FolderSelection) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> shown;  // file blocks, in order
    std::string tail;                // truncation line, if any
  };
  // Two-digit numbers make name order equal number order, so f30.txt is the one file past the cap
  // of 30.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 31; ++i) many.push_back({Sprintf("f%02d.txt", i), "x"});
  std::vector<std::string> first30;
  for (int i = 0; i < 30; ++i) first30.push_back(Sprintf("f%02d.txt", i));
  // A binary file counts in the total but not as included: 1 of 2. In the budget case three files
  // of 204800 bytes use up 614400 exactly, so the single byte of d.txt is left out: 3 of 4. A
  // leading dot alone does not decide: .env and .github are kept, .git and .hidden are not.
  const Case cases[] = {
      {"31 files", many, first30,
       "\n[folder attachment truncated: included 30 of 31 files, max 614400 bytes]\n"},
      {"binary is skipped",
       {{"a.bin", std::string("\0\1\2", 3)}, {"b.txt", "t"}},
       {"b.txt"},
       "\n[folder attachment truncated: included 1 of 2 files, max 614400 bytes]\n"},
      {"skipped directories",
       {{".git/HEAD", "h"},
        {"node_modules/m.js", "m"},
        {".hidden/h.txt", "h"},
        {"build/out.txt", "o"},
        {".github/ci.yml", "c"},
        {"src/.DS_Store", "d"},
        {"src/main.c", "c"},
        {".env", "e"}},
       {".env", ".github/ci.yml", "src/main.c"},
       ""},
      {"byte budget across files",
       {{"a.txt", std::string(204800, 'a')},
        {"b.txt", std::string(204800, 'b')},
        {"c.txt", std::string(204800, 'c')},
        {"d.txt", "d"}},
       {"a.txt", "b.txt", "c.txt"},
       "\n[folder attachment truncated: included 3 of 4 files, max 614400 bytes]\n"},
  };
  // A new folder for each case keeps one case's files out of the next listing.
  int n = 0;
  for (const Case& c : cases) {
    const std::string folder = Sprintf("case%d", n++);
    const std::string root = Mkdir(folder);
    for (const auto& [rel, data] : c.files) Write(folder + "/" + rel, data);
    Result<std::string> got = folderAttachmentContent({.Kind = "folder", .Path = root});
    ASSERT_TRUE(got.ok()) << c.name;
    std::vector<std::string> shown;
    // The marker is 13 characters long, so adding 13 puts pos on the first character of the path
    // and lets the next search start behind this marker.
    for (size_t pos = 0; (pos = got->find("\n<file path=\"", pos)) != std::string::npos;) {
      pos += 13;
      shown.push_back(got->substr(pos, got->find('"', pos) - pos));
    }
    EXPECT_EQ(shown, c.shown) << c.name;
    const std::string end = c.tail + "</attachment>";
    EXPECT_TRUE(got->ends_with(end)) << c.name << ": " << got->substr(got->size() - 200);
  }
}

// Links are collected but never followed into a directory, and pipes are never opened: both
// count as collected files that are not included.
TEST_F(UserMessageTest, FolderWalkFollowsNoLinksAndOpensNoPipes) {
  // Four entries are collected: a.txt, linkdir, linkfile and pipe. Only a.txt and linkfile are
  // included, hence 2 of 4 below.
  const std::string root = Mkdir("tree");
  // Lies beside tree, not in it, so its name can show up only if the walk enters linkdir.
  Write("outside/secret.txt", "s");
  Write("tree/a.txt", "a");
  ASSERT_FALSE(Symlink(Path("outside"), Path("tree/linkdir")));
  ASSERT_FALSE(Symlink(Path("tree/a.txt"), Path("tree/linkfile")));
  Fifo("tree/pipe");
  Result<std::string> got = folderAttachmentContent({.Kind = "folder", .Path = root});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->find("secret"), std::string::npos);
  // A link to a regular file is still read, and is shown under the link's own name.
  EXPECT_NE(got->find("<file path=\"linkfile\">\na\n</file>"), std::string::npos);
  EXPECT_TRUE(got->ends_with(
      "[folder attachment truncated: included 2 of 4 files, max 614400 bytes]\n</attachment>"));
}

// 11 folders of 1000 files make 11011 entries, which is past the cap of 10000.
TEST_F(UserMessageTest, FolderWalkStopsAtEntryCap) {
  const std::string root = Mkdir("big");
  // Spread over subfolders so the cap also bounds the descent.
  for (int d = 0; d < 11; ++d) {
    const std::string sub = Mkdir(Sprintf("big/d%02d", d));
    for (int i = 0; i < 1000; ++i) {
      // Empty files use none of the byte budget, so the cap of 30 files is what ends the inlining.
      ASSERT_FALSE(WriteFile(Sprintf("%s/f%04d", sub, i), ""));
    }
  }
  // The expected count needs the top folder's entries to be counted before the walk descends.
  // Counting each folder only when entering it would reach 10000 with 10 folders and 9990 files.
  Result<std::string> got = folderAttachmentContent({.Kind = "folder", .Path = root});
  ASSERT_TRUE(got.ok());
  // 10000 entries looked at: the 11 folders and 9989 files.
  EXPECT_TRUE(got->ends_with(
      "[folder attachment truncated: included 30 of 9989 files, max 614400 bytes]\n</attachment>"))
      << got->substr(got->size() - 120);
  EXPECT_NE(got->find("<file path=\"d00/f0000\">"), std::string::npos);
}

// An image gives a label part and then an image part with empty text; an error gives a single text
// part.
TEST_F(UserMessageTest, Images) {
  const std::string png = MakePNG(4, 3);
  const std::string png_path = Write("pic.png", png);
  const std::string fake_png = Write("a.png", "not an image");
  // Not an accepted image type, so the given kind decides: as a file it is found to be binary, as
  // an image it is refused for its type.
  const std::string bmp = Write("small.bmp", std::string("BM\0\0\0\0", 6));
  const std::string huge = Path("huge.jpg");
  ASSERT_FALSE(WriteFile(huge, ""));
  // Grows the empty file to 25 MiB without writing data, 5 MiB over the limit.
  ASSERT_EQ(::truncate(huge.c_str(), 26214400), 0);
  // Built from the file's own bytes, so an image this small must pass through without being
  // re-encoded.
  const std::string png_url = "data:image/png;base64," + base64::StdEncoding.EncodeToString(png);
  // Begins with the quote that closes the source attribute, so each case supplies the tag up to
  // that point.
  const std::string url_tail =
      "\">\nThis image path is an HTTP(S) URL. Use it directly as an image URL. Do not read it "
      "with os/stat/open or other local filesystem tools, do not call web_fetch on it, and do not "
      "start a temporary HTTP server for it. When using image_gen, pass this URL directly in "
      "image_urls or mask_url. When using img2pptx, pass it directly in img_urls.\n</image>";
  struct Case {
    std::string name;
    Attachment att;
    std::vector<std::string> texts;  // text of each part
    std::vector<std::string> urls;   // URL of each part ("" for text parts)
  };
  const Case cases[] = {
      {"upper-case HTTPS path is a URL",
       {.Kind = "image", .Path = "HTTPS://h/x.png"},
       {"<image name=\"x.png\" path=\"HTTPS://h/x.png\" source=\"url" + url_tail, ""},
       {"", "HTTPS://h/x.png"}},
      {"URL without name or path",
       {.Kind = "image", .URL = " https://h/ "},
       {"<image name=\"image\" path=\"https://h/\" source=\"url" + url_tail, ""},
       {"", "https://h/"}},
      {"data URL shows the attachment's path",
       {.Kind = "image", .URL = png_url, .Path = "shots/p.png"},
       {"<image name=\"p.png\" path=\"shots/p.png\" source=\"url" + url_tail, ""},
       {"", png_url}},
      {"local image",
       {.Kind = "image", .Path = png_path},
       {Sprintf("<image name=\"pic.png\" path=%q>", png_path), ""},
       {"", png_url}},
      {"file with image extension",
       {.Kind = "file", .Path = png_path, .Name = "n"},
       {Sprintf("<image name=\"n\" path=%q>", png_path), ""},
       {"", png_url}},
      {"extension decides when sniffing does not",
       {.Kind = "image", .Path = fake_png},
       {Sprintf("<image name=\"a.png\" path=%q>", fake_png), ""},
       {"", "data:image/png;base64," + base64::StdEncoding.EncodeToString("not an image")}},
      {"too large",
       {.Kind = "file", .Path = huge, .Name = "h"},
       {"Quelt could not attach image \"h\": image is too large (26214400 bytes, max 20971520)"},
       {""}},
      {"bmp is read as a binary file",
       {.Kind = "file", .Path = bmp},
       {Sprintf("Quelt could not inline file %q because it appears to be binary. The local file "
                "path is %q; use exec or an appropriate file tool to inspect it if needed.",
                bmp, bmp)},
       {""}},
      {"unsupported type",
       {.Kind = "image", .Path = bmp, .Name = "b"},
       {"Quelt could not attach image \"b\": unsupported image type"},
       {""}},
  };
  for (const Case& c : cases) {
    Message msg = buildUserMessageForWorkspace("", {c.att}, "");
    std::vector<std::string> texts, urls;
    for (const ContentPart& p : msg.ContentParts) {
      texts.push_back(p.Text);
      urls.push_back(p.ImageURL ? p.ImageURL->URL : "");
      if (p.ImageURL) {
        EXPECT_EQ(p.ImageURL->Detail, "high") << c.name;
      }
    }
    EXPECT_EQ(texts, c.texts) << c.name;
    EXPECT_EQ(urls, c.urls) << c.name;
  }
}

// The expected note and bytes come from compressing the same input, so the test follows the
// compressor's settings but relies on equal input giving equal output.
TEST_F(UserMessageTest, LargePhotoCarriesResizeNote) {
  const std::string wide = MakePNG(2600, 20);
  const std::string path = Write("wide.png", wide);
  imageinput::Result shrunk = imageinput::Compress(wide, "image/png");
  // Without a resize there would be no note to check, so the test stops here.
  ASSERT_TRUE(shrunk.Resized());
  Result<ImageAttachmentPart> got = imageAttachmentContentPart({.Kind = "image", .Path = path});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->label,
            Sprintf("<image name=\"wide.png\" path=%q>\n%s", path, imageinput::ResizeNote(shrunk)));
  EXPECT_EQ(got->part.ImageURL->URL, Sprintf("data:%s;base64,%s", shrunk.MIME,
                                             base64::StdEncoding.EncodeToString(shrunk.Data)));
}

TEST(LiteratureContextTest, Block) {
  auto params = [](std::string raw) {
    return std::map<std::string, json::RawMessage>{{"literature_context", json::RawMessage(raw)}};
  };
  // A number, a blank string and a value that is no object each leave the text alone instead of
  // failing.
  for (const std::string raw : {R"({"paper_id":7})", R"({"paper_id":"  "})", R"("p")"}) {
    EXPECT_EQ(literatureContextMessage("q", params(raw)), "q") << raw;
  }
  EXPECT_EQ(literatureContextMessage("q", {}), "q");
  // Both values are trimmed, and the less-than sign is escaped, so a title cannot spell the
  // block's closing tag.
  const std::string got =
      literatureContextMessage("q", params(R"({"paper_id":" p1 ","title":" A<B "})"));
  EXPECT_TRUE(got.starts_with(
      "q\n\n<quelt-literature-context>\n以下内容是用户从文献库发起对话时携带的内部引用。调用文献工"
      "具时必须使用 paper_id 作为稳定标识：\n{\"paper_id\":\"p1\",\"title\":\"A\\u003cB\"}\n处理规"
      "则：\n- 先调用 literature_get_paper "))
      << got;
  EXPECT_TRUE(got.ends_with("搜寻数据库和附件路径。\n</quelt-literature-context>"));
  // A missing title is written as an empty string, so the key is there either way.
  EXPECT_NE(literatureContextMessage("q", params(R"({"paper_id":"p"})")).find(R"("title":"")"),
            std::string::npos);
}

}  // namespace
}  // namespace quelt::agent
