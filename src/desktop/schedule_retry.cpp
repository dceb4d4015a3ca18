/*
 * Computes the values the schedule store writes and compares, from texts and instants handed in.
 * Text fields are folded into a small set of stored forms, and nextScheduleRun combines clock,
 * cadence and zone into one instant. Zone lookups go through a process-wide cache behind a mutex,
 * the one state kept here. Both history functions rely on the same normalisation, so an appended
 * run joins a list already free of duplicate sessions.
 */
#include "desktop/schedule_retry.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/time.h"

namespace quelt::desktop {
namespace {

// Zones are loaded once per name: the next occurrence is computed on every listing and claim.
std::optional<Location> cachedZone(std::string_view name) {
  // The mutex and the map are never deleted, so a call during static destruction still finds them
  // alive.
  static std::mutex* mu = new std::mutex;
  static auto* cache = new std::map<std::string, std::optional<Location>, std::less<>>;
  std::lock_guard guard(*mu);
  if (auto it = cache->find(name); it != cache->end()) return it->second;
  std::optional<Location> loc;
  if (Result<Location> loaded = LoadLocation(name); loaded.ok()) loc = *loaded;
  // A failed load is cached as an empty optional too, so a name that failed once keeps failing
  // until the process restarts.
  cache->emplace(std::string(name), loc);
  return loc;
}

std::string padTwo(std::string_view part) {
  std::string out(part);
  while (out.size() < 2) out.insert(out.begin(), '0');
  return out;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "H:MM" or "HH:MM" with hours 0-23 and minutes 00-59; anything else is 09:00.
std::pair<int, int> parseClock(std::string_view clock) {
  size_t colon = clock.find(':');
  if (colon == std::string_view::npos) return {9, 0};
  std::string_view h = clock.substr(0, colon), m = clock.substr(colon + 1);
  // An empty hour fails allDigits, and no more than two digits reach stoi, so it cannot throw.
  if (h.size() > 2 || m.size() != 2 || !allDigits(h) || !allDigits(m)) return {9, 0};
  int hour = std::stoi(std::string(h)), minute = std::stoi(std::string(m));
  if (hour > 23 || minute > 59) return {9, 0};
  return {hour, minute};
}

}  // namespace

std::string normalizeCadence(std::string_view cadence) {
  std::string c = ToLower(TrimSpace(cadence));
  if (c == "once" || c == "daily" || c == "weekly") return c;
  return "daily";
}

std::string normalizeClock(std::string_view clock) {
  std::string_view text = TrimSpace(clock);
  size_t first = text.find(':');
  if (first == std::string_view::npos) return "09:00";
  std::string_view rest = text.substr(first + 1);
  // The text is cut at the second colon: "7:5:30" becomes "07:05".
  return padTwo(text.substr(0, first)) + ":" + padTwo(rest.substr(0, rest.find(':')));
}

std::string normalizeStoredPermissionMode(std::string_view mode) {
  std::string_view m = TrimSpace(mode);
  if (m == "confirm" || m == "readonly") return std::string(m);
  return "full";
}

Error validateScheduleTimeZone(std::string_view zone) {
  if (zone.empty()) return Error();
  if (zone == "Local" || !cachedZone(zone)) {
    return Errorf("%w: %q", ErrInvalidScheduleTimeZone, std::string(zone));
  }
  return Error();
}

int64_t nextScheduleRun(int64_t reference, const tools::Schedule& schedule) {
  Location loc = Location::Local();
  // An empty zone is the local zone; it must not reach LoadLocation, which reads "" as UTC.
  if (!schedule.TimeZone.empty()) {
    if (std::optional<Location> z = cachedZone(schedule.TimeZone)) loc = *z;
  }
  auto [hour, minute] = parseClock(schedule.Time);
  const Time ref = Time::UnixMilli(reference).In(loc);
  Time day = ref;
  if (schedule.Cadence == "weekly" && schedule.NextRunAt > 0) {
    int target = static_cast<int>(Time::UnixMilli(schedule.NextRunAt).In(loc).Weekday());
    int have = static_cast<int>(ref.Weekday());
    // Days forward to the target weekday, 0 to 6; adding 7 keeps the remainder from going
    // negative. With target 1 and have 5, (1 - 5 + 7) % 7 = 3.
    day = ref.AddDate(0, 0, (target - have + 7) % 7);
  }
  Time candidate = Date(day.Year(), day.Month(), day.Day(), hour, minute, 0, 0, loc);
  if (candidate.After(ref)) return candidate.UnixMilli();
  // The candidate is at or before the reference, so it moves on by a full period: at exactly 09:00
  // a daily 09:00 schedule gives tomorrow. Cadence "once" also steps by one day.
  return candidate.AddDate(0, 0, schedule.Cadence == "weekly" ? 7 : 1).UnixMilli();
}

int64_t scheduleRetryDelay(int64_t retry_count) {
  switch (retry_count) {
    case 0:
      return 60'000;
    case 1:
      return 300'000;
    case 2:
      return 900'000;
    // Negative counts land here too, which is why FinishScheduleAttempt raises them to 0 before
    // asking.
    default:
      return 0;
  }
}

std::vector<tools::ScheduleRun> normalizeScheduleRunHistory(
    const std::vector<tools::ScheduleRun>& history, std::string_view last_session_id,
    int64_t last_run_at) {
  std::vector<tools::ScheduleRun> out;
  std::set<std::string, std::less<>> seen;
  for (const tools::ScheduleRun& entry : history) {
    std::string session(TrimSpace(entry.SessionID));
    if (session.empty() || seen.contains(session)) continue;
    seen.insert(session);
    tools::ScheduleRun kept = entry;
    kept.SessionID = session;
    if (TrimSpace(kept.Status).empty()) kept.Status = "done";
    out.push_back(std::move(kept));
  }
  std::string last(TrimSpace(last_session_id));
  if (!last.empty() && !seen.contains(last)) {
    // appendScheduleRunHistory keeps the newest run first, so a missing last session also goes to
    // the front.
    out.insert(out.begin(),
               tools::ScheduleRun{.SessionID = last, .FinishedAt = last_run_at, .Status = "done"});
  }
  return out;
}

std::vector<tools::ScheduleRun> appendScheduleRunHistory(
    const std::vector<tools::ScheduleRun>& history, const tools::ScheduleRun& run) {
  if (TrimSpace(run.SessionID).empty()) return normalizeScheduleRunHistory(history, "", 0);
  // StartedAt falls back to FinishedAt, because ScheduleRunStopped would count a start of 0 as
  // before any stop.
  tools::ScheduleRun entry{.RunID = run.RunID,
                           .SessionID = run.SessionID,
                           .StartedAt = run.StartedAt != 0 ? run.StartedAt : run.FinishedAt,
                           .FinishedAt = run.FinishedAt,
                           .Status = TrimSpace(run.Status).empty() ? "done" : run.Status,
                           .Error = run.Error};
  std::vector<tools::ScheduleRun> out{entry};
  for (tools::ScheduleRun& old : normalizeScheduleRunHistory(history, "", 0)) {
    if (old.SessionID != entry.SessionID) out.push_back(std::move(old));
  }
  return out;
}

tools::Schedule normalizeScheduleForRead(tools::Schedule s) {
  if (!s.ActiveRunID.empty()) s.Status = "running";
  s.PermissionMode = normalizeStoredPermissionMode(s.PermissionMode);
  s.RunHistory = normalizeScheduleRunHistory(s.RunHistory, s.LastRunSessionID, s.LastRunAt);
  if (scheduleArchived(s)) {
    s.Archived = true;
    s.NextRunAt = 0;
    s.RetryAt = 0;
  }
  return s;
}

int64_t scheduleDueTime(const tools::Schedule& s) {
  // When both times are equal the result is that same instant, and ClaimScheduleRun then treats
  // the claim as a retry.
  if (s.RetryAt > 0 && (s.NextRunAt == 0 || s.NextRunAt > s.RetryAt)) return s.RetryAt;
  return s.NextRunAt;
}

}  // namespace quelt::desktop
