// The /status and /usage reports and their number helpers.
#include <gtest/gtest.h>

#include "frontend/tui/model.h"
#include "termui/text.h"

namespace quelt::tui {
namespace {

// Checks the number helpers at their boundaries, then the text of the two reports. The report test
// uses a model without an agent and calls the describe functions directly, so no request or event
// is involved. It changes one Session step by step, and later expectations depend on the earlier
// assignments. Escapes are stripped from the /status text so that styling does not affect the
// match.
TEST(StatusHelpers, BarsTokensAndDigits) {
  EXPECT_EQ(usageBar(45), "[" + std::string() + "█████████░░░░░░░░░░░]");
  EXPECT_EQ(usageBar(100), "[████████████████████]");
  EXPECT_EQ(usageBar(0), "[░░░░░░░░░░░░░░░░░░░░]");
  struct Case {
    int64_t n;
    const char* compact;
    const char* grouped;
  } cases[] = {{999, "999", "999"},          {1000, "1K", "1,000"},
               {1500, "1.5K", "1,500"},      {999999, "1000K", "999,999"},
               {1000000, "1M", "1,000,000"}, {1234567, "1.2M", "1,234,567"},
               {-1234, "-1234", "-1,234"}};
  for (const auto& c : cases) {
    // The negative row tests only the grouping; compactTokens is compared for counts from 0 up.
    if (c.n >= 0) {
      EXPECT_EQ(compactTokens(c.n), c.compact) << c.n;
    }
    EXPECT_EQ(groupDigits(c.n), c.grouped) << c.n;
  }
  protocol::Usage u;
  // An empty Usage has no percentage, window or tokens, which gives -1 rather than 0.
  EXPECT_EQ(contextPercent(u), -1);
  u.ContextTokens = 50;
  u.ModelContextWindow = 200;
  EXPECT_EQ(contextPercent(u), 25);
}

TEST(StatusReport, RowsContextAndUsage) {
  model m(nullptr, "chat_1_abcdef01", "fake-model", "confirm");
  m.version = "dev";
  m.sessionTitle = "my \"work\"";
  m.workdir = "/home/u/proj";
  m.home = "/home/u";
  std::string r = termui::StripEscapes(m.describeStatusWith(std::nullopt));
  // rfind with position 0 tests for a prefix. The version "dev" is left out of the header, so the
  // title line ends after the name.
  EXPECT_EQ(r.rfind("  Quelt\n\n", 0), 0u) << r;
  EXPECT_NE(r.find("  Session:             chat_1_abcdef01 (\"my \\\"work\\\"\")"),
            std::string::npos)
      << r;
  EXPECT_NE(
      r.find("  Permissions:         confirm (asks before writing files or running commands)"),
      std::string::npos);
  EXPECT_NE(r.find("  Directory:           ~/proj"), std::string::npos);
  // Without an agent the mode falls back to "general".
  EXPECT_NE(r.find("Agent mode:          general"), std::string::npos);
  EXPECT_NE(r.find("Context window:      no model call yet"), std::string::npos);
  EXPECT_EQ(r.find("Session usage:"), std::string::npos);

  protocol::Session s;
  s.ID = m.sessionID;
  s.TurnCount = 3;
  s.Usage = protocol::Usage{};
  s.Usage->ContextTokens = 110000;
  s.Usage->ModelContextWindow = 200000;
  s.Usage->AutoCompactTokens = 160000;
  s.CumulativeUsage = protocol::Usage{};
  s.CumulativeUsage->InputTokens = 1234567;
  s.CumulativeUsage->OutputTokens = 2000;
  s.CumulativeUsage->TotalTokens = 1236567;
  m.version = "1.2.3";
  r = termui::StripEscapes(m.describeStatusWith(s));
  EXPECT_EQ(r.rfind("  Quelt (1.2.3)\n", 0), 0u);
  // contextUsage is unset in this model, so the figures come from s.Usage: 110000 * 100 / 200000 =
  // 55 used, 45 left, and (45 + 2) / 5 = 9 filled cells.
  EXPECT_NE(r.find("Context window:      [█████████░░░░░░░░░░░] 45% left (110K used / 200K)"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("compacts automatically at 160K; /compact does it now"), std::string::npos);
  EXPECT_NE(r.find("Session usage:       1.2M tokens in 3 turns (input 1.2M · output 2K)"),
            std::string::npos);
  // A window of 0 knows no context.
  s.Usage->ModelContextWindow = 0;
  r = termui::StripEscapes(m.describeStatusWith(s));
  EXPECT_NE(r.find("no model call yet"), std::string::npos);
  EXPECT_EQ(r.find("compacts automatically"), std::string::npos);

  s.Usage->ModelContextWindow = 200000;
  s.CumulativeUsage->CacheTokens = 1000;
  s.Models = {"a", "b"};
  // Here the percentage is the share used, 55, not the share left as in /status.
  EXPECT_EQ(describeUsage(std::nullopt, s),
            "usage for this session:\n  turns       3\n  input       1,234,567 tokens\n"
            "  output      2,000 tokens\n  total       1,236,567 tokens\n"
            "  cached      1,000 tokens (part of the input)\n  models      a, b\n"
            "  context now 110,000 tokens of 200,000 (55%)");
  s.CumulativeUsage.reset();
  EXPECT_EQ(describeUsage(std::nullopt, s),
            "no usage yet: no model call has completed in this session");
}

}  // namespace
}  // namespace quelt::tui
