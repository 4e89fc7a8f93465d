# Compile flags that are part of the behaviour, not a matter of taste.
#
# The signal path is defined by single- and double-precision rounding at every
# step, so no build may contract a*b+c into a fused multiply-add or relax IEEE
# semantics, and the 32-bit x86 build must keep floats in SSE registers: the x87
# unit would carry extra precision and change the results.
add_compile_options(-ffp-contract=off -fno-fast-math)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$")
  add_compile_options(-msse2 -mfpmath=sse)
endif()

if(WIN32)
  # Windows binaries carry their run-time with them: nothing but system DLLs.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
endif()

option(BRIGHTWAVE_WERROR "Treat warnings as errors in the project's own code" ON)

# One of the project's own targets: its warnings (third-party code keeps its
# own) and its include root. Every include is written from the repository root
# ("layer/file.h"); each target names that root for itself rather than
# inheriting it from a library, and tools/check_layers.py says which layer may
# include which.
function(bw_project_target target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wcast-align -Wformat=2 -Wundef $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
  if(BRIGHTWAVE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The signal path and the bridge convert between integer widths and between
# float and double at chosen places only: these warnings make every other
# conversion an error, so each intended one carries its explicit cast.
function(bw_strict_conversions target)
  target_compile_options(${target} PRIVATE -Wconversion -Wsign-conversion -Wfloat-conversion
    -Wdouble-promotion)
endfunction()
