/*
 * Checks which pip messages count as an index failure, how the retries walk through the fallback
 * indexes, and how indexes are read from the environment. No pip is run: a lambda plays back
 * prepared results and records the arguments it was given. The test that sets the fallback
 * variable runs in a separate process, so the others see an unchanged environment.
 */
#include "runtime/pip_index.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "runtime/runtime_test_util.h"

namespace quelt::runtime {
namespace {

using Args = std::vector<std::string>;

// Has one sample for each recognised message, most with surrounding text, since the match is on a
// substring.
TEST(PipIndexTest, Refused) {
  for (const char* text :
       {"ERROR: HTTP error 403 while getting", "HTTP error 404", "403 Client Error: Forbidden",
        "404 Client Error", "Max retries exceeded with url", "NewConnectionError(",
        "ConnectTimeoutError", "Read timed out.", "SSLError(", "ProxyError(",
        "ERROR: No matching distribution found for pymupdf"}) {
    EXPECT_TRUE(PipIndexRefused(text)) << text;
  }
  EXPECT_FALSE(PipIndexRefused("http error 403"));  // case counts
  EXPECT_FALSE(PipIndexRefused("error: subprocess-exited-with-error"));
  EXPECT_FALSE(PipIndexRefused(""));
}

TEST(PipIndexTest, FallbackLadder) {
  const std::vector<std::string> fallbacks = FallbackPipIndexURLs();
  // Expects the built-in pair, so the test must be run without the fallback setting in its
  // environment.
  ASSERT_EQ(fallbacks.size(), 2u);
  struct Run {
    std::string output;
    std::string error;  // "" for success
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;  // what each successive run answers
    std::vector<Args> want_args;
    std::string want_output;
    bool want_error;
  };
  const Args first = {};
  const Args on1 = {"--index-url", fallbacks[0]};
  const Args on2 = {"--index-url", fallbacks[1]};
  // The number of expected argument lists is the number of runs, so each case also fixes when the
  // retries stop.
  const Case cases[] = {
      {"success is never rerun", {{"ok", ""}}, {first}, "ok", false},
      {"another failure returns at once",
       {{"build failed", "exit status 1"}},
       {first},
       "build failed",
       true},
      {"403, then no distribution, then the last result whatever it is",
       {{"HTTP error 403", "exit status 1"},
        {"No matching distribution found", "exit status 1"},
        {"HTTP error 404", "exit status 1"}},
       {first, on1, on2},
       "HTTP error 404",
       true},
      {"a fallback that succeeds ends the ladder",
       {{"HTTP error 403", "exit status 1"}, {"installed", ""}},
       {first, on1},
       "installed",
       false},
      {"the error's text counts",
       {{"", "Read timed out"}, {"fine", ""}},
       {first, on1},
       "fine",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Args> got_args;
    auto [output, err] = InstallWithPipFallback("https://primary/simple", [&](const Args& extra) {
      // The count of calls so far selects the result. The clamp repeats the last result for an
      // unexpected extra call, so that shows up as a mismatch in got_args and not as a read past
      // the end.
      const Run& run = c.runs[std::min(got_args.size(), c.runs.size() - 1)];
      got_args.push_back(extra);
      return std::pair<std::string, Error>(run.output,
                                           run.error.empty() ? Error() : NewError(run.error));
    });
    EXPECT_EQ(got_args, c.want_args);
    EXPECT_EQ(output, c.want_output);
    // An Error converts to true when it holds a failure.
    EXPECT_EQ(static_cast<bool>(err), c.want_error);
  }
}

TEST(PipIndexTest, FromEnv) {
  // Both entries are valid, and the later one wins.
  EXPECT_EQ(PipIndexFromEnv({"PIP_INDEX_URL= https://a ", "X=1", "PIP_INDEX_URL=https://b"}),
            "https://b");
  // The name is matched in its exact case and up to the "=", so neither a lower-case name nor a
  // longer one counts.
  EXPECT_EQ(PipIndexFromEnv({"pip_index_url=https://a", "PIP_INDEX_URLX=1"}), "");
  EXPECT_EQ(PipIndexFromEnv({}), "");
}

TEST(PipIndexTest, FallbacksFromTheSetting) {
  testing::InFreshProcess([] {
    std::string problems;
    setenv(std::string(kPipFallbackIndexURLsEnv).c_str(),
           " http://127.0.0.1:1/simple/ ,, http://127.0.0.1:2/simple ", 1);
    const std::vector<std::string> want = {"http://127.0.0.1:1/simple/",
                                           "http://127.0.0.1:2/simple"};
    if (FallbackPipIndexURLs() != want) problems += "setting not used\n";
    // Differs from the first configured address in case and trailing slash, yet must be seen as
    // the same index and leave only the second.
    if (fallbackPipIndexURLs("HTTP://127.0.0.1:1/simple") !=
        std::vector<std::string>{"http://127.0.0.1:2/simple"}) {
      problems += "primary not dropped from the setting's list\n";
    }
    // A setting with nothing but blanks and commas names no index, so it counts as unset.
    setenv(std::string(kPipFallbackIndexURLsEnv).c_str(), " , ", 1);
    if (FallbackPipIndexURLs().size() != 2 ||
        FallbackPipIndexURLs()[1] != "https://pypi.org/simple/") {
      problems += "a blank setting does not give the built-in list\n";
    }
    return problems;
  });
}

}  // namespace
}  // namespace quelt::runtime
