# The trust folder of the helper built for two-process tests. Their clients
# run as nobody, who cannot reach a build folder inside a private home (a
# clone under /root): there the client could not load the anchors and every
# check of the helper failed. It lives in /tmp instead, named after the build
# folder; the tests make it root's before they use it.
string(SHA256 HUSHCASTER_BUILD_HASH "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${HUSHCASTER_BUILD_HASH}" 0 12 HUSHCASTER_BUILD_HASH)
set(HUSHCASTER_TEST_TRUST_DIR /tmp/hushcaster-test-trust-${HUSHCASTER_BUILD_HASH})
# The audio server process the test build of the helper restarts by name: one
# of this build's own (a process name keeps 15 characters), so that it never
# ends a server that another test, another build or the user runs.
string(SUBSTRING "${HUSHCASTER_BUILD_HASH}" 0 8 HUSHCASTER_TEST_SERVER_SUFFIX)
set(HUSHCASTER_TEST_AUDIO_SERVER_PROCESS hcx-as-${HUSHCASTER_TEST_SERVER_SUFFIX})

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
