// The base of agent test fixtures: a temporary home and an agent configuration rooted in it, with
// the workspace folder "ws" inside the home.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "config/config.h"
#include "testutil/temp_home.h"

namespace quelt::agent::testing {

class AgentHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testutil::NewTempHome();
    ASSERT_TRUE(made.ok());
    home = std::move(*made);
    cfg.Home = home->Path();
    cfg.Workspace = home->Join("ws");
  }

  std::unique_ptr<testutil::TempHome> home;
  config::AgentConfig cfg;
};

}  // namespace quelt::agent::testing
