// How the configuration reads the environment: the injectable lookup every reader takes, and the
// package's shared reading rules. Everything in namespace internal is for this package's readers
// only.
//
// The readers share one convention: an unset variable leaves its field as it is, and a malformed
// number is ignored so that the default stays. Reading never fails.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"

namespace quelt::config {

// Looks up one environment variable: nullopt when it is unset. Tests pass a map-backed lookup so
// that the process environment is never changed.
using quelt::EnvLookup;
// The real process environment.
EnvLookup ProcessEnv();

namespace internal {

std::string Trimmed(std::string_view s);

// The value of a variable that is set and not empty; nullopt otherwise, so that an empty value
// counts as unset.
std::optional<std::string> LookupNonEmpty(const EnvLookup& env, std::string_view name);

// The first variable of the chain that is set and not empty; a later name is read only when
// the one before it is unset or empty. "" when some name was set but all were empty, nullopt
// when none was set at all.
std::optional<std::string> LookupFirst(const EnvLookup& env,
                                       std::initializer_list<std::string_view> names);

// The first set, non-empty value of the chain stored exactly as set; an unset or empty chain
// leaves the field alone.
void ReadRaw(const EnvLookup& env, std::initializer_list<std::string_view> names,
             std::string& field);

// The trimmed value of the first set, non-empty variable of the chain, stored even when it
// trims to nothing; a chain that is set but empty stores "", an unset chain leaves the field
// alone.
void ReadTrimmed(const EnvLookup& env, std::initializer_list<std::string_view> names,
                 std::string& field);

// A signed decimal integer at or above min; anything malformed or out of bounds is ignored so
// that the default stays.
void ReadInt(const EnvLookup& env, std::string_view name, int64_t min, int64_t& field);

// The trimmed value of a variable, "" when unset.
std::string TrimmedEnv(const EnvLookup& env, std::string_view name);

// The first non-empty trimmed value among the variables; "" when all are empty.
std::string FirstTrimmed(const EnvLookup& env, std::initializer_list<std::string_view> names);

// The trimmed value of a variable, or fallback when that is empty.
std::string TrimmedOr(const EnvLookup& env, std::string_view name, std::string_view fallback);

}  // namespace internal
}  // namespace quelt::config
