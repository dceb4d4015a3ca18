// /mention and /recap, driven headless.
#include <gtest/gtest.h>

#include "frontend/tui/model.h"

namespace quelt::tui {
namespace {

// Drives a model that has no agent: the submit function is replaced by one that reports success
// and records user turns, so the tests see what would have been sent.
class MentionAndRecap : public ::testing::Test {
 protected:
  MentionAndRecap() : m(nullptr, "chat_1_abcdef01", "fake-model", "confirm") {
    m.workdir = "/w";
    m.home = "/home/u";
    m.Update(termui::WindowSizeMsg{100, 30});
    m.submit = [this](std::unique_ptr<protocol::Op> op) {
      if (auto* t = dynamic_cast<protocol::OpUserTurn*>(op.get())) {
        // Other kinds of operation also succeed but leave no record.
        sent.push_back(t->Text);
        modes.push_back(t->PermissionMode);
      }
      return Error();
    };
  }
  std::string Last() { return m.history.empty() ? "" : m.history.back().content; }
  // Filled together, so the same index in both refers to the same turn.
  std::vector<std::string> sent, modes;
  model m;
};

TEST_F(MentionAndRecap, MentionListsTheIndexAndInsertsTheWord) {
  // The returned command is never run; the index result is delivered by hand below.
  Cmd index = m.handleMention();
  EXPECT_TRUE(index);  // no index yet: one is built
  EXPECT_TRUE(m.mentionPending);
  EXPECT_FALSE(m.handleMention());  // already building
  std::vector<std::string> files = {"top.txt", "docs/notes.txt"};
  // Makes 3000 files in all, more than the picker's cap of 2000.
  for (int i = 0; i < 2998; ++i) files.push_back("gen/f" + std::to_string(i));
  // Arrives while a mention is pending, which is why it opens the picker.
  m.Update(fileIndexMsg{"/w", files});
  ASSERT_TRUE(m.picker);
  EXPECT_FALSE(m.mentionPending);
  ASSERT_EQ(m.picker->items.size(), 2000u);
  EXPECT_EQ(m.picker->items[0].label, "top.txt");
  EXPECT_EQ(m.picker->items[0].detail, "");
  EXPECT_EQ(m.picker->items[1].label, "notes.txt");
  EXPECT_EQ(m.picker->items[1].detail, "docs");
  EXPECT_EQ(m.picker->subtitle,
            "Files in /w. Type to search; the file goes with your next message.");
  m.closePicker();

  // A blank is added only where the draft does not already end in a space or newline and is not
  // empty.
  struct Case {
    std::string before, after;
  } cases[] = {{"explain", "explain @docs/notes.txt "},
               {"explain ", "explain @docs/notes.txt "},
               {"a\n", "a\n@docs/notes.txt "},
               {"", "@docs/notes.txt "}};
  for (const auto& c : cases) {
    m.textarea.SetValue(c.before);
    m.openMentionPicker();
    ASSERT_TRUE(m.picker);
    // Row 1 is "docs/notes.txt", the second file of the index.
    m.pick(1);
    EXPECT_EQ(m.textarea.Value(), c.after);
  }
  m.files.clear();
  m.workdir = "";
  EXPECT_FALSE(m.handleMention());
  EXPECT_EQ(Last(), "/mention needs a working folder");
}

TEST_F(MentionAndRecap, RecapRunsOneReadOnlyTurn) {
  m.handleRecap();
  EXPECT_EQ(Last(), "nothing to recap yet: send a message first");
  EXPECT_TRUE(sent.empty());
  // Set by hand to get past the check for an empty conversation.
  m.turnCount = 2;
  m.handleRecap();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], recapPrompt());
  EXPECT_EQ(modes[0], "readonly");
  EXPECT_EQ(m.history.back().content, "/recap");
  EXPECT_EQ(m.history.back().attachments, std::vector<std::string>{"read-only"});
  // The read-only mode covered the one turn and did not replace the session's permission.
  EXPECT_EQ(m.permission, "confirm");
  // No completion event was delivered, so the first recap still counts as running and a second is
  // refused.
  m.handleRecap();
  EXPECT_EQ(Last(), "cannot /recap during a turn (Esc to stop it first)");
}

}  // namespace
}  // namespace quelt::tui
