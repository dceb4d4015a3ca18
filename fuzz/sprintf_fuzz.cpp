// Sprintf: any format with any arguments formats without a fault, and the plain verbs print
// their argument as the usual conversions do.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/strconv.h"
#include "fuzz_check.h"

namespace quelt::fuzz {
namespace {

// Widths and precisions are bounded at 10^6, so a valid but large one still builds a string of
// up to a megabyte per directive. To keep runs fast, formats that spell a number of four to six
// significant digits are left out (longer ones exceed the bound and must end the directive), and
// '*' arguments are small or far beyond the bound.
constexpr int64_t kStarLimit = 999;

bool SpellsLongNumber(std::string_view format) {
  size_t run = 0;  // significant digits of the current run of digits
  bool in_digits = false;
  for (size_t i = 0; i <= format.size(); ++i) {
    const bool digit = i < format.size() && format[i] >= '0' && format[i] <= '9';
    if (digit) {
      if (run > 0 || format[i] != '0') ++run;
      in_digits = true;
      continue;
    }
    if (in_digits && run >= 4 && run <= 6) return true;
    run = 0;
    in_digits = false;
  }
  return false;
}

// What FmtArg views must outlive the call.
struct Store {
  std::deque<std::string> strings;
  std::deque<std::vector<uint8_t>> bytes;
  std::deque<std::vector<std::string>> lists;
};

// An integer for a format with '*': small, or beyond the bound (which must write a marker).
template <class T>
T StarInt(FuzzedDataProvider& in) {
  static constexpr T kBeyond[] = {std::numeric_limits<T>::max(), static_cast<T>(1000001),
                                  static_cast<T>(std::numeric_limits<T>::min())};
  if (in.ConsumeBool()) return in.PickValueInArray(kBeyond);
  if constexpr (std::is_signed_v<T>) return in.ConsumeIntegralInRange<T>(-kStarLimit, kStarLimit);
  return in.ConsumeIntegralInRange<T>(0, kStarLimit);
}

// One argument of a kind the input picks.
FmtArg MakeArg(FuzzedDataProvider& in, Store& store, bool small_ints) {
  switch (in.ConsumeIntegralInRange(0, 12)) {
    case 0:
      return ToFmtArg(small_ints ? StarInt<int64_t>(in) : in.ConsumeIntegral<int64_t>());
    case 1:
      return ToFmtArg(small_ints ? StarInt<int>(in) : in.ConsumeIntegral<int>());
    case 2:
      return ToFmtArg(small_ints ? StarInt<uint64_t>(in) : in.ConsumeIntegral<uint64_t>());
    case 3:
      return ToFmtArg(in.ConsumeFloatingPoint<double>());
    case 4:
      return ToFmtArg(in.ConsumeFloatingPoint<float>());
    case 5:
      return ToFmtArg(in.ConsumeBool());
    case 6:
      return ToFmtArg(store.strings.emplace_back(in.ConsumeRandomLengthString(32)));
    case 7:
      return ToFmtArg(store.bytes.emplace_back(in.ConsumeBytes<uint8_t>(16)));
    case 8:
      return ToFmtArg(NewError(in.ConsumeRandomLengthString(16)));
    case 9:
      return ToFmtArg(std::chrono::nanoseconds(in.ConsumeIntegral<int64_t>()));
    case 10:
      return ToFmtArg(std::optional<int>());
    case 11:
      return ToFmtArg(std::vector<int64_t>{in.ConsumeIntegral<int64_t>(), 7});
    default:
      return ToFmtArg(
          store.lists.emplace_back(std::vector<std::string>{in.ConsumeRandomLengthString(8), "x"}));
  }
}

std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

void CheckPlainVerbs(FuzzedDataProvider& in) {
  const int64_t i = in.ConsumeIntegral<int64_t>();
  QUELT_FUZZ_CHECK(Sprintf("%d", i) == std::to_string(i), Sprintf("%d", i));
  const uint64_t u = in.ConsumeIntegral<uint64_t>();
  QUELT_FUZZ_CHECK(Sprintf("%d", u) == std::to_string(u), Sprintf("%d", u));
  const std::string s = in.ConsumeRandomLengthString(64);
  QUELT_FUZZ_CHECK(Sprintf("%s", s) == s, s);
  QUELT_FUZZ_CHECK(Sprintf("%x", s) == Hex(s), Sprintf("%x", s));
  const double d = in.ConsumeFloatingPoint<double>();
  if (std::isfinite(d)) {
    // Shortest digits that read back as the same double.
    const std::string text = Sprintf("%v", d);
    Result<double> back = ParseFloat(text, 64);
    QUELT_FUZZ_CHECK(back.ok() && *back == d, text);
  }
  const Error cause = NewError(s);
  QUELT_FUZZ_CHECK(Is(Errorf("wrapped: %w", cause), cause), s);
}

}  // namespace
}  // namespace quelt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace quelt;
  FuzzedDataProvider in(bytes, size);
  fuzz::CheckPlainVerbs(in);
  const std::string format = in.ConsumeRandomLengthString(128);
  if (fuzz::SpellsLongNumber(format)) return 0;
  const bool small_ints = format.find('*') != std::string::npos;
  fuzz::Store store;
  std::vector<FmtArg> args;
  const int count = in.ConsumeIntegralInRange(0, 6);
  for (int k = 0; k < count; ++k) args.push_back(fuzz::MakeArg(in, store, small_ints));
  std::vector<size_t> wrapped;
  const std::string out = FormatArgs(format, args, &wrapped);
  for (size_t index : wrapped) QUELT_FUZZ_CHECK(index < args.size(), out);
  return 0;
}
