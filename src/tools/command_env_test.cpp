/*
 * Checks the command environment at three levels: the whole chain on a fixed source, the list
 * helpers alone, and the registry's method on the real process environment. The first two use a
 * made-up environment and a map in place of the process's variables, so they can compare exact
 * entries. The last can't know the machine's PATH and so looks at its beginning.
 */
#include "tools/command_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "testutil/map_env.h"
#include "testutil/temp_home.h"
#include "tools/context_values.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

using Env = std::vector<std::string>;

// Compares the whole entry, letter case included, so it also shows that an entry was passed on
// with its spelling unchanged.
bool has(const Env& env, std::string_view entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

// Ignores letter case, so a key left behind in another spelling is found too. An entry shorter
// than the prefix is compared whole and doesn't match.
bool hasKeyPrefix(const Env& env, std::string_view prefix) {
  return std::any_of(env.begin(), env.end(), [prefix](const std::string& e) {
    return AsciiEqualFold(std::string_view(e).substr(0, prefix.size()), prefix);
  });
}

// The three credentials are spelled in different letter cases to exercise key matching, and
// NOEQUALS stands for an entry that has no key at all.
const Env kAgentEnv = {"QUELT_API_KEY=k",  "quelt_api_token=t", "Quelt_Halvikai_Key=h",
                       "QUELT_HOME=/home", "QUELT_PORT=8080",   "QUELT_OTHER=o",
                       "HOME=/u",          "PATH=/usr/bin",     "NOEQUALS"};

// The vars feed the lookup alone; the list the command starts from is kAgentEnv in each case. A
// switch set in vars therefore doesn't show up as an entry of the result.
commandEnvSource source(std::map<std::string, std::string, std::less<>> vars,
                        std::shared_ptr<const runtime::Bundle> bundle = nullptr) {
  return {kAgentEnv, testutil::MapEnv(std::move(vars)), std::move(bundle)};
}

// Runs the chain over values of the switch and over the per-call request. " TRUE " covers trimming
// and letter case together, and the last case strips with the switch unset, because the context
// asks for it.
TEST(CommandEnvTest, ProviderCredentialsReachCommandsUnlessStripped) {
  struct Case {
    std::optional<std::string> switch_value;
    bool secret_free_call;
    bool stripped;
  };
  const Case cases[] = {
      {std::nullopt, false, false}, {"", false, false},  {"0", false, false},
      {"no", false, false},         {"1", false, true},  {" TRUE ", false, true},
      {"Yes", false, true},         {"on", false, true}, {std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switch_value.value_or("<unset>") + (c.secret_free_call ? " secret-free" : ""));
    std::map<std::string, std::string, std::less<>> vars;
    // Leaves the variable out for nullopt, so that unset and set-to-empty are tested as separate
    // cases.
    if (c.switch_value) vars["QUELT_TOOL_ENV_STRIP_PROVIDER_CREDENTIALS"] = *c.switch_value;
    Context ctx = Context::Background();
    if (c.secret_free_call) ctx = WithSecretFreeToolEnv(ctx);
    // The folder doesn't exist, so the .venv step adds nothing and the result depends on the
    // switch and the context.
    const Env env = buildCommandEnv(ctx, "/nonexistent-folder", source(vars));
    EXPECT_EQ(has(env, "QUELT_API_KEY=k"), !c.stripped);
    EXPECT_EQ(has(env, "quelt_api_token=t"), !c.stripped);
    EXPECT_EQ(has(env, "Quelt_Halvikai_Key=h"), !c.stripped);
    // The service identity never reaches a command; everything else does.
    EXPECT_FALSE(hasKeyPrefix(env, "QUELT_HOME="));
    EXPECT_FALSE(hasKeyPrefix(env, "QUELT_PORT="));
    // Outside the service environment, a QUELT_ variable that is neither identity nor credential
    // is kept.
    EXPECT_TRUE(has(env, "QUELT_OTHER=o"));
    EXPECT_TRUE(has(env, "NOEQUALS"));
  }
}

// Follows PATH through the chain, starting from "/usr/bin" in kAgentEnv. The bundle puts /rt/bin
// before it, and the project's .venv/bin then goes before both. In the service case the bundle is
// passed as well, yet its folder must be missing from PATH.
TEST(CommandEnvTest, BundleServiceEnvironmentAndVenv) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string plain = (*home)->Join("plain");
  const std::string project = (*home)->Join("project");
  // MkdirAll gives an Error, which is false on success.
  ASSERT_FALSE(MkdirAll(plain));
  ASSERT_FALSE(MkdirAll(project + "/.venv/bin"));
  const std::string venv_bin = project + "/.venv/bin";

  auto bundle = std::make_shared<runtime::Bundle>();
  bundle->Root = "/rt";
  bundle->UseInExec = true;
  bundle->NativeBin = "/rt/bin";

  struct Case {
    const char* name;
    std::string folder;
    bool service;
    std::string want_path;
    std::optional<std::string> want_venv;
  };
  const Case cases[] = {
      {"bundle without .venv", plain, false, "PATH=/rt/bin:/usr/bin", std::nullopt},
      {"bundle with .venv", project, false, "PATH=" + venv_bin + ":/rt/bin:/usr/bin",
       "VIRTUAL_ENV=" + project + "/.venv"},
      {"service with .venv", project, true, "PATH=" + venv_bin + ":/usr/bin",
       "VIRTUAL_ENV=" + project + "/.venv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = Context::Background();
    if (c.service) ctx = contextWithExecServiceEnvironment(ctx);
    const Env env = buildCommandEnv(ctx, c.folder, source({}, bundle));
    EXPECT_TRUE(has(env, c.want_path));
    if (c.want_venv) {
      EXPECT_TRUE(has(env, *c.want_venv));
    }
    if (c.service) {
      // Stricter than the identity check of the test above: QUELT_OTHER, which an ordinary command
      // receives, must be gone too.
      EXPECT_FALSE(hasKeyPrefix(env, "QUELT_"));
    } else {
      // Shows that the bundle was applied, independently of PATH.
      EXPECT_TRUE(has(env, "QUELT_RUNTIME_ROOT=/rt"));
    }
  }
}

TEST(CommandEnvTest, EnvListHelpers) {
  // A PATH spelled otherwise is replaced by PATH; empty parts and other copies of the folder go.
  EXPECT_EQ(prependEnvPath({"A=1", "Path=/usr/bin::/v/bin:/bin"}, "/v/bin"),
            (Env{"A=1", "PATH=/v/bin:/usr/bin:/bin"}));
  // Without a PATH entry the lookup's PATH is the current value.
  EXPECT_EQ(prependEnvPath({"A=1"}, "/v/bin", testutil::MapEnv({{"PATH", "/x:/v/bin"}})),
            (Env{"A=1", "PATH=/v/bin:/x"}));
  // An empty folder returns the list untouched, without rewriting PATH.
  EXPECT_EQ(prependEnvPath({"PATH=/x"}, ""), (Env{"PATH=/x"}));

  // The first match wins even in another letter case and takes the spelling of the passed key,
  // while the exact match further on keeps its old value.
  EXPECT_EQ(setEnvValue({"virtual_env=/a", "X", "VIRTUAL_ENV=/b"}, "VIRTUAL_ENV", "/c"),
            (Env{"VIRTUAL_ENV=/c", "X", "VIRTUAL_ENV=/b"}));
  // The bare name counts as no match, so a proper entry is appended after it.
  EXPECT_EQ(setEnvValue({"QUELT_API_KEY"}, "QUELT_API_KEY", "v"),
            (Env{"QUELT_API_KEY", "QUELT_API_KEY=v"}));
  // An entry without "=" is never matched, so it stays.
  EXPECT_EQ(sanitizeToolChildEnv({"QUELT_API_KEY", "QUELT_API_KEYS=1", "quelt_api_key=2"}),
            (Env{"QUELT_API_KEY", "QUELT_API_KEYS=1"}));
}

// Covers the path from SetRuntimeBundle to commandEnv, which the tests above bypass by handing the
// bundle to buildCommandEnv directly.
TEST(CommandEnvTest, RegistryUsesItsRuntimeBundle) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  auto r = NewRegistry("", (*home)->Path(), {WithoutHostPersistence()});
  auto bundle = std::make_shared<runtime::Bundle>();
  bundle->Root = "/rt";
  bundle->UseInExec = true;
  bundle->NativeBin = "/rt/native";
  r->SetRuntimeBundle(bundle);
  // The temporary home holds no .venv, so the bundle's folder is expected to be first on PATH.
  const Env env = r->commandEnv(Context::Background(), (*home)->Path());
  auto path = std::find_if(env.begin(), env.end(),
                           [](const std::string& e) { return e.starts_with("PATH="); });
  ASSERT_NE(path, env.end());
  EXPECT_TRUE(path->starts_with("PATH=/rt/native")) << *path;
  EXPECT_FALSE(hasKeyPrefix(env, "QUELT_HOME="));
}

}  // namespace
}  // namespace quelt::tools
