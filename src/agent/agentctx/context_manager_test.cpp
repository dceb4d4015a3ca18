/*
 * Checks the parts the context managers share: picking a manager by name, the legacy manager that
 * wraps a strategy, the final step that runs the loop's reducer, and the helpers that detect a new
 * summary and shorten text. No model is involved. A NoteStrategy stands in for a strategy and a
 * ReducerProbe for the loop's reducer, and the probe records its input before it changes anything.
 * The tests can therefore check both what a manager passes on and what it makes of the answer.
 */
#include "agent/agentctx/context_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::agentctx {
namespace {

using provider::Message;

// Returns n + 1 messages: the system prompt, then n numbered ones that alternate between user and
// assistant, starting with user. The numbers make each message distinct.
std::vector<Message> Conversation(int n) {
  std::vector<Message> out{Message{.Role = "system", .Content = "system prompt"}};
  for (int i = 0; i < n; ++i) {
    out.push_back(Message{.Role = i % 2 == 0 ? "user" : "assistant",
                          .Content = "message " + std::to_string(i)});
  }
  return out;
}

// Records each call of the loop's reducer; drops the oldest non-system message when asked to
// change something.
struct ReducerProbe {
  struct Call {
    std::vector<Message> messages;
    bool force = false;
    bool hook = false;
    bool budgetValid = false;
  };
  std::vector<Call> calls;
  bool change = false;

  // Works on a copy in a fixed order: first the hook, if there is one, then the cut. A hook that
  // fails is ignored and leaves the messages as they were. The callable points back to this probe,
  // so the probe must outlive it.
  PreflightReducer Reducer() {
    return [this](const Context& ctx, const std::vector<Message>& messages, int64_t iteration,
                  const Budget&, bool force, const PreflightHook& hook, bool valid) {
      calls.push_back({messages, force, static_cast<bool>(hook), valid});
      std::vector<Message> current = messages;
      bool changed = false;
      if (hook) {
        auto out = hook(ctx, current, iteration);
        if (out.ok()) {
          changed = *out != current;
          current = *out;
        }
      }
      // Index 1 is the oldest message after the system prompt; the size check keeps the prompt and
      // avoids erasing past the end.
      if (change && current.size() > 1) {
        current.erase(current.begin() + 1);
        changed = true;
      }
      if (!changed) return Reduction{};
      return Reduction{current, true};
    };
  }
};

// A strategy that appends a note at iteration end, or fails when told to.
class NoteStrategy : public ContextStrategy {
 public:
  explicit NoteStrategy(std::string name, bool fail = false)
      : name_(std::move(name)), fail_(fail) {}
  std::string Name() const override { return name_; }
  Result<std::vector<Message>> OnIterationEnd(const Context&, const std::vector<Message>& messages,
                                              int64_t iteration) override {
    // Counted before the failure check, so a failing call is counted as well.
    ++iteration_calls;
    if (fail_) return NewError("strategy failed");
    std::vector<Message> out = messages;
    out.push_back(Message{.Role = "user", .Content = "note " + std::to_string(iteration)});
    return out;
  }
  Result<std::vector<Message>> OnTurnStart(const Context&,
                                           const std::vector<Message>& messages) override {
    return messages;
  }
  int iteration_calls = 0;

 private:
  std::string name_;
  bool fail_;
};

TEST(ManagerThresholdTest, Table) {
  struct Case {
    int64_t auto_compact, window, want;
  };
  // A positive AutoCompact is taken as it is. Otherwise 200000 gives 140000, 70 % of the window. A
  // window of 1 leaves nothing after rounding down, and an unknown window gives nothing to start
  // from, so both end at 80000, as does the negative AutoCompact.
  for (const Case& c : {Case{50000, 200000, 50000}, Case{0, 200000, 140000}, Case{0, 0, 80000},
                        Case{0, 1, 80000}, Case{-5, 0, 80000}}) {
    ManagerDeps deps;
    deps.AutoCompact = c.auto_compact;
    deps.ContextWindow = c.window;
    EXPECT_EQ(managerThreshold(deps), c.want) << c.auto_compact << " " << c.window;
  }
}

TEST(NewContextManagerRuntimeTest, LegacyNamesAndInitialCompactionFlag) {
  struct Case {
    std::string name, strategy, want_name;
    bool initial;
  };
  // An empty name and "legacy" take the name from StrategyName, or "vanilla" when that is empty.
  // The name "vanilla" wins over a StrategyName of "hermes". Names are case-sensitive, so "Codex"
  // is as unknown as "no-such-manager", and both get the legacy manager instead of an error.
  for (const Case& c :
       {Case{"", "vanilla", "vanilla", false}, Case{"legacy", "vanilla", "vanilla", false},
        Case{"legacy", "", "vanilla", false}, Case{"vanilla", "hermes", "vanilla", false},
        Case{"Codex", "", "vanilla", false}, Case{"no-such-manager", "", "vanilla", false}}) {
    ManagerDeps deps;
    deps.StrategyName = c.strategy;
    ManagerRuntime rt = NewContextManagerRuntime(c.name, deps);
    ASSERT_NE(rt.Manager, nullptr) << c.name;
    EXPECT_NE(dynamic_cast<LegacyContextManager*>(rt.Manager.get()), nullptr) << c.name;
    EXPECT_EQ(rt.Manager->Name(), c.want_name) << c.name;
    EXPECT_EQ(rt.runsLegacyInitialCompaction, c.initial) << c.name;
  }
}

// A strategy returns only messages and no flag, so the manager has to work out Changed itself:
// equal messages give false, the added note gives true.
TEST(LegacyContextManagerTest, HooksReportStrategyChanges) {
  LegacyContextManager m(std::make_unique<NoteStrategy>("notes"));
  const std::vector<Message> history = Conversation(3);
  const View view{.Messages = history, .Iteration = 4};

  auto start = m.OnTurnStart(Background(), view);
  ASSERT_TRUE(start.ok());
  EXPECT_FALSE(start->Changed);

  auto end = m.OnIterationEnd(Background(), view);
  ASSERT_TRUE(end.ok());
  ASSERT_TRUE(end->Changed);
  ASSERT_EQ(end->Messages.size(), history.size() + 1);
  EXPECT_EQ(end->Messages.back().Content, "note 4");
  EXPECT_EQ(m.Name(), "notes");
}

TEST(LegacyContextManagerTest, StrategyErrorsPassThrough) {
  LegacyContextManager m(std::make_unique<NoteStrategy>("notes", /*fail=*/true));
  const std::vector<Message> history = Conversation(3);
  auto end = m.OnIterationEnd(Background(), View{.Messages = history});
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.err().Message(), "strategy failed");
}

