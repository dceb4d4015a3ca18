/*
 * Tests the path from provider messages to synced ones and back, and the reference helpers it
 * relies on. Projection cases compare the canonical JSON of the result, so a field that should be
 * omitted is checked as well as one that should be there. One restore test projects its result
 * again and expects the synced message it started from. The helper tests cover the limit of 256
 * references and the rule that a refused addition leaves the message unchanged.
 */
#include "conversation/projection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversation/errors.h"
#include "conversation/reference.h"
#include "conversation/test_helpers.h"

namespace quelt::conversation {
namespace {

using testing::Canon;

const std::string kImageURL = "https://e.com/a.png";
// SHA-256 of "\"https://e.com/a.png\"".
const std::string kImageID = "3a70a82dae9fa9e02977bef5fa94f1effbf67c7c662a86db72f28a3224eceb21";
// SHA-256 of {"paper_id":"p1","title":"Cells"}.
const std::string kPaperID = "106f4ad4ac64ca62c3b4dcea22e65148759a1cb11adeafaf21955230a85cd64b";
// SHA-256 of {"kind":"file","name":"a.txt","path":"/h/a.txt","url":"","source":null}.
const std::string kFileID = "62300c7aad5b28e5be0820ce68be13e1f9cd62f908d6394ebcda03479326c76b";

// The accepted shape: marker, fixed sentence, JSON record, closing marker. The literature refusals
// below depart from it.
const std::string kLiteratureBlock =
    "<quelt-literature-context>\n以下内容是用户从文献库发起对话时携带的内部引用。\n"
    "{\"paper_id\":\"p1\",\"title\":\"Cells\"}\n</quelt-literature-context>";

// The executor "desk" set here reappears both on the synced message and on its references in the
// expected JSON.
provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.ExecutorID = "desk";
  return m;
}

provider::ContentPart TextPart(std::string t) { return {.Type = "text", .Text = std::move(t)}; }
provider::ContentPart Image(std::string url) {
  return {.Type = "image_url", .ImageURL = provider::ImageURL{.URL = std::move(url)}};
}

// Pads the number to 64 digits, the length of a SHA-256 in hex, so each `i` has its own id:
// `Ref(7)` is 63 zeros and a 7.
Reference Ref(int i) {
  std::string id = std::to_string(i);
  return {.ID = std::string(64 - id.size(), '0') + id,
          .Kind = "file",
          .Name = "f",
          .ExecutorID = "desk"};
}

const Policy kAll{.Enabled = true, .ToolResults = true};
// Projection stays enabled, so a refusal under this policy comes from the tool content and not
// from `ErrLocalOnly`.
const Policy kNoTools{.Enabled = true, .ToolResults = false};

TEST(ProjectTest, ProjectsContentAndReferences) {
  struct Case {
    std::string name;
    provider::Message message;
    std::string want;  // canonical JSON of the synced message
  };
  provider::Message image = Msg("user", "hi");
  image.ContentParts = {Image(kImageURL)};
  // With `Content` empty the text comes from the parts, joined without a separator: "a" and "b"
  // give "ab".
  provider::Message parts = Msg("user", "");
  parts.ContentParts = {TextPart("a"), TextPart("b")};
  // Removing the block also takes the two newlines before it, but the space after it stays, which
  // gives "Q? Thanks."
  provider::Message literature = Msg("user", "Q?\n\n" + kLiteratureBlock + " Thanks.");
  literature.Metadata["rendered_markdown"] = json::RawMessage(R"("**Q?**")");
  // `display_text` wins over `Content`, which is why "ignored" is missing from the expected JSON.
  provider::Message attached = Msg("user", "ignored");
  attached.Metadata["display_text"] = json::RawMessage(R"("see file")");
  // The folder's source names its own execution target, and that becomes the reference's executor
  // in place of "desk". Its empty name is left out of the JSON.
  attached.Metadata["display_attachments"] = json::RawMessage(
      R"([{"kind":"file","name":"a.txt","path":"/h/a.txt"},)"
      R"({"kind":"folder","name":"","path":"/c","source":{"execution_target":"cloud"}}])");
  // Without an executor the reference says "origin" while the message itself omits the field. The
  // image sits in `ToolResultParts` to show that those parts give references as well.
  provider::Message origin = Msg("user", "");
  origin.ExecutorID = "";
  origin.ToolResultParts = {Image(kImageURL)};
  provider::Message tool = Msg("tool", "out");
  tool.ToolCallID = "c1";
  tool.Name = "shell";
  tool.ActivityRunID = "r1";
  tool.ToolResultError = true;

  // Field order matters here, because the JSON is compared as text. The folder's id is computed
  // with `CanonicalDigest` from the parsed attachment; the other ids are the constants above.
  std::vector<Case> cases = {
      {"image part", image,
       R"({"references":[{"id":")" + kImageID +
           R"(","kind":"image","name":"图片","executor_id":"desk"}],"executor_id":"desk",)"
           R"("role":"user","content":"hi"})"},
      {"text parts join", parts, R"({"executor_id":"desk","role":"user","content":"ab"})"},
      {"legacy literature", literature,
       R"({"references":[{"id":")" + kPaperID +
           R"(","kind":"literature","name":"Cells","executor_id":"desk"}],)"
           R"("executor_id":"desk","role":"user","content":"Q? Thanks.",)"
           R"("rendered_markdown":"**Q?**"})"},
      {"display attachments", attached,
       R"({"references":[{"id":")" + kFileID +
           R"(","kind":"file","name":"a.txt","executor_id":"desk"},{"id":")" +
           json::CanonicalDigest(Attachment{.Kind = "folder",
                                            .Path = "/c",
                                            .Source = AttachmentSource{.ExecutionTarget = "cloud"}})
               .value() +
           R"(","kind":"folder","executor_id":"cloud"}],"executor_id":"desk","role":"user",)"
           R"("content":"see file"})"},
      {"no executor is origin", origin,
       R"({"references":[{"id":")" + kImageID +
           R"(","kind":"image","name":"图片","executor_id":"origin"}],"role":"user"})"},
      {"tool result", tool,
       R"({"executor_id":"desk","role":"tool","content":"out","tool_call_id":"c1",)"
       R"("name":"shell","tool_result_error":true,"run_id":"r1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<Message>> got = Project(std::vector{c.message}, kAll);
    ASSERT_TRUE(got.ok()) << got.err().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(Canon((*got)[0]), c.want);
  }
}

