/*
 * Checks the time library from outside: building instants from Unix counts or calendar fields,
 * viewing them in zones, writing them through layouts and RFC 3339 text, and reading times and
 * durations back. Many tests walk a table of inputs with expected texts, so a new case is usually
 * one more row. Three small helpers unwrap a Result for the tests; they record a failure without
 * ending the test and hand back a plain fallback value. The tests build their own times, but they
 * share the process-wide Local zone, the system's zone data and one JSON file of reference
 * vectors.
 */
#include "base/time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/format.h"
#include "base/time_internal.h"
#include "testutil/gtest/source_paths.h"

namespace quelt {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function that
// returns a value. After a failed load the caller goes on with UTC, so one missing zone can be
// followed by several mismatches; the first message names the zone. The error text is streamed
// after the macro and is evaluated only when the check fails, so err() is not called on a good
// result.
Location MustLoad(std::string_view name) {
  Result<Location> loc = LoadLocation(name);
  EXPECT_TRUE(loc.ok()) << name << ": " << loc.err().Message();
  return loc.ok() ? *loc : Location::UTC();
}

// Gives the RFC 3339 text that MarshalText writes, without JSON quotes. On an error the failure is
// recorded and the empty string returned, which then also fails the caller's comparison with a
// real time text.
std::string Marshal(const Time& t) {
  Result<std::string> s = t.MarshalText();
  EXPECT_TRUE(s.ok()) << s.err().Message();
  return s.ok() ? *s : "";
}

// The mirror of the other helpers: success is the failure here. If the text parses after all, the
// empty string comes back, so the caller's comparison with the expected message fails as well and
// shows which row it was.
std::string ParseErrText(std::string_view layout, std::string_view value) {
  Result<Time> t = Parse(layout, value);
  EXPECT_FALSE(t.ok()) << "parsed " << value << " as " << layout;
  return t.ok() ? "" : t.err().Message();
}

// The reference outputs for times: JSON encodings (RFC 3339, nanoseconds trimmed) and
// RFC 3339 texts read back and written again.
TEST(TimeVectors, MatchReferenceOutputs) {
  // The stream is checked before parsing so that a missing file ends the test with a clear
  // message, not with an exception from the JSON parser.
  std::ifstream in(testutil::TestdataDir() + "/go_compat_vectors.json");
  ASSERT_TRUE(in) << "missing vectors";
  nlohmann::json vectors = nlohmann::json::parse(in);
  // Zone offsets are seconds east of UTC, so eight hours is 28800. The empty name matches a zone
  // known only by its offset.
  const Location plus8 = FixedZone("", 8 * 3600);
  // The marshal vectors name their time; these are those times.
  const std::map<std::string, Time> marshal_inputs = {
      {"time_micro_utc", Date(2026, Month::kDecember, 17, 19, 17, 55, 123456000, Location::UTC())},
      {"time_nanos", Date(2026, Month::kDecember, 17, 19, 17, 55, 100, Location::UTC())},
      {"time_whole_offset", Date(2026, Month::kDecember, 17, 19, 17, 55, 0, plus8)},
      {"time_zero", Time()},
  };
  // Counts the vectors really compared; without it, a file whose names no longer match the prefix
  // would let the loop skip everything and the test pass.
  int checked = 0;
  for (const auto& v : vectors) {
    const std::string name = v["name"];
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test that does not scan the rest of the name. Vectors for other types are passed over.
    if (name.rfind("time_", 0) != 0) continue;
    const std::string kind = v["kind"];
    const std::string want = v["output"];
    if (kind == "marshal") {
      auto it = marshal_inputs.find(name);
      // Stops before the iterator is dereferenced. A new marshal vector in the file therefore
      // needs a matching entry in the map above.
      ASSERT_NE(it, marshal_inputs.end()) << "no input for " << name;
      // The reference output is a whole JSON value including its quotes, so they are put around
      // the text here. RFC 3339 text holds no character that JSON would escape.
      EXPECT_EQ("\"" + Marshal(it->second) + "\"", want) << name;
    } else {
      ASSERT_EQ(kind, "sprintf %s") << name;
      // The input field is a string that itself contains a JSON string, so it is decoded twice:
      // once with the file, and once here to drop the inner quotes and escapes.
      const std::string text = nlohmann::json::parse(std::string(v["input"])).get<std::string>();
      Result<Time> t = Parse(kRFC3339Nano, text);
      ASSERT_TRUE(t.ok()) << name << ": " << t.err().Message();
      EXPECT_EQ(t->Format(kRFC3339Nano), want) << name;
    }
    ++checked;
  }
  // Must equal the number of vectors whose name starts with the prefix; change it together with
  // the JSON file.
  EXPECT_EQ(checked, 6);
}

TEST(Time, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  // Midnight on 1 January of year 1 lies 719162 days before 1970, and 719162 * 86400 = 62135596800
  // seconds. A default Time is this instant, not the Unix epoch.
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_EQ(zero.Month(), Month::kJanuary);
  EXPECT_EQ(zero.Day(), 1);
  EXPECT_EQ(zero.Weekday(), Weekday::kMonday);
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(Marshal(zero), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time::Unix(-62135596800, 0).IsZero());
  // One nanosecond is enough to stop being zero, so the check must look at the nanoseconds as well
  // as the seconds.
  EXPECT_FALSE(zero.Add(nanoseconds(1)).IsZero());
  // A zero time read back from its text is zero again.
  Time back = Time::Unix(0, 0);
  // The target starts at 1970, so the zero found afterwards can only have come from the text.
  ASSERT_TRUE(back.UnmarshalText("0001-01-01T00:00:00Z").ok());
  EXPECT_TRUE(back.IsZero());
  // The first state of a tzdata zone is its local mean time.
  EXPECT_EQ(zero.In(MustLoad("Asia/Shanghai")).String(), "0001-01-01 08:05:43 +0805 LMT");
}

TEST(Time, UnixConversions) {
  EXPECT_EQ(Time::Unix(0, 0).UTC().String(), "1970-01-01 00:00:00 +0000 UTC");
  // Nanoseconds outside [0, 1e9) carry into the seconds.
  Time t = Time::Unix(1, -1);
  // One second less one nanosecond: the seconds give up a whole unit and the nanosecond field
  // becomes 999999999, never negative.
  EXPECT_EQ(t.Unix(), 0);
  EXPECT_EQ(t.Nanosecond(), 999999999);
  EXPECT_EQ(Time::Unix(0, 2'500'000'000).UnixNano(), 2'500'000'000);
  // Minus one millisecond is stored as second -1 plus 999 milliseconds, which is why the text
  // shows 23:59:59.999 of the day before the epoch.
  EXPECT_EQ(Time::UnixMilli(-1).UTC().Format(kRFC3339Nano), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Time::UnixMilli(1797535075123).UnixMilli(), 1797535075123);
  EXPECT_EQ(Time::UnixMicro(-1).UnixMicro(), -1);
  EXPECT_EQ(Time::Unix(-1, 0).UnixMilli(), -1000);
  // Sub-millisecond parts round toward negative infinity in the coarser units.
  EXPECT_EQ(Time::Unix(-1, 999'999'999).UnixMilli(), -1);
  // The trailing 5 would be lost if the seconds and nanoseconds were joined in floating point, as
  // a double holds about 16 significant digits and this number has 19.
  EXPECT_EQ(Time::Unix(1797535075, 5).UnixNano(), 1797535075000000005);
  // Times beyond the int64 nanosecond range saturate instead of wrapping.
  EXPECT_EQ(Time().UnixNano(), std::numeric_limits<int64_t>::min());
  // A signed 64-bit count of nanoseconds from 1970 ends in the year 2262, so 9999 stops at the
  // maximum just as year 1 stops at the minimum.
  EXPECT_EQ(Date(9999, Month::kJanuary, 1, 0, 0, 0, 0, Location::UTC()).UnixNano(),
            std::numeric_limits<int64_t>::max());
  // Unix gives Local, like Now.
  EXPECT_EQ(Time::Unix(5, 0).Location(), Location::Local());
  EXPECT_EQ(Time::Now().Location(), Location::Local());
}

// Arguments at the ends of the int64 range carry and saturate without overflowing: the
// nanoseconds carry into the seconds exactly, and times past the ends of Time's range stop there.
TEST(Time, ExtremeArgumentsSaturate) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const Time low = Time::Unix(0, kMin);
  // Floor division of the smallest int64: -9223372037 * 1000000000 + 145224192 =
  // -9223372036854775808. Rounding toward zero would give second -9223372036 and a negative
  // remainder.
  EXPECT_EQ(low.Unix(), -9223372037);
  EXPECT_EQ(low.Nanosecond(), 145224192);
  EXPECT_EQ(low.UnixNano(), kMin);
  EXPECT_EQ(Time::Unix(0, kMax).UnixNano(), kMax);
  // These extremes reach far beyond the nanosecond range, so the round trip works only if
  // milliseconds and microseconds are split into seconds and a rest without first becoming one
  // nanosecond count.
  EXPECT_EQ(Time::UnixMilli(kMin).UnixMilli(), kMin);
  EXPECT_EQ(Time::UnixMicro(kMin).UnixMicro(), kMin);
  EXPECT_EQ(Time::UnixMilli(kMax).UnixMilli(), kMax);
  EXPECT_EQ(Time::UnixMicro(kMax).UnixMicro(), kMax);

  // The last and the first instant a Time can hold.
  const Time last = Time::Unix(kMax, kMax);
  // The seconds alone already pass the end of the range. The result stops at the last instant,
  // whose nanosecond field is 999999999 although 0 was asked for.
  EXPECT_EQ(Time::Unix(kMax, 0), last);
  EXPECT_EQ(last.Nanosecond(), 999999999);
  // Adding at the end stays put, while the next line shows that stepping back from the end is
  // still exact to the nanosecond.
  EXPECT_EQ(last.Add(nanoseconds(1)), last);
  EXPECT_EQ(last.Add(nanoseconds(-1)).Nanosecond(), 999999998);
  // The smallest Unix second is not yet the first instant: that lies about 1969 years earlier.
  // Going back 2000 years passes it, so the result is the clamped value.
  const Time first = Time::Unix(kMin, 0).AddDate(-2000, 0, 0);
  EXPECT_EQ(first.Nanosecond(), 0);
  EXPECT_EQ(first.Add(nanoseconds(-1)), first);
  EXPECT_EQ(first.Add(nanoseconds(1)).Nanosecond(), 1);
  // The largest year step from the last instant must neither wrap nor move; the next line checks
  // the same at the other end.
  EXPECT_EQ(last.AddDate(std::numeric_limits<int>::max(), 0, 0), last);
  EXPECT_EQ(first.AddDate(std::numeric_limits<int>::min(), 0, 0), first);
  // Some 2.1 billion days is under six million years, well inside the range, so this result is
  // computed exactly and not clamped. It also shows that a negative year is written with a sign.
  EXPECT_EQ(Time().AddDate(0, 0, std::numeric_limits<int>::min()).Format(kDateOnly),
            "-5879610-06-23");

  // Time::Unix gives times in Local, so they are turned to UTC first to keep the expected text the
  // same on any machine.
  EXPECT_EQ(last.UTC().Format(kRFC3339Nano), "292277024627-12-06T15:30:07.999999999Z");
  EXPECT_EQ(first.UTC().Format(kRFC3339Nano), "-292277024626-01-27T08:29:52Z");
  // Their fields in a zone whose daylight rule runs past its listed transitions.
  const Location new_york = MustLoad("America/New_York");
  // Checks that the zone's rule still yields one of its two abbreviations at this distance,
  // without fixing which half of the year it picks.
  EXPECT_THAT(last.In(new_york).Format("MST"), ::testing::AnyOf("EST", "EDT"));
  // Before a zone's first transition its local mean time applies, however far back the instant
  // lies.
  EXPECT_EQ(first.In(new_york).Format("MST"), "LMT");
}

TEST(Time, SystemClockRoundTrip) {
  auto now = std::chrono::system_clock::now();
  Time t = Time::FromSystem(now);
  // The exact comparison relies on system_clock ticking no finer than a nanosecond; a finer tick
  // could not survive the trip through Time.
  EXPECT_EQ(t.ToSystem(), now);
  EXPECT_EQ(t.UnixNano(), std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count());
  // Two separate clock readings are compared, so they can only be close. Five minutes leaves room
  // for a slow machine while still catching a wrong unit or epoch.
  EXPECT_LT(std::chrono::abs(Time::Now().Sub(t)), minutes(5));
  // The zero time lies before system_clock's range.
  EXPECT_EQ(Time().ToSystem(), std::chrono::system_clock::time_point::min());
}

TEST(Time, DateFields) {
  const Location shanghai = MustLoad("Asia/Shanghai");
  Time t = Date(2026, Month::kMarch, 5, 14, 7, 9, 12345600, shanghai);
  EXPECT_EQ(t.Year(), 2026);
  EXPECT_EQ(t.Month(), Month::kMarch);
  EXPECT_EQ(t.Day(), 5);
  EXPECT_EQ(t.Hour(), 14);
  EXPECT_EQ(t.Minute(), 7);
  EXPECT_EQ(t.Second(), 9);
  EXPECT_EQ(t.Nanosecond(), 12345600);
  EXPECT_EQ(t.Weekday(), Weekday::kThursday);
  // 31 days of January, 28 of February and 5 of March make 64; year days count from 1.
  EXPECT_EQ(t.YearDay(), 64);
  // Zone gives the abbreviation in force at this instant and its offset in seconds east of UTC,
  // here 28800.
  EXPECT_EQ(t.Zone(), std::make_pair(std::string("CST"), 8 * 3600));
  EXPECT_EQ(t.Location(), shanghai);
  // The same instant in UTC is the previous morning's fields.
  Time u = t.UTC();
  EXPECT_TRUE(u.Equal(t));
  // Equality compares the instant and ignores the zone, so the two times are equal although their
  // fields differ: 14:07 at +08:00 is 06:07 in UTC. Tests that care about the zone compare it
  // separately.
  EXPECT_EQ(u, t);
  EXPECT_EQ(u.Hour(), 6);
  EXPECT_EQ(u.Zone(), std::make_pair(std::string("UTC"), 0));

  Time last = Date(2024, Month::kDecember, 31, 23, 59, 59, 0, Location::UTC());
  // 2024 is a leap year, so its last day is number 366 and not 365.
  EXPECT_EQ(last.YearDay(), 366);
  EXPECT_EQ(last.Weekday(), Weekday::kTuesday);
  EXPECT_EQ(MonthName(Month::kSeptember), "September");
  // A month outside 1 to 12 gives a marked text carrying the number, so naming a bad value is
  // still defined.
  EXPECT_EQ(MonthName(static_cast<Month>(13)), "%!Month(13)");
  EXPECT_EQ(WeekdayName(Weekday::kSaturday), "Saturday");
}

// Fields out of range carry into the next larger one. October 32 becomes 1 November, month 13 is
// January of the next year and month 0 December of the one before. AddDate moves the fields first
// and normalises after: 31 October plus a month is 31 November, which becomes 1 December, and 29
// February plus a year becomes 1 March.
TEST(Time, DateNormalisesOverflowingFields) {
  const Location utc = Location::UTC();
  struct Case {
    Time got;
    const char* want;
  } cases[] = {
      {Date(2026, Month::kOctober, 32, 0, 0, 0, 0, utc), "2026-11-01T00:00:00Z"},
      {Date(2023, Month::kFebruary, 29, 0, 0, 0, 0, utc), "2023-03-01T00:00:00Z"},
      {Date(2024, Month::kFebruary, 29, 0, 0, 0, 0, utc), "2024-02-29T00:00:00Z"},
      {Date(2026, static_cast<Month>(13), 1, 0, 0, 0, 0, utc), "2027-01-01T00:00:00Z"},
      {Date(2026, static_cast<Month>(0), 1, 0, 0, 0, 0, utc), "2025-12-01T00:00:00Z"},
      {Date(2026, Month::kJanuary, 1, 0, 0, -1, 0, utc), "2025-12-31T23:59:59Z"},
      {Date(2026, Month::kJanuary, 1, 24, 0, 0, -1, utc), "2026-01-01T23:59:59.999999999Z"},
      {Date(2026, Month::kJanuary, 0, 0, 0, 0, 0, utc), "2025-12-31T00:00:00Z"},
      {Date(2026, Month::kOctober, 31, 0, 0, 0, 0, utc).AddDate(0, 1, 0), "2026-12-01T00:00:00Z"},
      {Date(2024, Month::kFebruary, 29, 0, 0, 0, 0, utc).AddDate(1, 0, 0), "2025-03-01T00:00:00Z"},
      {Date(2026, Month::kJanuary, 1, 0, 0, 0, 0, utc).AddDate(0, 0, -1), "2025-12-31T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(Marshal(c.got), c.want);
}

// Clocks in this zone go from -05:00 to -04:00 at 07:00 UTC on 8 March 2026. Reading 02:30 with
// the later offset gives 06:30 UTC, which is still before the change and so prints as 01:30 EST.
// On 1 November, 01:30 taken with the earlier offset of -04:00 is 05:30 UTC, the first of the two
// passes.
TEST(Time, DateAtZoneChanges) {
  const Location ny = MustLoad("America/New_York");
  // 02:30 never happens on the spring day; it is read with the offset after the change.
  EXPECT_EQ(Date(2026, Month::kMarch, 8, 2, 30, 0, 0, ny).String(),
            "2026-03-08 01:30:00 -0500 EST");
  // 01:30 happens twice on the autumn day; the first one is taken.
  EXPECT_EQ(Date(2026, Month::kNovember, 1, 1, 30, 0, 0, ny).String(),
            "2026-11-01 01:30:00 -0400 EDT");
  // Adding a day across the change keeps the wall clock.
  Time before = Date(2026, Month::kMarch, 7, 12, 0, 0, 0, ny);
  // The wall clock reads noon on both days, but the skipped hour makes the real distance 23 hours.
  // AddDate works on calendar fields, whereas Add(hours(24)) would land on 13:00.
  EXPECT_EQ(before.AddDate(0, 0, 1).Sub(before), hours(23));
}

// Beyond the transitions listed in the tzdata files, the zones' own rules give the offsets.
TEST(Time, ZoneRulesAfterListedTransitions) {
  const Location ny = MustLoad("America/New_York");
  const Location sydney = MustLoad("Australia/Sydney");
  const Location sao_paulo = MustLoad("America/Sao_Paulo");
  const Location utc = Location::UTC();
  // The arguments are UTC fields, which name exactly one instant; building them in the zone itself
  // would be ambiguous around the very changes tested here.
  auto at = [&](int y, Month m, int d, int hh, int mm, int ss, const Location& loc) {
    return Date(y, m, d, hh, mm, ss, 0, utc).In(loc).String();
  };
  EXPECT_EQ(at(2050, Month::kJanuary, 15, 17, 0, 0, ny), "2050-01-15 12:00:00 -0500 EST");
  EXPECT_EQ(at(2050, Month::kJuly, 1, 16, 0, 0, ny), "2050-07-01 12:00:00 -0400 EDT");
  // Second Sunday of March at 02:00 local, first Sunday of November at 02:00 local.
  EXPECT_EQ(at(2050, Month::kMarch, 13, 6, 59, 59, ny), "2050-03-13 01:59:59 -0500 EST");
  // The switch takes effect exactly at 07:00 UTC: one second earlier the clock showed 01:59:59,
  // and now it shows 03:00:00, with 02:00 to 02:59 left out.
  EXPECT_EQ(at(2050, Month::kMarch, 13, 7, 0, 0, ny), "2050-03-13 03:00:00 -0400 EDT");
  EXPECT_EQ(at(2050, Month::kNovember, 6, 5, 59, 59, ny), "2050-11-06 01:59:59 -0400 EDT");
  // 06:00 UTC would be 02:00 in summer time, so the clock falls back to 01:00 and the hour from
  // 01:00 runs a second time.
  EXPECT_EQ(at(2050, Month::kNovember, 6, 6, 0, 0, ny), "2050-11-06 01:00:00 -0500 EST");
  // Southern hemisphere: summer time spans the new year.
  EXPECT_EQ(at(2050, Month::kJanuary, 15, 1, 0, 0, sydney), "2050-01-15 12:00:00 +1100 AEDT");
  // July is winter here, with the smaller offset. A rule evaluation that assumed summer time
  // starts before it ends within one year would swap these two results.
  EXPECT_EQ(at(2050, Month::kJuly, 15, 2, 0, 0, sydney), "2050-07-15 12:00:00 +1000 AEST");
  // A zone whose abbreviation is numeric.
  EXPECT_EQ(at(2050, Month::kJune, 1, 15, 0, 0, sao_paulo), "2050-06-01 12:00:00 -0300 -03");
  // Wall times of that era resolve through the same rules.
  EXPECT_EQ(Date(2050, Month::kJuly, 1, 12, 0, 0, 0, ny).UTC().Hour(), 16);
}

TEST(Location, LoadAndCompare) {
  // The empty name, UTC and Local are special names that give the built-in locations.
  EXPECT_EQ(MustLoad(""), Location::UTC());
  EXPECT_EQ(MustLoad("UTC"), Location::UTC());
  EXPECT_EQ(MustLoad("Local"), Location::Local());
  // Two separate loads of one name must compare equal, since other tests compare a time's location
  // with one they loaded themselves.
  EXPECT_EQ(MustLoad("Asia/Shanghai"), MustLoad("Asia/Shanghai"));
  EXPECT_EQ(MustLoad("Asia/Shanghai").String(), "Asia/Shanghai");
  EXPECT_FALSE(MustLoad("Asia/Shanghai") == MustLoad("Asia/Tokyo"));
  EXPECT_EQ(Location::UTC().String(), "UTC");
  EXPECT_EQ(FixedZone("X", 60).String(), "X");

  Result<Location> bad = LoadLocation("Nope/Zone");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Message(), "unknown time zone Nope/Zone");
  // These are refused for their spelling, not for a missing file: the last one would lead to a
  // real zone if its dots were followed. The message therefore differs from the one for an unknown
  // name.
  for (const char* name : {"../etc/passwd", "/etc/localtime", "Asia/../Asia/Tokyo"}) {
    Result<Location> r = LoadLocation(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.err().Message(), "time: invalid location name");
  }
}

// Local is decided once per process from $TZ; each value is read here as Local would read it.
TEST(Location, LocalFollowsTZ) {
  // The rows fix how a setting is read: a leading colon is dropped, an absolute path is accepted
  // and stays as the location's name, and an empty value means UTC. A zone or file that cannot be
  // found also gives UTC instead of an error. LoadLocation is stricter and refuses absolute paths.
  struct Case {
    const char* tz;  // nullptr: unset
    const char* name;
    const char* formatted;  // Unix(0, 0) in the zone, "MST -0700"
  } cases[] = {
      {nullptr, "Local", nullptr},
      {"Asia/Shanghai", "Asia/Shanghai", "CST +0800"},
      {":America/New_York", "America/New_York", "EST -0500"},
      {"/usr/share/zoneinfo/Europe/Paris", "/usr/share/zoneinfo/Europe/Paris", "CET +0100"},
      {"", "UTC", "UTC +0000"},
      {"UTC", "UTC", "UTC +0000"},
      {"Nope/Zone", "UTC", "UTC +0000"},
      {"/etc/nope", "UTC", "UTC +0000"},
  };
  for (const Case& c : cases) {
    // A null pointer must not reach std::string, so the unset case gets a label of its own.
    const std::string label = c.tz ? c.tz : "(unset)";
    const Location loc = time_detail::LocalFromTZ(c.tz);
    EXPECT_EQ(loc.String(), c.name) << label;
    // With the variable unset, the result depends on the machine's own zone, so just the name is
    // checked for that row.
    if (c.formatted) {
      EXPECT_EQ(Time::Unix(0, 0).In(loc).Format("MST -0700"), c.formatted) << label;
    }
  }
  // A parsed offset that the local zone has then gives that zone itself.
  const Location shanghai = time_detail::LocalFromTZ("Asia/Shanghai");
  Result<Time> t = ParseInLocation(kRFC3339, "2026-12-17T19:17:55+08:00", shanghai);
  ASSERT_TRUE(t.ok()) << t.err().Message();
  EXPECT_EQ(t->Location(), shanghai);
  EXPECT_EQ(t->String(), "2026-12-17 19:17:55 +0800 CST");
  // The process's own Local is one of these, decided once.
  EXPECT_EQ(Location::Local(), Location::Local());
}

TEST(Time, FormatLayouts) {
  const Location shanghai = MustLoad("Asia/Shanghai");
  // The values tell the layout elements apart: a one-digit day and minute show zero, space and no
  // padding, the afternoon hour separates 15 from 03, and the fraction .0123456 has both a leading
  // zero and trailing ones.
  const Time t = Date(2026, Month::kMarch, 5, 14, 7, 9, 12345600, shanghai);
  struct Case {
    std::string_view layout;
    const char* want;
  } cases[] = {
      {kRFC3339, "2026-03-05T14:07:09+08:00"},
      {kRFC3339Nano, "2026-03-05T14:07:09.0123456+08:00"},
      {kRFC1123, "Thu, 05 Mar 2026 14:07:09 CST"},
      {kRFC1123Z, "Thu, 05 Mar 2026 14:07:09 +0800"},
      {kRFC822, "05 Mar 26 14:07 CST"},
      {kRFC822Z, "05 Mar 26 14:07 +0800"},
      {kRFC850, "Thursday, 05-Mar-26 14:07:09 CST"},
      {kANSIC, "Thu Mar  5 14:07:09 2026"},
      {kUnixDate, "Thu Mar  5 14:07:09 CST 2026"},
      {kRubyDate, "Thu Mar 05 14:07:09 +0800 2026"},
      {kKitchen, "2:07PM"},
      {kStamp, "Mar  5 14:07:09"},
      {kStampMilli, "Mar  5 14:07:09.012"},
      {kStampMicro, "Mar  5 14:07:09.012345"},
      {kStampNano, "Mar  5 14:07:09.012345600"},
      {kLayout, "03/05 02:07:09PM '26 +0800"},
      {kDateTime, "2026-03-05 14:07:09"},
      {kDateOnly, "2026-03-05"},
      {kTimeOnly, "14:07:09"},
      {"Jan January 1 01 Mon Monday 2 _2 02 __2 002",
       "Mar March 3 03 Thu Thursday 5  5 05  64 064"},
      {"15 3 03 4 04 5 05 2006 06 PM pm _2006", "14 2 02 7 07 9 09 2026 26 PM pm _2026"},
      // Fractions: fixed digits with 0, trimmed with 9; a comma separator is kept.
      {".000 .999 ,000 .0 .9 .999999999|", ".012 .012 ,012 .0  .0123456|"},
      {"05.000000000 05,99", "09.012345600 09,01"},
      {"Z07 Z0700 Z07:00 Z070000 Z07:00:00", "+08 +0800 +08:00 +080000 +08:00:00"},
      {"-07 -0700 -07:00 -070000 -07:00:00 MST", "+08 +0800 +08:00 +080000 +08:00:00 CST"},
      // Words that merely start like elements are literal text.
      {"Janet Month Monte MSTX T", "Janet Month Monte CSTX T"},
      {"", ""},
      {"no elements here!", "no elements here!"},
  };
  // In the fraction row, .0 prints the first digit as it is, while .9 prints nothing, not even the
  // point, because that digit is a zero and trailing zeros are trimmed.
  for (const Case& c : cases) EXPECT_EQ(t.Format(c.layout), c.want) << c.layout;

  // Five past midnight in UTC covers two special cases at once: hour 0 on a 12-hour clock, and a
  // zero offset.
  const Time utc = Date(2026, Month::kJanuary, 2, 0, 5, 0, 0, Location::UTC());
  // The elements starting with Z write a bare Z for offset zero; those starting with a minus write
  // the zeros out with a plus sign.
  EXPECT_EQ(utc.Format("Z07 Z0700 Z07:00 Z070000 Z07:00:00 -07 -0700 -07:00 -070000 MST"),
            "Z Z Z Z Z +00 +0000 +00:00 +000000 UTC");
  // Hour 0 is written as 12 with AM. The day of the year takes three places padded with spaces,
  // and the zero fraction disappears, so the expected text ends in the space that stood before it.
  EXPECT_EQ(utc.Format("3:04PM 03 pm __2 .999"), "12:05AM 12 am   2 ");
  EXPECT_EQ(utc.Add(hours(12)).Format(kKitchen), "12:05PM");

  // Offsets with seconds, and an unnamed zone printed where a name is asked for.
  const Time odd = utc.In(FixedZone("", -(3 * 3600 + 30 * 60 + 15)));
  // Elements without seconds cut them off: 3:30:15 west prints as -0330 under -0700 and in full
  // under -07:00:00. With no zone name, MST falls back to the offset in hours and minutes.
  EXPECT_EQ(odd.Format("-0700 -07:00:00 Z070000 MST"), "-0330 -03:30:15 -033015 -0330");
  // 00:05:00 less 3:30:15 is 20:34:45 of the day before. The fields use the full offset, but the
  // text shows just -03:30, so reading it back would give an instant 15 seconds earlier.
  EXPECT_EQ(odd.Format(kRFC3339), "2026-01-01T20:34:45-03:30");
}

TEST(Time, StringForm) {
  const Location shanghai = MustLoad("Asia/Shanghai");
  EXPECT_EQ(Date(2026, Month::kMarch, 5, 14, 7, 9, 12345600, shanghai).String(),
            "2026-03-05 14:07:09.0123456 +0800 CST");
  // An unnamed zone shows its offset twice, once as the offset and once in place of the
  // abbreviation.
  EXPECT_EQ(Date(2026, Month::kMarch, 5, 14, 7, 9, 0, FixedZone("", 8 * 3600)).String(),
            "2026-03-05 14:07:09 +0800 +0800");
  EXPECT_EQ(Date(2026, Month::kMarch, 5, 14, 7, 9, 0, FixedZone("", -90 * 60)).String(),
            "2026-03-05 14:07:09 -0130 -0130");
}

TEST(Time, MarshalAndUnmarshalText) {
  const Location utc = Location::UTC();
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Date(2026, Month::kDecember, 17, 19, 17, 55, 0, utc), "2026-12-17T19:17:55Z"},
      {Date(2026, Month::kDecember, 17, 19, 17, 55, 1, utc), "2026-12-17T19:17:55.000000001Z"},
      {Date(2026, Month::kDecember, 17, 19, 17, 55, 500000000, utc), "2026-12-17T19:17:55.5Z"},
      {Date(2026, Month::kDecember, 17, 19, 17, 55, 0, FixedZone("", -(9 * 3600 + 30 * 60))),
       "2026-12-17T19:17:55-09:30"},
      {Date(2026, Month::kDecember, 17, 19, 17, 55, 120, MustLoad("Asia/Shanghai")),
       "2026-12-17T19:17:55.00000012+08:00"},
      {Date(0, Month::kJanuary, 1, 0, 0, 0, 0, utc), "0000-01-01T00:00:00Z"},
      {Date(9999, Month::kDecember, 31, 23, 59, 59, 999999999, utc),
       "9999-12-31T23:59:59.999999999Z"},
  };
  // Each row goes both ways. As equality of times ignores the zone, the offset is compared on its
  // own as well; without that, a reader that turned everything into UTC would pass.
  for (const Case& c : cases) {
    EXPECT_EQ(Marshal(c.t), c.want);
    Time back;
    ASSERT_TRUE(back.UnmarshalText(c.want).ok()) << c.want;
    EXPECT_EQ(back, c.t) << c.want;
    EXPECT_EQ(back.Zone().second, c.t.Zone().second) << c.want;
  }

