/*
 * Reads settings through a lookup function, so callers can supply a source other than the process
 * environment. The helpers differ mainly in how they treat a variable that is set but empty: some
 * skip it, others let it clear the field.
 */
#include "config/env_reading.h"

#include "base/file.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace quelt::config {

EnvLookup ProcessEnv() {
  return [](std::string_view name) { return LookupEnv(name); };
}

namespace internal {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::optional<std::string> LookupNonEmpty(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The first non-empty value wins. If there is none, a name that is set but empty yields an empty
// text, and nullopt means that no name is set.
std::optional<std::string> LookupFirst(const EnvLookup& env,
                                       std::initializer_list<std::string_view> names) {
  std::optional<std::string> found;
  for (std::string_view name : names) {
    std::optional<std::string> v = env(name);
    if (!v) continue;
    if (!v->empty()) return v;
    found = std::string();
  }
  return found;
}

void ReadRaw(const EnvLookup& env, std::initializer_list<std::string_view> names,
             std::string& field) {
  for (std::string_view name : names) {
    if (std::optional<std::string> v = LookupNonEmpty(env, name)) {
      field = std::move(*v);
      return;
    }
  }
}

// An empty variable clears the field, unlike in ReadRaw. A value of blanks ends the search and
// also clears it.
void ReadTrimmed(const EnvLookup& env, std::initializer_list<std::string_view> names,
                 std::string& field) {
  if (std::optional<std::string> v = LookupFirst(env, names)) field = Trimmed(*v);
}

// Unset, unparsable or below `min` leaves the field unchanged.
void ReadInt(const EnvLookup& env, std::string_view name, int64_t min, int64_t& field) {
  std::optional<std::string> v = env(name);
  if (!v) return;
  Result<int64_t> n = ParseInt(*v, 10, 64);
  if (n.ok() && n.value() >= min) field = n.value();
}

std::string TrimmedEnv(const EnvLookup& env, std::string_view name) {
  return Trimmed(env(name).value_or(""));
}

// Trims before testing, so a blank value falls through to the next name.
std::string FirstTrimmed(const EnvLookup& env, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    std::string v = TrimmedEnv(env, name);
    if (!v.empty()) return v;
  }
  return {};
}

std::string TrimmedOr(const EnvLookup& env, std::string_view name, std::string_view fallback) {
  std::string v = TrimmedEnv(env, name);
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace internal
}  // namespace quelt::config
