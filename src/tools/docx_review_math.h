// The arithmetic a review disposition may offer in place of evidence: numbers, + - * /, signs and
// parentheses, bounded in length and depth so that evaluation stays small.
#pragma once

#include <string_view>

#include "base/result.h"

namespace quelt::tools {

inline constexpr size_t kReviewExpressionLimit = 256;
inline constexpr int kReviewExpressionDepth = 20;
inline constexpr size_t kReviewNumberLength = 40;
inline constexpr double kReviewTolerance = 1e-9;

// The value of expression. Numbers are decimal: digits with an optional fraction and exponent
// (150, 2.5, .5, 100e9, 1.5e-3); signs may follow one another ("1--2").
quelt::Result<double> reviewCalculate(std::string_view expression);
// Whether a (calculated) and b (expected) agree within tolerance relative to the larger of 1
// and |a|; false when either is not finite.
bool reviewNumbersEqual(double a, double b, double tolerance);

}  // namespace quelt::tools