  // Times RFC 3339 cannot express.
  auto marshal_err = [](const Time& t) {
    Result<std::string> r = t.MarshalText();
    // The text is streamed only when marshalling wrongly succeeded, which is the one case where
    // the result holds a value to read.
    EXPECT_FALSE(r.ok()) << *r;
    return r.ok() ? "" : r.err().Message();
  };
  // RFC 3339 has four digits for the year, so 10000 and -1 are both errors, while 0 and 9999 in
  // the table above are the accepted ends.
  EXPECT_EQ(marshal_err(Date(10000, Month::kJanuary, 1, 0, 0, 0, 0, utc)),
            "Time.MarshalText: year outside of range [0,9999]");
  EXPECT_EQ(marshal_err(Date(-1, Month::kJanuary, 1, 0, 0, 0, 0, utc)),
            "Time.MarshalText: year outside of range [0,9999]");
  EXPECT_EQ(marshal_err(Date(2026, Month::kJanuary, 1, 0, 0, 0, 0, FixedZone("", 24 * 3600))),
            "Time.MarshalText: timezone hour outside of range [0,23]");

  // A failed read leaves the time as it was.
  Time keep = Date(2026, Month::kJanuary, 1, 0, 0, 0, 0, utc);
  // The date alone matches the layout up to the T, so the error is found with nothing left to read
  // and quotes an empty string as the part that failed.
  Error err = keep.UnmarshalText("2026-01-01");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "parsing time \"2026-01-01\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as "
            "\"T\"");
  EXPECT_EQ(Marshal(keep), "2026-01-01T00:00:00Z");
}

