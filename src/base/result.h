// Result<T>: a value or an Error.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace quelt {

namespace result_detail {
// Reports that value() was asked of a failed result, naming its error, and stops the program.
// Reading the value of a failure is a bug in the caller, in every build.
[[noreturn]] void ValueOfFailedResult(const Error& err);
}  // namespace result_detail

// `value()`, `*` and `->` of a failed result stop the program with a message naming the error;
// check `ok()` first.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    assert(err_ && "Result built from a success Error");
    if (!err_) err_ = NewError("internal: result without value or error");
  }

  bool ok() const { return !err_; }
  const Error& err() const { return err_; }

  T& value() & {
    if (!ok()) result_detail::ValueOfFailedResult(err_);
    return *value_;
  }
  const T& value() const& {
    if (!ok()) result_detail::ValueOfFailedResult(err_);
    return *value_;
  }
  T&& value() && {
    if (!ok()) result_detail::ValueOfFailedResult(err_);
    return std::move(*value_);
  }
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace quelt

// Returns the error of `expr` (an Error) from the enclosing function when it failed.
#define QUELT_RETURN_IF_ERROR(expr)         \
  do {                                      \
    if (::quelt::Error _qe = (expr); _qe) { \
      return _qe;                           \
    }                                       \
  } while (0)

#define QUELT_CONCAT_INNER(a, b) a##b
#define QUELT_CONCAT(a, b) QUELT_CONCAT_INNER(a, b)

// QUELT_ASSIGN_OR_RETURN(auto x, ReadThing()): declares x from a Result, or returns its error.
#define QUELT_ASSIGN_OR_RETURN(decl, expr) \
  QUELT_ASSIGN_OR_RETURN_IMPL(QUELT_CONCAT(_qr_, __LINE__), decl, expr)
#define QUELT_ASSIGN_OR_RETURN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return tmp.err();                   \
  decl = std::move(tmp).value()
