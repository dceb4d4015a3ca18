/*
 * Runs the memory handle against a real store in a temporary home, with a scripted model in place
 * of a provider. The fixture reads the write epoch and hands it with the messages to the
 * extraction. Tests then judge the result by the prompt the model recorded, by the text LoadMemory
 * renders and by what a second Store on the same home reads back. The last test needs no store and
 * checks the rendering alone.
 */
#include "agent/turn/memory_handle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "memory/render.h"
#include "testutil/temp_home.h"

namespace quelt::agent {
namespace {

// A model that answers every request with one text and records the prompts.
class ScriptedModel final : public provider::Provider {
 public:
  explicit ScriptedModel(std::string answer) : answer_(std::move(answer)) {}
  Result<provider::Response> Chat(const Context&, const std::vector<provider::Message>& messages,
                                  const std::vector<provider::Tool>&, const std::string&, int64_t,
                                  double) override {
    // Only the first message is kept, so the whole extraction prompt is expected there; at()
    // throws if the list is empty.
    prompts.push_back(messages.at(0).Content);
    provider::Response r;
    r.Content = answer_;
    return r;
  }
  Result<std::shared_ptr<provider::StreamReader>> ChatStream(const Context&,
                                                             const std::vector<provider::Message>&,
                                                             const std::vector<provider::Tool>&,
                                                             const std::string&, int64_t,
                                                             double) override {
    // An extraction that asked for a stream would get this error and record no prompt, so the
    // tests that count one prompt would fail.
    return NewError("no streams here");
  }
  std::vector<std::string> prompts;

 private:
  std::string answer_;
};

provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

class MemoryHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(home.value());
    memory_ = std::make_shared<Memory>(home_->Path());
    // enabled_ defaults to false, and Extract asserts that the memory is enabled.
    memory_->SetEnabled(true);
  }
  // Reads the epoch right before the extraction, so that no earlier change of state fences it off.
  // A failed ASSERT here leaves only this helper; the calling test goes on.
  void Extract(ScriptedModel& model, std::vector<provider::Message> messages) {
    auto [epoch, enabled] = memory_->writeEpoch();
    ASSERT_TRUE(enabled);
    // The deleter does nothing because the model lives on the test's stack; the default one would
    // delete it.
    memory_->autoPersistMemoryAtEpoch(
        Background(), std::shared_ptr<provider::Provider>(&model, [](provider::Provider*) {}), "m",
        epoch, messages, {"session-1"});
  }
  std::unique_ptr<testutil::TempHome> home_;
  std::shared_ptr<Memory> memory_;
};

