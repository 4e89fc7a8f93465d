# Tests: GoogleTest from Debian's sources, built with the same flags for every
# preset; Windows test programs run under Wine through CTest.
include_guard(GLOBAL)

set(BW_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(${BW_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

if(CMAKE_CROSSCOMPILING)
  # Every test gets its own throwaway prefix, copied from one template that a
  # fixture creates once per test run inside the build tree (never ~/.wine).
  set(BW_WINE_ROOT ${CMAKE_BINARY_DIR}/wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${PROJECT_SOURCE_DIR}/cmake/wine-run.sh;${BW_WINE_ROOT}")
  add_test(NAME wine_prefix_template
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/wine-prefix.sh
                   ${BW_WINE_ROOT} ${BRIGHTWAVE_WINE_ARCH})
  set_tests_properties(wine_prefix_template PROPERTIES
                       FIXTURES_SETUP wine_prefix TIMEOUT 300)
endif()

# bw_add_test(NAME <name> TARGET <target> [ARGS ...] [TIMEOUT s] [LABELS ...])
# Registers a test program; under cross-compilation it runs in its own prefix.
function(bw_add_test)
  cmake_parse_arguments(T "" "NAME;TARGET;TIMEOUT" "ARGS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_TARGET} ${T_ARGS})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(CMAKE_CROSSCOMPILING)
    bw_wine_test_properties(${T_NAME} ${T_TIMEOUT})
  endif()
endfunction()

# bw_wine_test_properties(<test> <timeout>)
# For a test whose command goes through cmake/wine-run.sh: it needs the prefix
# template, and the runner stops the program 20 s before CTest would kill the
# runner itself, so that the prefix and its wineserver are still cleaned up.
function(bw_wine_test_properties name timeout)
  if(timeout GREATER 40)
    math(EXPR _bw_run_timeout "${timeout} - 20")
  else()
    math(EXPR _bw_run_timeout "${timeout} / 2")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} FIXTURES_REQUIRED wine_prefix
                       ENVIRONMENT "BW_RUN_TIMEOUT=${_bw_run_timeout}")
endfunction()