TEST(ProjectTest, RefusesWholeConversation) {
  struct Case {
    std::string name;
    provider::Message message;
    Policy policy;
    Error want;  // empty: compare the text instead
    std::string want_text;
  };
  provider::Message local = Msg("user", "secret");
  local.Metadata["sync_visibility"] = json::RawMessage(R"("local_only")");
  provider::Message local2 = Msg("assistant", "x");
  local2.Metadata["sync_visibility"] = json::RawMessage(R"("local")");
  // Neither role nor text is restricted here, so only the tool calls can cause the refusal under
  // `kNoTools`.
  provider::Message calls = Msg("assistant", "");
  calls.ToolCalls = {{.ID = "c1", .Type = "function", .Function = {.Name = "ls"}}};
  // The body goes straight to the JSON, without the sentence that has to open it.
  provider::Message no_sentence = Msg("user",
                                      "Q\n\n<quelt-literature-context>\n{\"paper_id\":\"p1\"}\n"
                                      "</quelt-literature-context>");
  provider::Message no_paper = Msg("user", "Q\n\n" + kLiteratureBlock);
  // Leaves a record that still parses, with `paper_id` empty, so the check on the value is reached
  // and not a JSON error.
  no_paper.Content.replace(no_paper.Content.find("p1"), 2, "");
  provider::Message unclosed =
      Msg("user", "<quelt-literature-context>\n以下内容是用户从文献库发起对话时携带的内部引用。");
  // A bare opening marker after a complete block is enough; the second block need not be complete.
  provider::Message second = Msg("user", kLiteratureBlock + "<quelt-literature-context>\n");
  provider::Message file_part = Msg("user", "x");
  file_part.ContentParts = {{.Type = "file", .Text = "blob"}};
  // The type promises an image that the part does not hold; the next case is the opposite, an
  // image on a part typed as text.
  provider::Message imageless = Msg("user", "x");
  imageless.ContentParts = {{.Type = "image_url"}};
  provider::Message text_with_image = Msg("user", "x");
  text_with_image.ContentParts = {{.Type = "text", .ImageURL = provider::ImageURL{.URL = "u"}}};
  // The references are an object where an array is expected. A valid text is recorded beside them
  // so that nothing else is wrong.
  provider::Message bad_refs = Msg("user", "x");
  bad_refs.Metadata["conversation_references"] = json::RawMessage(R"({"id":1})");
  bad_refs.Metadata["conversation_text"] = json::RawMessage(R"("x")");
  // The list is readable though empty, which leaves the absent `conversation_text` as the cause.
  provider::Message no_text = Msg("user", "x");
  no_text.Metadata["conversation_references"] = json::RawMessage("[]");
  // The image is needed because the executor id is copied into its reference.
  provider::Message long_executor = Msg("user", "x");
  long_executor.ExecutorID = std::string(257, 'e');
  long_executor.ContentParts = {Image(kImageURL)};
  // One more than the 256 that `ValidateReferences` accepts. This refusal is matched by its text.
  provider::Message many = Msg("user", "x");
  std::vector<Reference> refs257;
  for (int i = 0; i < 257; ++i) refs257.push_back(Ref(i));
  many.Metadata["conversation_references"] = json::RawMessage(Canon(refs257));
  many.Metadata["conversation_text"] = json::RawMessage(R"("x")");

  std::vector<Case> cases = {
      {"local only", local, kAll, ErrRestrictedContent, ""},
      {"local", local2, kAll, ErrRestrictedContent, ""},
      {"policy disabled", Msg("user", "x"), Policy{}, ErrLocalOnly, ""},
      {"tool calls held back", calls, kNoTools, ErrRestrictedContent, ""},
      {"tool result held back", Msg("tool", "x"), kNoTools, ErrRestrictedContent, ""},
      {"observation held back", Msg("bio_observation", "x"), kNoTools, ErrRestrictedContent, ""},
      {"literature without sentence", no_sentence, kAll, ErrRestrictedContent, ""},
      {"literature without paper id", no_paper, kAll, ErrRestrictedContent, ""},
      {"literature unclosed", unclosed, kAll, ErrRestrictedContent, ""},
      {"literature twice", second, kAll, ErrRestrictedContent, ""},
      {"unknown part", file_part, kAll, ErrRestrictedContent, ""},
      {"image part without image", imageless, kAll, ErrRestrictedContent, ""},
      {"text part with image", text_with_image, kAll, ErrRestrictedContent, ""},
      {"recorded references malformed", bad_refs, kAll, ErrRestrictedContent, ""},
      {"recorded text missing", no_text, kAll, ErrRestrictedContent, ""},
      {"executor id 257 bytes", long_executor, kAll, ErrRestrictedContent, ""},
      {"257 references", many, kAll, {}, "too many attachment references"},
      {"unknown role",
       Msg("developer", "x"),
       kAll,
       {},
       R"(unsupported conversation role "developer")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sound message first: the refusal must take the whole conversation.
    Result<std::vector<Message>> got = Project(std::vector{Msg("user", "ok"), c.message}, c.policy);
    ASSERT_FALSE(got.ok());
    if (c.want) {
      EXPECT_TRUE(Is(got.err(), c.want)) << got.err().Message();
    } else {
      EXPECT_EQ(got.err().Message(), c.want_text);
    }
  }
}

TEST(ProjectTest, ToolCallsPassWhenAllowedAndEmptyIsPresent) {
  provider::Message calls = Msg("assistant", "");
  calls.ToolCalls = {
      {.ID = "c1", .Type = "function", .Function = {.Name = "ls", .Arguments = "{}"}}};
  Result<std::vector<Message>> got = Project(std::vector{calls}, kAll);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Canon(*got), R"([{"executor_id":"desk","role":"assistant","tool_calls":[{"id":"c1",)"
                         R"("type":"function","function":{"name":"ls","arguments":"{}"}}]}])");

  // An empty conversation succeeds with an empty list and is not an error.
  Result<std::vector<Message>> empty = Project({}, kNoTools);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(RestoreTest, WritesBlockAndDisplayAndRoundTrips) {
  // The second reference has no name, so the display text below falls back to its kind and shows
  // "file".
  Message synced{
      .References = {{.ID = kImageID, .Kind = "image", .Name = "图片", .ExecutorID = "desk"},
                     {.ID = kFileID, .Kind = "file", .ExecutorID = "cloud"}},
      .ExecutorID = "desk",
      .Role = "user",
      .Content = "hi",
      .RenderedMarkdown = "*hi*",
      .Timestamp = 7,
      .RunID = "r1"};
  std::vector<provider::Message> restored = Restore(std::vector{synced});
  ASSERT_EQ(restored.size(), 1u);
  const provider::Message& m = restored[0];
  const std::string refs_json = Canon(synced.References);
  EXPECT_EQ(m.Content,
            "hi\n\n<quelt-attachment-references>\n"
            "以下附件只保留引用，原始内容仍在来源电脑，尚未传到当前执行环境。不要把引用当作本机路"
            "径，也不要假定已经读过原始内容；需要内容时请用户明确传输。\n" +
                refs_json + "\n</quelt-attachment-references>");
  EXPECT_EQ(m.Metadata.at("display_text").bytes,
            R"("hi\n\n附件引用：图片、file（原始内容留在来源电脑，需明确传输后使用）")");
  EXPECT_EQ(m.Metadata.at("conversation_text").bytes, R"("hi")");
  EXPECT_EQ(m.Metadata.at("conversation_reference_only").bytes, "true");
  EXPECT_EQ(m.Metadata.at("rendered_markdown").bytes, R"("*hi*")");
  EXPECT_EQ(m.ActivityRunID, "r1");
  EXPECT_EQ(m.Timestamp, 7);

  // `kNoTools` suffices because this is a plain user message. Equality also proves that the text
  // came back from `conversation_text`, as `Content` now ends with the block.
  Result<std::vector<Message>> again = Project(restored, kNoTools);
  ASSERT_TRUE(again.ok()) << again.err().Message();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0], synced);

  EXPECT_TRUE(Restore({}).empty());
}

