#include "filebinding/filebinding.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace quelt::filebinding {
namespace {

std::mutex& BindingMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::function<void()> Mutation() {
  BindingMu().lock();
  // Unlocking a mutex this holder no longer owns is undefined, so a second call is ignored.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [released] {
    if (!released->exchange(true)) BindingMu().unlock();
  };
}

}  // namespace quelt::filebinding
