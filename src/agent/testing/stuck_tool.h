// A tool that ignores its cancellation, and a turn loop that calls it: the tool reads a pipe that
// nobody writes until the test releases it, so it goes on after its call gave up on it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "agent/loop/tool_call_run.h"
#include "agent/user_turn.h"
#include "tools/registry.h"

namespace quelt::agent::testing {

class StuckTool {
 public:
  StuckTool() { EXPECT_EQ(::pipe(fds_), 0); }
  ~StuckTool() {
    Release();
    waitForToolCallTasks();
    for (int fd : fds_) ::close(fd);
  }
  StuckTool(const StuckTool&) = delete;
  StuckTool& operator=(const StuckTool&) = delete;

  // The handler; once released it calls `after` with its context (what a tool reaches through
  // it), then answers "late".
  tools::ToolFunc Fn(std::function<void(const Context&)> after = nullptr) const {
    return
        [fd = fds_[0], after = std::move(after)](const Context& ctx, const tools::ToolArguments&) {
          char c = 0;
          while (::read(fd, &c, 1) < 0 && errno == EINTR) {
          }
          if (after) after(ctx);
          return tools::TextResult{"late", Error()};
        };
  }
  // Lets the tool end (once).
  void Release() {
    if (released_) return;
    released_ = true;
    EXPECT_EQ(::write(fds_[1], "x", 1), 1);
  }

 private:
  int fds_[2] = {-1, -1};
  bool released_ = false;
};

// Runs one call of the tool `name` through the loop's own tool execution and answers with what
// the call gave.
class OneToolCallLoop : public TurnLoop {
 public:
  explicit OneToolCallLoop(std::string name) : name_(std::move(name)) {}
  std::pair<std::optional<LoopResult>, Error> runLoop(const Context& ctx,
                                                      const LoopConfig& cfg) override {
    toolCallResult ran = executeToolCall(ctx, cfg, {"call_" + name_, "function", {name_, "{}"}});
    LoopResult result;
    result.Content = ran.result;
    result.Outcome = "completed";
    return {result, Error()};
  }

 private:
  const std::string name_;
};

}  // namespace quelt::agent::testing
