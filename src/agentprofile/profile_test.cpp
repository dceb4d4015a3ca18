/*
 * Tests profile lookup through New with fakes in place of the context manager. TestDeps supplies
 * fixed paths, a bundle, a thinking level and FakeServices, whose contexts record what they were
 * given; a test casts the returned prompt context back to FakeContext to read that record.
 * LogCapture redirects the shared default logger into a string, so it has to exist before New is
 * called. The other tests pin name normalizing, the account and marketplace rules, and the text
 * and identity of the errors.
 */
#include "agentprofile/profile.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "runtime/bundle.h"

namespace quelt::agentprofile {
namespace {

// Prompt contexts that remember how they were built.
struct FakeContext : ContextBuilder {
  std::string kind;
  // Filled by FakeServices::Wrap alone; null marks a context that NewContextBuilder made directly.
  std::shared_ptr<PromptContext> wrapped;
  std::string home, workspace, thinking;
  std::shared_ptr<const runtime::Bundle> bundle;
  std::vector<std::string> BuildAgentInstructions(std::span<const std::string>) override {
    return {};
  }
  std::string BuildSystemPrompt(std::span<const std::string>) override { return kind; }
  void SetRuntimeBundle(std::shared_ptr<const runtime::Bundle> b) override { bundle = b; }
  void SetThinking(std::string_view level) override { thinking = level; }
};

struct FakeServices : PromptContextServices {
  std::shared_ptr<ContextBuilder> NewContextBuilder(std::string_view home,
                                                    std::string_view workspace,
                                                    std::shared_ptr<agentctx::MemoryReader>,
                                                    std::shared_ptr<skills::Loader>) override {
    auto c = std::make_shared<FakeContext>();
    c->kind = "general";
    c->home = home;
    c->workspace = workspace;
    return c;
  }
  std::shared_ptr<PromptContext> NewBioinformaticsContext(
      std::shared_ptr<PromptContext> general) override {
    // The general context is kept inside the new one, so a test can follow `wrapped` and see what
    // New passed in.
    return Wrap("bio", std::move(general));
  }
  std::shared_ptr<PromptContext> NewBioinformaticsBetaContext(
      std::shared_ptr<PromptContext> general) override {
    return Wrap("bio-beta", std::move(general));
  }
  static std::shared_ptr<PromptContext> Wrap(std::string kind,
                                             std::shared_ptr<PromptContext> general) {
    auto c = std::make_shared<FakeContext>();
    c->kind = std::move(kind);
    c->wrapped = std::move(general);
    return c;
  }
};

// Captures the default logger's records for the test's lifetime.
class LogCapture {
 public:
  LogCapture() {
    // The callback captures this, so it is valid only while the object lives.
    log::Default().SetOutput([this](std::string_view line) { text_.append(line); });
  }
  // Replaces the callback before text_ is destroyed; a later log line would otherwise write into a
  // dead object. The output becomes a fixed one, not whatever was set before the constructor ran.
  ~LogCapture() { log::Default().SetOutput(2); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Each call makes its own bundle and services, so a test may change the result, as the one that
// clears PromptContexts does, without touching another test.
Deps TestDeps() {
  Deps deps;
  deps.Home = "/home/u/.quelt";
  deps.Workspace = "/work";
  deps.RuntimeBundle = std::make_shared<runtime::Bundle>(runtime::Bundle{.Root = "/rt"});
  deps.Thinking = "high";
  deps.PromptContexts = std::make_shared<FakeServices>();
  return deps;
}

TEST(AgentProfileTest, Normalize) {
  EXPECT_EQ(Normalize("  BioInformatics \t\n"), "bioinformatics");
  EXPECT_EQ(Normalize(""), "general");
  // The ideographic space and the no-break space are trimmed like ASCII blanks, so nothing is left
  // and the default name results.
  EXPECT_EQ(Normalize(" \u3000\u00a0 "), "general");
  // Lowercasing reaches beyond ASCII. An unknown name also comes back as it is here; falling back
  // to general is left to New.
  EXPECT_EQ(Normalize("\u00c9TAT"), "\u00e9tat");
}

TEST(AgentProfileTest, NewBuildsEachProfile) {
  struct Case {
    std::string raw;
    std::string name;
    int64_t iterations;
    std::string context;
  };
  for (const Case& c :
       std::vector<Case>{{"general", "general", 1200, "general"},
                         {"", "general", 1200, "general"},
                         {" Bioinformatics", "bioinformatics", 12000, "bio"},
                         {"BIOINFORMATICS-BETA", "bioinformatics-beta", 12000, "bio-beta"}}) {
    SCOPED_TRACE(c.raw);
    // Declared inside the loop so that each case starts with empty text and the last check sees
    // only its own New call.
    LogCapture log;
    std::shared_ptr<const Profile> p = New(c.raw, TestDeps());
    EXPECT_EQ(p->Name(), c.name);
    EXPECT_EQ(p->DefaultMaxToolIterations(), c.iterations);
    // Casting a null pointer gives null, so the assertion below catches a missing context as well
    // as one of another type.
    auto* context = dynamic_cast<FakeContext*>(p->PromptContext().get());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->kind, c.context);
    // Every profile's prompt context is built on the general builder with all of Deps.
    auto* builder = context->wrapped ? dynamic_cast<FakeContext*>(context->wrapped.get()) : context;
    // For "bio" the builder is the general context inside the wrapper; for "general" it is the
    // context itself. SetThinking and SetRuntimeBundle must have reached this inner object, not
    // just the wrapper.
    ASSERT_NE(builder, nullptr);
    EXPECT_EQ(builder->home, "/home/u/.quelt");
    EXPECT_EQ(builder->workspace, "/work");
    EXPECT_EQ(builder->thinking, "high");
    ASSERT_NE(builder->bundle, nullptr);
    EXPECT_EQ(builder->bundle->Root, "/rt");
    // Known names log nothing, and the empty name counts as known rather than as a fallback.
    EXPECT_EQ(log.text(), "");
  }
}

TEST(AgentProfileTest, UnknownNameFallsBackToGeneralWithWarning) {
  LogCapture log;
  std::shared_ptr<const Profile> p = New(" Chemistry ", TestDeps());
  EXPECT_EQ(p->Name(), "general");
  EXPECT_EQ(p->DefaultMaxToolIterations(), 1200);
  // The warning carries the name as the caller wrote it, blanks and capital included, not the
  // normalized form. Searching for a part leaves the rest of the log line free to change.
  EXPECT_NE(log.text().find("level=WARN msg=\"unknown agent profile, falling back to general\" "
                            "profile=\" Chemistry \""),
            std::string::npos)
      << log.text();
}

// A null PromptContexts does not make New fail or change the profile, so code using such a profile
// has to expect a null PromptContext().
TEST(AgentProfileTest, WithoutContextManagerTheProfileHasNoPromptContext) {
  Deps deps = TestDeps();
  deps.PromptContexts = nullptr;
  std::shared_ptr<const Profile> p = New("bioinformatics", deps);
  EXPECT_EQ(p->Name(), "bioinformatics");
  EXPECT_EQ(p->PromptContext(), nullptr);
}

// The account rules are narrower than New: bioinformatics-beta builds a profile of its own there,
// yet here it is no valid account profile and has no marketplace.
TEST(AgentProfileTest, AccountProfilesAndMarketplaces) {
  EXPECT_TRUE(ValidAccountProfile("general"));
  EXPECT_TRUE(ValidAccountProfile(" Bioinformatics "));
  EXPECT_FALSE(ValidAccountProfile("bioinformatics-beta"));
  EXPECT_FALSE(ValidAccountProfile("chemistry"));

  // The second member of the pair tells whether the profile has a marketplace; where it is false,
  // the test leaves the id unchecked.
  EXPECT_EQ(MarketplaceID("GENERAL"), std::make_pair(std::string("quelt-core"), true));
  EXPECT_EQ(MarketplaceID("bioinformatics"), std::make_pair(std::string("quelt-biomed"), true));
  EXPECT_FALSE(MarketplaceID("bioinformatics-beta").second);
  EXPECT_FALSE(MarketplaceID("chemistry").second);

  // Rebinding is accepted from quelt-biomedical to quelt-biomed for bioinformatics, with blanks
  // and the profile's letter case ignored. The refusals below vary one argument at a time or swap
  // the two ids, which shows that the direction matters.
  EXPECT_TRUE(CanRebindMarketplace("bioinformatics", " quelt-biomedical\t", "quelt-biomed "));
  EXPECT_TRUE(CanRebindMarketplace(" BioInformatics", "quelt-biomedical", "quelt-biomed"));
  EXPECT_FALSE(CanRebindMarketplace("general", "quelt-biomedical", "quelt-biomed"));
  EXPECT_FALSE(CanRebindMarketplace("bioinformatics-beta", "quelt-biomedical", "quelt-biomed"));
  EXPECT_FALSE(CanRebindMarketplace("bioinformatics", "quelt-biomed", "quelt-biomedical"));
  EXPECT_FALSE(CanRebindMarketplace("bioinformatics", "quelt-core", "quelt-biomed"));
}

TEST(AgentProfileTest, CloudProfileBusyError) {
  // The first argument is the profile whose cloud tasks are unfinished, the second the one asked
  // for; the message names them in that order.
  Error err = MakeError<CloudProfileBusyError>("bioinformatics", "general");
  EXPECT_EQ(err.Message(),
            "云端还有生物信息模式的未完成任务，暂时无法切换为通用模式。"
            "请先完成或结束云端任务，或继续使用本地电脑。");
  // The typed error also matches its sentinel through Is, so callers can test for the kind of
  // error and use As when they need the fields.
  EXPECT_TRUE(Is(err, ErrCloudProfileBusy));
  EXPECT_FALSE(Is(err, ErrAccountProfileBusy));
  const auto* busy = As<CloudProfileBusyError>(err);
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->Requested, "general");

  // In the message bioinformatics-beta is worded as the general mode, 通用模式, not as the
  // bioinformatics one.
  Error beta = MakeError<CloudProfileBusyError>("bioinformatics-beta", "bioinformatics");
  EXPECT_EQ(beta.Message(),
            "云端还有通用模式的未完成任务，暂时无法切换为生物信息模式。"
            "请先完成或结束云端任务，或继续使用本地电脑。");

  // These comparisons cover the whole text, so rewording one of the codes fails here.
  EXPECT_EQ(ErrAccountProfileConflict.Message(), "agent_profile_conflict");
  EXPECT_EQ(ErrAccountProfilePending.Message(), "agent_profile_switch_pending");
  EXPECT_EQ(ErrAccountProfileBusy.Message(), "agent_profile_busy");
  EXPECT_EQ(ErrCloudProfileBusy.Message(), "cloud_profile_busy");
  EXPECT_EQ(ErrSessionProfileMismatch.Message(), "session_agent_profile_mismatch");
}

}  // namespace
}  // namespace quelt::agentprofile
