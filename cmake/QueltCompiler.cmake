# Compiler flags shared by every target.

# ccache speeds up rebuilds, but a launcher the user chose (on the command line or through the
# CMAKE_<LANG>_COMPILER_LAUNCHER environment variable, which CMake reads into the variable) wins,
# even an empty one. Precompiled headers are only cached with the sloppiness below. Paths under
# the source tree are hashed relative to it and the working folder is left out of the hash, so a
# second clone of the same tree (another CI run, another work tree) hits the cache.
find_program(QUELT_CCACHE ccache)
foreach(lang IN ITEMS C CXX)
  if(QUELT_CCACHE AND NOT DEFINED CMAKE_${lang}_COMPILER_LAUNCHER)
    set(CMAKE_${lang}_COMPILER_LAUNCHER
        ${CMAKE_COMMAND} -E env
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
        ${QUELT_CCACHE})
  endif()
endforeach()

find_program(QUELT_MOLD mold)
if(QUELT_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g -DNDEBUG")

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
                    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
if(QUELT_WERROR)
  add_compile_options(-Werror)
endif()

if(QUELT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUELT_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
