// Time zones: fixed offsets, zones of the system tzdata (through the date library) and the POSIX
// TZ rules that extend a tzdata zone past its last listed transition.
#include <date/tz.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "base/time_internal.h"

namespace quelt {
namespace time_detail {
namespace {

constexpr const char* kZoneInfoDir = "/usr/share/zoneinfo/";

// ---- Zone rules written in the POSIX TZ form (the footer of a tzdata file), which give the
// offsets after the file's last listed transition.

struct PosixRule {
  enum Kind { kJulian, kDayOfYear, kMonthWeekDay } kind = kJulian;
  int day = 0;
  int week = 0;
  int mon = 0;
  int time = 0;  // seconds after local midnight
};

struct PosixTz {
  std::string std_name, dst_name;
  int std_offset = 0, dst_offset = 0;  // east of UTC
  bool has_dst = false;
  PosixRule start, end;
};

bool PosixName(std::string_view& s, std::string& name) {
  if (s.empty()) return false;
  if (s[0] == '<') {
    size_t close = s.find('>');
    if (close == std::string_view::npos) return false;
    name = std::string(s.substr(1, close - 1));
    s.remove_prefix(close + 1);
    return true;
  }
  size_t i = 0;
  while (i < s.size() && std::string_view("0123456789,-+").find(s[i]) == std::string_view::npos) {
    ++i;
  }
  if (i < 3) return false;
  name = std::string(s.substr(0, i));
  s.remove_prefix(i);
  return true;
}

bool PosixNum(std::string_view& s, int min, int max, int& out) {
  size_t i = 0;
  int num = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    num = num * 10 + (s[i] - '0');
    if (num > max) return false;
    ++i;
  }
  if (i == 0 || num < min) return false;
  s.remove_prefix(i);
  out = num;
  return true;
}

// "[+-]hh[:mm[:ss]]", in seconds west of UTC as written.
bool PosixOffset(std::string_view& s, int& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int hours = 0, mins = 0, secs = 0;
  if (!PosixNum(s, 0, 24 * 7, hours)) return false;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!PosixNum(s, 0, 59, mins)) return false;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      if (!PosixNum(s, 0, 59, secs)) return false;
    }
  }
  int off = static_cast<int>(hours * kSecondsPerHour + mins * kSecondsPerMinute + secs);
  out = neg ? -off : off;
  return true;
}

bool PosixRuleOf(std::string_view& s, PosixRule& r) {
  if (s.empty()) return false;
  if (s[0] == 'J') {
    s.remove_prefix(1);
    r.kind = PosixRule::kJulian;
    if (!PosixNum(s, 1, 365, r.day)) return false;
  } else if (s[0] == 'M') {
    s.remove_prefix(1);
    r.kind = PosixRule::kMonthWeekDay;
    if (!PosixNum(s, 1, 12, r.mon) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!PosixNum(s, 1, 5, r.week) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!PosixNum(s, 0, 6, r.day)) return false;
  } else {
    r.kind = PosixRule::kDayOfYear;
    if (!PosixNum(s, 0, 365, r.day)) return false;
  }
  r.time = 2 * kSecondsPerHour;
  if (s.empty() || s[0] != '/') return true;
  s.remove_prefix(1);
  return PosixOffset(s, r.time);
}

std::optional<PosixTz> ParsePosixTz(std::string_view s) {
  PosixTz tz;
  if (!PosixName(s, tz.std_name) || !PosixOffset(s, tz.std_offset)) return std::nullopt;
  tz.std_offset = -tz.std_offset;
  if (s.empty() || s[0] == ',') return tz;
  if (!PosixName(s, tz.dst_name)) return std::nullopt;
  if (s.empty() || s[0] == ',') {
    tz.dst_offset = tz.std_offset + static_cast<int>(kSecondsPerHour);
  } else {
    if (!PosixOffset(s, tz.dst_offset)) return std::nullopt;
    tz.dst_offset = -tz.dst_offset;
  }
  if (s.empty()) s = ",M3.2.0,M11.1.0";  // the default rules of tzcode
  if (s[0] != ',' && s[0] != ';') return std::nullopt;
  s.remove_prefix(1);
  if (!PosixRuleOf(s, tz.start) || s.empty() || s[0] != ',') return std::nullopt;
  s.remove_prefix(1);
  if (!PosixRuleOf(s, tz.end) || !s.empty()) return std::nullopt;
  tz.has_dst = true;
  return tz;
}

