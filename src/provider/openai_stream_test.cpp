/*
 * Checks, without any network, how a streamed chat answer is taken apart and put together again.
 * Body bytes go through sseLineReader, which cuts them into lines; openAIStreamState takes one
 * line at a time, returns the pieces to show at once, and gathers the rest for BuildResponse and
 * BuildFinalChunk. The helpers beneath it, for tool calls, concatenated arguments, extras and the
 * raw assistant message, are first tested alone and then through the state. Many state tests start
 * from a fresh state and a callback that finds no errors, so one payload's result cannot leak into
 * the next.
 */
#include "provider/openai_stream.h"

#include <gtest/gtest.h>

#include "testutil/fake_openai.h"

namespace quelt::provider {
namespace {

using testutil::OpenAIChunk;

// Type is set just when there is an id, the way an opening fragment differs from a continuing one.
// A call built from fragments without an id therefore ends up with an empty type as well.
sseToolCallDelta Delta(int64_t index, std::string id, std::string name, std::string args) {
  sseToolCallDelta d;
  d.Index = index;
  d.ID = std::move(id);
  if (!d.ID.empty()) d.Type = "function";
  d.Function.Name = std::move(name);
  d.Function.Arguments = std::move(args);
  return d;
}

// Builds an expected call whose type is "function". Cases that expect an empty type, because no
// fragment had an id, have to spell out ToolCall instead.
ToolCall Call(std::string id, std::string name, std::string args) {
  return ToolCall{std::move(id), "function", {std::move(name), std::move(args)}};
}

// The callback answers each payload with an empty Error, meaning "not an error", so whatever the
// state hands to it is then read as an ordinary chunk.
openAIStreamState NoEnvelope() {
  return openAIStreamState([](std::string_view) { return Error(); });
}

// Feeds body through the line reader and the state; the pieces each line produced.
std::vector<openAIStreamState::LineResult> Feed(openAIStreamState& state, std::string_view body) {
  // The body is fed in one piece, so splits across feeds are not exercised here. The results keep
  // one entry per line, blank and comment lines included, which lets tests index them by line
  // number.
  sseLineReader lines;
  lines.Feed(body);
  std::vector<openAIStreamState::LineResult> out;
  while (auto line = lines.NextLine()) out.push_back(state.HandleLine(*line));
  // A last line without a line feed is not returned by NextLine. Rest must be asked after NextLine
  // has run dry, or it would not be just that last line.
  if (auto rest = lines.Rest()) out.push_back(state.HandleLine(*rest));
  return out;
}

// The first feed ends inside a line: "data: a" comes out without its carriage return, while "da"
// stays buffered and NextLine returns nothing. The second feed completes it to "data: b".
TEST(SSELineReaderTest, SplitsLinesAcrossFeedsAndDropsCarriageReturns) {
  sseLineReader r;
  r.Feed("data: a\r\nda");
  auto first = r.NextLine();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "data: a");
  EXPECT_FALSE(r.NextLine());
  r.Feed("ta: b\n\nlast");
  EXPECT_EQ(*r.NextLine(), "data: b");
  // The blank line is a line of its own and comes back as an empty text, which is different from
  // the empty optional that means "no complete line yet".
  EXPECT_EQ(*r.NextLine(), "");
  EXPECT_FALSE(r.NextLine());
  EXPECT_EQ(*r.Rest(), "last");
  // Rest hands the leftover over once; a second call finds nothing, so a caller cannot process the
  // tail twice.
  EXPECT_FALSE(r.Rest());
}

TEST(SSELineReaderTest, RefusesLinesLongerThanOneMebibyte) {
  sseLineReader ok;
  // The limit is inclusive and does not count the line feed: exactly kSSEMaxLine bytes still make
  // a valid line.
  ok.Feed(std::string(kSSEMaxLine, 'x') + "\n");
  ASSERT_TRUE(ok.NextLine());
  EXPECT_FALSE(ok.too_long());

  sseLineReader r;
  std::string chunk(64 * 1024, 'x');
  // No line feed ever comes, so the refusal must rest on the buffered length alone. The loop still
  // runs when fed equals the limit, so the last chunk goes past it: for 1 MiB that is 17 chunks of
  // 64 KiB, 1114112 bytes.
  for (size_t fed = 0; fed <= kSSEMaxLine; fed += chunk.size()) {
    r.Feed(chunk);
    EXPECT_FALSE(r.NextLine());
  }
  // NextLine returns nothing both for an unfinished line and for a refused one; too_long is what
  // tells the two apart.
  EXPECT_TRUE(r.too_long());
}

// Each case adds its deltas in order to a new accumulator, then compares the finished calls and
// the flag that says whether the indexes had no gap.
TEST(ToolCallAccumulatorTest, IndexReuseAndContinuation) {
  struct Case {
    const char* name;
    std::vector<sseToolCallDelta> deltas;
    std::vector<ToolCall> want;
    bool all_present = true;
  };
  // Whether a new id under a used index opens another call depends on the name and on the
  // arguments so far. After "{}" the id call_b starts a second call even without a name; after the
  // incomplete "{\"x\":" it merely renames the first, and "1}" completes it to {"x":1}. Names of
  // continuing fragments are appended, "f" and "n" giving "fn". When one argument text holds
  // several objects, the later ones get the id with a suffix, call_1 and then call_1_1.
  std::vector<Case> cases = {
      {"a second id with a name under index 0 is another call",
       {Delta(0, "call_a", "f", "{}"), Delta(0, "call_b", "g", "{}")},
       {Call("call_a", "f", "{}"), Call("call_b", "g", "{}")}},
      {"a fragment without an id continues the call, name included",
       {Delta(0, "call_a", "f", "{\"x\":"), Delta(0, "", "n", "1}")},
       {Call("call_a", "fn", "{\"x\":1}")}},
      {"a new id without a name after complete arguments is another call",
       {Delta(0, "call_a", "f", "{}"), Delta(0, "call_b", "", "{\"y\":2}")},
       {Call("call_a", "f", "{}"), ToolCall{"call_b", "function", {"", "{\"y\":2}"}}}},
      {"a new id without a name while arguments are incomplete replaces the id",
       {Delta(0, "call_a", "f", "{\"x\":"), Delta(0, "call_b", "", "1}")},
       {Call("call_b", "f", "{\"x\":1}")}},
      {"indexes 1 and 2 only: index 1 is returned and a gap reported",
       {Delta(1, "c1", "f", "{}"), Delta(2, "c2", "g", "{}")},
       {Call("c1", "f", "{}")},
       false},
      {"two objects back to back are split",
       {Delta(0, "call_1", "f", "{\"a\":1}{\"b\":2}")},
       {Call("call_1", "f", "{\"a\":1}"), Call("call_1_1", "f", "{\"b\":2}")}},
      {"split calls without an id keep empty ids",
       {Delta(0, "", "f", "{} {\"b\":2}")},
       {ToolCall{"", "", {"f", "{}"}}, ToolCall{"", "", {"f", "{\"b\":2}"}}}},
      {"objects followed by an array are not split",
       {Delta(0, "c", "f", "{}{}[1]")},
       {Call("c", "f", "{}{}[1]")}},
  };
  for (const Case& c : cases) {
    toolCallAccumulator acc;
    for (const auto& d : c.deltas) acc.add(d);
    // Starts as false so that the cases without a gap pass only if calls really writes the flag.
    bool all = false;
    EXPECT_EQ(acc.calls(&all), c.want) << c.name;
    EXPECT_EQ(all, c.all_present) << c.name;
  }
}

// An empty result means "leave the arguments as they are". That covers a single object, an object
// followed by something else, an unfinished object and an empty text.
TEST(ConcatenatedJSONObjectsTest, Cases) {
  EXPECT_FALSE(concatenatedJSONObjects("{\"a\":1}"));
  EXPECT_FALSE(concatenatedJSONObjects("{\"a\":1}garbage"));
  EXPECT_FALSE(concatenatedJSONObjects("{\"a\":"));
  EXPECT_FALSE(concatenatedJSONObjects(""));
  // Braces inside a string or nested in an array do not end an object: the "}{" in the first one
  // is text. White space around and between the objects is dropped, and each object keeps its own
  // bytes.
  auto three = concatenatedJSONObjects(" {\"s\":\"}{\"} \n{} {\"c\":[1,{}]}");
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (std::vector<std::string>{"{\"s\":\"}{\"}", "{}", "{\"c\":[1,{}]}"}));
}

