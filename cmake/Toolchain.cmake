# Warnings, sanitizers, linker and build identity shared by every target.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)

# A precompiled header embeds the paths of the checkout that made it, so the
# compiler cache never reuses a file compiled against one in another checkout;
# CI builds a fresh clone every time. With the cache, plain includes win.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)
endif()

find_program(MOLD_LINKER mold)
if(MOLD_LINKER)
  add_link_options(-fuse-ld=mold)
endif()

if(MORVALIX_SANITIZE AND MORVALIX_TSAN)
  message(FATAL_ERROR "AddressSanitizer and ThreadSanitizer cannot be combined")
endif()
if(MORVALIX_TSAN)
  # Asio uses atomic_thread_fence, which the sanitizer cannot see; it warns once per use.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

if(MORVALIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Debug builds of the tests still need reasonable speed: -Og keeps frames readable.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-Og -g1)
endif()

execute_process(
  COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE MORVALIX_COMMIT
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
if(NOT MORVALIX_COMMIT)
  set(MORVALIX_COMMIT "unknown")
endif()
