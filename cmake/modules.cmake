# Helpers for the per-directory CMakeLists.txt files.
#
#   plaxon_module(NAME plaxon_json SOURCES a.cpp b.cpp DEPS plaxon_base fmt::fmt)
#     a static library whose include root is the repository's src/ (so headers
#     are included as "json/reader.hpp").
#   plaxon_test(NAME json_test SOURCES t.cpp DEPS plaxon_json)
#     a GoogleTest binary registered with CTest, test by test; each test is
#     labelled with its binary's name (ctest -L '^json_test$').
#   plaxon_program(NAME plaxond SOURCES main.cpp DEPS ...)
#   plaxon_interface(NAME plaxon_version)
#     a header-only module.
#
# Each of them records the target, its directory, include root and links for
# the module-boundary check (tests/modules), written by plaxon_write_targets().

function(plaxon_record kind name roots links private_links)
  string(REPLACE ";" "," roots "${roots}")
  string(REPLACE ";" "," links "${links}")
  string(REPLACE ";" "," private_links "${private_links}")
  set_property(GLOBAL APPEND PROPERTY PLAXON_TARGETS
    "${kind}|${name}|${CMAKE_CURRENT_SOURCE_DIR}|roots=${roots}|links=${links}|private=${private_links}")
endfunction()

function(plaxon_write_targets file)
  get_property(entries GLOBAL PROPERTY PLAXON_TARGETS)
  list(JOIN entries "\n" text)
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}\n" @ONLY)
endfunction()

function(plaxon_module)
  cmake_parse_arguments(M "" "NAME;INCLUDE_ROOT" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${M_NAME} STATIC ${M_SOURCES})
  if(NOT M_INCLUDE_ROOT)
    set(M_INCLUDE_ROOT ${PROJECT_SOURCE_DIR}/src)
  endif()
  target_include_directories(${M_NAME} PUBLIC ${M_INCLUDE_ROOT})
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  plaxon_record(module ${M_NAME} "${M_INCLUDE_ROOT}" "${M_DEPS}" "${M_PRIVATE_DEPS}")
endfunction()

function(plaxon_interface)
  cmake_parse_arguments(M "" "NAME" "DEPS" ${ARGN})
  add_library(${M_NAME} INTERFACE)
  target_include_directories(${M_NAME} INTERFACE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
  plaxon_record(module ${M_NAME} "${PROJECT_SOURCE_DIR}/src" "${M_DEPS}" "")
endfunction()

# In a sanitizer build a report that has begun is written whole before the
# process ends (tests/sanitize/ReportGuard.cpp); AddressSanitizer and UBSan
# call the guard's hooks, which the executable exports for them.
function(plaxon_report_guard target)
  if(PLAXON_SANITIZE)
    target_link_libraries(${target} PRIVATE plaxon_report_guard)
    target_link_options(${target} PRIVATE LINKER:--export-dynamic-symbol=__asan_on_error
                        LINKER:--export-dynamic-symbol=__ubsan_on_report LINKER:--wrap=_exit)
  endif()
endfunction()

# A test that is a script: a sanitizer report of a program it starts fails
# it, naming it, as ReportCheck.cpp does for a GoogleTest binary
# (tests/sanitize/report-check).
function(plaxon_script_test)
  cmake_parse_arguments(S "" "NAME" "COMMAND" ${ARGN})
  add_test(NAME ${S_NAME} COMMAND ${PROJECT_SOURCE_DIR}/tests/sanitize/report-check ${S_NAME} ${S_COMMAND})
endfunction()

function(plaxon_program)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${P_NAME} ${P_SOURCES})
  target_link_libraries(${P_NAME} PRIVATE ${P_DEPS})
  plaxon_report_guard(${P_NAME})
  set_target_properties(${P_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  plaxon_record(program ${P_NAME} "" "${P_DEPS}" "")
endfunction()

# The shared test fixtures: a static library compiled once and linked by the
# tests that use it; its headers are included by file name.
# The tests' own sources (not the modules they test) are compiled with
# -Og in optimised builds: at -O2 they cost a third more compiler time, and
# nothing in them needs the speed.
set(PLAXON_TEST_OPTIMIZE -Og CACHE STRING "Optimisation of the test sources in optimised builds (empty: as the rest)")

function(plaxon_test_optimize target)
  if(PLAXON_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:${PLAXON_TEST_OPTIMIZE}>)
  endif()
endfunction()

function(plaxon_test_support)
  cmake_parse_arguments(S "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${S_NAME} STATIC ${S_SOURCES})
  plaxon_test_optimize(${S_NAME})
  target_include_directories(${S_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${S_NAME} PUBLIC ${S_DEPS} GTest::gtest)
  target_compile_definitions(${S_NAME} PRIVATE PLAXON_BINARY_DIR="${PROJECT_BINARY_DIR}")
  plaxon_record(support ${S_NAME} "${CMAKE_CURRENT_SOURCE_DIR}" "${S_DEPS}" "")
endfunction()

function(plaxon_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # A sanitizer report of a program the test started fails the test.
  target_link_libraries(${T_NAME} PRIVATE plaxon_report_check)
  plaxon_report_guard(${T_NAME})
  plaxon_test_optimize(${T_NAME})
  target_compile_definitions(${T_NAME} PRIVATE
    PLAXON_BINARY_DIR="${PROJECT_BINARY_DIR}"
    PLAXON_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  plaxon_record(test ${T_NAME} "" "${T_DEPS}" "")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_NAME};${T_LABELS}")
endfunction()

# A fuzz target: LLVMFuzzerTestOneInput in SOURCES, its seed corpus in the
# directory's corpus/. A normal build links the plain replay driver and
# registers a test that runs every corpus input once; a PLAXON_FUZZ build
# (the AFL++ compiler, scripts/fuzz) links the fuzzer's driver instead and
# adds the target to fuzz_targets.
function(plaxon_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
  set(target ${F_NAME}_fuzz)
  if(PLAXON_FUZZ)
    add_executable(${target} ${F_SOURCES})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    if(NOT TARGET fuzz_targets)
      add_custom_target(fuzz_targets)
    endif()
    add_dependencies(fuzz_targets ${target})
  else()
    add_executable(${target} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay/replay_main.cpp)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/fuzz/replay/replay_main.cpp
      TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    add_test(NAME fuzz_replay.${F_NAME} COMMAND ${target} ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    set_tests_properties(fuzz_replay.${F_NAME} PROPERTIES TIMEOUT 120 LABELS fuzz)
  endif()
  target_link_libraries(${target} PRIVATE ${F_DEPS})
  plaxon_record(test ${target} "" "${F_DEPS}" "")
endfunction()
