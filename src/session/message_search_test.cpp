/*
 * Checks SearchMessages for what counts as a match, which messages are searched, how offset and
 * limit choose the page and where snippets are cut. Most tests build messages with Msg or a JSON
 * list, run them through Search and compare either the counts or the reduced Hit form. The tests
 * for blank queries and ended contexts call SearchMessages directly, since they pass their own
 * offset and limit or expect an error. Message keys and the JSON form of a page have tests of
 * their own.
 */
#include "session/message_search.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace quelt::session {
namespace {

// A list that does not parse is reported with its text, and the test continues with what was
// decoded.
std::vector<json::Value> Messages(std::string_view json_list) {
  std::vector<json::Value> out;
  EXPECT_FALSE(json::Unmarshal(json_list, &out)) << json_list;
  return out;
}

json::Value Msg(std::string role, std::string content) {
  return json::Value{{"role", std::move(role)}, {"content", std::move(content)}};
}

// Repeats whole texts, so n copies of one multi-byte character are n code points, not n bytes.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// The default limit of 100 is above the number of occurrences in the tests that leave it out, so
// their pages hold every match. An error is reported, and the page is still returned.
SearchPage Search(const std::vector<json::Value>& messages, std::string_view query,
                  int64_t offset = 0, int64_t limit = 100) {
  auto [page, err] = SearchMessages(Context::Background(), messages, query, offset, limit);
  EXPECT_FALSE(err) << err.Message();
  return page;
}

// (message index, occurrence, role, snippet) of each match.
struct Hit {
  // The key is left out of this form, so the tables need no hash values.
  int64_t index;
  int64_t occurrence;
  std::string role;
  std::string snippet;
  friend bool operator==(const Hit&, const Hit&) = default;
};

// Keeps the order of the page, so comparing the result also checks that matches come in message
// order.
std::vector<Hit> Hits(const SearchPage& page) {
  std::vector<Hit> out;
  for (const SearchOccurrence& m : page.Matches) {
    out.push_back({m.MessageIndex, m.Occurrence, m.Role, m.Snippet});
  }
  return out;
}

TEST(SearchMessagesTest, MatchesCaseInsensitivelyWithoutOverlap) {
  struct Case {
    std::string name;
    std::string text;
    std::string query;
    int64_t total;
  };
  const std::vector<Case> cases = {
      {"ascii letter case", "ab Ab AB aB", "AB", 4},
      {"query trimmed", "ab Ab", " \t ab\n", 2},
      {"occurrences do not overlap", "aaaa", "aa", 2},
      {"odd run leaves a remainder", "aaaaa", "aa", 2},
      {"non-ascii simple mapping", "Äb äB ÄB", "äb", 3},
      {"greek capital sigma maps to sigma only", "σα ΣΑ ςα", "ΣΑ", 2},
      {"dotted capital I lowers to i", "İx ix", "ix", 2},
      {"invalid bytes match as U+FFFD", "a\xff b\xfe", "\xef\xbf\xbd", 2},
      {"no match", "hello", "world", 0},
      {"query longer than text", "ab", "abc", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SearchPage page = Search({Msg("user", c.text)}, c.query);
    EXPECT_EQ(page.Total, c.total);
    // The loop below indexes up to the expected total, so a shorter page has to stop the test
    // here.
    ASSERT_EQ(static_cast<int64_t>(page.Matches.size()), c.total);
    for (int64_t i = 0; i < c.total; ++i) EXPECT_EQ(page.Matches[i].Occurrence, i);
  }
}

// The message consists of three spaces, so the second query would be found in it if it were not
// trimmed first. U+3000, the ideographic space, has to count as white space too.
TEST(SearchMessagesTest, BlankQueryGivesEmptyPageWithTheOffset) {
  for (const std::string query : {"", "   ", "\t\n\u3000"}) {
    auto [page, err] = SearchMessages(Context::Background(), {Msg("user", "   ")}, query, 7, 10);
    EXPECT_FALSE(err);
    EXPECT_TRUE(page.Matches.empty());
    EXPECT_EQ(page.Total, 0);
    EXPECT_EQ(page.Offset, 7);
    // The offset is reported even though nothing was searched, and the empty list is written as []
    // rather than null.
    EXPECT_EQ(json::Marshal(page).value(), R"({"matches":[],"total":0,"offset":7})");
  }
}

TEST(SearchMessagesTest, OffsetAndLimitPickTheNumberedOccurrences) {
  // Five occurrences: message 0 holds numbers 0 and 1, message 2 number 2, message 3 numbers 3
  // and 4; message 1 is a tool result and is not searched.
  const std::vector<json::Value> messages = {Msg("user", "x x"), Msg("tool", "x"),
                                             Msg("assistant", "x"), Msg("user", "x-x")};
  struct Case {
    std::string name;
    int64_t offset;
    int64_t limit;
    std::vector<Hit> hits;
  };
  // Offset and limit work on numbers that run across messages, while the second field of a hit
  // restarts at 0 in each message. Offset 1 with limit 2 therefore takes the second occurrence of
  // message 0 and the only one of message 2.
  const std::vector<Case> cases = {
      {"all",
       0,
       10,
       {{0, 0, "user", "x x"},
        {0, 1, "user", "x x"},
        {2, 0, "assistant", "x"},
        {3, 0, "user", "x-x"},
        {3, 1, "user", "x-x"}}},
      {"offset 3", 3, 10, {{3, 0, "user", "x-x"}, {3, 1, "user", "x-x"}}},
      {"window across messages", 1, 2, {{0, 1, "user", "x x"}, {2, 0, "assistant", "x"}}},
      {"limit 0", 0, 0, {}},
      {"negative limit", 0, -1, {}},
      {"offset at the total", 5, 10, {}},
      {"offset past the total", 50, 10, {}},
      {"negative offset starts at the first", -3, 1, {{0, 0, "user", "x x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SearchPage page = Search(messages, "X", c.offset, c.limit);
    EXPECT_EQ(Hits(page), c.hits);
    // The total does not depend on the window, not even when the limit is 0 or the offset lies
    // past the end.
    EXPECT_EQ(page.Total, 5);
    EXPECT_EQ(page.Offset, c.offset);
  }
}

TEST(SearchMessagesTest, SnippetsCountCodePoints) {
  // 48 code points in 96 bytes: a limit counted in bytes would cut this text.
  const std::string e48 = Repeat("é", 48);
  const std::string han96 = Repeat("中", 96);
  const std::string bad48 = Repeat("\xff", 48);
  // The expected form of the 48 invalid bytes: one replacement character for each, three bytes
  // long when written out.
  const std::string rep48 = Repeat("\uFFFD", 48);
  struct Case {
    std::string name;
    std::string text;
    std::string query;
    std::string snippet;
  };
  // With one character more in front, the occurrence is at 49 and the snippet starts at 1, which
  // calls for an ellipsis. At the other end, 6 + 96 = 102 code points fit, and a text of 103 is
  // cut. An uppercase query still shows the text in its own letter case.
  const std::vector<Case> cases = {
      {"occurrence at code point 48 has no leading ellipsis", e48 + "Needle", "needle",
       e48 + "Needle"},
      {"occurrence at code point 49 has one", "é" + e48 + "Needle", "needle", "…" + e48 + "Needle"},
      {"96 code points after the occurrence fit", "Needle" + han96, "needle", "Needle" + han96},
      {"the 97th is cut", "Needle" + han96 + "文", "needle", "Needle" + han96 + "…"},
      {"both ends cut", "é" + e48 + "Needle" + han96 + "文", "NEEDLE",
       "…" + e48 + "Needle" + han96 + "…"},
      {"invalid bytes count one each and show as U+FFFD", bad48 + "Q", "q", rep48 + "Q"},
      {"one more invalid byte is cut", "\xff" + bad48 + "Q", "q", "…" + rep48 + "Q"},
      {"white space kept", "a\n\tneedle  b", "needle", "a\n\tneedle  b"},
      {"text kept in its own letter case", "Ab", "ab", "Ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SearchPage page = Search({Msg("assistant", c.text)}, c.query);
    ASSERT_EQ(page.Matches.size(), 1u);
    EXPECT_EQ(page.Matches[0].Snippet, c.snippet);
  }
}

// The reminder rule applies to user messages only, and only when the markers enclose the whole
// text, so messages 7 and 8 are found and message 6 is not. Message 9 is left out because its two
// blocks are joined before the check.
TEST(SearchMessagesTest, SearchesOnlyWhatUserAndAssistantWrote) {
  const std::vector<json::Value> messages = Messages(R"([
    {"role":"system","content":"find me"},
    {"role":"tool","content":"find me"},
    {"content":"find me"},
    {"role":5,"content":"find me"},
    "find me",
    null,
    {"role":"user","content":"  <system-reminder>find me</system-reminder>\n"},
    {"role":"assistant","content":"<system-reminder>find me</system-reminder>"},
    {"role":"user","content":"<system-reminder>find me</system-reminder> and more"},
    {"role":"user","content":[{"type":"text","text":"<system-reminder>find me"},
                              {"type":"text","text":"</system-reminder>"}]},
    {"role":"user","content":[{"type":"tool_result","content":"find me"}]},
    {"role":"user","content":{"type":"text","text":"find me"}},
    {"role":"user"},
    {"role":"assistant","content":[{"type":"text","text":"Find me"},{"type":"image"},
                                   {"type":"text","text":5},"find me",
                                   {"type":"TEXT","text":"find me"},
                                   {"type":"text","text":"then find ME"}]}
  ])");
  const SearchPage page = Search(messages, "find me");
  // In message 13 only the two well-formed text blocks count. The elements between them add
  // nothing, not even a line feed, so a single one joins the two parts.
  const std::vector<Hit> want = {
      {7, 0, "assistant", "<system-reminder>find me</system-reminder>"},
      {8, 0, "user", "<system-reminder>find me</system-reminder> and more"},
      {13, 0, "assistant", "Find me\nthen find ME"},
      {13, 1, "assistant", "Find me\nthen find ME"},
  };
  EXPECT_EQ(Hits(page), want);
  EXPECT_EQ(page.Total, 4);
}

TEST(SearchMessagesTest, MessageKeyIsFnv1aOfTheSearchableText) {
  // The second message is hashed as its joined text, "foo", a line feed and "bar foo". Both of its
  // matches carry the same key, since the key belongs to the message and not to the occurrence.
  std::vector<json::Value> all = Messages(R"([
    {"role":"user","content":"hello"},
    {"role":"assistant","content":[{"type":"text","text":"foo"},{"type":"text","text":"bar foo"}]}
  ])");
  // Added directly because a lone 0xFF byte is not valid UTF-8 and so has no place in JSON text.
  all.push_back(Msg("user", "\xffQ"));
  const SearchPage hello = Search(all, "hello");
  ASSERT_EQ(hello.Matches.size(), 1u);
  EXPECT_EQ(hello.Matches[0].MessageKey, 1335831723u);
  const SearchPage foo = Search(all, "foo");
  ASSERT_EQ(foo.Matches.size(), 2u);
  EXPECT_EQ(foo.Matches[0].MessageKey, 4286119568u);
  EXPECT_EQ(foo.Matches[1].MessageKey, 4286119568u);
  // The key is taken over the bytes as stored, invalid ones included.
  const SearchPage q = Search(all, "q");
  ASSERT_EQ(q.Matches.size(), 1u);
  EXPECT_EQ(q.Matches[0].MessageKey, 1058920141u);
}

// The text holds two occurrences, and offset 1 passes over the first, so the only match listed has
// occurrence 1 while the total stays 2.
TEST(SearchMessagesTest, PageJSON) {
  const SearchPage page = Search({Msg("user", "a<b & A<B")}, "a<b", 1, 5);
  EXPECT_EQ(json::Marshal(page).value(),
            R"({"matches":[{"message_index":0,"message_key":)" +
                std::to_string(page.Matches.at(0).MessageKey) +
                R"(,"occurrence":1,"role":"user","snippet":"a\u003cb \u0026 A\u003cB"}],)"
                R"("total":2,"offset":1})");
  // Reads the written page back to show that the encoder's keys are those the decoder expects and
  // that the escaped characters survive.
  SearchPage back;
  ASSERT_FALSE(json::Unmarshal(json::Marshal(page).value(), &back));
  ASSERT_EQ(back.Matches.size(), 1u);
  EXPECT_EQ(back.Matches[0], page.Matches[0]);
  EXPECT_EQ(back.Total, 2);
  EXPECT_EQ(back.Offset, 1);
}

// The context has ended before the first message is examined, so nothing is counted, but the page
// already carries the requested offset.
TEST(SearchMessagesTest, EndedContextReturnsThePageSoFarWithItsError) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto [page, err] = SearchMessages(ctx, {Msg("user", "x")}, "x", 2, 10);
  EXPECT_TRUE(Is(err, Canceled));
  EXPECT_TRUE(page.Matches.empty());
  EXPECT_EQ(page.Total, 0);
  EXPECT_EQ(page.Offset, 2);
}

}  // namespace
}  // namespace quelt::session