TEST_F(MemoryHandleTest, ExtractionStoresAndTheNextPromptRendersIt) {
  ScriptedModel model(
      R"({"user_profile":[],"facts":[{"category":"preference","content":"Prefers tabs","confidence":0.9}]})");
  // The system message is there to be left out: "hidden" must not reach the prompt.
  Extract(model, {Msg("system", "hidden"), Msg("user", "I like tabs")});
  ASSERT_EQ(model.prompts.size(), 1u);
  const std::string& prompt = model.prompts[0];
  EXPECT_TRUE(
      prompt.starts_with("Maintain two kinds of long-term memory: user_profile and facts."));
  // Pins the exact JSON of an untouched store, key order included: revision and generation 0 and
  // two empty lists.
  EXPECT_NE(prompt.find("FULL CURRENT MEMORY:\n{\"revision\":0,\"generation\":0,"
                        "\"user_profile\":[],\"facts\":[]}"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("RECENT CONVERSATION:\n[user]: I like tabs\n"), std::string::npos);
  EXPECT_EQ(prompt.find("hidden"), std::string::npos);
  EXPECT_EQ(memory_->LoadMemory(), "## Facts\n- [preference] Prefers tabs");
  struct stat st;
  ASSERT_EQ(stat((home_->Path() + "/memory.db").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The answers are fenced JSON, null, an object with an extra key, and a good batch followed by a
// second JSON value. The last would store a fact if the trailing text were ignored.
TEST_F(MemoryHandleTest, InvalidAnswersStoreNothing) {
  for (std::string answer :
       {std::string("```json\n{\"facts\":[]}\n```"), std::string("null"),
        std::string(R"({"facts":[],"notes":"x"})"),
        std::string(
            R"({"facts":[{"category":"preference","content":"a","confidence":0.9}]} {})")}) {
    ScriptedModel model(answer);
    Extract(model, {Msg("user", "hi")});
    EXPECT_EQ(memory_->LoadMemory(), "") << answer;
  }
  memory::Store store(home_->Path());
  // An empty rendering alone could also follow from a committed empty batch, which raises the
  // revision to 1; revision 0 shows that nothing was committed.
  EXPECT_EQ(store.Snapshot(Background()).value().Revision, 0);
}

TEST_F(MemoryHandleTest, CutsToTwentyMessagesAndFourThousandBytes) {
  ScriptedModel model("{}");
  std::vector<provider::Message> messages;
  // Of m0 to m24 the last twenty are m5 to m24, so m4 is the newest one dropped; m24 gets the wide
  // text below.
  for (int i = 0; i < 25; ++i) messages.push_back(Msg("user", "m" + std::to_string(i)));
  std::string wide;
  for (int i = 0; i < 1667; ++i) wide += "\xe4\xb8\xad";  // 5001 bytes of three-byte characters
  messages.back().Content = wide;
  Extract(model, messages);
  ASSERT_EQ(model.prompts.size(), 1u);
  const std::string& prompt = model.prompts[0];
  EXPECT_EQ(prompt.find("[user]: m4\n"), std::string::npos);
  EXPECT_NE(prompt.find("[user]: m5\n"), std::string::npos);
  // 4000 is no multiple of three: 1333 characters take 3999 bytes and the next would end at 4002,
  // so the cut falls back to 3999 to keep characters whole.
  EXPECT_NE(prompt.find("[user]: " + wide.substr(0, 3999) + "...\n"), std::string::npos);
  // "{}" is a valid empty batch: the store commits it.
  memory::Store store(home_->Path());
  EXPECT_EQ(store.Snapshot(Background()).value().Revision, 1);
}

TEST_F(MemoryHandleTest, EpochAndAccountFences) {
  auto [e0, on] = memory_->writeEpoch();
  // Enabling what is already enabled is no change and leaves the epoch alone; off and on again are
  // two changes, hence e0 + 2.
  memory_->SetEnabled(true);
  EXPECT_EQ(memory_->writeEpoch().first, e0);
  memory_->SetEnabled(false);
  memory_->SetEnabled(true);
  EXPECT_EQ(memory_->writeEpoch().first, e0 + 2);
  EXPECT_EQ(memory_->LoadMemory(), "");

  // An extraction begun at an older epoch commits nothing.
  ScriptedModel model(R"({"facts":[{"category":"preference","content":"a","confidence":0.9}]})");
  memory_->autoPersistMemoryAtEpoch(
      Background(), std::shared_ptr<provider::Provider>(&model, [](provider::Provider*) {}), "m",
      e0, {Msg("user", "x")}, {});
  // The stale epoch is noticed before the model is asked, so no call is spent on it.
  EXPECT_TRUE(model.prompts.empty());

  // The first account adopts the memory; another wipes it.
  std::string account = "user-a";
  // Captures the variable by reference, so the assignment further down switches accounts without a
  // new resolver.
  memory_->SetAccountResolver([&account] { return account; });
  Extract(model, {Msg("user", "x")});
  EXPECT_EQ(memory_->LoadMemory(), "## Facts\n- [preference] a");
  account = "user-b";
  // Nothing runs between the switch and this load, so LoadMemory itself must notice the new
  // account.
  EXPECT_EQ(memory_->LoadMemory(), "");
  EXPECT_EQ(memory::Store(home_->Path()).Account(Background()).value(), "user-b");
  (void)on;
}

// Profile lines read "category: content" and facts "[category] content". A section without entries
// loses its heading too, as the second check shows.
TEST(RenderContextTest, ProfileAndFacts) {
  memory::Snapshot s;
  s.UserProfile = {memory::Entry{"1", "profile", "occupation", "Engineer", 0.9, {}, {}, {}, "s"}};
  s.Facts = {memory::Entry{"2", "fact", "preference", "Tabs", 0.9, {}, {}, {}, "s"}};
  EXPECT_EQ(memory::RenderContext(s),
            "## User profile\n- occupation: Engineer\n## Facts\n- [preference] Tabs");
  s.UserProfile.clear();
  EXPECT_EQ(memory::RenderContext(s), "## Facts\n- [preference] Tabs");
}

}  // namespace
}  // namespace quelt::agent