// Decoding refuses the zone offsets that encoding cannot write, so whatever is read can be written
// back; offsets up to 23:59 either way round-trip.
TEST(Time, UnmarshalTextRefusesOffsetsMarshalTextCannotWrite) {
  // Hours go up to 23 and minutes up to 59. When both are too large, as in +99:99, the message
  // names the hour. With +23:60 and -00:99 the hour is fine and the minute is reported.
  struct Case {
    const char* text;
    const char* err;  // nullptr: read and written back unchanged
  } cases[] = {
      {"2026-01-01T00:00:00+23:59", nullptr},
      {"2026-01-01T00:00:00.5-23:59", nullptr},
      {"2026-01-01T00:00:00+24:00",
       "parsing time \"2026-01-01T00:00:00+24:00\": timezone hour out of range"},
      {"2026-01-01T00:00:00-24:00",
       "parsing time \"2026-01-01T00:00:00-24:00\": timezone hour out of range"},
      {"2026-01-01T00:00:00.123+99:99",
       "parsing time \"2026-01-01T00:00:00.123+99:99\": timezone hour out of range"},
      {"2026-01-01T00:00:00+23:60",
       "parsing time \"2026-01-01T00:00:00+23:60\": timezone minute out of range"},
      {"2026-01-01T00:00:00-00:99",
       "parsing time \"2026-01-01T00:00:00-00:99\": timezone minute out of range"},
  };
  for (const Case& c : cases) {
    Time t = Date(2020, Month::kMay, 1, 0, 0, 0, 0, Location::UTC());
    // A copy to compare with after a refused read. The starting date of 2020 appears in no row, so
    // a target that was partly overwritten would show.
    const Time before = t;
    Error err = t.UnmarshalText(c.text);
    // Accepted rows must come back character for character, which also shows that the offset is
    // kept and not converted to UTC.
    if (!c.err) {
      ASSERT_FALSE(err) << c.text << ": " << err.Message();
      EXPECT_EQ(Marshal(t), c.text);
      continue;
    }
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.err);
    // The range error has to be reachable as a ParseError by type, not just through its text, for
    // callers that look for it with As.
    EXPECT_NE(As<ParseError>(err), nullptr) << c.text;
    EXPECT_EQ(t, before) << c.text;
  }
}

