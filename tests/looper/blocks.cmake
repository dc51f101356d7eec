# The building blocks between fibers against the recording host: hand-over
# order, interrupts racing a hand-over, limits and their exact timers.
fiberloop_add_test(building_block_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/semaphore_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/channel_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/condition_variable_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/task_group_test.cpp
  LIBS looper_objects kel_recording)
