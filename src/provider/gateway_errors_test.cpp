/*
 * Checks the error-text functions through tables of inputs and expected results, with a few direct
 * calls for limits that need a built value. A loop runs each table and opens a scoped trace for
 * the row, so a failure shows which input caused it. Two helpers build texts and JSON that sit
 * exactly on a length or nesting limit. Rows do not depend on one another, so a new one can go
 * anywhere in its table.
 */
#include "provider/gateway_errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace quelt::provider {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A text of exactly n characters holding a quota phrase.
std::string PaddedPhrase(std::string_view phrase, size_t n) {
  // The frame adds 8 characters to the phrase: with "insufficient_quota" (18) the text is 26 long
  // before padding, so n = 301 appends 275 letters.
  std::string s = "error: " + std::string(phrase) + " ";
  // n must not be below the length already built, because the unsigned subtraction would wrap to a
  // huge count. The length is in bytes, so n is a character count only for an ASCII phrase.
  s.append(n - s.size(), 'x');
  return s;
}

// A JSON object nesting `levels` objects, the innermost holding the text.
std::string Nested(int levels, std::string_view text) {
  // The text goes in unescaped, so a quote or backslash in it would break the JSON.
  std::string s = "\"" + std::string(text) + "\"";
  // Wraps from the inside out, giving the outermost object the highest key: two levels around "x"
  // give {"k1":{"k0":"x"}}. With the root at depth 0, the text ends up at depth `levels`.
  for (int i = 0; i < levels; ++i) s = "{\"k" + std::to_string(i) + "\":" + s + "}";
  return s;
}

// The status sets how long a text may be and still count. At 301 characters a phrase is refused
// under 400 and 413 but accepted under 429 and 500, and plain text under 402 counts even at 5025.
// For JSON only values count, not keys, and a member that may echo the request is skipped with
// everything below it. A body that fails to parse is searched as plain text.
TEST(QuotaWordingTest, BodiesUnderEachStatus) {
  // One character over kQuotaEchoLimit; short_300 is the longest text that still passes it.
  const std::string long_301 = PaddedPhrase("insufficient_quota", 301);
  const std::string short_300 = PaddedPhrase("insufficient_quota", 300);
  // The message value is 301 characters and the whole body 325. It lies between the two limits, so
  // the same body gives false under 413 and true under 429.
  const std::string json_301 = "{\"error\":{\"message\":\"" + long_301 + "\"}}";
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool want;
  } cases[] = {
      {"echoed user message under a content key", 400,
       R"({"error":{"message":"invalid request: unknown role"},)"
       R"("messages":[{"role":"user","content":"my account balance is insufficient"}]})",
       false},
      {"content keys are matched in any letter case", 500,
       R"({"error":"bad","Prompt":"insufficient credits"})", false},
      {"every content key is skipped", 402,
       R"({"prompt":"insufficient_quota","input":"insufficient_quota","inputs":["insufficient_quota"],)"
       R"("choices":"insufficient_quota","content":"insufficient_quota","contents":"insufficient_quota",)"
       R"("request":"insufficient_quota","body":"insufficient_quota","system":"insufficient_quota"})",
       false},
      {"endpoint's own verdict under 400", 400, R"({"error":{"code":"insufficient_quota"}})", true},
      {"upper-case phrase", 429, R"({"error":{"type":"INSUFFICIENT_QUOTA"}})", true},
      {"Chinese balance wording", 402, R"({"detail":"账户余额不足"})", true},
      {"phrase inside an array", 500, R"([{"message":"Insufficient balance"}])", true},
      {"phrase as a key is not a verdict", 500, R"({"insufficient_quota":true})", false},
      {"plain text of 301 characters under 400", 400, long_301, false},
      {"plain text of 300 characters under 422", 422, short_300, true},
      {"plain text of 301 characters under 500", 500, long_301, true},
      {"plain text of any length under 402", 402,
       std::string(5000, 'y') + "credit balance is too low", true},
      {"JSON text of 301 characters under 413", 413, json_301, false},
      {"JSON text of 301 characters under 429", 429, json_301, true},
      {"JSON text over 1000 characters under 500", 500,
       "{\"message\":\"" + PaddedPhrase("insufficient_quota", 1001) + "\"}", false},
      {"six levels deep", 500, Nested(6, "insufficient_quota"), true},
      {"seven levels deep", 500, Nested(7, "insufficient_quota"), false},
      {"malformed JSON read as text", 500, "{ billing_hard_limit_reached", true},
      {"malformed JSON under 400, short", 400, "[insufficient_balance", true},
      {"no phrase", 429, R"({"error":{"message":"rate limited"}})", false},
      {"empty body", 402, "", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(quotaErrorBody(tc.status, tc.body), tc.want);
  }
}