TEST(Time, ArithmeticAndComparison) {
  // The nanosecond field is at its maximum, so adding one must carry into the seconds:
  // 09.999999999 becomes 10 with no fraction.
  const Time a = Date(2026, Month::kMarch, 5, 14, 7, 9, 999999999, Location::UTC());
  const Time b = a.Add(nanoseconds(1));
  EXPECT_EQ(b.Format(kRFC3339Nano), "2026-03-05T14:07:10Z");
  EXPECT_EQ(b.Sub(a), nanoseconds(1));
  EXPECT_EQ(a.Sub(b), nanoseconds(-1));
  EXPECT_EQ(a.Add(-hours(24 * 365)).Add(hours(24 * 365)), a);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_FALSE(a.After(a));
  EXPECT_TRUE(a < b);
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_EQ(b.Compare(a), 1);
  // The same instant in another zone compares as 0, in line with equality.
  EXPECT_EQ(a.In(FixedZone("", 3600)).Compare(a), 0);
  // Differences beyond the nanosecond range saturate.
  const Time far = Date(3000, Month::kJanuary, 1, 0, 0, 0, 0, Location::UTC());
  // The two times are about 3000 years apart, while 64-bit nanoseconds cover some 292 years either
  // way, so the difference stops at the limit on the matching side.
  EXPECT_EQ(Time().Sub(far), nanoseconds::min());
  EXPECT_EQ(far.Sub(Time()), nanoseconds::max());
}

