# Request and reply from fibers: the exact post calls against the recording
# host, then exchanges with handlers on the real host.
fiberloop_add_test(message_reply_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_reply_test.cpp
  LIBS looper_objects kel_recording)

fiberloop_add_test(message_exchange_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_exchange_test.cpp
  LIBS looper)

fiberloop_add_test(reply_pool_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reply_pool_test.cpp
  LIBS looper)
