# brightwave-render: the program run as a child process, compared with a
# direct drive of the engine bridge (one bridge, as one APO object has it)
# and with libsndfile and libebur128.
add_executable(render_reference ${CMAKE_CURRENT_LIST_DIR}/render_reference.cpp)
target_link_libraries(render_reference PRIVATE bw_bridge)
bw_project_target(render_reference)

add_executable(render_test
  ${CMAKE_CURRENT_LIST_DIR}/scratch_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_test_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_render_chain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_render_align.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_render_cli.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_render_formats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_render_meters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_render_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_render_io.cpp)
target_link_libraries(render_test PRIVATE bw_render gtest_main)
target_compile_definitions(render_test PRIVATE
  BW_RENDER_TOOL="$<TARGET_FILE:brightwave-render>"
  BW_RENDER_REFERENCE="$<TARGET_FILE:render_reference>")
add_dependencies(render_test brightwave-render render_reference)
bw_project_target(render_test)
bw_add_test(NAME render_test TARGET render_test)