TEST(RestoreTest, WithOriginalsPutsBackOnlyLocalOrigins) {
  provider::Message original = Msg("user", "hi");
  original.ContentParts = {Image(kImageURL)};
  Message local = Project(std::vector{original}, kAll).value()[0];
  // Both executor ids change, so the digest differs from that of `local` and `original` cannot be
  // matched to it, although the reference id is the same.
  Message foreign = local;
  foreign.ExecutorID = "other";
  foreign.References[0].ExecutorID = "other";
  Message plain{.Role = "assistant", .Content = "ok"};

  // A reference-only candidate projects exactly like the foreign message but must not be used.
  std::vector<provider::Message> decoy = Restore(std::vector{foreign});
  std::vector<std::vector<provider::Message>> candidates = {{original}, decoy};
  std::vector<provider::Message> got =
      RestoreWithOriginals(std::vector{local, foreign, plain}, candidates);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], original);
  EXPECT_EQ(got[1], Restore(std::vector{foreign})[0]);
  EXPECT_EQ(got[2], Restore(std::vector{plain})[0]);
}

TEST(ReferenceTest, ValidateAndDisplay) {
  std::vector<Reference> refs;
  for (int i = 0; i < 256; ++i) refs.push_back(Ref(i));
  // The returned `Error` tests false on success, so this accepts 256 references; adding one more
  // is refused.
  EXPECT_FALSE(ValidateReferences(refs));
  refs.push_back(Ref(256));
  EXPECT_EQ(ValidateReferences(refs).Message(), "too many attachment references");
  EXPECT_EQ(ReferenceDisplay({}), "");
  EXPECT_EQ(ReferenceBlock({}), "");
}