// Extras arrive in fragments like the content does. "a" and "b\n" join into one string that is
// encoded again with its escape, while the number 1 followed by "two" cannot be joined and is
// replaced.
TEST(MergeExtrasTest, StringsAddUpNullsAreSkippedOthersKeepTheLast) {
  std::map<std::string, json::RawMessage> acc;
  mergeExtras(acc, {{"reasoning_content", json::RawMessage("\"a\"")},
                    {"n", json::RawMessage("1")},
                    {"z", json::RawMessage("null")}});
  mergeExtras(acc, {{"reasoning_content", json::RawMessage("\"b\\n\"")},
                    {"n", json::RawMessage("\"two\"")}});
  // A null, even with spaces around it, leaves the gathered text alone. The member z, which was
  // null from the start, gets no entry at all.
  mergeExtras(acc, {{"reasoning_content", json::RawMessage(" null ")}});
  EXPECT_EQ(acc.at("reasoning_content").bytes, "\"ab\\n\"");
  EXPECT_EQ(acc.at("n").bytes, "\"two\"");
  EXPECT_EQ(acc.count("z"), 0u);
}

// The message is written with its top-level members in name order. Empty content is still written,
// but tool_calls is left out when there are no calls. An extra named content replaces "hi" with
// "x", and inside a tool call the order stays id, type, function.
TEST(BuildRawAssistantTest, SortedMembersAndExtrasWin) {
  EXPECT_EQ(buildRawAssistant("", {}, {}).bytes, R"({"content":"","role":"assistant"})");
  auto raw = buildRawAssistant(
      "hi", {Call("c", "f", "{}")},
      {{"reasoning_content", json::RawMessage("\"r\"")}, {"content", json::RawMessage("\"x\"")}});
  EXPECT_EQ(
      raw.bytes,
      R"({"content":"x","reasoning_content":"r","role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]})");
}

