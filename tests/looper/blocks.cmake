# The building blocks between fibers against the recording host: hand-over
# order, interrupts racing a hand-over, limits and their exact timers.
fiberloop_add_test(building_block_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/semaphore_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/channel_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/condition_variable_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/task_group_test.cpp
  LIBS looper_objects kel_recording)

# Work with other threads on the real host: the notifier, the offload pool
# and name lookups.
fiberloop_add_test(thread_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notifier_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/offload_test.cpp
  LIBS looper)
include(${CMAKE_CURRENT_LIST_DIR}/../tsan.cmake)