TEST(ReferenceTest, AttachmentReferences) {
  // An empty executor id becomes "origin". The id equals `kFileID` because an omitted source is
  // hashed as null.
  Result<std::vector<Reference>> got = AttachmentReferences(
      "", json::RawMessage(R"([{"kind":"file","name":"a.txt","path":"/h/a.txt","url":""}])"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Canon(*got),
            R"([{"id":")" + kFileID + R"(","kind":"file","name":"a.txt","executor_id":"origin"}])");
  // An empty list is fine, while JSON that is not an array or names the kind "blob" is restricted
  // content.
  EXPECT_TRUE(AttachmentReferences("d", json::RawMessage("[]")).value().empty());
  EXPECT_TRUE(
      Is(AttachmentReferences("d", json::RawMessage(R"("x")")).err(), ErrRestrictedContent));
  EXPECT_TRUE(Is(AttachmentReferences("d", json::RawMessage(R"([{"kind":"blob"}])")).err(),
                 ErrRestrictedContent));
}

TEST(ReferenceTest, AddReferences) {
  provider::Message m = Msg("user", "look");
  std::vector<Reference> added = {Ref(1)};
  ASSERT_FALSE(AddReferences(&m, added));
  EXPECT_EQ(m.Content, "look" + ReferenceBlock(added));
  EXPECT_EQ(m.Metadata.at("conversation_text").bytes, R"("look")");
  EXPECT_EQ(m.Metadata.at("conversation_references").bytes, Canon(added));
  EXPECT_EQ(m.Metadata.at("display_text").bytes,
            R"("look\n\n附件引用：f（原始内容留在来源电脑，需明确传输后使用）")");

  // Existing references are kept; the new block goes into a text part when there are parts.
  m.ContentParts = {TextPart("look")};
  std::vector<Reference> more = {Ref(2)};
  ASSERT_FALSE(AddReferences(&m, more));
  EXPECT_EQ(m.Metadata.at("conversation_references").bytes, Canon(std::vector{Ref(1), Ref(2)}));
  ASSERT_EQ(m.ContentParts.size(), 2u);
  EXPECT_EQ(m.ContentParts[1].Text, ReferenceBlock(more));
  // Neither reference block reaches the synced text; the references travel in their own field.
  Message synced = Project(std::vector{m}, kAll).value()[0];
  EXPECT_EQ(synced.Content, "look");
  EXPECT_EQ(synced.References.size(), 2u);

  // 250 existing plus 10 new: refused, message untouched.
  provider::Message full = Msg("user", "x");
  // The 250 existing ids and the new ones from 300 up do not overlap, so the total is 260 however
  // equal ids are treated.
  std::vector<Reference> existing;
  for (int i = 0; i < 250; ++i) existing.push_back(Ref(i));
  full.Metadata["conversation_references"] = json::RawMessage(Canon(existing));
  full.Metadata["conversation_text"] = json::RawMessage(R"("x")");
  const provider::Message before = full;
  std::vector<Reference> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(Ref(300 + i));
  EXPECT_EQ(AddReferences(&full, ten).Message(), "too many attachment references");
  EXPECT_EQ(full, before);

  std::vector<Reference> bad = {Ref(1)};
  bad[0].ExecutorID = std::string(257, 'e');
  // One more reference makes 251, within the limit, so the 257-byte executor id is what gets this
  // refused.
  EXPECT_TRUE(Is(AddReferences(&full, bad), ErrRestrictedContent));
  EXPECT_EQ(full, before);
}

}  // namespace
}  // namespace quelt::conversation
