# Cross build for 32-bit ARM, EABI hard-float; ctest runs the binaries under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(FIBERLOOP_CROSS_TRIPLE arm-linux-gnueabihf)
set(FIBERLOOP_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
