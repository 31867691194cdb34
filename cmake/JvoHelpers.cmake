# Build helpers shared by every subsystem, test, benchmark and fuzz folder.
find_package(Threads REQUIRED)

# Build time. Much of a file's compile time is spent parsing the same
# standard and runtime-layer headers, and most of a small test file's on the
# test framework's headers: the internal libraries share one precompiled copy
# of the first set (cmake/jvo_pch.h, built by jvo_lib_pch), the test programs
# one of the second (cmake/jvo_test_pch.h, built by jvo_test_pch in tests/).
# This changes no code; turn it off to check that each file includes what it
# uses.
option(JVO_PCH "Precompile the common headers of the libraries and test programs" ON)
# The test files of one program are compiled in batches ("unity"
# builds): one compile of JVO_UNITY_BATCH files parses the test framework and
# the standard headers once instead of once per file. The files of a batch
# share one translation unit, so helpers in their anonymous namespaces must
# have names distinct across the folder. Turn it off to compile each test file
# on its own (quicker rebuilds of one file, and a check that each file
# includes what it uses).
option(JVO_UNITY "Compile the files of each library and test program in batches" ON)
set(JVO_UNITY_BATCH 8 CACHE STRING "Test files per batch of a unity build (0: the whole program in one)")
# The internal libraries are compiled in batches too: the libraries are built
# once per tree (plain, sanitizer, thread, fuzz), and a batch parses the
# standard and runtime-layer headers once for its files. A file whose
# file-local names (anonymous namespace, static functions, macros) collide
# with another file's of the same library is kept out of the batches with
# jvo_unity_alone() in its library's CMakeLists, with the collision named.
set(JVO_LIB_UNITY_BATCH 8 CACHE STRING "Library files per batch of a unity build (0: the whole library in one)")
# jvo_unity_batches(target batch): compiles the target's files in batches.
function(jvo_unity_batches target batch)
  if(JVO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  endif()
endfunction()
# jvo_unity_alone(file...): compiles each file (relative to the current
# folder) on its own, outside the batches of a unity build.
function(jvo_unity_alone)
  foreach(f ${ARGN})
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()
# jvo_use_pch(target [header]): precompiles cmake/jvo_pch.h (or the header
# given) for the target's C++ files.
function(jvo_use_pch target)
  set(header ${PROJECT_SOURCE_DIR}/cmake/jvo_pch.h)
  if(ARGC GREATER 1)
    set(header ${ARGV1})
  endif()
  if(JVO_PCH)
    target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endif()
endfunction()

# The internal libraries and the driver library share one precompiled copy
# of cmake/jvo_pch.h, built once per tree by jvo_lib_pch (a library of one
# empty file, compiled with the libraries' flags) instead of once per
# library: the header is the same for all, and each copy took as long to
# build as a library's batch of files. jvo_use_lib_pch(target) makes the
# target reuse it.
function(jvo_use_lib_pch target)
  if(NOT JVO_PCH)
    return()
  endif()
  if(NOT TARGET jvo_lib_pch)
    add_library(jvo_lib_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/jvo_pch_host.cpp)
    target_include_directories(jvo_lib_pch PRIVATE ${PROJECT_SOURCE_DIR}/src)
    jvo_use_pch(jvo_lib_pch)
  endif()
  target_precompile_headers(${target} REUSE_FROM jvo_lib_pch)
endfunction()

# jvo_add_library(name SOURCES ... DEPENDS ...)
# A static internal library for one subsystem. Its headers are reached as
# "<subsystem>/<file>.h" from src/. It is linked whole into dbexpjvo40.
function(jvo_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPENDS} Threads::Threads)
  jvo_use_lib_pch(${name})
  jvo_unity_batches(${name} ${JVO_LIB_UNITY_BATCH})
  set_property(GLOBAL APPEND PROPERTY JVO_LIBRARIES ${name})
endfunction()