TEST(Time, TruncateAndRound) {
  // An offset that is not a whole number of hours makes the origin visible: 14:07 local is 08:22
  // UTC, which truncates to 08:00 UTC and so to 13:45 local.
  const Location kathmandu = MustLoad("Asia/Kathmandu");  // +05:45
  const Time t = Date(2026, Month::kMarch, 5, 14, 7, 9, 500000000, kathmandu);
  // Multiples are counted from the zero time, not from the local hour.
  EXPECT_EQ(t.Truncate(hours(1)).Format("15:04:05"), "13:45:00");
  EXPECT_EQ(t.Truncate(minutes(1)).Format("15:04:05.999"), "14:07:00");
  // Exactly half a second rounds up, to 10; one nanosecond less, on the next line, rounds down to
  // 09.
  EXPECT_EQ(t.Round(seconds(1)).Format("15:04:05.999"), "14:07:10");
  EXPECT_EQ(t.Add(-nanoseconds(1)).Round(seconds(1)).Format("15:04:05.999"), "14:07:09");
  // A minute is a whole number of 300 ms steps, so the steps near 9.5 s are 9.3 and 9.6, and 9.6
  // is closer.
  EXPECT_EQ(t.Round(milliseconds(300)).Format("05.999"), "09.6");
  // A unit of zero or less leaves the time unchanged, so there is no division by zero to guard
  // against at the call.
  EXPECT_EQ(t.Truncate(nanoseconds(0)), t);
  EXPECT_EQ(t.Round(-seconds(1)), t);
  EXPECT_EQ(t.Truncate(hours(1)).Location(), kathmandu);
  // Before the zero time the remainder is still taken downward.
  EXPECT_EQ(Time().Add(-nanoseconds(1)).Truncate(seconds(1)), Time().Add(-seconds(1)));
}

