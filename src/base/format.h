// Sprintf with the verbs of the system's message texts (%s %q %d %v %w %x %X %t %f %g %e %c %%),
// flags (- + # space 0), width and precision, matching the output of the Go-style formatting the
// texts were written for: %q is a double-quoted Go-escaped string, %v of a duration is "5m0s",
// %v of a list is "[a b]", a verb that does not fit its argument prints "%!d(string=x)".
// Widths and precisions are bounded at 10^6: a `*` argument that is missing, not an integer or
// beyond the bound writes "%!(BADWIDTH)" or "%!(BADPREC)", and a longer literal number ends the
// directive as "%!(NOVERB)". %+v adds no sign to numbers.
//
// Arguments are converted to `FmtArg` at the call: integers, floats, bool, strings, Error,
// std::chrono durations, std::optional (nullopt prints "<nil>"), vectors, byte vectors,
// enums (as their number) and any type with a `String()` method.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace quelt {

// One formatting argument. Strings are viewed, not copied: a FmtArg lives only for one call.
struct FmtArg {
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kBytes, kError, kDuration, kList };
  Kind kind = Kind::kNil;
  const char* type_name = "";  // the argument's type as a bad-verb text shows it ("int")
  bool b = false;
  int64_t i = 0;  // kInt; nanoseconds for kDuration
  uint64_t u = 0;
  double f = 0;
  bool is_float32 = false;
  std::string_view s;  // kString, kBytes
  std::string owned;   // text of a String() method, or of an Error
  bool is_stringer = false;
  std::vector<FmtArg> list;
};

namespace fmt_detail {

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
constexpr const char* IntName() {
  if constexpr (std::is_same_v<T, int>)
    return "int";
  else if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>)
    return "int64";
  else if constexpr (std::is_same_v<T, short>)
    return "int16";
  else if constexpr (std::is_same_v<T, signed char>)
    return "int8";
  else if constexpr (std::is_same_v<T, unsigned>)
    return "uint";
  else if constexpr (std::is_same_v<T, unsigned long> || std::is_same_v<T, unsigned long long>)
    return "uint64";
  else if constexpr (std::is_same_v<T, unsigned short>)
    return "uint16";
  else if constexpr (std::is_same_v<T, unsigned char>)
    return "uint8";
  else
    return "int";
}

}  // namespace fmt_detail

template <class T>
FmtArg ToFmtArg(const T& v) {
  using D = std::decay_t<T>;
  FmtArg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Kind::kBool;
    a.type_name = "bool";
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FmtArg::Kind::kString;
    a.type_name = "string";
    a.s = std::string_view(&v, 1);
  } else if constexpr (std::is_enum_v<D>) {
    return ToFmtArg(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::Kind::kInt;
    a.type_name = fmt_detail::IntName<D>();
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::Kind::kUint;
    a.type_name = fmt_detail::IntName<D>();
    a.u = static_cast<uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Kind::kFloat;
    a.is_float32 = std::is_same_v<D, float>;
    a.type_name = a.is_float32 ? "float32" : "float64";
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    a.kind = FmtArg::Kind::kString;
    a.type_name = "string";
    a.s = std::string_view(v);
  } else if constexpr (std::is_array_v<T>) {
    a.kind = FmtArg::Kind::kString;
    a.type_name = "string";
    a.s = std::string_view(v);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    a.kind = FmtArg::Kind::kString;
    a.type_name = "string";
    a.s = v ? std::string_view(v) : std::string_view();
  } else if constexpr (std::is_same_v<D, Error>) {
    if (v) {
      a.kind = FmtArg::Kind::kError;
      a.type_name = "error";
      a.owned = v.Message();
    }
  } else if constexpr (fmt_detail::IsDuration<D>::value) {
    a.kind = FmtArg::Kind::kDuration;
    a.type_name = "time.Duration";
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  } else if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::nullopt_t>) {
    // kNil
  } else if constexpr (fmt_detail::IsOptional<D>::value) {
    if (v) return ToFmtArg(*v);
  } else if constexpr (std::is_same_v<D, std::vector<uint8_t>>) {
    a.kind = FmtArg::Kind::kBytes;
    a.type_name = "[]uint8";
    a.s = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
  } else if constexpr (fmt_detail::HasString<D>) {
    a.kind = FmtArg::Kind::kString;
    a.type_name = "string";
    a.is_stringer = true;
    a.owned = v.String();
  } else if constexpr (fmt_detail::IsVector<D>::value) {
    a.kind = FmtArg::Kind::kList;
    a.type_name = "[]";
    a.list.reserve(v.size());
    for (const auto& e : v) a.list.push_back(ToFmtArg(e));
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted");
  }
  return a;
}

// Formats with already converted arguments. When `wrapped` is given it receives the index of
// every argument consumed by a %w verb.
std::string FormatArgs(std::string_view format, std::span<const FmtArg> args,
                       std::vector<size_t>* wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, {});
  } else {
    const FmtArg converted[] = {ToFmtArg(args)...};
    return FormatArgs(format, converted);
  }
}

// Writes the formatted text to a stdio stream (stdout, stderr).
template <class... Args>
void Fprintf(std::FILE* out, std::string_view format, const Args&... args) {
  std::string s = Sprintf(format, args...);
  std::fwrite(s.data(), 1, s.size(), out);
}

namespace fmt_detail {
template <class T>
Error ErrorOf(const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    return v;
  } else {
    return Error();
  }
}
}  // namespace fmt_detail

// Formats a message; every argument of a %w verb becomes a wrapped cause found by Is/As.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return NewError(FormatArgs(format, {}));
  } else {
    const FmtArg converted[] = {ToFmtArg(args)...};
    const Error errs[] = {fmt_detail::ErrorOf(args)...};
    std::vector<size_t> wrapped;
    std::string text = FormatArgs(format, converted, &wrapped);
    std::vector<Error> causes;
    for (size_t i : wrapped) {
      if (errs[i]) causes.push_back(errs[i]);
    }
    return WrapWithText(std::move(text), std::move(causes));
  }
}

// "1h2m3.5s", "1.5s", "1µs", "0s": the text of a duration.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quelt
