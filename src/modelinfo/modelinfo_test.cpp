/*
 * Checks the model lookup functions against small tables of names, covering prefixes, case, blanks
 * and unknown names. Each failure message carries the input, so a failing row can be found. The
 * last test checks identity of the returned rows.
 */
#include "modelinfo/modelinfo.h"

#include <gtest/gtest.h>


namespace quelt::modelinfo {
namespace {

TEST(ModelInfoTest, NormalizeName) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : {
           Case{"  Anthropic/Claude-Opus-5 \t", "claude-opus-5"},
           Case{"openrouter/deepseek/DeepSeek-V4-Pro", "deepseek-v4-pro"},
           Case{"provider/", ""},
           Case{"\u3000GLM-5.3\u00a0", "glm-5.3"},  // Unicode blanks count as white space
           Case{"ÄUTO", "äuto"},                    // lower case beyond ASCII
           Case{"", ""},
       }) {
    EXPECT_EQ(NormalizeName(c.in), c.want) << c.in;
  }
}

TEST(ModelInfoTest, Facts) {
  struct Case {
    std::string_view model;
    bool known, images;
    int64_t window;
  };
  for (const Case& c : {
           // A known model can still have window 0, so 0 alone does not mean the name is unknown.
           Case{" Anthropic/Claude-Opus-5 ", true, true, 0},
           Case{"openrouter/deepseek/DeepSeek-V4-Pro", true, false, 1'000'000},
           Case{"auto", true, true, 1'000'000},
           Case{"hy3", true, false, 256'000},
           Case{"vendor/Qwen3.6-27B", true, true, 256'000},
           Case{"gpt-x", false, false, 0},
           Case{"deepseek/", false, false, 0},
       }) {
    EXPECT_EQ(Lookup(c.model) != nullptr, c.known) << c.model;
    EXPECT_EQ(SupportsImageInput(c.model), c.images) << c.model;
    EXPECT_EQ(ContextWindow(c.model), c.window) << c.model;
    const Capabilities& caps = ForModel(c.model);
    // Unknown names take this path too: Lookup gives null for them, while ForModel must still
    // return text in and text out.
    EXPECT_EQ(caps.Output, std::vector<std::string>{"text"}) << c.model;
    EXPECT_EQ(caps.Input.front(), "text") << c.model;
  }
}

TEST(ModelInfoTest, RowsAreSharedWithTheTable) {
  // Compares addresses, not contents: spellings that normalize alike must yield the same row, not
  // a copy.
  EXPECT_EQ(Lookup("AUTO"), Lookup("x/auto"));
  EXPECT_EQ(&ForModel("AUTO"), Lookup("auto"));
}

}  // namespace
}  // namespace quelt::modelinfo