// Parts the layout does not mention default to 1 January of year 0 at midnight. Two-digit years
// fall in either century: 69 reads as 1969 and 26 as 2026. Day 060 is 29 February in 2024 (31 +
// 29) but 1 March in 2023. For the offset -01:02:03 the seconds are read, but the RFC 3339 text
// used for comparing shows just -01:02.
TEST(Parse, ReadsLayouts) {
  const Location utc = Location::UTC();
  const Location shanghai = MustLoad("Asia/Shanghai");
  struct Case {
    std::string_view layout;
    const char* text;
    const char* want;  // RFC 3339 with nanoseconds of the result
  } cases[] = {
      {kRFC3339, "2026-12-17T19:17:55Z", "2026-12-17T19:17:55Z"},
      {kRFC3339, "2026-12-17T19:17:55+08:00", "2026-12-17T19:17:55+08:00"},
      // A fraction the layout does not show is still read after the seconds.
      {kRFC3339, "2026-12-17T19:17:55.123456789Z", "2026-12-17T19:17:55.123456789Z"},
      {kRFC3339, "2026-12-17T19:17:55,5Z", "2026-12-17T19:17:55.5Z"},
      {kRFC3339Nano, "2026-12-17T19:17:55.0000001Z", "2026-12-17T19:17:55.0000001Z"},
      {kRFC3339Nano, "2026-12-17T19:17:55Z", "2026-12-17T19:17:55Z"},
      // Digits beyond nanoseconds are dropped.
      {kRFC3339Nano, "2026-12-17T19:17:55.1234567891Z", "2026-12-17T19:17:55.123456789Z"},
      {kRFC1123Z, "Thu, 17 Dec 2026 19:17:55 -0700", "2026-12-17T19:17:55-07:00"},
      {kRFC1123, "Thu, 17 Dec 2026 19:17:55 UTC", "2026-12-17T19:17:55Z"},
      {kANSIC, "Thu Dec  7 19:17:55 2026", "2026-12-07T19:17:55Z"},
      {kANSIC, "Thu Dec 17 19:17:55 2026", "2026-12-17T19:17:55Z"},
      {kRFC822, "17 Dec 26 19:17 UTC", "2026-12-17T19:17:00Z"},
      {kRFC850, "Thursday, 17-Dec-69 19:17:55 UTC", "1969-12-17T19:17:55Z"},
      {kKitchen, "12:30AM", "0000-01-01T00:30:00Z"},
      {kKitchen, "12:30PM", "0000-01-01T12:30:00Z"},
      {kKitchen, "1:30PM", "0000-01-01T13:30:00Z"},
      {kStampMilli, "Feb  3 04:05:06.789", "0000-02-03T04:05:06.789Z"},
      {kDateOnly, "2024-02-29", "2024-02-29T00:00:00Z"},
      {"2006-002", "2024-060", "2024-02-29T00:00:00Z"},
      {"2006-002", "2023-060", "2023-03-01T00:00:00Z"},
      {"2006 __2", "2024   5", "2024-01-05T00:00:00Z"},
      // Month and day names in any case; runs of spaces match one space.
      {"Mon January 2 2006", "THU december    17 2026", "2026-12-17T00:00:00Z"},
      {"Z0700", "+0530", "0000-01-01T00:00:00+05:30"},
      {"-07:00:00", "-01:02:03", "0000-01-01T00:00:00-01:02"},
      {"Z07", "Z", "0000-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    // UTC is given explicitly, so rows without any zone come out ending in Z whatever zone the
    // machine uses.
    Result<Time> t = ParseInLocation(c.layout, c.text, utc);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.err().Message();
    Result<std::string> text = t->MarshalText();
    ASSERT_TRUE(text.ok()) << c.text;
    EXPECT_EQ(*text, c.want) << c.layout << " " << c.text;
  }

  // Without zone information the text is read in the given location.
  Result<Time> local = ParseInLocation(kDateTime, "2026-03-05 14:07:09", shanghai);
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->Location(), shanghai);
  // The wall time was taken as Shanghai time: 14 less 8 is 6 in UTC.
  EXPECT_EQ(local->UTC().Hour(), 6);
  Result<Time> plain = Parse(kDateTime, "2026-03-05 14:07:09");
  ASSERT_TRUE(plain.ok());
  // Parse without a location reads zoneless text as UTC, not as Local.
  EXPECT_EQ(plain->Location(), Location::UTC());
}

