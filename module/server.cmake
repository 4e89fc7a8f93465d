# The server DLL: UlmKORDEXAPODLL.dll in build/<preset>/bin, run-time linked
# statically, exports by ordinal through the .def file.
add_library(UlmKORDEXAPODLL SHARED
  dll_main.cpp
  UlmKORDEXAPODLL.def
  UlmKORDEXAPODLL.rc)
set_target_properties(UlmKORDEXAPODLL PROPERTIES PREFIX "" OUTPUT_NAME UlmKORDEXAPODLL)
target_link_libraries(UlmKORDEXAPODLL PRIVATE bw_apo bw_comlib bw_apo_sdk bw_product_ids)
# The resource script finds the scripts here and the type library in the
# generated folder.
set_source_files_properties(UlmKORDEXAPODLL.rc PROPERTIES
  OBJECT_DEPENDS "${_bw_product_tlb};${CMAKE_CURRENT_SOURCE_DIR}/UlmKORDEXAPO.rgs;${CMAKE_CURRENT_SOURCE_DIR}/UlmKORDEXAPODLL.rgs")
target_include_directories(UlmKORDEXAPODLL PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${BW_PRODUCT_GENERATED_DIR})
add_dependencies(UlmKORDEXAPODLL bw_product_idl)
# No lib prefix, no import library needed by anyone, stdcall names undecorated.
target_link_options(UlmKORDEXAPODLL PRIVATE -Wl,--kill-at -Wl,--enable-stdcall-fixup)
bw_warnings(UlmKORDEXAPODLL)
