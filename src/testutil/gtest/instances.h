// The GoogleTest helpers nearly every test file instantiates for the same types: the texts of
// failed comparisons and the printers behind them. Each is large, and each test file used to
// compile its own copy; declared here as instantiated elsewhere, they are compiled once, in
// instances.cpp, which every test binary links. The test precompiled header includes this file;
// without it a test file simply compiles its own copies.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#define QUELT_GTEST_PRINTER(prefix, T) \
  prefix template std::string testing::PrintToString<T>(T const&)
#define QUELT_GTEST_EQ(prefix, T1, T2)                                                    \
  prefix template testing::AssertionResult testing::internal::CmpHelperEQ<T1, T2>(        \
      const char*, const char*, T1 const&, T2 const&);                                    \
  prefix template testing::AssertionResult testing::internal::CmpHelperEQFailure<T1, T2>( \
      const char*, const char*, T1 const&, T2 const&)
#define QUELT_GTEST_OP(prefix, T1, T2)                                                    \
  prefix template testing::AssertionResult testing::internal::CmpHelperOpFailure<T1, T2>( \
      const char*, const char*, T1 const&, T2 const&, const char*)

// Every instantiation compiled once; `prefix` is `extern` for the declarations.
#define QUELT_GTEST_INSTANCES(prefix)                                         \
  QUELT_GTEST_PRINTER(prefix, std::string);                                   \
  QUELT_GTEST_PRINTER(prefix, const char*);                                   \
  QUELT_GTEST_PRINTER(prefix, const void*);                                   \
  QUELT_GTEST_PRINTER(prefix, std::string_view);                              \
  QUELT_GTEST_PRINTER(prefix, std::vector<std::string>);                      \
  QUELT_GTEST_PRINTER(prefix, std::nullptr_t);                                \
  QUELT_GTEST_PRINTER(prefix, bool);                                          \
  QUELT_GTEST_PRINTER(prefix, int);                                           \
  QUELT_GTEST_PRINTER(prefix, unsigned int);                                  \
  QUELT_GTEST_PRINTER(prefix, long);                                          \
  QUELT_GTEST_PRINTER(prefix, unsigned long);                                 \
  QUELT_GTEST_EQ(prefix, std::string, std::string);                           \
  QUELT_GTEST_EQ(prefix, std::string, std::string_view);                      \
  QUELT_GTEST_EQ(prefix, std::vector<std::string>, std::vector<std::string>); \
  QUELT_GTEST_EQ(prefix, bool, bool);                                         \
  QUELT_GTEST_EQ(prefix, int, int);                                           \
  QUELT_GTEST_EQ(prefix, long, int);                                          \
  QUELT_GTEST_EQ(prefix, long, long);                                         \
  QUELT_GTEST_EQ(prefix, unsigned long, unsigned int);                        \
  QUELT_GTEST_EQ(prefix, unsigned long, unsigned long);                       \
  QUELT_GTEST_OP(prefix, int, int);                                           \
  QUELT_GTEST_OP(prefix, long, long);                                         \
  QUELT_GTEST_OP(prefix, unsigned long, unsigned long)

QUELT_GTEST_INSTANCES(extern);