// UnmarshalJSON returns an Error, so a false value means success. Members the delta does not know
// land in Extras as raw bytes; refusal is known, which is why two extras are expected and not
// three.
TEST(SSEDeltaTest, KnownMembersAndExtras) {
  sseDelta d;
  ASSERT_FALSE(UnmarshalJSON(
      R"({"role":"assistant","content":"c","refusal":"no","reasoning_content":"r","vendor":{"k":1}})",
      &d));
  EXPECT_EQ(d.Role, "assistant");
  EXPECT_EQ(d.Content, "c");
  EXPECT_EQ(d.Extras.size(), 2u);
  EXPECT_EQ(d.Extras.at("reasoning_content").bytes, "\"r\"");
  EXPECT_EQ(d.Extras.at("vendor").bytes, R"({"k":1})");
  sseDelta bad;
  EXPECT_TRUE(UnmarshalJSON(R"({"content":5})", &bad));

  // "refusal" is decoded as a text like the other known members, then dropped: any other kind
  // of value fails the delta, and so the chunk.
  struct Case {
    std::string delta;
    bool ok;
  };
  // The last two cases show that the member name is matched without regard to case: "Refusal" with
  // an array fails, "REFUSAL" with a text is accepted and dropped.
  const Case refusals[] = {
      {R"({"refusal":"no","content":"c"})", true},
      {R"({"refusal":null,"content":"c"})", true},
      {R"({"refusal":5,"content":"c"})", false},
      {R"({"refusal":{"a":1},"content":"c"})", false},
      {R"({"Refusal":["x"],"content":"c"})", false},
      {R"({"REFUSAL":"x","content":"c"})", true},
  };
  for (const Case& c : refusals) {
    sseDelta d;
    EXPECT_EQ(!UnmarshalJSON(c.delta, &d), c.ok) << c.delta;
    if (c.ok) {
      EXPECT_TRUE(d.Extras.empty()) << c.delta;
    }
    // The same delta now goes through the stream state inside a whole chunk. A delta that does not
    // decode gives a result without content, so the valid "c" next to the bad refusal is lost too.
    openAIStreamState state = NoEnvelope();
    auto results = Feed(state, "data: " + OpenAIChunk(c.delta) + "\n");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].content, c.ok ? "c" : "") << c.delta;
  }
}