// The last argument is the depth of the value itself, so a string handed in at 6 is still searched
// and one at 7 is not, matching the nested bodies above. Null and numbers hold no text and never
// count, not even the number 402.
TEST(QuotaWordingTest, ValueDepthAndKinds) {
  EXPECT_FALSE(quotaErrorValue(json::Value(), 1000, 0));
  EXPECT_FALSE(quotaErrorValue(json::Value(402), 1000, 0));
  EXPECT_TRUE(quotaErrorValue(json::Value("insufficient credits"), 1000, 6));
  EXPECT_FALSE(quotaErrorValue(json::Value("insufficient credits"), 1000, 7));
  // The phrase is there, but its 20 characters exceed the limit of 5.
  EXPECT_FALSE(quotaErrorValue(json::Value("insufficient credits"), 5, 0));
  // Characters, not bytes: 100 Chinese characters are 300 bytes.
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "额";
  // Four characters of phrase and 100 of padding make 104 characters in 312 bytes. The limit of
  // 104 just admits them and 103 is one short; a byte count would fail both.
  EXPECT_TRUE(quotaShortText("额度不足" + chinese, 104));
  EXPECT_FALSE(quotaShortText("额度不足" + chinese, 103));
}

TEST(QuotaWordingTest, ObjectMembersUnderLowerCaseKeys) {
  struct Case {
    const char* name;
    std::string raw;
    // An absent map and an empty one mean different things: " {} " is an object without members,
    // while null, an array, a text, an empty input and broken JSON are no object at all.
    std::optional<std::map<std::string, std::string>> want;
  } cases[] = {
      {"keys lower-cased, raw values kept", R"({"Error": {"Code" : "x"}, "choices":[1, 2]})",
       std::map<std::string, std::string>{{"error", R"({"Code" : "x"})"}, {"choices", "[1, 2]"}}},
      {"lower-case key wins, after", R"({"Error":1,"error":2})",
       std::map<std::string, std::string>{{"error", "2"}}},
      {"lower-case key wins, before", R"({"error":2,"ERROR":1})",
       std::map<std::string, std::string>{{"error", "2"}}},
      {"empty object", " {} ", std::map<std::string, std::string>{}},
      {"null", "null", std::nullopt},
      {"array", "[1]", std::nullopt},
      {"text", R"("x")", std::nullopt},
      {"empty", "", std::nullopt},
      {"malformed", R"({"a":)", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = quotaObject(tc.raw);
    // Presence has to agree before either side is dereferenced. ASSERT leaves the test on a
    // mismatch, so the lines below can rely on it.
    ASSERT_EQ(got.has_value(), tc.want.has_value());
    // Both sides are absent here, so there is nothing to compare.
    if (!got) continue;
    std::map<std::string, std::string> bytes;
    // Compares the raw bytes of each member, so inner spacing and inner key case must come through
    // untouched: "Error" becomes "error", but its value stays {"Code" : "x"}.
    for (const auto& [k, v] : *got) bytes[k] = v.bytes;
    EXPECT_EQ(bytes, *tc.want);
  }
}

// The sources are tried in order: the error's message, the top-level message, then the detail,
// with a blank one passing the turn to the next. Valid JSON that is not an object, broken JSON and
// HTML all give the generic text, while other plain text serves as the message itself. The generic
// text also replaces a message that redaction has emptied.
TEST(GatewayErrorTextTest, MessageSourcesAndFallbacks) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"error message, white space collapsed", R"({"error":{"message":"  bad \n\t request  "}})",
       "bad request"},
      {"top-level message when the error's is blank",
       R"({"error":{"message":" "},"message":"top"})", "top"},
      {"detail text", R"({"message":"","detail":"upstream overloaded"})", "upstream overloaded"},
      {"detail code and message", R"({"detail":{"code":"E_UPSTREAM","message":"try later"}})",
       "E_UPSTREAM: try later"},
      {"detail code that is no diagnostic id", R"({"detail":{"code":"bad code","message":"m"}})",
       "m"},
      {"detail code alone", R"({"detail":{"code":"E1","message":"  "}})", "E1"},
      {"detail of another shape", R"({"detail":[1,2]})", "model provider request failed"},
      {"envelope with nothing", "{}", "model provider request failed"},
      {"error that is not an object", R"({"error":"boom"})", "model provider request failed"},
      {"JSON array", R"([{"message":"x"}])", "model provider request failed"},
      {"JSON text", R"("oops")", "model provider request failed"},
      {"JSON number", "42", "model provider request failed"},
      {"malformed JSON", R"({"error":)", "model provider request failed"},
      {"HTML page", "<html><body>502 Bad Gateway</body></html>", "model provider request failed"},
      {"plain text", "  upstream   timed out\n", "upstream timed out"},
      {"empty", "", "model provider request failed"},
      {"blank", " \n ", "model provider request failed"},
      {"script and style dropped",
       R"({"error":{"message":"<script type=\"x\">alert(1)</script>Service <STYLE>p{}</STYLE>down"}})",
       "Service down"},
      {"nothing left after redaction", R"({"error":{"message":"<style>p{}</style>"}})",
       "model provider request failed"},
      {"URL", "see https://gw.test/v1?key=abc for details", "see <redacted URL> for details"},
      {"inline data", "bad image data:image/png;base64,iVBORw0KGgo= rejected",
       "bad image <redacted> rejected"},
      {"echoed prompt cut to the end", "invalid input, prompt: tell me\nabout my plans",
       "invalid input, <redacted request>"},
      {"echoed messages cut to the end", R"({"error":{"message":"bad request_body = {\"a\":1}"}})",
       "bad <redacted request>"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The secret list is empty, so whatever is redacted in these rows is found by its shape alone.
    EXPECT_EQ(catalogErrorMessage(tc.body, {}), tc.want);
  }
}

