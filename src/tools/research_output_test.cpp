// Long research results: wrapping, line numbers, the saved web_search text and the spill files.
#include "tools/research_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "tools/context_values.h"
#include "tools/registry.h"
#include "tools/research_tools.h"

namespace quelt::tools {
namespace {

// Splits at each newline and keeps the empty piece after a final one, so "a\n" gives two entries.
// Entry i is line i + 1 of the text.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    out.emplace_back(text.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

TEST(ResearchOutputTest, WrapTable) {
  struct Case {
    std::string name, line;
    // Expected size of each wrapped piece in bytes, which differs from its characters only in the
    // multi-byte case.
    std::vector<size_t> pieces;
  };
  std::string space800 = std::string(799, 'a') + " " + std::string(400, 'b');
  std::string space700 = std::string(699, 'a') + " " + std::string(500, 'b');
  // The space is at index 750, the first one accepted, so the piece has 751 characters with the
  // space included.
  std::string space751 = std::string(750, 'a') + " " + std::string(449, 'b');
  // One place earlier, at index 749, the space is ignored and the piece is filled to 1,000.
  std::string space750 = std::string(749, 'a') + " " + std::string(450, 'b');
  const std::vector<Case> cases = {
      {"1000", std::string(1000, 'x'), {1000}},
      {"1001", std::string(1001, 'x'), {1000, 1}},
      {"space at 800", space800, {800, 400}},
      {"space at 700", space700, {1000, 200}},
      {"space at 751", space751, {751, 449}},
      {"space at 750", space750, {1000, 200}},
      {"multi-byte",
       std::string(1001 * 0, 'x') +
           [] {
             // Each of these characters takes two bytes, so the limit of 1,000 characters falls at
             // byte 2,000 and leaves one character of two bytes.
             std::string s;
             for (int i = 0; i < 1001; ++i) s += "\xC3\xA9";
             return s;
           }(),
       {2000, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = Lines(wrapToolOutputLines(c.line));
    ASSERT_EQ(lines.size(), c.pieces.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].size(), c.pieces[i]);
  }
  EXPECT_EQ(wrapToolOutputLines("a\r\nb\n"), "a\nb\n");
  EXPECT_EQ(wrapToolOutputLines(std::string("a\0b", 3)), std::string("a\0b", 3));
  // The cuts at 1,000, 2,000 and so on up to 25,000 are 25 in number and the last equals the
  // offset, so the byte opens piece 26.
  EXPECT_EQ(wrappedLineOf(std::string(60000, 'x'), 25000), 26);
  // Offset 8 is the final "f" in the original bytes, where the CR still counts, although the
  // wrapped text no longer has it.
  EXPECT_EQ(wrappedLineOf("ab\ncd\r\nef", 8), 3);
  EXPECT_EQ(wrappedLineOf("ab\ncd", 0), 1);
}

TEST(ResearchOutputTest, TruncateAtExactlyFiftyThousand) {
  EXPECT_EQ(truncateToolResult(std::string(50000, 'a')), std::string(50000, 'a'));
  // The smallest text that is cut: the head ends at 25,000 and the tail starts at 25,001, so one
  // byte is dropped and 50,000 remain around the marker.
  std::string cut = truncateToolResult(std::string(50001, 'a'));
  EXPECT_NE(cut.find("\n\n\xE2\x80\xA6[truncated 1 chars]\xE2\x80\xA6\n\n"), std::string::npos);
  EXPECT_EQ(cut.size(),
            50000 + std::string("\n\n\xE2\x80\xA6[truncated 1 chars]\xE2\x80\xA6\n\n").size());
}

TEST(ResearchOutputTest, SavedWebSearchText) {
  // The first hit has doubled spaces in its title, a year equal to its datetime, source "web" and
  // a final newline in its content, so one hit exercises all these rules; the second has only a
  // title.
  std::vector<json::Value> hits = {
      json::Value::parse(R"({"title":"T  one","url":"https://a/","snippet":"S","source":"web",)"
                         R"("year":"2020","datetime":"2020","content":"l1\nl2\nl3\n"})"),
      json::Value::parse(R"({"title":"no content"})")};
  auto [text, ranges] = webSearchSavedText("  my   query ", hits);
  std::vector<std::string> lines = Lines(text);
  EXPECT_EQ(lines[0], "web_search results for: my query");
  EXPECT_EQ(lines[1], "2 hits. Lines longer than 1,000 characters are wrapped.");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "[1] T one");
  EXPECT_EQ(lines[4], "url: https://a/");
  EXPECT_EQ(lines[5], "datetime: 2020");
  // The saved text keeps source and year, which webSearchHitsJSON drops, because the file is meant
  // to hold the full result.
  EXPECT_EQ(lines[6], "source: web");
  EXPECT_EQ(lines[7], "year: 2020");
  EXPECT_EQ(lines[8], "snippet: S");
  EXPECT_EQ(lines[9], "content:");
  EXPECT_EQ(lines[10], "l1");
  EXPECT_EQ(ranges[0].first, 11);
  EXPECT_EQ(ranges[0].last, 13);
  EXPECT_EQ(ranges[1].first, 0);

  // The example of the plain hit: title, url, snippet and three content lines.
  auto [plain, plain_ranges] = webSearchSavedText(
      "q", {json::Value::parse(R"({"title":"t","url":"u","snippet":"s","content":"a\nb\nc"})")});
  EXPECT_EQ(Lines(plain)[6], "content:");
  EXPECT_EQ(plain_ranges[0].first, 8);
  EXPECT_EQ(plain_ranges[0].last, 10);

  // The JSON lines leave out source "web" and a year equal to the datetime.
  EXPECT_EQ(webSearchHitsJSON({hits[0]}),
            "[\n{\"content\":\"l1\\nl2\\nl3\\n\",\"datetime\":\"2020\",\"snippet\":\"S\",\"title\":"
            "\"T  one\",\"url\":\"https://a/\"}\n]");
  // No hits still give the brackets on their own lines, with an empty line between them.
  EXPECT_EQ(webSearchHitsJSON({}), "[\n\n]");
}

// Gives each test its own temporary home, with a fixed session and call id, so that the spill
// file's path can be predicted as tool-outputs/sess-1/call_1.log.
class ResearchOutputSpillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = *MkdirTemp("", "research-output-*");
    registry_ = NewRegistry(home_, home_, {WithoutHostPersistence()});
    ctx_ = WithToolCallID(WithSessionID(Background(), "sess-1"), "call_1");
  }
  void TearDown() override {
    // The registry is closed before the folder it was given is removed.
    registry_->Close();
    RemoveAll(home_).IgnoreError();
  }
  std::string home_;
  std::shared_ptr<Registry> registry_;
  Context ctx_;
};