// One answer with the oddities of real streams: other event fields, reasoning before and beside
// content, null and empty pieces, "data:" without a space, a line that is not JSON, and usage in a
// chunk without choices. The tool arguments come as {"a" and :1} and must join to {"a":1}.
TEST(OpenAIStreamStateTest, WholeAnswer) {
  openAIStreamState state = NoEnvelope();
  std::string body =
      "event: message\n: comment\nid: 7\n\n"
      "data: " +
      OpenAIChunk(R"({"role":"assistant","reasoning_content":"th"})") + "\n" +
      "data: " + OpenAIChunk(R"({"reasoning_content":"ink","content":"Hel"})") + "\n" +
      "data: " + OpenAIChunk(R"({"reasoning_content":null,"content":"lo"})") + "\n" +
      "data: " + OpenAIChunk(R"({"reasoning_content":""})") + "\n" + "data:" +
      OpenAIChunk(
          R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\""}}]})") +
      "\n" +
      "data: " + OpenAIChunk(R"({"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]})") +
      "\n" + "data: not json\n" + "data: " + OpenAIChunk("{}", "tool_calls") + "\n" +
      R"(data: {"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})" +
      "\n" + "data: [DONE]\n";
  auto results = Feed(state, body);
  std::string thinking, content;
  int alive = 0;
  for (const auto& r : results) {
    thinking += r.thinking;
    content += r.content;
    alive += r.alive;
  }
  EXPECT_EQ(thinking, "think");
  EXPECT_EQ(content, "Hello");
  EXPECT_EQ(alive, 8);  // the choices and usage chunks; not comments, not the bad line
  // Reasoning and content in one delta: the reasoning piece and the answer piece both come.
  EXPECT_EQ(results[5].thinking, "ink");
  // Index 5 counts from the four lines before the data: event, comment, id and blank are 0 to 3,
  // the first chunk is 4.
  EXPECT_EQ(results[5].content, "Hel");
  EXPECT_TRUE(state.done());

  Response r = state.BuildResponse();
  EXPECT_EQ(r.Content, "Hello");
  // Reasoning is handed out piece by piece as thinking, but the finished response keeps it in
  // Extras under its own member name and leaves Thinking empty.
  EXPECT_EQ(r.Thinking, "");
  EXPECT_EQ(r.FinishReason, "tool_calls");
  EXPECT_EQ(r.ToolCalls, std::vector<ToolCall>{Call("c1", "f", "{\"a\":1}")});
  ASSERT_TRUE(r.Usage);
  EXPECT_EQ(r.Usage->TotalTokens, 3);
  EXPECT_EQ(r.Extras.size(), 1u);
  EXPECT_EQ(r.Extras.at("reasoning_content").bytes, "\"think\"");
  EXPECT_EQ(r.RawProtocol, "openai_chat_completions");
  EXPECT_EQ(
      r.RawAssistant.bytes,
      R"({"content":"Hello","reasoning_content":"think","role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]})");

  StreamChunk last = state.BuildFinalChunk();
  EXPECT_TRUE(last.Done);
  // The text was already delivered line by line, so the final chunk carries none; repeating it
  // would double the answer for a reader that adds chunks up.
  EXPECT_EQ(last.Content, "");
  EXPECT_EQ(last.ToolCalls, r.ToolCalls);
  EXPECT_EQ(last.RawAssistant, r.RawAssistant);
}

