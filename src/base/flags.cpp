/*
 * Binds named flags to caller variables or callbacks and parses argument lists into them. A
 * definition wraps its target in a FlagValue and files it in formal_ through Var; Parse then calls
 * ParseOne until the flags end, and what is left becomes args_. A flag that was set successfully
 * is also entered in actual_, which points into formal_ and feeds Visit and NFlag. Apart from a
 * help request, parse errors go through Fail, which prints the message and the usage before
 * handing back the error. Flags have to be defined before Parse runs, since an unknown name is an
 * error.
 */
#include "base/flags.h"

#include <cstdlib>
#include <limits>
#include <type_traits>

#include "base/format.h"
#include "base/strconv.h"
#include "base/time.h"

namespace quelt {
namespace {

// The causes a flag value's parse failure is reported with ("invalid value ...: parse error").
const Error& ErrParse() {
  // Built on the first call, so it is ready whatever order the static objects of different source
  // files are initialized in.
  static const Error err = NewError("parse error");
  return err;
}

// Reduces a number conversion failure to the short cause the flag texts show.
Error NumError(const Error& err) {
  // The bare sentinel is returned, so the flag's message shows only the short cause and not the
  // conversion's own text.
  if (Is(err, ErrRange)) return ErrRange;
  if (Is(err, ErrSyntax)) return ErrParse();
  return err;
}

// Like the other pointer-backed values here, this one does not own its target and reads it afresh
// in String(), which therefore gives the current value, not the default.
class StringValue final : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Error Set(std::string_view text) override {
    *p_ = std::string(text);
    return Error();
  }
  std::string String() const override { return *p_; }
  std::string TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Error Set(std::string_view text) override {
    Result<bool> v = ParseBool(text);
    // The target is written only after a successful parse, so a bad text leaves the earlier value
    // in place.
    if (!v.ok()) return ErrParse();
    *p_ = *v;
    return Error();
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* p_;
};

template <class T>
class IntValue final : public FlagValue {
 public:
  explicit IntValue(T* p) : p_(p) {}
  Error Set(std::string_view text) override {
    if constexpr (std::is_signed_v<T>) {
      // digits leaves out the sign bit, so the width is 31 + 1 = 32 for a 32-bit int and 63 + 1 =
      // 64 for int64_t. A value that does not fit fails here, and the cast below loses nothing.
      // Base 0 lets the text's prefix choose the base.
      Result<int64_t> v = ParseInt(text, 0, std::numeric_limits<T>::digits + 1);
      if (!v.ok()) return NumError(v.err());
      *p_ = static_cast<T>(*v);
    } else {
      // An unsigned type has no sign bit, so digits is already the full width.
      Result<uint64_t> v = ParseUint(text, 0, std::numeric_limits<T>::digits);
      if (!v.ok()) return NumError(v.err());
      *p_ = static_cast<T>(*v);
    }
    return Error();
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string TypeName() const override { return std::is_signed_v<T> ? "int" : "uint"; }
  std::string ZeroString() const override { return "0"; }

 private:
  T* p_;
};

class Float64Value final : public FlagValue {
 public:
  explicit Float64Value(double* p) : p_(p) {}
  Error Set(std::string_view text) override {
    Result<double> v = ParseFloat(text, 64);
    if (!v.ok()) return NumError(v.err());
    *p_ = *v;
    return Error();
  }
  std::string String() const override { return FormatFloat(*p_, 'g', -1, 64); }
  std::string TypeName() const override { return "float"; }
  std::string ZeroString() const override { return "0"; }

 private:
  double* p_;
};

class DurationValue final : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  Error Set(std::string_view text) override {
    Result<std::chrono::nanoseconds> v = ParseDuration(text);
    // Unlike the number flags, this reports every failure as a parse error, one of range included.
    if (!v.ok()) return ErrParse();
    *p_ = *v;
    return Error();
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string TypeName() const override { return "duration"; }
  // The listing compares texts, so this must equal what String() gives for a zero duration, or a
  // zero default would be printed.
  std::string ZeroString() const override { return "0s"; }

 private:
  std::chrono::nanoseconds* p_;
};

// Adapts a callback to the FlagValue interface. String() is always empty and so equals the
// inherited ZeroString(), which keeps "(default ...)" out of the listing.
class FuncValue final : public FlagValue {
 public:
  FuncValue(std::function<Error(std::string_view)> fn, bool is_bool)
      : fn_(std::move(fn)), is_bool_(is_bool) {}
  // The callback's own error becomes the cause in the message. An empty fn throws
  // std::bad_function_call here, when the flag is used, not when it is defined.
  Error Set(std::string_view text) override { return fn_(text); }
  std::string String() const override { return ""; }
  bool IsBoolFlag() const override { return is_bool_; }