// The limit counts characters. Each accented letter takes two bytes in UTF-8, so the kept text is
// 2048 bytes long; a cut at 1024 bytes would keep only 512 letters.
TEST(GatewayErrorTextTest, LongMessagesKeepTheir1024FirstCharacters) {
  EXPECT_EQ(catalogErrorMessage(std::string(5000, 'a'), {}), std::string(1024, 'a'));
  std::string accents;
  for (int i = 0; i < 2000; ++i) accents += "é";
  std::string want;
  for (int i = 0; i < 1024; ++i) want += "é";
  EXPECT_EQ(catalogErrorMessage(accents, {}), want);
}

// No secret survives, wherever and however it appears in the body.
TEST(GatewayErrorTextTest, SecretsNeverSurvive) {
  const std::string key = "gw-9F8e7D6c5B4a";  // not shaped like an sk- key: only the list hides it
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.payload.sig";
  // The empty and blank entries must have no effect: the rows using this list expect marks only
  // where the key or the token stood.
  const std::vector<std::string> secrets = {key, token, "", "   "};
  // Some rows depend on what is replaced first or how far a match reaches. With "abc123" and
  // "abc123XYZ789" both listed, replacing the short one first would leave "XYZ789" behind. In
  // "Authorization: Bearer abc.def" both words must go, since masking only the word after the
  // colon would show the token. A token with an invalid byte in it must vanish whole, without
  // leaving its tail "def".
  struct Case {
    const char* name;
    std::string body;
    // Each row brings its own list; an empty one leaves the work to the pattern rules.
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"key in the middle", "invalid key " + key + " provided", secrets,
       "invalid key <redacted> provided"},
      {"key at both ends, repeated", key + " and " + key, secrets, "<redacted> and <redacted>"},
      {"key beside punctuation", "(" + key + "),[" + key + "]", secrets,
       "(<redacted>),[<redacted>]"},
      {"key inside a JSON message", R"({"error":{"message":"key )" + key + R"( revoked"}})",
       secrets, "key <redacted> revoked"},
      {"key JSON-escaped in the body",
       R"({"error":{"message":"key gw\u002d9F8e7D6c5B4a revoked"}})", secrets,
       "key <redacted> revoked"},
      {"key in the detail", R"({"detail":{"code":"E1","message":"bad )" + key + R"("}})", secrets,
       "E1: bad <redacted>"},
      {"key in a URL", "see https://gw.test/?k=" + key, secrets, "see <redacted URL><redacted>"},
      {"token as a bearer credential", "rejected Bearer " + token, secrets,
       "rejected Bearer <redacted>"},
      {"key with pattern characters", "k a.b*c+(d) end", {"a.b*c+(d)"}, "k <redacted> end"},
      {"a secret containing another",
       "value abc123XYZ789 end",
       {"abc123", "abc123XYZ789"},
       "value <redacted> end"},
      {"a secret given with white space",
       "value abc123XYZ789 end",
       {" abc123XYZ789\n"},
       "value <redacted> end"},
      {"sk- key", "key sk-abcdefgh rejected", {}, "key <redacted> rejected"},
      {"sk_ key", "key SK_Ab_12-CD_34 rejected", {}, "key <redacted> rejected"},
      {"sk- prefix too short to be a key", "sk-abc is fine", {}, "sk-abc is fine"},
      {"authorization header with a bearer token",
       "header Authorization: Bearer abc.def rejected",
       {},
       "header Authorization: <redacted> <redacted> rejected"},
      {"lower-case bearer", "got bearer xyz", {}, "got Bearer <redacted>"},
      {"api_key assignment", "api_key=abc123; next", {}, "api_key=<redacted>; next"},
      {"quoted api-key",
       R"(invalid "api-key": 'abc123', retry)",
       {},
       R"(invalid "api-key": '<redacted>', retry)"},
      {"password and secret",
       "password: hunter2 secret=xyz",
       {},
       "password: <redacted> secret=<redacted>"},
      {"token broken by a byte that is not UTF-8",
       "rejected Bearer abc\xff"
       "def end",
       {},
       "rejected Bearer <redacted> end"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string got = catalogErrorMessage(tc.body, tc.secrets);
    EXPECT_EQ(got, tc.want);
    for (const std::string& s : tc.secrets) {
      // Skips blank entries, because every string contains the empty one and the check below would
      // then fail on any result.
      if (s.find_first_not_of(" \n") != std::string::npos) {
        // Repeats the guarantee independently of the expected text, so a row written with a secret
        // in its expected result still fails.
        EXPECT_THAT(got, Not(HasSubstr(s)));
      }
    }
  }
}

