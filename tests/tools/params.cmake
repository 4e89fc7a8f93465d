# brightwave-params: the library's logic in-process, plus the program itself
# (exit codes, output files) through the path of its executable.
add_executable(params_test
  ${CMAKE_CURRENT_LIST_DIR}/scratch_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/params_test_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_params_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_params_csv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_params_cli.cpp)
target_link_libraries(params_test PRIVATE bw_params gtest_main)
target_compile_definitions(params_test PRIVATE
  BW_PARAMS_TOOL="$<TARGET_FILE:brightwave-params>")
add_dependencies(params_test brightwave-params)
bw_project_target(params_test)
bw_add_test(NAME params_test TARGET params_test)
