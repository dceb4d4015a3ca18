/*
 * Runs the now handler with a fixed instant in place of the clock, so expected texts can be
 * written out in full. One cloud answer is compared as a whole, other zones field by field, and
 * the last tests go through a registry to check how the tool is registered.
 */
#include "tools/now.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

// The handler only asks whether a workspace is present, so a null one is enough to select the
// cloud branch.
Context CloudRun() {
  return WithSandboxWorkspace(Background(), std::make_shared<testing::NullWorkspace>());
}

// 2026-12-18T06:07:08.123Z, a Friday.
Time Instant() { return Time::UnixMilli(1797574028123); }

// EXPECT is used because ASSERT needs a function returning void.
std::string AskNow(std::string zone, const Context& ctx, Time at = Instant()) {
  TextResult out = nowHandler([at] { return at; }, std::move(zone))(ctx, ToolArguments("{}"));
  EXPECT_TRUE(out.err.ok());
  return out.text;
}

TEST(NowTest, CloudRunReportsTheCloudZone) {
  // 06:07:08 UTC plus eight hours is 14:07:08. The raw string also pins the key order and the
  // two-space indentation.
  EXPECT_EQ(AskNow(cloudTimeZoneFor(std::nullopt), CloudRun()), R"json({
  "date": "2026-12-18",
  "description": "2026-12-18 14:07:08 CST (UTC+08:00)",
  "rfc3339": "2026-12-18T14:07:08+08:00",
  "time": "14:07:08",
  "timezone": "CST",
  "unix": 1797574028,
  "unix_milli": 1797574028123,
  "utc_offset": "+08:00",
  "weekday": "Friday"
})json");
}

TEST(NowTest, ZoneNamesAndFallbacks) {
  struct Case {
    std::string zone;
    std::string rfc3339, offset, abbreviation, weekday;
  };
  // The second row covers the UTC fallback. St_Johns takes off three and a half hours, 06:07:08 to
  // 02:37:08; Pago_Pago takes off eleven and lands on the previous day, hence Thursday.
  const Case cases[] = {
      {"UTC", "2026-12-18T06:07:08Z", "+00:00", "UTC", "Friday"},
      {"No/Such_Zone", "2026-12-18T06:07:08Z", "+00:00", "UTC", "Friday"},
      {"America/St_Johns", "2026-12-18T02:37:08-03:30", "-03:30", "NST", "Friday"},
      {"Pacific/Kiritimati", "2026-12-18T20:07:08+14:00", "+14:00", "+14", "Friday"},
      {"Pacific/Pago_Pago", "2026-12-17T19:07:08-11:00", "-11:00", "SST", "Thursday"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    json::Value doc;
    ASSERT_TRUE(json::Unmarshal(AskNow(c.zone, CloudRun()), &doc).ok());
    EXPECT_EQ(doc.at("rfc3339"), c.rfc3339);
    EXPECT_EQ(doc.at("utc_offset"), c.offset);
    EXPECT_EQ(doc.at("timezone"), c.abbreviation);
    EXPECT_EQ(doc.at("weekday"), c.weekday);
    // Equal in every row: the zone changes how the instant is written, not the instant.
    EXPECT_EQ(doc.at("unix"), 1797574028);
  }
}

TEST(NowTest, LocalRunUsesTheProcessZone) {
  // Without a sandbox workspace the cloud zone is not consulted.
  const Time local = Instant().In(Location::Local());
  // Expectations are computed from the process's own zone, so the test does not depend on the
  // machine's setting.
  const auto [abbreviation, offset] = local.Zone();
  json::Value doc;
  ASSERT_TRUE(json::Unmarshal(AskNow("Asia/Shanghai", Background()), &doc).ok());
  EXPECT_EQ(doc.at("rfc3339"), local.Format(kRFC3339));
  EXPECT_EQ(doc.at("timezone"), abbreviation);
  EXPECT_EQ(doc.at("utc_offset"), formatUTCOffset(offset));
  EXPECT_EQ(doc.at("date"), local.Format(kDateOnly));
}

TEST(NowTest, CloudZoneNameAndOffsetText) {
  EXPECT_EQ(cloudTimeZoneFor(std::nullopt), "Asia/Shanghai");
  EXPECT_EQ(cloudTimeZoneFor(" \t"), "Asia/Shanghai");
  EXPECT_EQ(cloudTimeZoneFor(" Europe/Berlin\n"), "Europe/Berlin");
  // The -59 row shows that leftover seconds are dropped while the minus sign stays.
  const std::pair<int, std::string> offsets[] = {
      {28800, "+08:00"}, {-12600, "-03:30"}, {0, "+00:00"}, {50400, "+14:00"}, {-59, "-00:00"}};
  for (const auto& [seconds, text] : offsets) EXPECT_EQ(formatUTCOffset(seconds), text);
}

TEST(NowTest, RegistersAsReadOnlyCoreTool) {
  auto r = testing::NewTestRegistry();
  RegisterNow(*r);
  auto entry = r->toolSnapshot("now");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->options.module.name, "agent");
  EXPECT_TRUE(entry->options.ReadOnly);
  EXPECT_FALSE(entry->options.Deferred);
  EXPECT_EQ(entry->def.Function.Parameters.bytes, R"({"properties":{},"type":"object"})");
  // The last argument is not JSON, yet a full answer is expected, as the handler never reads its
  // arguments.
  TextResult out = r->Execute(CloudRun(), "now", "ignored");
  json::Value doc;
  ASSERT_TRUE(json::Unmarshal(out.text, &doc).ok()) << out.text;
  EXPECT_TRUE(doc.contains("unix_milli"));
}

TEST(NowTest, EveryRegistryHasNowAndContextRemaining) {
  // No RegisterNow call here: building a registry must be enough.
  auto r = NewRegistry("", "/work", {WithoutHostPersistence()});
  EXPECT_TRUE(r->HasRegisteredTool("now"));
  EXPECT_TRUE(r->HasRegisteredTool("get_context_remaining"));
}

}  // namespace
}  // namespace quelt::tools
