# Compiler flags shared by every target.
find_program(QUELT_CCACHE ccache)
if(QUELT_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${QUELT_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QUELT_CCACHE})
endif()

find_program(QUELT_MOLD mold)
if(QUELT_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g -DNDEBUG")

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# GCC 12 gives false -Wrestrict warnings inside std::string; clang has no such option.
add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)

if(QUELT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUELT_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
