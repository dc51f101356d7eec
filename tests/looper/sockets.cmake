# Sockets and signals from fibers on the real host: loopback and unix sockets.
fiberloop_add_test(socket_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sockets_test.cpp ${CMAKE_CURRENT_LIST_DIR}/wait_signal_test.cpp
  LIBS looper)
if(FIBERLOOP_SANITIZE)
  target_compile_definitions(socket_tests PRIVATE FIBERLOOP_SANITIZE)
endif()
if(FIBERLOOP_MEMCHECK)
  target_compile_definitions(socket_tests PRIVATE FIBERLOOP_MEMCHECK)
endif()
if(CMAKE_CROSSCOMPILING)
  target_compile_definitions(socket_tests PRIVATE FIBERLOOP_EMULATED)
endif()