TEST(Parse, ChoosesZones) {
  const Location utc = Location::UTC();
  const Location shanghai = MustLoad("Asia/Shanghai");
  const Location ny = MustLoad("America/New_York");
  // On failure this returns the zero time after recording the error, so the checks that follow
  // fail without touching a missing value.
  auto parse = [](std::string_view layout, std::string_view text, const Location& loc) {
    Result<Time> t = ParseInLocation(layout, text, loc);
    EXPECT_TRUE(t.ok()) << text << ": " << t.err().Message();
    return t.ok() ? *t : Time();
  };

  // A numeric offset the location has then selects the location, else a fixed unnamed zone.
  Time in_sh = parse(kRFC3339, "2026-12-17T19:17:55+08:00", shanghai);
  EXPECT_EQ(in_sh.Location(), shanghai);
  EXPECT_EQ(in_sh.String(), "2026-12-17 19:17:55 +0800 CST");
  // UTC never has an offset of eight hours, so the result carries an unnamed fixed zone and its
  // offset is printed twice.
  Time fixed = parse(kRFC3339, "2026-12-17T19:17:55+08:00", utc);
  EXPECT_EQ(fixed.String(), "2026-12-17 19:17:55 +0800 +0800");
  EXPECT_EQ(fixed.UTC().Hour(), 11);
  // A literal Z means UTC even when another location is given.
  EXPECT_EQ(parse(kRFC3339, "2026-12-17T19:17:55Z", shanghai).Location(), utc);

  // Abbreviations the location knows give its offset, summer or winter.
  EXPECT_EQ(parse("2006-01-02 15:04 MST", "2026-07-01 12:00 EDT", ny).UTC().Hour(), 16);
  // Noon at -05:00 is 17:00 UTC; the summer row above uses -04:00 and gives 16:00.
  EXPECT_EQ(parse("2006-01-02 15:04 MST", "2026-01-15 12:00 EST", ny).UTC().Hour(), 17);
  // An abbreviation out of season still means its own offset.
  Time off_season = parse("2006-01-02 15:04 MST", "2026-01-15 12:00 EDT", ny);
  // EDT keeps its -04:00 in January, so noon becomes 16:00 UTC. The time still belongs to New
  // York, where that instant shows as 11:00 EST.
  EXPECT_EQ(off_season.UTC().Hour(), 16);
  EXPECT_EQ(off_season.Location(), ny);
  // Unknown abbreviations keep their name with offset zero; GMT+h has its hours.
  Time unknown = parse(kRFC1123, "Thu, 05 Mar 2026 14:07:09 CST", utc);
  EXPECT_EQ(unknown.String(), "2026-03-05 14:07:09 +0000 CST");
  // The same text read in Shanghai knows CST as +08:00 and gives 06:00 UTC. The given location
  // decides what an abbreviation means.
  EXPECT_EQ(parse(kRFC1123, "Thu, 05 Mar 2026 14:07:09 CST", shanghai).UTC().Hour(), 6);
  // An unknown abbreviation leaves the wall time read as UTC: the offset of "GMT+3" is only
  // shown, as the reference parser does.
  Time gmt = parse(kRFC1123, "Thu, 05 Mar 2026 14:07:09 GMT+3", utc);
  EXPECT_EQ(gmt.UTC().Hour(), 14);
  // The instant is 14:00 UTC and the zone adds three hours, so formatting shows 17 although the
  // text said 14. Such a time does not write back the text it was read from.
  EXPECT_EQ(gmt.Format("15 MST -0700"), "17 GMT+3 +0300");
  // A four-letter abbreviation with a small letter in it is accepted and kept as spelled, while
  // the all-lowercase cst is an error in the table of error texts.
  EXPECT_EQ(parse(kRFC1123, "Thu, 05 Mar 2026 14:07:09 ChST", utc).Format("MST"), "ChST");
}

