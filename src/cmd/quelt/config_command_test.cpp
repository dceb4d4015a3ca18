/*
 * Calls `runConfigCommand` through a command harness and checks the exit status, both output
 * streams and the saved file. The table test gives each case a harness of its own, runs its
 * preparatory commands and then compares the outcome of one command. The other command tests keep
 * one harness over several calls, since what an earlier `set` saved has to be there for the later
 * `set`, `show` or `clear`. The last test checks the shortening of secrets directly.
 */
#include "cmd/quelt/config_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "cmd/quelt/command_test_harness.h"

namespace quelt::cmdquelt {
namespace {

using Args = std::vector<std::string>;

// Settings saved by one call are there for the next on the same harness; the multi-step cases rest
// on that.
CommandOutcome Config(CommandHarness& h, const Args& args) {
  return h.Run([&](const CommandEnv& env) { return runConfigCommand(args, env); });
}

TEST(ConfigCommandTest, Outcomes) {
  struct Case {
    const char* name;
    std::vector<Args> before;  // run first, each must succeed
    Args args;
    int status;
    std::string out;         // exact; "$CONFIG" stands for the file's path
    // An empty prefix is the stricter choice: standard error must then be empty as a whole.
    std::string err_prefix;  // the start of standard error
  };
  // Just the first two lines of the usage text are pinned, so its later lines can change without
  // touching the table.
  const std::string usage = "Usage:\n  quelt config set --api-key KEY";
  const Case cases[] = {
      {"no word", {}, {}, 0, "", usage},
      {"help", {}, {"help"}, 0, "", usage},
      {"unknown word", {}, {"bogus"}, 2, "", "unknown config subcommand: bogus\n\n" + usage},
      {"set",
       {},
       {"set", "--api-key", " sk-abcdefghij "},
       0,
       "Saved provider config to $CONFIG\nAuth type: api_key\nAPI type:  openai\n"
       "API base:  https://api.openai.com/v1\nModel:     auto\nAPI key:   sk-a...ghij\n",
       ""},
      {"set without any key",
       {},
       {"set", "--model", "m"},
       2,
       "",
       "error: --api-key is required for api_key auth\n"},
      {"set model keeps the key",
       {{"set", "--api-key", "sk-abcdefghij"}},
       {"set", "--model", "gpt-x"},
       0,
       "Saved provider config to $CONFIG\nAuth type: api_key\nAPI type:  openai\n"
       "API base:  https://api.openai.com/v1\nModel:     gpt-x\nAPI key:   sk-a...ghij\n",
       ""},
      {"set replaces the key and base",
       {{"set", "--api-key", "sk-aaaaaaaaaa"}},
       {"set", "--api-key", "sk-bbbbbbbbbb", "--api-base", "https://llm.example.com/v1/"},
       0,
       "Saved provider config to $CONFIG\nAuth type: api_key\nAPI type:  openai\n"
       "API base:  https://llm.example.com/v1\nModel:     auto\nAPI key:   sk-b...bbbb\n",
       ""},
      {"api type letter case",
       {},
       {"set", "--api-key", "k", "--api-type", "Anthropic"},
       2,
       "",
       "error: --api-type must be openai or anthropic\n"},
      // The OpenAI base is not given to another API type; the normal form of the settings
      // names the vendor's own.
      {"anthropic gets no OpenAI base",
       {},
       {"set", "--api-key", "12345678", "--api-type", "anthropic"},
       0,
       "Saved provider config to $CONFIG\nAuth type: api_key\nAPI type:  anthropic\n"
       "API base:  https://api.anthropic.com/v1\nModel:     auto\nAPI key:   ********\n",
       ""},
      {"extra body array",
       {},
       {"set", "--api-key", "k", "--extra-body", "[1]"},
       2,
       "",
       "error: --extra-body must be a JSON object: "},
      {"bad flag", {}, {"set", "--nope"}, 2, "", "flag provided but not defined: -nope\n"},
      {"flag help", {}, {"set", "-h"}, 0, "", "Usage of config set:\n"},
      {"login without user name",
       {},
       {"login", "--token", "tok-123456789"},
       0,
       "Saved HalvikAI login to $CONFIG\nAuth type: halvikai\nAPI type:  openai\n"
       "API base:  https://api.halvikai.com/v1\nModel:     auto\nHalvikAI:   (token saved)\n",
       ""},
      {"login without token",
       {},
       {"login", "--username", "u"},
       2,
       "",
       "error: --token is required\n"},
      {"show after login",
       {{"login", "--token", "tok-123456789", "--username", "user_123", "--model", "m1"}},
       {"show"},
       0,
       "Auth type: halvikai\nAPI type:  openai\nAPI base:  https://api.halvikai.com/v1\n"
       "Model:     m1\nHalvikAI:   user_123\n",
       ""},
      {"show nothing", {}, {"show"}, 0, "No provider config found at $CONFIG\n", ""},
      {"show argument", {}, {"show", "x"}, 2, "", "error: config show does not accept arguments\n"},
      {"clear",
       {{"set", "--api-key", "k"}},
       {"clear"},
       0,
       "Cleared provider config at $CONFIG\n",
       ""},
      {"clear argument",
       {},
       {"clear", "x"},
       2,
       "",
       "error: config clear does not accept arguments\n"},
      {"path", {}, {"path"}, 0, "$CONFIG\n", ""},
      {"path argument", {}, {"path", "x"}, 2, "", "error: config path does not accept arguments\n"},
  };
  // A new harness for each case keeps saved settings from leaking; "show nothing" would otherwise
  // find what an earlier "set" stored.
  for (const Case& c : cases) {
    CommandHarness h;
    for (const Args& before : c.before) ASSERT_EQ(Config(h, before).status, 0) << c.name;
    CommandOutcome o = Config(h, c.args);
    std::string want_out = c.out;
    // Replaces the first "$CONFIG" (7 bytes) and no later one, so an expected text can name the
    // path once.
    if (size_t at = want_out.find("$CONFIG"); at != std::string::npos) {
      want_out.replace(at, 7, h.ConfigPath());
    }
    EXPECT_EQ(o.status, c.status) << c.name << "\n" << o.err;
    EXPECT_EQ(o.out, want_out) << c.name;
    // With a start of 0, `substr` cuts the length down to what is there, so an error text shorter
    // than the prefix fails the comparison instead of throwing.
    EXPECT_EQ(o.err.substr(0, c.err_prefix.size()), c.err_prefix) << c.name;
    // The comparison above passes for every text when the prefix is empty, so silence needs a
    // check of its own.
    if (c.err_prefix.empty()) {
      EXPECT_EQ(o.err, "") << c.name;
    }
  }
}

TEST(ConfigCommandTest, ClearedSettingsAreGoneAndTheExtraBodyIsKeptUntilReplaced) {
  CommandHarness h;
  ASSERT_EQ(Config(h, {"set", "--api-key", "sk-one", "--extra-body", R"({"top_k":5})"}).status, 0);
  // Leaving out a flag keeps its stored value: neither the key nor the extra body is repeated
  // here, yet both must survive.
  ASSERT_EQ(Config(h, {"set", "--model", "m2"}).status, 0);
  Result<std::string> saved = ReadFile(h.ConfigPath());
  ASSERT_TRUE(saved.ok());
  EXPECT_NE(saved->find("\"model\": \"m2\""), std::string::npos) << *saved;
  // The input was `{"top_k":5}` without a blank; the file has one after the colon, so the body is
  // stored as JSON and not as the raw argument.
  EXPECT_NE(saved->find("\"top_k\": 5"), std::string::npos) << *saved;

  // JSON null is how the extra body is removed, as opposed to leaving the flag out.
  ASSERT_EQ(Config(h, {"set", "--extra-body", "null"}).status, 0);
  saved = ReadFile(h.ConfigPath());
  ASSERT_TRUE(saved.ok());
  // Searching for the name and not the value also catches an `extra_body` that was left behind as
  // null.
  EXPECT_EQ(saved->find("extra_body"), std::string::npos) << *saved;

  ASSERT_EQ(Config(h, {"clear"}).status, 0);
  EXPECT_EQ(Config(h, {"show"}).out, "No provider config found at " + h.ConfigPath() + "\n");
}

TEST(ConfigCommandTest, TheKeyIsNeverPrintedWhole) {
  CommandHarness h;
  const std::string key = "sk-live-0123456789abcdef";
  CommandOutcome set = Config(h, {"set", "--api-key", key});
  CommandOutcome show = Config(h, {"show"});
  ASSERT_EQ(set.status, 0);
  ASSERT_EQ(show.status, 0);
  for (const CommandOutcome& o : {set, show}) {
    // Joining both streams lets one search cover them.
    EXPECT_EQ((o.out + o.err).find(key), std::string::npos);
    EXPECT_NE(o.out.find("API key:   sk-l...cdef\n"), std::string::npos);
  }
}

TEST(RedactedSecretTest, Values) {
  EXPECT_EQ(redactedSecret(""), "(empty)");
  // Blanks are trimmed before the length is looked at, so a value of blanks counts as empty.
  EXPECT_EQ(redactedSecret("  \t"), "(empty)");
  EXPECT_EQ(redactedSecret("a"), "********");
  // Eight bytes is the last length that is masked whole: the first four and the last four together
  // would spell it out.
  EXPECT_EQ(redactedSecret("12345678"), "********");
  // Eleven bytes shrink to nine after trimming, the shortest length that shows its ends; just the
  // "5" is hidden.
  EXPECT_EQ(redactedSecret(" 123456789 "), "1234...6789");
}

}  // namespace
}  // namespace quelt::cmdquelt