TEST_F(ResearchOutputSpillTest, LongWebSearchIsShortenedAndSaved) {
  json::Value hits = json::Value::array();
  hits.push_back({{"title", "hit"},
                  {"url", "https://e.example/"},
                  {"snippet", std::string(19200, 's')},
                  {"content", std::string(801, 'c')}});
  const std::string raw = *json::Marshal(hits);
  std::string text =
      formatVuverurureOutput(*registry_, ctx_, "web_search", R"({"query":"q"})", raw);
  const std::string path = filepath::Join(home_, "tool-outputs", "sess-1", "call_1.log");
  EXPECT_TRUE(text.starts_with("[web_search result too long: ")) << text.substr(0, 300);
  EXPECT_NE(text.find("Each hit's content is cut to its first 200 characters.\n Full result: " +
                      path + "\n Read a hit's whole content with read_file at its content_lines"),
            std::string::npos)
      << text.substr(0, 400);
  EXPECT_NE(text.find("\"content_chars\":801"), std::string::npos);
  quelt::Result<std::string> saved = ReadFile(path);
  ASSERT_TRUE(saved.ok());
  std::vector<std::string> lines = Lines(*saved);
  // content_lines of the first hit name its content in the file.
  size_t at = text.find("\"content_lines\":\"");
  ASSERT_NE(at, std::string::npos);
  // 17 is the length of the searched key with its quotes and colon, so parsing starts at the first
  // digit and stops at the hyphen of the range.
  int first = std::stoi(text.substr(at + 17));
  // The content is below the wrap width and therefore whole on one line. The snippet before it
  // wraps into 20 lines, so this also checks that the counter follows wrapped fields.
  EXPECT_EQ(lines[first - 1], std::string(801, 'c'));
  EXPECT_EQ(lines[first - 2], "content:");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ResearchOutputSpillTest, LongFetchIsCutAndSavedWrapped) {
  // The raw result is a JSON string, so the quotes are not part of the 60,000 bytes reported.
  const std::string raw = "\"" + std::string(60000, 'x') + "\"";
  std::string text = formatVuverurureOutput(*registry_, ctx_, "web_fetch", "{}", raw);
  EXPECT_TRUE(text.starts_with(
      "[Result too long: 60,000 bytes. The middle is left out below.\n Full result: "));
  EXPECT_NE(text.find(" The left-out part starts on line 27. Read it with read_file (offset/limit) "
                      "instead of calling web_fetch again.]\n"),
            std::string::npos);
  quelt::Result<std::string> saved =
      ReadFile(filepath::Join(home_, "tool-outputs", "sess-1", "call_1.log"));
  ASSERT_TRUE(saved.ok());
  std::vector<std::string> lines = Lines(*saved);
  // One heading and 60 pieces of 1,000 characters; the saved text has no final newline, which
  // would add an empty entry.
  ASSERT_EQ(lines.size(), 61u);
  EXPECT_EQ(lines[0],
            "[web_fetch result, 60,000 bytes. Lines longer than 1,000 characters are wrapped.]");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 1000u);
}

