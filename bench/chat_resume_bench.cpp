// Resuming in the chat over a large session store:
// - The real `quelt chat` on a pseudo-terminal (200x60) over 10,000 stored sessions, the newest
//   a 200-message conversation with tool calls: "/resume" and Enter until the picker is on the
//   terminal; each filter key until its frame; Enter on that conversation until its transcript
//   and the "resumed session" note are on the terminal.
// - The chat's own share, headless: the list answer of 10,000 sessions through Update to the
//   picker's frame; a filter key in the picker to its frame; the 200 messages' answer through
//   Update (historyTurns, the Markdown of the replies) to the first frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "chat_headless.h"
#include "chat_pty.h"
#include "frontend/tui/model.h"
#include "protocol/conversation_ops.h"
#include "termui/text.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"

namespace quelt {
namespace {

using benchpty::Clock;
using benchpty::Ms;
using benchpty::Percentile;

// Used by both halves. The program's store holds one session more, 10,001, because
// SeedConversation adds its own.
constexpr int kSessions = 10000;
constexpr int kRounds = 50;  // four messages each

std::string ReplyMarkdown(int i) {
  return "Fixed **case " + std::to_string(i) +
         "**: the parser now keeps the\n`state` between calls.\n\n- first step\n- second "
         "step\n\n```go\nfunc parse(s string) error {\n\treturn nil\n}\n```\n";
}

// The conversation as the store holds it: a question, a call, its result, a Markdown reply.
void SeedConversation(const std::string& home) {
  // Opens the store again after Seed has closed it; the path must be the same for both to land in
  // one store.
  std::unique_ptr<session::Manager> m = session::NewManager(filepath::Join(home, "sessions"));
  std::shared_ptr<session::Session> s = m->Get(Background(), "tui", "chat_1800000000000_0000beef");
  for (int i = 0; i < kRounds; ++i) {
    provider::Message q;
    q.Role = "user";
    q.Content = "please fix parser case " + std::to_string(i);
    s->Append(Background(), q).IgnoreError();
    provider::Message call;
    call.Role = "assistant";
    call.ToolCalls.push_back(
        provider::ToolCall{"call_" + std::to_string(i), "function",
                           provider::FunctionCall{"read_file", R"({"path":"src/parse.go"})"}});
    s->Append(Background(), call).IgnoreError();
    provider::Message result;
    result.Role = "tool";
    // The same id as in the call above ties the result to it.
    result.ToolCallID = "call_" + std::to_string(i);
    result.Name = "read_file";
    result.Content = "package parse\n\nfunc parse(s string) error {\n\treturn nil\n}\n";
    s->Append(Background(), result).IgnoreError();
    provider::Message reply;
    reply.Role = "assistant";
    reply.Content = ReplyMarkdown(i);
    s->Append(Background(), reply).IgnoreError();
  }
  session::CloseDatabase(filepath::Join(home, "sessions")).IgnoreError();
}

// The store is filled once and shared by all iterations, while each iteration starts a new program
// and kills it when `c` goes out of scope. The benchmark's own time therefore includes start-up;
// the figures for the single steps are in the counters.
void BM_ProgramResume(benchmark::State& state) {
  auto tmp = testutil::NewTempHome();
  auto fake = testutil::NewFakeOpenAI();
  if (!tmp.ok() || !fake.ok()) {
    state.SkipWithError("fixture");
    return;
  }
  const std::string root = (*tmp)->Path();
  const std::string home = filepath::Join(root, "home");
  MkdirAll(home, 0755).IgnoreError();
  auto s0 = Clock::now();
  benchpty::Seed(home, kSessions);
  SeedConversation(home);
  state.counters["seed_s"] = Ms(Clock::now() - s0) / 1000;
  std::vector<double> picker, keys, load;
  for (auto _ : state) {
    std::unique_ptr<benchpty::Chat> c = benchpty::StartChat(root, (*fake)->BaseURL());
    if (!c || !c->WaitFor(">_ Quelt", 0)) {
      state.SkipWithError("no welcome frame");
      return;
    }
    ::write(c->pair.Controller(), "/resume", 7);
    // Enter is sent only after the typed command has been echoed, which keeps the typing out of
    // the picker's time. The result goes unchecked: if the command did not arrive, the picker wait
    // below fails.
    c->WaitFor("/resume", 0, 5000);
    c->Drain();
    // The mark is set after the drain, so output already received cannot satisfy the waits that
    // follow.
    size_t from = c->seen.size();
    auto t0 = Clock::now();
    ::write(c->pair.Controller(), "\r", 1);
    if (!c->WaitFor("Resume a session", from)) {
      state.SkipWithError("no picker");
      return;
    }
    // The rows come with the title's frame; wait for the newest one.
    if (!c->WaitFor("parser case", from)) {
      // "parser case" occurs in this conversation's questions and not in the "question N"
      // sessions, so seeing it means that the conversation's row is drawn.
      state.SkipWithError("no rows");
      return;
    }
    picker.push_back(Ms(Clock::now() - t0));
    // Filter keys: each until the query so far is on the terminal.
    const std::string query = "parser";
    for (size_t i = 0; i < query.size(); ++i) {
      c->Drain();
      from = c->seen.size();
      t0 = Clock::now();
      ::write(c->pair.Controller(), &query[i], 1);
      // The third key, for example, waits for "par". A timeout drops the remaining keys of this
      // round but does not fail the run, so `keys` may hold fewer than six samples per round.
      if (!c->WaitFor(query.substr(0, i + 1), from, 5000)) break;
      keys.push_back(Ms(Clock::now() - t0));
    }
    c->Drain();
    from = c->seen.size();
    t0 = Clock::now();
    ::write(c->pair.Controller(), "\r", 1);
    if (!c->WaitFor("resumed session", from)) {
      state.SkipWithError("not resumed");
      return;
    }
    load.push_back(Ms(Clock::now() - t0));
  }
  // Five rounds give index 2, the third fastest. `picker` and `load` gain one sample in each
  // completed round, and a failed round returns before this point.
  state.counters["enter_to_picker_ms"] = Percentile(picker, 0.5);
  state.counters["enter_to_picker_max_ms"] = *std::max_element(picker.begin(), picker.end());
  state.counters["filter_key_p50_ms"] = Percentile(keys, 0.5);
  // The key waits may all have timed out, and max_element on an empty vector returns end(), which
  // must not be dereferenced; -1 marks that case.
  state.counters["filter_key_max_ms"] =
      keys.empty() ? -1 : *std::max_element(keys.begin(), keys.end());
  state.counters["pick_to_transcript_ms"] = Percentile(load, 0.5);
}
BENCHMARK(BM_ProgramResume)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

namespace tui {
namespace {

using benchchat::Chat;
using benchchat::Key;
using SteadyNow = std::chrono::steady_clock;

double UsSince(SteadyNow::time_point t0) {
  return std::chrono::duration<double, std::micro>(SteadyNow::now() - t0).count();
}

std::vector<protocol::Session> Sessions() {
  std::vector<protocol::Session> out;
  for (int i = 0; i < kSessions; ++i) {
    protocol::Session s;
    s.ID = "chat_" + std::to_string(1700000000000 + i) + "_0000abcd";
    s.Preview = "question " + std::to_string(i);
    // The list does not come newest first: the chat sorts it.
    s.UpdatedAt = 1700000000000 + (i * 7919) % kSessions;
    s.CreatedAt = s.UpdatedAt;
    out.push_back(std::move(s));
  }
  return out;
}

// Answers the request c makes as the agent would.
requestResultMsg Answer(const Cmd& c, std::shared_ptr<protocol::Event> ev) {
  // Running the command first yields a message with the fields the request itself filled in; only
  // the error and the event are then replaced. The cast throws if the command returns another
  // message type.
  auto r = std::any_cast<requestResultMsg>(c(Background()));
  r.err = Error();
  r.ev = std::move(ev);
  return r;
}

// Only Update and the first frame are timed. Building the chat, making the request and tearing the
// chat down happen while the clock is paused, and a new chat each time means that the picker is
// opened from nothing.
void BM_PickerFromList(benchmark::State& state) {
  auto ev = std::make_shared<protocol::EventSessionListUpdate>();
  ev->Sessions = Sessions();
  size_t items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto c = std::make_unique<Chat>(200, 60);
    requestResultMsg r = Answer(c->m.listSessionsFor(""), ev);
    state.ResumeTiming();
    c->m.Update(r);
    benchmark::DoNotOptimize(c->m.View());
    state.PauseTiming();
    // No picker counts as 0 items rather than an error, so compare this counter with `listed`.
    items = c->m.picker ? c->m.picker->items.size() : 0;
    c.reset();
    state.ResumeTiming();
  }
  state.counters["listed"] = kSessions;
  state.counters["picker_items"] = static_cast<double>(items);
}
BENCHMARK(BM_PickerFromList)->Unit(benchmark::kMillisecond);

// One chat and one open picker serve all iterations, so each iteration has to leave the filter as
// it found it.
void BM_PickerFilterKey(benchmark::State& state) {
  auto ev = std::make_shared<protocol::EventSessionListUpdate>();
  ev->Sessions = Sessions();
  Chat c(200, 60);
  c.m.Update(Answer(c.m.listSessionsFor(""), ev));
  if (!c.m.picker) {
    state.SkipWithError("no picker");
    return;
  }
  // Of the generated previews, 111 contain this text: number 99, numbers 990 to 999 and numbers
  // 9900 to 9999.
  const std::string query = "question 99";
  std::vector<double> keys;
  size_t shown = 0;
  for (auto _ : state) {
    for (char ch : query) {
      auto t0 = SteadyNow::now();
      // The space goes by its name; a one-character name would also set the key's text, which
      // "space" leaves empty.
      c.m.Update(Key(ch == ' ' ? "space" : std::string(1, ch)));
      benchmark::DoNotOptimize(c.m.View());
      keys.push_back(UsSince(t0));
    }
    shown = c.m.picker->shown().size();
    // One backspace per typed character empties the filter for the next iteration. These keys add
    // no samples, though they do count in the benchmark's own time.
    for (size_t i = 0; i < query.size(); ++i) c.m.Update(Key("backspace"));
  }
  state.counters["key_p50_us"] = benchchat::Percentile(keys, 0.5);
  state.counters["key_max_us"] = *std::max_element(keys.begin(), keys.end());
  state.counters["rows_matching"] = static_cast<double>(shown);
}
BENCHMARK(BM_PickerFilterKey)->Iterations(20)->Unit(benchmark::kMillisecond);

// The 200 messages in the form the message request answers with.
std::shared_ptr<protocol::EventMessagesSnapshot> Snapshot() {
  // Builds the same rounds as SeedConversation in another shape: the call is a tool_use block, and
  // its result is a tool_result block in a user message instead of a message with the role "tool".
  auto snap = std::make_shared<protocol::EventMessagesSnapshot>();
  for (int i = 0; i < kRounds; ++i) {
    std::string id = "call_" + std::to_string(i);
    snap->Messages.push_back(
        json::RawMessage(Sprintf(R"({"role":"user","content":"please fix parser case %d"})", i)));
    snap->Messages.push_back(
        json::RawMessage(Sprintf(R"({"role":"assistant","content":[{"type":"tool_use","id":"%s",)"
                                 R"("name":"read_file","input":{"path":"src/parse.go"}}]})",
                                 id)));
    // In the raw string \n stays a backslash and an n, which JSON then reads as a line break.
    snap->Messages.push_back(json::RawMessage(Sprintf(
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"%s",)"
        R"("content":"package parse\n\nfunc parse(s string) error {\n\treturn nil\n}\n"}]})",
        id)));
    // The reply holds line breaks, so it must be escaped. Marshal also supplies the surrounding
    // quotes, which is why the text below adds none.
    Result<std::string> reply = json::Marshal(ReplyMarkdown(i));
    snap->Messages.push_back(json::RawMessage(
        R"({"role":"assistant","content":[{"type":"text","text":)" + *reply + "}]}"));
  }
  return snap;
}

// Each iteration loads into a new chat, so no transcript from an earlier round is present. The
// request is made and answered off the clock; turning the snapshot into history and drawing it is
// what is timed.
void BM_LoadConversation(benchmark::State& state) {
  auto snap = Snapshot();
  protocol::Session s;
  s.ID = "chat_1800000000000_0000beef";
  s.Preview = "please fix parser case 0";
  s.UpdatedAt = 1800000000000;
  size_t entries = 0, tools = 0;
  int lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto c = std::make_unique<Chat>(200, 60);
    // The request has to come from this chat, because its answer is fed back to the same model; an
    // empty command means that no request was made.
    Cmd load = c->m.loadSession(s);
    if (!load) {
      state.SkipWithError("no message request");
      return;
    }
    requestResultMsg r = Answer(load, snap);
    state.ResumeTiming();
    c->m.Update(r);
    benchmark::DoNotOptimize(c->m.View());
    state.PauseTiming();
    entries = c->m.history.size();
    // Reset each time, so the counter describes the last load and not a sum. One tool_ok entry per
    // round would make it 50.
    tools = 0;
    for (const auto& t : c->m.history) tools += t.role == "tool_ok" ? 1 : 0;
    // Depends on the 200-column width given to the chat, since wrapping decides the number of
    // lines.
    lines = c->Lines();
    c.reset();
    state.ResumeTiming();
  }
  state.counters["messages"] = static_cast<double>(snap->Messages.size());
  state.counters["transcript_entries"] = static_cast<double>(entries);
  state.counters["tool_lines_with_result"] = static_cast<double>(tools);
  state.counters["transcript_lines"] = lines;
}
BENCHMARK(BM_LoadConversation)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tui
}  // namespace quelt

BENCHMARK_MAIN();