TEST(LegacyContextManagerTest, BeforeRequestHandsStrategyToReducerAsHook) {
  auto strategy = std::make_unique<NoteStrategy>("notes");
  // Taken before the move, since strategy is null afterwards. The manager owns the object from
  // then on, so this pointer is good only while m lives.
  NoteStrategy* probe_strategy = strategy.get();
  LegacyContextManager m(std::move(strategy));
  const std::vector<Message> history = Conversation(3);
  ReducerProbe probe;
  auto r = m.BeforeRequest(Background(), View{.Messages = history, .Iteration = 2, .Force = true},
                           probe.Reducer());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(probe.calls.size(), 1u);
  EXPECT_TRUE(probe.calls[0].hook);
  EXPECT_TRUE(probe.calls[0].force);
  EXPECT_TRUE(probe.calls[0].budgetValid);
  // The manager does not call the strategy itself; the one call comes from the probe running the
  // hook. That hook leads to OnIterationEnd, which is why the note appears before a request.
  EXPECT_EQ(probe_strategy->iteration_calls, 1);
  ASSERT_TRUE(r->Changed);
  EXPECT_EQ(r->Messages.back().Content, "note 2");

  // Without a reducer the strategy is not consulted before a request.
  auto none = m.BeforeRequest(Background(), View{.Messages = history}, PreflightReducer());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Changed);
  EXPECT_EQ(probe_strategy->iteration_calls, 1);
}

// Both the forced view and a probe that would cut a message are set up to provoke a change, so an
// empty call list shows that vanilla leaves the reducer out altogether.
TEST(LegacyContextManagerTest, VanillaNeverCallsReducer) {
  ManagerRuntime rt = NewContextManagerRuntime("vanilla", ManagerDeps{});
  const std::vector<Message> history = Conversation(3);
  ReducerProbe probe;
  probe.change = true;
  auto r = rt.Manager->BeforeRequest(Background(), View{.Messages = history, .Force = true},
                                     probe.Reducer());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Changed);
  EXPECT_TRUE(probe.calls.empty());
}

TEST(FinishBeforeRequestTest, ReducerRunsLastOnManagerOutput) {
  const std::vector<Message> history = Conversation(4);
  const View view{.Messages = history, .Iteration = 1};
  struct Case {
    std::string name;
    bool manager_changed;
    bool manager_failed;
    bool reducer_changes;
    // What the reducer must have been given.
    size_t want_input_size;
    bool want_force, want_valid;
    // What comes back.
    bool want_changed;
    size_t want_size;
  };
  // The history has 5 messages. A manager's cut leaves 3, and the reducer takes one more, leaving
  // 2. The view's budget no longer fits a cut list, so it is passed as not valid. When the manager
  // failed, its 3 messages are thrown away: the reducer gets the original 5, forced and with a
  // valid budget, and cuts to 4. A size of 0 marks the cases with no change, where it is not
  // compared.
  const Case cases[] = {
      {"unchanged, reducer idle", false, false, false, 5, false, true, false, 0},
      {"unchanged, reducer cuts", false, false, true, 5, false, true, true, 4},
      {"manager cut, reducer idle", true, false, false, 3, false, false, true, 3},
      {"manager cut, reducer cuts", true, false, true, 3, false, false, true, 2},
      {"manager failed, reducer cuts view", true, true, true, 5, true, true, true, 4},
      {"manager failed, reducer idle", true, true, false, 5, true, true, false, 0},
  };
  for (const Case& c : cases) {
    ReducerProbe probe;
    probe.change = c.reducer_changes;
    Reduction own;
    if (c.manager_changed) {
      own.Changed = true;
      own.Messages = {history[0], history[3], history[4]};
    }
    // A default Error stands for success, so one call covers both outcomes.
    const Error err = c.manager_failed ? NewError("summary failed") : Error();
    auto r = finishBeforeRequest(Background(), view, probe.Reducer(), own, err);
    ASSERT_TRUE(r.ok()) << c.name;
    ASSERT_EQ(probe.calls.size(), 1u) << c.name;
    EXPECT_EQ(probe.calls[0].messages.size(), c.want_input_size) << c.name;
    EXPECT_EQ(probe.calls[0].force, c.want_force) << c.name;
    EXPECT_EQ(probe.calls[0].budgetValid, c.want_valid) << c.name;
    EXPECT_FALSE(probe.calls[0].hook) << c.name;
    EXPECT_EQ(r->Changed, c.want_changed) << c.name;
    if (c.want_changed) {
      EXPECT_EQ(r->Messages.size(), c.want_size) << c.name;
    }
  }
}