TEST(ResearchOutputNoSaveTest, WithoutAPlaceNothingIsSaved) {
  // With an empty root and no sandbox in the context, saving gives an empty path without an error,
  // so the note neither names a file nor reports a failure.
  auto registry = NewRegistry("", "/tmp", {WithoutHostPersistence()});
  const std::string raw = "\"" + std::string(50001, 'y') + "\"";
  std::string text = formatVuverurureOutput(*registry, Background(), "web_fetch", "{}", raw);
  EXPECT_TRUE(
      text.starts_with("[Result too long: 50,001 bytes. The middle is left out below.\n]\n"));
  json::Value hits = json::Value::array();
  // 30 contents of 900 characters exceed the 20,000 bytes, and even at 800 each they would be
  // 24,000, so a smaller limit is needed.
  for (int i = 0; i < 30; ++i) hits.push_back({{"content", std::string(900, 'c')}});
  text = formatVuverurureOutput(*registry, Background(), "web_search", "{}", *json::Marshal(hits));
  EXPECT_NE(text.find(" Fetch a page with web_fetch for its full text.]\n"), std::string::npos);
  // Line numbers would be useless without a saved file, so they must not appear.
  EXPECT_EQ(text.find("content_lines"), std::string::npos);
  // Exactly 50,000 bytes come back whole.
  EXPECT_EQ(formatVuverurureOutput(*registry, Background(), "web_fetch", "{}",
                                   "\"" + std::string(50000, 'z') + "\""),
            std::string(50000, 'z'));
  registry->Close();
}

TEST(ResearchOutputNoSaveTest, NULAndCRLFInTheSpillFile) {
  std::string home = *MkdirTemp("", "research-nul-*");
  // The length is passed because a plain literal would end at the NUL. The context has no session,
  // which leads to the _nosession folder.
  quelt::Result<std::string> path = saveToolOutputIn(home, Background(), std::string("a\0b", 3));
  ASSERT_TRUE(path.ok());
  EXPECT_NE(path->find("/tool-outputs/_nosession/"), std::string::npos);
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(*ReadFile(*path),
            "a\xEF\xBF\xBD"
            "b");
  RemoveAll(home).IgnoreError();
}

}  // namespace
}  // namespace quelt::tools
