# hushcaster_test(<name> LABEL unit|integration|ui SOURCES ... LIBS ...)
# One GoogleTest executable whose cases CTest lists one by one under the label.
function(hushcaster_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL}
    DISCOVERY_TIMEOUT 120)
endfunction()

# Runtime code computes in single precision exactly as written: no fused
# multiply-add contraction, no fast-math reassociation.
function(hushcaster_runtime_flags target)
  target_compile_options(${target} PRIVATE -ffp-contract=off -fno-fast-math)
endfunction()
