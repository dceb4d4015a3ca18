// Time text: RFC 3339 decoding and encoding agree (what decodes encodes, and reads back as the
// same instant and offset), layouts parse and format without a fault, and durations round-trip
// through their text.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/time.h"
#include "fuzz_check.h"

namespace quelt::fuzz {
namespace {

void CheckRFC3339(std::string_view text) {
  Time t;
  if (t.UnmarshalText(text)) return;
  const int offset = t.Zone().second;
  // The decoder refuses offsets of a day or more, which the encoder cannot write.
  QUELT_FUZZ_CHECK(std::abs(offset) < 24 * 3600, std::string(text));
  Result<std::string> encoded = t.MarshalText();
  QUELT_FUZZ_CHECK(encoded.ok(), std::string(text) + ": " + encoded.err().Message());
  Time back;
  Error err = back.UnmarshalText(*encoded);
  QUELT_FUZZ_CHECK(!err, *encoded + ": " + (err ? err.Message() : ""));
  QUELT_FUZZ_CHECK(back.Equal(t) && back.Zone().second == offset,
                   std::string(text) + " -> " + *encoded + " -> " + back.String());
  Result<std::string> again = back.MarshalText();
  QUELT_FUZZ_CHECK(again.ok() && *again == *encoded, *encoded);
}

void CheckLayout(std::string_view layout, std::string_view value, int offset) {
  Result<Time> parsed = Parse(layout, value);
  if (parsed.ok()) {
    (void)parsed->Format(layout);
    (void)parsed->String();
  }
  Result<Time> in_zone = ParseInLocation(layout, value, FixedZone("Z", offset));
  if (in_zone.ok()) (void)in_zone->Format(kRFC3339Nano);
}

void CheckDuration(std::string_view text) {
  Result<std::chrono::nanoseconds> d = ParseDuration(text);
  if (!d.ok()) return;
  const std::string printed = FormatDuration(*d);
  Result<std::chrono::nanoseconds> back = ParseDuration(printed);
  QUELT_FUZZ_CHECK(back.ok() && *back == *d, std::string(text) + " -> " + printed);
}

// Calendar arithmetic on a time built from fields of any size, shown in a layout of any text.
void CheckCalendar(FuzzedDataProvider& in, std::string_view layout) {
  const int year = in.ConsumeIntegralInRange(-100000, 100000);
  const Time t =
      Date(year, static_cast<Month>(in.ConsumeIntegralInRange(-100, 100)),
           in.ConsumeIntegralInRange(-10000, 10000), in.ConsumeIntegralInRange(-10000, 10000),
           in.ConsumeIntegralInRange(-10000, 10000), in.ConsumeIntegralInRange(-10000, 10000),
           in.ConsumeIntegralInRange(-2000000000, 2000000000),
           FixedZone("X", in.ConsumeIntegralInRange(-86399, 86399)));
  (void)t.Format(layout);
  const std::chrono::nanoseconds d(in.ConsumeIntegral<int64_t>());
  const Time later = t.Add(d);
  (void)later.Sub(t);
  (void)t.Truncate(d);
  (void)t.Round(d);
  (void)t.AddDate(in.ConsumeIntegralInRange(-1000, 1000), in.ConsumeIntegralInRange(-1000, 1000),
                  in.ConsumeIntegralInRange(-100000, 100000));
  (void)later.UnixNano();
  (void)later.Format(kRFC1123Z);
}

}  // namespace
}  // namespace quelt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace quelt;
  std::string_view whole(reinterpret_cast<const char*>(bytes), size);
  fuzz::CheckRFC3339(whole);
  fuzz::CheckDuration(whole);
  FuzzedDataProvider in(bytes, size);
  const std::string layout = in.ConsumeRandomLengthString(64);
  const std::string value = in.ConsumeRandomLengthString(64);
  fuzz::CheckLayout(layout, value, in.ConsumeIntegralInRange(-86399, 86399));
  fuzz::CheckCalendar(in, layout);
  return 0;
}
