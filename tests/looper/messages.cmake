# Request and reply from fibers: the exact post calls against the recording
# host, then exchanges with handlers on the real host.
fiberloop_add_test(message_reply_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_reply_test.cpp
  LIBS looper_objects kel_recording)

fiberloop_add_test(message_exchange_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_exchange_test.cpp
  LIBS looper)

# The examples run as tests: each prints its last line only when all went as expected.
add_test(NAME example_request_reply COMMAND request_reply)
set_tests_properties(example_request_reply PROPERTIES TIMEOUT 30
  PASS_REGULAR_EXPRESSION "request_reply: 3 answered, 1 timed out, as expected")
add_test(NAME example_demo COMMAND demo)
set_tests_properties(example_demo PROPERTIES TIMEOUT 30 PASS_REGULAR_EXPRESSION "loop ended")

fiberloop_add_test(reply_pool_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reply_pool_test.cpp
  LIBS looper)
