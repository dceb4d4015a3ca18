// Command-line flags in the single-dash style of the program's usage texts: `-name value`,
// `-name=value`, `--name` (two dashes mean the same as one), boolean `-flag` and `-flag=false`.
// Parsing stops at the first argument that is not a flag, at "-" and after "--". Errors and
// the defaults listing have the standard texts:
//
//   flag provided but not defined: -x
//   invalid value "abc" for flag -n: parse error
//   flag needs an argument: -n
//
//   Usage of serve:
//     -addr string
//       	listen address (default "127.0.0.1:8080")
//     -v	verbose output
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace quelt {

// What Parse returns for -h or -help when the set defines neither.
inline const Error ErrHelp = NewError("flag: help requested");

// The value behind a flag. Implement it for flag types of one's own and bind with FlagSet::Var.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Parses and stores text.
  virtual Error Set(std::string_view text) = 0;
  // The current value as text (what the defaults listing shows).
  virtual std::string String() const = 0;
  // True for flags that take no argument (`-v` means `-v=true`).
  virtual bool IsBoolFlag() const { return false; }
  // The placeholder the listing shows after the name ("string", "int"); "value" by default,
  // none for boolean flags. A back-quoted word in the usage text overrides it.
  virtual std::string TypeName() const { return IsBoolFlag() ? "" : "value"; }
  // The text of the type's zero value; the listing shows "(default ...)" only when the
  // default differs from it.
  virtual std::string ZeroString() const { return ""; }
  // Whether the listing quotes the default (string flags do).
  virtual bool QuoteDefault() const { return false; }
};

// One defined flag.
struct Flag {
  std::string name;
  std::string usage;
  std::string def_value;  // the value's text when it was defined
  std::unique_ptr<FlagValue> value;
};

class FlagSet {
 public:
  enum class ErrorHandling {
    kContinueOnError,  // Parse returns the error
    kExitOnError,      // the process exits: status 0 for -h, 2 for other errors
  };

  explicit FlagSet(std::string name, ErrorHandling handling = ErrorHandling::kContinueOnError);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Binds a flag to *p, which is set to value now. p must outlive the set's parsing.
  void StringVar(std::string* p, std::string_view name, std::string value, std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage);
  // Integers take decimal, 0x, 0o, 0b and leading-0 octal forms and "_" separators.
  void IntVar(int* p, std::string_view name, int value, std::string_view usage);
  void Int64Var(int64_t* p, std::string_view name, int64_t value, std::string_view usage);
  void UintVar(unsigned* p, std::string_view name, unsigned value, std::string_view usage);
  void Uint64Var(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage);
  void Float64Var(double* p, std::string_view name, double value, std::string_view usage);
  // Durations like "300ms", "1.5h", "2h45m".
  void DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                   std::chrono::nanoseconds value, std::string_view usage);
  // A flag that calls fn with its argument each time it appears.
  void Func(std::string_view name, std::string_view usage,
            std::function<Error(std::string_view)> fn);
  // A flag without an argument that calls fn with "true" (or the text after "=").
  void BoolFunc(std::string_view name, std::string_view usage,
                std::function<Error(std::string_view)> fn);
  // Binds a value of one's own; its current String() is the default. Defining a name twice,
  // a name starting with "-" or holding "=" is a programming error and aborts.
  void Var(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage);

  // Parses the arguments (the program or subcommand name excluded). On an error the message and
  // the usage are printed to the output; then, per the error handling, the error is returned or
  // the process exits.
  Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th remaining argument, "" when there is none.
  std::string Arg(size_t i) const;
  // The number of flags set on the command line (or with Set).
  size_t NFlag() const { return actual_.size(); }

  // The flag named name, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // Sets a flag as if it appeared on the command line.
  Error Set(std::string_view name, std::string_view value);
  // Calls fn for every flag that was set / every defined flag, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // Writes the listing of every flag: "  -name type\n    \tusage (default x)\n", a one-letter
  // boolean flag on one line ("  -v\tusage\n").
  void PrintDefaults() const;
  // Prints the usage: the function set by SetUsage, or "Usage of <name>:\n" (or "Usage:\n" for
  // an unnamed set) and the defaults.
  void Usage() const;
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Where messages and usage go (default standard error). Not owned.
  void SetOutput(std::FILE* out) { out_ = out; }
  std::FILE* Output() const { return out_; }

  const std::string& Name() const { return name_; }
  ErrorHandling GetErrorHandling() const { return handling_; }

 private:
  // Parses the flag at args[pos] and moves pos past it; false when the flags have ended.
  Result<bool> ParseOne(const std::vector<std::string>& args, size_t& pos);
  // Prints msg and the usage; returns msg as an error.
  Error Fail(std::string msg);

  std::string name_;
  ErrorHandling handling_;
  std::FILE* out_ = stderr;
  std::function<void()> usage_;
  bool parsed_ = false;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::string> args_;
};

}  // namespace quelt
