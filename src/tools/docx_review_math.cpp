/*
 * Evaluates a short arithmetic expression in two passes: a recursive-descent parser turns the text
 * into a tree of owned nodes, then a recursive walk computes a double from it. Syntax faults
 * surface in the first pass with a byte offset; depth, literal length, range and division by zero
 * are judged in the second. The entry point bounds the text before parsing and demands a finite
 * result after evaluation. The tolerance comparison stands apart from both passes.
 */
#include "tools/docx_review_math.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/error.h"

namespace quelt::tools {
namespace {

Error unsupported() { return NewError("only numeric + - * / arithmetic is supported"); }

// A parsed expression: a number, a signed operand, a parenthesised expression or a binary
// operation; evaluated separately so that the depth rule counts every node.
struct node {
  enum class Kind { kNumber, kSign, kParen, kBinary } kind = Kind::kNumber;
  std::string literal;                // kNumber: the number as written
  char op = 0;                        // kSign and kBinary
  std::unique_ptr<node> left, right;  // kSign and kParen use left only
};

class parser {
 public:
  explicit parser(std::string_view s) : s_(s) {}

  // expression() stops without failing at the first character it cannot use, so the leftover test
  // is what refuses input such as "1 2", reported at offset 2.
  quelt::Result<std::unique_ptr<node>> parseAll() {
    QUELT_ASSIGN_OR_RETURN(std::unique_ptr<node> n, expression());
    skipBlanks();
    if (pos_ < s_.size()) return errorAt("unexpected character");
    return n;
  }

 private:
  void skipBlanks() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  Error errorAt(std::string_view what) const {
    return NewError(std::string(what) + " at offset " + std::to_string(pos_));
  }
  static std::unique_ptr<node> binary(char op, std::unique_ptr<node> l, std::unique_ptr<node> r) {
    auto n = std::make_unique<node>();
    n->kind = node::Kind::kBinary;
    n->op = op;
    n->left = std::move(l);
    n->right = std::move(r);
    return n;
  }

  // Folding each result into left groups operators of equal rank from the left: 8-3-2 becomes
  // (8-3)-2 = 3. Each operator of such a chain also pushes the first operand one level down, so 20
  // additions in a row just fit the depth limit and 21 do not.
  quelt::Result<std::unique_ptr<node>> expression() {
    QUELT_ASSIGN_OR_RETURN(std::unique_ptr<node> left, term());
    for (;;) {
      skipBlanks();
      if (pos_ >= s_.size() || (s_[pos_] != '+' && s_[pos_] != '-')) return left;
      const char op = s_[pos_++];
      QUELT_ASSIGN_OR_RETURN(std::unique_ptr<node> right, term());
      left = binary(op, std::move(left), std::move(right));
    }
  }

  quelt::Result<std::unique_ptr<node>> term() {
    QUELT_ASSIGN_OR_RETURN(std::unique_ptr<node> left, factor());
    for (;;) {
      skipBlanks();
      if (pos_ >= s_.size() || (s_[pos_] != '*' && s_[pos_] != '/')) return left;
      const char op = s_[pos_++];
      QUELT_ASSIGN_OR_RETURN(std::unique_ptr<node> right, factor());
      left = binary(op, std::move(left), std::move(right));
    }
  }

  quelt::Result<std::unique_ptr<node>> factor() {
    skipBlanks();
    if (pos_ >= s_.size()) return errorAt("expected operand");
    const char c = s_[pos_];
    auto n = std::make_unique<node>();
    // A sign binds to the next factor only and recurses for further signs: "1--2" is 1-(-2) = 3.
    if (c == '+' || c == '-') {
      ++pos_;
      n->kind = node::Kind::kSign;
      n->op = c;
      QUELT_ASSIGN_OR_RETURN(n->left, factor());
      return n;
    }
    if (c == '(') {
      ++pos_;
      n->kind = node::Kind::kParen;
      QUELT_ASSIGN_OR_RETURN(n->left, expression());
      skipBlanks();
      if (pos_ >= s_.size() || s_[pos_] != ')') return errorAt("expected )");
      ++pos_;
      return n;
    }
    if ((c >= '0' && c <= '9') || c == '.') {
      const size_t start = pos_;
      auto digits = [&] {
        size_t from = pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        return pos_ - from;
      };
      // Digits on both sides of the point share one count, so "5." and ".5" pass while a lone "."
      // is refused.
      size_t count = digits();
      if (pos_ < s_.size() && s_[pos_] == '.') {
        ++pos_;
        count += digits();
      }
      if (count == 0) return errorAt("malformed number");
      if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
        if (digits() == 0) return errorAt("malformed exponent");
      }
      n->literal = std::string(s_.substr(start, pos_ - start));
      return n;
    }
    return errorAt("unexpected character");
  }

  std::string_view s_;
  size_t pos_ = 0;
};

quelt::Result<double> evaluate(const node& n, int level) {
  if (level > kReviewExpressionDepth) return NewError("expression too deep");
  switch (n.kind) {
    case node::Kind::kNumber: {
      if (n.literal.size() > kReviewNumberLength) return NewError("numeric literals only");
      // strtod sets errno but does not clear it, so a stale ERANGE would be taken for its own.
      // Underflow may raise ERANGE too; the isinf test below lets it through, so 1e-400 becomes 0
      // while 1e400 is an error.
      errno = 0;
      char* end = nullptr;
      const double v = std::strtod(n.literal.c_str(), &end);
      if (end != n.literal.c_str() + n.literal.size()) return NewError("numeric literals only");
      if (errno == ERANGE && std::isinf(v)) {
        return NewError("parsing \"" + n.literal + "\": value out of range");
      }
      return v;
    }
    case node::Kind::kSign: {
      QUELT_ASSIGN_OR_RETURN(double v, evaluate(*n.left, level + 1));
      return n.op == '-' ? -v : v;
    }
    case node::Kind::kParen:
      return evaluate(*n.left, level + 1);
    case node::Kind::kBinary: {
      QUELT_ASSIGN_OR_RETURN(double a, evaluate(*n.left, level + 1));
      QUELT_ASSIGN_OR_RETURN(double b, evaluate(*n.right, level + 1));
      switch (n.op) {
        case '+':
          return a + b;
        case '-':
          return a - b;
        case '*':
          return a * b;
        case '/':
          if (b == 0) return unsupported();
          return a / b;
        default:
          return unsupported();
      }
    }
  }
  return unsupported();
}

}  // namespace

quelt::Result<double> reviewCalculate(std::string_view expression) {
  // Checked before parsing because the parser recurses on signs and parentheses with no depth
  // count of its own; the length alone bounds its stack use.
  if (expression.size() > kReviewExpressionLimit) return NewError("expression too long");
  QUELT_ASSIGN_OR_RETURN(std::unique_ptr<node> tree, parser(expression).parseAll());
  QUELT_ASSIGN_OR_RETURN(double v, evaluate(*tree, 0));
  // Literals are finite, yet operations can overflow: 1e308*10 arrives here as infinity.
  if (!std::isfinite(v)) return NewError("nonfinite calculation");
  return v;
}

// Only a sets the scale, so swapping the arguments can change the answer. With tolerance 1e-9, a =
// 1000000 allows a difference of 0.001 and a = 0.5 one of 1e-9. Without the finite test an
// infinite a would make the bound infinite and match any finite b.
bool reviewNumbersEqual(double a, double b, double tolerance) {
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  return std::fabs(a - b) <= tolerance * std::max(1.0, std::fabs(a));
}

}  // namespace quelt::tools
