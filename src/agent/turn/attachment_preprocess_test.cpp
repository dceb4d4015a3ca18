/*
 * Runs the storing of attachments and history texts against real files in a test folder and
 * compares stored bytes, manifests and reference texts exactly. The expected names and texts are
 * built by the fixture and by Reference, apart from the code under test, so a change of wording or
 * naming must be made here as well. Later tests prepare the uploads folder by hand or store from
 * several threads at once, to show that a stored copy is reused, replaced or shared as its content
 * demands.
 */
#include "agent/turn/attachment_preprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "agent/testing/attachment_test_util.h"
#include "agent/turn/user_message.h"
#include "base/crypto.h"
#include "base/format.h"

namespace quelt::agent {
namespace {

using protocol::Attachment;
using testing::AttachmentFilesTest;
using testing::MakePNG;

// Starts with the bracket that closes the opening tag, so it follows directly after the last
// attribute.
constexpr std::string_view kRefIntro =
    ">\nThis file is stored outside the chat context. Read only the required sections.";
// A format string: the %s takes the skill name, "docx" or "ppt-reader". The PDF sentence below has
// no placeholder and is used as it stands.
constexpr std::string_view kDocxSentence =
    " For DOCX/PPTX text, call read_file directly with this path; it extracts document "
    "body/tables or slide text in presentation order with offset/limit pagination, without "
    "Pandoc, Python scripts, environment checks or permission prompts. Load the %s skill only for "
    "editing, generation or advanced processing. For figures, equations or layout, use document "
    "preview/image tools; extracted text does not verify visual content.";
constexpr std::string_view kPDFSentence =
    " For PDF, call ensure_pdf_runtime once, then use the PDF reader tools to inspect only the "
    "needed pages: extract selectable text when appropriate, or render pages for scanned, visual, "
    "table, form, chart, or layout-sensitive content. Inspect the returned images directly when "
    "you support image input; use understand_image with a returned URL when direct inspection is "
    "unavailable, fails, or needs a focused cross-check. Load the \"pdf\" skill only for PDF "
    "editing, generation, or advanced processing.";

class AttachmentPreprocessTest : public AttachmentFilesTest {
 protected:
  std::string Workspace() const { return Path("session"); }
  std::string Uploads() const { return Path("session/uploads"); }

  // An uploads folder that cannot be read gives an empty list, so a test that expects nothing
  // stored also passes when the folder was never made.
  std::vector<std::string> UploadNames() const {
    std::vector<std::string> names;
    if (auto entries = ReadDir(Uploads()); entries.ok()) {
      for (const DirEntry& e : *entries) names.push_back(e.name);
    }
    return names;
  }

