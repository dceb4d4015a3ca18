/*
 * Builds the concrete error objects behind the Error handle and searches them. Wrap, WrapWithText
 * and Join filter out empty handles first, so the wrapping objects they build hold at least one
 * real cause. Is walks the resulting tree depth first through Unwrap, and at each object it
 * reaches tries identity, then Matches, which is how an errno deep in a chain answers to a
 * sentinel.
 */
#include "base/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quelt {
namespace {

class TextError final : public ErrorBase {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorBase {
 public:
  WrappedError(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Unwrap() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

class JoinedError final : public ErrorBase {
 public:
  explicit JoinedError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      // The newline goes before each entry but the first: "a" and "b" give "a\nb", with none added
      // at the end.
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

std::vector<Error> ErrorBase::Unwrap() const { return {}; }
bool ErrorBase::Matches(const Error&) const { return false; }

std::string Error::Message() const { return impl_ ? impl_->Message() : std::string("<nil>"); }

std::vector<Error> Error::Unwrap() const {
  if (!impl_) return {};
  return impl_->Unwrap();
}

Error NewError(std::string message) { return MakeError<TextError>(std::move(message)); }

Error Wrap(const Error& cause, std::string_view prefix) {
  if (!cause) return Error();
  std::string text(prefix);
  text += ": ";
  text += cause.Message();
  return MakeError<WrappedError>(std::move(text), std::vector<Error>{cause});
}

Error WrapWithText(std::string text, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  // With no real cause left, the text alone still makes a failure, unlike in Wrap, where an empty
  // cause yields success.
  if (causes.empty()) return NewError(std::move(text));
  return MakeError<WrappedError>(std::move(text), std::move(causes));
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  for (const Error& e : errs) {
    if (e) kept.push_back(e);
  }
  if (kept.empty()) return Error();
  return MakeError<JoinedError>(std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  // Two successes match each other, but a success never matches a failure. Past this line both
  // handles hold an object, so get() can be dereferenced.
  if (!err || !target) return !err && !target;
  if (err == target) return true;
  if (err.get()->Matches(target)) return true;
  for (const Error& cause : err.Unwrap()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

std::string ErrnoError::Message() const {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string text = strerror_r(code_, buf, sizeof buf);
  // Only the first letter is lowered, by ASCII range: "No such file or directory" becomes "no such
  // file or directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

bool ErrnoError::Matches(const Error& target) const {
  // Error numbers compare by value, so a sentinel such as ENOENT matches any other ENOENT.
  if (auto* other = dynamic_cast<const ErrnoError*>(target.get())) return other->code_ == code_;
  if (target == ErrNotExist) return code_ == ENOENT;
  // ENOTEMPTY counts as existing too, so removing a directory that still has entries also matches
  // ErrExist.
  if (target == ErrExist) return code_ == EEXIST || code_ == ENOTEMPTY;
  if (target == ErrPermission) return code_ == EACCES || code_ == EPERM;
  return false;
}

Error ErrnoErr(int code) { return MakeError<ErrnoError>(code); }

std::string PathError::Message() const { return op_ + " " + path_ + ": " + err_.Message(); }

Error PathErr(std::string op, std::string path, int errno_code) {
  return MakeError<PathError>(std::move(op), std::move(path), ErrnoErr(errno_code));
}

namespace result_detail {

void ValueOfFailedResult(const Error& err) {
  std::string msg = "quelt: value() of a failed Result: " + err.Message() + "\n";
  // Written by length, so a percent sign or NUL inside the error text goes out as it is.
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  std::abort();
}

}  // namespace result_detail

}  // namespace quelt
