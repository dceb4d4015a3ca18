// Controller: lets the HTTP server come up in two phases.
//
// While the server process builds its objects, components register slow recovery work
// (`Recover`) and background loops (`Start`) here instead of running them at once, and report
// fatal construction problems (`Fail`). Once the listeners are up the server calls `Release`: the
// recoveries run one after another, the controller opens and the starters run under the
// controller's context. At shutdown `CloseContext` cancels that context and waits for the tasks
// started through `Go`.
//
// A Controller is a cheap handle shared by every component of one server process. The
// default-constructed handle is the missing controller, used in every mode that does not defer
// start-up work: recoveries and starters then run at once, failures are not recorded and the
// controller counts as open.
//
// Calling order: `New`; during construction any number of `Recover`, `Start` and `Fail` (with
// `Check` where construction must stop on failure), all from the building task; then one
// `Release`; `Go`, `IsOpen`, `Context` and `Fail` at any time; `CloseContext` or `Close` at
// shutdown. Starters run while `Release` holds the controller's lock: they must return promptly
// and must not call `Fail`, `Check`, `Release` or `CloseContext`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"

namespace quelt::startup {

// What `Release` and `Check` answer once the controller was closed.
inline const Error ErrRuntimeClosed = NewError("runtime is closed");

using RecoverFunc = std::function<Error()>;
using StarterFunc = std::function<void(const quelt::Context&)>;
using RunFunc = std::function<void(const quelt::Context&)>;
using MarkFunc = std::function<Error()>;

class Controller {
 public:
  // The missing controller.
  Controller() = default;

  // False for the missing controller.
  explicit operator bool() const { return s_ != nullptr; }

  // Registers a recovery step run by `Release`; without a controller runs it now and returns
  // its result.
  Error Recover(std::string name, RecoverFunc run) const;
  // Registers a starter called by `Release` with the controller's context; without a controller
  // calls it now with the root context.
  void Start(StarterFunc starter) const;
  // Records a named construction failure ("name: err"); failures accumulate, oldest first.
  void Fail(std::string_view name, const Error& err) const;
  // The recorded failures, or ErrRuntimeClosed once closed.
  Error Check() const;
  // Runs `mark`, then the recoveries in order, opens the controller and calls the starters.
  // Refuses with the recorded failure, or ErrRuntimeClosed once closed; a second release after
  // a successful one does nothing. A failing recovery becomes the controller's failure; a
  // failing `mark` is returned without being recorded.
  Error Release(const MarkFunc& mark) const;
  // True once released and until closed; always true without a controller.
  bool IsOpen() const;
  // The controller's context, cancelled at close; the root context without a controller.
  quelt::Context Context() const;
  // Starts run(ctx) as a background task owned by `owner`. With a controller the task is
  // counted, so closing waits for it, and run is skipped when ctx has already ended.
  void Go(const quelt::Context& ctx, RunFunc run, TaskGroup& owner) const;
  // Closes the controller for good, cancels its context and waits for the tasks started
  // through `Go`, as long as ctx allows (then ctx's error; the tasks keep running).
  Error CloseContext(const quelt::Context& ctx) const;
  // CloseContext without a time limit.
  void Close() const;

  // The clock that times slow recoveries (the real clock unless set); it must outlive the
  // controller. Without a controller this does nothing.
  void SetClock(const Clock& clock) const;

 private:
  friend Controller New();
  struct State;
  explicit Controller(std::shared_ptr<State> s) : s_(std::move(s)) {}

  std::shared_ptr<State> s_;
};

// A controller that is not open, not closed, with no failure and a fresh context.
Controller New();

// Runs join (a blocking function) as a task of `owner` and waits until it returns (success) or
// ctx ends (ctx's error). After a context-ended result the join task runs on, owned by `owner`.
Error Wait(const quelt::Context& ctx, std::function<void()> join, TaskGroup& owner);

}  // namespace quelt::startup
