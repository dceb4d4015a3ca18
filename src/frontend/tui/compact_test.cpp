// /init and /compact, driven headless: the compaction answer is fed in by the test.
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "frontend/tui/model.h"
#include "termui/text.h"

namespace quelt::tui {
namespace {

// Runs the model without an agent: submit is replaced by a recorder, and answers are handed to
// Update as messages. The folders are real, because handleInit looks at the disk.
class InitAndCompact : public ::testing::Test {
 protected:
  InitAndCompact() : m(nullptr, "chat_1_abcdef01", "fake-model", "confirm") {
    auto dir = MkdirTemp("", "tui-init-*");
    EXPECT_TRUE(dir.ok());
    root = *dir;
    // With the temporary root as home, shortPath prints the project file as "~/proj/AGENTS.md",
    // whatever the real folder is called.
    m.home = root;
    m.workdir = filepath::Join(root, "proj");
    // These file helpers return an Error that is true on failure, so EXPECT_FALSE means the call
    // worked.
    EXPECT_FALSE(MkdirAll(m.workdir, 0755));
    m.Update(termui::WindowSizeMsg{100, 30});
    m.submit = [this](std::unique_ptr<protocol::Op> op) {
      // Ops of other types are accepted but not recorded, so the size of sent is the number of
      // user turns.
      if (auto* t = dynamic_cast<protocol::OpUserTurn*>(op.get())) sent.push_back(t->Text);
      return Error();
    };
  }
  ~InitAndCompact() override { (void)RemoveAll(root); }
  std::string Last() { return m.history.empty() ? "" : m.history.back().content; }
  std::string root;
  std::vector<std::string> sent;
  model m;
};

TEST_F(InitAndCompact, InitAsksTheAgentOnlyWhenTheFileIsMissingAndWritable) {
  m.permission = "readonly";
  m.handleInit();
  EXPECT_EQ(Last(),
            "readonly mode cannot write files; switch with Shift+Tab or /permissions "
            "confirm first");
  // The permission is still readonly here, which shows that the note about the existing file wins
  // over the one about the mode.
  ASSERT_FALSE(WriteFile(filepath::Join(m.workdir, "AGENTS.md"), "x", 0644));
  m.handleInit();
  EXPECT_EQ(Last(), "~/proj/AGENTS.md already exists; /init does not overwrite it");
  EXPECT_TRUE(sent.empty());

  ASSERT_FALSE(Remove(filepath::Join(m.workdir, "AGENTS.md")));
  m.permission = "confirm";
  m.handleInit();
  ASSERT_EQ(sent.size(), 1u);
  // With a start position of 0, rfind can match only at the very beginning, so a result of 0 means
  // that the text has this prefix.
  EXPECT_EQ(sent[0].rfind("Create an AGENTS.md file in the root of the current working folder (" +
                              m.workdir + ")",
                          0),
            0u);
  EXPECT_EQ(m.history.back().role, "you");
  EXPECT_EQ(Last(), "/init");
  // A turn is running now.
  m.handleInit();
  EXPECT_EQ(Last(), "cannot /init during a turn (Esc to stop it first)");
}

TEST_F(InitAndCompact, CompactionBlocksSendingAndUpdatesTheUsage) {
  Cmd c = m.handleCompact();
  ASSERT_TRUE(c);
  EXPECT_TRUE(m.compacting);
  EXPECT_FALSE(m.handleCompact());  // a second one is ignored
  EXPECT_NE(termui::StripEscapes(m.View()).find("Compacting context"), std::string::npos);
  // Enter during a compaction must neither send nor lose the draft: the text stays in the composer
  // and only a flash appears.
  m.textarea.SetValue("hello");
  termui::KeyMsg enter;
  enter.name = "enter";
  m.Update(enter);
  EXPECT_EQ(m.currentFlash(), "wait for compaction to finish before sending");
  EXPECT_EQ(m.textarea.Value(), "hello");
  EXPECT_TRUE(sent.empty());

  m.contextUsage = protocol::Usage{};
  m.contextUsage->ModelContextWindow = 200000;
  m.contextUsage->ContextTokens = 150000;
  auto ev = std::make_shared<protocol::EventSessionCompacted>();
  ev->Compacted = true;
  ev->TokensBefore = 150000;
  ev->TokensAfter = 30000;
  // The kind "compact" is the one handleCompact gives its request. The usage then falls from
  // 150000 to 30000 of 200000 tokens, which is 15 percent.
  m.Update(requestResultMsg{"compact", ev, Error(), {}});
  EXPECT_FALSE(m.compacting);
  EXPECT_EQ(m.contextUsage->ContextPercent, 15);
  EXPECT_EQ(m.contextUsage->ContextTokens, 30000);
  EXPECT_TRUE(m.contextUsage->Estimated);
  EXPECT_EQ(Last(),
            "  ⟳ compacted the context: about 150000 → 30000 tokens (older messages are "
            "summarized; the full history is kept)");

  // Without a known usage only the note comes; a failure is reported and also ends the wait.
  m.contextUsage.reset();
  ASSERT_TRUE(m.handleCompact());
  m.Update(requestResultMsg{"compact", ev, Error(), {}});
  EXPECT_FALSE(m.contextUsage);
  ASSERT_TRUE(m.handleCompact());
  m.Update(requestResultMsg{"compact", nullptr, NewError("session busy"), {}});
  EXPECT_FALSE(m.compacting);
  EXPECT_EQ(Last(), "compact failed: session busy");
  // The same event object is changed and fed in again, now as the answer that nothing was
  // compacted.
  ev->Compacted = false;
  ASSERT_TRUE(m.handleCompact());
  m.Update(requestResultMsg{"compact", ev, Error(), {}});
  EXPECT_EQ(Last(), "nothing to compact yet: the conversation is still short");
}

}  // namespace
}  // namespace quelt::tui
