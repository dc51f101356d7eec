# Descriptor readiness and blocking I/O.

# Exact host calls, against the recording host.
fiberloop_add_test(io_registry_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/io_registry_test.cpp
  LIBS looper_objects kel_recording)

# On the real host: real descriptors, the real loop and clock.
fiberloop_add_test(io_transfer_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/io_transfer_test.cpp
  LIBS looper)
