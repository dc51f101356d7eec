# Cross build for AArch64; ctest runs the binaries under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(FIBERLOOP_CROSS_TRIPLE aarch64-linux-gnu)
set(FIBERLOOP_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
