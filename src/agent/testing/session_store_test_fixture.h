// A session manager over a real sessions.db in a temporary home, for the agent's store tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "session/manager.h"
#include "session/sqlite_store.h"
#include "testutil/temp_home.h"

namespace quelt::agent::testing {

class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<testutil::TempHome>> home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok()) << home.err().Message();
    home_ = std::move(*home);
    manager_ = session::NewManager(Root());
  }
  void TearDown() override {
    manager_.reset();
    session::CloseDatabase(Root()).IgnoreError();
  }
  std::string Root() const { return home_->Join("sessions"); }
  std::shared_ptr<session::Session> Open(std::string_view id) {
    return manager_->Get(ctx_, "web", id);
  }
  // A new manager over the same store, so reads come from what was stored.
  void Reopen() { manager_ = session::NewManager(Root()); }

  Context ctx_ = Background();
  std::unique_ptr<testutil::TempHome> home_;
  std::unique_ptr<session::Manager> manager_;
};

}  // namespace quelt::agent::testing
