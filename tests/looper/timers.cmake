# Timers, timed waits and sleeping against the recording host: exact timer
# calls, every result of the timed waits.
fiberloop_add_test(timer_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/timer_event_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/timer_wait_results_test.cpp
  LIBS looper_objects kel_recording)

# The same on the real host, where the clock and the runner's passes are real.
fiberloop_add_test(timer_real_host_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/timer_zero_ticks_test.cpp
  LIBS looper)
