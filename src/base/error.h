// Error values: the one way failures travel through the system.
//
// An `Error` is a cheap, copyable handle to an immutable error object; the empty handle means
// success. Errors wrap causes (`Wrap`, `Errorf` with %w) and join several causes (`Join`);
// `Is` finds a sentinel anywhere in the chain by identity and `As<T>` finds a typed error.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quelt {

class Error;

// The base of every error object. Typed errors (a code, a stage, fields) derive from it and are
// found again with `As<T>`.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The full text of the error, causes included where the error shows them.
  virtual std::string Message() const = 0;
  // The errors this one wraps, searched by `Is` and `As`.
  virtual std::vector<Error> Unwrap() const;
  // Lets an error claim to match a target other than itself (an errno matching ErrNotExist).
  virtual bool Matches(const Error& target) const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  // True when this is a failure.
  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }
  // The error text; "<nil>" for success, as the system's texts print a missing error.
  std::string Message() const;
  // Same as Message(): lets formatting treat an Error like any value with a String method.
  std::string String() const { return Message(); }
  const ErrorBase* get() const { return impl_.get(); }
  const std::shared_ptr<const ErrorBase>& shared() const { return impl_; }
  std::vector<Error> Unwrap() const;

  // Identity: two handles are equal when they point at the same error object.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

  // Explicitly drops an error that does not matter to the caller.
  void IgnoreError() const {}

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

// A plain error with a fixed text.
Error NewError(std::string message);

// Builds a typed error: `MakeError<NotFoundError>(id)`.
template <class T, class... Args>
Error MakeError(Args&&... args) {
  static_assert(std::is_base_of_v<ErrorBase, T>);
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// "prefix: cause"; success stays success.
Error Wrap(const Error& cause, std::string_view prefix);
// An error with the given text whose causes are `causes` (what Errorf builds for %w).
Error WrapWithText(std::string text, std::vector<Error> causes);
// All failures of `errs`, one per line; success when none failed.
Error Join(const std::vector<Error>& errs);
template <class... E>
Error Join(const Error& first, const E&... rest) {
  return Join(std::vector<Error>{first, rest...});
}

// True when `target` is `err` or any error `err` wraps (identity, or ErrorBase::Matches).
bool Is(const Error& err, const Error& target);

// The first error of type T in the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.get())) return t;
  for (const Error& cause : err.Unwrap()) {
    if (const T* t = As<T>(cause)) return t;
  }
  return nullptr;
}

// The error a system call reported through errno, with the system's own text
// ("no such file or directory"). It matches ErrNotExist, ErrExist and ErrPermission.
class ErrnoError final : public ErrorBase {
 public:
  explicit ErrnoError(int code) : code_(code) {}
  int code() const { return code_; }
  std::string Message() const override;
  bool Matches(const Error& target) const override;

 private:
  int code_;
};
Error ErrnoErr(int code);

// A failed operation on a path: "open /x/y: no such file or directory".
class PathError final : public ErrorBase {
 public:
  PathError(std::string op, std::string path, Error err)
      : op_(std::move(op)), path_(std::move(path)), err_(std::move(err)) {}
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  std::string op_, path_;
  Error err_;
};
Error PathErr(std::string op, std::string path, int errno_code);

// Sentinels shared by every package. Inline variables, so a static of another file that is
// defined after this header's inclusion sees them initialised; never destroyed, so a context
// cancelled or a channel closed during exit still hands out a live error.
inline const Error& ErrNotExist = *new Error(NewError("file does not exist"));
inline const Error& ErrExist = *new Error(NewError("file already exists"));
inline const Error& ErrPermission = *new Error(NewError("permission denied"));
inline const Error& ErrClosed = *new Error(NewError("use of closed channel or resource"));
inline const Error& ErrEOF = *new Error(NewError("EOF"));
inline const Error& ErrUnexpectedEOF = *new Error(NewError("unexpected EOF"));
inline const Error& Canceled = *new Error(NewError("context canceled"));
inline const Error& DeadlineExceeded = *new Error(NewError("context deadline exceeded"));

}  // namespace quelt