  // Repeats the naming rule for files: the first 16 hex digits of the content's SHA-256, a dash,
  // then the display name.
  std::string StoredName(std::string_view content, std::string_view name) const {
    return Sha256Hex(content).substr(0, 16) + "-" + std::string(name);
  }
};

// Always writes the manifest attribute, so it fits only references with a URL; the tests without a
// manifest spell out their text themselves.
std::string Reference(const Attachment& ref, std::string_view tail) {
  return Sprintf("<attachment-ref name=%q path=%q manifest=%q", ref.Name, ref.Path, ref.URL) +
         std::string(kRefIntro) + std::string(tail) + "\n</attachment-ref>";
}

TEST_F(AttachmentPreprocessTest, WhatIsStoredAndHowItIsReferenced) {
  struct Case {
    std::string name;  // file name
    std::string content;
    std::string kind;  // manifest kind, "" when the file stays inline
    std::string hint;  // manifest skill hint
    std::string tail;  // format sentence of the reference
  };
  // The two .txt rows sit on either side of the limit. The office and PDF rows hold only a few
  // bytes, so their extension alone gets them stored, and "a.PDF" shows that its case does not
  // matter.
  const Case cases[] = {
      {"small.txt", std::string(32768, 't'), "", "", ""},
      {"big.txt", std::string(32769, 'u'), "txt", "", ""},
      {"a.PDF", "0123456789", "pdf", "pdf", std::string(kPDFSentence)},
      {"old.doc", "d", "doc", "docx",
       " For format-aware work, load the \"docx\" skill before inspecting it."},
      {"s.pptx", "p", "pptx", "ppt-reader", Sprintf(kDocxSentence, "ppt-reader")},
      {"w.docx", "w", "docx", "docx", Sprintf(kDocxSentence, "docx")},
      {"t.xlsx", "x", "xlsx", "xlsx",
       " For format-aware work, load the \"xlsx\" skill before inspecting it."},
  };
  for (const Case& c : cases) {
    const std::string path = Write("in/" + c.name, c.content);
    std::vector<Attachment> got =
        prepareAttachmentsForPrompt(Workspace(), {{.Kind = "file", .Path = path}});
    ASSERT_EQ(got.size(), 1u);
    // An empty kind marks a file that must come back exactly as it went in.
    if (c.kind.empty()) {
      EXPECT_EQ(got[0], (Attachment{.Kind = "file", .Path = path})) << c.name;
      continue;
    }
    const std::string stored = Uploads() + "/" + StoredName(c.content, c.name);
    EXPECT_EQ(
        got[0],
        (Attachment{
            .Kind = "file_ref", .URL = stored + ".manifest.json", .Path = stored, .Name = c.name}))
        << c.name;
    EXPECT_EQ(ReadFile(stored).value_or(""), c.content) << c.name;
    // An empty hint is left out of the JSON, so the comma belongs to the optional part; otherwise
    // the expected text would end in a stray comma.
    const std::string hint = c.hint.empty() ? "" : Sprintf(",\n  \"skill_hint\": %q", c.hint);
    EXPECT_EQ(ReadFile(got[0].URL).value_or(""),
              Sprintf("{\n  \"kind\": %q,\n  \"original\": %q,\n  \"size_bytes\": %d%s\n}", c.kind,
                      stored, c.content.size(), hint))
        << c.name;
    EXPECT_EQ(attachmentReferenceContent(got[0]), Reference(got[0], c.tail)) << c.name;
    // Both files hold user content or its location, and both must be readable and writable by
    // their owner only.
    for (const std::string& file : {stored, got[0].URL}) {
      EXPECT_EQ(Stat(file)->Perm(), 0600u) << file;
    }
  }
}

// Each input would qualify by size or extension, so it is kept back by one other check: the kind,
// the image test or the test for a regular file.
TEST_F(AttachmentPreprocessTest, OnlyRegularNonImageFilesAreStored) {
  const std::string big = std::string(40000, 'x');
  const std::string image = Write("p.png", MakePNG(300, 300) + big);
  const std::string dir = Mkdir("docs.pdf");
  Write("docs.pdf/x.txt", big);
  // Opening a pipe for reading can block until a writer appears, so a missing check for regular
  // files could hang this test instead of failing it.
  const std::string fifo = Fifo("f.pdf");
  const std::vector<Attachment> in = {
      {.Kind = "file", .Path = image},
      {.Kind = "image", .Path = Write("q.txt", big)},
      {.Kind = "folder", .Path = dir},
      {.Kind = "file", .Path = dir},
      {.Kind = "file", .Path = Path("missing.pdf")},
      {.Kind = "file", .Path = fifo},
  };
  EXPECT_EQ(prepareAttachmentsForPrompt(Workspace(), in), in);
  // The file would be stored for its extension, so only the empty workspace keeps it as it is.
  EXPECT_EQ(prepareAttachmentsForPrompt("", {{.Kind = "file", .Path = Write("r.pdf", "r")}}),
            (std::vector<Attachment>{{.Kind = "file", .Path = Path("r.pdf")}}));
  EXPECT_TRUE(UploadNames().empty());
}

// Goes through the message builder, to show that it prepares attachments itself and keeps their
// order: the small file is part 1, the large one part 2.
TEST_F(AttachmentPreprocessTest, TurnMessageInlinesSmallAndReferencesLarge) {
  const std::string small = Write("s.txt", "hello");
  const std::string large = Write("l.log", std::string(32769, 'l'));
  provider::Message msg = buildUserMessageForWorkspace(
      "see", {{.Kind = "file", .Path = small}, {.Kind = "file", .Path = large}}, Workspace());
  ASSERT_EQ(msg.ContentParts.size(), 3u);
  EXPECT_EQ(
      msg.ContentParts[1].Text,
      Sprintf("<attachment kind=\"file\" name=\"s.txt\" path=%q>\nhello\n</attachment>", small));
  const std::string stored = Uploads() + "/" + StoredName(std::string(32769, 'l'), "l.log");
  EXPECT_EQ(msg.ContentParts[2].Text,
            Reference({.URL = stored + ".manifest.json", .Path = stored, .Name = "l.log"}, ""));
  // The display metadata of the built message lists the prepared attachments.
  EXPECT_NE(msg.Metadata["display_attachments"].bytes.find("file_ref"), std::string::npos);
}

TEST_F(AttachmentPreprocessTest, SameContentIsStoredOnce) {
  const std::string path = Write("a.pdf", "pdf bytes");
  Attachment first = prepareAttachmentsForPrompt(Workspace(), {{.Kind = "file", .Path = path}})[0];
  // The state of the copy after the first store, compared below to show that the second store left
  // the file alone.
  const FileInfo before = *Stat(first.Path);
  // The manifest is rewritten; the copy is not.
  ASSERT_FALSE(WriteFile(first.URL, "{}"));
  Attachment second = prepareAttachmentsForPrompt(Workspace(), {{.Kind = "file", .Path = path}})[0];
  EXPECT_EQ(second, first);
  const FileInfo after = *Stat(second.Path);
  // A file system may give a freed inode number to a new file, so the modification time is
  // compared as well.
  EXPECT_EQ(after.ino, before.ino);
  EXPECT_EQ(after.mtime_nsec, before.mtime_nsec);
  // The placeholder written above is gone, so the manifest was written again although the copy was
  // reused.
  EXPECT_NE(ReadFile(first.URL).value_or(""), "{}");
  const std::string name = StoredName("pdf bytes", "a.pdf");
  // The exact list also shows that no temporary file was left behind.
  EXPECT_EQ(UploadNames(), (std::vector<std::string>{name, name + ".manifest.json"}));
  // Under another display name the content is stored again.
  Attachment renamed = prepareAttachmentsForPrompt(
      Workspace(), {{.Kind = "file", .Path = path, .Name = "dir/b.pdf"}})[0];
  EXPECT_EQ(renamed.Path, Uploads() + "/" + StoredName("pdf bytes", "b.pdf"));
}

// A copy torn by a crash (an older writer, or a damaged disk) is never handed to the model: it is
// replaced by a full copy. A temporary file left by a crash is ignored.
TEST_F(AttachmentPreprocessTest, DamagedCopyIsReplacedNotReused) {
  const std::string content(50000, 'z');
  const std::string path = Write("notes.txt", content);
  const std::string name = StoredName(content, "notes.txt");
  // The name is right for the full content but only 4096 of its 50000 bytes are there, so a check
  // by name alone would accept it.
  Write("session/uploads/" + name, content.substr(0, 4096));
  // Has the form of a real temporary name for this content, so the new write must cope with a
  // leftover beside it.
  Write("session/uploads/.upload-" + name.substr(0, 16) + ".tmp123", content.substr(0, 10));
  Attachment ref = prepareAttachmentsForPrompt(Workspace(), {{.Kind = "file", .Path = path}})[0];
  EXPECT_EQ(ref.Kind, "file_ref");
  EXPECT_EQ(ReadFile(ref.Path).value_or(""), content);
  EXPECT_EQ(Stat(ref.Path)->Perm(), 0600u);

  // The same for a stored history text.
  const std::string text(40000, 'h');
  const std::string text_name = Sha256Hex(text).substr(0, 16) + "-recovered-attachment.txt";
  Write("session/uploads/" + text_name, "torn");
  Result<Attachment> stored = externalizeTextContent(Workspace(), text);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(ReadFile(stored->Path).value_or(""), text);
}

// Eight threads store the same file into an uploads folder that does not exist yet, so they
// compete for making the folder, for the rename and for the manifest. Each of them must succeed,
// whether it wrote the copy or found it there.
TEST_F(AttachmentPreprocessTest, ConcurrentTurnsStoreOneCopy) {
  const std::string content(100000, 'c');
  const std::string path = Write("c.bin.pdf", content);
  // Filled with errors beforehand, so a slot that no thread wrote fails the check below. The
  // vector keeps its size and each thread writes only its own slot, so no lock is needed.
  std::vector<Result<Attachment>> results(8, Result<Attachment>(NewError("not run")));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] = externalizeAttachment(Workspace(), {.Kind = "file", .Path = path},
                                         static_cast<int64_t>(content.size()));
    });
  }
  // All threads must have ended before the results are read.
  for (std::thread& t : threads) t.join();
  for (const Result<Attachment>& r : results) {
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(ReadFile(r->Path).value_or(""), content);
  }
  const std::string name = StoredName(content, "c.bin.pdf");
  // One copy and one manifest: the threads that lost the rename have removed their temporary
  // files.
  EXPECT_EQ(UploadNames(), (std::vector<std::string>{name, name + ".manifest.json"}));
}