// The detail comes back with its white space as given; trimming and collapsing are left to
// catalogErrorMessage. An empty code still lets the message through, but a code of the wrong type
// makes the whole object yield nothing, even with a good message beside it.
TEST(GatewayErrorTextTest, DetailTexts) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  } cases[] = {
      {"JSON text unchanged", R"("  spaced  ")", "  spaced  "},
      {"code and message", R"({"code":"E1","message":"m"})", "E1: m"},
      {"message alone", R"({"code":"","message":"m"})", "m"},
      {"code alone when the message is blank", R"({"code":"E1","message":" "})", "E1 "},
      {"code that is not a diagnostic id", R"({"code":"a/b"})", ""},
      {"code of the wrong type", R"({"code":5,"message":"m"})", ""},
      {"number", "5", ""},
      {"null", "null", ""},
      {"absent", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(catalogErrorDetail(tc.raw), tc.want);
  }
}

// The members are consulted as "code", "error", "detail", whatever their order in the body. Each
// may be a text or an object with its own "code". An unknown code or an unusable shape does not
// end the search, so {"code":"other"} still lets the detail decide. The match is exact, letter
// case included.
TEST(GatewayErrorTextTest, RelayRestrictionCodes) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"code text", R"({"code":"source_restricted"})", "source_restricted"},
      {"error object", R"({"error":{"code":"account_restricted","message":"x"}})",
       "account_restricted"},
      {"detail after an unknown code", R"({"code":"other","detail":"client_not_supported"})",
       "client_not_supported"},
      {"order: code before error", R"({"error":"account_restricted","code":"source_restricted"})",
       "source_restricted"},
      {"values of other shapes skipped", R"({"code":5,"error":[1],"detail":"source_restricted"})",
       "source_restricted"},
      {"object code of the wrong type skipped",
       R"({"error":{"code":7},"detail":{"code":"account_restricted"}})", "account_restricted"},
      {"letter case matters", R"({"code":"SOURCE_RESTRICTED"})", ""},
      {"no restriction", R"({"error":{"code":"rate_limited"}})", ""},
      {"array body", R"([{"code":"source_restricted"}])", ""},
      {"not JSON", "source_restricted", ""},
      {"empty", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(relayRestrictionCode(tc.body), tc.want);
  }
}