// Chunks of the common shape are read in one pass; every payload, of that shape or not, must read
// exactly as the record decoder reads it.
TEST(OpenAIStreamStateTest, OnePassReadingAgreesWithTheDecoder) {
  // Wraps a delta in the usual surrounding members, in their usual order, so that the delta is the
  // part that varies.
  const std::string choice_tail = R"(,"logprobs":null,"finish_reason":null}]})";
  auto delta = [&](std::string d) {
    return R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[)"
           R"({"index":0,"delta":)" +
           d + choice_tail;
  };
  // The payloads carry no expected values: the record decoder supplies them below, so a new
  // payload can be added without working out its result. Next to usual chunks stand those a quick
  // reader could get wrong, such as escaped or repeated member names, a lone surrogate, bytes that
  // are not UTF-8, broken numbers in skipped values, deep nesting, and text after the closing
  // brace.
  const std::vector<std::string> payloads = {
      delta(R"({"content":"hi"})"),
      delta(R"({"role":"assistant","content":""})"),
      delta(R"({"content":null,"reasoning_content":"why"})"),
      delta(R"({"content":"a\nb\"\u00e9\ud83d\ude00\/"})"),
      delta(R"({"content":"\ud800x"})"),
      delta("{\"content\":\"h\xc3\xa9llo \xe4\xbd\xa0\"}"),
      delta("{\"content\":\"bad \xff\xfe byte\"}"),
      delta(R"({"content":"x","vendor":{"a":[1,-0,2.5e-3,{"b":null}],"t":true,"f":false}})"),
      delta(R"({"content":"x","vendor":1,"vendor":"again"})"),
      delta(R"({"refusal":"no","content":"x"})"),
      delta(R"({"refusal":5,"content":"x"})"),
      delta(R"({"content":5})"),
      delta(R"({"Content":"x"})"),
      delta(R"({"content":"x","content":"y"})"),
      delta(R"({"con\u0074ent":"x"})"),
      delta(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]})"),
      delta("null"),
      delta("[]"),
      delta(R"({"content":"x","vendor":{"x":tru}})"),
      delta(R"({"content":"x","vendor":01})"),
      delta(R"({"content":"x","vendor":+1})"),
      delta(
          R"({"content":"x","vendor":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})"),
      R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})",
      R"({"choices":[{"delta":{"content":"x"},"finish_reason":5}]})",
      R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})",
      R"({"choices":[{"delta":{"content":"a"}},{"delta":5}]})",
      R"({"choices":[],"usage":null})",
      R"({"choices":null})",
      R"({"choices":[null]})",
      R"({"Choices":[{"delta":{"content":"x"}}]})",
      R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":1,"total_tokens":3}})",
      R"({"type":"x","choices":[{"delta":{"content":"x"}}]})",
      R"({"type":5,"choices":[{"delta":{"content":"x"}}]})",
      R"({"choices":[{"delta":{"content":"x"}}]} x)",
      R"({"choices":[{"delta":{"content":"x"}}],})",
      R"({ "choices" : [ { "delta" : { "content" : "x" } } ] })",
      R"({})",
      R"([])",
  };
  // Every kind of byte at every position of an eight-byte word, in texts and in skipped values.
  std::vector<std::string> all = payloads;
  for (std::string special : {"\\\"", "\\n", "\\u00e9", "\xc3\xa9", "\xff", "\x01", "\t", "\x7f"}) {
    // Offsets 0 to 16 cover two whole words and the start of a third, and the nine trailing
    // letters leave at least one full word after the special bytes. With 8 specials and 2 places
    // this adds 272 payloads.
    for (size_t at = 0; at < 17; ++at) {
      const std::string text = std::string(at, 'a') + special + std::string(9, 'b');
      all.push_back(delta(R"({"content":")" + text + "\"}"));
      all.push_back(delta(R"({"content":"x","v":")" + text + "\"}"));
    }
  }
  for (const std::string& payload : all) {
    sseResponse want;
    const bool decodes = !json::Unmarshal(payload, &want);
    openAIStreamState state = NoEnvelope();
    openAIStreamState::LineResult got = state.HandleLine("data: " + payload);
    if (!decodes) {
      // A payload the decoder refuses is skipped and is not an error, so one bad chunk does not
      // end the stream.
      EXPECT_EQ(got.kind, openAIStreamState::LineResult::Kind::kSkip) << payload;
      continue;
    }
    ASSERT_EQ(got.kind, openAIStreamState::LineResult::Kind::kChunk) << payload;
    // A chunk such as {} decodes but has neither choices nor usage, so it does not count as a sign
    // of life.
    EXPECT_EQ(got.alive, !want.Choices.empty() || want.Usage.has_value()) << payload;
    Response r = state.BuildResponse();
    EXPECT_EQ(r.Usage, want.Usage) << payload;
    if (want.Choices.empty()) {
      EXPECT_EQ(got.content, "") << payload;
      continue;
    }
    // The first choice alone counts: with contents "a" and "b" in two choices the result is "a".
    // Later ones must still decode, or the whole payload is skipped.
    const sseChoice& first = want.Choices.front();
    EXPECT_EQ(got.content, first.Delta.Content) << payload;
    EXPECT_EQ(r.FinishReason, first.FinishReason) << payload;
    std::map<std::string, json::RawMessage> extras;
    // The decoder's extras go through mergeExtras before the comparison because a null is kept
    // there but dropped from the response.
    mergeExtras(extras, first.Delta.Extras);
    EXPECT_EQ(r.Extras, extras) << payload;
  }
}