// Seconds after the start of year at which rule r takes effect, in UTC given offset off.
int64_t PosixRuleTime(int64_t year, const PosixRule& r, int off) {
  int64_t s = 0;
  switch (r.kind) {
    case PosixRule::kJulian:
      s = (r.day - 1) * kSecondsPerDay;
      if (IsLeap(year) && r.day >= 60) s += kSecondsPerDay;
      break;
    case PosixRule::kDayOfYear:
      s = r.day * kSecondsPerDay;
      break;
    case PosixRule::kMonthWeekDay: {
      // Weekday of the first of the month, then the week-th such weekday (5 = the last).
      int64_t first = DaysFromCivil(year, r.mon, 1);
      int dow = static_cast<int>(FloorMod(first + 4, 7));
      int d = r.day - dow;
      if (d < 0) d += 7;
      for (int i = 1; i < r.week; ++i) {
        if (d + 7 >= DaysIn(r.mon, year)) break;
        d += 7;
      }
      d += kDaysBefore[r.mon - 1];
      if (IsLeap(year) && r.mon > 2) ++d;
      s = d * kSecondsPerDay;
      break;
    }
  }
  return s + r.time - off;
}

ZoneInfo PosixLookup(const PosixTz& tz, int64_t last_tx, int64_t sec) {
  if (!tz.has_dst) return {tz.std_name, tz.std_offset, last_tx, kOmega};
  CivilDate cd = CivilFromDays(FloorDiv(sec, kSecondsPerDay));
  int64_t year_start = DaysFromCivil(cd.year, 1, 1) * kSecondsPerDay;
  int64_t ysec = sec - year_start;
  int64_t start = PosixRuleTime(cd.year, tz.start, tz.std_offset);
  int64_t end = PosixRuleTime(cd.year, tz.end, tz.dst_offset);
  std::string std_name = tz.std_name, dst_name = tz.dst_name;
  int std_offset = tz.std_offset, dst_offset = tz.dst_offset;
  // Southern hemisphere: daylight time spans the turn of the year.
  if (end < start) {
    std::swap(start, end);
    std::swap(std_name, dst_name);
    std::swap(std_offset, dst_offset);
  }
  // The spans of the last years a Time holds reach past int64; they stop at its end.
  if (ysec < start) return {std_name, std_offset, year_start, SatAdd(year_start, start)};
  if (ysec >= end) {
    return {std_name, std_offset, SatAdd(year_start, end),
            SatAdd(year_start, 365 * kSecondsPerDay)};
  }
  return {dst_name, dst_offset, SatAdd(year_start, start), SatAdd(year_start, end)};
}

// The POSIX rule at the end of a version 2+ tzdata file, if it has one.
std::optional<PosixTz> ReadFooter(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > (1 << 20)) break;
  }
  ::close(fd);
  if (data.size() < 6 || data.compare(0, 4, "TZif") != 0 || data[4] < '2') return std::nullopt;
  if (data.back() != '\n') return std::nullopt;
  size_t open = data.rfind('\n', data.size() - 2);
  if (open == std::string::npos) return std::nullopt;
  std::string_view footer(data.data() + open + 1, data.size() - open - 2);
  for (char c : footer) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      return std::nullopt;
    }
  }
  if (footer.empty()) return std::nullopt;
  return ParsePosixTz(footer);
}

}  // namespace

// One time zone: a fixed offset, or the transitions of a tzdata zone (through the date library)
// followed by the zone's POSIX rule for times after its last listed transition.
class Zone {
 public:
  static std::shared_ptr<const Zone> Fixed(std::string name, std::string abbrev, int offset) {
    auto z = std::make_shared<Zone>();
    z->name_ = std::move(name);
    z->abbrev_ = std::move(abbrev);
    z->offset_ = offset;
    return z;
  }
  static std::shared_ptr<const Zone> Tz(std::string name, const date::time_zone* tz,
                                        std::optional<PosixTz> extend) {
    auto z = std::make_shared<Zone>();
    z->name_ = std::move(name);
    z->tz_ = tz;
    z->extend_ = std::move(extend);
    return z;
  }

  const std::string& name() const { return name_; }

  ZoneInfo Lookup(int64_t unix) const {
    if (!tz_) return {abbrev_, offset_, kAlpha, kOmega};
    // Beyond this span every zone is in its first or last state; keeps the library's
    // arithmetic far from overflow.
    constexpr int64_t kSpan = int64_t{1} << 39;
    const int64_t clamped = std::clamp(unix, -kSpan, kSpan);
    ZoneInfo out;
    try {
      date::sys_info info = tz_->get_info(date::sys_seconds(std::chrono::seconds(clamped)));
      out.name = info.abbrev;
      out.offset = static_cast<int>(info.offset.count());
      out.start = info.begin.time_since_epoch().count();
      out.end = info.end.time_since_epoch().count();
    } catch (...) {
      return {"UTC", 0, kAlpha, kOmega};
    }
    const bool first = out.start <= -kSpan;
    const bool last = out.end >= kSpan;
    if (last && !first && extend_) return PosixLookup(*extend_, out.start, unix);
    if (first) out.start = kAlpha;
    if (last) out.end = kOmega;
    return out;
  }