# jvo_add_test(name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# A GoogleTest executable whose cases are registered with ctest one by one.
# It links the test-support library (tests/support: subprocesses, oracles,
# scratch folders, the missing-peer rule). A case that ends in GTEST_SKIP is
# reported by ctest as skipped ("Not Run"), never as passed.
function(jvo_add_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  if(JVO_PCH)
    target_precompile_headers(${name} REUSE_FROM jvo_test_pch)
  endif()
  jvo_unity_batches(${name} ${JVO_UNITY_BATCH})
  target_link_libraries(${name} PRIVATE ${A_LIBS} jvo_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    JVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    JVO_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 1200)
  endif()
  set(labels ${A_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 300
    PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT})
endfunction()

# jvo_add_subsystem(name [DEPENDS ...])
# The library jvo_<name> from every .cpp in this folder (subfolders included).
function(jvo_add_subsystem name)
  cmake_parse_arguments(A "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(jvo_${name} STATIC ${srcs})
  target_include_directories(jvo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(jvo_${name} PUBLIC ${A_DEPENDS} Threads::Threads)
  jvo_use_lib_pch(jvo_${name})
  jvo_unity_batches(jvo_${name} ${JVO_LIB_UNITY_BATCH})
  set_property(GLOBAL APPEND PROPERTY JVO_LIBRARIES jvo_${name})
endfunction()

# jvo_add_subsystem_tests(name LIBS ...)
# Test executables of one tests/<name> folder, by file name:
#   *_test.cpp        -> <name>_tests        label unit
#   *_mt_test.cpp     -> <name>_mt_tests     label threads (also run under ThreadSanitizer)
#   *_peer_test.cpp   -> <name>_peer_tests   label peer (talks to independent tools;
#                                            also run under AddressSanitizer; a missing
#                                            tool fails, see tests/support/peers.h)
# Shared test helpers of the folder go in *_fixture.cpp / *.h and are compiled
# into each executable.
function(jvo_add_subsystem_tests name)
  cmake_parse_arguments(A "" "TIMEOUT" "LIBS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB mt CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_mt_test.cpp)
  file(GLOB peer CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_peer_test.cpp)
  file(GLOB fixtures CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fixture.cpp)
  set(unit ${all})
  if(mt)
    list(REMOVE_ITEM unit ${mt})
  endif()
  if(peer)
    list(REMOVE_ITEM unit ${peer})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 1200)
  endif()
  if(unit AND NOT JVO_TSAN)
    jvo_add_test(${name}_tests SOURCES ${unit} ${fixtures} LIBS ${A_LIBS} LABELS unit TIMEOUT ${A_TIMEOUT})
  endif()
  if(mt)
    jvo_add_test(${name}_mt_tests SOURCES ${mt} ${fixtures} LIBS ${A_LIBS} LABELS threads TIMEOUT ${A_TIMEOUT})
  endif()
  if(peer AND NOT JVO_TSAN)
    jvo_add_test(${name}_peer_tests SOURCES ${peer} ${fixtures} LIBS ${A_LIBS} LABELS peer TIMEOUT ${A_TIMEOUT})
  endif()
endfunction()

# jvo_add_bench(name SOURCES ... LIBS ...): a Google Benchmark program.
function(jvo_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
endfunction()

# jvo_add_fuzzer(name SOURCES ... LIBS ...): a libFuzzer target (clang, JVO_FUZZ=ON).
# Its seed corpus, when there is one, is the folder corpus/<name> beside the
# CMakeLists. Each target is also a ctest test (label fuzz) that runs it for
# JVO_FUZZ_SECONDS on a scratch copy of that corpus; ARGS are more libFuzzer
# flags for that run (input size, time per input). With JVO_FUZZ_SECONDS 0
# the test runs the target once over each seed and ends (-runs=0): the
# default of a sanitizer tree without coverage counters, where mutating
# blind would find little.
if(JVO_SANITIZE AND NOT JVO_FUZZ_COVERAGE)
  set(jvo_fuzz_seconds_default 0)
else()
  set(jvo_fuzz_seconds_default 20)
endif()
set(JVO_FUZZ_SECONDS ${jvo_fuzz_seconds_default} CACHE STRING "Seconds each fuzz target runs under ctest (0: each seed once)")
#
# LARGE adds a second run (fuzz.<name>.large) on inputs of up to 256 KB with a
# per-input time-out of 5 s, for parsers whose work must stay bounded on
# large hostile input (the default input size never finds super-linear work).
function(jvo_add_fuzzer name)
  cmake_parse_arguments(A "LARGE" "" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/corpus-${name})
  if(JVO_FUZZ_SECONDS GREATER 0)
    set(length -max_total_time=${JVO_FUZZ_SECONDS})
  else()
    set(length -runs=0)
  endif()
  add_test(NAME fuzz.${name}
    COMMAND sh -c "rm -rf '${scratch}' && mkdir -p '${scratch}' && if [ -d '${corpus}' ]; then cp -r '${corpus}'/. '${scratch}'/; fi && '$<TARGET_FILE:${name}>' ${length} -rss_limit_mb=2048 -print_final_stats=1 ${A_ARGS} '${scratch}'")
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 1200)
  if(A_LARGE)
    add_test(NAME fuzz.${name}.large
      COMMAND sh -c "rm -rf '${scratch}-large' && mkdir -p '${scratch}-large' && if [ -d '${corpus}' ]; then cp -r '${corpus}'/. '${scratch}-large'/; fi && '$<TARGET_FILE:${name}>' ${length} -max_len=262144 -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 '${scratch}-large'")
    set_tests_properties(fuzz.${name}.large PROPERTIES LABELS fuzz TIMEOUT 1200)
  endif()
endfunction()