 private:
  std::function<Error(std::string_view)> fn_;
  bool is_bool_;
};

// The placeholder name and the usage text with its back quotes removed: a back-quoted word in
// the usage names the argument ("a `file` to read" shows "-f file").
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      // For "a `file` to read", open is 2 and close is 7, so the name is the 4 characters from
      // index 3 and the usage becomes "a file to read". Only the first pair is handled.
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  // Reached with no back quote or a single unpaired one; the usage is then left as it is.
  return {flag.value->TypeName(), usage};
}

}  // namespace

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling) {}

// Here and in the other typed variants *p is set before Var is called, because Var records the
// default by reading it back through String().
void FlagSet::StringVar(std::string* p, std::string_view name, std::string value,
                        std::string_view usage) {
  *p = std::move(value);
  Var(std::make_unique<StringValue>(p), name, usage);
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool value, std::string_view usage) {
  *p = value;
  Var(std::make_unique<BoolValue>(p), name, usage);
}

void FlagSet::IntVar(int* p, std::string_view name, int value, std::string_view usage) {
  *p = value;
  Var(std::make_unique<IntValue<int>>(p), name, usage);
}

void FlagSet::Int64Var(int64_t* p, std::string_view name, int64_t value, std::string_view usage) {
  *p = value;
  Var(std::make_unique<IntValue<int64_t>>(p), name, usage);
}

void FlagSet::UintVar(unsigned* p, std::string_view name, unsigned value, std::string_view usage) {
  *p = value;
  Var(std::make_unique<IntValue<unsigned>>(p), name, usage);
}

void FlagSet::Uint64Var(uint64_t* p, std::string_view name, uint64_t value,
                        std::string_view usage) {
  *p = value;
  Var(std::make_unique<IntValue<uint64_t>>(p), name, usage);
}

void FlagSet::Float64Var(double* p, std::string_view name, double value, std::string_view usage) {
  *p = value;
  Var(std::make_unique<Float64Value>(p), name, usage);
}

void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                          std::chrono::nanoseconds value, std::string_view usage) {
  *p = value;
  Var(std::make_unique<DurationValue>(p), name, usage);
}

void FlagSet::Func(std::string_view name, std::string_view usage,
                   std::function<Error(std::string_view)> fn) {
  Var(std::make_unique<FuncValue>(std::move(fn), false), name, usage);
}

void FlagSet::BoolFunc(std::string_view name, std::string_view usage,
                       std::function<Error(std::string_view)> fn) {
  Var(std::make_unique<FuncValue>(std::move(fn), true), name, usage);
}

void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage) {
  // A bad definition is a mistake in the program, not in its input: say so and stop.
  std::string problem;
  // ParseOne never looks up a name that starts with "-", so such a flag could not be reached.
  if (name.starts_with("-")) {
    problem = Sprintf("flag %q begins with -", name);
  } else if (name.find('=') != std::string_view::npos) {
    // ParseOne cuts the name at "=", so this one could not be matched either.
    problem = Sprintf("flag %q contains =", name);
  } else if (formal_.find(name) != formal_.end()) {
    problem = name_.empty() ? Sprintf("flag redefined: %s", name)
                            : Sprintf("%s flag redefined: %s", name_, name);
  }
  if (!problem.empty()) {
    Fprintf(out_, "%s\n", problem);
    // abort need not flush open streams, so the message could be lost without this.
    std::fflush(out_);
    std::abort();
  }
  Flag flag;
  flag.name = std::string(name);
  flag.usage = std::string(usage);
  // The default must be taken before the next line moves value away.
  flag.def_value = value->String();
  flag.value = std::move(value);
  formal_.emplace(flag.name, std::move(flag));
}

std::string FlagSet::Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

