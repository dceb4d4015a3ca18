# Precompiled headers: the standard library, the base vocabulary every package uses (errors,
# results, formatting, JSON) and, for tests, GoogleTest and GoogleMock. Two host targets compile
# them once, one for package libraries and one for test binaries; every package reuses them, so a
# clean build parses these headers twice instead of once per file. QUELT_PCH=OFF builds without
# them, which also shows a file that forgot an include the precompiled header hides.
set(QUELT_PCH_HEADERS
    <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional> <set>
    <span> <string> <string_view> <unordered_map> <utility> <vector>
    [["base/error.h"]] [["base/format.h"]] [["base/json.h"]] [["base/result.h"]])

function(quelt_pch_host name)
  set(src ${CMAKE_BINARY_DIR}/quelt_pch/${name}.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Compiles the precompiled header of ${name}.\n")
  add_library(${name} OBJECT ${src})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  # The usage requirements the package targets see, without waiting for any package to build.
  target_link_libraries(${name} PRIVATE Threads::Threads nlohmann_json::nlohmann_json ${ARGN})
endfunction()

if(QUELT_PCH)
  quelt_pch_host(quelt_pch_lib)
  target_precompile_headers(quelt_pch_lib PRIVATE ${QUELT_PCH_HEADERS})
  if(QUELT_BUILD_TESTS)
    quelt_pch_host(quelt_pch_test GTest::gmock GTest::gtest)
    target_precompile_headers(quelt_pch_test PRIVATE ${QUELT_PCH_HEADERS} <gmock/gmock.h>
                              <gtest/gtest.h> [["testutil/gtest/instances.h"]])
    # The GoogleTest instantiations the header above declares, compiled once for every test.
    add_library(quelt_gtest_instances STATIC ${PROJECT_SOURCE_DIR}/src/testutil/gtest/instances.cpp)
    target_include_directories(quelt_gtest_instances PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quelt_gtest_instances PRIVATE GTest::gtest)
  endif()
endif()

# Makes target use the precompiled header of its kind: LIB or TEST. GCC refuses a header
# precompiled under other definitions of the macros it depends on (-Winvalid-pch says so), so the
# target's compile flags must match the host's.
function(quelt_use_pch target kind)
  if(NOT QUELT_PCH)
    return()
  endif()
  if(kind STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM quelt_pch_test)
    target_link_libraries(${target} PRIVATE quelt_gtest_instances)
  else()
    target_precompile_headers(${target} REUSE_FROM quelt_pch_lib)
  endif()
endfunction()
