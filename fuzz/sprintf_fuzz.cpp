// Sprintf: any format with any arguments formats without a fault, and the plain verbs print
// their argument as the usual conversions do.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/strconv.h"
#include "fuzz_check.h"

namespace quelt::fuzz {
namespace {

// Widths and precisions are not yet bounded (a huge one builds a string of that size), so
// formats that spell one longer than three digits are left out, and so are '*' arguments beyond
// that range.
constexpr int64_t kStarLimit = 999;

bool SpellsLongNumber(std::string_view format) {
  size_t run = 0;
  for (char c : format) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run > 3) return true;
  }
  return false;
}

// What FmtArg views must outlive the call.
struct Store {
  std::deque<std::string> strings;
  std::deque<std::vector<uint8_t>> bytes;
  std::deque<std::vector<std::string>> lists;
};

// One argument of a kind the input picks.
FmtArg MakeArg(FuzzedDataProvider& in, Store& store, bool small_ints) {
  switch (in.ConsumeIntegralInRange(0, 12)) {
    case 0:
      return ToFmtArg(small_ints ? in.ConsumeIntegralInRange<int64_t>(-kStarLimit, kStarLimit)
                                 : in.ConsumeIntegral<int64_t>());
    case 1:
      return ToFmtArg(small_ints ? in.ConsumeIntegralInRange<int>(-kStarLimit, kStarLimit)
                                 : in.ConsumeIntegral<int>());
    case 2:
      return ToFmtArg(small_ints ? in.ConsumeIntegralInRange<uint64_t>(0, kStarLimit)
                                 : in.ConsumeIntegral<uint64_t>());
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
