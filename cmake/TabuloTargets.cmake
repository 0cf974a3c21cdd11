# Helpers that give every target of the project the same shape:
#   tabulo_library(name SOURCES ... LIBS ...)        static library, include root is the repository
#   tabulo_test(name SOURCES ... LIBS ...)           GoogleTest program, each test a CTest entry
#   tabulo_fuzz(name SOURCES ... LIBS ... CORPUS d)  libFuzzer program with clang and TABULO_FUZZ,
#                                                    otherwise a corpus-replay program run by CTest
#   tabulo_bench(name SOURCES ... LIBS ...)          Google Benchmark program
#
# Test programs compile in unity batches: TABULO_UNITY_BATCH_SIZE of their
# sources are included into one translation unit, so the headers they share
# (GoogleTest, gmock, the project's own) are parsed once per batch instead of
# once per file. The files of a batch share one scope, so a new test file must
# not clash with its neighbours in the same program:
#   - file-local helpers, constants and fixtures go in an anonymous namespace
#     under names of the file's own (no second `kTimeout`, `Fixture` or
#     `makeEvent` in one program: a clash is a redefinition error);
#   - a `using namespace` at file scope (or in the shared anonymous namespace)
#     reaches every later file of the batch: two such directives in one
#     program must not bring in the same name twice, else a call becomes
#     ambiguous; inside a function or a namespace of the file's own it stays
#     in that file;
#   - a macro the file defines is #undef'd at its end;
#   - no file relies on a header that only an earlier file of its batch
#     included: every file includes what it uses.
# A source that cannot live in a batch (it needs macros of its own before its
# first include, for instance) is taken out with
#   set_source_files_properties(F.cc PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# and then compiles on its own. Precompiled headers are not used: with the
# batches, building one per program cost more than it saved.
include(GoogleTest)

option(TABULO_UNITY_BUILD "Compile test programs and libraries in unity batches" ON)
set(TABULO_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per translation unit in a test program's unity batches")
set(TABULO_LIBRARY_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per translation unit in a library's unity batches")

if(TABULO_SANITIZE)
  string(REPLACE ";" "," _tabulo_san "${TABULO_SANITIZE}")
  add_compile_options(-fsanitize=${_tabulo_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_tabulo_san})
endif()
if(TABULO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TABULO_FUZZ needs clang (use the fuzz preset)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

set(TABULO_WARNING_FLAGS -Wall -Wextra -Wpedantic)
# clang checks the locking annotations (ABSL_GUARDED_BY and the rest) on every access.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND TABULO_WARNING_FLAGS -Wthread-safety)
endif()
if(TABULO_WERROR)
  list(APPEND TABULO_WARNING_FLAGS -Werror)
endif()

function(tabulo_warnings target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TABULO_WARNING_FLAGS}>)
endfunction()

# Library sources that compile on their own, outside the unity batches: each
# has file-local names that a neighbour in its library defines too. A source
# here parses every header it includes once more than a batched one would:
# give such names names of the file's own instead where the file can change.
set(TABULO_LIBRARY_UNITY_SKIP
  analytics/measurement/GWLMeasurementLifecycle.cc
  analytics/measurement/consent/GWLConsentSettingsUtil.cc
)
# Libraries that choose their unity batches themselves: the wire messages'
# generated sources share file-local names (analytics/wire/CMakeLists.txt).
set(TABULO_LIBRARY_UNITY_SKIP_TARGETS tabulo_wire)

function(tabulo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  # Libraries compile in unity batches too, as test programs do (the same
  # rules for file-local names hold), with their optimisation unchanged: the
  # headers their sources share are parsed, and the inline functions and
  # templates they use compiled, once per batch instead of once per file.
  if(TABULO_UNITY_BUILD AND NOT name IN_LIST TABULO_LIBRARY_UNITY_SKIP_TARGETS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TABULO_LIBRARY_UNITY_BATCH_SIZE})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
    foreach(source IN LISTS ARG_SOURCES)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE absolute)
      cmake_path(RELATIVE_PATH absolute BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
      if(relative IN_LIST TABULO_LIBRARY_UNITY_SKIP)
        set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  if(TABULO_STORE_BUILD)
    target_compile_definitions(${name} PUBLIC TABULO_STORE_BUILD=1)
  endif()
  tabulo_warnings(${name})
endfunction()

# Unity batches for a test program (also for the test programs that
# tabulo_test does not make itself).
function(tabulo_unity_batches target)
  if(TABULO_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TABULO_UNITY_BATCH_SIZE})
    # gcc warns about a class deriving from one in an anonymous namespace (a
    # TEST_F on such a fixture) only in an included file, and a batch
    # includes its sources: each is still compiled once, in one unit.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

function(tabulo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads
    tabulo_child_reports)
  target_compile_definitions(${name} PRIVATE
    TABULO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TABULO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  tabulo_warnings(${name})
  tabulo_unity_batches(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "TABULO_TEST_TMP=${PROJECT_BINARY_DIR}/test-tmp")
endfunction()

# The corpus replay's main, compiled once for every replay program.
if(NOT TABULO_FUZZ)
  add_library(tabulo_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
  tabulo_warnings(tabulo_fuzz_replay_main)
endif()

function(tabulo_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(TABULO_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${ARG_SOURCES} $<TARGET_OBJECTS:tabulo_fuzz_replay_main>)
    if(ARG_CORPUS)
      add_test(NAME fuzz_replay.${name} COMMAND ${name} ${ARG_CORPUS})
    endif()
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
  tabulo_warnings(${name})
endfunction()

function(tabulo_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE TABULO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  tabulo_warnings(${name})
endfunction()
