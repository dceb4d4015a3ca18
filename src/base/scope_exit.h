// ScopeExit: runs a function when the scope that holds it is left, whether by a return, the end of
// the block or an exception. Release() cancels the call.
//
//   ScopeExit end_run{[&] { finishRun(); }};
#pragma once

#include <utility>

namespace quelt {

template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (active_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The function is not called on leaving.
  void Release() { active_ = false; }

 private:
  F fn_;
  bool active_ = true;
};

template <typename F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace quelt