// The answer's extras are what mergeExtras makes of its deltas' extras, one after another.
TEST(OpenAIStreamStateTest, ExtrasFollowTheMergeRules) {
  const std::vector<std::string> deltas = {
      R"({"reasoning_content":"a","n":1,"s":"\u00e9"})",
      R"({"reasoning_content":"b\n","n":"two","z":null})",
      R"({"reasoning_content":null,"s":"x"})",
      R"({"reasoning_content":"c","n":[1]})",
      R"({"reasoning_content":{"k":"v"},"n":"three"})",
      R"({"reasoning_content":"d","n":"four"})",
  };
  openAIStreamState state = NoEnvelope();
  std::map<std::string, json::RawMessage> want;
  for (const std::string& d : deltas) {
    sseDelta parsed;
    ASSERT_FALSE(UnmarshalJSON(d, &parsed)) << d;
    mergeExtras(want, parsed.Extras);
    state.HandleLine("data: " + OpenAIChunk(d));
  }
  EXPECT_EQ(state.BuildResponse().Extras, want);
  EXPECT_EQ(want.at("reasoning_content").bytes, "\"d\"");
  EXPECT_EQ(want.at("s").bytes, "\"éx\"");
}

// Both payloads reach the callback, even the one whose error member is null. An empty Error from
// it lets the payload go on as a chunk; a real one becomes the line's result.
TEST(OpenAIStreamStateTest, ErrorEnvelopesGoToTheInterpreter) {
  std::vector<std::string> seen;
  openAIStreamState state([&](std::string_view payload) {
    // Stores a copy, as the view refers to memory that belongs to the caller.
    seen.emplace_back(payload);
    return payload.find("fatal") != std::string_view::npos ? NewError("fatal") : Error();
  });
  auto results = Feed(state,
                      "data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"
                      "data: {\"type\":\"error\",\"message\":\"fatal\"}\n");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].kind, openAIStreamState::LineResult::Kind::kChunk);
  EXPECT_EQ(results[0].content, "a");
  EXPECT_EQ(results[1].kind, openAIStreamState::LineResult::Kind::kError);
  EXPECT_EQ(results[1].err.Message(), "fatal");
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace quelt::provider
