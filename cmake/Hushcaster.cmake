# The systems the helper's two-process tests lay out: each test makes a
# folder of its own below this one, which belongs to root and which nobody
# else may write, as every folder above what the helper installs from must.
set(HUSHCASTER_TEST_SYSTEMS_DIR /run/hushcaster-tests)

# A test program's own code is checks, not a hot path: in optimised builds it
# compiles at -O1, which takes a quarter less time than -O3. The libraries
# it tests keep their own flags.
function(hushcaster_test_flags target)
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# hushcaster_discover_tests(<target> PROPERTIES ...)
# CTest lists a GoogleTest program's cases one by one; with
# HUSHCASTER_TEST_PER_PROGRAM (the sanitizer run) the program is one CTest
# test instead, which spares every case the sanitizers' start-up and leak
# check (about a third of a second each).
option(HUSHCASTER_TEST_PER_PROGRAM "Register each GoogleTest program as one CTest test" OFF)
function(hushcaster_discover_tests target)
  cmake_parse_arguments(D "" "" "PROPERTIES" ${ARGN})
  if(HUSHCASTER_TEST_PER_PROGRAM)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES ${D_PROPERTIES})
  else()
    gtest_discover_tests(${target} PROPERTIES ${D_PROPERTIES} DISCOVERY_TIMEOUT 120)
  endif()
endfunction()

# hushcaster_test(<name> LABEL unit|integration|ui SOURCES ... LIBS ...)
# One GoogleTest executable whose cases CTest lists under the label.
function(hushcaster_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  hushcaster_test_flags(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  hushcaster_discover_tests(${name} PROPERTIES LABELS ${T_LABEL})
endfunction()

# Runtime code computes in single precision exactly as written: no fused
# multiply-add contraction, no fast-math reassociation.
function(hushcaster_runtime_flags target)
  target_compile_options(${target} PRIVATE -ffp-contract=off -fno-fast-math)
endfunction()

# hushcaster_install_unit(<unit file> <folder under the prefix> <component>)
# Installs a systemd unit. Its "@HUSHCASTER_PREFIX@" becomes the prefix the
# product is installed under, which is known only when it is installed
# (cmake --install --prefix), so that the unit names the installed programs.
function(hushcaster_install_unit unit destination component)
  get_filename_component(source ${unit} ABSOLUTE)
  get_filename_component(name ${unit} NAME)
  install(CODE "
    file(READ \"${source}\" text)
    string(REPLACE \"@HUSHCASTER_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" text \"\${text}\")
    set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}\")
    message(STATUS \"Installing: \${target}\")
    file(WRITE \"\${target}\" \"\${text}\")
  " COMPONENT ${component})
endfunction()
