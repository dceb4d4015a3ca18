/*
 * Tests command-line flag parsing from the caller's side: values, leftover arguments, error texts,
 * usage text, and the exits and aborts that misuse causes. In most tests flags are first bound to
 * local variables, then a list of arguments is parsed, then the variables and the set's own
 * records are compared with what is expected. Printed text goes to a temporary stream, attached
 * before parsing and read back afterwards. Cases that end the process run as death tests, which
 * match the exit code or the standard error text instead.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/format.h"

namespace quelt {
namespace {

using namespace std::chrono_literals;

// Collects what a flag set prints.
class Output {
 public:
  // The temporary file belongs to this object and vanishes when it is closed, so an Output has to
  // outlive all printing to it.
  Output() : f_(std::tmpfile()) {}
  ~Output() { std::fclose(f_); }
  std::FILE* get() const { return f_; }
  std::string Text() const {
    // Pushes buffered writes out before the stream turns to reading.
    std::fflush(f_);
    std::rewind(f_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) s.append(buf, n);
    // Back to the end, since C requires a repositioning between reading and writing, and later
    // output must append rather than overwrite.
    std::fseek(f_, 0, SEEK_END);
    return s;
  }

 private:
  std::FILE* f_;
};

// A set with one flag of each kind, and the values they are bound to.
struct Bound {
  std::string s;
  bool b = false;
  bool v = false;
  int n = 0;
  int64_t big = 0;
  unsigned u = 0;
  uint64_t u64 = 0;
  double f = 0;
  std::chrono::nanoseconds d{};
  // Arguments given to -each, in order of use; a refused one is not added.
  std::vector<std::string> seen;

  // Hands out the addresses of the members and captures this, so a Bound must stay in place,
  // neither moved nor destroyed, while the set may still write to it.
  void Define(FlagSet& fs) {
    fs.StringVar(&s, "s", "def", "a string");
    fs.BoolVar(&b, "b", false, "a bool");
    fs.BoolVar(&v, "verbose", true, "talk");
    // The default differs from the member's initial 0, so a row showing n=7 proves that the
    // default was written to the variable.
    fs.IntVar(&n, "n", 7, "an int");
    fs.Int64Var(&big, "big", 0, "an int64");
    fs.UintVar(&u, "u", 0, "a uint");
    fs.Uint64Var(&u64, "u64", 0, "a uint64");
    fs.Float64Var(&f, "f", 0, "a float");
    fs.DurationVar(&d, "d", 0s, "a duration");
    fs.Func("each", "called per use", [this](std::string_view v) {
      // The text returned here ends up as the tail of Parse's message: invalid value "bad" for
      // flag -each: refused.
      if (v == "bad") return NewError("refused");
      seen.emplace_back(v);
      return Error();
    });
  }
};

TEST(FlagsTest, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the flag values after parsing, or the error
    // Arguments left after parsing stops; compared only when parsing succeeds.
    std::vector<std::string> rest;
  };
  // Numbers may carry a base prefix or underscores: 0x10 gives 16 and 1_000 gives 1000.
  // 99999999999 is well formed but does not fit a 32-bit int, hence "value out of range" and not
  // "parse error".
  const Case cases[] = {
      {{}, "s=def b=false verbose=true n=7 big=0 u=0 u64=0 f=0 d=0s", {}},
      {{"-s", "x", "-b", "-n=-3", "--big", "9000000000", "-u", "0x10", "-f", "1.5e3", "-d",
        "1h2m3.5s"},
       "s=x b=true verbose=true n=-3 big=9000000000 u=16 u64=0 f=1500 d=1h2m3.5s",
       {}},
      {{"-verbose=false", "-b=1", "-u64", "1_000", "-d=-300ms"},
       "s=def b=true verbose=false n=7 big=0 u=0 u64=1000 f=0 d=-300ms",
       {}},
      {{"-s=", "--d", "1.5µs", "pos", "-n", "1"},
       "s= b=false verbose=true n=7 big=0 u=0 u64=0 f=0 d=1.5µs",
       {"pos", "-n", "1"}},
      // "-s" takes the next argument even when it looks like a flag.
      {{"-s", "-b"}, "s=-b b=false verbose=true n=7 big=0 u=0 u64=0 f=0 d=0s", {}},
      // A boolean flag never takes the next argument.
      {{"-b", "false", "x"},
       "s=def b=true verbose=true n=7 big=0 u=0 u64=0 f=0 d=0s",
       {"false", "x"}},
      {{"--", "-n", "2"}, "s=def b=false verbose=true n=7 big=0 u=0 u64=0 f=0 d=0s", {"-n", "2"}},
      {{"-", "-n", "2"},
       "s=def b=false verbose=true n=7 big=0 u=0 u64=0 f=0 d=0s",
       {"-", "-n", "2"}},
      {{"-x"}, "flag provided but not defined: -x", {}},
      {{"--nope=1"}, "flag provided but not defined: -nope", {}},
      {{"-n"}, "flag needs an argument: -n", {}},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error", {}},
      {{"-n", "99999999999"}, "invalid value \"99999999999\" for flag -n: value out of range", {}},
      {{"-u", "-1"}, "invalid value \"-1\" for flag -u: parse error", {}},
      {{"-f", "x1"}, "invalid value \"x1\" for flag -f: parse error", {}},
      {{"-d", "5"}, "invalid value \"5\" for flag -d: parse error", {}},
      {{"-d", "3parsecs"}, "invalid value \"3parsecs\" for flag -d: parse error", {}},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error", {}},
      {{"-each", "bad"}, "invalid value \"bad\" for flag -each: refused", {}},
      {{"---s"}, "bad flag syntax: ---s", {}},
      {{"-=x"}, "bad flag syntax: -=x", {}},
  };
  // Each case gets a fresh stream, set and variables, so no value or text carries over from the
  // row before.
  for (const Case& c : cases) {
    Output out;
    FlagSet fs("test");
    fs.SetOutput(out.get());
    Bound v;
    v.Define(fs);
    Error err = fs.Parse(c.args);
    // Success and failure are both reduced to one string, so a single comparison covers either
    // outcome. %v prints the float in its shortest form, 1.5e3 as 1500.
    std::string got = err ? err.Message()
                          : Sprintf("s=%s b=%t verbose=%t n=%d big=%d u=%d u64=%d f=%v d=%v", v.s,
                                    v.b, v.v, v.n, v.big, v.u, v.u64, v.f, v.d);
    EXPECT_EQ(got, c.want) << c.args.size();
    if (!err) {
      // A "--" ends the flags and is dropped, while a lone "-" ends them and stays as the first
      // leftover argument.
      EXPECT_EQ(fs.Args(), c.rest);
      EXPECT_EQ(out.Text(), "");
    } else {
      // The message, then the usage, on the set's output.
      EXPECT_TRUE(out.Text().starts_with(c.want + "\nUsage of test:\n  -b\ta bool\n"))
          << out.Text();
    }
  }
}

TEST(FlagsTest, FuncFlagsAndBookkeeping) {
  FlagSet fs("test");
  Bound v;
  v.Define(fs);
  std::vector<std::string> toggles;
  // A bare -t reaches the callback as "true", and -t=false as "false".
  fs.BoolFunc("t", "toggle", [&](std::string_view s) {
    toggles.emplace_back(s);
    return Error();
  });
  ASSERT_TRUE(fs.Parse({"-each", "a", "-t", "-each=b", "-t=false", "-n", "1", "rest"}).ok());
  EXPECT_EQ(v.seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(toggles, (std::vector<std::string>{"true", "false"}));
  EXPECT_TRUE(fs.Parsed());
  EXPECT_EQ(fs.NArg(), 1u);
  EXPECT_EQ(fs.Arg(0), "rest");
  EXPECT_EQ(fs.Arg(1), "");
  // Counts distinct flags, not uses: -each and -t appear twice, yet with -n the total is 3.
  EXPECT_EQ(fs.NFlag(), 3u);

  std::vector<std::string> visited;
  fs.Visit([&](const Flag& f) { visited.push_back(f.name); });
  // Visited in name order; the order of first use was each, t, n.
  EXPECT_EQ(visited, (std::vector<std::string>{"each", "n", "t"}));

  // An assertion that stops the test, because the next lines dereference the result.
  ASSERT_NE(fs.Lookup("n"), nullptr);
  EXPECT_EQ(fs.Lookup("n")->def_value, "7");
  EXPECT_EQ(fs.Lookup("n")->value->String(), "1");
  EXPECT_EQ(fs.Lookup("missing"), nullptr);
  ASSERT_TRUE(fs.Set("s", "via set").ok());
  EXPECT_EQ(v.s, "via set");
  // Setting a flag directly counts as use too, so 3 becomes 4.
  EXPECT_EQ(fs.NFlag(), 4u);
  EXPECT_EQ(fs.Set("zz", "1").Message(), "no such flag -zz");
  // Set returns the bare cause, without the "invalid value" wording that Parse puts around it.
  EXPECT_EQ(fs.Set("n", "q").Message(), "parse error");
}

TEST(FlagsTest, HelpPrintsUsage) {
  for (const char* arg : {"-h", "-help", "--help"}) {
    Output out;
    FlagSet fs("serve");
    fs.SetOutput(out.get());
    std::string addr;
    fs.StringVar(&addr, "addr", "", "listen address");
    Error err = fs.Parse({arg});
    EXPECT_EQ(err, ErrHelp) << arg;
    // No error line precedes the usage, and an empty default is not mentioned.
    EXPECT_EQ(out.Text(), "Usage of serve:\n  -addr string\n    \tlisten address\n");
  }
  // A custom usage replaces the default; a defined -h is an ordinary flag.
  Output out;
  FlagSet fs("");
  fs.SetOutput(out.get());
  bool h = false;
  fs.BoolVar(&h, "h", false, "human");
  fs.SetUsage([&] {
    Fprintf(fs.Output(), "usage: quelt chat [flags] [prompt]\n");
    fs.PrintDefaults();
  });
  ASSERT_TRUE(fs.Parse({"-h"}).ok());
  EXPECT_TRUE(h);
  EXPECT_TRUE(fs.Parse({"-help"}) == ErrHelp);
  // The custom usage appears once, from -help; the earlier -h only set its variable.
  EXPECT_EQ(out.Text(), "usage: quelt chat [flags] [prompt]\n  -h\thuman\n");

  Output unnamed_out;
  FlagSet unnamed("");
  unnamed.SetOutput(unnamed_out.get());
  EXPECT_EQ(unnamed.Parse({"-x"}).Message(), "flag provided but not defined: -x");
  // Without a name the heading is plain "Usage:", and no flags are defined to list below it.
  EXPECT_EQ(unnamed_out.Text(), "flag provided but not defined: -x\nUsage:\n");
}

TEST(FlagsTest, PrintDefaultsLayout) {
  Output out;
  FlagSet fs("layout");
  fs.SetOutput(out.get());
  Bound v;
  v.Define(fs);
  std::string file, empty;
  // The backquoted word replaces the type name in the listing and loses its quotes; the second
  // line of the text is indented like the first.
  fs.StringVar(&file, "config", "", "read the `path` of the\nconfiguration");
  fs.StringVar(&empty, "quoted", "a \"b\"", "quotes");
  int zero = 0;
  fs.IntVar(&zero, "z", 0, "zero default");
  std::chrono::nanoseconds timeout;
  fs.DurationVar(&timeout, "timeout", 90s, "how long");
  double ratio;
  fs.Float64Var(&ratio, "ratio", 0.5, "share");
  fs.PrintDefaults();
  // Flags are sorted by name, not by definition. Zero defaults (0, false, 0s, empty) are left out,
  // string defaults are quoted and escaped, and only the one-letter boolean keeps its text on the
  // same line.
  EXPECT_EQ(out.Text(),
            "  -b\ta bool\n"
            "  -big int\n    \tan int64\n"
            "  -config path\n    \tread the path of the\n    \tconfiguration\n"
            "  -d duration\n    \ta duration\n"
            "  -each value\n    \tcalled per use\n"
            "  -f float\n    \ta float\n"
            "  -n int\n    \tan int (default 7)\n"
            "  -quoted string\n    \tquotes (default \"a \\\"b\\\"\")\n"
            "  -ratio float\n    \tshare (default 0.5)\n"
            "  -s string\n    \ta string (default \"def\")\n"
            "  -timeout duration\n    \thow long (default 1m30s)\n"
            "  -u uint\n    \ta uint\n"
            "  -u64 uint\n    \ta uint64\n"
            "  -verbose\n    \ttalk (default true)\n"
            "  -z int\n    \tzero default\n");
}

TEST(FlagsDeathTest, ExitOnError) {
  auto parse_and_exit = [](std::vector<std::string> args) {
    // No output stream is set here; the death tests below match what arrives on standard error.
    FlagSet fs("x", FlagSet::ErrorHandling::kExitOnError);
    bool b;
    fs.BoolVar(&b, "b", false, "");
    fs.Parse(args).IgnoreError();
    std::exit(9);  // not reached when Parse exits
  };
  // The exit code tells the paths apart: 2 for a bad flag, 0 for help, and 9 when Parse returned
  // normally.
  EXPECT_EXIT(parse_and_exit({"-nope"}), ::testing::ExitedWithCode(2),
              "flag provided but not defined: -nope");
  EXPECT_EXIT(parse_and_exit({"-h"}), ::testing::ExitedWithCode(0), "Usage of x:");
  EXPECT_EXIT(parse_and_exit({"-b"}), ::testing::ExitedWithCode(9), "");
}

TEST(FlagsDeathTest, BadDefinitionsAbort) {
  // The first name is valid in each case below, so the abort comes from the second definition.
  auto define = [](const char* first, const char* second) {
    FlagSet fs("set");
    bool a, b;
    fs.BoolVar(&a, first, false, "");
    fs.BoolVar(&b, second, false, "");
  };
  EXPECT_DEATH(define("a", "a"), "set flag redefined: a");
  EXPECT_DEATH(define("a", "-b"), "flag \"-b\" begins with -");
  EXPECT_DEATH(define("a", "b=c"), "flag \"b=c\" contains =");
}

}  // namespace
}  // namespace quelt
