# Warnings, sanitizers, linker and build identity shared by every target.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)

# GCC collects its own garbage once an object's compile has allocated 128 MB
# (its ceiling for the setting, whatever the machine's memory), then again
# each time the heap doubles: 5 to 10 % of the CPU of every object above a
# few seconds. Collecting from 1 GB on skips it for nearly every object, at
# a tenth to a half more peak memory for the heaviest (1.4 GB for the HTTP
# server's batches, 2.2 GB for the native host's test server).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-heapsize=1048576)
endif()

# Precompiled headers stay cacheable across checkouts: ccache compiles the
# header itself from paths relative to CCACHE_BASEDIR, so a fresh clone at
# another path gets the very same .gch bytes from the cache, and every object
# that includes it (whose key covers those bytes) hits as well. dev.sh sets
# the sloppiness ccache needs for them (pch_defines, time_macros).

# Thin archives: a package's library lists its objects instead of holding a
# copy of them, with the symbol index written in the same pass. Copying the
# sanitized objects (100 MB for the work package alone) and reading them again
# for ranlib took up to a second per library and a tenth of a warm build.
# The libraries are only ever linked inside the tree that built them.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> --thin qcs <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> --thin qs <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "")
endforeach()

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
  # The undefined-behaviour checks less three whose faults AddressSanitizer or
  # the processor already stop: a null pointer or reference (its use faults,
  # and AddressSanitizer reports the fault with its stack), an unaligned
  # access (x86-64 performs it) and pointer arithmetic that wraps (the access
  # it leads to is checked). The first two are one check in GCC, made at
  # every member access and reference binding: with the third, a quarter of
  # a product object's compile CPU (the HTTP server's batch: 41.6 CPU-s with
  # them, 31.2 without, 25.2 with no undefined-behaviour check at all). The
  # checks kept cost the rest: integer overflow, shifts and division, bool and enum
  # loads, a polymorphic object's type, array bounds, a missing return,
  # unreachable code.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=null,alignment,pointer-overflow
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Position-dependent programs. The checks' records (a source location and
  # type for every checked access) hold millions of pointers, which the loader
  # rewrites in a position-independent program on every start, writing to
  # (and so copying) each of their pages: a third of the CPU an idle server's
  # start and exit take, paid by every server, runner and desktop a test
  # starts. Fixed addresses leave them as they are in the file.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  # A precompiled header GCC refuses (a definition or an option of its owner
  # the target lacks) is parsed again as text in every object that names it,
  # with no more than a warning the cached builds hide. The tree ./dev.sh test
  # builds fails on it instead.
  add_compile_options(-Werror=invalid-pch)
endif()

# Debug builds of the tests still need reasonable speed: -Og keeps frames readable.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-Og -g1)
endif()
# The programs ./dev.sh run starts: line tables only, as in the test trees. A
# crash's backtrace keeps its functions, inlined frames and file:line; a
# debugger no longer shows locals, arguments or types. Full debug info (the
# tracking of every variable through the optimiser) was three tenths of the
# compile CPU of a first build on a new machine. The code is the same.
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  add_compile_options(-g1)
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
