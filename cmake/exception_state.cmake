# fiber/detail/exception_state.h mirrors a structure of the C++ runtime that no
# header defines; a runtime whose layout differs would have its state
# corrupted at every switch, so the build stops instead. Checked once per
# build directory, under the emulator when cross-compiling.
if(DEFINED CACHE{FIBERLOOP_EXCEPTION_STATE_CHECKED})
  return()
endif()
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(STATUS "fiberloop: the runtime's exception record is not checked (no emulator)")
  return()
endif()
try_run(exception_state_run exception_state_compile
  SOURCES ${PROJECT_SOURCE_DIR}/cmake/exception_state_check.cpp
  CMAKE_FLAGS -DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}
  CXX_STANDARD 17
  COMPILE_OUTPUT_VARIABLE exception_state_output)
if(NOT exception_state_compile OR NOT exception_state_run EQUAL 0)
  message(FATAL_ERROR "fiberloop: the C++ runtime's per-thread exception record does not "
    "match fiber/detail/exception_state.h (compiled: ${exception_state_compile}, "
    "exit: ${exception_state_run}); fibers would corrupt it.\n${exception_state_output}")
endif()
set(FIBERLOOP_EXCEPTION_STATE_CHECKED ON CACHE INTERNAL "")
