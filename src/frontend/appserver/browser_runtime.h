// What stands behind the agent's in-app browser, and the skill market runtime's reconciliation.
//
// Outside web mode the desktop application's own browser serves the in-app browser tools: the
// local adapter changes nothing in the agent, owns no sandbox and has nothing to close. The
// cloud sandbox stack of web mode is not part of this build.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace quelt::agent {
class Agent;
}

namespace quelt::appserver {

class BrowserRuntimeAdapter {
 public:
  virtual ~BrowserRuntimeAdapter() = default;
  virtual bool Available() const = 0;
  virtual Error Close(const Context& ctx) = 0;
  virtual void Configure(agent::Agent* agent) = 0;
};

// The desktop application's own browser.
class LocalBrowserRuntimeAdapter final : public BrowserRuntimeAdapter {
 public:
  bool Available() const override { return true; }
  Error Close(const Context&) override { return Error(); }
  void Configure(agent::Agent*) override {}
};

// The skill market's install lifecycle as the server reconciles it.
class SkillMarketLifecycle {
 public:
  virtual ~SkillMarketLifecycle() = default;
  // Brings the activated skills and MCP servers in line with the install ledger.
  virtual Error ReconcileRuntime(const Context& ctx) = 0;
};

}  // namespace quelt::appserver
