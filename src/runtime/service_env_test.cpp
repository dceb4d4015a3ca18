/*
 * Checks the cleaning of environment lists and the test for whether a path lies within a root. The
 * first two tests compare whole lists, so they fix the order of the surviving entries as well as
 * their text. The last one builds real folders and links in a temporary home, because links can
 * only be resolved on disk.
 */
#include "runtime/service_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "testutil/temp_home.h"

namespace quelt::runtime {
namespace {

using Env = std::vector<std::string>;

// Names match whole and in any letter case: QUELT_ROLLOUT_MODE goes while QUELT_ROLLOUT stays. An
// entry without "=" is matched by its full text, so the bare QUELT_EXECUTION_ROLE goes too.
TEST(ServiceEnvTest, WithoutServiceIdentity) {
  const Env input = {"QUELT_HOME=/h",
                     "quelt_port=1",
                     "QUELT_HOST=x",
                     "QUELT_RELEASE_ID=r",
                     "QUELT_EXECUTION_ROLE",
                     "QUELT_SSH_VERIFY_OPERATION=1",
                     "QUELT_SSH_RUNTIME_INSTANCE_ID=i",
                     "QUELT_ROLLOUT_MODE=w",
                     "Quelt_Deployment_Socket=/s",
                     "QUELT_API_KEY=k",
                     "QUELT_ROLLOUT=kept",
                     "HOME=/u",
                     "junk"};
  EXPECT_EQ(WithoutServiceIdentity(input),
            (Env{"QUELT_API_KEY=k", "QUELT_ROLLOUT=kept", "HOME=/u", "junk"}));
}

TEST(ServiceEnvTest, ServiceEnvironmentDropsBundleTraces) {
  Bundle bundle;
  bundle.Root = "/rt";
  struct Case {
    const char* name;
    const Bundle* bundle;
    Env input;
    Env want;
  };
  // A root matches whole path components, so /rtx/bin survives the root /rt. A search path keeps
  // its name even when its last part goes ("NODE_PATH="), while VIRTUAL_ENV and npm_config_cache
  // disappear as entire entries.
  const Case cases[] = {
      {"every QUELT_ variable goes, in any case",
       nullptr,
       {"QUELT_API_KEY=k", "quelt_x=1", "HOME=/u", "junk"},
       {"HOME=/u", "junk"}},
      {"paths into the bundle root go; empty and relative parts stay",
       &bundle,
       {"PATH=/rt/bin::rel:/usr/bin:/rtx/bin", "NODE_PATH=/rt/node_modules", "pythonpath=/rt:/p"},
       {"PATH=:rel:/usr/bin:/rtx/bin", "NODE_PATH=", "pythonpath=/p"}},
      {"roots also come from QUELT_RUNTIME_ROOT",
       nullptr,
       {"PATH=/other/bin:/usr/bin", "quelt_runtime_root=/other", "VIRTUAL_ENV=/other/venv",
        "npm_config_cache=/other/c", "PIP_CACHE_DIR=/keep", "CONDA_PREFIX=rel"},
       {"PATH=/usr/bin", "PIP_CACHE_DIR=/keep", "CONDA_PREFIX=rel"}},
      {"without roots nothing but QUELT_ goes",
       nullptr,
       {"PATH=/rt/bin", "UV_CACHE_DIR=/rt/uv"},
       {"PATH=/rt/bin", "UV_CACHE_DIR=/rt/uv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServiceEnvironment(c.input, c.bundle), c.want);
  }
}

TEST(ServiceEnvTest, PathWithinRuntimeResolvesLinks) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string dir = (*home)->Path();
  ASSERT_FALSE(MkdirAll(dir + "/real/bin"));
  ASSERT_FALSE(Symlink(dir + "/real", dir + "/link"));

  EXPECT_TRUE(pathWithinRuntime("/rt", "/rt"));
  EXPECT_TRUE(pathWithinRuntime("/rt/a/../b", "/rt/"));
  // Parent steps are resolved before the comparison: /rt/../x is /x and lies outside.
  EXPECT_FALSE(pathWithinRuntime("/rt/../x", "/rt"));
  // A relative or empty root contains nothing here.
  EXPECT_FALSE(pathWithinRuntime("/rt/x", "rt"));
  EXPECT_FALSE(pathWithinRuntime("/rt/x", ""));
  // A path through a link, and a missing tail below the link, lie within the link's target.
  EXPECT_TRUE(pathWithinRuntime(dir + "/link/bin", dir + "/real"));
  EXPECT_TRUE(pathWithinRuntime(dir + "/link/missing/x", dir + "/real"));
  // Links in the root are resolved as well as links in the path.
  EXPECT_TRUE(pathWithinRuntime(dir + "/real/bin", dir + "/link"));
  EXPECT_FALSE(pathWithinRuntime(dir + "/elsewhere", dir + "/link"));
}

}  // namespace
}  // namespace quelt::runtime
