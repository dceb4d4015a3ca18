/*
 * Draws the random index at which Select and TrySelect start trying their cases.
 */
#include "base/chan.h"

namespace quelt::chan_detail {

unsigned RandomStart(unsigned n) {
  // Also keeps n of 0 away from the remainder below.
  if (n <= 1) return 0;
  thread_local std::minstd_rand rng(std::random_device{}());
  return static_cast<unsigned>(rng() % n);
}

}  // namespace quelt::chan_detail