TEST(FinishBeforeRequestTest, WithoutReducerTheManagerDecides) {
  const std::vector<Message> history = Conversation(2);
  const View view{.Messages = history};
  // The error wins even though a changed list comes with it, so a caller does not get a
  // half-finished reduction.
  auto failed = finishBeforeRequest(Background(), view, PreflightReducer(),
                                    Reduction{{history[0]}, true}, NewError("codex summarize: x"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.err().Message(), "codex summarize: x");

  auto changed = finishBeforeRequest(Background(), view, PreflightReducer(),
                                     Reduction{{history[0]}, true}, Error());
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(changed->Changed);
  EXPECT_EQ(changed->Messages.size(), 1u);
}

TEST(AddedSummaryTest, Table) {
  const Message summary{.Role = "user", .Content = "[Conversation Summary]\nolder work"};
  const Message other_summary{.Role = "user", .Content = "[Conversation Summary]\nnewer work"};
  const Message plain{.Role = "user", .Content = "hello"};
  struct Case {
    std::vector<Message> before, after;
    bool want;
  };
  // A summary counts as added only if the same one was not there before. Keeping the old summary
  // while other messages go is not an addition, but a summary with different text is, even when
  // the count stays at one.
  const Case cases[] = {
      {{}, {summary}, true},
      {{plain}, {summary, plain}, true},
      {{summary, plain}, {summary}, false},
      {{summary}, {other_summary}, true},
      {{plain}, {plain}, false},
      {{summary}, {}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(AddedSummary(cases[i].before, cases[i].after), cases[i].want) << i;
  }
}

TEST(TruncateContentForApproxTokensTest, Table) {
  const std::string ascii100(100, 'a');
  std::string ascii200 = std::string(100, 'h') + std::string(100, 't');
  // 10 tokens allow 40 bytes, less than the 50 bytes of the marker, so the text is simply cut off.
  // A budget of 0 means no limit, and 25 tokens are exactly the 100 bytes needed.
  EXPECT_EQ(truncateContentForApproxTokens(ascii100, 10), ascii100.substr(0, 40));
  EXPECT_EQ(truncateContentForApproxTokens(ascii100, 0), ascii100);
  EXPECT_EQ(truncateContentForApproxTokens(ascii100, 25), ascii100);

  // 20 tokens allow 80 bytes. The marker takes 50, and the remaining 30 are split into 15 from the
  // start and 15 from the end.
  const std::string cut = truncateContentForApproxTokens(ascii200, 20);
  EXPECT_EQ(cut, std::string(15, 'h') + "\n[truncated to fit compacted user-message budget]\n" +
                     std::string(15, 't'));
  EXPECT_EQ(cut.size(), 80u);

  // "é" is two bytes: no cut may land inside one.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";
  // With 3 and 5 tokens the marker does not fit. With 13, 20 and 33 it leaves 1, 15 and 41 bytes a
  // side, all odd, so a plain byte cut would split a character. Moving the cut may leave the
  // result under the budget, hence an upper limit and no exact size.
  for (int64_t tokens : {3, 5, 13, 20, 33}) {
    const std::string out = truncateContentForApproxTokens(accents, tokens);
    EXPECT_LE(static_cast<int64_t>(out.size()), tokens * 4) << tokens;
    const std::string_view marker = "\n[truncated to fit compacted user-message budget]\n";
    std::string stripped = out;
    if (auto pos = stripped.find(marker); pos != std::string::npos) {
      stripped.erase(pos, marker.size());
    }
    EXPECT_EQ(stripped.size() % 2, 0u) << tokens;
    for (size_t i = 0; i < stripped.size(); i += 2) {
      EXPECT_EQ(stripped.substr(i, 2), "\xc3\xa9") << tokens;
    }
  }
}

}  // namespace
}  // namespace quelt::agentctx