// One message carries the long text as a content part, the other as plain Content. Only the part
// is replaced, and the short part beside it stays.
TEST_F(AttachmentPreprocessTest, LongHistoryTextsAreStored) {
  const std::string long_text(40000, 'h');
  provider::Message with_part{
      .Role = "tool",
      .ContentParts = {{.Type = "text", .Text = "short"}, {.Type = "text", .Text = long_text}}};
  provider::Message plain{.Role = "user", .Content = long_text};
  const std::vector<provider::Message> in = {with_part, plain};

  ExternalizedMessages got = externalizeLargeContentParts(Workspace(), in);
  ASSERT_TRUE(got.changed);
  const std::string stored =
      Uploads() + "/" + Sha256Hex(long_text).substr(0, 16) + "-recovered-attachment.txt";
  const Attachment ref{.Kind = "file_ref",
                       .URL = stored + ".manifest.json",
                       .Path = stored,
                       .Name = filepath::Base(stored)};
  EXPECT_EQ(got.messages[0].ContentParts[0].Text, "short");
  EXPECT_EQ(got.messages[0].ContentParts[1].Text, Reference(ref, ""));
  EXPECT_EQ(got.messages[1], plain);
  // A text has no skill hint, so the manifest ends after its size.
  EXPECT_EQ(
      ReadFile(ref.URL).value_or(""),
      Sprintf("{\n  \"kind\": \"text\",\n  \"original\": %q,\n  \"size_bytes\": 40000\n}", stored));

  // The next turn finds nothing left to store; without a workspace nothing is stored at all.
  EXPECT_FALSE(externalizeLargeContentParts(Workspace(), got.messages).changed);
  // The same input counted as changed above, so only the empty workspace makes the difference.
  EXPECT_FALSE(externalizeLargeContentParts("", in).changed);
}

// Neither reference has a URL, so the manifest attribute is missing and no hint can be read. The
// .DOCX path still gets its full advice, since that depends on the extension in any case.
TEST(AttachmentReferenceTest, WithoutManifest) {
  EXPECT_EQ(attachmentReferenceContent({.Kind = "file_ref", .Path = "docs/a.DOCX", .Name = "a"}),
            "<attachment-ref name=\"a\" path=\"docs/a.DOCX\"" + std::string(kRefIntro) +
                Sprintf(kDocxSentence, "docx") + "\n</attachment-ref>");
  // The PDF advice hangs on the manifest's hint, so here the extension alone brings only the
  // general sentence.
  EXPECT_EQ(
      attachmentReferenceContent({.Kind = "file_ref", .Path = "r.pdf", .Name = "r"}),
      "<attachment-ref name=\"r\" path=\"r.pdf\"" + std::string(kRefIntro) + "\n</attachment-ref>");
}

}  // namespace
}  // namespace quelt::agent
