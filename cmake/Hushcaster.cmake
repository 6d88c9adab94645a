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

# The sanitizer build is unoptimised; the folder that calls this compiles
# its targets at -O1, which keeps every check. For the networks' layers and
# the processor that runs them: unoptimised, the tests that run whole
# networks (theirs, the shipped model's) took half of the sanitizer tests'
# time, and at -O1 a fifth of that.
macro(hushcaster_sanitized_optimisation)
  if(HUSHCASTER_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_options(-O1)
  endif()
endmacro()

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

# With clang (the sanitizer and fuzzing builds), the headers every compile
# reads are parsed once per build, not once per compile: precompiled headers
# made by small targets of their own, which the targets with the same code
# options load. Test programs load GoogleTest, GoogleMock and the common
# standard headers (a sanitized test compile took 5.8 s with it against
# 7.9 s without); libraries and other programs the common standard headers.
# GCC gains nothing from it: it loads its 127 MB header in about the time the
# parse takes (8.3 s a compile against 8.5 s), so GCC builds parse the
# headers in each compile as before, and they alone show a file that forgot
# an include.
option(HUSHCASTER_PCH "With clang, targets share precompiled headers" ON)

# What a target links, and what that links, as far as it is seen from here
# (an imported target is seen only in the folder that found it and below:
# its name is listed all the same).
function(hushcaster_link_closure target out)
  set(pending ${target})
  set(seen)
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    if(NOT TARGET ${current})
      continue()
    endif()
    get_target_property(type ${current} TYPE)
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      list(APPEND pending ${link})
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Called once the whole tree is configured: the targets are put in groups by
# what they are (a program or a library; a test program or not) and the code
# options they compile with (their own options beside warnings, symbol
# visibility, position-independent code), and each group of two or more loads
# one precompiled header made with exactly those options: clang refuses a
# header made with other code options (and GCC, were it used, can crash on
# one: an -O3 program loading one made at -O1 did). Left out, compiling as
# before: targets with C sources or a file with options of its own, and
# Qt's (position-independent code of another kind).
#
# ccache caches a compile that loads a precompiled header only when told
# that the header's macros and __TIME__ may be left out of its key: these
# targets' compiles run it so.
function(hushcaster_share_headers)
  if(NOT HUSHCASTER_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  set(directories ${PROJECT_SOURCE_DIR})
  set(targets)
  while(directories)
    list(POP_FRONT directories dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${subdirs})
    get_property(dir_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${dir_targets})
  endwhile()

  # Options every target of this folder has, which the hosts have too.
  get_property(common_options DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
  set(groups)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set(kind program)
    elseif(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$")
      set(kind library)
    else()
      continue()
    endif()
    get_target_property(automoc ${target} AUTOMOC)
    if(automoc)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(cxx FALSE)
    set(other FALSE)
    foreach(source IN LISTS sources)
      if(source MATCHES "^\\$<")
        set(other TRUE)
        break()
      endif()
      if(NOT IS_ABSOLUTE ${source})
        set(source ${source_dir}/${source})
      endif()
      get_source_file_property(options ${source} DIRECTORY ${source_dir} COMPILE_OPTIONS)
      if(source MATCHES "\\.c$" OR options)
        set(other TRUE)
        break()
      endif()
      if(source MATCHES "\\.(cpp|cc|cxx)$")
        set(cxx TRUE)
      endif()
    endforeach()
    if(other OR NOT cxx)
      continue()
    endif()
    hushcaster_link_closure(${target} closure)
    if(closure MATCHES "Qt6::")
      continue()
    endif()
    set(header CommonHeaders)
    if(kind STREQUAL "program" AND closure MATCHES "GTest::")
      set(header TestHeaders)
    endif()
    get_target_property(options ${target} COMPILE_OPTIONS)
    set(own)
    foreach(option IN LISTS options)
      if(NOT option MATCHES "^-W" AND NOT option IN_LIST common_options)
        list(APPEND own ${option})
      endif()
    endforeach()
    get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
    get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
    get_target_property(inlines_hidden ${target} VISIBILITY_INLINES_HIDDEN)
    if(NOT inlines_hidden)
      set(inlines_hidden OFF)
    endif()
    string(JOIN " " key ${kind} ${header} "${pic}" "${visibility}" "${inlines_hidden}" ${own})
    string(MD5 group "${key}")
    string(SUBSTRING ${group} 0 8 group)
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
      set(group_${group}_kind ${kind})
      set(group_${group}_header ${header})
      set(group_${group}_pic ${pic})
      set(group_${group}_options ${own})
      set(group_${group}_visibility ${visibility})
      set(group_${group}_inlines_hidden ${inlines_hidden})
      set(group_${group}_targets)
    endif()
    list(APPEND group_${group}_targets ${target})
  endforeach()

  foreach(group IN LISTS groups)
    list(LENGTH group_${group}_targets count)
    if(count LESS 2)
      continue()
    endif()
    set(host hushcaster_headers_${group})
    if(group_${group}_kind STREQUAL "program")
      add_executable(${host} ${PROJECT_SOURCE_DIR}/cmake/test-headers/main.cpp)
    else()
      add_library(${host} STATIC ${PROJECT_SOURCE_DIR}/cmake/test-headers/library.cpp)
    endif()
    if(group_${group}_header STREQUAL "TestHeaders")
      target_link_libraries(${host} PRIVATE GTest::gmock GTest::gtest)
    endif()
    target_compile_options(${host} PRIVATE ${group_${group}_options})
    if(group_${group}_visibility)
      set_target_properties(${host} PROPERTIES CXX_VISIBILITY_PRESET ${group_${group}_visibility})
    endif()
    if(NOT group_${group}_pic STREQUAL "pic-NOTFOUND")
      set_target_properties(${host} PROPERTIES POSITION_INDEPENDENT_CODE "${group_${group}_pic}")
    endif()
    set_target_properties(${host} PROPERTIES VISIBILITY_INLINES_HIDDEN ${group_${group}_inlines_hidden})
    target_precompile_headers(${host} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test-headers/${group_${group}_header}.h)
    # Without its headers' times in it, the same header made again in the
    # same folder is the same file, and ccache finds the compiles that load
    # it in its cache.
    target_compile_options(${host} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    foreach(target IN LISTS group_${group}_targets)
      target_precompile_headers(${target} REUSE_FROM ${host})
    endforeach()
    get_target_property(launcher ${host} CXX_COMPILER_LAUNCHER)
    if(launcher MATCHES "ccache")
      set_target_properties(${host} ${group_${group}_targets} PROPERTIES
        CXX_COMPILER_LAUNCHER "env;CCACHE_SLOPPINESS=pch_defines,time_macros;${launcher}")
    endif()
  endforeach()
endfunction()