TEST(GatewayErrorTextTest, DiagnosticIDsAndRequestIDs) {
  struct Case {
    std::string value;
    // When false the expected result is "": a bad id is refused whole, never trimmed or repaired,
    // so a newline at either end is enough to lose it.
    bool kept;
  } cases[] = {
      {"req_01.A:b-9", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"req 1", false},
      {"req/1", false},
      {"req\n", false},
      {"\nreq", false},
      {"réq", false},
      {"req<script>", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.value);
    EXPECT_EQ(catalogDiagnosticID(tc.value), tc.kept ? tc.value : "");
  }

  // With two usable ids, "X-Request-ID" wins.
  EXPECT_EQ(catalogRequestID(net::Header{{"X-Request-ID", "abc-1"}, {"Request-ID", "def-2"}}),
            "abc-1");
  // An unusable first id does not hide the second, and header names match in any letter case.
  EXPECT_EQ(catalogRequestID(net::Header{{"x-request-id", "bad id"}, {"Request-Id", "def-2"}}),
            "def-2");
  EXPECT_EQ(catalogRequestID(net::Header{{"Request-ID", "a/b"}}), "");
  EXPECT_EQ(catalogRequestID(net::Header{}), "");
}

// Accepted values are rewritten, not passed through: "0120" becomes "120" and "+5" becomes "5".
// The upper bound of 86400 seconds, one day, is included. Negative, larger and overflowing numbers
// give "" instead of being clamped. The three HTTP date forms all come out in one form, with the
// two-digit year 15 read as 2015, and trailing text after a date voids it.
TEST(GatewayErrorTextTest, RetryAfterHints) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"120", "120"},
      {"0120", "120"},
      {" 7 ", "7"},
      {"+5", "5"},
      {"0", "0"},
      {"86400", "86400"},
      {"86401", ""},
      {"90000", ""},
      {"-5", ""},
      {"99999999999999999999999", ""},
      {"1.5", ""},
      {"soon", ""},
      {"", ""},
      {"Wed, 21 Oct 2015 07:28:00 GMT", "Wed, 21 Oct 2015 07:28:00 GMT"},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", "Wed, 21 Oct 2015 07:28:00 GMT"},
      {"Wed Oct 21 07:28:00 2015", "Wed, 21 Oct 2015 07:28:00 GMT"},
      {"Thu Oct  1 07:28:00 2015", "Thu, 01 Oct 2015 07:28:00 GMT"},
      {"Wed, 21 Oct 2015 07:28:00 GMT<script>", ""},
      {"2015-10-21T07:28:00Z", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.value);
    EXPECT_EQ(safeCatalogRetryAfter(tc.value), tc.want);
  }
}

}  // namespace
}  // namespace quelt::provider
