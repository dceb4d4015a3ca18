/*
 * Answers a tool call with the current instant as indented JSON. Registration fixes the clock and
 * the cloud zone name; each call then reads the clock once, picks a zone from its context and
 * derives the date, time, offset and Unix fields from that one instant, so they cannot disagree
 * across midnight.
 */
#include "tools/now.h"

#include <cstdint>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

constexpr std::string_view kNowDescription =
    "Return the current time in the execution environment's timezone (TZ); cloud computers "
    "default to Asia/Shanghai, local turns use the device timezone. Output is the current instant "
    "in RFC3339 form (with timezone offset) plus local date, zone, and UTC offset fields. Use this "
    "when you need an absolute timestamp for filenames, log entries, scheduling, or to answer "
    "'what time / date is it?' \xE2\x80\x94 never guess from training-data context.";

constexpr std::string_view kNowSchema = R"({"properties":{},"type":"object"})";

constexpr std::string_view kDefaultCloudTimeZone = "Asia/Shanghai";

// The answer of now; members in key order.
struct nowResult {
  std::string Date;
  std::string Description;
  std::string RFC3339;
  std::string Time;
  std::string Timezone;
  int64_t Unix = 0;
  int64_t UnixMilli = 0;
  std::string UTCOffset;
  std::string Weekday;
};
// The test compares the whole text, so the order and key spelling listed here are part of the
// tool's answer.
QUELT_JSON_RECORD(nowResult, (Date, "date"), (Description, "description"), (RFC3339, "rfc3339"),
                  (Time, "time"), (Timezone, "timezone"), (Unix, "unix"), (UnixMilli, "unix_milli"),
                  (UTCOffset, "utc_offset"), (Weekday, "weekday"));

}  // namespace

std::string cloudTimeZoneFor(std::optional<std::string_view> tz) {
  if (tz) {
    // A blank TZ counts as unset. The name is not checked here: one that cannot be loaded only
    // shows up in the handler, which then falls back to UTC.
    std::string_view trimmed = TrimSpace(*tz);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kDefaultCloudTimeZone);
}

std::string CloudTimeZone() {
  // The static's initialiser runs once, even with concurrent callers, so later changes to TZ have
  // no effect.
  static const std::string zone = [] {
    const char* tz = std::getenv("TZ");
    return cloudTimeZoneFor(tz ? std::optional<std::string_view>(tz) : std::nullopt);
  }();
  return zone;
}

std::string formatUTCOffset(int offset_seconds) {
  // The sign is kept apart from the digits because a zero hour cannot carry it: -1800 must give
  // "-00:30". For -12600 the digits come from 12600 / 3600 = 3 and 1800 / 60 = 30, giving
  // "-03:30".
  const char* sign = offset_seconds < 0 ? "-" : "+";
  // Widened before negation, since the lowest int has no positive counterpart.
  const int64_t abs = offset_seconds < 0 ? -int64_t{offset_seconds} : offset_seconds;
  return Sprintf("%s%02d:%02d", sign, abs / 3600, (abs % 3600) / 60);
}

ToolFunc nowHandler(std::function<Time()> clock, std::string cloud_zone) {
  return [clock = std::move(clock), cloud_zone = std::move(cloud_zone)](
             const Context& ctx, const ToolArguments&) -> TextResult {
    const Time instant = clock();
    Location loc = Location::Local();
    // The decision is made per call, so one registered handler serves both cloud and local runs.
    if (SandboxWorkspaceFromContext(ctx)) {
      quelt::Result<Location> cloud = LoadLocation(cloud_zone);
      loc = cloud.ok() ? *cloud : Location::UTC();
    }
    const Time local = instant.In(loc);
    const auto [abbreviation, offset] = local.Zone();
    nowResult result;
    result.Date = local.Format(kDateOnly);
    result.Time = local.Format(kTimeOnly);
    result.Timezone = abbreviation;
    result.UTCOffset = formatUTCOffset(offset);
    result.Description =
        Sprintf("%s %s (UTC%s)", local.Format(kDateTime), abbreviation, result.UTCOffset);
    result.RFC3339 = local.Format(kRFC3339);
    result.Unix = local.Unix();
    result.UnixMilli = local.UnixMilli();
    result.Weekday = WeekdayName(local.Weekday());
    quelt::Result<std::string> text = json::MarshalIndent(result, "", "  ");
    if (!text.ok()) return {"", text.err()};
    return {std::move(*text), Error()};
  };
}

void RegisterNow(Registry& registry) {
  registry.Module(CoreModule)
      .RegisterReadOnly("now", std::string(kNowDescription),
                        json::RawMessage(std::string(kNowSchema)),
                        nowHandler([] { return Time::Now(); }, CloudTimeZone()));
}

}  // namespace quelt::tools
