# Sockets and signals from fibers on the real host: loopback and unix sockets.
fiberloop_add_test(socket_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sockets_test.cpp ${CMAKE_CURRENT_LIST_DIR}/wait_signal_test.cpp
  LIBS looper)