  // The offset of the zone abbreviation name near unix: first a state of that name in effect
  // at the wall time read with its offset, else any nearby state of that name.
  std::optional<int> LookupName(std::string_view name, int64_t unix) const {
    std::vector<ZoneInfo> near;
    near.push_back(Lookup(unix));
    for (int i = 0; i < 3 && near.back().start != kAlpha; ++i) {
      near.push_back(Lookup(near.back().start - 1));
    }
    ZoneInfo later = near.front();
    for (int i = 0; i < 3 && later.end != kOmega; ++i) {
      later = Lookup(later.end);
      near.push_back(later);
    }
    for (const ZoneInfo& z : near) {
      if (z.name != name) continue;
      ZoneInfo at = Lookup(SatAdd(unix, -z.offset));
      if (at.name == name) return at.offset;
    }
    for (const ZoneInfo& z : near) {
      if (z.name == name) return z.offset;
    }
    return std::nullopt;
  }

 private:
  std::string name_;
  std::string abbrev_;
  int offset_ = 0;
  const date::time_zone* tz_ = nullptr;
  std::optional<PosixTz> extend_;
};

ZoneInfo LookupAt(const Location& loc, int64_t unix) {
  if (const Zone* z = Access::ZoneOf(loc)) return z->Lookup(unix);
  return {"UTC", 0, kAlpha, kOmega};
}

std::optional<int> LookupNameAt(const Location& loc, std::string_view name, int64_t unix) {
  if (const Zone* z = Access::ZoneOf(loc)) return z->LookupName(name, unix);
  return std::nullopt;
}

namespace {

std::shared_ptr<const Zone> LoadTzZone(const std::string& display_name, const std::string& tz,
                                       const std::string& file) {
  try {
    const date::time_zone* z = date::locate_zone(tz);
    return Zone::Tz(display_name, z, ReadFooter(file));
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<const Zone> LoadLocalZone(const char* env) {
  std::shared_ptr<const Zone> z;
  if (!env) {
    try {
      z = Zone::Tz("Local", date::current_zone(), ReadFooter("/etc/localtime"));
    } catch (...) {
    }
  } else {
    std::string tz = env;
    if (!tz.empty() && tz[0] == ':') tz.erase(0, 1);
    const std::string dir = kZoneInfoDir;
    if (tz == "/etc/localtime") {
      try {
        z = Zone::Tz("Local", date::current_zone(), ReadFooter(tz));
      } catch (...) {
      }
    } else if (tz.compare(0, dir.size(), dir) == 0) {
      z = LoadTzZone(tz, tz.substr(dir.size()), tz);
    } else if (!tz.empty() && tz[0] != '/' && tz != "UTC") {
      z = LoadTzZone(tz, tz, dir + tz);
    }
  }
  if (!z) z = Zone::Fixed("UTC", "UTC", 0);
  return z;
}

const std::shared_ptr<const Zone>& LocalZonePtr() {
  // Never destroyed: a log line written during exit still formats local time.
  static const std::shared_ptr<const Zone>& local =
      *new std::shared_ptr<const Zone>(LoadLocalZone(std::getenv("TZ")));
  return local;
}

}  // namespace

Location LocalFromTZ(const char* tz) { return Access::MakeLocation(LoadLocalZone(tz)); }

}  // namespace time_detail

// ---- Location

Location Location::UTC() { return Location(); }

Location Location::Local() { return Location(time_detail::LocalZonePtr()); }

std::string Location::String() const { return zone_ ? zone_->name() : "UTC"; }

Result<Location> LoadLocation(std::string_view name) {
  if (name.empty() || name == "UTC") return Location::UTC();
  if (name == "Local") return Location::Local();
  const std::string text(name);
  if (name[0] == '/' || name[0] == '\\' || name.find("..") != std::string_view::npos) {
    return NewError("time: invalid location name");
  }
  // Never destroyed, like every process-wide service: exit-time code may still load a zone.
  using Cache = std::map<std::string, std::shared_ptr<const time_detail::Zone>, std::less<>>;
  static std::mutex& mu = *new std::mutex;
  static Cache& cache = *new Cache;
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = cache.find(name); it != cache.end()) return Location(it->second);
  auto zone = time_detail::LoadTzZone(text, text, time_detail::kZoneInfoDir + text);
  if (!zone) return NewError("unknown time zone " + text);
  cache.emplace(text, zone);
  return Location(std::move(zone));
}

Location FixedZone(std::string_view name, int offset_seconds) {
  return Location(time_detail::Zone::Fixed(std::string(name), std::string(name), offset_seconds));
}

}  // namespace quelt
