# ThreadSanitizer cannot follow the fibers' stack switches, so its suite is
# the tests of the threads' side that switch no stacks.
fiberloop_add_test(cross_thread_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/looper/cross_thread_test.cpp
  LIBS looper)
