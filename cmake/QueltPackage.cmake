# quelt_package(<name> [DEPS <package>...] [LIBS <target>...] [PRIVATE_LIBS <target>...]
#               [TEST_DEPS <package>...] [TEST_LIBS <target>...] [ROOMS <folder>...] [NO_PCH])
#
# Declares one package: a static library quelt_<name> from every .cpp in the calling folder
# (tests and benchmarks excluded), and, when the folder has *_test.cpp files, one GoogleTest
# binary quelt_<name>_test registered with CTest.
#
# ROOMS lists the subfolders that belong to the same package, bottom room first: their files join
# the one library and the one test binary. The list is explicit, not a recursive glob, because a
# nested folder may be a package of its own. A test then checks that every include points down
# the rooms (scripts/check_rooms.py).
#
# LIBS are third-party libraries the package's headers expose, so every user compiles against
# them; PRIVATE_LIBS are used only inside the package's .cpp files, and their headers and
# definitions stay there. TEST_LIBS are what the test files themselves use. NO_PCH: the library
# is compiled without the shared precompiled header (see QueltPrecompiled.cmake), for a package
# whose private compile flags differ from it.
# The source tree's location for tests (testutil/gtest/source_paths.h), compiled once.
if(QUELT_BUILD_TESTS)
  add_library(quelt_test_paths STATIC ${PROJECT_SOURCE_DIR}/src/testutil/gtest/source_paths.cpp)
  target_include_directories(quelt_test_paths PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(quelt_test_paths PRIVATE QUELT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

function(quelt_package name)
  cmake_parse_arguments(P "NO_PCH" "" "DEPS;LIBS;PRIVATE_LIBS;TEST_DEPS;TEST_LIBS;ROOMS" ${ARGN})
  set(folders ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(room IN LISTS P_ROOMS)
    list(APPEND folders ${CMAKE_CURRENT_SOURCE_DIR}/${room})
  endforeach()
  set(srcs "")
  set(tests "")
  foreach(folder IN LISTS folders)
    file(GLOB folder_srcs CONFIGURE_DEPENDS ${folder}/*.cpp)
    file(GLOB folder_tests CONFIGURE_DEPENDS ${folder}/*_test.cpp)
    list(APPEND srcs ${folder_srcs})
    list(APPEND tests ${folder_tests})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "_bench\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  set(deps "")
  foreach(d IN LISTS P_DEPS)
    list(APPEND deps quelt_${d})
  endforeach()
  add_library(quelt_${name} STATIC ${srcs})
  target_include_directories(quelt_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quelt_${name} PUBLIC ${deps} ${P_LIBS} PRIVATE ${P_PRIVATE_LIBS})
  if(NOT P_NO_PCH)
    quelt_use_pch(quelt_${name} LIB)
  endif()

  if(QUELT_BUILD_TESTS)
    if(P_ROOMS)
      add_test(NAME quelt_${name}_rooms
               COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check_rooms.py
                       ${CMAKE_CURRENT_SOURCE_DIR} ${P_ROOMS})
    endif()
    if(tests)
      set(tdeps "")
      foreach(d IN LISTS P_TEST_DEPS)
        list(APPEND tdeps quelt_${d})
      endforeach()
      add_executable(quelt_${name}_test ${tests})
      target_link_libraries(quelt_${name}_test PRIVATE quelt_${name} ${tdeps} ${P_TEST_LIBS}
                            quelt_test_paths GTest::gmock GTest::gtest_main)
      quelt_use_pch(quelt_${name}_test TEST)
      gtest_discover_tests(quelt_${name}_test DISCOVERY_MODE PRE_TEST
                           PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()
