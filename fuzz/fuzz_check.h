// What the harnesses share: a check that stops the run with a message when a property breaks
// (libFuzzer reports the abort as a crash and saves the input that caused it), and a way to cut
// one input into several chunks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what,
                              std::string_view detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n%.*s\n", file, line, what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Cuts data into chunks whose sizes come from seed, so that the same bytes arrive cut at
// different places on different runs.
inline std::vector<std::string_view> Chunks(std::string_view data, uint8_t seed) {
  std::vector<std::string_view> out;
  size_t step = 1 + seed % 17;
  while (!data.empty()) {
    size_t n = std::min(step, data.size());
    out.push_back(data.substr(0, n));
    data.remove_prefix(n);
    step = 1 + (step * 7 + seed) % 31;
  }
  return out;
}

}  // namespace quelt::fuzz

// Stops the run when cond is false; detail (a std::string or string view) says what was seen.
#define QUELT_FUZZ_CHECK(cond, detail)                                     \
  do {                                                                     \
    if (!(cond)) ::quelt::fuzz::Fail(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)
