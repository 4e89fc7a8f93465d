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

# Warnings for the project's own targets (third-party code keeps its own).
function(bw_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wcast-align -Wformat=2 -Wundef $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
  if(BRIGHTWAVE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
