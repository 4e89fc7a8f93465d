# Makes sure a native brightwave-render exists for the Windows presets'
# equivalence test, which compares the DLL under Wine with it.
#   cmake -DSOURCE=<repo> -DPREFERRED=<dir> -DOWN=<dir> -P native-render.cmake
# PREFERRED is where the native preset puts it (build/native/bin, or the cache
# variable BW_NATIVE_TOOLS_DIR); when it is there nothing is done, so that
# `make test`, which builds the native preset first, compares with that one.
# Otherwise a native tree of its own under OWN is configured once and only
# brightwave-render is built there (incrementally on later builds).
foreach(var SOURCE PREFERRED OWN)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "native-render.cmake: ${var} not given")
  endif()
endforeach()

if(EXISTS "${PREFERRED}/brightwave-render")
  return()
endif()

set(_tree "${OWN}/tree")
if(NOT EXISTS "${_tree}/CMakeCache.txt")
  message(STATUS "No brightwave-render in ${PREFERRED}: building a native one in ${_tree}")
  # A clean environment: no cross compiler may leak into the native tree.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=CC --unset=CXX --unset=CFLAGS --unset=CXXFLAGS
            --unset=LDFLAGS
            ${CMAKE_COMMAND} -S "${SOURCE}" -B "${_tree}" -G Ninja
            -DCMAKE_BUILD_TYPE=RelWithDebInfo
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "Configuring the native tree for brightwave-render failed (see above). "
            "Build it yourself with: cmake --preset native && cmake --build --preset native")
  endif()
endif()
# A few jobs only: this runs inside the Windows build, which has its own.
execute_process(COMMAND ${CMAKE_COMMAND} --build "${_tree}" --target brightwave-render --parallel 4
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "Building the native brightwave-render failed (see above). "
          "Build it yourself with: cmake --preset native && cmake --build --preset native")
endif()
