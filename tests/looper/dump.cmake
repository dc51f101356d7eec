# The fiber dump of a scene whose every figure the recording host fixes,
# then the dump command asked over the real bus.
fiberloop_add_test(dump_scene_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dump_scene_test.cpp
  LIBS looper_objects kel_recording)

fiberloop_add_test(dump_bus_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dump_bus_test.cpp
  LIBS looper)
