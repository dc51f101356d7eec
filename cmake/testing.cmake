# Natively, GoogleTest built already by Debian (libgtest-dev, libgmock-dev),
# when installed: one build less per configuration. Cross builds, and
# machines without those packages, compile it from the sources that Debian's
# googletest package installs, with the configuration's own compiler.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest CONFIG QUIET)
endif()
if(NOT TARGET GTest::gmock)
  set(FIBERLOOP_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  if(NOT EXISTS ${FIBERLOOP_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${FIBERLOOP_GTEST_SOURCE}: "
      "install Debian's googletest package, set FIBERLOOP_GTEST_SOURCE, or configure with -DFIBERLOOP_TESTS=OFF")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${FIBERLOOP_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # Link-time optimisation is for our code: with it, every test binary's link
  # would optimise all of GoogleTest once more.
  set_target_properties(gtest gtest_main gmock gmock_main PROPERTIES INTERPROCEDURAL_OPTIMIZATION OFF)
endif()
include(GoogleTest)

# Every test has a time bound; emulated runs are slower, so the bound grows with them.
set(FIBERLOOP_TEST_TIMEOUT 60 CACHE STRING "Seconds one test may take")

# Where starting a process is dear (under valgrind a second or two each,
# under qemu-user a tenth), each binary runs all its cases as one ctest entry.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(whole_binaries_default ON)
else()
  set(whole_binaries_default OFF)
endif()
option(FIBERLOOP_TEST_WHOLE_BINARIES "One ctest entry per test binary, not per case" ${whole_binaries_default})
# The tests run under valgrind (the memcheck preset): the few that valgrind
# itself would disturb step aside.
option(FIBERLOOP_MEMCHECK "Tests run under valgrind memcheck" OFF)

# fiberloop_add_test(NAME SOURCES ... LIBS ... [COST <seconds>]): one gtest
# binary, each case its own ctest entry. COST marks a binary with a long
# case (about so many seconds natively): a parallel ctest starts the tests
# of the highest COST first, so that the longest do not start last and hold
# up the end of the run.
function(fiberloop_add_test name)
  cmake_parse_arguments(T "" "COST" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} fiberloop_testsupport GTest::gtest_main GTest::gmock)
  target_precompile_headers(${name} REUSE_FROM fiberloop_testsupport)
  set(properties TIMEOUT ${FIBERLOOP_TEST_TIMEOUT})
  if(T_COST)
    list(APPEND properties COST ${T_COST})
  endif()
  if(FIBERLOOP_TEST_WHOLE_BINARIES)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${properties})
  endif()
endfunction()