// The map's transparent comparator lets find take a string_view without building a string. Flags
// are never erased from formal_, so the pointer stays good for the life of the set.
const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Errorf("no such flag -%s", name);
  // A rejected value returns before the flag is marked as set. Nothing is printed on this path,
  // unlike errors met in Parse.
  QUELT_RETURN_IF_ERROR(it->second.value->Set(value));
  // Map nodes do not move when others are inserted, so the pointer survives later definitions.
  // Setting a flag twice keeps one entry, and NFlag counts it once.
  actual_[it->first] = &it->second;
  return Error();
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : actual_) fn(*flag);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    auto [type_name, usage] = UnquoteUsage(flag);
    if (!type_name.empty()) line += " " + type_name;
    // A one-letter boolean flag fits before the tab stop; everything else starts a new line,
    // with four spaces before the tab so that 4- and 8-column tab stops both align.
    if (line.size() <= 4) {
      // "  -v" is exactly four characters. Any placeholder makes the line longer, as in "  -n int"
      // with eight, and takes the other branch.
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      line.push_back(c);
      // Further lines of a multi-line usage text get the same indent as the first.
      if (c == '\n') line += "    \t";
    }
    // Uses the text saved at definition, so the listing still shows the original default after
    // parsing has changed the variable.
    if (flag.def_value != flag.value->ZeroString()) {
      line += flag.value->QuoteDefault() ? Sprintf(" (default %q)", flag.def_value)
                                         : Sprintf(" (default %s)", flag.def_value);
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), out_);
  }
}

void FlagSet::Usage() const {
  // A custom function replaces both the heading and the defaults listing.
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    Fprintf(out_, "Usage:\n");
  } else {
    Fprintf(out_, "Usage of %s:\n", name_);
  }
  PrintDefaults();
}

Error FlagSet::Fail(std::string msg) {
  Fprintf(out_, "%s\n", msg);
  Usage();
  // msg is moved last because the print above still needs it.
  return NewError(std::move(msg));
}

// Gives true when a flag was consumed, false when the flags have ended, or an error. Where pos
// stands on return decides what Parse keeps in args_.
Result<bool> FlagSet::ParseOne(const std::vector<std::string>& args, size_t& pos) {
  if (pos >= args.size()) return false;
  const std::string& s = args[pos];
  // An empty argument, a plain word or a lone "-" ends the flags without moving pos, so it stays
  // as the first remaining argument.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is dropped
      ++pos;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Catches "---x", whose name would be "-x", and "-=x". pos has not moved yet, so the malformed
  // argument remains in args_; later errors come after the step past it.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
  ++pos;

  bool has_value = false;
  std::string value;
  // Cuts at the first "=", so "-n=a=b" gives the value "a=b". "-n=" gives an empty value that
  // still counts as given, and the next argument is not taken.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Checked only after the lookup fails, so a program can define its own "h" or "help".
    if (name == "help" || name == "h") {
      Usage();
      return ErrHelp;
    }
    return Fail("flag provided but not defined: -" + name);
  }
  Flag& flag = it->second;
  if (flag.value->IsBoolFlag()) {
    // A boolean flag never takes the next argument: in "-v false" the flag becomes true and
    // "false" ends the flags.
    if (has_value) {
      if (Error err = flag.value->Set(value)) {
        return Fail(Sprintf("invalid boolean value %q for -%s: %v", value, name, err));
      }
    } else if (Error err = flag.value->Set("true")) {
      return Fail(Sprintf("invalid boolean flag %s: %v", name, err));
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" passes "-5" as the value.
    if (!has_value && pos < args.size()) {
      value = args[pos++];
      has_value = true;
    }
    if (!has_value) return Fail("flag needs an argument: -" + name);
    if (Error err = flag.value->Set(value)) {
      return Fail(Sprintf("invalid value %q for flag -%s: %v", value, name, err));
    }
  }
  // Reached only after Set succeeded, so a flag whose value was rejected is not marked by that
  // attempt.
  actual_[flag.name] = &flag;
  return true;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  // Set before any work, so Parsed() is true even when parsing fails.
  parsed_ = true;
  size_t pos = 0;
  for (;;) {
    Result<bool> seen = ParseOne(args, pos);
    if (seen.ok()) {
      if (*seen) continue;
      break;
    }
    // Keeps what follows the point of failure, so Args() is filled in on errors too.
    args_.assign(args.begin() + static_cast<std::ptrdiff_t>(pos), args.end());
    if (handling_ == ErrorHandling::kExitOnError) {
      std::fflush(out_);
      std::exit(Is(seen.err(), ErrHelp) ? 0 : 2);
    }
    return seen.err();
  }
  // For {"-n", "5", "x"} with an integer flag n, pos goes from 0 to 2, "x" ends the loop, and
  // args_ becomes {"x"}.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(pos), args.end());
  return Error();
}

}  // namespace quelt