TEST(Parse, ErrorTexts) {
  // Messages come in two shapes. A mismatch quotes the layout, the element that failed and the
  // text left at that point, so 2026-3-05 stops at "3-05" because 01 wants two digits. A value
  // that was read but is out of range, or that contradicts another field, gives just the text and
  // the reason: day 060 of 2024 is 29 February, so it clashes with both 1 March and 28 February.
  struct Case {
    std::string_view layout;
    std::string_view text;
    const char* want;
  } cases[] = {
      {kRFC3339, "x",
       R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {kRFC3339, "",
       R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {kRFC3339, "2026-02-03 10:00:00Z",
       R"(parsing time "2026-02-03 10:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 10:00:00Z" as "T")"},
      {kRFC3339, "2026-02-03T10:00:00+0800",
       R"(parsing time "2026-02-03T10:00:00+0800" as "2006-01-02T15:04:05Z07:00": cannot parse "+0800" as "Z07:00")"},
      {kRFC3339, "2026-13-01T00:00:00Z",
       R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {kRFC3339, "2026-02-30T00:00:00Z",
       R"(parsing time "2026-02-30T00:00:00Z": day out of range)"},
      {kRFC3339, "2026-02-03T25:00:00Z",
       R"(parsing time "2026-02-03T25:00:00Z": hour out of range)"},
      {kRFC3339, "2026-02-03T10:60:00Z",
       R"(parsing time "2026-02-03T10:60:00Z": minute out of range)"},
      {kRFC3339, "2026-02-03T10:00:61Z",
       R"(parsing time "2026-02-03T10:00:61Z": second out of range)"},
      {kRFC3339, "2026-02-03T10:00:00Zjunk",
       R"(parsing time "2026-02-03T10:00:00Zjunk": extra text: "junk")"},
      {kDateOnly, "2026-3-05",
       R"(parsing time "2026-3-05" as "2006-01-02": cannot parse "3-05" as "01")"},
      {kStampMilli, "Feb  3 04:05:06.78",
       R"(parsing time "Feb  3 04:05:06.78" as "Jan _2 15:04:05.000": cannot parse ".78" as ".000")"},
      {kKitchen, "1:30pm", R"(parsing time "1:30pm" as "3:04PM": cannot parse "pm" as "PM")"},
      {kKitchen, "13:30PM", R"(parsing time "13:30PM": hour out of range)"},
      {"2006-002", "2023-366", R"(parsing time "2023-366": day-of-year out of range)"},
      {"2006-01-02 002", "2024-03-01 060",
       R"(parsing time "2024-03-01 060": day-of-year does not match month)"},
      {"2006-01-02 002", "2024-02-28 060",
       R"(parsing time "2024-02-28 060": day-of-year does not match day)"},
      {"Mon 2006", "Thx 2026",
       R"(parsing time "Thx 2026" as "Mon 2006": cannot parse "Thx 2026" as "Mon")"},
      {"MST", "cst", R"(parsing time "cst" as "MST": cannot parse "cst" as "MST")"},
      // Bytes outside printable ASCII show as \x escapes; quotes and backslashes are escaped.
      {kDateOnly, "2026-01-0\xC3\xA9",
       R"(parsing time "2026-01-0\xc3\xa9" as "2006-01-02": cannot parse "0\xc3\xa9" as "02")"},
      {"\"2006\"", "\"20\\\"",
       R"(parsing time "\"20\\\"" as "\"2006\"": cannot parse "20\\\"" as "2006")"},
  };
  // The expected texts are raw strings, so a \xc3 there stands for four visible characters, while
  // in the input it is a single byte.
  for (const Case& c : cases) EXPECT_EQ(ParseErrText(c.layout, c.text), c.want) << c.text;

  Result<Time> t = Parse(kRFC3339, "2026-02-03T10:00:00+0800");
  ASSERT_FALSE(t.ok());
  // Looks up the concrete error type, so a caller can read the parts without taking the message
  // apart. The null check below must come first, as the accessors need an object.
  const ParseError* pe = As<ParseError>(t.err());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->layout(), kRFC3339);
  EXPECT_EQ(pe->value(), "2026-02-03T10:00:00+0800");
  // The two element fields hold the layout element that did not match and the remaining input
  // where matching stopped.
  EXPECT_EQ(pe->layout_elem(), "Z07:00");
  EXPECT_EQ(pe->value_elem(), "+0800");
}

// Every layout reads back what it writes (to the precision it shows).
TEST(Parse, RoundTripsFormat) {
  const Location shanghai = MustLoad("Asia/Shanghai");
  // The fraction uses eight digits after one leading zero, so a layout that lost or shifted digits
  // would not give the same instant back.
  const Time t = Date(2026, Month::kMarch, 5, 14, 7, 9, 12345678, shanghai);
  for (std::string_view layout :
       {kRFC3339, kRFC3339Nano, kRFC1123, kRFC1123Z, kRFC850, kRubyDate, kUnixDate,
        std::string_view("2006-01-02T15:04:05.000000000 Z07:00:00")}) {
    // The time's own zone is passed in, because the layouts that write just CST lose the offset;
    // read in UTC, that name would get offset zero and the instant would be eight hours off.
    Result<Time> back = ParseInLocation(layout, t.Format(layout), shanghai);
    ASSERT_TRUE(back.ok()) << layout << ": " << back.err().Message();
    // Layouts that show nanoseconds must return the exact instant; for the others the fraction was
    // never written, so the original is cut to the second before comparing.
    const nanoseconds precision = layout.find(".999999999") != std::string_view::npos ||
                                          layout.find(".000000000") != std::string_view::npos
                                      ? nanoseconds(1)
                                      : seconds(1);
    EXPECT_EQ(*back, t.Truncate(precision)) << layout;
    EXPECT_EQ(back->Format(layout), t.Format(layout)) << layout;
  }
}

// Zero needs no unit, and digits may be missing on one side of the point but not on both.
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so whole numbers have to stay
// integers. A fraction finer than a nanosecond is dropped: 0.8301034832854775807h is
// 2988372539827.719 ns and gives 2988372539827. The smallest value, one further from zero than the
// largest, is reachable only with the minus sign.
TEST(ParseDuration, Values) {
  struct Case {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"1478s", seconds(1478)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xC2\xB5s", microseconds(12)},  // micro sign
      {"12\xCE\xBCs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"1h2m3.5s", hours(1) + minutes(2) + milliseconds(3500)},
      {"300ms", milliseconds(300)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"0.3333333333333333333h", minutes(20)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds::max()},
      {"9223372036854775.807us", nanoseconds::max()},
      {"9223372036s854ms775us807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
      {"-9223372036854775.808us", nanoseconds::min()},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.err().Message();
    // Compares the tick counts as integers, so a mismatch prints both numbers.
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
}

// The text form of a duration reads back to the same duration.
TEST(ParseDuration, ReadsFormatDuration) {
  // The values cover zero, a negative amount below a microsecond, mixed units and both limits. The
  // minimum matters most, as its magnitude does not fit in a positive nanosecond count.
  for (nanoseconds d : std::initializer_list<nanoseconds>{
           nanoseconds(0), nanoseconds(1), nanoseconds(-999), microseconds(1500), milliseconds(1),
           seconds(90), hours(2) + minutes(3) + nanoseconds(7), -hours(100000), nanoseconds::max(),
           nanoseconds::min()}) {
    const std::string text = FormatDuration(d);
    Result<nanoseconds> back = ParseDuration(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.err().Message();
    EXPECT_EQ(back->count(), d.count()) << text;
  }
}

// A unit runs on until the next digit or point, so "1h 2m" reports the unit "h " with its space.
// Overflow is caught at each stage: 3000000h is 1.08e19 ns against a limit near 9.22e18, and
// 9223372036854ms775us808ns has parts that fit singly but a sum one above the maximum. Overflow
// gives the same message as malformed text.
TEST(ParseDuration, Errors) {
  struct Case {
    std::string_view text;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"x", R"(time: invalid duration "x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h1", R"(time: missing unit in duration "1h1")"},
      {"1\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1h 2m", R"(time: unknown unit "h " in duration "1h 2m")"},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> d = ParseDuration(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    // The input is quoted in the message with non-ASCII bytes shown as \x escapes, so the expected
    // raw strings spell those escapes out.
    EXPECT_EQ(d.err().Message(), c.want);
  }
}

}  // namespace
}  // namespace quelt
