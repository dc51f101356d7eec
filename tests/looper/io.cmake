# Descriptor readiness and blocking I/O.

# Exact host calls, against the recording host.
fiberloop_add_test(io_registry_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/io_registry_test.cpp
  LIBS looper_objects kel_recording)

# On the real host: real descriptors, the real loop and clock.
fiberloop_add_test(io_transfer_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/io_transfer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/io_length_test.cpp
  LIBS looper)

# Full duplex: 8 MiB each way on one connection, then 100 connections at
# once with 8 MiB each way each. Under emulation (cross builds, valgrind)
# and the sanitizers those 100 carry 2 MiB each way: about 7 s under qemu instead of 30.
fiberloop_add_test(io_duplex_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/io_duplex_test.cpp
  LIBS looper
  COST 3)
if(CMAKE_CROSSCOMPILING_EMULATOR OR FIBERLOOP_SANITIZE)
  set(FIBERLOOP_IO_DUPLEX_MANY_BYTES "(2 * 1024 * 1024)")
else()
  set(FIBERLOOP_IO_DUPLEX_MANY_BYTES "(8 * 1024 * 1024)")
endif()
# Generating and checksumming the streams is the test's own work, most of
# its time without optimisation.
# (The shared precompiled header was made without it.)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/io_duplex_test.cpp PROPERTIES COMPILE_OPTIONS -O2
  SKIP_PRECOMPILE_HEADERS ON)
# The loop gives up a little before ctest would, so a hang reports itself.
math(EXPR FIBERLOOP_IO_LOOP_LIMIT_MS "(${FIBERLOOP_TEST_TIMEOUT} - 5) * 1000")
target_compile_definitions(io_duplex_tests PRIVATE
  FIBERLOOP_IO_DUPLEX_BYTES=\(8*1024*1024\)
  FIBERLOOP_IO_DUPLEX_MANY_BYTES=${FIBERLOOP_IO_DUPLEX_MANY_BYTES}
  FIBERLOOP_IO_LOOP_LIMIT_MS=${FIBERLOOP_IO_LOOP_LIMIT_MS})

# A seeded random workload of blocking I/O, disturbances and connections
# replaced on reused descriptor numbers; each seed is its own test.
fiberloop_add_test(io_model_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/io_model_test.cpp
  LIBS looper)
target_compile_definitions(io_model_tests PRIVATE
  FIBERLOOP_IO_LOOP_LIMIT_MS=${FIBERLOOP_IO_LOOP_LIMIT_MS})

# Teardown with fbclose and reuse of descriptor numbers.
fiberloop_add_test(io_close_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/io_close_test.cpp
  LIBS looper)

# Every heap allocation counted: a binary of its own, as it replaces operator new.
fiberloop_add_test(io_allocation_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/io_allocation_test.cpp
  LIBS looper fiberloop_counting_heap)

# A Stream's host calls, against the recording host; its reads, lines,
# writes, limits and closes on the real host.
fiberloop_add_test(stream_host_calls_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_host_calls_test.cpp
  LIBS looper_objects kel_recording)
fiberloop_add_test(stream_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_test.cpp
  LIBS looper)
